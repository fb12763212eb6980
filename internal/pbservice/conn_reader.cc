// The reading side of a connection: the preamble, the frames, and the dispatch of each request
// to where its handler runs.
#include "internal/pbservice/conn_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/pbservice/conn_stage.h"
#include "internal/pbservice/conn_task.h"
#include "internal/pbservice/frame_reader.h"
#include "internal/pbservice/read_gate.h"
#include "internal/pbservice/service.h"
#include "internal/utils/ider.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/thread_spares.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/mnet/poller.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {

namespace {

using Runs = pbServicePayloadTranslator::Runs;

// The type URL of message type `M`, compared with every frame's payload type: made once.
template <class M>
const std::string& TypeURLOf() {
  static const std::string url = pb::TypeURL(M::default_instance());
  return url;
}

// Bytes of a bad segment's content that its log line carries; its length goes beside them.
constexpr size_t kLoggedContentLimit = 1024;

std::string Clipped(std::string text) {
  if (text.size() > kLoggedContentLimit) text.resize(kLoggedContentLimit);
  return text;
}

}  // namespace

namespace {

// Runs `fn`, dropping whatever it throws: for the log lines of a connection's end, which must
// not keep it from ending.
template <class Fn>
void NoThrow(const Fn& fn) noexcept {
  try {
    fn();
  } catch (...) {
  }
}

}  // namespace

void LogServingException(const mlog::Logger& logger) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger.Error("closing the connection after an exception while serving it",
                 mlog::String("error", what));
  } catch (...) {
  }
}

StandardPBService::ConnReader::ConnReader(StandardPBService& service, std::shared_ptr<ConnTask> t)
    : service(service),
      task(std::move(t)),
      conn_id(utils::Ider()),
      logger(service.logger_.With(mlog::Uint("conn_id", conn_id),
                                  mlog::String("remote", task->transport->RemoteAddr()))),
      in(*task->transport, kMaxSegmentSize, &service.reader_buffer_bytes_),
      streams(std::make_shared<Streams>()),
      bad_segment_log(*service.clock_, "bad_segments_not_logged"),
      turn(service.own_thread_waiters_) {}

bool StandardPBService::ConnReader::SendError(uint32_t id, int code, std::string_view details) {
  if (auto err = conn->sendError(id, code, details)) {
    logger.Error("sendError error", mlog::Err(err));
    return false;
  }
  return true;
}

void StandardPBService::HandleConn(std::shared_ptr<ConnTask> task) {
  metric_connects_->Add(1);
  metric_current_connections_->Add(1);
  open_connections_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<ConnReader> reader;
  try {
    reader = std::make_shared<ConnReader>(*this, task);
    reader->logger.Debug("new connection");
    if (auto* socket = task->transport->Socket()) socket->SetNoDelay(true);
  } catch (...) {
    LogServingException(logger_);
    task->transport->Close();
    metric_current_connections_->Add(-1);
    open_connections_.fetch_sub(1, std::memory_order_relaxed);
    Unregister(task->key);
    return;
  }
  ConnReader::AwaitBytes(reader);
}

void StandardPBService::ConnReader::AwaitBytes(const std::shared_ptr<ConnReader>& reader) {
  ConnReader& r = *reader;
  r.in.Settle([&] { return BytesWaiting(*r.task->transport); });
  // The deadline bounds the wait (mnet deadlines are wall-clock times of the real clock).
  r.task->transport->SetReadDeadline(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
      r.service.stale_connection_timeout_);
  r.task->transport->OnReadable([reader] { Resume(reader); });
}

namespace {

// An empty list of jobs with room, kept by each thread between the batches it serves: the held
// gets of the next frames go into it without growing a new list per batch. A batch holds at most
// kConnKnobs.max_held_gets.
struct HeldJobsSpare {
  using Type = std::vector<concurrency::WorkerPoolJob>;
  static constexpr size_t kMaxBytes = kConnKnobs.max_held_gets * sizeof(concurrency::WorkerPoolJob);
  static size_t Bytes(const Type& v) { return v.capacity() * sizeof(concurrency::WorkerPoolJob); }
};
using SpareJobs = mconc::ThreadSpare<HeldJobsSpare>;

// Empties the list and keeps its room as the thread's spare.
struct GiveBackJobs {
  std::vector<concurrency::WorkerPoolJob>& jobs;
  ~GiveBackJobs() {
    jobs.clear();
    SpareJobs::Give(std::move(jobs));
  }
};

}  // namespace

void StandardPBService::ConnReader::Resume(const std::shared_ptr<ConnReader>& reader) {
  // Whatever this connection's work throws (an allocation failure above all) ends this
  // connection alone: nothing of it may reach the thread's end, which would end the process.
  std::vector<concurrency::WorkerPoolJob> here;
  const GiveBackJobs give_back{here};
  size_t served = 0;   // of `here`: the jobs past this one have not reached the pool
  bool waits = false;  // the reader waits in the poller again: its end comes from there
  // This thread's turn (reader->turn) while it serves and then waits for the next frames
  // itself; 0 when it does not. Released before the reader may pass to another thread, which
  // may end the connection and with it the service; a slow get hands it on (HandOffReading).
  mnet::ReadTurn::Ticket turn = 0;
  // Hands the reading to the poller when a get served in this thread's turn is slow.
  struct HandOff final : concurrency::BatchStallHook {
    const std::shared_ptr<ConnReader>& reader;
    const mnet::ReadTurn::Ticket turn;
    HandOff(const std::shared_ptr<ConnReader>& r, mnet::ReadTurn::Ticket t) : reader(r), turn(t) {}
    void Stalled() noexcept override { HandOffReading(reader, turn); }
  };
  try {
    // The poller said the socket is readable: one read at once, more while bytes are waiting.
    int reads = 0;
    while (reader->ReadWhatArrived(&reads)) {
      // Taken before the reader waits again: from then on another thread may read.
      ConnTask& task = *reader->task;
      const bool serve_first = std::exchange(reader->serve_first, false);
      here.swap(reader->serve_here);
      if (reader->serve_here.capacity() == 0) reader->serve_here = SpareJobs::Take();
      served = 0;
      // Without a wait in the poller no other thread would read this connection until the held
      // gets are done (serve_first): then they go to the pool's workers, and the reader reads on.
      // Or this thread serves them and then waits a moment for the next frames itself (the
      // reader's ladder, mnet::kReaderLadder); a slow get hands the reading to the poller
      // meanwhile.
      turn = serve_first ? 0 : reader->BeginOwnThreadWait();
      if (!serve_first && turn == 0) {
        AwaitBytes(reader);
        waits = true;
      }
      // The reader stays this thread's while it serves the gets it read.
      if (!waits && !here.empty()) reader->stage.Move(ConnStage::kServing);
      if (!here.empty()) {
        // What this thread did with the reader is seen by whoever takes the reading over.
        if (turn != 0) reader->turn.Serving(turn);
        HandOff hand_off(reader, turn);
        reader->ServeHeldGets(here, serve_first, &served, turn != 0 ? &hand_off : nullptr);
      }
      here.clear();
      if (waits) return;
      if (turn != 0 && !reader->turn.Served(turn)) {
        // A slow get handed the reading to the poller: the reader is no longer this thread's.
        turn = 0;
        waits = true;
        return;
      }
      if (reader->stage.stage() == ConnStage::kServing) reader->stage.Move(reader->stage.Back());
      if (turn != 0) {
        const bool arrived = mnet::ReadableWithin(*task.transport, mnet::kConnWait.own_thread_wait);
        reader->turn.Release(std::exchange(turn, 0));
        if (!arrived) {
          AwaitBytes(reader);
          waits = true;
          return;
        }
        reads = 0;  // bytes have arrived: one read at once, as after the poller's word
      }
    }
    // The reader has ended, but the gets it read before are counted in flight and are served
    // like any other; the connection closes once they are done.
    if (!reader->serve_here.empty()) {
      here = std::exchange(reader->serve_here, {});
      served = 0;
      reader->ServeHeldGets(here, false, &served);
      here.clear();
    }
  } catch (...) {
    // The requests already handed on still use the connection: closing the transport ends
    // those that wait on the peer, and the connection goes once they have all returned.
    LogServingException(reader->logger);
    reader->task->transport->Close();
    // Handed to the poller while serving: the reader is its now, and so is the end.
    if (!reader->turn.Release(std::exchange(turn, 0))) waits = true;
    // Gets that were to run here have been counted in flight: they end refused.
    if (!waits && here.empty()) {
      here = std::exchange(reader->serve_here, {});
      served = 0;
    }
    for (size_t i = served; i < here.size(); ++i) {
      if (here[i].Dropped) NoThrow(here[i].Dropped);
    }
    if (waits) return;
  }
  End(reader);
}

mnet::ReadTurn::Ticket StandardPBService::ConnReader::BeginOwnThreadWait() {
  if (stage.stage() == ConnStage::kPreamble) return 0;
  const auto conns = static_cast<size_t>(service.open_connections_.load(std::memory_order_relaxed));
  if (mnet::ChooseWait(mnet::kReaderLadder, *task->transport, conns) !=
      mnet::WaitPlace::kOwnThread) {
    return 0;
  }
  return turn.Keep();
}

void StandardPBService::ConnReader::HandOffReading(const std::shared_ptr<ConnReader>& reader,
                                                   mnet::ReadTurn::Ticket turn) noexcept {
  // The serving thread waits no more; the connection cannot end while its batch runs.
  if (!reader->turn.HandOff(turn)) return;
  try {
    reader->stage.Move(ConnStage::kHandedOff);
    AwaitBytes(reader);
  } catch (...) {
    // Nobody would read the connection again: it ends, through a reader that finds it closed.
    LogServingException(reader->logger);
    reader->task->transport->Close();
    NoThrow([&] { mnet::Poller::Shared().Dispatch([reader] { Resume(reader); }); });
  }
}

void StandardPBService::ConnReader::ServeHeldGets(std::vector<concurrency::WorkerPoolJob>& jobs,
                                                  bool hand_on, size_t* served,
                                                  concurrency::BatchStallHook* stall) {
  concurrency::WorkerPool& pool = conn->getWorkers();
  // The batch's replies are written once the batch is done, which its count in flight keeps the
  // connection for.
  task->HoldOp();
  {
    pbServiceConn::ReplyBatch batch(*conn);
    if (hand_on) {
      for (concurrency::WorkerPoolJob& job : jobs) {
        ++*served;  // the pool's from here on
        pool.AddJob(std::move(job));
      }
    } else {
      pool.RunHere(jobs, served, stall);
    }
  }
  task->EndOp();
}

bool StandardPBService::ConnReader::ReadWhatArrived(int* reads) {
  // The poller reads on where a slow get's thread left the stream.
  if (stage.stage() == ConnStage::kHandedOff) stage.Move(stage.Back());
  if (stage.stage() == ConnStage::kPreamble) {
    auto whole = in.Fill(pb::kPreambleSize, service.stale_connection_timeout_, reads);
    if (!whole) {
      service.metric_bytes_in_->Add(static_cast<double>(in.Have()));
      logger.Error("error receiving preamble", mlog::Err(whole.error()));
      return false;
    }
    if (!*whole) return true;
    service.metric_bytes_in_->Add(static_cast<double>(pb::kPreambleSize));
    if (!AnswerPreamble(in.Take(pb::kPreambleSize).first<pb::kPreambleSize>())) return false;
    conn = std::make_unique<pbServiceConn>(task->transport, conn_id, service.metric_bytes_out_,
                                           service.metric_segments_out_,
                                           service.get_worker_pool_size_, service.logger_,
                                           *service.clock_, service.threads_, &task->watch);
    conn->getWorkers().Run();
    stage.Move(ConnStage::kFrameLength);
  }
  for (;;) {
    if (stage.stage() == ConnStage::kFrameLength) {
      // Held gets count in flight: past the bound the reader would wait for them forever.
      const size_t held = serve_here.size();
      if (held > 0 &&
          (held >= kConnKnobs.max_held_gets || task->Full(kConnKnobs.max_requests_in_flight))) {
        // Once they are served the reader reads on, a read only while bytes are waiting.
        serve_first = true;
        *reads = std::max(*reads, 1);
        return true;
      }
      auto whole = in.Fill(pb::kFrameHeaderSize, service.stale_connection_timeout_, reads);
      if (!whole) {
        service.metric_bytes_in_->Add(static_cast<double>(in.Have()));
        const merrors::Error& err = whole.error();
        if (service.shutdown_.IsSet()) {
          logger.Debug("shutdown signal received, closing connection");
        } else if (err == merrors::ErrEOF) {
          logger.Debug("disconnect due to received EOF");
        } else {
          logNetworkError(logger, "error reading size preamble", err);
        }
        return false;
      }
      if (!*whole) return true;
      service.metric_bytes_in_->Add(static_cast<double>(pb::kFrameHeaderSize));
      auto size = pb::DecodeFrameHeader(in.Take(pb::kFrameHeaderSize).first<pb::kFrameHeaderSize>(),
                                        kMaxSegmentSize);
      if (!size) {
        logger.Error("error reading size preamble", mlog::Err(size.error()));
        return false;
      }
      body_size = *size;
      stage.Move(ConnStage::kFrameBody);
    }
    stage.Expect(ConnStage::kFrameBody);
    auto whole = in.Fill(body_size, service.stale_connection_timeout_, reads);
    if (!whole) {
      if (service.shutdown_.IsSet()) {
        logger.Debug("shutdown signal received, closing connection");
      } else {
        logger.Error("error reading request", mlog::Err(whole.error()));
      }
      return false;
    }
    if (!*whole) return true;
    const uint32_t size = body_size;
    stage.Move(ConnStage::kFrameLength);
    service.metric_bytes_in_->Add(static_cast<double>(size));
    service.metric_segments_in_->Add(1);
    const std::span<const uint8_t> frame = in.Take(size);
    if (!HandleFrame(frame)) return false;
  }
}

bool StandardPBService::ConnReader::AnswerPreamble(
    std::span<const uint8_t, pb::kPreambleSize> bytes) {
  const pb::PreambleFields fields = pb::ParsePreamble(bytes);
  const pb::PreambleVerdict verdict =
      pb::JudgePreamble(fields, service.agent_cfg_->ProtobufTLSRequired, service.tls_);
  const pb::Preamble reply = pb::EncodePreambleReply(verdict.answer);
  auto written = task->transport->Write(reply);
  if (!written) {
    logger.Error("error sending preamble response", mlog::Err(written.error()));
    return false;
  }
  service.metric_bytes_out_->Add(static_cast<double>(*written));
  if (!verdict.ok()) {
    logger.Error("preamble failed", mlog::String("reason", verdict.reason),
                 mlog::String("preamble_name", fields.name),
                 mlog::Uint("preamble_version", fields.version));
    return false;
  }
  return true;
}

void StandardPBService::ConnReader::End(const std::shared_ptr<ConnReader>& reader) {
  ConnReader& r = *reader;
  if (r.stage.stage() != ConnStage::kPreamble) {
    // From here on the reader's last request may end the connection on its own thread.
    r.stage.Move(ConnStage::kDraining);
    // Whatever streamed request is still open can get no more segments.
    r.streams->CloseAll();
    if (const int64_t outstanding = r.task->Operations(); outstanding > 0) {
      NoThrow([&] {
        r.logger.Debug("Still have outstanding operations",
                       mlog::Int("operation count", outstanding));
      });
    }
    // No thread waits for the requests left: the one that ends last hands the connection to the
    // closer. It may be one of the connection's get workers, which the end waits for.
    if (!r.task->EndOnceIdle([reader] { reader->service.CloseLater(reader); })) return;
  }
  r.Finish();
}

void StandardPBService::CloseLater(std::shared_ptr<ConnReader> reader) {
  {
    mconc::MutexLock lock(closer_mu_);
    to_finish_.push_back(std::move(reader));
    if (std::exchange(closer_running_, true)) return;
  }
  // Counted before the connection it finishes is forgotten: the service outlives the closer.
  closer_task_.Add(1);
  mnet::Poller::Shared().Dispatch([this] {
    RunCloser();
    closer_task_.Done();  // last touch
  });
}

void StandardPBService::RunCloser() {
  for (;;) {
    std::shared_ptr<ConnReader> next;
    {
      mconc::MutexLock lock(closer_mu_);
      if (to_finish_.empty()) {
        closer_running_ = false;
        return;
      }
      next = std::move(to_finish_.front());
      to_finish_.pop_front();
    }
    next->Finish();
  }
}

void StandardPBService::ConnReader::Finish() {
  stage.Move(ConnStage::kEnded);
  if (conn) {
    NoThrow([&] { logger.Debug("All outstanding operations have finished"); });
    conn->getWorkers().Shutdown();
    // A worker still logs on its job's request logger after the job has handed its result
    // over; the connection (and whatever the loggers write to) must outlive that. No request
    // is left, so that is the workers' last bookkeeping.
    conn->getWorkers().ShutdownCompleteChan().Wait();
  }
  task->transport->Close();
  // Nothing of the connection may outlive its record in the service: once the last one is
  // gone, the service may be destroyed.
  streams->CloseAll();
  conn.reset();
  in.Release();
  service.metric_current_connections_->Add(-1);
  service.open_connections_.fetch_sub(1, std::memory_order_relaxed);
  service.Unregister(task->key);
}

void StandardPBService::RunRequest(ConnTask& task, pbServiceConn& conn,
                                   const pbServiceHandler& handler, const mlog::Logger& logger,
                                   Streams& streams, const Rpc::Segment& segment,
                                   google::protobuf::Message& payload,
                                   const std::optional<StreamQueue>& queue,
                                   const mlog::Logger* request_logger) {
  bool keep = false;
  try {
    std::optional<mlog::Logger> own;
    if (request_logger == nullptr) {
      request_logger = &own.emplace(logger.With(mlog::Uint("segment_id", segment.id())));
    }
    keep = handler(*request_logger, segment, payload, conn, queue ? &*queue : nullptr, shutdown_);
  } catch (...) {
    // The request ends like one whose handler asked for the connection to close.
    LogServingException(logger);
  }
  if (keep) {
    logger.Debug("payload fully received and handled");
  } else {
    logger.Debug("error handling payload, disconnecting");
    conn.AwaitWritten();
    task.transport->Close();
  }
  // The last request of a stopping connection closes its transport as it ends.
  if (shutdown_.IsSet()) conn.AwaitWritten();
  if (queue) {
    // Whatever is still queued can no longer be used; closing the queue frees it and lets a
    // reader blocked on a hand-over go on.
    if (const size_t left = queue->Len(); left > 0) {
      logger.Debug(fmt::format("draining {} trailing segments (request is complete)", left));
    }
    streams.RemoveAndClose(segment.id(), *queue);
  }
  task.EndOp();  // last touch: the connection may be gone once the count reaches 0
}

void StandardPBService::RefuseRequest(ConnTask& task, pbServiceConn& conn,
                                      const mlog::Logger& logger, Streams& streams,
                                      const Rpc::Segment& segment,
                                      const std::optional<StreamQueue>& queue) {
  if (queue) streams.RemoveAndClose(segment.id(), *queue);
  try {
    task.refusals.Error(logger, "unable to start a thread for the request", [&] {
      return std::vector<mlog::Field>{mlog::Uint("segment_id", segment.id())};
    });
    if (auto err = conn.sendError(segment.id(), Rpc::Error::ERROR, "no thread for the request")) {
      logNetworkError(logger, "sendError error", err);
    }
  } catch (...) {
    LogServingException(logger);
    task.transport->Close();
  }
  task.EndOp();
}

bool StandardPBService::ConnReader::HandleFrame(std::span<const uint8_t> frame) {
  pbServiceConn& conn = *this->conn;
  const size_t size = frame.size();
  const uint32_t default_code_error = Rpc::Error::ERROR;

  // Most frames are gets: read in place, without the segment's copies of the request's bytes.
  if (std::optional<bool> viewed = HandleViewedGet(frame)) return *viewed;
  auto segment = std::make_shared<Rpc::Segment>();
  if (auto derr = pb::DecodeSegment(frame, segment.get())) {
    logger.Error("error unmarshaling request", mlog::Uint("size from preamble", size),
                 mlog::Uint("size of segment read", size), mlog::Err(derr));
    return false;
  }
  const uint32_t id = segment->id();

  if (!segment->has_payload()) {
    BadSegment("segment with no payload", size, [&] {
      return std::vector<mlog::Field>{
          mlog::String("segment", Clipped(segment->ShortDebugString()))};
    });
    if (!SendError(id, default_code_error, "segment with no payload")) return false;
    return true;
  }
  const std::string& type_url = segment->payload().type_url();

  if (type_url == TypeURLOf<Rpc::AuthRequest>()) {
    if (!service.AuthStep(conn, *segment, logger, &auth_expires)) return false;
    return true;
  }

  if (service.agent_cfg_->ProtobufAuthRequired && auth_expires < service.clock_->Now()) {
    if (!SendError(id, Rpc::Error::NOT_AUTHORIZED, "authorization required")) return false;
    return true;
  }

  if (auto queue = streams->moreSegmentsChanFor(id)) {
    const bool continues = segment->continues();
    std::shared_ptr<const Rpc::Segment> item = segment;
    bool sent = false;
    const int which = mconc::Select(mconc::Send(*queue, item, &sent),
                                    mconc::After(*service.clock_, kHandOverLimit));
    if (which == 0) {
      // Not sent: the request finished and closed its queue; the segment is dropped.
      if (sent && !continues) streams->RemoveAndClose(id, *queue);
      return true;
    }
    logger.Error("timed out queueing segment for processing", mlog::Uint("segment_id", id));
    streams->RemoveAndClose(id, *queue);
    return false;
  }

  auto row = service.payload_translators_.find(type_url);
  if (row == service.payload_translators_.end()) {
    if (type_url == TypeURLOf<Rpc::Chunk>()) return true;
    BadSegment("segment with an unknown payload type", size, [&] {
      return std::vector<mlog::Field>{mlog::String("type_url", Clipped(type_url))};
    });
    if (!SendError(id, Rpc::Error::NOT_IMPLEMENTED, "")) return false;
    return true;
  }
  if (service.shutdown_.IsSet()) {
    if (!SendError(id, default_code_error, "shutting down")) return false;
    return true;
  }
  logger.Debug("handling payload");
  std::shared_ptr<google::protobuf::Message> payload = row->second.payload();
  if (auto uerr = pb::UnpackPayload(*segment, payload.get())) {
    BadSegment("error unmarshaling payload", size, [&] {
      return std::vector<mlog::Field>{mlog::String("segment", Clipped(segment->ShortDebugString())),
                                      mlog::String("TypeUrl", Clipped(type_url)), mlog::Err(uerr)};
    });
    if (!SendError(id, default_code_error, "error unmarshaling payload: " + uerr.Text()))
      return false;
    return true;
  }
  return BeginAndDispatch(row->second, segment, payload);
}

namespace {

// A get read in place: its segment and request in one block.
struct ViewedGet {
  Rpc::Segment segment;
  CacheServer::GetRequest get;
};

// Up to a batch's worth of blocks of type T that a thread keeps for its own later use, freed by
// Drop. A thread reads a whole batch of gets (at most kConnKnobs.max_held_gets) before it serves
// and ends them, which takes more blocks of one size than the allocator's own per-thread cache
// holds; keeping one batch's worth bounds what an idle thread holds to a few tens of KiB.
template <class T, class Drop>
struct BatchOfBlocks {
  using Type = T;
  static constexpr size_t kMax = kConnKnobs.max_held_gets;
  static void Free(T* p) { Drop{}(p); }
};
template <class T, class Drop>
using ThreadSpares = mconc::ThreadSpareList<BatchOfBlocks<T, Drop>>;

// An allocator of single blocks that the thread freeing one keeps for its next allocations of
// that type (the shared blocks of a get's request and its job).
template <class T>
struct SpareBlockAllocator {
  using value_type = T;
  SpareBlockAllocator() = default;
  template <class U>
  explicit SpareBlockAllocator(const SpareBlockAllocator<U>&) {}

  struct Deallocate {
    void operator()(T* p) const { std::allocator<T>().deallocate(p, 1); }
  };
  using Spares = ThreadSpares<T, Deallocate>;

  T* allocate(size_t n) {
    if (n == 1) {
      if (T* p = Spares::Take()) return p;
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      Spares::Give(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  friend bool operator==(const SpareBlockAllocator&, const SpareBlockAllocator&) { return true; }
};

// A reused request keeps the room of its strings up to kConnKnobs.kept_string_bytes.
struct DeleteViewedGet {
  void operator()(ViewedGet* g) const { delete g; }
};
using SpareGets = ThreadSpares<ViewedGet, DeleteViewedGet>;

// Takes a block for a get, given back to the thread that ends the get once its last user lets
// go of it.
std::shared_ptr<ViewedGet> TakeViewedGet() {
  ViewedGet* g = SpareGets::Take();
  if (g == nullptr) g = new ViewedGet;
  return std::shared_ptr<ViewedGet>(
      g,
      [](ViewedGet* g) {
        if (g->get.nspace().capacity() > kConnKnobs.kept_string_bytes ||
            g->get.key().capacity() > kConnKnobs.kept_string_bytes) {
          delete g;
          return;
        }
        g->segment.Clear();
        SpareGets::Give(g);
      },
      SpareBlockAllocator<ViewedGet>());
}

}  // namespace

std::optional<bool> StandardPBService::ConnReader::HandleViewedGet(std::span<const uint8_t> frame) {
  pb::SegmentView view;
  if (!pb::ViewCanonicalSegment(frame, &view) || !view.has_payload ||
      view.type_url != TypeURLOf<CacheServer::GetRequest>()) {
    return std::nullopt;
  }
  // The checks that HandleFrame makes of a get before it dispatches one, in its order: any other
  // outcome than a dispatch is HandleFrame's to give, and so is a get behind an open stream.
  if (service.agent_cfg_->ProtobufAuthRequired && auth_expires < service.clock_->Now())
    return std::nullopt;
  if (!streams->Empty() || service.shutdown_.IsSet()) return std::nullopt;
  auto row = service.payload_translators_.find(TypeURLOf<CacheServer::GetRequest>());
  if (row == service.payload_translators_.end() || row->second.runs != Runs::kGetPool)
    return std::nullopt;
  // The segment and its request in one block; the segment carries what the get path reads of it.
  std::shared_ptr<ViewedGet> request = TakeViewedGet();
  if (!request->get.ParseFromArray(view.value.data(), static_cast<int>(view.value.size()))) {
    return std::nullopt;
  }
  request->segment.set_id(view.id);
  request->segment.set_continues(view.continues);
  logger.Debug("handling payload");
  return BeginAndDispatch(row->second, std::shared_ptr<Rpc::Segment>(request, &request->segment),
                          std::shared_ptr<google::protobuf::Message>(request, &request->get));
}

bool StandardPBService::ConnReader::BeginAndDispatch(
    const pbServicePayloadTranslator& row_v, const std::shared_ptr<Rpc::Segment>& segment,
    const std::shared_ptr<google::protobuf::Message>& payload) {
  const std::shared_ptr<ConnTask>& task_ptr = this->task;
  ConnTask& task = *task_ptr;
  const uint32_t id = segment->id();
  // Requests that do not run on the reader wait for a place: the reader does not read on
  // until one is free, so TCP pushes back on a client that sends faster than its requests
  // end. When streamed requests are open, the frames behind this one may be the pieces they
  // wait for: then the wait is bounded like a hand-over, and the connection ends when it
  // runs out.
  const int64_t limit = row_v.runs == Runs::kReader ? std::numeric_limits<int64_t>::max()
                                                    : kConnKnobs.max_requests_in_flight;
  std::optional<mconc::Event> give_up;
  mconc::Timer timer;
  if (task.Full(limit) && !streams->Empty()) {
    give_up.emplace();
    timer = service.clock_->AfterFunc(kHandOverLimit, [task_ptr, ev = *give_up] {
      ev.Set();
      task_ptr->Poke();
    });
  }
  const ConnTask::Begun begun = task.BeginOp(limit, give_up ? &*give_up : nullptr);
  timer.Stop();
  if (begun == ConnTask::Begun::kGaveUp) {
    logger.Error("timed out waiting for a request to end", mlog::Uint("segment_id", id));
    return false;
  }
  if (begun == ConnTask::Begun::kDraining) {
    // The service began stopping since the check above.
    if (!SendError(id, Rpc::Error::ERROR, "shutting down")) return false;
    return true;
  }
  std::optional<StreamQueue> queue;
  try {
    DispatchCounted(row_v, segment, payload, queue);
  } catch (...) {
    // The request never reached its handler: it ends here, and the reader's boundary closes
    // the connection.
    if (queue) streams->RemoveAndClose(id, *queue);
    task.EndOp();
    throw;
  }
  return true;
}

void StandardPBService::ConnReader::DispatchCounted(
    const pbServicePayloadTranslator& row_v, const std::shared_ptr<Rpc::Segment>& segment,
    const std::shared_ptr<google::protobuf::Message>& payload, std::optional<StreamQueue>& queue) {
  const std::shared_ptr<ConnTask>& task_ptr = this->task;
  ConnTask& task = *task_ptr;
  pbServiceConn& conn = *this->conn;
  const uint32_t id = segment->id();
  if (segment->continues()) {
    logger.Debug("segment has Continues", mlog::Uint("segment ID", id));
    const int64_t buffer = std::max<int64_t>(0, service.agent_cfg_->ProtobufPerStreamBuffer);
    queue.emplace(static_cast<size_t>(buffer));
    streams->Insert(id, *queue);
  }
  const pbServiceHandler& handler = row_v.payloadHandler;
  switch (row_v.runs) {
    case Runs::kReader:
      service.RunRequest(task, conn, handler, logger, *streams, *segment, *payload, queue);
      break;
    case Runs::kGetPool: {
      service.get_request_metrics_.requestsReceived->Add(1);
      // What the job's run and its refusal use, in one block that both point into.
      struct Call {
        StandardPBService& service;
        const std::shared_ptr<ConnTask> task;
        pbServiceConn& conn;
        const pbServiceHandler& handler;
        const mlog::Logger logger;
        const mlog::Logger request_logger;
        const std::shared_ptr<Streams> streams;
        const std::shared_ptr<Rpc::Segment> segment;
        const std::shared_ptr<google::protobuf::Message> payload;
        const std::optional<StreamQueue> queue;
      };
      auto call = std::allocate_shared<Call>(
          SpareBlockAllocator<Call>(), service, task_ptr, conn, handler, logger,
          logger.With(mlog::Uint("segment_id", id)), streams, segment, payload, queue);
      concurrency::WorkerPoolJob job;
      // The job's lines and the handler's share one request logger.
      job.Logger = call->request_logger;
      job.WorkFunction = [c = call.get()] {
        c->service.RunRequest(*c->task, c->conn, c->handler, c->logger, *c->streams, *c->segment,
                              *c->payload, c->queue, &c->request_logger);
      };
      job.Dropped = [c = call.get()] {
        c->service.RefuseRequest(*c->task, c->conn, c->logger, *c->streams, *c->segment, c->queue);
      };
      job.Keep = std::move(call);
      // The gets of what has arrived are served on this thread once the reader waits again
      // (another thread reads what comes meanwhile), saving a hand-over to a worker each and
      // writing their replies together. Not while a streamed request is open: the get may
      // follow a writer fed by this very connection.
      if (streams->Empty()) {
        serve_here.push_back(std::move(job));
      } else {
        conn.getWorkers().AddJob(std::move(job));
      }
      break;
    }
    case Runs::kOwnTask:
      if (!service.StartTask([&service = service, task_ptr, &conn, &handler, logger = logger,
                              streams = streams, segment, payload, queue] {
            service.RunRequest(*task_ptr, conn, handler, logger, *streams, *segment, *payload,
                               queue);
          })) {
        service.RefuseRequest(task, conn, logger, *streams, *segment, queue);
      }
      break;
  }
}

}  // namespace vellicor::pbservice
