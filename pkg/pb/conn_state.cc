#include "pkg/pb/conn_state.h"

#include "pkg/mconc/spawn.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/frame_io.h"

namespace vellicor::pb::internal {

Error State::WriteToConnection(const mctx::Context& ctx, Request& request, std::string_view body,
                               bool* sent) {
  if (sent) *sent = false;
  std::shared_ptr<Socket> socket;
  {
    mconc::MutexLock lock(mu_);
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
    mconc::MutexLock lock(mu_);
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
    mconc::MutexLock lock(mu_);
    if (socket_ && socket_->gen == socket.gen) HaveLockCloseConnection();
  }
  socket.conn->Close();
  socket.turn.Give();
  if (auto cerr = ctx.Err()) return cerr;
  return err;
}

void State::Remove(const Request& request) {
  mconc::MutexLock lock(mu_);
  auto it = segment_chans_.find(request.id());
  if (it != segment_chans_.end() && it->second.inbox == request.inbox()) segment_chans_.erase(it);
}

void State::Close() {
  std::vector<mconc::Event> readers;
  {
    mconc::MutexLock lock(mu_);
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

Error State::WentQuiet(std::string_view awaited) const {
  return merrors::Errorf("{} sent no byte of its reply to the {} for {}", addr_, awaited,
                         mtime::Duration(config_.ReplyTimeout).String());
}

}  // namespace vellicor::pb::internal
