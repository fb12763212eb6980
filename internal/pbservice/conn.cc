#include "internal/pbservice/conn.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <optional>
#include <utility>

#include "internal/pbservice/read_gate.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/thread_spares.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mstrings/strings.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {
namespace {
using mstrings::AsBytes;

// The frame of a piece sent beside its message.
struct PieceFrameSpare {
  using Type = pb::PieceFrame;
  static constexpr size_t kMaxBytes = kConnKnobs.spare_piece_frame_bytes;
  static size_t Bytes(const Type& f) { return f.bytes.capacity(); }
};
// The buffers of one writev in turn.
struct WriteListSpare {
  using Type = std::vector<mnet::ConstBytes>;
  static constexpr size_t kMaxBytes = kConnKnobs.spare_write_bufs * sizeof(mnet::ConstBytes);
  static size_t Bytes(const Type& v) { return v.capacity() * sizeof(mnet::ConstBytes); }
};
}  // namespace

// The room of a thread's last batch: a thread serves batch after batch, and a fresh buffer for
// each would be grown, and its pages faulted in, again every time. It holds at most
// kConnKnobs.left_bytes_limit bytes of frames, in a buffer that may have grown to twice that, and
// their parts.
struct pbServiceConn::ReplyBatch::RoomSpare {
  using Type = Room;
  static constexpr size_t kMaxBytes = 2 * kConnKnobs.left_bytes_limit + 64 * 1024;
  static size_t Bytes(const Room& r) {
    return r.frames.capacity() + r.parts.capacity() * sizeof(Room::Part) +
           r.owners.capacity() * sizeof(std::shared_ptr<const void>);
  }
};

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
      get_workers_(fmt::format("GetWorkerPool-{}", conn_id), get_workers, kConnKnobs.get_queue,
                   std::move(logger), clock, threads) {}

i15n::Counter& pbServiceConn::RequestCounter(i15n::Counters& family, std::string_view method,
                                             int32_t code) {
  mconc::MutexLock lock(counters_mu_);
  for (const LabelledCounter& c : counters_) {
    if (c.family == &family && c.code == code && c.method == method) return *c.counter;
  }
  // A connection meets a few methods and codes: the list stays short.
  counters_.push_back(LabelledCounter{
      &family, std::string(method), code,
      family.Counter({{"method", std::string(method)}, {"code", std::to_string(code)}})});
  return *counters_.back().counter;
}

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
                                        int piece_field, std::string_view piece, bool continues,
                                        std::shared_ptr<const void> owner) {
  // The frame's bytes are written or copied before SendFrame returns: the thread's buffer serves
  // its next frame.
  const mconc::ThreadSpare<PieceFrameSpare>::Lease frame;
  if (auto err = pb::EncodePieceFrameInto(id, payload, piece_field, piece, continues, &*frame)) {
    return merrors::Errorf("proto.Marshal error: {}", err.Text());
  }
  const mnet::ConstBytes parts[] = {AsBytes(frame->head()), AsBytes(frame->piece),
                                    AsBytes(frame->tail())};
  return SendFrame(parts, 1, std::move(owner));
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

namespace {
// Set while the thread runs a step that parks when the connection is backlogged (a get): its
// sends never wait for room.
thread_local bool parkable_sender = false;
// The connection whose parked steps the thread runs now.
thread_local const pbServiceConn* running_parked = nullptr;
// The batch of the thread's current requests, whichever connection it is for.
thread_local pbServiceConn::ReplyBatch* current_batch = nullptr;
}  // namespace

void pbServiceConn::ReplyBatch::Room::Copy(mnet::ConstBytes b) {
  if (b.empty()) return;
  // Bytes copied back to back make one part.
  if (parts.empty() || parts.back().data != nullptr) {
    parts.push_back(Part{nullptr, frames.size(), 0});
  }
  frames.append(reinterpret_cast<const char*>(b.data()), b.size());
  parts.back().size += b.size();
  bytes += b.size();
}

void pbServiceConn::ReplyBatch::Room::Refer(mnet::ConstBytes b) {
  if (b.empty()) return;
  parts.push_back(Part{b.data(), 0, b.size()});
  bytes += b.size();
}

void pbServiceConn::ReplyBatch::Room::AppendTo(std::vector<mnet::ConstBytes>& bufs) const {
  const auto* base = reinterpret_cast<const uint8_t*>(frames.data());
  for (const Part& p : parts) {
    bufs.emplace_back(p.data != nullptr ? p.data : base + p.offset, p.size);
  }
}

void pbServiceConn::ReplyBatch::Room::Clear() {
  frames.clear();
  parts.clear();
  owners.clear();
  bytes = 0;
}

pbServiceConn::ReplyBatch::ReplyBatch(pbServiceConn& conn)
    : conn_(conn), outer_(current_batch), room_(mconc::ThreadSpare<RoomSpare>::Take()) {
  current_batch = this;
  room_.Clear();
}

pbServiceConn::ReplyBatch::~ReplyBatch() {
  current_batch = outer_;
  Flush();
  room_.Clear();
  mconc::ThreadSpare<RoomSpare>::Give(std::move(room_));
}

void pbServiceConn::ReplyBatch::Flush() {
  if (count_ == 0) return;
  // A lost reply would leave its client waiting forever: the connection ends instead.
  if (conn_.WriteInTurn({}, 0, this)) conn_.conn_->Close();
}

pbServiceConn::ReplyBatch* pbServiceConn::BatchOfThisThread() {
  ReplyBatch* b = current_batch;
  return b != nullptr && &b->conn_ == this ? b : nullptr;
}

void pbServiceConn::AwaitWritten() {
  if (ReplyBatch* b = BatchOfThisThread()) b->Flush();
  { mconc::MutexLock turn(lock_); }
  mconc::MutexLock out(out_mu_);
  while (!out_.empty() && !out_err_) room_.Wait(out_mu_);
}

pbServiceConn::~pbServiceConn() {
  // The record's count holds the connection while its outbox drains; without a record the
  // wait for the socket is ended here.
  mconc::UniqueLock out(out_mu_);
  if (draining_) {
    out.Unlock();
    conn_->Close();
    out.Lock();
  }
  while (draining_ || drains_running_ > 0) room_.Wait(out_mu_);
}

pbServiceConn::ParkableScope::ParkableScope() : outer_(parkable_sender) { parkable_sender = true; }
pbServiceConn::ParkableScope::~ParkableScope() { parkable_sender = outer_; }

ReplyBounds& ReplyBounds::Process() {
  static ReplyBounds bounds;
  return bounds;
}

bool pbServiceConn::Backlogged() const {
  return out_bytes_.load(std::memory_order_relaxed) >= ReplyBounds::Process().outbox_high;
}

bool pbServiceConn::Broken() const { return failed_.load(std::memory_order_relaxed); }

bool pbServiceConn::StillBacklogged() {
  if (!Backlogged()) return false;
  mconc::MutexLock out(out_mu_);
  const auto deadline = std::chrono::steady_clock::now() + ReplyBounds::Process().park_after;
  while (!RoomLocked() && room_.WaitUntil(out_mu_, deadline)) {
  }
  return !RoomLocked();
}

bool pbServiceConn::HasParked() {
  mconc::MutexLock out(out_mu_);
  return ParkedLocked() || parked_running_;
}

size_t pbServiceConn::MaxUnderWay() {
  // As many as the connection's get workers, who stream that many values at once themselves.
  return static_cast<size_t>(std::max<int64_t>(1, get_workers_.num_workers()));
}

bool pbServiceConn::TurnOver(size_t sent) {
  if (running_parked == this) {
    bool others = false;
    {
      mconc::MutexLock out(out_mu_);
      // This step is under way too: a get that has opened nothing joins only below the bound.
      others = !turns_.empty() || (!parked_.empty() && turns_.size() + 1 < MaxUnderWay());
    }
    // The others' turns come before the peer has taken the outbox down: the wait for it is
    // theirs as much as this one's.
    if (others) return sent >= ReplyBounds::Process().turn_bytes || Backlogged();
  }
  return StillBacklogged();
}

bool pbServiceConn::RoomLocked() const {
  return out_err_ || out_.size() - out_at_ <= ReplyBounds::Process().outbox_low;
}

pbServiceConn::GateStep pbServiceConn::GateLocked() {
  return GateStep{(ParkedLocked() || parked_running_) && !RoomLocked(), ++gate_seq_};
}

void pbServiceConn::SetGate(GateStep step) {
  if (auto* gated = dynamic_cast<GatedConn*>(conn_.get())) gated->Set(step.shut, step.seq);
}

void pbServiceConn::Park(std::function<bool()> step, bool under_way) {
  bool run = false;
  GateStep gate;
  {
    mconc::MutexLock out(out_mu_);
    (under_way ? turns_ : parked_).push_back(std::move(step));
    run = !parked_running_ && RoomLocked();
    parked_running_ = parked_running_ || run;
    gate = GateLocked();
  }
  // Nothing more is read while gets wait: the peer's next requests stay in its socket.
  SetGate(gate);
  if (run) StartParked();
}

void pbServiceConn::StartParked(bool here) {
  // The run holds the connection: its last step may end the last request.
  if (ConnHolds* holds = watch_ != nullptr ? watch_->holds() : nullptr) holds->HoldOp();
  if (here) {
    RunParked();
  } else {
    mnet::Poller::Shared().Dispatch([this] { RunParked(); });
  }
}

void pbServiceConn::RunParked() {
  GateStep gate;
  for (;;) {
    std::function<bool()> step;
    {
      mconc::MutexLock out(out_mu_);
      // The drain starts the run again once there is room.
      if (!ParkedLocked() || !RoomLocked()) {
        parked_running_ = false;
        gate = GateLocked();
        break;
      }
      while (!parked_.empty() && turns_.size() < MaxUnderWay()) {
        turns_.push_back(std::move(parked_.front()));
        parked_.pop_front();
      }
      step = std::move(turns_.front());
      turns_.pop_front();
    }
    running_parked = this;
    const bool done = step();
    running_parked = nullptr;
    if (!done) {
      // Behind the others: each value under way has its turn.
      mconc::MutexLock out(out_mu_);
      turns_.push_back(std::move(step));
    }
  }
  // Once every parked get has gone on, the reader reads again.
  SetGate(gate);
  if (ConnHolds* holds = watch_ != nullptr ? watch_->holds() : nullptr) holds->EndOp();
}

void pbServiceConn::AwaitRoom() {
  mconc::MutexLock out(out_mu_);
  while (!RoomLocked()) room_.Wait(out_mu_);
}

merrors::Error pbServiceConn::SendFilePiece(uint32_t id, const google::protobuf::Message& payload,
                                            int piece_field, int fd, int64_t offset, size_t size,
                                            bool continues) {
  const mconc::ThreadSpare<PieceFrameSpare>::Lease frame;
  if (auto err = pb::EncodePieceFrameAround(id, payload, piece_field, size, continues, &*frame)) {
    return merrors::Errorf("proto.Marshal error: {}", err.Text());
  }
  // What this thread's batch keeps and what other senders left go out first, in order.
  ReplyBatch* batch = BatchOfThisThread();
  if (batch != nullptr && batch->count_ == 0) batch = nullptr;
  if (merrors::Error err = WriteInTurn({}, 0, batch)) {
    if (batch != nullptr) conn_->Close();
    return err;
  }
  mnet::ConstBytes head = AsBytes(frame->head());
  mnet::ConstBytes tail = AsBytes(frame->tail());
  {
    mconc::MutexLock turn(lock_);
    bool queued;
    {
      mconc::MutexLock out(out_mu_);
      if (out_err_) return out_err_;
      queued = !out_.empty();
    }
    // The read gate hides the socket from readers only; this write may still use it.
    mnet::Conn* transport = conn_.get();
    if (auto* gated = dynamic_cast<GatedConn*>(transport)) transport = gated->inner().get();
    mnet::TcpConn* socket = queued ? nullptr : transport->PlainSocket();
    int64_t at = offset;
    size_t left = size;
    if (socket != nullptr) {
      const mnet::ConstBytes parts[] = {head};
      const mnet::ConstBytes tails[] = {tail};
      // A tail with more pieces behind it leaves with the next piece's bytes.
      auto sent = socket->TrySendFile(parts, fd, &at, static_cast<int64_t>(size), tails, continues);
      if (!sent) return BreakLocked(sent.error());
      if (sent->ended) return BreakLocked(merrors::ErrUnexpectedEOF);
      head = head.subspan(sent->head);
      left -= static_cast<size_t>(sent->file);
      tail = tail.subspan(sent->tail);
    }
    // The rest waits in the outbox as bytes; the poller has no way to send from a file.
    std::string rest(left, '\0');
    for (size_t got = 0; got < left;) {
      const ssize_t n = ::pread(fd, rest.data() + got, left - got, at + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        merrors::Error err = n < 0 ? merrors::Errorf("read error: {}", std::strerror(errno))
                                   : merrors::Error(merrors::ErrUnexpectedEOF);
        // Nothing of the frame has gone out yet: the connection can still carry an error reply.
        if (socket == nullptr || (head.size() == frame->head().size() && left == size)) return err;
        return BreakLocked(err);
      }
      got += static_cast<size_t>(n);
    }
    const mnet::ConstBytes parts[] = {head, AsBytes(rest), tail};
    if (head.size() + left + tail.size() > 0) {
      if (merrors::Error err = PutLocked(parts)) return err;
    }
  }
  metric_bytes_out_->Add(static_cast<double>(frame->bytes.size() + size));
  metric_segments_out_->Add(1);
  // A sender that cannot park waits here, not on the socket, while its peer falls behind.
  if (!parkable_sender && Backlogged()) AwaitRoom();
  return {};
}

merrors::Error pbServiceConn::BreakLocked(merrors::Error err) {
  mconc::MutexLock out(out_mu_);
  if (!out_err_) out_err_ = std::move(err);
  failed_.store(true, std::memory_order_relaxed);
  room_.NotifyAll();
  return out_err_;
}

merrors::Error pbServiceConn::PutLocked(std::span<const mnet::ConstBytes> bufs) {
  size_t total = 0;
  for (const mnet::ConstBytes& b : bufs) total += b.size();
  bool queued;
  {
    mconc::MutexLock out(out_mu_);
    if (out_err_) return out_err_;
    queued = !out_.empty();
  }
  size_t taken = 0;
  if (!queued) {
    // Nothing waits: the socket takes what it can at once, most often all of it.
    merrors::Result<size_t> n = conn_->TryWritev(bufs);
    if (!n) {
      mconc::MutexLock out(out_mu_);
      out_err_ = n.error();
      failed_.store(true, std::memory_order_relaxed);
      room_.NotifyAll();
      return out_err_;
    }
    taken = *n;
    if (taken == total) return {};
  }
  bool arm = false;
  {
    mconc::MutexLock out(out_mu_);
    for (const mnet::ConstBytes& b : bufs) {
      const size_t skip = std::min(taken, b.size());
      taken -= skip;
      out_.append(reinterpret_cast<const char*>(b.data()) + skip, b.size() - skip);
    }
    out_bytes_.store(out_.size() - out_at_, std::memory_order_relaxed);
    arm = !draining_;
    draining_ = true;
  }
  if (arm) {
    if (ConnHolds* holds = watch_ != nullptr ? watch_->holds() : nullptr) holds->HoldOp();
    if (watch_ != nullptr) watch_->Begin(clock_.Now());
    conn_->OnWritable([this] { Drain(); });
  }
  return {};
}

void pbServiceConn::Drain() {
  mconc::UniqueLock turn(lock_);
  merrors::Error err;
  size_t taken = 0;
  {
    // Only a holder of the turn changes the outbox's bytes.
    const mnet::ConstBytes rest[] = {AsBytes(std::string_view(out_).substr(out_at_))};
    merrors::Result<size_t> n = conn_->TryWritev(rest);
    if (n) {
      taken = *n;
    } else {
      err = n.error();
    }
  }
  bool done;
  bool run = false;
  bool broken = false;
  std::optional<GateStep> gate;
  {
    mconc::MutexLock out(out_mu_);
    if (err && !out_err_) {
      out_err_ = err;
      failed_.store(true, std::memory_order_relaxed);
    }
    out_at_ += taken;
    // A broken connection's replies can never follow: they are dropped.
    if (out_err_ || out_at_ == out_.size()) {
      out_.clear();
      out_at_ = 0;
    }
    out_bytes_.store(out_.size() - out_at_, std::memory_order_relaxed);
    done = out_.empty();
    draining_ = !done;
    ++drains_running_;
    if (done) ++ends_owed_;
    run = !parked_running_ && ParkedLocked() && RoomLocked();
    parked_running_ = parked_running_ || run;
    broken = static_cast<bool>(out_err_);
    if (ParkedLocked() || parked_running_) gate = GateLocked();
  }
  if (watch_ != nullptr) {
    if (done) {
      watch_->End();
    } else if (taken > 0) {
      watch_->Begin(clock_.Now());  // the peer took bytes: a fresh write as the watch sees it
    }
  }
  if (!done) conn_->OnWritable([this] { Drain(); });
  turn.Unlock();
  room_.NotifyAll();
  // On a broken connection each parked get only ends its request: they all end here, where the
  // break was found, rather than on a task of their own per connection.
  if (run) StartParked(broken);
  if (gate) SetGate(*gate);
  // A Drain that re-armed the wait can still be here while the next one finds the outbox empty:
  // the last to leave ends what the record held, after which nothing here touches the connection.
  ConnHolds* const holds = watch_ != nullptr ? watch_->holds() : nullptr;
  int ends = 0;
  {
    mconc::MutexLock out(out_mu_);
    if (--drains_running_ == 0) std::swap(ends, ends_owed_);
    room_.NotifyAll();
  }
  // Last touch: the connection may end once its count has gone.
  for (; holds != nullptr && ends > 0; --ends) holds->EndOp();
}

merrors::Error pbServiceConn::SendFrame(std::span<const mnet::ConstBytes> parts, size_t owned_part,
                                        std::shared_ptr<const void> owner) {
  assert(parts.size() <= kMaxFrameParts);
  size_t size = 0;
  for (const mnet::ConstBytes& p : parts) size += p.size();
  ReplyBatch* batch = BatchOfThisThread();
  if (size <= kConnKnobs.left_frame_limit) {
    if (batch != nullptr) {
      ReplyBatch::Room& room = batch->room_;
      if (room.bytes + size <= kConnKnobs.left_bytes_limit) {
        for (size_t i = 0; i < parts.size(); ++i) {
          if (owner != nullptr && i == owned_part && parts[i].size() >= kConnKnobs.refer_at_least) {
            room.Refer(parts[i]);
            room.owners.push_back(std::move(owner));
          } else {
            room.Copy(parts[i]);
          }
        }
        ++batch->count_;
        return {};
      }
    } else {
      mconc::MutexLock guard(left_mu_);
      if (in_turn_ && left_.size() + size <= kConnKnobs.left_bytes_limit) {
        for (const mnet::ConstBytes& p : parts) {
          left_.append(reinterpret_cast<const char*>(p.data()), p.size());
        }
        ++left_frames_;
        return {};
      }
    }
  }
  // The batch's frames go first, so that frames of one request keep their order.
  if (batch != nullptr && batch->count_ == 0) batch = nullptr;
  merrors::Error err = WriteInTurn(parts, 1, batch);
  if (err && batch != nullptr) conn_->Close();
  // A sender that cannot park waits here, not on the socket, while its peer falls behind.
  if (!err && !parkable_sender && Backlogged()) AwaitRoom();
  return err;
}

merrors::Error pbServiceConn::WriteInTurn(std::span<const mnet::ConstBytes> parts,
                                          uint64_t own_frames, ReplyBatch* kept) {
  mconc::MutexLock turn(lock_);
  std::string batch;
  uint64_t frames = 0;
  {
    mconc::MutexLock guard(left_mu_);
    in_turn_ = true;
    batch.swap(left_);
    frames = std::exchange(left_frames_, 0);
  }
  if (kept != nullptr) own_frames += std::exchange(kept->count_, 0);
  merrors::Error err;
  bool own = true;  // this sender's frames are still to go
  // A batch's parts grow the thread's list to their count once.
  const mconc::ThreadSpare<WriteListSpare>::Lease list;
  std::vector<mnet::ConstBytes>& bufs = *list;
  for (;;) {
    bufs.clear();
    if (!batch.empty()) bufs.push_back(AsBytes(batch));
    if (own) {
      if (kept != nullptr) kept->room_.AppendTo(bufs);
      for (const mnet::ConstBytes& p : parts) bufs.push_back(p);
    }
    if (!bufs.empty()) {
      err = PutLocked(bufs);
      if (!err) {
        size_t written = 0;
        for (const mnet::ConstBytes& b : bufs) written += b.size();
        metric_bytes_out_->Add(static_cast<double>(written));
        metric_segments_out_->Add(static_cast<double>(frames + (own ? own_frames : 0)));
      }
    }
    own = false;
    batch.clear();
    // Its room serves the next frames; the owners it kept go now that their bytes are written.
    if (kept != nullptr) kept->room_.Clear();
    mconc::MutexLock guard(left_mu_);
    // After a failed write, what was left is dropped: the connection is broken, and its
    // senders' later frames fail on their own.
    if (err || left_.empty()) {
      left_.clear();
      left_frames_ = 0;
      in_turn_ = false;
      return err;
    }
    batch.swap(left_);
    frames = std::exchange(left_frames_, 0);
  }
}

bool WriteWatch::Stalled(mconc::TimePoint now, mconc::Duration limit) {
  const uint64_t seq = seq_.load(std::memory_order_relaxed);
  const int64_t started = started_ns_.load(std::memory_order_acquire);
  const bool same = seen_ && seq == seen_seq_;
  seen_ = started != 0;
  seen_seq_ = seq;
  return started != 0 && same && now.time_since_epoch().count() - started >= limit.count();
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

}  // namespace vellicor::pbservice
