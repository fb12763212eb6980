// StandardPBService::ConnReader: one accepted cache-protocol connection as its reader serves
// it, from the preamble to its end, and the read loop that moves it through its stages
// (conn_stage.h, whose table says which thread holds it in each).
//
// The poller wakes Resume once bytes have arrived; it reads what has arrived (ReadWhatArrived:
// the preamble, then each frame's length and body), handles each whole frame (HandleFrame) and
// serves the gets of what it read (ServeHeldGets), then waits in the poller again (AwaitBytes),
// or a moment on its own thread (BeginOwnThreadWait). A slow get hands the reading to the poller
// meanwhile (HandOffReading). Once the reader ends, the connection ends when its last request
// does (End, then the service's closer and Finish), with no thread waiting for it.
//
// Thread-safety: one thread at a time reads the connection and holds all but `task`'s shared
// parts; the requests it dispatched use `conn`, `streams` and `logger` from their own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/concurrency/worker_pool.h"
#include "internal/pbservice/conn.h"
#include "internal/pbservice/conn_stage.h"
#include "internal/pbservice/conn_task.h"
#include "internal/pbservice/frame_reader.h"
#include "internal/pbservice/service.h"
#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn_wait.h"
#include "pkg/pb/wire.h"

namespace vellicor::pbservice {

struct StandardPBService::ConnReader {
  ConnReader(StandardPBService& service, std::shared_ptr<ConnTask> t);
  // Whatever streamed request is still open can get no more segments.
  ~ConnReader() { streams->CloseAll(); }
  ConnReader(const ConnReader&) = delete;
  ConnReader& operator=(const ConnReader&) = delete;

  // Waits in the poller for the connection's next bytes, then Resume.
  static void AwaitBytes(const std::shared_ptr<ConnReader>& reader);
  // Reads and serves what has arrived, until the reader waits in the poller again or ends.
  static void Resume(const std::shared_ptr<ConnReader>& reader);
  // While the service holds few plain connections (mnet::kReaderLadder), the thread that read a
  // connection's frames serves their gets and then waits a moment for the next frames itself
  // (mnet::kConnWait.own_thread_wait; at most reader_own_thread_waiters threads at once) before
  // the connection waits in the poller again: a client that sends its next request as soon as
  // it has the reply then costs one poll of its socket, no re-arm of the poller's registration
  // and no other thread woken. A get that runs longer than mnet::kConnWait.slow_batch hands the
  // reading to the poller (HandOffReading), so the frames behind it are read meanwhile. The
  // ticket of this thread's turn (mnet::ReadTurn), or 0 when it is not to wait.
  mnet::ReadTurn::Ticket BeginOwnThreadWait();
  // From the stall watch, while the thread of turn `turn` serves a slow get: the poller reads
  // the connection from now on, unless that thread has taken the reading back already.
  static void HandOffReading(const std::shared_ptr<ConnReader>& reader,
                             mnet::ReadTurn::Ticket turn) noexcept;
  // Reads what has arrived and handles every whole frame (the preamble first); true when the
  // reader waits for more bytes or has stopped to serve its held gets first (serve_first),
  // false when it has ended. `*reads` counts the reads since the poller said the socket is
  // readable (FrameReader::Fill).
  bool ReadWhatArrived(int* reads);
  // Runs held gets on this thread through the connection's pool (WorkerPool::RunHere: workers
  // take over what a slow one holds up; `stall` runs when one is slow), or each on a worker
  // when `hand_on`, their small replies written together at the end; `*served` counts the jobs
  // handed to the pool.
  void ServeHeldGets(std::vector<concurrency::WorkerPoolJob>& jobs, bool hand_on, size_t* served,
                     concurrency::BatchStallHook* stall = nullptr);
  // Answers the preamble; false when the connection ends.
  bool AnswerPreamble(std::span<const uint8_t, pb::kPreambleSize> bytes);
  // The end of a connection whose reader has ended: Finish at once when no request is left,
  // else once the last one has ended (the service's CloseLater), with no thread waiting
  // meanwhile.
  static void End(const std::shared_ptr<ConnReader>& reader);
  // Stops the get pool of a connection with no request left, closes it and has the service
  // forget it.
  void Finish();
  // Handles one frame's body; false when the reader ends.
  bool HandleFrame(std::span<const uint8_t> frame);
  // HandleFrame for a get in the form writers produce, read in place; none when HandleFrame must
  // read the frame itself (another kind, another form, or another outcome than a dispatch).
  std::optional<bool> HandleViewedGet(std::span<const uint8_t> frame);
  // Counts a decoded request in flight, waiting for a place as its row says, and dispatches it;
  // false when the reader ends.
  bool BeginAndDispatch(const pbServicePayloadTranslator& row,
                        const std::shared_ptr<Rpc::Segment>& segment,
                        const std::shared_ptr<google::protobuf::Message>& payload);
  // Starts a request already counted in flight where its row runs it.
  void DispatchCounted(const pbServicePayloadTranslator& row,
                       const std::shared_ptr<Rpc::Segment>& segment,
                       const std::shared_ptr<google::protobuf::Message>& payload,
                       std::optional<StreamQueue>& queue);

  // The line of a bad segment: its fields and its length.
  template <class Fields>
  void BadSegment(std::string_view message, size_t size, const Fields& fields) {
    bad_segment_log.Error(logger, message, [&] {
      std::vector<mlog::Field> out = fields();
      out.push_back(mlog::Uint("segment_size", size));
      return out;
    });
  }
  // An error reply of the reader's own; false when it could not be written.
  bool SendError(uint32_t id, int code, std::string_view details);

  StandardPBService& service;
  const std::shared_ptr<ConnTask> task;
  const uint32_t conn_id;
  const mlog::Logger logger;
  StageKeeper stage;
  FrameReader in;
  uint32_t body_size = 0;               // in kFrameBody: the length word read
  std::unique_ptr<pbServiceConn> conn;  // once the preamble passed
  // The stream queues of the open streamed requests.
  const std::shared_ptr<Streams> streams;
  mconc::TimePoint auth_expires{};
  LimitedLog bad_segment_log;
  // Gets of the frames read so far, to serve on the reader's thread once it has read what
  // arrived (at most kConnKnobs.max_held_gets), counted in flight.
  std::vector<concurrency::WorkerPoolJob> serve_here;
  // Set when the reader stopped at that bound with frames still to read: the held gets go to
  // the pool's workers, and the reader reads on without waiting in the poller.
  bool serve_first = false;
  // Who reads the connection next while the thread that read it serves the gets it read with
  // the connection armed nowhere and then waits for the next frames itself: that thread once
  // the gets are served, or the poller when the stall watch finds a get slow (HandOffReading).
  // So exactly one thread reads at a time.
  mnet::ReadTurn turn;
};

}  // namespace vellicor::pbservice
