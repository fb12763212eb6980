// pbServiceConn: one accepted cache protocol connection that passed the preamble, as its
// handlers see it, and the connection-level helpers of the service.
//
// Every frame after the preamble is written through Send, whole (length word and body in one
// writev), so frames of concurrent requests never interleave. No sender waits for the peer on a
// thread: what the socket does not take at once waits in the connection's outbox, which the
// poller drains as the socket has room (mnet TryWritev / OnWritable). A sender that finds the
// outbox past ReplyBounds::outbox_high waits for it to drain below outbox_low, unless it is a get
// that can wait as a parked step (Park) instead, holding no thread. One sender at a time holds the
// write turn; a small frame sent while another sender holds it is left to that one, which writes
// every frame left to it before it gives the turn up: replies of many requests go out in one
// writev, and their senders go on without waiting for the turn. A large frame (or one past the
// bound of bytes left waiting) waits for the turn. Frames of one request keep their order.
// A thread that serves several requests back to back holds a ReplyBatch: its small frames wait
// in it and go out together in one writev once it is done (or ahead of its first large frame).
// Handlers never close the connection themselves; they return false to have it closed.
// The connection's input side is frame_reader.h, its read gate read_gate.h, its stages
// conn_stage.h and its bounds knobs.h.
//
// Thread-safety: Send, sendError and the accessors may be called from any task of the
// connection. `rank` is written by the reader only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/concurrency/worker_pool.h"
#include "internal/pbservice/knobs.h"
#include "pkg/mconc/mutex.h"
#include "pkg/merrors/error.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace Rpc {
class Segment;
}  // namespace Rpc
namespace vellicor::i15n {
class Counter;
class Counters;
}  // namespace vellicor::i15n

namespace vellicor::pbservice {

// What every connection of the process keeps for replies its peer has not taken yet; one record
// for the process, so that a few peers that never read cost a bounded part of it whatever their
// number of connections. The per-connection bounds of the get pool (ProtobufGetWorkerPoolSize
// workers, a queue of kConnKnobs.get_queue) and of requests in flight stay as they are beside it,
// and so does the bound of get workers of all connections together (WorkerPool::ProcessLimit).
//
// A client that sends gets and does not read their replies holds no thread and few files while
// it stalls: what its socket does not take waits in the outbox, and past outbox_high a get waits
// park_after on its worker, then parks: before it opens its value, or between pieces of it.
// Its parked gets take turns of turn_bytes, as many values at once as it has get workers, so a
// small value is not held behind large ones.
// While gets are parked and the outbox has not drained to outbox_low the connection is not
// read, so the client's further requests wait in its own socket; it is read again once the peer
// has taken the outbox down to outbox_low or the last parked get has ended. Past
// parked_open_files a parked get that opens the entry again ends its reply with an error when
// the entry has changed meanwhile. The write time-out still drops such a connection once it
// takes no byte for that long (bench/burst).
struct ReplyBounds {
  // Bytes of replies a connection keeps beyond what its socket holds before gets wait parked
  // (and other senders wait) ...
  size_t outbox_high = 256 * 1024;
  // ... until the peer has taken it down to this.
  size_t outbox_low = 64 * 1024;
  // How long a get that finds the outbox past outbox_high waits on its thread for the peer to
  // take it down to outbox_low before it parks: a peer that reads keeps pace within it, and its
  // get goes on without the hand-over to another thread (kelp_bench "get 1 MiB, 1 conn").
  mconc::Duration park_after = std::chrono::milliseconds(5);
  // Bytes of its value a parked get sends in one turn while other parked gets of its connection
  // wait for theirs: the values under way take turns, so a small one is not held behind large
  // ones.
  size_t turn_bytes = 256 * 1024;
  // Value files that parked gets of all connections keep open to go on from where they are;
  // past it a parked get closes its file and opens the entry again when its turn comes.
  int64_t parked_open_files = 256;

  // The process's record; tests may change it before connections are made.
  static ReplyBounds& Process();
};

// What the connection's record in the service counts on a connection's behalf: work that keeps
// the connection open without a request thread (replies waiting in the outbox), and requests that
// wait parked, holding nothing but their request, which the bound of requests in flight leaves
// out.
class ConnHolds {
 public:
  virtual void HoldOp() = 0;
  virtual void EndOp() = 0;
  virtual void ParkedOps(int64_t delta) = 0;

 protected:
  ~ConnHolds() = default;
};

// The frame write under way on a connection, as a watcher sees it: a connection whose peer takes
// no bytes for the write time-out is dropped, which fails that write and every one queued behind
// it, and so frees the requests that wait to reply. A write under way is the outbox holding
// bytes; each piece the peer takes starts it afresh.
class WriteWatch {
 public:
  // Set once, by the record that owns the watch, before the connection is served.
  void set_holds(ConnHolds* holds) { holds_ = holds; }
  ConnHolds* holds() const { return holds_; }
  // Called by the writer, with the connection's write lock held.
  void Begin(mconc::TimePoint now) {
    seq_.fetch_add(1, std::memory_order_relaxed);
    started_ns_.store(now.time_since_epoch().count(), std::memory_order_release);
  }
  void End() { started_ns_.store(0, std::memory_order_release); }
  // Called by one watcher, once a look: true when one and the same write was under way at the
  // previous look too and began at least `limit` before `now`. Asking for the previous look
  // keeps a write that merely began just before the clock moved from counting as stalled.
  bool Stalled(mconc::TimePoint now, mconc::Duration limit);

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> started_ns_{0};  // 0: no write under way
  // The watcher's own.
  uint64_t seen_seq_ = 0;
  bool seen_ = false;
  ConnHolds* holds_ = nullptr;
};

class pbServiceConn {
 public:
  pbServiceConn(std::shared_ptr<mnet::Conn> conn, uint32_t conn_id,
                std::shared_ptr<i15n::Counter> bytes_out,
                std::shared_ptr<i15n::Counter> segments_out, int64_t get_workers,
                mlog::Logger logger, mconc::Clock& clock, mconc::TaskPool* threads = nullptr,
                WriteWatch* watch = nullptr);

  // Writes one frame holding `segment`. Fails with "error marshaling segment: %s\n%v", writing
  // nothing, when the segment cannot be encoded; otherwise returns the write's error.
  merrors::Error Send(const Rpc::Segment& segment);
  // Sends Segment{id, payload} (continues as given); "proto.Marshal error: %s" when the payload
  // cannot be encoded.
  merrors::Error SendPayload(uint32_t id, const google::protobuf::Message& payload,
                             bool continues = false);
  // SendPayload of `payload` with `piece` as its bytes field `piece_field` (left empty in
  // `payload`), the same bytes on the wire, but the piece is written straight from the caller's
  // buffer: one writev of the frame's head, the piece and the rest of the frame. With `owner`
  // (which keeps the piece's bytes valid), a frame kept in a ReplyBatch keeps `owner` instead of a
  // copy of the piece, until the batch is written.
  merrors::Error SendPiece(uint32_t id, const google::protobuf::Message& payload, int piece_field,
                           std::string_view piece, bool continues,
                           std::shared_ptr<const void> owner = nullptr);
  // SendPiece of the `size` bytes at `offset` of the open file `fd`: on a plain socket with
  // nothing waiting in the outbox the file's bytes go from the page cache to the socket
  // (sendfile), never read here; what the socket does not take at once, or every byte on any
  // other transport, is read from the file into the outbox. Fails as SendPiece does, and when
  // the file holds fewer bytes than asked (the connection is then broken: part of the frame may
  // have gone out).
  merrors::Error SendFilePiece(uint32_t id, const google::protobuf::Message& payload,
                               int piece_field, int fd, int64_t offset, size_t size,
                               bool continues);
  // Sends an `Rpc.Error` with the code and details under `id`.
  merrors::Error sendError(uint32_t id, int code, std::string_view details);
  // Returns once every frame sent so far has been written (or its write has failed): before
  // the transport is closed on purpose. The calling thread's ReplyBatch of this connection, if
  // any, is written first.
  void AwaitWritten();
  ~pbServiceConn();

  // True while replies wait in the outbox past ReplyBounds::outbox_high: a get then parks
  // rather than read more of its value.
  bool Backlogged() const;
  // True once a write has failed: every later send fails, and parked gets end at their turn.
  bool Broken() const;
  // Backlogged, after waiting up to ReplyBounds::park_after on this thread for the outbox to
  // drain to outbox_low (real time: it bounds how long a thread is held).
  bool StillBacklogged();
  // True while parked steps wait their turn: a new get parks with them before it opens
  // anything, so that a backed-up connection opens no more files than its turns hold.
  bool HasParked();
  // Parks `step`, to be run on a task of its own once the outbox has drained to
  // ReplyBounds::outbox_low (or a write has failed). `step` returns true when it is done, false
  // when it must wait again. The steps of values under way (`under_way`: the rest of a value
  // whose first piece has gone out) take turns, each going behind the others when it waits
  // again; a get that has opened nothing waits in arrival order until fewer values than the
  // connection's get workers are under way, and then joins the turns. Steps run one at a time,
  // so a connection's parked gets hold at most one thread.
  void Park(std::function<bool()> step, bool under_way);
  // For a get that sends its value piece by piece, `sent` bytes of it so far in this turn:
  // whether to park the rest now. In a parked step's turn, once it has sent
  // ReplyBounds::turn_bytes, or the outbox is backed up, while other parked steps wait for
  // theirs; otherwise when StillBacklogged.
  bool TurnOver(size_t sent);
  // The connection's record in the service, or null for a connection served without one.
  ConnHolds* holds() const { return watch_ != nullptr ? watch_->holds() : nullptr; }
  // Marks the calling thread as one that parks rather than waits for room (ParkableScope).
  struct ParkableScope {
    ParkableScope();
    ~ParkableScope();
    ParkableScope(const ParkableScope&) = delete;
    ParkableScope& operator=(const ParkableScope&) = delete;

   private:
    const bool outer_;
  };

  // Held by a thread while it serves several requests of the connection back to back: the small
  // frames it sends meanwhile are kept and written together when the batch ends (their Send
  // reports success at once, as for a frame left to the sender in turn), or ahead of a large
  // frame, or once kConnKnobs.left_bytes_limit bytes wait. When that write fails the transport is
  // closed, since the replies it held are lost. A piece sent with its owner is not copied: the
  // batch writes it from the owner's bytes, which it keeps until the write is done. One batch per
  // thread at a time; the connection must outlive it.
  class ReplyBatch {
   public:
    explicit ReplyBatch(pbServiceConn& conn);
    ~ReplyBatch();
    ReplyBatch(const ReplyBatch&) = delete;
    ReplyBatch& operator=(const ReplyBatch&) = delete;

    // The room a batch keeps its frames in; a thread's last batch leaves it to the next one.
    struct Room {
      // A part of the frames, in order: bytes of `frames` (`data` null) or an owner's bytes.
      struct Part {
        const uint8_t* data;
        size_t offset;  // in `frames`, when `data` is null
        size_t size;
      };
      std::string frames;  // the bytes copied in
      std::vector<Part> parts;
      std::vector<std::shared_ptr<const void>> owners;
      size_t bytes = 0;  // of all parts

      void Copy(mnet::ConstBytes b);
      void Refer(mnet::ConstBytes b);
      // Appends the parts as buffers to write; valid until the room changes.
      void AppendTo(std::vector<mnet::ConstBytes>& bufs) const;
      void Clear();
    };

   private:
    friend class pbServiceConn;
    // The thread's spare room (mconc::ThreadSpare).
    struct RoomSpare;
    // Writes what is kept, if anything.
    void Flush();

    pbServiceConn& conn_;
    ReplyBatch* const outer_;
    Room room_;
    uint64_t count_ = 0;
  };

  // The counter of `family` labelled with `method` and `code`, looked up by its labels once per
  // connection and `family`.
  i15n::Counter& RequestCounter(i15n::Counters& family, std::string_view method, int32_t code);

  uint8_t rank() const { return rank_.load(std::memory_order_relaxed); }
  void set_rank(uint8_t rank) { rank_.store(rank, std::memory_order_relaxed); }
  uint32_t connID() const { return conn_id_; }
  concurrency::WorkerPool& getWorkers() { return get_workers_; }
  mnet::Conn& conn() { return *conn_; }
  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  // A frame comes in at most this many parts (head, piece, tail).
  static constexpr size_t kMaxFrameParts = 3;

  // Marks the connection broken by `err`, which every later put returns; returns it.
  merrors::Error BreakLocked(merrors::Error err) REQUIRES(lock_);
  // Writes the frame of an encoded segment.
  merrors::Error SendBody(std::string_view body);
  // Writes one whole frame given in parts (length word first), or leaves it to the sender in
  // turn, and counts it once written. `owner`, when given, keeps the bytes of
  // `parts[owned_part]` valid: a batch keeps it instead of copying them.
  merrors::Error SendFrame(std::span<const mnet::ConstBytes> parts, size_t owned_part = 0,
                           std::shared_ptr<const void> owner = nullptr);
  // With the turn held: writes `parts` (the frames of `frames`, behind `batch`'s kept frames
  // when given) behind the frames left so far, then whatever is left meanwhile, until nothing
  // is; gives up the turn. `batch` is emptied.
  merrors::Error WriteInTurn(std::span<const mnet::ConstBytes> parts, uint64_t frames = 1,
                             ReplyBatch* batch = nullptr);
  // The calling thread's batch of this connection, or null.
  ReplyBatch* BatchOfThisThread();
  // With the turn held: hands `bufs` to the transport, or queues them in the outbox behind what
  // waits there; the error of a failed write, which every later put returns.
  merrors::Error PutLocked(std::span<const mnet::ConstBytes> bufs) REQUIRES(lock_);
  // From the poller: writes what the socket takes of the outbox; runs parked steps once it has
  // drained enough.
  void Drain();
  // Waits until the outbox is below outbox_low (or failed); for senders that cannot park.
  void AwaitRoom();
  // Starts RunParked on a task, or on this thread when `here`, holding the connection for it.
  void StartParked(bool here = false);
  // Runs parked steps while the outbox has room.
  void RunParked();
  // Whether parked steps may run now.
  bool RoomLocked() const REQUIRES(out_mu_);
  // The parked steps of values under way that take turns at most.
  size_t MaxUnderWay();
  // Whether parked steps wait for their turn.
  bool ParkedLocked() const REQUIRES(out_mu_) { return !turns_.empty() || !parked_.empty(); }
  // The read gate's state, numbered in the order decided (GatedConn::Set).
  struct GateStep {
    bool shut = false;
    uint64_t seq = 0;
  };
  // Wherever the parked steps or the outbox's room have changed (a park, the end of a run, a
  // drain while steps are left): the one place that decides the gate. Shut while parked steps
  // are left and the outbox is past ReplyBounds::outbox_low; open once none is left, or once the
  // peer has taken the outbox down to outbox_low. The drain's open is needed on its own: a peer
  // that reads has its next request read while the last parked step still finishes (sends its
  // last piece, ends its request, hands its thread back), instead of after it; with the gate held
  // shut until then, kelp_bench "get 1 MiB, 1 conn" fell to about 0.7 of the rate with it
  // (bench/kelp/README.md).
  GateStep GateLocked() REQUIRES(out_mu_);
  // After out_mu_ is let go: applies `step` to the gate, if the transport has one.
  void SetGate(GateStep step) EXCLUDES(out_mu_);

  // The write turn: held across the writes of the turn.
  mconc::Mutex lock_ ACQUIRED_BEFORE(left_mu_, out_mu_);
  mconc::Mutex left_mu_;  // nothing is called under it
  bool in_turn_ GUARDED_BY(left_mu_) =
      false;                               // a sender holds the turn and will write what is left
  std::string left_ GUARDED_BY(left_mu_);  // frames left to the sender in turn, back to back
  uint64_t left_frames_ GUARDED_BY(left_mu_) = 0;
  // The outbox. Guarded by out_mu_ (bytes added or taken with the turn held too); nothing is
  // called under it.
  mutable mconc::Mutex out_mu_;
  mconc::CondVar room_;  // the outbox drained below outbox_low, or failed
  // Bytes the socket has not taken, from out_at_ on. Not marked: written under both lock_ and
  // out_mu_ and read under either, which the analysis cannot say.
  std::string out_;
  size_t out_at_ = 0;
  bool draining_ GUARDED_BY(out_mu_) = false;  // a wait for the socket's room is armed
  // Drain calls past their first look at the outbox, and the record's ends they owe: the last of
  // them to finish ends the record's hold (or lets the destructor go on), so no Drain still
  // touches the connection once it may be gone.
  int drains_running_ GUARDED_BY(out_mu_) = 0;
  int ends_owed_ GUARDED_BY(out_mu_) = 0;
  merrors::Error out_err_ GUARDED_BY(out_mu_);  // a write failed: the connection is broken
  // Parked steps of values under way, in the order of their turns; and gets parked before they
  // opened anything, in arrival order, until they join the turns.
  std::deque<std::function<bool()>> turns_ GUARDED_BY(out_mu_);
  std::deque<std::function<bool()>> parked_ GUARDED_BY(out_mu_);
  // A task runs parked steps, or waits for room to.
  bool parked_running_ GUARDED_BY(out_mu_) = false;
  uint64_t gate_seq_ GUARDED_BY(out_mu_) = 0;  // of the gate's last decision (GateLocked)
  std::atomic<size_t> out_bytes_{0};           // out_.size() - out_at_, read without the lock
  std::atomic<bool> failed_{false};            // out_err_ is set, read without the lock
  const std::shared_ptr<mnet::Conn> conn_;
  const uint32_t conn_id_;
  std::atomic<uint8_t> rank_{0};
  mconc::Clock& clock_;
  WriteWatch* const watch_;  // may be null
  const std::shared_ptr<i15n::Counter> metric_bytes_out_;
  const std::shared_ptr<i15n::Counter> metric_segments_out_;
  concurrency::WorkerPool get_workers_;
  struct LabelledCounter {
    i15n::Counters* family;
    std::string method;
    int32_t code;
    std::shared_ptr<i15n::Counter> counter;
  };
  mconc::Mutex counters_mu_;  // nothing is called under it but the look-up
  std::vector<LabelledCounter> counters_ GUARDED_BY(counters_mu_);
};

// Logs `message` at error level with the error, unless the error is an ordinary disconnect: a
// broken pipe, a reset by the peer or a closed connection (told by the error's identity).
void logNetworkError(const mlog::Logger& logger, std::string_view message,
                     const merrors::Error& err);
// True for the ordinary disconnects that logNetworkError leaves out.
bool IsOrdinaryDisconnect(const merrors::Error& err);

}  // namespace vellicor::pbservice
