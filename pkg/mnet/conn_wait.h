// How a server's connection waits for its next bytes once a request has been served, in one
// place for the HTTP server and the cache-protocol reader.
//
// A connection just served waits, nearest first:
//   1. on the thread that just served it, for a moment (kConnWait.own_thread_wait): a busy
//      client's next request usually comes within it and then costs one poll of that socket,
//      no registration and no other thread woken. Only while its server holds few connections
//      (WaitLadder::own_thread_conns), so that no more threads than that wait at once;
//   2. among its server's recently answered connections (the HTTP server's hot sets), which a
//      few threads watch together, for kConnWait.recent_dwell: a turn of a busy connection among
//      hundreds costs no hand-over to the poller and back;
//   3. in the process's poller, holding no thread, for as long as its idle time allows.
// A reply that its socket does not take whole waits likewise: a moment on the handler's thread
// (kConnWait.own_thread_wait, while at most kConnWait.reply_own_thread_waiters threads wait so),
// then in the connection's outbox, in the poller, holding no thread.
// A server skips the rungs it does not have (WaitLadder). While the thread that read a
// connection serves what it read before it waits (a batch of gets), the connection is armed
// nowhere: ReadTurn says who reads it next, that thread once the batch is done, or the poller
// when the batch is slow (kConnWait.slow_batch), so that the frames behind a slow request are
// read meanwhile. An HTTP connection that serves a run of pipelined requests gives its thread
// up after kConnWait.http_pipelined_turn of them and queues for the next behind the work that
// becomes ready meanwhile (the poller's DispatchBehind).
//
// What a waiting connection holds. A header that arrives slowly holds no thread while the rest
// is awaited, and neither do the matching of a new connection's first bytes and its TLS
// handshake, a request body of up to 64 KiB while its bytes are awaited (of a longer one, its
// first 64 KiB; the rest streams to its handler, as does a body sent after "Expect:
// 100-continue"), and a refused or closing connection while it lingers for the client's last
// bytes (mhttp ServerOptions::linger_time) so that its answer is not lost to a reset. Nor does an
// HTTP reply that its client does not take: a file (from the store or the dashboard's overlay,
// over HTTP or HTTPS) waits in the connection's outbox as its descriptor and offset and goes out
// as the socket drains, as does a reply written whole in memory; only a reply streamed in many
// pieces holds its thread once 64 KiB of it wait, for at most the stall time-out. Nor does a
// matched connection while it waits for its server to accept it, so a burst of thousands of
// connections that all become ready at once (idle clients that close together, a reconnect
// storm) costs no thread each (bench/burst). However many are ready at
// once, the poller serves them with at most one and a half times its threads (Poller::Options):
// one connection on each of its threads, past those half as many more on the task pool, the
// rest in the poller's queue, in order, holding no thread. A wait that only a connection still
// in that queue can end (a reply waiting for its connection's writability, a handler waiting for
// a peer served in the same process) is not stuck behind it: a queue that has not moved while
// every place is taken starts one more thread (Poller::Options::dispatch_stall). How long a
// client may send nothing before its connection is closed is the agent's (agent::Timings).
//
// Thread-safety: the record and the ladders are constants; OwnThreadWaiters and ReadTurn are
// safe to use from any thread, as each function says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pkg/mconc/clock.h"
#include "pkg/mnet/conn.h"

namespace vellicor::mnet {

// The knobs of every connection wait, one line of reason each and the bench row that shows it.
struct ConnWaitKnobs {
  // Rung 1's wait: longer than a busy client's turn on loopback (its next request comes well
  // within it), short enough that a quiet connection's thread is soon free. bench/mhttp "server,
  // small reply, 16 connections" and bench/kelp "get 4 KiB, 1 / 8 conns x 1".
  mconc::Duration own_thread_wait;
  // The HTTP server waits on the thread while it holds at most this many connections: above it,
  // turns come further apart than the wait and the hot sets' few threads watch them all.
  // bench/mhttp "server, small reply, 16 / 64 connections".
  size_t http_own_thread_conns;
  // The cache-protocol reader likewise, with this many connections: its threads also serve the
  // gets they read, so fewer of them wait. bench/kelp "get 4 KiB, 8 conns x 1" against
  // "64 conns x 1".
  size_t reader_own_thread_conns;
  // Readers' threads that wait on their connection at once, at most, whatever the count above
  // says while connections come and go. bench/kelp "get 4 KiB, 8 conns x 1".
  size_t reader_own_thread_waiters;
  // Rung 2's dwell: longer than the turns of a busy connection among hundreds (256 connections
  // fetching 1 MiB each come about 65 ms apart), which would otherwise move to the poller and
  // back on every request. bench/mhttp "server, 1 MiB reply, 256 connections".
  mconc::Duration recent_dwell;
  // Rung 2's threads that watch one set of recent connections at once, at least (the most is
  // RecentWatchersPerSet): while one of them serves the connection it saw readable, another
  // goes on watching the set, and none has to be started for it. bench/mhttp "server, small
  // reply, 64 / 256 connections".
  size_t recent_set_min_watchers;
  // A batch served on the reading thread that takes no job for this long hands the reading to
  // the poller: far longer than a get of a value held in memory, far shorter than a wait for a
  // writer or the disk. bench/kelp "get 4 KiB, 64 conns x 16".
  mconc::Duration slow_batch;
  // An HTTP connection whose thread has served this many requests in a row from its input
  // (each already there when the one before was answered) gives the thread up and queues behind
  // the work that becomes ready meanwhile, so that a newcomer waits for the turns running, not
  // for all the pipelined requests: short, as the first turns of a burst's connections, queued
  // before any newcomer, are as many renders as there are connections times this. A peer that
  // sends one request at a time never gets near it. bench/burst "http-noread" against
  // bench/mhttp "server, small reply, 16 connections".
  size_t http_pipelined_turn;
  // Handlers' threads that wait at once, for own_thread_wait at most, for their socket to take
  // more of a reply before what is left goes to the connection's outbox and waits in the poller:
  // a peer that reads (on loopback, within microseconds) then costs one poll of its socket on
  // the thread that has its reply, as a blocking write would; one that does not costs that
  // moment once. bench/mhttp "service hit, 1 MiB, 16 connections".
  size_t reply_own_thread_waiters;
};

inline constexpr ConnWaitKnobs kConnWait{
    .own_thread_wait = std::chrono::milliseconds(5),
    .http_own_thread_conns = 32,
    .reader_own_thread_conns = 16,
    .reader_own_thread_waiters = 16,
    .recent_dwell = std::chrono::milliseconds(500),
    .recent_set_min_watchers = 2,
    .slow_batch = std::chrono::milliseconds(1),
    .http_pipelined_turn = 2,
    .reply_own_thread_waiters = 16,
};

// The threads that may watch each of a server's `sets` sets of recent connections at once (rung
// 2): the set's share of one thread per processor, and at least kConnWait.recent_set_min_watchers,
// so a server's watchers number `sets` times this. The processors are those online when first
// asked. Safe from any thread.
size_t RecentWatchersPerSet(size_t sets);

// Where a connection just served waits for its next bytes.
enum class WaitPlace { kOwnThread, kRecent, kPoller };

// The rungs a server has.
struct WaitLadder {
  // Rung 1 while the server holds at most this many connections.
  size_t own_thread_conns;
  // A connection with a layer over its socket (TLS) takes rung 1 whatever the count: it cannot
  // wait among the recent ones, whose threads read the bare socket.
  bool layered_on_own_thread;
  // The server has rung 2, for plain sockets.
  bool recent;
};

inline constexpr WaitLadder kHttpLadder{
    .own_thread_conns = kConnWait.http_own_thread_conns,
    .layered_on_own_thread = true,
    .recent = true,
};
inline constexpr WaitLadder kReaderLadder{
    .own_thread_conns = kConnWait.reader_own_thread_conns,
    .layered_on_own_thread = false,
    .recent = false,
};

// The nearest rung of `ladder` for `conn` while its server holds `conns` connections. A
// connection without a socket of its own waits in the poller.
WaitPlace ChooseWait(const WaitLadder& ladder, Conn& conn, size_t conns);

// True when `conn`'s socket (under any layer) became readable within `wait`, waited for on this
// thread; false at once for a connection without a socket. Bytes a layer holds decrypted are not
// seen: a caller reads what its layer buffers first.
bool ReadableWithin(Conn& conn, mconc::Duration wait);
// The same for room to write on `conn`'s socket.
bool WritableWithin(Conn& conn, mconc::Duration wait);

// The threads of one server that wait on their connection at once (rung 1), bounded.
class OwnThreadWaiters {
 public:
  explicit OwnThreadWaiters(size_t max) : max_(static_cast<int64_t>(max)) {}
  // Counts one more unless `max` wait already; true when counted.
  bool TryEnter();
  void Leave() { n_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Count() const { return static_cast<size_t>(n_.load(std::memory_order_relaxed)); }

 private:
  const int64_t max_;
  std::atomic<int64_t> n_{0};
};

// Who reads a connection next while the thread that read it serves a batch and then waits on
// its own thread (rung 1). Its states own the count of waiting threads:
//
//   state       counted   who reads next            from -> to (by)
//   kPoller     no        the poller                kPoller -> kKept (Keep, reading thread)
//   kKept       yes       the reading thread        kKept -> kServing (Serving, reading thread)
//                                                   kKept -> kPoller (Release, reading thread)
//   kServing    yes       whoever takes it first    kServing -> kKept (Served, reading thread)
//                                                   kServing -> kHandedOff (HandOff, stall watch)
//                                                   kServing -> kPoller (Release, reading thread)
//   kHandedOff  no        the poller, which HandOff's caller arms: the turn is the next
//                         reading thread's, whose Keep begins a new one
//
// So exactly one thread reads at a time, and a thread is counted in `waiters` exactly while it
// may still wait on the connection itself. Each Keep begins a new turn, named by its ticket: the
// calls of a turn that was handed off (its thread's Served and Release, a late HandOff) find a
// later turn in place and leave it alone. What the reading thread did with the connection before
// Serving is seen by the thread HandOff passes it to.
class ReadTurn {
 public:
  enum class State : uint8_t { kPoller, kKept, kServing, kHandedOff };
  // Names one turn; 0 names none.
  using Ticket = uint64_t;

  explicit ReadTurn(OwnThreadWaiters& waiters) : waiters_(waiters) {}
  ~ReadTurn() = default;
  ReadTurn(const ReadTurn&) = delete;
  ReadTurn& operator=(const ReadTurn&) = delete;

  // The reading thread keeps the next read, counted among the waiters: its turn's ticket, or 0
  // (the poller reads next) when enough wait already. Only the connection's one reader calls it.
  Ticket Keep();
  // The reading thread begins a batch: from now on HandOff may take the turn.
  void Serving(Ticket t);
  // From the stall watch, while the batch of turn `t` runs: true when it took the turn (the
  // caller then arms the poller, which reads next), counting the reading thread out.
  bool HandOff(Ticket t);
  // The reading thread, its batch done: true when it still holds turn `t`; false when HandOff
  // took it (the connection is no longer this thread's).
  bool Served(Ticket t);
  // The reading thread lets go of turn `t` (after its own wait, or as it fails), counting itself
  // out if it still held the turn. False when HandOff took the turn: the poller reads next and
  // the connection is no longer this thread's. With ticket 0 (no turn kept) it does nothing.
  bool Release(Ticket t);
  State state() const { return StateOf(word_.load(std::memory_order_acquire)); }

 private:
  static uint64_t Word(Ticket t, State s) { return t << 2 | static_cast<uint64_t>(s); }
  static State StateOf(uint64_t w) { return static_cast<State>(w & 3); }

  OwnThreadWaiters& waiters_;
  // The current turn's ticket (above the two low bits) and state.
  std::atomic<uint64_t> word_{0};
  Ticket last_ = 0;  // the reading thread's: the last ticket given
};

}  // namespace vellicor::mnet
