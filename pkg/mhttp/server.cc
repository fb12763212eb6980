#include "pkg/mhttp/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/beast_conn.h"
#include "pkg/mlog/limiter.h"

namespace vellicor::mhttp {

const merrors::Error ErrServerClosed = merrors::New("server closed");
const merrors::Error ErrContentLength =
    merrors::New("reply body longer than the declared Content-Length");
const merrors::Error ErrBodyNotAllowed =
    merrors::New("the request method or the reply status allows no body");

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using internal::ConnStream;
using internal::StringSink;

const merrors::Error ErrBodyReadAfterClose = merrors::New("read on a closed request body");
const merrors::Error ErrMalformedBody = merrors::New("malformed request body");

// Small replies are held back this long so that one that ends inside it goes out with a
// Content-Length in a single write together with its header.
constexpr size_t kWriteBufferSize = 4096;
// An unread request body up to this size is discarded so the connection can be reused; a longer
// one closes the connection instead.
constexpr size_t kMaxDrain = 256 << 10;
// A closing connection reads the peer's last bytes after half-closing (for ServerOptions'
// linger_time), so that unread input does not turn the close into a reset that destroys the
// reply in flight; at most this many. The wait is the poller's: a flood of refused peers holds
// no thread.
constexpr size_t kMaxLingerBytes = 4 << 20;
// A request body is gathered in memory up to this size before its handler runs, its bytes read
// as they come with the connection waiting in the poller between them, so that a peer that stops
// sending its body holds no thread. A longer body's first bytes are gathered so, and the rest
// streams to the handler as it reads. Most requests (the admin and configuration routes, most
// editor requests) fit whole.
constexpr size_t kHeldBodyBytes = 64 << 10;

mnet::ConstBytes ToBytes(std::string_view s) {
  return mnet::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The Date header value of the current second, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(text, len);
}

// The request parser with the server's field limits: a field name or value over its limit, or
// one field too many, fails the header like an oversized header block (431). It also notes
// whether a Transfer-Encoding was sent, which the server refuses unless it ends in "chunked".
class RequestParser : public http::request_parser<http::buffer_body> {
 public:
  explicit RequestParser(const ServerOptions& o)
      : max_name_(o.max_field_name_bytes),
        max_value_(o.max_field_value_bytes),
        max_fields_(o.max_fields) {
    header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    if (o.max_body_bytes > 0) {
      body_limit(o.max_body_bytes);
    } else {
      body_limit(boost::none);
    }
    // Each put stops once the header is whole: the body is parsed on its own.
    eager(false);
  }

  bool saw_transfer_encoding() const { return saw_te_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override {
    if (name_string.size() > max_name_ || value.size() > max_value_ || fields_ >= max_fields_) {
      ec = http::error::header_limit;
      return;
    }
    ++fields_;
    if (name == http::field::transfer_encoding) saw_te_ = true;
    get().insert(name, name_string, value);
  }

  const size_t max_name_;
  const size_t max_value_;
  const size_t max_fields_;
  size_t fields_ = 0;
  bool saw_te_ = false;
};

// How long the thread of a connection just answered waits for its next request on its own before
// handing the wait on: a busy client's next request usually comes within it, and then costs one
// poll of that socket, no registration and no other thread woken. A connection with a layer over
// its socket (TLS) always waits so (then in the poller); a plain one only while the server holds
// at most kFewConnections connections (then among the hot ones), so that no more threads than that
// wait at once, and with many connections, whose turns come further apart, the hot sets' few
// threads watch them all.
constexpr auto kBusyWait = std::chrono::milliseconds(5);
constexpr size_t kFewConnections = 32;

// How long a plain connection just answered waits among the server's hot connections (HotSet)
// before it moves on to the process's poller; timed on the server's clock and looked at once per
// period (so a quiet connection moves after one to two periods), busy or not. It is longer than
// the turns of a busy connection among hundreds (at 256 connections fetching 1 MiB each, about
// 65 ms apart), which would otherwise move to the poller and back on every request.
constexpr auto kHotLinger = std::chrono::milliseconds(500);

// True when `conn` became readable within `wait`, waited for on this thread. Only a socket can be
// waited for here; for anything else (and when bytes sit decrypted in a TLS layer) the answer is
// false and the poller finds out.
bool ReadableWithin(mnet::Conn& conn, std::chrono::milliseconds wait) {
  mnet::TcpConn* tcp = conn.Socket();
  return tcp != nullptr && tcp->ReadableWithin(wait);
}

// A reply at least this long waits for its connection's next request near its peer
// (IncomingSet): moving its bytes, not handling the request, is then most of the server's work,
// and the kernel's copy and loopback delivery of them cost less on the CPU whose caches the
// peer's traffic already holds (1 MiB replies: 15 % less server CPU each). Shorter replies wait
// in the set of their connection's id, spread over all CPUs: their peers' turns are short and
// many, and gathering a peer's connections onto its own CPU cost them an eighth of their rate.
constexpr int64_t kLargeReply = 64 << 10;

// The hot set whose followers run where `tcp`'s bytes arrive (the CPU that took its last
// packets; on loopback the peer's own), so that the thread serving it shares that CPU's caches
// with the peer's traffic, as a thread woken by its own socket would; `fallback` when the
// system does not say.
size_t IncomingSet(mnet::TcpConn& tcp, size_t sets, size_t fallback) {
  int cpu = -1;
  (void)tcp.WithFd([&](int fd) -> merrors::Error {
    socklen_t len = sizeof cpu;
    if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) cpu = -1;
    return {};
  });
  return cpu >= 0 ? static_cast<size_t>(cpu) % sets : fallback;
}

// How long accepting pauses after the system refused a descriptor or a thread, and how often
// such refusals are logged.
constexpr auto kRefusedPause = std::chrono::milliseconds(50);
constexpr auto kRefusedLogInterval = std::chrono::seconds(10);

class Connection;

// The connections just answered, waiting for their next request, watched by a few follower
// threads through one epoll set of the server's own. A follower that sees one of them readable
// takes it and serves it on its own thread, so that a busy connection's next request costs no
// hand-over between threads, and no thread waits for one connection alone. A connection quiet for
// kHotLinger moves on to the process's poller, where it waits as long as the idle time allows.
//
// A socket stays registered in the set (edge-triggered) from its first parking until it moves on
// (Forget), so that parking it again after each request costs no system call: an edge that comes
// while its connection is being served marks it woken, and its next Park hands it straight back
// to be read (the bytes that raised the edge may already have been read with the request before,
// so the caller reads without waiting, as a follower does).
//
// A parked connection belongs to the set: whoever takes it out (a follower, the linger's sweep,
// Close) is its one owner from then on. While any connection is parked at least one follower
// runs; at most MaxFollowers wait at a time. The server's stop sends the followers away, and its
// end waits for them.
class HotSet {
 public:
  HotSet()
      : epfd_(::epoll_create1(EPOLL_CLOEXEC)), stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered and never read: every follower sees it
    ev.data.u64 = kStopTag;
    if (epfd_ >= 0 && (stop_fd_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0)) {
      ::close(epfd_);
      epfd_ = -1;  // no set: connections wait in the poller alone
    }
  }
  ~HotSet() {
    if (epfd_ >= 0) ::close(epfd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  HotSet(const HotSet&) = delete;
  HotSet& operator=(const HotSet&) = delete;

  // What became of a connection handed to Park.
  enum class Parking {
    kRefused,   // it cannot be watched here: the caller keeps it
    kParked,    // it waits in the set; enough followers watch it
    kFollow,    // it waits in the set, and the calling thread is now to run Follow
    kReadable,  // its bytes came while it was being served: the caller keeps it and reads
  };
  // Parks `c` (its socket `tcp`, registered in this set when `registered`, which Park sets once
  // it registers it) until it is readable.
  Parking Park(uint64_t id, std::shared_ptr<Connection> c, mnet::TcpConn& tcp, bool& registered,
               Server::State& st);
  // A follower's loop: serves parked connections as they become readable; returns when none is
  // left to watch or enough other followers watch (null), or the set the calling thread is to
  // follow next (a connection it served was parked in another set; FollowFrom goes on there).
  HotSet* Follow(const std::shared_ptr<Server::State>& st);
  // For the server's stop: takes every parked connection out, parks none from now on, and sends
  // the followers away.
  std::vector<std::shared_ptr<Connection>> Stop();
  // After Stop: returns once every follower has left.
  void AwaitFollowers() {
    std::unique_lock lock(mu_);
    gone_.wait(lock, [this] { return followers_ == 0; });
  }
  // Ends the registration of connection `id`'s socket `tcp` (null: the socket is closing,
  // which ends it) once the connection is not parked, so that it moves to another set or waits
  // elsewhere.
  void Forget(uint64_t id, mnet::TcpConn* tcp);

 private:
  // A registered socket's connection.
  struct Entry {
    std::shared_ptr<Connection> conn;  // while parked
    mconc::TimePoint since;            // parked since, on the server's clock
    bool woken = false;                // an edge came while it was not parked
  };
  // One set's share of the threads that watch for a core each.
  static size_t MaxFollowers();

  // Connection ids start at 1.
  static constexpr uint64_t kStopTag = 0;

  // Under mu_: one follower more or fewer.
  void CountFollowerLocked(int delta);

  int epfd_;
  const int stop_fd_;
  // Guards the fields below; held for a registration (epoll_ctl) but never across a wait, a read
  // or a call into a connection.
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;  // by connection id, every registered socket
  size_t parked_ = 0;                            // entries holding their connection
  mconc::TimePoint swept_{};                     // the last look for connections past their linger
  size_t followers_ = 0;                         // threads in Follow
  bool stopped_ = false;
  std::condition_variable gone_;  // followers_ fell to 0
};

// Follows `set` (null: none) and each set the thread is sent on to, one after another.
void FollowFrom(HotSet* set, const std::shared_ptr<Server::State>& st) {
  while (set != nullptr) set = set->Follow(st);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::State {
  State(Handler& h, ServerOptions o)
      : handler(h),
        options(std::move(o)),
        clock(options.clock != nullptr ? *options.clock : mconc::RealClock()) {
    auto [ctx, cancel] = mctx::WithCancel(options.base);
    base = ctx;
    cancel_base = cancel;
  }

  struct Tracked {
    std::shared_ptr<mnet::Conn> conn;
    bool idle = true;
  };

  Handler& handler;
  const ServerOptions options;
  mconc::Clock& clock;
  mlog::Limiter refused_log{kRefusedLogInterval};
  mctx::Context base = mctx::Context::Background();
  mctx::CancelFunc cancel_base;
  std::atomic<bool> shutting_down{false};
  mconc::Event drained;

  // Guards the fields below; never held across I/O or a call into the handler.
  std::mutex mu;
  std::condition_variable tasks_done;
  std::vector<std::shared_ptr<mnet::Listener>> listeners;
  std::unordered_map<uint64_t, Tracked> conns;
  uint64_t next_id = 0;
  int tasks = 0;  // running Serve loops and connection tasks
  // Connections open (the size of conns), read without the lock on every request.
  std::atomic<size_t> live{0};

  // Each connection waits in the set of its id, so that the sets' locks are not every request's
  // one lock, or after a long reply in the set of the CPU its bytes arrive on (kLargeReply).
  static constexpr size_t kHotSets = 4;
  std::array<HotSet, kHotSets> hot;

  // Caller holds mu.
  void MaybeDrainedLocked() {
    if (shutting_down.load() && conns.empty()) drained.Set();
  }
};

namespace {

class Connection;

// Closes a connection whose request header has not been read within its time.
class HeaderGuard {
 public:
  HeaderGuard() = default;
  HeaderGuard(const HeaderGuard&) = delete;
  HeaderGuard& operator=(const HeaderGuard&) = delete;
  ~HeaderGuard() { Disarm(); }

  void Arm(mconc::Clock& clock, mconc::Duration d, const std::shared_ptr<mnet::Conn>& conn) {
    timer_ = clock.AfterFunc(d, [conn] { conn->Close(); });
    armed_ = true;
  }
  bool armed() const { return armed_; }
  // Stops the timer; false when it fired first.
  bool Disarm() {
    if (!armed_) return true;
    armed_ = false;
    return timer_.Stop();
  }

 private:
  mconc::Timer timer_;
  bool armed_ = false;
};

// The body of a server request: streams from the connection's parser.
class ServerBody : public ReadCloser {
 public:
  explicit ServerBody(Connection* c) : c_(c) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override {
    closed_ = true;
    return Error();
  }
  // Ends the body's tie to the connection once its exchange is over. A handler may have passed
  // the body to another task, so the tie is atomic.
  void Detach() { c_.store(nullptr); }

 private:
  std::atomic<Connection*> c_;
  bool closed_ = false;
};

class ServerWriter : public ResponseWriter {
 public:
  explicit ServerWriter(Connection& c);

  mhttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(Bytes bytes) override;
  Error Flush() override;
  CopyResult WriteFrom(mio::Reader& body) override;

  // Completes the reply after the handler returned; false when the connection cannot be reused.
  bool Finish();
  bool committed() const { return committed_; }
  const Error& error() const { return err_; }
  int64_t written() const { return written_; }

 private:
  enum class Framing { kNone, kSized, kChunked, kUntilClose };

  // Serialises the header into `head_`; `final` when the handler has returned.
  void Commit(bool final);
  // Sends head_ (if pending), the buffered bytes and `extra`, framed; `last` ends a chunked body.
  Error Send(Bytes extra, bool last = false);

  Connection& c_;
  mhttp::Header header_;
  int status_ = 0;
  bool committed_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declared_ = -1;  // Content-Length the handler set
  int64_t written_ = 0;    // body bytes accepted from the handler
  // The connection's buffers, reused by every exchange.
  std::string& head_;          // serialised header not yet sent
  std::vector<uint8_t>& buf_;  // body bytes not yet sent
  Error err_;
};

// One connection, from its accept to its end. It holds a thread only while a request is read and
// served: between requests, with nothing buffered, it waits in the poller (Conn::OnReadable) and
// its thread moves on; the poller thread that sees it readable goes on with the next request.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st, uint64_t id, std::shared_ptr<mnet::Conn> conn)
      : st_(std::move(st)),
        id_(id),
        conn_(std::move(conn)),
        stream_(*conn_),
        hot_(id % Server::State::kHotSets),
        remote_addr_(conn_->RemoteAddr()) {}

  // On the connection's first task. The hot set the connection was parked in when the calling
  // thread is to follow it (FollowFrom), else null; once parked the connection is no longer its.
  HotSet* Start() {
    return Guarded([this] {
      if (mnet::TcpConn* tcp = conn_->Socket()) {
        tcp->SetNoDelay(true);
        tcp->SetStallLimit(st_->options.stall_timeout);
      }
      // The first request's header time counts from the accept, its wait included.
      if (st_->options.read_header_timeout.count() > 0) {
        guard_.Arm(st_->clock, st_->options.read_header_timeout, conn_);
      }
      return Serve();
    });
  }
  // A follower's call: bytes came for the parked connection (or it ended). As Start.
  HotSet* ResumeHot() {
    return Guarded([this]() -> HotSet* { return ReadIfCome() ? Serve() : nullptr; });
  }
  // The linger's sweep took the connection out of the hot set: it waits in the poller.
  void Cool() {
    Guarded([this]() -> HotSet* {
      LeaveHotSet();
      WaitInPoller();
      return nullptr;
    });
  }
  // The server stops: a parked connection ends.
  void Abandon() {
    conn_->Close();
    End();
  }

 private:
  friend class ServerBody;
  friend class ServerWriter;

  // Runs `fn` and returns its answer; whatever it throws (the parser's or an allocation's
  // failure) ends this connection alone, with one error line, and the answer is null.
  template <class Fn>
  HotSet* Guarded(Fn&& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      st_->options.logger.Error("connection failed; closed", mlog::String("remote", remote_addr_),
                                mlog::String("error", e.what()));
    } catch (...) {
      st_->options.logger.Error("connection failed; closed", mlog::String("remote", remote_addr_));
    }
    End();
    return nullptr;
  }
  // Serves the requests that are buffered or arrive at once, then parks the connection in the
  // hot set (returned when the calling thread is then to follow it), waits for the next request
  // in the poller, or ends the connection.
  HotSet* Serve();
  // Hands the wait for the next request to the poller; the calling task then ends.
  void WaitInPoller();
  // Waits in the poller until the connection is readable, timed out or closed, then runs `step`
  // on the thread that saw it (which then follows the hot set when `step` says so, as Start).
  void AwaitReadable(HotSet* (Connection::*step)());
  // The poller's call: the connection is readable, timed out or closed. As Start.
  HotSet* Resume();
  // The poller's call while the request body is gathered: reads what came, and serves the
  // request once the body is held. As Start.
  HotSet* ResumeBody();
  // The poller's call while the connection lingers before its close: reads and drops what has
  // come without waiting, and ends the connection at the end of the stream, the linger's
  // deadline or its byte bound.
  HotSet* LingerTurn();
  // Reads what has come into the buffer; false when the connection failed or ended.
  bool ReadBuffered();
  // Reads into the buffer what has come of a plain socket without waiting (an edge of the hot
  // set may announce bytes already read); false when the connection failed or ended, which has
  // then been ended.
  bool ReadIfCome();
  // Ends the socket's registration in its hot set, if any.
  void LeaveHotSet() {
    if (!registered_) return;
    registered_ = false;
    st_->hot[hot_].Forget(id_, conn_->PlainSocket());
  }
  // Closes the connection and lets the server forget it; once only.
  void End();

  // Where the next request's header stands once what is buffered has been parsed.
  enum class HeaderRead { kWhole, kMore, kFailed };
  // Parses what is buffered of the next request's header; kFailed once the request has been
  // answered as unreadable (the connection then ends).
  HeaderRead ParseHeader();
  // How an exchange stands when its thread lets go of it.
  enum class Exchange { kServed, kEnd, kAwaitsBody };
  // Serves one exchange whose header has been parsed: checks the header, gathers the body and
  // runs the handler.
  Exchange ServeOne();
  // Checks the parsed header and fills request_; false when the request was refused.
  bool ReadRequest();
  // Gathers the body (waiting in the poller when it is not all there) and then runs the handler.
  Exchange GatherAndHandle();
  // Moves what is buffered and readable at once of the body into held_; true once the handler
  // can run (the body is whole or held_ full, or the body failed), false when the rest is to be
  // awaited.
  bool GatherBody();
  // Runs the handler on request_ and completes its reply; false when the connection must end.
  bool Handle();
  // After an exchange: true when the connection goes on serving on this thread. Otherwise it
  // has ended (kEnd ends it) or waits in the poller.
  bool Settled(Exchange e);
  bool SetIdle(bool idle);
  // Changes the connection's read deadline when it differs from the one in force.
  void SetReadDeadline(mnet::TimePoint t) {
    if (t == read_deadline_) return;
    read_deadline_ = t;
    conn_->SetReadDeadline(t);
  }
  // Answers a request that could not be read, then the connection ends.
  void Reject(std::string_view status, std::string_view detail);
  Result<size_t> ReadBody(std::span<uint8_t> buf);
  // Parses body bytes already buffered into `out`, reading nothing; the count written, with
  // `ec` the parser's failure (none when it merely wants more bytes).
  size_t ParseBufferedBody(std::span<uint8_t> out, error_code& ec);
  // The body's failure once its read or its parse failed with `ec`.
  Error BodyFailure(const error_code& ec) const;
  // Reads and discards up to kMaxDrain bytes of body; true when the body is then complete.
  bool DrainBody();
  Error WriteContinue();
  // Half-closes the connection; End then lingers for the peer's last bytes in the poller.
  void CloseGracefully();
  // Lets go of the buffers a waiting connection need not keep.
  void ReleaseBuffers();

  std::shared_ptr<Server::State> st_;
  uint64_t id_;
  std::shared_ptr<mnet::Conn> conn_;
  ConnStream stream_;
  boost::beast::flat_buffer buffer_;
  HeaderGuard guard_;
  bool first_ = true;  // no request has been served yet
  // The hot set the socket was last parked in, and whether it is registered there (it stays
  // registered until it moves on).
  size_t hot_;
  bool registered_ = false;
  // The last read of the socket filled its room, so more may be waiting that no edge of the hot
  // set will announce (an edge comes only as bytes arrive).
  bool maybe_more_ = false;
  bool large_reply_ = false;  // the last reply was at least kLargeReply long
  bool ended_ = false;
  // kDue after a half-close: End lingers (kRunning) before it ends the connection.
  enum class Linger { kNone, kDue, kRunning };
  Linger linger_ = Linger::kNone;
  size_t linger_bytes_ = 0;
  mnet::TimePoint read_deadline_ = mnet::kNoDeadline;
  const std::string remote_addr_;
  std::string head_buf_;
  std::vector<uint8_t> write_buf_;

  // The next request's parser, from its first bytes until its header is whole: a header that
  // comes in pieces is parsed as they come, with no thread waiting between them.
  std::optional<RequestParser> next_;
  // The exchange in progress, from its checked header until its handler has returned.
  std::optional<Request> request_;
  RequestParser* parser_ = nullptr;
  // The body gathered before the handler ran, read by the handler before the rest (if any)
  // streams from the connection; held_pos_ is where its reads are.
  std::vector<uint8_t> held_;
  size_t held_pos_ = 0;
  ServerWriter* writer_ = nullptr;
  bool head_request_ = false;
  bool expect_continue_ = false;
  bool sent_continue_ = false;
  Error body_err_;  // the body stream failed; the connection cannot be reused
  bool keep_alive_ = true;
};

ServerWriter::ServerWriter(Connection& c) : c_(c), head_(c.head_buf_), buf_(c.write_buf_) {
  head_.clear();
  buf_.clear();
}

Result<size_t> ServerBody::Read(std::span<uint8_t> buf) {
  Connection* c = c_.load();
  if (c == nullptr || closed_) return merrors::Fail(ErrBodyReadAfterClose);
  return c->ReadBody(buf);
}

Error Connection::WriteContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto n = conn_->Write(ToBytes(kContinue));
  return n ? Error() : n.error();
}

Result<size_t> Connection::ReadBody(std::span<uint8_t> buf) {
  if (held_pos_ < held_.size()) {
    const size_t n = std::min(buf.size(), held_.size() - held_pos_);
    std::memcpy(buf.data(), held_.data() + held_pos_, n);
    held_pos_ += n;
    return n;
  }
  RequestParser& p = *parser_;
  if (body_err_) return merrors::Fail(body_err_);
  if (p.is_done()) return merrors::Fail(merrors::ErrEOF);
  if (expect_continue_ && !sent_continue_) {
    // Once the final reply is on its way without "100 Continue" the client sends no body.
    if (writer_ != nullptr && writer_->committed()) return merrors::Fail(merrors::ErrEOF);
    sent_continue_ = true;
    if (Error err = WriteContinue()) {
      body_err_ = err;
      return merrors::Fail(err);
    }
  }
  if (buf.empty()) return 0;
  for (;;) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    error_code ec;
    http::read_some(stream_, buffer_, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = buf.size() - p.get().body().size;
    p.get().body().data = nullptr;
    if (n > 0) return n;  // an error after some bytes shows again on the next call
    if (ec) {
      body_err_ = BodyFailure(ec);
      return merrors::Fail(body_err_);
    }
    if (p.is_done()) return merrors::Fail(merrors::ErrEOF);
  }
}

Error Connection::BodyFailure(const error_code& ec) const {
  if (stream_.error() && !merrors::Is(stream_.error(), merrors::ErrEOF)) return stream_.error();
  if (ec == http::error::partial_message || ec == net::error::eof ||
      ec == http::error::end_of_stream) {
    return merrors::ErrUnexpectedEOF;
  }
  return merrors::Wrap(ErrMalformedBody, ec.message());
}

size_t Connection::ParseBufferedBody(std::span<uint8_t> out, error_code& ec) {
  RequestParser& p = *parser_;
  p.get().body().data = out.data();
  p.get().body().size = out.size();
  ec = {};
  while (buffer_.size() > 0 && !p.is_done() && p.get().body().size > 0) {
    const size_t used = p.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec || used == 0) break;
  }
  const size_t n = out.size() - p.get().body().size;
  p.get().body().data = nullptr;
  return n;
}

bool Connection::GatherBody() {
  RequestParser& p = *parser_;
  for (;;) {
    // With "100-continue" the peer sends the body only once the handler asks for it.
    if (p.is_done() || body_err_ || expect_continue_ || held_.size() >= kHeldBodyBytes) {
      return true;
    }
    if (const size_t buffered = buffer_.size(); buffered > 0) {
      // Decoded, the body is never longer than its bytes on the wire: held_ grows by what came.
      const size_t old = held_.size();
      held_.resize(old + std::min(buffered, kHeldBodyBytes - old));
      error_code ec;
      const size_t n = ParseBufferedBody(std::span(held_).subspan(old), ec);
      held_.resize(old + n);
      if (ec) {
        body_err_ = BodyFailure(ec);
        return true;
      }
      if (buffer_.size() < buffered) continue;
      // What is buffered is only part of a chunk's size line: more must come.
    }
    if (!ReadableWithin(*conn_, std::chrono::milliseconds(0))) return false;
    if (!ReadBuffered()) {
      body_err_ = BodyFailure(net::error::eof);
      return true;
    }
  }
}

bool Connection::DrainBody() {
  RequestParser& p = *parser_;
  if (p.is_done()) return true;
  if (body_err_ || (expect_continue_ && !sent_continue_)) return false;
  std::array<uint8_t, 16384> scratch;
  size_t total = 0;
  while (total <= kMaxDrain) {
    auto n = ReadBody(scratch);
    if (!n) return merrors::Is(n.error(), merrors::ErrEOF);
    total += *n;
  }
  return false;
}

bool Connection::SetIdle(bool idle) {
  std::lock_guard lock(st_->mu);
  if (idle && st_->shutting_down.load()) return false;
  auto it = st_->conns.find(id_);
  if (it == st_->conns.end()) return false;
  it->second.idle = idle;
  return true;
}

HotSet* Connection::Serve() {
  for (;;) {
    if (buffer_.size() == 0 && !first_) {
      mnet::TcpConn* plain = conn_->PlainSocket();
      if ((plain == nullptr || st_->live.load(std::memory_order_relaxed) <= kFewConnections) &&
          ReadableWithin(*conn_, kBusyWait)) {
        if (!ReadBuffered()) {
          End();
          return nullptr;
        }
      } else if (plain != nullptr) {
        if (maybe_more_) {
          if (!ReadIfCome()) return nullptr;
          if (buffer_.size() > 0) continue;
        }
        const size_t set = large_reply_ ? IncomingSet(*plain, Server::State::kHotSets, hot_)
                                        : id_ % Server::State::kHotSets;
        if (set != hot_) {
          LeaveHotSet();
          hot_ = set;
        }
        // Whatever the outcome, once parked the connection is the hot set's.
        HotSet& hot = st_->hot[hot_];
        switch (hot.Park(id_, shared_from_this(), *plain, registered_, *st_)) {
          case HotSet::Parking::kParked:
            return nullptr;
          case HotSet::Parking::kFollow:
            return &hot;
          case HotSet::Parking::kReadable:
            if (!ReadIfCome()) return nullptr;
            continue;  // parks again when nothing had come after all
          case HotSet::Parking::kRefused:
            break;
        }
      }
    }
    if (buffer_.size() == 0) {
      WaitInPoller();
      return nullptr;
    }
    switch (ParseHeader()) {
      case HeaderRead::kFailed:
        End();
        return nullptr;
      case HeaderRead::kMore:
        // Bytes already waiting are read at once; otherwise the rest of the header is waited
        // for in the poller, so a peer that sends its header slowly holds no thread.
        if (ReadableWithin(*conn_, std::chrono::milliseconds(0))) {
          if (!ReadBuffered()) {
            End();
            return nullptr;
          }
          continue;
        }
        WaitInPoller();
        return nullptr;
      case HeaderRead::kWhole:
        break;
    }
    if (!Settled(ServeOne())) return nullptr;
  }
}

void Connection::WaitInPoller() {
  // Idle until the next request: no thread waits. The first request's wait is bounded by the
  // header time, later ones by the idle time.
  if (!SetIdle(true)) {
    End();
    return;
  }
  // An idle connection keeps no buffers: many may wait at once.
  ReleaseBuffers();
  const mconc::Duration idle = st_->options.idle_timeout;
  SetReadDeadline(!first_ && idle.count() > 0 ? mconc::RealClock().Now() + idle
                                              : mnet::kNoDeadline);
  AwaitReadable(&Connection::Resume);
}

void Connection::ReleaseBuffers() {
  buffer_.shrink_to_fit();
  std::string().swap(head_buf_);
  std::vector<uint8_t>().swap(write_buf_);
  std::vector<uint8_t>().swap(held_);
}

void Connection::AwaitReadable(HotSet* (Connection::*step)()) {
  conn_->OnReadable([self = shared_from_this(), st = st_, step]() mutable {
    HotSet* follow = self->Guarded([&] { return ((*self).*step)(); });
    self.reset();
    FollowFrom(follow, st);
  });
}

bool Connection::ReadIfCome() {
  std::array<uint8_t, 16384> scratch;
  ssize_t n = -1;
  int err = 0;
  mnet::TcpConn* tcp = conn_->PlainSocket();
  if (tcp != nullptr) {
    (void)tcp->WithFd([&](int fd) -> merrors::Error {
      do {
        n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      err = n < 0 ? errno : 0;
      return {};
    });
  }
  maybe_more_ = n == static_cast<ssize_t>(scratch.size());
  if (n > 0) {
    const auto got = static_cast<size_t>(n);
    buffer_.commit(net::buffer_copy(buffer_.prepare(got), net::buffer(scratch.data(), got)));
    return true;
  }
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return true;
  End();  // the peer closed, the socket failed or was closed
  return false;
}

bool Connection::ReadBuffered() {
  // Read on the stack, so that the buffer kept for the request is only as large as what came.
  std::array<uint8_t, 16384> scratch;
  error_code ec;
  const size_t n = stream_.read_some(net::buffer(scratch), ec);
  if (ec) return false;
  maybe_more_ = n == scratch.size();
  buffer_.commit(net::buffer_copy(buffer_.prepare(n), net::buffer(scratch.data(), n)));
  return true;
}

HotSet* Connection::Resume() {
  if (!ReadBuffered()) {
    End();
    return nullptr;
  }
  if (!SetIdle(false)) {
    End();
    return nullptr;
  }
  return Serve();
}

void Connection::End() {
  if (ended_) return;
  LeaveHotSet();
  if (linger_ == Linger::kDue) {
    // The reply is on its way and the sending side closed: the peer's last bytes are read
    // until it closes too, or for the linger's time, with no thread waiting meanwhile.
    linger_ = Linger::kRunning;
    guard_.Disarm();
    buffer_.clear();
    ReleaseBuffers();
    SetReadDeadline(mconc::RealClock().Now() + st_->options.linger_time);
    AwaitReadable(&Connection::LingerTurn);
    return;
  }
  ended_ = true;
  guard_.Disarm();
  conn_->Close();
  std::lock_guard lock(st_->mu);
  st_->conns.erase(id_);
  st_->live.store(st_->conns.size(), std::memory_order_relaxed);
  st_->MaybeDrainedLocked();
  if (--st_->tasks == 0) st_->tasks_done.notify_all();
}

void Connection::Reject(std::string_view status, std::string_view detail) {
  const std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}{}{}",
      status, status, detail.empty() ? "" : ": ", detail);
  conn_->SetWriteDeadline(mconc::RealClock().Now() + std::chrono::seconds(1));
  if (conn_->Write(ToBytes(reply))) CloseGracefully();
}

void Connection::CloseGracefully() {
  if (!conn_->CloseWrite()) linger_ = Linger::kDue;
}

HotSet* Connection::LingerTurn() {
  std::array<uint8_t, 16384> scratch;
  do {
    auto n = conn_->Read(scratch);
    if (!n || (linger_bytes_ += *n) >= kMaxLingerBytes) {
      End();
      return nullptr;
    }
  } while (ReadableWithin(*conn_, std::chrono::milliseconds(0)));
  AwaitReadable(&Connection::LingerTurn);
  return nullptr;
}

namespace {

// Splits a request target into the request's scheme, host, path and query. False when the form
// is not one a server accepts.
bool ParseTarget(std::string_view target, std::string_view method, Request& req) {
  auto split_query = [&req](std::string_view rest) {
    size_t q = rest.find('?');
    req.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  };
  if (!target.empty() && target.front() == '/') {
    split_query(target);
    return true;
  }
  if (target == "*") {
    // Not `= "*"`: g++ 12 inlines that assignment here into a copy it wrongly reports as
    // overlapping (-Wrestrict).
    req.path.assign(1, '*');
    return method == "OPTIONS";
  }
  if (method == "CONNECT") {
    req.host = std::string(target);
    return !target.empty();
  }
  size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  req.scheme = std::string(target.substr(0, colon));
  std::string_view rest = target.substr(colon + 3);
  size_t end = rest.find_first_of("/?");
  req.host = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) split_query(rest.substr(end));
  if (!req.path.empty() && req.path.front() != '/') return false;
  return true;
}

}  // namespace

Connection::HeaderRead Connection::ParseHeader() {
  const ServerOptions& opt = st_->options;
  if (!next_) next_.emplace(opt);
  error_code ec;
  for (;;) {
    const size_t used = next_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec || next_->is_header_done() || used == 0) break;
  }
  if (ec == http::error::need_more || (!ec && !next_->is_header_done())) {
    // A connection's first request must be whole within the header time of the accept (armed
    // by Start); a later one's within the header time of its first byte. The time is kept by a
    // timer that closes the connection, armed only when a header does not come whole at once.
    if (!first_ && opt.read_header_timeout.count() > 0 && !guard_.armed()) {
      guard_.Arm(st_->clock, opt.read_header_timeout, conn_);
    }
    return HeaderRead::kMore;
  }
  if (!guard_.Disarm()) return HeaderRead::kFailed;  // the time ran out and closed the connection
  if (!ec) return HeaderRead::kWhole;
  next_.reset();
  if (ec == http::error::header_limit) {
    Reject("431 Request Header Fields Too Large", "");
  } else if (ec == http::error::body_limit) {
    Reject("413 Request Entity Too Large", "");
  } else {
    Reject("400 Bad Request", "");
  }
  return HeaderRead::kFailed;
}

Connection::Exchange Connection::ServeOne() {
  if (!ReadRequest()) {
    request_.reset();
    next_.reset();
    return Exchange::kEnd;
  }
  return GatherAndHandle();
}

bool Connection::ReadRequest() {
  stream_.ClearError();
  SetReadDeadline(mnet::kNoDeadline);
  RequestParser& parser = *next_;
  // A body framed any other way than a final "chunked" has no length both ends agree on: what
  // follows could be read as another request.
  if (parser.saw_transfer_encoding() && !parser.chunked()) {
    Reject("400 Bad Request", "unsupported transfer encoding");
    return false;
  }

  auto& msg = parser.get();
  Request& req = request_.emplace();
  req.method = std::string(msg.method_string());
  req.request_uri = std::string(msg.target());
  req.proto_major = static_cast<int>(msg.version() / 10);
  req.proto_minor = static_cast<int>(msg.version() % 10);
  req.remote_addr = remote_addr_;
  if (req.proto_major != 1) {
    Reject("505 HTTP Version Not Supported", "");
    return false;
  }
  int hosts = 0;
  std::string host_header;
  for (const auto& field : msg) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::host) {
      ++hosts;
      host_header = std::string(value);
      continue;
    }
    req.header.Add(name, value);
  }
  if (hosts > 1 || (hosts == 0 && req.proto_minor >= 1)) {
    Reject("400 Bad Request", hosts > 1 ? "too many Host headers" : "missing required Host header");
    return false;
  }
  if (!ParseTarget(req.request_uri, req.method, req)) {
    Reject("400 Bad Request", "");
    return false;
  }
  if (req.host.empty()) req.host = std::move(host_header);
  // The host is echoed into redirects and proxied requests; its port must be a port.
  if (!HostPortValid(req.host)) {
    Reject("400 Bad Request", "invalid port in Host header");
    return false;
  }
  if (parser.chunked()) {
    // The framing is the server's business; the handler sees a body of unknown length.
    req.header.Del("Transfer-Encoding");
    req.chunked = true;
    req.content_length = -1;
  } else if (auto cl = parser.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  }
  keep_alive_ = parser.keep_alive();
  req.close = !keep_alive_;
  expect_continue_ = false;
  sent_continue_ = false;
  body_err_ = Error();
  if (req.header.HasToken("Expect", "100-continue")) {
    // HTTP/1.0 clients cannot wait for the interim reply; they send the body regardless.
    expect_continue_ = req.proto_minor >= 1 && !parser.is_done();
  } else if (req.header.Has("Expect")) {
    Reject("417 Expectation Failed", "");
    return false;
  }
  head_request_ = req.method == "HEAD";
  parser_ = &parser;
  held_.clear();
  held_pos_ = 0;
  return true;
}

Connection::Exchange Connection::GatherAndHandle() {
  if (!GatherBody()) {
    // The rest of the body is awaited in the poller; each wait is bounded by the stall time.
    const mconc::Duration stall = st_->options.stall_timeout;
    SetReadDeadline(stall.count() > 0 ? mconc::RealClock().Now() + stall : mnet::kNoDeadline);
    AwaitReadable(&Connection::ResumeBody);
    return Exchange::kAwaitsBody;
  }
  // The handler's reads of the rest, if any, wait under the socket's stall limit.
  SetReadDeadline(mnet::kNoDeadline);
  return Handle() ? Exchange::kServed : Exchange::kEnd;
}

HotSet* Connection::ResumeBody() {
  if (!ReadBuffered()) body_err_ = BodyFailure(net::error::eof);
  return Settled(GatherAndHandle()) ? Serve() : nullptr;
}

bool Connection::Settled(Exchange e) {
  if (e == Exchange::kEnd) End();
  if (e != Exchange::kServed) return false;
  first_ = false;
  return true;
}

bool Connection::Handle() {
  Request& req = *request_;
  auto body = std::make_shared<ServerBody>(this);
  req.body = body;
  auto [ctx, cancel] = mctx::WithCancel(st_->base);
  req.ctx = ctx;

  ServerWriter writer(*this);
  writer_ = &writer;
  bool handled = true;
  try {
    st_->handler.ServeHTTP(writer, req);
  } catch (const std::exception& e) {
    handled = false;  // a failed handler leaves the exchange undefined: drop the connection
    st_->options.logger.Error("request handler failed; connection closed",
                              mlog::String("remote", remote_addr_),
                              mlog::String("error", e.what()));
  } catch (...) {
    handled = false;  // a deliberate abort of a reply that cannot be completed
  }
  cancel();
  body->Detach();
  bool reusable = handled && writer.Finish();
  large_reply_ = writer.written() >= kLargeReply;
  parser_ = nullptr;
  writer_ = nullptr;
  request_.reset();
  next_.reset();
  if (!reusable) {
    if (handled && writer.error().IsNil()) CloseGracefully();
    return false;
  }
  return keep_alive_;
}

// ---------------------------------------------------------------------------------------------

void ServerWriter::WriteHeader(int status) {
  if (status_ != 0 || status < 200 || status > 999) {
    // Informational statuses are not sent on their own; out-of-range codes are ignored, as is
    // every call after the first.
    if (status_ == 0 && (status < 100 || status > 999)) status_ = 500;
    return;
  }
  status_ = status;
  if (const std::string_view cl = header_.Get("Content-Length"); !cl.empty()) {
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && ptr == cl.data() + cl.size() && v >= 0) {
      declared_ = v;
    } else {
      header_.Del("Content-Length");
    }
  }
}

namespace {
bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}
}  // namespace

Result<size_t> ServerWriter::Write(Bytes bytes) {
  if (err_) return merrors::Fail(err_);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return merrors::Fail(ErrBodyNotAllowed);
  if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
    return merrors::Fail(ErrContentLength);
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (c_.head_request_) return bytes.size();
  if (buf_.size() + bytes.size() <= kWriteBufferSize) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  if (!committed_) Commit(false);
  if (Error err = Send(bytes)) return merrors::Fail(err);
  return bytes.size();
}

namespace {
// sendfile has no flag to keep a vanished peer's SIGPIPE from killing the process; the agent
// and its tools ignore the signal, and until a process does, files go through write.
bool SigpipeIgnored() {
  static std::atomic<bool> ignored{false};
  if (ignored.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) return false;
  ignored.store(true, std::memory_order_relaxed);
  return true;
}
}  // namespace

CopyResult ServerWriter::WriteFrom(mio::Reader& body) {
  auto* file = dynamic_cast<mio::SendableFile*>(&body);
  mnet::TcpConn* socket = c_.conn_->PlainSocket();
  const int fd = file != nullptr && socket != nullptr && !err_ ? file->SendFd() : -1;
  if (fd < 0 || !SigpipeIgnored()) return ResponseWriter::WriteFrom(body);
  if (status_ == 0) WriteHeader(200);
  const int64_t count = file->SendRemaining();
  // A file that fits the buffer leaves with the header in one write anyway; replies without a
  // body, and files that break the declared length, take the checks of Write.
  if (!BodyAllowedForStatus(status_) || c_.head_request_ ||
      buf_.size() + static_cast<uint64_t>(count) <= kWriteBufferSize ||
      (declared_ >= 0 && written_ + count > declared_) ||
      (committed_ && framing_ != Framing::kSized)) {
    return ResponseWriter::WriteFrom(body);
  }
  if (!committed_) {
    if (declared_ < 0 && !header_.HasToken("Transfer-Encoding", "chunked")) {
      // The file's length frames the reply: what was written before it, and the file.
      declared_ = written_ + count;
      header_.Set("Content-Length", fmt::to_string(declared_));
    }
    Commit(false);
    if (framing_ != Framing::kSized) return ResponseWriter::WriteFrom(body);
  }
  const std::array<mnet::ConstBytes, 2> head = {ToBytes(head_),
                                                mnet::ConstBytes(buf_.data(), buf_.size())};
  auto sent = socket->SendFile(head, fd, count);
  head_.clear();
  buf_.clear();
  if (!sent) {
    err_ = sent.error();
    return CopyResult{.write_error = err_};
  }
  file->Sent(*sent);
  written_ += *sent;
  CopyResult out{.written = *sent};
  // A file cut short leaves the reply short of its length; Finish then ends the connection.
  if (*sent < count) out.read_error = merrors::ErrUnexpectedEOF;
  return out;
}

Error ServerWriter::Flush() {
  if (err_) return err_;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) Commit(false);
  return Send({});
}

void ServerWriter::Commit(bool final) {
  committed_ = true;
  const Request& req = *c_.request_;
  http::response<http::empty_body> res;
  res.version(req.proto_major * 10 + req.proto_minor);
  res.result(static_cast<unsigned>(status_));
  std::string_view reason = StatusText(status_);
  std::string fallback;
  if (reason.empty()) {
    fallback = fmt::format("status code {}", status_);
    reason = fallback;
  }
  res.reason(reason);

  bool chunk_requested = header_.HasToken("Transfer-Encoding", "chunked");
  bool close =
      !c_.keep_alive_ || c_.st_->shutting_down.load() || header_.HasToken("Connection", "close");
  if (!BodyAllowedForStatus(status_)) {
    framing_ = Framing::kNone;
    header_.Del("Transfer-Encoding");
    if (status_ != 304) header_.Del("Content-Length");
  } else if (c_.head_request_) {
    framing_ = Framing::kNone;
    header_.Del("Transfer-Encoding");
    if (declared_ < 0 && final && written_ > 0)
      header_.Set("Content-Length", fmt::to_string(written_));
  } else if (declared_ >= 0) {
    framing_ = Framing::kSized;
    header_.Del("Transfer-Encoding");
  } else if (final && !chunk_requested) {
    framing_ = Framing::kSized;
    declared_ = static_cast<int64_t>(buf_.size());
    header_.Set("Content-Length", fmt::to_string(declared_));
  } else if (req.proto_minor >= 1) {
    framing_ = Framing::kChunked;
    header_.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
    header_.Del("Transfer-Encoding");
    close = true;
  }
  // A request whose body was left unread poisons the connection unless the rest can be skipped.
  if (!close && final && !c_.DrainBody()) close = true;
  if (!close && !final && c_.expect_continue_ && !c_.sent_continue_) close = true;
  if (close) c_.keep_alive_ = false;

  header_.Del("Connection");
  for (const auto& [name, values] : header_) {
    for (const std::string& v : values) res.insert(name, v);
  }
  if (!header_.Has("Date")) res.set(http::field::date, HttpDate());
  if (close) {
    res.set(http::field::connection, "close");
  } else if (req.proto_minor == 0) {
    res.set(http::field::connection, "keep-alive");
  }
  http::response_serializer<http::empty_body> sr(res);
  StringSink sink(head_);
  error_code ec;
  http::write_header(sink, sr, ec);
}

Error ServerWriter::Send(Bytes extra, bool last) {
  if (err_) return err_;
  std::array<mnet::ConstBytes, 6> parts;
  size_t count = 0;
  if (!head_.empty()) parts[count++] = ToBytes(head_);
  size_t body = buf_.size() + extra.size();
  char chunk_head[24];
  if (framing_ == Framing::kNone) {
    body = 0;
  } else if (framing_ == Framing::kChunked && body > 0) {
    auto r = fmt::format_to_n(chunk_head, sizeof chunk_head, "{:x}\r\n", body);
    parts[count++] = mnet::ConstBytes(reinterpret_cast<const uint8_t*>(chunk_head), r.size);
  }
  if (body > 0) {
    if (!buf_.empty()) parts[count++] = mnet::ConstBytes(buf_.data(), buf_.size());
    if (!extra.empty()) parts[count++] = extra;
    if (framing_ == Framing::kChunked) parts[count++] = ToBytes("\r\n");
  }
  if (last && framing_ == Framing::kChunked) parts[count++] = ToBytes("0\r\n\r\n");
  if (count > 0) {
    auto n = c_.conn_->Writev(std::span<const mnet::ConstBytes>(parts.data(), count));
    if (!n) err_ = n.error();
  }
  head_.clear();
  buf_.clear();
  return err_;
}

bool ServerWriter::Finish() {
  if (err_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    Commit(true);
  }
  if (Send({}, true)) return false;
  if (framing_ == Framing::kSized && written_ < declared_) return false;
  if (framing_ == Framing::kUntilClose) return false;
  if (!c_.keep_alive_) return false;
  // After a streamed reply the rest of the request body is skipped now, when it is small.
  return c_.DrainBody();
}

// ---------------------------------------------------------------------------------------------

HotSet::Parking HotSet::Park(uint64_t id, std::shared_ptr<Connection> c, mnet::TcpConn& tcp,
                             bool& registered, Server::State& st) {
  if (epfd_ < 0) return Parking::kRefused;
  std::lock_guard lock(mu_);
  // A stop takes the parked connections out under this lock after setting the flag: one parked
  // later would be missed.
  if (stopped_ || st.shutting_down.load()) return Parking::kRefused;
  if (registered) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.woken) {
      it->second.woken = false;
      return Parking::kReadable;
    }
  } else {
    // Registered once; bytes already waiting raise the first edge at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    const merrors::Error err = tcp.WithFd([&](int fd) -> merrors::Error {
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
      if (errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return {};
      return merrors::SysError("epoll_ctl", "", errno);
    });
    if (err) return Parking::kRefused;
    registered = true;
  }
  Entry& e = entries_[id];
  e.conn = std::move(c);
  e.since = st.clock.Now();
  e.woken = false;
  ++parked_;
  if (followers_ >= MaxFollowers()) return Parking::kParked;
  CountFollowerLocked(1);
  return Parking::kFollow;
}

size_t HotSet::MaxFollowers() {
  static const size_t n =
      std::max<size_t>(2, (std::thread::hardware_concurrency() + Server::State::kHotSets - 1) /
                              Server::State::kHotSets);
  return n;
}

void HotSet::CountFollowerLocked(int delta) {
  followers_ = static_cast<size_t>(static_cast<int>(followers_) + delta);
  if (followers_ == 0) gone_.notify_all();
}

void HotSet::Forget(uint64_t id, mnet::TcpConn* tcp) {
  if (tcp != nullptr) {
    (void)tcp->WithFd([&](int fd) -> merrors::Error {
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      return {};
    });
  }
  // After the removal: an edge reported before it finds no entry and is dropped.
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::vector<std::shared_ptr<Connection>> HotSet::Stop() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  for (auto& [id, e] : entries_) {
    if (e.conn) out.push_back(std::move(e.conn));
  }
  entries_.clear();
  parked_ = 0;
  return out;
}

HotSet* HotSet::Follow(const std::shared_ptr<Server::State>& st) {
  const int wait_ms = static_cast<int>(kHotLinger.count());
  std::vector<std::shared_ptr<Connection>> cooled;
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(epfd_, &ev, 1, wait_ms);
    std::shared_ptr<Connection> ready;
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        // The stop took every parked connection; the server waits for its followers.
        CountFollowerLocked(-1);
        return nullptr;
      }
      if (n == 1 && ev.data.u64 != kStopTag) {
        // A socket forgotten since (moved on, or closed) may still report an edge: not found.
        if (auto it = entries_.find(ev.data.u64); it == entries_.end()) {
        } else if (!it->second.conn) {
          it->second.woken = true;  // being served: its next Park hands it back to be read
        } else {
          ready = std::move(it->second.conn);
          --parked_;
          // This thread serves now; someone must go on watching the others.
          if (followers_ == 1 && parked_ > 0) {
            spawn = true;  // the new follower takes this thread's count
          } else {
            CountFollowerLocked(-1);
          }
        }
      }
      // Looked at once a period whether events come or not: a busy set must not keep a quiet
      // connection from the poller, whose idle time ends it.
      if (const mconc::TimePoint now = st->clock.Now(); now - swept_ >= kHotLinger) {
        swept_ = now;
        // A cooled connection's entry stays until it forgets its registration (Cool).
        for (auto& [id, e] : entries_) {
          if (e.conn && now - e.since >= kHotLinger) {
            cooled.push_back(std::move(e.conn));
            --parked_;
          }
        }
      }
    }
    for (auto& c : cooled) c->Cool();
    cooled.clear();
    if (spawn) mconc::Spawn([this, st] { FollowFrom(this, st); });
    if (ready) {
      HotSet* next = ready->ResumeHot();
      ready.reset();
      if (next == this) continue;
      return next;
    }
    std::lock_guard lock(mu_);
    if (parked_ == 0 && !stopped_) {
      CountFollowerLocked(-1);
      return nullptr;
    }
  }
}

}  // namespace

bool HostPortValid(std::string_view host) {
  size_t colon;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == host.size()) return true;
    if (host[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = host.find(':');
    // More than one colon without brackets is a bare IPv6 literal, which names no port.
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
      return true;
    }
  }
  const std::string_view port = host.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  return value <= 65535;
}

// ---------------------------------------------------------------------------------------------

Server::Server(Handler& handler, ServerOptions options)
    : state_(std::make_shared<State>(handler, std::move(options))) {}

Server::~Server() {
  Close();
  {
    std::unique_lock lock(state_->mu);
    state_->tasks_done.wait(lock, [this] { return state_->tasks == 0; });
  }
  for (HotSet& h : state_->hot) h.AwaitFollowers();
}

Error Server::Serve(std::shared_ptr<mnet::Listener> listener) {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->shutting_down.load()) {
      listener->Close();
      return ErrServerClosed;
    }
    st->listeners.push_back(listener);
    ++st->tasks;
  }
  auto finish = [&st, &listener](Error result) {
    listener->Close();
    std::lock_guard lock(st->mu);
    std::erase(st->listeners, listener);
    if (st->shutting_down.load()) result = ErrServerClosed;
    if (--st->tasks == 0) st->tasks_done.notify_all();
    return result;
  };
  mconc::Duration backoff{0};
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      if (!st->shutting_down.load() && mnet::TemporaryAcceptError(accepted.error())) {
        backoff = backoff.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min<mconc::Duration>(backoff * 2, std::chrono::seconds(1));
        if (uint64_t held = 0; st->refused_log.Allow(&held)) {
          st->options.logger.Error("accept failed; pausing", mlog::Err(accepted.error()),
                                   mlog::Duration("pause", backoff), mlog::Uint("held", held));
        }
        mconc::RealClock().Sleep(backoff);
        continue;
      }
      return finish(accepted.error());
    }
    backoff = mconc::Duration(0);
    std::shared_ptr<mnet::Conn> conn = std::move(*accepted);
    uint64_t id;
    {
      std::lock_guard lock(st->mu);
      if (st->shutting_down.load()) {
        conn->Close();
        continue;
      }
      id = ++st->next_id;
      st->conns.emplace(id, State::Tracked{conn, true});
      st->live.store(st->conns.size(), std::memory_order_relaxed);
      ++st->tasks;
    }
    bool started = false;
    try {
      auto c = std::make_shared<Connection>(st, id, conn);
      started = mconc::TrySpawn([c, st]() mutable {
        HotSet* follow = c->Start();
        c.reset();
        FollowFrom(follow, st);
      });
    } catch (const std::bad_alloc&) {
    }
    if (!started) {
      // No thread (or memory) for it: this peer is refused, the ones being served go on.
      conn->Close();
      {
        std::lock_guard lock(st->mu);
        st->conns.erase(id);
        st->live.store(st->conns.size(), std::memory_order_relaxed);
        st->MaybeDrainedLocked();
        if (--st->tasks == 0) st->tasks_done.notify_all();
      }
      if (uint64_t held = 0; st->refused_log.Allow(&held)) {
        st->options.logger.Error("no thread for a new connection; refused",
                                 mlog::String("remote", conn->RemoteAddr()),
                                 mlog::Uint("held", held));
      }
      mconc::RealClock().Sleep(kRefusedPause);
    }
  }
}

Error Server::Shutdown(const mctx::Context& ctx) {
  std::vector<std::shared_ptr<mnet::Listener>> listeners;
  std::vector<std::shared_ptr<mnet::Conn>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down.store(true);
    listeners = state_->listeners;
    for (auto& [id, t] : state_->conns) {
      if (t.idle) idle.push_back(t.conn);
    }
    state_->MaybeDrainedLocked();
  }
  merrors::ErrSlice errs;
  for (auto& l : listeners) {
    if (Error err = l->Close(); err && !merrors::Is(err, merrors::ErrClosed)) errs.Add(err);
  }
  for (auto& c : idle) c->Close();
  for (HotSet& h : state_->hot) {
    for (auto& c : h.Stop()) c->Abandon();
  }
  int chosen = mconc::Select(mconc::On(state_->drained), mctx::DoneCase(ctx));
  if (chosen == 1) return ctx.Err();
  return errs.ToError();
}

Error Server::Close() {
  std::vector<std::shared_ptr<mnet::Listener>> listeners;
  std::vector<std::shared_ptr<mnet::Conn>> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down.store(true);
    listeners = state_->listeners;
    for (auto& [id, t] : state_->conns) conns.push_back(t.conn);
    state_->MaybeDrainedLocked();
  }
  merrors::ErrSlice errs;
  for (auto& l : listeners) {
    if (Error err = l->Close(); err && !merrors::Is(err, merrors::ErrClosed)) errs.Add(err);
  }
  for (auto& c : conns) c->Close();
  for (HotSet& h : state_->hot) {
    for (auto& c : h.Stop()) c->Abandon();
  }
  state_->cancel_base();
  return errs.ToError();
}

}  // namespace vellicor::mhttp
