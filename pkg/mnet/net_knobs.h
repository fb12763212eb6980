// The fixed knobs of pkg/mnet's own machinery: the poller's queue and shards, a socket's waits
// and file sends, TLS output, and the servers' accept loops. One line of reason each and the
// bench row that shows it (or why none does). How a connection waits for its next bytes is
// kConnWait's (conn_wait.h); how many threads a poller runs, its Options'.
//
// Thread-safety: constants.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pkg/mconc/clock.h"

namespace vellicor::mnet {

struct NetKnobs {
  // The poller's registrations live in this many shards by id, each with its own lock, so that
  // arming one connection waits for no other's. No bench row measures it alone; bench/mhttp
  // "server, small reply, 256 connections" arms the most registrations at once.
  size_t poller_shards;
  // A task queued behind (Poller::DispatchBehind) goes once at most this many other tasks have
  // left the poller's queue since it was queued or since the last one of its kind went: new work
  // goes first, yet a steady stream of it does not starve what gave its thread up. bench/burst
  // "http-noread".
  uint32_t poller_behind_every;
  // A queued task that the pool could not give a thread is tried again after this long: a
  // wake-up is delayed, never lost, and a system out of threads is not asked in a busy loop. No
  // bench row: only a process refused threads takes it.
  mconc::Duration poller_retry_period;
  // The longest single poll of a waiter that has no wake-up descriptor (PollFd::BeginWait): how
  // late it sees a close or a changed deadline. No bench row: only a process out of descriptors
  // takes it.
  mconc::Duration poll_wake_slice;
  // Encrypted output gathered before it goes to the network: more than a 64 KiB frame with its
  // head and tail, so that such a frame's short last record leaves in the send of its full ones
  // rather than in a send (a segment, a wake-up of the peer) of its own. bench/kelp "get 1 MiB
  // plain / TLS, 1 conn / 8 conns".
  size_t tls_flush_at;
  // The most of a file one sendfile call is asked for: the kernel sends at most about 2 GiB per
  // call. No bench row comes near it (bench/tandrel "cache hit 64 MiB" sends 64 MiB per file).
  int64_t sendfile_max_per_call;
  // A server's accept loop whose accept failed for a moment (TemporaryAcceptError: out of
  // descriptors or memory) pauses this long, then twice as long on each refusal in a row, up to
  // accept_pause_most: the connections it serves meanwhile give descriptors back, and a full
  // table is not asked again in a busy loop. No bench row: only a process out of descriptors
  // takes it.
  mconc::Duration accept_pause_first;
  mconc::Duration accept_pause_most;
  // An accept loop that had no memory for a new connection pauses this long before it accepts
  // the next, so that a process short of memory sheds load rather than spinning. No bench row:
  // only a process out of memory takes it.
  mconc::Duration accept_refused_pause;
  // Such refusals and pauses are logged at most once in this long, the rest counted ("held"),
  // so that a flood of refused peers does not flood the log.
  mconc::Duration refused_log_interval;
};

inline constexpr NetKnobs kNetKnobs{
    .poller_shards = 16,
    .poller_behind_every = 8,
    .poller_retry_period = std::chrono::milliseconds(20),
    .poll_wake_slice = std::chrono::milliseconds(20),
    .tls_flush_at = 128 * 1024,
    .sendfile_max_per_call = int64_t{1} << 30,
    .accept_pause_first = std::chrono::milliseconds(5),
    .accept_pause_most = std::chrono::seconds(1),
    .accept_refused_pause = std::chrono::milliseconds(50),
    .refused_log_interval = std::chrono::seconds(10),
};

// The pause of an accept loop after the system refused it once more, `last` being the pause
// before (zero: none, this is the first refusal in a row).
inline mconc::Duration NextAcceptPause(mconc::Duration last) {
  return last.count() == 0 ? kNetKnobs.accept_pause_first
                           : std::min<mconc::Duration>(last * 2, kNetKnobs.accept_pause_most);
}

}  // namespace vellicor::mnet
