// State's reader: one task per socket that hands each reply to its request's inbox.
#include <span>

#include "pkg/pb/codec.h"
#include "pkg/pb/conn_state.h"
#include "pkg/pb/frame_io.h"

namespace vellicor::pb::internal {
namespace {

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

}  // namespace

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
    mconc::MutexLock lock(mu_);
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
    mconc::MutexLock lock(mu_);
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

}  // namespace vellicor::pb::internal
