// The fixed knobs of the HTTP server's connections, one line of reason each and the bench row
// that shows it (or why none does). How a connection waits for its next request is
// mnet::kConnWait's; the accept loop's pauses are mnet::kNetKnobs'; what a handler may send and
// receive, ServerOptions'. Internal to pkg/mhttp's server.
//
// Thread-safety: constants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellicor::mhttp::internal {

struct ServerKnobs {
  // Answered connections wait in this many sets (HotSet), each connection in the set of its id
  // or, after a long reply, of the CPU its bytes arrive on, so that the sets' locks are not every
  // request's one lock: with one set the small replies lost a fifth of their rate. bench/mhttp
  // "server, small reply, 64 / 256 connections".
  size_t hot_sets;
  // One read of a connection's socket, on the stack, so that the buffer kept for a request is
  // only as large as what came: a small request's header and a pipelined run of them fit one
  // read. bench/mhttp "server, small reply, 16 connections".
  size_t read_bytes;
  // An unread request body up to this size is read and dropped so that the connection can be
  // reused; a longer one closes the connection instead. No bench row: the benches' handlers read
  // their bodies.
  size_t max_drain_bytes;
  // A closing connection reads and drops at most this many of the peer's last bytes while it
  // lingers (ServerOptions::linger_time), so that unread input does not turn the close into a
  // reset that destroys the reply in flight. No bench row: only refused requests linger.
  size_t max_linger_bytes;
  // A request body is gathered in memory up to this size before its handler runs, its bytes
  // awaited in the poller, so that a peer that stops sending its body holds no thread; a longer
  // body's rest streams to the handler as it reads. Most requests (the admin and configuration
  // routes, most editor requests) fit whole. bench/mhttp "server, POST1KiB, 16 connections".
  size_t held_body_bytes;
  // A reply at least this long waits for its connection's next request in the set of the CPU
  // its peer's bytes arrive on: moving its bytes is then most of the server's work, which costs
  // less on the CPU whose caches the peer's traffic already holds (1 MiB replies: 15 % less
  // server CPU each). Shorter replies wait in the set of their connection's id: their peers'
  // turns are short and many, and gathering them onto their peer's CPU cost them an eighth of
  // their rate. bench/mhttp "server, 1 MiB reply, 256 connections".
  int64_t large_reply_bytes;
};

inline constexpr ServerKnobs kServerKnobs{
    .hot_sets = 4,
    .read_bytes = 16384,
    .max_drain_bytes = 256 << 10,
    .max_linger_bytes = 4 << 20,
    .held_body_bytes = 64 << 10,
    .large_reply_bytes = 64 << 10,
};

}  // namespace vellicor::mhttp::internal
