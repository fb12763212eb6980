// Whether the process may write to sockets with sendfile.
#pragma once

namespace vellicor::mnet {

// True once the process ignores SIGPIPE. sendfile has no flag to keep a vanished peer's SIGPIPE
// from ending the process (as MSG_NOSIGNAL does for sendmsg); the agent and its tools ignore the
// signal, and until a process does, its files go through write. Cheap after the first true.
bool SigpipeIgnored();

}  // namespace vellicor::mnet
