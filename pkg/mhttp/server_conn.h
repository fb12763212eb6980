// Connection: one HTTP connection of the server, from its accept to its end: it reads and
// parses each request header, gathers the body, runs the handler and completes the reply
// (ReplyWriter), then decides how the connection waits for its next request.
//
// Contract: a connection has at most one thread at a time; whoever holds it (its first task, a
// follower of a hot set, the poller's callback) calls one entry point, which returns the hot set
// that thread is then to follow, or null. Whatever a connection's work throws ends that
// connection alone. Internal to pkg/mhttp's server.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/beast_conn.h"
#include "pkg/mhttp/hot_set.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/outbox.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/server_knobs.h"
#include "pkg/mhttp/server_state.h"
#include "pkg/mnet/conn.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::mhttp::internal {

namespace http = boost::beast::http;

inline mnet::ConstBytes ToBytes(std::string_view s) {
  return mnet::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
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
  // The header's fields but Host, parsed straight into the header the request will carry (the
  // message's own field list stays empty); Host's values are counted, and the last one kept.
  mhttp::Header& header() { return header_; }
  int hosts() const { return hosts_; }
  std::string& host() { return host_; }

 private:
  void on_field_impl(http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override {
    if (name_string.size() > max_name_ || value.size() > max_value_ || fields_ >= max_fields_) {
      ec = http::error::header_limit;
      return;
    }
    ++fields_;
    if (name == http::field::transfer_encoding) saw_te_ = true;
    // A chunked body's trailer is parsed after the request went to its handler: no one reads it.
    if (is_header_done()) return;
    // Without the blanks and tabs at either end, as the message's field list would keep it.
    const std::string_view v = mstrings::Trim(std::string_view(value.data(), value.size()), " \t");
    if (name == http::field::host) {
      ++hosts_;
      host_.assign(v);
      return;
    }
    header_.Add(std::string_view(name_string.data(), name_string.size()), v);
  }

  const size_t max_name_;
  const size_t max_value_;
  const size_t max_fields_;
  size_t fields_ = 0;
  bool saw_te_ = false;
  mhttp::Header header_;
  int hosts_ = 0;
  std::string host_;
};

class ReplyWriter;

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

// Where a connection is; Connection's class comment has the table of phases.
enum class Phase : uint8_t {
  kAwaitingHeader,
  kGatheringBody,
  kHandling,
  kFlushing,
  kParked,
  kInPoller,
  kYielded,
  kClosing,
  kEnded,
};

// One phase's row of the table: its name in a failed connection's error line, and the set of
// phases it may move to (PhaseSet).
struct PhaseRow {
  Phase phase;
  std::string_view name;
  uint32_t next;
};
constexpr uint32_t PhaseSet() { return 0; }
template <class... Rest>
constexpr uint32_t PhaseSet(Phase p, Rest... rest) {
  return 1u << static_cast<unsigned>(p) | PhaseSet(rest...);
}

// The table of the class comment, row by row in the order of Phase: the one source of the
// moves that Move allows (a test holds the comment to it).
inline constexpr PhaseRow kPhaseTable[] = {
    {Phase::kAwaitingHeader, "awaiting header",
     PhaseSet(Phase::kGatheringBody, Phase::kParked, Phase::kInPoller, Phase::kYielded,
              Phase::kClosing, Phase::kEnded)},
    {Phase::kGatheringBody, "gathering body", PhaseSet(Phase::kHandling, Phase::kEnded)},
    {Phase::kHandling, "handling",
     PhaseSet(Phase::kAwaitingHeader, Phase::kFlushing, Phase::kClosing, Phase::kEnded)},
    {Phase::kFlushing, "flushing its reply",
     PhaseSet(Phase::kAwaitingHeader, Phase::kClosing, Phase::kEnded)},
    {Phase::kParked, "parked", PhaseSet(Phase::kAwaitingHeader, Phase::kInPoller, Phase::kEnded)},
    {Phase::kInPoller, "in the poller", PhaseSet(Phase::kAwaitingHeader, Phase::kEnded)},
    {Phase::kYielded, "yielded", PhaseSet(Phase::kAwaitingHeader, Phase::kEnded)},
    {Phase::kClosing, "closing", PhaseSet(Phase::kEnded)},
    {Phase::kEnded, "ended", PhaseSet()},
};
constexpr const PhaseRow& RowOf(Phase p) { return kPhaseTable[static_cast<size_t>(p)]; }
static_assert([] {
  for (size_t i = 0; i < std::size(kPhaseTable); ++i) {
    if (static_cast<size_t>(kPhaseTable[i].phase) != i) return false;
  }
  return std::size(kPhaseTable) == static_cast<size_t>(Phase::kEnded) + 1;
}());

// One connection, from its accept to its end. It holds a thread only while it reads and serves
// a request; between requests it waits as mnet::ChooseWait says (a moment on the thread that
// served it, then among the server's recently answered connections, then in the poller), and a
// header or body that comes in pieces is awaited in the poller.
//
// Its phase says where it is; each entry point checks the phase it is called in (ExpectPhase)
// and every change goes through Move, which refuses a change the table does not list (the
// connection then ends with one error line, as for any failure of its own). Move reads the
// table from kPhaseTable:
//
//   phase           where it is / who holds it              next phases
//   kAwaitingHeader a thread reads and parses its header    kGatheringBody, kParked, kInPoller,
//                   (and waits a moment on that thread)     kYielded, kClosing, kEnded
//   kGatheringBody  its body is gathered, on a thread or    kHandling, kEnded
//                   awaited in the poller (ResumeBody)
//   kHandling       the handler runs and its reply goes     kAwaitingHeader, kFlushing,
//                                                           kClosing, kEnded
//   kFlushing       the reply's last bytes wait in the      kAwaitingHeader, kClosing, kEnded
//                   poller for the peer to take them
//                   (FlushTurn)
//   kParked         among the recent ones (HotSet owns it)  kAwaitingHeader (ResumeHot),
//                                                           kInPoller (Cool), kEnded (Abandon)
//   kInPoller       the poller holds it until bytes come    kAwaitingHeader (Resume), kEnded
//   kYielded        its thread gave way after a run of      kAwaitingHeader (Rejoin), kEnded
//                   pipelined requests (Yield); it waits
//                   in the poller's dispatch queue behind
//                   new work, its next requests buffered
//   kClosing        half-closed after its last reply, the   kEnded
//                   poller reads the peer's last bytes
//                   (LingerTurn)
//   kEnded          closed and forgotten by the server      -
//
// A phase that hands the connection to someone else (kParked, kInPoller, kYielded, kFlushing,
// kClosing, and kGatheringBody while awaited in the poller) is set before the hand-over, after
// which the handing thread no longer touches the connection. End() always ends it;
// CloseAfterExchange lingers first when the reply went out with a half-close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st, uint64_t id, std::shared_ptr<mnet::Conn> conn)
      : st_(std::move(st)),
        id_(id),
        conn_(std::move(conn)),
        stream_(*conn_),
        hot_(id % kServerKnobs.hot_sets),
        remote_addr_(conn_->RemoteAddr()) {}

  // On the accept loop's thread: readies the connection and hands the wait for its first
  // request to the poller, whose thread that sees it readable serves it.
  void Begin() {
    Guarded([this]() -> HotSet* {
      ExpectPhase(Phase::kAwaitingHeader);
      if (mnet::TcpConn* tcp = conn_->Socket()) {
        tcp->SetNoDelay(true);
        tcp->SetStallLimit(st_->options.stall_timeout);
      }
      // The first request's header time counts from the accept, its wait included.
      if (st_->options.read_header_timeout.count() > 0) {
        guard_.Arm(st_->clock, st_->options.read_header_timeout, conn_);
      }
      WaitInPoller();
      return nullptr;
    });
  }
  // A follower's call: bytes came for the parked connection (or it ended). The hot set the
  // connection was parked in when the calling thread is to follow it (FollowFrom), else null;
  // once parked the connection is no longer its.
  HotSet* ResumeHot() {
    return Guarded([this]() -> HotSet* {
      ExpectPhase(Phase::kParked);
      Move(Phase::kAwaitingHeader);
      return ReadIfCome() ? Serve() : nullptr;
    });
  }
  // The dwell's sweep took the connection out of the hot set: it waits in the poller.
  void Cool() {
    Guarded([this]() -> HotSet* {
      ExpectPhase(Phase::kParked);
      LeaveHotSet();
      WaitInPoller();
      return nullptr;
    });
  }
  // The server stops: a parked connection ends.
  void Abandon() {
    Guarded([this]() -> HotSet* {
      ExpectPhase(Phase::kParked);
      conn_->Close();
      End();
      return nullptr;
    });
  }

 private:
  friend class ServerBody;
  friend class ReplyWriter;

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
  // in the poller, or ends the connection; after kConnWait.http_pipelined_turn requests in a row
  // with more of its input already there, it yields instead.
  HotSet* Serve();
  // Hands the wait for the next request to the poller; the calling task then ends.
  void WaitInPoller();
  // The callback that runs `step` on the thread that takes the connection from a wait, and then
  // follows the hot set when `step` says so (as ResumeHot); it holds the connection meanwhile.
  std::function<void()> Turn(HotSet* (Connection::*step)());
  // Waits in the poller until the connection is readable, timed out or closed, then runs `step`
  // on the thread that saw it (Turn).
  void AwaitReadable(HotSet* (Connection::*step)());
  // Gives the thread up with requests still buffered: the connection queues in the poller's
  // dispatch queue behind the work that becomes ready meanwhile (DispatchBehind), and Rejoin
  // serves on.
  void Yield();
  // The dispatched task of Yield: serves the buffered requests. As ResumeHot.
  HotSet* Rejoin();
  // The poller's call: the connection is readable, timed out or closed. As ResumeHot.
  HotSet* Resume();
  // The poller's call while the request body is gathered: reads what came, and serves the
  // request once the body is held. As ResumeHot.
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
  // Throws (ending the connection through Guarded) unless the connection is in phase `p`.
  void ExpectPhase(Phase p) const;
  // Changes the phase; throws when kPhaseTable does not list the change.
  void Move(Phase next);
  // Closes the connection and lets the server forget it, at once; once only.
  void End();
  // The exchange is over and the connection is not reused: lingers for the peer's last bytes
  // when the reply went out with a half-close (CloseGracefully), else ends.
  void CloseAfterExchange();

  // Where the next request's header stands once what is buffered has been parsed.
  enum class HeaderRead { kWhole, kMore, kFailed };
  // Parses what is buffered of the next request's header; kFailed once the request has been
  // answered as unreadable (the connection then ends).
  HeaderRead ParseHeader();
  // How an exchange stands when its thread lets go of it.
  enum class Exchange { kServed, kEnd, kAwaitsBody, kFlushes };
  // Serves one exchange whose header has been parsed: checks the header, gathers the body and
  // runs the handler.
  Exchange ServeOne();
  // Checks the parsed header and fills request_; false when the request was refused.
  bool ReadRequest();
  // Ends request_, keeping its header's room for the next request.
  void EndRequest();
  // Gathers the body (waiting in the poller when it is not all there) and then runs the handler.
  Exchange GatherAndHandle();
  // Moves what is buffered and readable at once of the body into held_; true once the handler
  // can run (the body is whole or held_ full, or the body failed), false when the rest is to be
  // awaited.
  bool GatherBody();
  // Runs the handler on request_ and completes its reply: kServed, kEnd (the connection must
  // end), or kFlushes when the reply's last bytes wait for the peer (Settled then waits for
  // writability in the poller).
  Exchange Handle();
  // Waits in the poller until the socket takes more of the outbox (or the stall time passes, or
  // the connection closes), then FlushTurn.
  void AwaitWritable();
  // The poller's call while the reply's last bytes wait: writes what the socket takes, and once
  // the outbox is empty goes on as the exchange's end said (after_flush_). As ResumeHot.
  HotSet* FlushTurn();
  // Writes the outbox on this thread, waiting under the socket's stall limit; the write's
  // failure.
  Error DrainPending();
  // Ends the last exchange's request context, if it has not ended yet.
  void EndExchange() {
    if (!exchange_cancel_) return;
    auto cancel = std::move(exchange_cancel_);
    exchange_cancel_ = nullptr;
    cancel();
  }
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
  // Reads and discards up to kServerKnobs.max_drain_bytes of body; true when the body is then
  // complete.
  bool DrainBody();
  Error WriteContinue();
  // Half-closes the connection; CloseAfterExchange then lingers for the peer's last bytes in the
  // poller.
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
  bool large_reply_ = false;  // the last reply was at least kServerKnobs.large_reply_bytes long
  Phase phase_ = Phase::kAwaitingHeader;  // see the class comment
  // The last reply went out and the sending side closed: CloseAfterExchange lingers.
  bool half_closed_ = false;
  // What of the reply the socket has not taken yet: bytes, and the rest of a file as its
  // descriptor and offset (ReplyWriter keeps up to kMaxPendingReply of bytes there, and drains
  // them on the handler's thread past it or at a Flush). After the handler returned it waits in
  // the poller (kFlushing): a peer that does not take its reply holds no thread.
  Outbox outbox_;
  // Ends the context of the request whose reply the outbox still holds (EndExchange).
  mctx::CancelFunc exchange_cancel_;
  // What the exchange whose reply is flushed does once the outbox is empty.
  enum class AfterFlush { kServe, kCloseGracefully };
  AfterFlush after_flush_ = AfterFlush::kServe;
  size_t linger_bytes_ = 0;
  mnet::TimePoint read_deadline_ = mnet::kNoDeadline;
  const std::string remote_addr_;
  std::string head_buf_;
  std::vector<uint8_t> write_buf_;
  // The reply's header, and the last request's once its exchange ended, both cleared for the
  // next exchange: their entries' room takes the next fields without allocating.
  mhttp::Header reply_header_;
  mhttp::Header spare_header_;

  // The next request's parser, from its first bytes until its header is whole: a header that
  // comes in pieces is parsed as they come, with no thread waiting between them.
  std::optional<RequestParser> next_;
  // The exchange in progress, from its checked header until its handler has returned; Reset as
  // each request's header is checked (ReadRequest), so nothing of the exchange before remains.
  struct ExchangeState {
    std::optional<Request> request;
    RequestParser* parser = nullptr;  // next_, once the header is checked
    // The body gathered before the handler ran, read by the handler before the rest (if any)
    // streams from the connection; held_pos is where its reads are.
    std::vector<uint8_t> held;
    size_t held_pos = 0;
    ReplyWriter* writer = nullptr;  // while the handler runs
    bool head_request = false;
    bool expect_continue = false;
    bool sent_continue = false;
    Error body_err;  // the body stream failed; the connection cannot be reused
    bool keep_alive = true;

    // Back to a new exchange's start; the held body's room is kept for the next body.
    void Reset() {
      request.reset();
      parser = nullptr;
      held.clear();
      held_pos = 0;
      writer = nullptr;
      head_request = false;
      expect_continue = false;
      sent_continue = false;
      body_err = Error();
      keep_alive = true;
    }
  };
  ExchangeState exchange_;
};

}  // namespace vellicor::mhttp::internal
