#include "pkg/pb/conn.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "pkg/mconc/event.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/tls.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/crc32.h"
#include "pkg/pb/frame_io.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {

const merrors::Error ErrNamespaceNotFound = merrors::New("namespace not found");
const merrors::Error ErrKeyNotFound = merrors::New("key not found");
const merrors::Error ErrSuperceded = merrors::New("superceded");
const merrors::Error ErrUnexpectedClosedConnection = merrors::New("unexpected closed connection");
const merrors::Error ErrChecksumMismatch = merrors::New("checksum mismatch");

namespace {

namespace gpb = google::protobuf;
using merrors::Error;
using merrors::Fail;
using merrors::Result;

// Request ids of Conns given no source of their own.
uint32_t NextOwnId() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Room of each request's reply queue.
constexpr size_t kPerStreamBufferSize = 16;
// How long the empty last piece that ends an abandoned streamed put may take to go out: it is a
// courtesy to the server, and the put's caller has already been told to stop.
constexpr auto kAbandonWriteLimit = std::chrono::milliseconds(100);

Error UnexpectedCode(int code) {
  return merrors::Errorf("unexpected return code {}; expected OK {}", code, 0);
}

// The reply codes of one response enum that have outcomes of their own; -1 for none.
struct CodeMap {
  int namespace_not_found = -1;
  int key_not_found = -1;
  int superceded = -1;
};
constexpr CodeMap kLookupCodes{.namespace_not_found = 2, .key_not_found = 3};
constexpr CodeMap kPutCodes{.superceded = 2};
constexpr CodeMap kNoCodes{};

template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

Error CodeError(int code, CodeMap map) {
  if (code == 0) return {};
  if (code == map.namespace_not_found) return ErrNamespaceNotFound;
  if (code == map.key_not_found) return ErrKeyNotFound;
  if (code == map.superceded) return ErrSuperceded;
  return UnexpectedCode(code);
}

// A wake-up word for threads that sleep until another thread tells them to look again: Sleep
// returns once the word differs from the value the sleeper saw before its last look (or
// spuriously), Wake bumps it and wakes the sleepers. It sits straight on the futex, so a hand-off
// costs the one wake-up: a condition variable's waiter comes back holding its mutex marked
// contended, and the next unlock pays a system call for nobody.
class WakeWord {
 public:
  uint32_t Load() const { return word_.load(std::memory_order_acquire); }
  void Sleep(uint32_t seen) const {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
  }
  // As Sleep, for at most `limit`.
  void SleepFor(uint32_t seen, std::chrono::nanoseconds limit) const {
    const auto secs = std::chrono::floor<std::chrono::seconds>(limit);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count())};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, &ts,
              nullptr, 0);
  }
  void Wake() {
    word_.fetch_add(1, std::memory_order_acq_rel);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  mutable std::atomic<uint32_t> word_{0};
};

// Wakes `word`'s sleepers when a context ends; registering it allocates nothing.
struct WakeOnStop {
  WakeWord* word;
  void operator()() const { word->Wake(); }
};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A caller's wait for a reply that gave up because its connection went quiet; Request::Await
// turns it into a message naming the server and the request.
const Error kWentQuiet = merrors::New("no byte arrived");

// What bounds a caller's wait for its next reply: it gives up once no byte has arrived on the
// reply's socket for `limit`, counted from the wait's start or that socket's latest byte,
// whichever is later; a socket that keeps bringing bytes (for any request) is alive.
struct QuietBound {
  std::chrono::nanoseconds limit{0};                // zero: no bound
  const std::atomic<int64_t>* last_byte = nullptr;  // steady-clock nanoseconds
  // Set while the socket's reader waits for room in another request's inbox: the server is not
  // the one keeping this request waiting then.
  const std::atomic<bool>* reader_held = nullptr;
};

// The replies of one request on their way from its socket's reader to its caller, at most
// kPerStreamBufferSize at a time. The reader hands each reply straight to the waiting caller
// (one wake-up, and none when the caller is not waiting yet); a waiting caller is woken by its
// context's end through a stop callback, never by a timer of its own. Once the request is
// abandoned (it stopped reading), replies for it are dropped, so a request nobody reads never
// holds up its connection.
//
// Thread-safety: one reader and one caller at a time. Lock order: State::mu_, then a socket's
// park mutex, then this mutex.
class Inbox {
 public:
  enum class Offer { kQueued, kDropped, kFull };

  // Reader side: queues `segment` unless the request is abandoned or the inbox full.
  Offer TryPut(Rpc::Segment& segment) {
    std::unique_lock lock(mu_);
    if (abandoned_ || closed_) return Offer::kDropped;
    if (count_ == kPerStreamBufferSize) return Offer::kFull;
    PushLocked(segment, lock);
    return Offer::kQueued;
  }

  // Reader side, after kFull: waits for room, then queues `segment`. Gives up (dropping it) when
  // the request is abandoned or `stop` is set; whoever sets `stop` calls Wake afterwards.
  void PutWhenRoom(Rpc::Segment& segment, const std::atomic<bool>& stop) {
    for (;;) {
      const uint32_t seen = reader_word_.Load();
      std::unique_lock lock(mu_);
      reader_waits_ = false;
      if (abandoned_ || closed_ || stop.load()) return;
      if (count_ < kPerStreamBufferSize) return PushLocked(segment, lock);
      reader_waits_ = true;
      lock.unlock();
      reader_word_.Sleep(seen);
    }
  }

  // Makes a reader waiting in PutWhenRoom look at its stop flag again.
  void Wake() { reader_word_.Wake(); }

  // No more replies will come: the caller drains what is queued, then fails with "unexpected
  // closed connection".
  void Close() { Mark(closed_); }
  // The request stopped reading: later replies are dropped and a reader waiting for room moves
  // on.
  void Abandon() { Mark(abandoned_); }

  // Caller side, without waiting: the next reply, or nullopt (`*closed` tells whether none will
  // come any more).
  std::optional<Rpc::Segment> TryTake(bool* closed) {
    std::unique_lock lock(mu_);
    *closed = count_ == 0 && closed_;
    if (count_ == 0) return std::nullopt;
    return PopLocked(lock);
  }

  // Caller side: the next reply. Fails with the context's error once it ends, or with
  // "unexpected closed connection" once the inbox is closed and drained; a reply that is there
  // is taken before the context is looked at, as is the closing.
  // With `bound`, fails with kWentQuiet once the bound has passed with no reply there.
  Result<Rpc::Segment> Take(const mctx::Context& ctx, QuietBound bound = {}) {
    const std::stop_token token = ctx.StopToken();
    std::optional<std::stop_callback<WakeOnStop>> on_stop;
    const bool bounded =
        bound.limit.count() > 0 && bound.last_byte != nullptr && bound.reader_held != nullptr;
    int64_t since = bounded ? SteadyNanos() : 0;
    for (;;) {
      const uint32_t seen = caller_word_.Load();
      std::unique_lock lock(mu_);
      caller_waits_ = false;
      if (count_ > 0) {
        Rpc::Segment segment = PopLocked(lock);
        if (auto err = ctx.Err()) return Fail(err);
        return segment;
      }
      if (closed_) return Fail(ErrUnexpectedClosedConnection);
      if (token.stop_requested()) return Fail(ctx.Err());
      int64_t left = 0;
      if (bounded) {
        if (bound.reader_held->load()) since = SteadyNanos();
        const int64_t quiet_until = std::max(since, bound.last_byte->load()) + bound.limit.count();
        left = quiet_until - SteadyNanos();
        if (left <= 0) return Fail(kWentQuiet);
      }
      caller_waits_ = true;
      lock.unlock();
      // Registered once, unlocked (it may run at once, here), and only by a caller that waits.
      if (!on_stop && token.stop_possible()) {
        on_stop.emplace(token, WakeOnStop{&caller_word_});
        continue;
      }
      if (bounded) {
        caller_word_.SleepFor(seen, std::chrono::nanoseconds(left));
      } else {
        caller_word_.Sleep(seen);
      }
    }
  }

 private:
  void Mark(bool& flag) {
    std::unique_lock lock(mu_);
    flag = true;
    const bool wake_caller = caller_waits_;
    const bool wake_reader = reader_waits_;
    lock.unlock();
    if (wake_caller) caller_word_.Wake();
    if (wake_reader) reader_word_.Wake();
  }

  // Releases the lock; wakes a waiting caller.
  void PushLocked(Rpc::Segment& segment, std::unique_lock<std::mutex>& lock) {
    ring_[(first_ + count_) % kPerStreamBufferSize].emplace(std::move(segment));
    ++count_;
    const bool wake = caller_waits_;
    lock.unlock();
    if (wake) caller_word_.Wake();
  }

  // Releases the lock; wakes a reader waiting for room.
  Rpc::Segment PopLocked(std::unique_lock<std::mutex>& lock) {
    std::optional<Rpc::Segment>& slot = ring_[first_];
    Rpc::Segment out = std::move(*slot);
    slot.reset();
    first_ = (first_ + 1) % kPerStreamBufferSize;
    --count_;
    const bool wake = reader_waits_;
    lock.unlock();
    if (wake) reader_word_.Wake();
    return out;
  }

  std::mutex mu_;
  std::array<std::optional<Rpc::Segment>, kPerStreamBufferSize> ring_;
  size_t first_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  bool caller_waits_ = false;  // a caller sleeps (or is about to) on caller_word_
  bool reader_waits_ = false;  // the reader sleeps (or is about to) on reader_word_
  WakeWord caller_word_;
  WakeWord reader_word_;
};

// Lets one frame at a time onto a socket. A writer waiting for its turn gives up when its
// context ends; the one writing is stopped by its context's end, which then fails the write (and
// closes the socket, since a frame may have gone out in part). Waiting writers get the turn in
// the order they came, each woken alone.
class WriteTurn {
 public:
  // False when `ctx` ended first.
  bool Take(const mctx::Context& ctx) {
    std::unique_lock lock(mu_);
    if (!busy_) {
      busy_ = true;
      return true;
    }
    Waiter me;
    waiters_.push_back(&me);
    lock.unlock();
    const std::stop_token token = ctx.StopToken();
    std::optional<std::stop_callback<WakeOnStop>> on_stop;
    if (token.stop_possible()) on_stop.emplace(token, WakeOnStop{&me.word});
    for (;;) {
      const uint32_t seen = me.word.Load();
      lock.lock();
      if (me.granted) return true;
      if (token.stop_requested()) {
        std::erase(waiters_, &me);
        return false;
      }
      lock.unlock();
      me.word.Sleep(seen);
    }
  }

  void Give() {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    // The turn passes straight on. Woken under the lock: the waiter's record lives until it has
    // seen `granted`, which it reads under this lock.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->word.Wake();
  }

 private:
  struct Waiter {
    WakeWord word;
    bool granted = false;  // guarded by mu_
  };

  std::mutex mu_;
  bool busy_ = false;
  std::deque<Waiter*> waiters_;
};

// Tells a socket's reader to stop, and reaches it while it waits for room in a request's inbox.
class ReaderPark {
 public:
  const std::atomic<bool>& stopped() const { return stopped_; }
  // Marks `inbox` as the one the reader waits on; false once stopped.
  bool Park(Inbox* inbox) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    parked_ = inbox;
    return true;
  }
  void Unpark() {
    std::lock_guard lock(mu_);
    parked_ = nullptr;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The reader holds the inbox while it is parked, and unparks before letting it go.
    if (parked_) parked_->Wake();
  }

 private:
  std::mutex mu_;
  std::atomic<bool> stopped_{false};
  Inbox* parked_ = nullptr;  // guarded by mu_
};

// One opened socket: its writers' turn and its reader's signals. Shared by the State while the
// socket is current, its reader task and the writers using it.
struct Socket {
  Socket(std::shared_ptr<mnet::Conn> c, uint64_t g) : conn(std::move(c)), gen(g) {}
  const std::shared_ptr<mnet::Conn> conn;
  const uint64_t gen;
  ReaderPark park;      // stops the reader
  mconc::Event exited;  // set once the reader has cleaned up
  WriteTurn turn;
  // Set by a writer whose context ended while it wrote (its stop callback moved the write
  // deadline to the past); the next writer puts the deadline back. Writes whose contexts do not
  // end leave the deadline alone, so that they never wake the reader blocked on the socket.
  std::atomic<bool> deadline_moved{false};
  // When the reader last got bytes from the socket (steady-clock nanoseconds); the bound of a
  // request's wait for its reply counts from here.
  std::atomic<int64_t> last_byte{SteadyNanos()};
  std::atomic<bool> reader_held{false};  // the reader waits for room in an inbox
};

// The reader's view of its socket: every read that brings bytes stamps the socket's last_byte.
class StampingConn final : public mnet::Conn {
 public:
  StampingConn(mnet::Conn& conn, std::atomic<int64_t>& last_byte)
      : conn_(conn), last_byte_(last_byte) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = conn_.Read(buf);
    if (n && *n > 0) last_byte_.store(SteadyNanos());
    return n;
  }
  Result<size_t> Write(mnet::ConstBytes buf) override { return conn_.Write(buf); }
  Result<size_t> Writev(std::span<const mnet::ConstBytes> bufs) override {
    return conn_.Writev(bufs);
  }
  Error SetReadDeadline(mnet::TimePoint t) override { return conn_.SetReadDeadline(t); }
  Error SetWriteDeadline(mnet::TimePoint t) override { return conn_.SetWriteDeadline(t); }
  Error Close() override { return conn_.Close(); }
  Error CloseWrite() override { return conn_.CloseWrite(); }
  std::string LocalAddr() const override { return conn_.LocalAddr(); }
  std::string RemoteAddr() const override { return conn_.RemoteAddr(); }

 private:
  mnet::Conn& conn_;
  std::atomic<int64_t>& last_byte_;
};

// A registered request: where the reader puts its replies, and the socket it went out on (only
// that socket's reader delivers to it or closes it).
struct Pending {
  std::shared_ptr<Inbox> inbox;
  uint64_t gen = 0;
};

class Request;

// Shared by the Conn, its reader tasks and open Get bodies, so that a body may outlive the Conn.
class State : public std::enable_shared_from_this<State> {
 public:
  State(std::string addr, ConnConfig config) : addr_(std::move(addr)), config_(std::move(config)) {}

  const std::string& addr() const { return addr_; }
  std::chrono::nanoseconds reply_timeout() const { return config_.ReplyTimeout; }
  // The failure of a request whose connection stayed quiet for the whole reply bound.
  Error WentQuiet(std::string_view awaited) const;
  uint32_t NextId() const { return config_.Ider ? config_.Ider() : NextOwnId(); }

  // Registers the request under the current socket (dialling first when there is none) and
  // writes one frame. A failed write closes the socket. The context's end is reported after the
  // frame went out; the frame stays sent. `*sent` (when given) tells whether the frame was put
  // on the socket at all: a context that ended first sends nothing and leaves the socket open.
  Error WriteToConnection(const mctx::Context& ctx, Request& request, std::string_view body,
                          bool* sent = nullptr);
  // Writes a follow-up frame of a request already registered. It belongs to the socket that
  // carried the request; once that socket is gone the request cannot be continued.
  Error WriteFollowUp(const mctx::Context& ctx, const Request& request, std::string_view body,
                      bool* sent = nullptr);
  // Forgets the request's registration.
  void Remove(const Request& request);
  // Closes the current socket and waits until its reader has failed every request on it.
  void Close();

 private:
  Error HaveLockEnsureConnection(const mctx::Context& ctx);
  void HaveLockCloseConnection();
  // Writes one frame on `socket` in its turn, bounded by the context; a failed write closes the
  // socket.
  Error WriteOn(const mctx::Context& ctx, Socket& socket, std::string_view body, bool* sent);
  Result<std::shared_ptr<mnet::Conn>> Open(const mctx::Context& ctx);
  Error Greet(const mctx::Context& ctx, mnet::Conn& conn);
  // Reads the server's answer to the preamble within the preamble bound, and names a server
  // that answers in another protocol as such.
  Error ReadPreambleReply(mnet::Conn& conn, Preamble& reply);
  Error Authenticate(const mctx::Context& ctx, mnet::Conn& conn);
  void RunReader(const std::shared_ptr<Socket>& socket);
  // Hands one reply to its request, waiting while that request's inbox is full.
  void Deliver(Socket& socket, Rpc::Segment& segment);

  const std::string addr_;
  const ConnConfig config_;
  // Guards everything below. Held for the whole dial, preamble and authentication (bounded by
  // the dialling request's context); never while writing a frame or waiting for room in an
  // inbox, so that Close and requests whose contexts end never wait behind a stalled write.
  // Under it only the short internal locks of a socket's park and of inboxes are taken.
  std::mutex mu_;
  std::shared_ptr<Socket> socket_;
  // The exit signals of readers that may still run, the current socket's and those of sockets
  // closed without waiting for their readers (by a failed write or by the reader itself): Close
  // waits for every one, so that no reader outlives it.
  std::vector<mconc::Event> readers_;
  uint64_t last_gen_ = 0;
  std::unordered_map<uint32_t, Pending> segment_chans_;
  std::shared_ptr<const mnet::TlsContext> tls_;
};

// A request's id and inbox; forgets its registration when destroyed.
class Request {
 public:
  explicit Request(std::shared_ptr<State> state)
      : state_(std::move(state)), id_(state_->NextId()), inbox_(std::make_shared<Inbox>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() {
    release_.reset();
    state_->Remove(*this);
    inbox_->Abandon();
  }

  // Once `ctx` ends, replies for this request are dropped at once, even before its owner looks
  // again, so a request nobody reads any more never holds up the connection's reader.
  void ReleaseWhenDone(const mctx::Context& ctx) {
    release_.emplace(ctx.StopToken(), Abandon{inbox_.get()});
  }

  uint32_t id() const { return id_; }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  uint64_t gen() const { return gen_; }
  // The socket the request went out on; set under the State's lock.
  void set_socket(std::shared_ptr<const Socket> socket) {
    gen_ = socket->gen;
    socket_ = std::move(socket);
  }
  // What the request is, in words, for the message of a wait that went quiet ("get request").
  void set_awaited(std::string awaited) { awaited_ = std::move(awaited); }

  // The next reply: fails with the context's error once it ends, with "unexpected closed
  // connection" once the socket's reader gave up, or, once the socket has brought no byte for
  // the connection's reply bound, with a message naming the server and the request.
  Result<Rpc::Segment> Await(const mctx::Context& ctx) const {
    if (!socket_) return inbox_->Take(ctx);
    auto segment = inbox_->Take(
        ctx, QuietBound{state_->reply_timeout(), &socket_->last_byte, &socket_->reader_held});
    if (!segment && merrors::Is(segment.error(), kWentQuiet)) {
      return Fail(state_->WentQuiet(awaited_));
    }
    return segment;
  }
  // As Await without the reply bound.
  Result<Rpc::Segment> AwaitUnbounded(const mctx::Context& ctx) const { return inbox_->Take(ctx); }

 private:
  struct Abandon {
    Inbox* inbox;
    void operator()() const { inbox->Abandon(); }
  };

  std::shared_ptr<State> state_;
  const uint32_t id_;
  const std::shared_ptr<Inbox> inbox_;
  uint64_t gen_ = 0;
  std::shared_ptr<const Socket> socket_;
  std::string awaited_ = "request";
  std::optional<std::stop_callback<Abandon>> release_;
};

Error State::WriteToConnection(const mctx::Context& ctx, Request& request, std::string_view body,
                               bool* sent) {
  if (sent) *sent = false;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    if (auto err = HaveLockEnsureConnection(ctx)) return err;
    request.set_socket(socket_);
    segment_chans_[request.id()] = Pending{request.inbox(), socket_->gen};
    socket = socket_;
  }
  if (auto err = WriteOn(ctx, *socket, body, sent)) return err;
  return ctx.Err();
}

Error State::WriteFollowUp(const mctx::Context& ctx, const Request& request, std::string_view body,
                           bool* sent) {
  if (sent) *sent = false;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    if (!socket_ || socket_->gen != request.gen()) return ErrUnexpectedClosedConnection;
    socket = socket_;
  }
  return WriteOn(ctx, *socket, body, sent);
}

Error State::WriteOn(const mctx::Context& ctx, Socket& socket, std::string_view body, bool* sent) {
  if (!socket.turn.Take(ctx)) return ctx.Err();
  // A context that ended before its frame went out sends nothing: the socket stays good for the
  // other requests on it.
  if (auto err = ctx.Err()) {
    socket.turn.Give();
    return err;
  }
  if (sent) *sent = true;
  Error err;
  // A stopped write's deadline lingers.
  if (socket.deadline_moved.exchange(false)) socket.conn->SetWriteDeadline(mnet::kNoDeadline);
  {
    // The context's end moves the write deadline to the past, which wakes a blocked write.
    struct Stop {
      Socket* socket;
      void operator()() const {
        socket->deadline_moved = true;
        socket->conn->SetWriteDeadline(mconc::TimePoint(std::chrono::nanoseconds(1)));
      }
    };
    std::stop_callback<Stop> on_stop(ctx.StopToken(), Stop{&socket});
    err = WriteFrame(*socket.conn, body);
  }
  if (!err) {
    socket.turn.Give();
    return {};
  }
  // Part of the frame may have gone out: nothing more can follow it on this socket.
  {
    std::lock_guard lock(mu_);
    if (socket_ && socket_->gen == socket.gen) HaveLockCloseConnection();
  }
  socket.conn->Close();
  socket.turn.Give();
  if (auto cerr = ctx.Err()) return cerr;
  return err;
}

void State::Remove(const Request& request) {
  std::lock_guard lock(mu_);
  auto it = segment_chans_.find(request.id());
  if (it != segment_chans_.end() && it->second.inbox == request.inbox()) segment_chans_.erase(it);
}

void State::Close() {
  std::vector<mconc::Event> readers;
  {
    std::lock_guard lock(mu_);
    HaveLockCloseConnection();
    readers.swap(readers_);
  }
  // Every socket whose reader is listed has been closed, so each of them ends.
  for (const mconc::Event& exited : readers) exited.Wait();
}

Error State::HaveLockEnsureConnection(const mctx::Context& ctx) {
  if (socket_) return {};
  auto conn = Open(ctx);
  if (!conn) return conn.error();
  socket_ = std::make_shared<Socket>(*conn, ++last_gen_);
  std::erase_if(readers_, [](const mconc::Event& exited) { return exited.IsSet(); });
  readers_.push_back(socket_->exited);
  mconc::Spawn([self = shared_from_this(), socket = socket_] { self->RunReader(socket); });
  return {};
}

void State::HaveLockCloseConnection() {
  if (!socket_) return;
  socket_->park.Stop();
  socket_->conn->Close();
  socket_.reset();
}

Result<std::shared_ptr<mnet::Conn>> State::Open(const mctx::Context& ctx) {
  auto tcp = mnet::Dial(ctx, addr_);
  if (!tcp) return Fail(tcp.error());
  std::shared_ptr<mnet::Conn> conn = *tcp;
  if (config_.TLS) {
    auto host_port = mnet::SplitHostPort(addr_);
    if (!host_port) {
      conn->Close();
      return Fail(host_port.error());
    }
    if (!tls_) {
      mnet::TlsConfig tls_config;
      tls_config.insecure_skip_verify = config_.InsecureSkipVerify;
      auto tls = mnet::TlsContext::NewClient(tls_config);
      if (!tls) {
        conn->Close();
        return Fail(tls.error());
      }
      tls_ = *tls;
    }
    auto tls_conn = mnet::TlsConn::Client(conn, tls_, host_port->first);
    if (!tls_conn) {
      conn->Close();
      return Fail(tls_conn.error());
    }
    conn = *tls_conn;
  }
  // The new socket is nobody else's yet, so the context's end may simply close it to wake the
  // preamble and authentication exchange.
  std::atomic<bool> stopped{false};
  Error err;
  {
    std::stop_callback on_stop(ctx.StopToken(), [&] {
      stopped = true;
      conn->Close();
    });
    err = Greet(ctx, *conn);
  }
  if (stopped) err = ctx.Err();
  if (err) {
    conn->Close();
    return Fail(err);
  }
  return conn;
}

Error State::WentQuiet(std::string_view awaited) const {
  return merrors::Errorf("{} sent no byte of its reply to the {} for {}", addr_, awaited,
                         mtime::Duration(config_.ReplyTimeout).String());
}

// The wall-clock deadline `limit` from now; none for a zero limit.
mnet::TimePoint DeadlineIn(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return mnet::kNoDeadline;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
         limit;
}

Error State::Greet(const mctx::Context& ctx, mnet::Conn& conn) {
  const Preamble preamble = EncodePreamble();
  if (auto written = conn.Write(preamble); !written) return written.error();
  Preamble reply;
  if (auto err = ReadPreambleReply(conn, reply)) return err;
  if (config_.Auth.empty()) return {};
  return Authenticate(ctx, conn);
}

Error State::ReadPreambleReply(mnet::Conn& conn, Preamble& reply) {
  auto not_cache_protocol = [&](size_t got) {
    return merrors::Errorf(
        "{} is not a cache protocol server: it answered the preamble with {}", addr_,
        mfmt::Quote(std::string_view(reinterpret_cast<const char*>(reply.data()), got)));
  };
  if (auto err = conn.SetReadDeadline(DeadlineIn(config_.PreambleTimeout))) return err;
  size_t got = 0;
  Error err;
  while (got < reply.size()) {
    auto n = conn.Read(std::span<uint8_t>(reply).subspan(got));
    if (!n) {
      err = n.error();
      break;
    }
    got += *n;
  }
  if (err) {
    // Bytes that do not make a whole reply, then silence or the end: some other protocol.
    if (got > 0 && (merrors::Is(err, merrors::ErrTimeout) || merrors::Is(err, merrors::ErrEOF))) {
      return not_cache_protocol(got);
    }
    // The words for the admin; the cause stays for callers that test for it.
    if (merrors::Is(err, merrors::ErrTimeout)) {
      return merrors::WithCause(
          fmt::format("{} did not answer the cache protocol preamble within {}", addr_,
                      mtime::Duration(config_.PreambleTimeout).String()),
          err);
    }
    if (merrors::Is(err, merrors::ErrEOF)) {
      return merrors::WithCause(
          fmt::format("{} closed the connection without answering the cache protocol preamble",
                      addr_),
          err);
    }
    return err;
  }
  if (auto err = conn.SetReadDeadline(mnet::kNoDeadline)) return err;
  if (auto refused = CheckPreambleReply(reply)) {
    // A cache server's answer is a short text padded with zero bytes; a reply without any is
    // text of another protocol (an HTTP status line, say).
    if (std::find(reply.begin(), reply.end(), 0) == reply.end()) {
      return not_cache_protocol(reply.size());
    }
    return refused;
  }
  return {};
}

Error State::Authenticate(const mctx::Context& ctx, mnet::Conn& conn) {
  if (auto err = ctx.Err()) return err;
  Rpc::AuthRequest request;
  request.set_token(config_.Auth);
  auto body = EncodeSegment(NextId(), request, false);
  if (!body) return body.error();
  if (auto err = WriteFrame(conn, *body)) return err;
  if (auto err = ctx.Err()) return err;
  std::string reply_body;
  if (auto err = conn.SetReadDeadline(DeadlineIn(config_.ReplyTimeout))) return err;
  if (auto err = ReadFrame(conn, kMaxReplyFrameSize, &reply_body)) {
    return merrors::Is(err, merrors::ErrTimeout) ? WentQuiet("authentication request") : err;
  }
  if (auto err = conn.SetReadDeadline(mnet::kNoDeadline)) return err;
  Rpc::Segment segment;
  if (auto err = DecodeSegment(
          {reinterpret_cast<const uint8_t*>(reply_body.data()), reply_body.size()}, &segment)) {
    return err;
  }
  Rpc::AuthResponse response;
  if (auto err = UnpackPayload(segment, &response)) return err;
  if (response.code() != Rpc::AuthResponse::OK) {
    return merrors::Errorf("unexpected return code {} {}; expected OK {}",
                           static_cast<int>(response.code()), mfmt::Quote(response.details()), 0);
  }
  return {};
}

void State::RunReader(const std::shared_ptr<Socket>& socket) {
  StampingConn stamping(*socket->conn, socket->last_byte);
  FrameReader frames(stamping, kMaxReplyFrameSize);
  while (!socket->park.stopped().load()) {
    auto body = frames.Next();
    if (!body) break;
    Rpc::Segment segment;
    if (DecodeSegment(*body, &segment)) break;
    Deliver(*socket, segment);
  }
  socket->conn->Close();
  {
    std::lock_guard lock(mu_);
    std::erase_if(segment_chans_, [&](const auto& entry) {
      if (entry.second.gen != socket->gen) return false;
      entry.second.inbox->Close();
      return true;
    });
    // The next request dials a new socket rather than failing on this closed one.
    if (socket_ && socket_->gen == socket->gen) {
      socket_->park.Stop();
      socket_.reset();
    }
  }
  socket->exited.Set();
}

void State::Deliver(Socket& socket, Rpc::Segment& segment) {
  std::shared_ptr<Inbox> target;
  {
    std::lock_guard lock(mu_);
    auto it = segment_chans_.find(segment.id());
    if (it != segment_chans_.end() && it->second.gen == socket.gen) target = it->second.inbox;
  }
  if (!target || target->TryPut(segment) != Inbox::Offer::kFull) return;
  // A full inbox holds up every reply of this socket until its request reads, gives up, or the
  // socket is closed.
  if (!socket.park.Park(target.get())) return;
  socket.reader_held = true;
  target->PutWhenRoom(segment, socket.park.stopped());
  socket.reader_held = false;
  socket.park.Unpark();
}

// Reads exactly buf.size() bytes: merrors::ErrEOF when the value ends before the first,
// merrors::ErrUnexpectedEOF when it ends later.
Error ReadFullValue(mio::Reader& value, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = value.Read(buf.subspan(got));
    if (!n) {
      if (n.error() == merrors::ErrEOF && got > 0) return merrors::ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

// Fills as much of `buf` as the value has; `eof` tells whether the value ended.
struct Filled {
  size_t n = 0;
  bool eof = false;
};
Result<Filled> ReadPiece(mio::Reader& value, std::span<uint8_t> buf) {
  Filled out;
  while (out.n < buf.size()) {
    auto n = value.Read(buf.subspan(out.n));
    if (!n) {
      if (n.error() != merrors::ErrEOF) return Fail(n.error());
      out.eof = true;
      break;
    }
    out.n += *n;
  }
  return out;
}

// A request message's name in words: "KeysSinceRequest" gives "keys since request".
std::string Awaited(const gpb::Message& message) {
  std::string out;
  for (char c : message.GetDescriptor()->name()) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

std::span<uint8_t> Span(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

template <class Message>
Result<Message> Unpack(const Rpc::Segment& segment) {
  Message message;
  if (auto err = UnpackPayload(segment, &message)) return Fail(err);
  return message;
}

class GetBody : public mio::ReadCloser {
 public:
  GetBody(mctx::Context ctx, std::unique_ptr<Request> request, std::string first,
          uint32_t first_checksum)
      : ctx_(std::move(ctx)), request_(std::move(request)), value_(std::move(first)) {
    if (request_) request_->ReleaseWhenDone(ctx_);
    checked_ = Check(first_checksum);
  }
  ~GetBody() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (err_) return Fail(err_);
    if (checked_) return Fail(Stop(checked_));
    if (buf.empty()) return 0;
    while (pos_ == value_.size()) {
      if (!request_) return Fail(merrors::ErrEOF);
      // A body that lost a piece must not go on with the next one: the caller would get a
      // value with a hole in it. Every failure therefore ends the body for good.
      auto segment = request_->Await(ctx_);
      if (!segment) return Fail(Stop(segment.error()));
      Rpc::Chunk chunk;
      if (auto err = UnpackPayload(*segment, &chunk)) return Fail(Stop(err));
      if (!segment->continues()) request_.reset();
      offset_ += value_.size();
      value_ = std::move(*chunk.mutable_value());
      pos_ = 0;
      if (Error err = Check(chunk.checksum())) return Fail(Stop(err));
    }
    const size_t n = std::min(buf.size(), value_.size() - pos_);
    // memcpy, not a char-to-byte element copy: this is every byte of every value.
    std::memcpy(buf.data(), value_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Error Close() override {
    if (!err_) Stop(merrors::ErrClosed);
    return {};
  }

 private:
  // A piece that does not match its checksum was damaged on its way or at the server: none of
  // its bytes are handed on.
  Error Check(uint32_t checksum) const {
    const uint32_t crc = Crc32(value_);
    if (crc == checksum) return {};
    return merrors::Wrapf(ErrChecksumMismatch, "piece at offset {}: computed {} != received {}",
                          offset_, crc, checksum);
  }

  Error Stop(Error err) {
    request_.reset();
    value_.clear();
    pos_ = 0;
    err_ = err;
    return err;
  }

  const mctx::Context ctx_;
  std::unique_ptr<Request> request_;  // null once the last piece came or the body ended
  std::string value_;                 // the current piece
  size_t pos_ = 0;                    // bytes of value_ already delivered
  uint64_t offset_ = 0;               // where value_ begins in the whole value
  Error checked_;                     // the first piece's mismatch, reported at the first Read
  Error err_;
};

class StandardConn : public Conn {
 public:
  StandardConn(std::string addr, ConnConfig config)
      : state_(std::make_shared<State>(std::move(addr), std::move(config))) {}
  ~StandardConn() override { state_->Close(); }

  Error Put(const mctx::Context& ctx, std::string_view ns, std::string_view key,
            mconc::TimePoint creation, uint64_t size, uint64_t blob_hash,
            mio::Reader& value) override;

  Result<std::string> Info(const mctx::Context& ctx, std::string_view info) override {
    Rpc::InfoRequest request;
    request.set_info(std::string(info));
    auto response = RoundTrip<Rpc::InfoResponse>(ctx, request, kNoCodes);
    if (!response) return Fail(response.error());
    return std::move(*response->mutable_info());
  }

  void Push(const mctx::Context& ctx, std::string_view destination,
            const ProgressFunc& progress) override {
    CacheServer::PushRequest request;
    request.set_destination(std::string(destination));
    Stream<CacheServer::PushResponse>(ctx, request, progress);
  }

  void Pull(const mctx::Context& ctx, const std::vector<std::string>& endpoints,
            const ProgressFunc& progress) override {
    CacheServer::PullRequest request;
    for (const std::string& e : endpoints) request.add_endpoints(e);
    Stream<CacheServer::PullResponse>(ctx, request, progress);
  }

  Result<HeadResult> Head(const mctx::Context& ctx, std::string_view ns,
                          std::string_view key) override {
    auto response = RoundTrip<CacheServer::HeadResponse>(
        ctx, Keyed<CacheServer::HeadRequest>(ns, key), kLookupCodes);
    if (!response) return Fail(response.error());
    return HeadResult{response->size(), response->blobhash()};
  }

  Result<GetResult> Get(const mctx::Context& ctx, std::string_view ns,
                        std::string_view key) override {
    return Get(ctx, ctx, ns, key);
  }

  Result<GetResult> Get(const mctx::Context& ctx, const mctx::Context& body_ctx,
                        std::string_view ns, std::string_view key) override {
    auto request = std::make_unique<Request>(state_);
    auto segment = Exchange(ctx, *request, Keyed<CacheServer::GetRequest>(ns, key));
    if (!segment) return Fail(segment.error());
    auto response = Unpack<CacheServer::GetResponse>(*segment);
    if (!response) return Fail(response.error());
    if (auto err = CodeError(response->code(), kLookupCodes)) return Fail(err);
    if (!segment->continues()) request.reset();
    GetResult out{response->size(), response->blobhash(), nullptr};
    out.body = std::make_unique<GetBody>(
        body_ctx, std::move(request), std::move(*response->mutable_value()), response->checksum());
    return out;
  }

  Error Delete(const mctx::Context& ctx, std::string_view ns, std::string_view key) override {
    return ErrorOf(RoundTrip<CacheServer::DeleteResponse>(
        ctx, Keyed<CacheServer::DeleteRequest>(ns, key), kNoCodes));
  }

  Error DeleteNamespace(const mctx::Context& ctx, std::string_view ns) override {
    CacheServer::DeleteNamespaceRequest request;
    request.set_nspace(std::string(ns));
    return ErrorOf(RoundTrip<CacheServer::DeleteNamespaceResponse>(ctx, request, kNoCodes));
  }

  Result<std::vector<std::string>> ListNamespaces(const mctx::Context& ctx, std::string_view marker,
                                                  uint32_t count) override {
    CacheServer::ListNamespacesRequest request;
    request.set_marker(std::string(marker));
    request.set_count(count);
    auto response = RoundTrip<CacheServer::ListNamespacesResponse>(ctx, request, kNoCodes);
    if (!response) return Fail(response.error());
    return std::vector<std::string>(response->namespaces().begin(), response->namespaces().end());
  }

  Result<std::vector<KeyTimestamp>> KeysSince(const mctx::Context& ctx, std::string_view ns,
                                              std::string_view marker, mconc::TimePoint since,
                                              uint32_t count) override {
    CacheServer::KeysSinceRequest request;
    request.set_namespace_(std::string(ns));
    request.set_marker(std::string(marker));
    request.set_timestampns(since.time_since_epoch().count());
    request.set_count(count);
    auto response = RoundTrip<CacheServer::KeysSinceResponse>(ctx, request, kNoCodes);
    if (!response) return Fail(response.error());
    if (response->timestampnses_size() < response->keys_size()) {
      return Fail(merrors::Errorf("keys since reply has {} keys but {} timestamps",
                                  response->keys_size(), response->timestampnses_size()));
    }
    std::vector<KeyTimestamp> out;
    out.reserve(response->keys_size());
    for (int i = 0; i < response->keys_size(); ++i) {
      out.push_back(KeyTimestamp{response->keys(i), mconc::TimePoint(std::chrono::nanoseconds(
                                                        response->timestampnses(i)))});
    }
    return out;
  }

  Error Check(const mctx::Context& ctx, std::string_view ns, std::string_view key) override {
    return ErrorOf(RoundTrip<CacheServer::CheckResponse>(
        ctx, Keyed<CacheServer::CheckRequest>(ns, key), kNoCodes));
  }

  Error PutSource(const mctx::Context& ctx, std::string_view ns, std::string_view path,
                  const CacheServer::AssetInfo* asset_info,
                  const std::vector<std::string>& content_hashes,
                  const std::vector<CacheServer::AssetObject>& asset_objects) override {
    CacheServer::PutSourceRequest request;
    request.set_nspace(std::string(ns));
    request.set_path(std::string(path));
    if (asset_info) *request.mutable_assetinfo() = *asset_info;
    for (const std::string& h : content_hashes) request.add_contenthash(h);
    for (const CacheServer::AssetObject& o : asset_objects) *request.add_assetobjects() = o;
    return ErrorOf(RoundTrip<CacheServer::PutSourceResponse>(ctx, request, kNoCodes));
  }

  Error PutReference(const mctx::Context& ctx, std::string_view ns, std::string_view guid,
                     const std::vector<CacheServer::AssetInfo>& references) override {
    CacheServer::PutReferenceRequest request;
    request.set_nspace(std::string(ns));
    request.set_guid(std::string(guid));
    for (const CacheServer::AssetInfo& r : references) *request.add_reference() = r;
    return ErrorOf(RoundTrip<CacheServer::PutReferenceResponse>(ctx, request, kNoCodes));
  }

  std::string Addr() const override { return state_->addr(); }

  Error Close() override {
    state_->Close();
    return {};
  }

 private:
  template <class Message>
  static Message Keyed(std::string_view ns, std::string_view key) {
    Message m;
    m.set_nspace(std::string(ns));
    m.set_key(std::string(key));
    return m;
  }

  // Sends the request and waits for its first reply (within the reply bound when `bounded`).
  Result<Rpc::Segment> Exchange(const mctx::Context& ctx, Request& request,
                                const gpb::Message& message, bool bounded = true) {
    auto body = EncodeSegment(request.id(), message, false);
    if (!body) return Fail(body.error());
    request.set_awaited(Awaited(message));
    if (auto err = state_->WriteToConnection(ctx, request, *body)) return Fail(err);
    return bounded ? request.Await(ctx) : request.AwaitUnbounded(ctx);
  }

  // A request answered by one reply whose code maps by `codes`.
  template <class Response>
  Result<Response> RoundTrip(const mctx::Context& ctx, const gpb::Message& message, CodeMap codes) {
    Request request(state_);
    auto segment = Exchange(ctx, request, message);
    if (!segment) return Fail(segment.error());
    auto response = Unpack<Response>(*segment);
    if (!response) return response;
    if (auto err = CodeError(response->code(), codes)) return Fail(err);
    return response;
  }

  // A request answered by a stream of progress replies (push and pull).
  template <class Response>
  void Stream(const mctx::Context& ctx, const gpb::Message& message, const ProgressFunc& progress) {
    Request request(state_);
    // The server replies as its transfer makes progress, which may be far apart.
    auto segment = Exchange(ctx, request, message, false);
    if (!segment) return progress("", segment.error());
    auto response = Unpack<Response>(*segment);
    if (!response) return progress("", response.error());
    if (response->code() != 0)
      return progress(response->detail(), UnexpectedCode(response->code()));
    progress(response->detail(), {});
    while (segment->continues()) {
      segment = request.AwaitUnbounded(ctx);
      if (!segment) return progress("", segment.error());
      response = Unpack<Response>(*segment);
      if (!response) {
        progress("", response.error());
      } else if (response->code() != 0) {
        progress(response->detail(), UnexpectedCode(response->code()));
      } else {
        progress(response->detail(), {});
      }
    }
  }

  std::shared_ptr<State> state_;
};

Error StandardConn::Put(const mctx::Context& ctx, std::string_view ns, std::string_view key,
                        mconc::TimePoint creation, uint64_t size, uint64_t blob_hash,
                        mio::Reader& value) {
  Request request(state_);
  request.set_awaited("put request");
  CacheServer::PutRequest put;
  put.set_nspace(std::string(ns));
  put.set_key(std::string(key));
  put.set_size(size);
  const int64_t creation_ns = creation.time_since_epoch().count();
  put.set_creation(std::chrono::floor<std::chrono::seconds>(creation).time_since_epoch().count());
  put.set_creationns(creation_ns);

  std::optional<Rpc::Segment> reply;
  if (size <= kMaxSegmentValueSize) {
    std::string buf(size, '\0');
    if (auto err = ReadFullValue(value, Span(buf))) return err;
    if (auto err = ctx.Err()) return err;
    put.set_checksum(Crc32(buf));
    put.set_blobhash(blob_hash);
    put.set_value(std::move(buf));
    auto body = EncodeSegment(request.id(), put, false);
    if (!body) return body.error();
    if (auto err = state_->WriteToConnection(ctx, request, *body)) return err;
  } else {
    // One reusable piece buffer; it moves into each message for encoding and back out again.
    std::string buf;
    uint64_t offset = 0;
    // A stream that cannot be completed is ended with an empty last piece, so the server ends
    // the put (its size check fails) instead of waiting for pieces that never come.
    // A piece that follows the first goes out bounded by the context while it lasts; once the
    // context has ended (the piece was read meanwhile, or it is the empty last piece), for a
    // short while at most, so the caller is never held up by a peer that stopped reading.
    auto follow_up = [&](std::string_view body, bool* sent = nullptr) {
      if (!ctx.Err()) return state_->WriteFollowUp(ctx, request, body, sent);
      auto [bounded, cancel] = mctx::WithTimeout(mctx::Context::Background(), kAbandonWriteLimit);
      Error err = state_->WriteFollowUp(bounded, request, body, sent);
      cancel();
      return err;
    };
    auto abandon = [&] {
      if (offset == 0) return;
      Rpc::Chunk chunk;
      FillChunk(&chunk, offset, "", size, blob_hash);
      if (auto body = EncodeSegment(request.id(), chunk, false)) follow_up(*body);
    };
    while (offset < size) {
      if (auto err = ctx.Err()) {
        abandon();
        return err;
      }
      bool closed = false;
      if (auto early = request.inbox()->TryTake(&closed)) {
        reply = std::move(early);
        break;
      }
      if (closed) return ErrUnexpectedClosedConnection;
      buf.resize(std::min<uint64_t>(kMaxSegmentValueSize, size - offset));
      auto filled = ReadPiece(value, Span(buf));
      if (!filled) {
        abandon();
        return filled.error();
      }
      buf.resize(filled->n);
      if (filled->n > 0) {
        const bool more = PieceContinues(offset, filled->n, size);
        if (offset == 0) {
          put.set_checksum(Crc32(buf));
          put.set_blobhash(kStreamedPutBlobHash);
          put.mutable_value()->swap(buf);
          auto body = EncodeSegment(request.id(), put, more);
          put.mutable_value()->swap(buf);
          if (!body) return body.error();
          bool sent = false;
          if (auto err = state_->WriteToConnection(ctx, request, *body, &sent)) {
            // An ended context is reported after the piece went out; end the stream then. A
            // piece that never went out started nothing on the server.
            if (sent) {
              offset += filled->n;
              abandon();
            }
            return err;
          }
        } else {
          Rpc::Chunk chunk;
          FillChunk(&chunk, offset, std::move(buf), size, blob_hash);
          auto body = EncodeSegment(request.id(), chunk, more);
          buf = std::move(*chunk.mutable_value());
          if (!body) return body.error();
          bool sent = false;
          if (auto err = follow_up(*body, &sent)) {
            // A piece held back (its context ended before its turn) leaves the server waiting
            // on an open socket: end the stream. A failed write has closed the socket instead.
            if (!sent) abandon();
            return err;
          }
        }
        offset += filled->n;
      }
      if (filled->eof && offset < size) {
        abandon();
        return offset == 0 ? merrors::ErrEOF : merrors::ErrUnexpectedEOF;
      }
    }
  }
  if (!reply) {
    auto segment = request.Await(ctx);
    if (!segment) return segment.error();
    reply = std::move(*segment);
  }
  auto response = Unpack<CacheServer::PutResponse>(*reply);
  if (!response) return response.error();
  return CodeError(response->code(), kPutCodes);
}

}  // namespace

std::unique_ptr<Conn> NewStandardConn(std::string address, ConnConfig config) {
  return std::make_unique<StandardConn>(std::move(address), std::move(config));
}

}  // namespace vellicor::pb
