#include "internal/pbservice/conn.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/ioctl.h>

#include <chrono>

#include "pkg/i15n/i15n.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mstrings/strings.h"
#include "pkg/mtime/duration.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {
namespace {
using mstrings::AsBytes;
}  // namespace

pbServiceConn::pbServiceConn(std::shared_ptr<mnet::Conn> conn, uint32_t conn_id,
                             std::shared_ptr<i15n::Counter> bytes_out,
                             std::shared_ptr<i15n::Counter> segments_out, int64_t get_workers,
                             mlog::Logger logger, mconc::Clock& clock, mconc::TaskPool* threads,
                             WriteWatch* watch)
    : conn_(std::move(conn)),
      conn_id_(conn_id),
      clock_(clock),
      watch_(watch),
      metric_bytes_out_(std::move(bytes_out)),
      metric_segments_out_(std::move(segments_out)),
      get_workers_(fmt::format("GetWorkerPool-{}", conn_id), get_workers, 10000, std::move(logger),
                   clock, threads) {}

merrors::Error pbServiceConn::Send(const Rpc::Segment& segment) {
  std::string body;
  if (!segment.SerializeToString(&body)) {
    return merrors::Errorf("error marshaling segment: {}\n{}", "proto: Marshal failed",
                           segment.ShortDebugString());
  }
  return SendBody(body);
}

merrors::Error pbServiceConn::SendPayload(uint32_t id, const google::protobuf::Message& payload,
                                          bool continues) {
  auto body = pb::EncodeSegment(id, payload, continues);
  if (!body) return merrors::Errorf("proto.Marshal error: {}", body.error().Text());
  return SendBody(*body);
}

merrors::Error pbServiceConn::SendPiece(uint32_t id, const google::protobuf::Message& payload,
                                        int piece_field, std::string_view piece, bool continues) {
  auto frame = pb::EncodePieceFrame(id, payload, piece_field, piece, continues);
  if (!frame) return merrors::Errorf("proto.Marshal error: {}", frame.error().Text());
  const mnet::ConstBytes parts[] = {AsBytes(frame->head()), AsBytes(frame->piece),
                                    AsBytes(frame->tail())};
  return SendFrame(parts);
}

merrors::Error pbServiceConn::sendError(uint32_t id, int code, std::string_view details) {
  Rpc::Error error;
  error.set_code(static_cast<Rpc::Error::ErrorCode>(code));
  error.set_details(std::string(details));
  return SendPayload(id, error);
}

merrors::Error pbServiceConn::SendBody(std::string_view body) {
  const auto header = pb::EncodeFrameHeader(static_cast<uint32_t>(body.size()));
  const mnet::ConstBytes parts[] = {header, AsBytes(body)};
  return SendFrame(parts);
}

merrors::Error pbServiceConn::SendFrame(std::span<const mnet::ConstBytes> parts) {
  merrors::Result<size_t> written;
  {
    std::lock_guard guard(lock_);
    if (watch_ != nullptr) watch_->Begin(clock_.Now());
    written = conn_->Writev(parts);
    if (watch_ != nullptr) watch_->End();
  }
  if (!written) return written.error();
  metric_bytes_out_->Add(static_cast<double>(*written));
  metric_segments_out_->Add(1);
  return {};
}

bool WriteWatch::Stalled(mconc::TimePoint now, mconc::Duration limit) {
  const uint64_t seq = seq_.load(std::memory_order_relaxed);
  const int64_t started = started_ns_.load(std::memory_order_acquire);
  const bool same = seen_ && seq == seen_seq_;
  seen_ = started != 0;
  seen_seq_ = seq;
  return started != 0 && same && now.time_since_epoch().count() - started >= limit.count();
}

std::span<uint8_t> FrameBuffer::Get(size_t size) {
  if (size > capacity_) Reset(size <= kIdleCapacity ? kIdleCapacity : max_frame_);
  return {data_.get(), size};
}

void FrameBuffer::Reset(size_t capacity) {
  if (held_ != nullptr) {
    held_->fetch_add(static_cast<int64_t>(capacity) - static_cast<int64_t>(capacity_),
                     std::memory_order_relaxed);
  }
  data_.reset();  // the old buffer goes before the new one is taken
  if (capacity > 0) {
    data_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    ++allocations_;
  }
  capacity_ = capacity;
}

bool BytesWaiting(mnet::Conn& conn) {
  mnet::TcpConn* socket = conn.Socket();
  if (socket == nullptr) return false;
  int waiting = 0;
  merrors::Error err = socket->WithFd([&](int fd) -> merrors::Error {
    if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    return {};
  });
  return !err && waiting > 0;
}

bool IsOrdinaryDisconnect(const merrors::Error& err) {
  if (merrors::Is(err, merrors::ErrClosed)) return true;
  const int errnum = merrors::ErrnoOf(err);
  return errnum == EPIPE || errnum == ECONNRESET;
}

void logNetworkError(const mlog::Logger& logger, std::string_view message,
                     const merrors::Error& err) {
  if (IsOrdinaryDisconnect(err)) return;
  logger.Error(message, mlog::Err(err));
}

merrors::Error readFull(mnet::Conn& conn, std::span<uint8_t> buf, mconc::Duration timeout,
                        size_t* read) {
  *read = 0;
  while (*read < buf.size()) {
    // mnet deadlines are wall-clock times of the real clock.
    conn.SetReadDeadline(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
        timeout);
    auto n = conn.Read(buf.subspan(*read));
    if (!n) {
      const merrors::Error& err = n.error();
      if (merrors::Is(err, merrors::ErrTimeout)) {
        return merrors::WithCause(
            fmt::format("Timed out while reading {} bytes, timeout period: {}", buf.size(),
                        mtime::Duration(timeout).String()),
            err);
      }
      if (err == merrors::ErrEOF && *read > 0) return merrors::ErrUnexpectedEOF;
      return err;
    }
    *read += *n;
  }
  return {};
}

}  // namespace vellicor::pbservice
