// State: what a Conn shares with its reader tasks and open Get bodies (the current socket, the
// registered requests and their inboxes), and Request, one registered request. The write path is
// in conn_state.cc, the dial, preamble and authentication in conn_dial.cc, the socket's reader
// in conn_reader.cc. Internal to pkg/pb's Conn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/mconc/event.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mconc/thread_annotations.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "pkg/mnet/tls.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/inbox.h"
#include "pkg/pb/reader_park.h"
#include "pkg/pb/wire.h"
#include "pkg/pb/write_turn.h"

namespace vellicor::pb::internal {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

// Request ids of Conns given no source of their own.
inline uint32_t NextOwnId() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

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
                          bool* sent = nullptr) EXCLUDES(mu_);
  // Writes a follow-up frame of a request already registered. It belongs to the socket that
  // carried the request; once that socket is gone the request cannot be continued.
  Error WriteFollowUp(const mctx::Context& ctx, const Request& request, std::string_view body,
                      bool* sent = nullptr) EXCLUDES(mu_);
  // Forgets the request's registration.
  void Remove(const Request& request) EXCLUDES(mu_);
  // Closes the current socket and waits until its reader has failed every request on it.
  void Close() EXCLUDES(mu_);

 private:
  Error HaveLockEnsureConnection(const mctx::Context& ctx) REQUIRES(mu_);
  void HaveLockCloseConnection() REQUIRES(mu_);
  // Writes one frame on `socket` in its turn, bounded by the context; a failed write closes the
  // socket.
  Error WriteOn(const mctx::Context& ctx, Socket& socket, std::string_view body, bool* sent)
      EXCLUDES(mu_);
  Result<std::shared_ptr<mnet::Conn>> Open(const mctx::Context& ctx) REQUIRES(mu_);
  Error Greet(const mctx::Context& ctx, mnet::Conn& conn);
  // Reads the server's answer to the preamble within the preamble bound, and names a server
  // that answers in another protocol as such.
  Error ReadPreambleReply(mnet::Conn& conn, Preamble& reply);
  Error Authenticate(const mctx::Context& ctx, mnet::Conn& conn);
  void RunReader(const std::shared_ptr<Socket>& socket) EXCLUDES(mu_);
  // Hands one reply to its request, waiting while that request's inbox is full.
  void Deliver(Socket& socket, Rpc::Segment& segment) EXCLUDES(mu_);

  const std::string addr_;
  const ConnConfig config_;
  // Guards everything below. Held for the whole dial, preamble and authentication (bounded by
  // the dialling request's context); never while writing a frame or waiting for room in an
  // inbox, so that Close and requests whose contexts end never wait behind a stalled write.
  // Under it only the short internal locks of a socket's park and of inboxes are taken.
  mconc::Mutex mu_;
  std::shared_ptr<Socket> socket_ GUARDED_BY(mu_);
  // The exit signals of readers that may still run, the current socket's and those of sockets
  // closed without waiting for their readers (by a failed write or by the reader itself): Close
  // waits for every one, so that no reader outlives it.
  std::vector<mconc::Event> readers_ GUARDED_BY(mu_);
  uint64_t last_gen_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint32_t, Pending> segment_chans_ GUARDED_BY(mu_);
  std::shared_ptr<const mnet::TlsContext> tls_ GUARDED_BY(mu_);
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

}  // namespace vellicor::pb::internal
