// AbortReply: ends a reply that failed after its header went out.
//
// A streamed reply that cannot be completed must not end like a whole one (a chunked body's
// last chunk, or a short body on a kept connection): the handler throws ReplyAborted, the
// service accounts and logs the request as usual, and the server drops the connection without
// finishing the reply, so the client sees a broken transfer.
#pragma once

namespace vellicor::httpservice {

struct ReplyAborted {};

[[noreturn]] inline void AbortReply() { throw ReplyAborted{}; }

}  // namespace vellicor::httpservice
