// The service's view of one accepted connection (ConnTask) and of its open streamed requests
// (Streams), shared by the accept loop, the write watch and the connection's reader; and the
// rate-limited error lines of one connection (LimitedLog).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/pbservice/conn.h"
#include "internal/pbservice/service.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/conn.h"

namespace vellicor::pbservice {

// Called in a catch block: logs the exception being handled as the one error line of a
// connection that closes because of it. Never throws; when even the line cannot be made, the
// connection closes without it.
void LogServingException(const mlog::Logger& logger) noexcept;

// Error lines of one kind on one connection: at most one a second, so that a peer cannot turn
// its bytes into a larger volume of log; the lines left out are counted, and the next line that
// goes out reports how many under `count_field`. Any thread.
class LimitedLog {
 public:
  static constexpr mconc::Duration kInterval = std::chrono::seconds(1);

  LimitedLog(mconc::Clock& clock, std::string count_field)
      : clock_(clock), count_field_(std::move(count_field)) {}

  // `fields` is called only for a line that goes out.
  template <class Fields>
  void Error(const mlog::Logger& logger, std::string_view message, const Fields& fields)
      EXCLUDES(mu_) {
    uint64_t left_out = 0;
    {
      mconc::MutexLock lock(mu_);
      const mconc::TimePoint now = clock_.Now();
      if (logged_ && now - last_ < kInterval) {
        ++left_out_;
        return;
      }
      logged_ = true;
      last_ = now;
      left_out = std::exchange(left_out_, 0);
    }
    std::vector<mlog::Field> out = fields();
    if (left_out > 0) out.push_back(mlog::Uint(count_field_, left_out));
    logger.LogFields(mlog::Level::kError, message, out);
  }

 private:
  mconc::Clock& clock_;
  const std::string count_field_;
  mconc::Mutex mu_;
  bool logged_ GUARDED_BY(mu_) = false;
  mconc::TimePoint last_ GUARDED_BY(mu_){};
  uint64_t left_out_ GUARDED_BY(mu_) = 0;
};

// One accepted connection as the service tracks it: its transport and its outstanding requests.
// Counted in `operations`: requests dispatched and not finished, parked ones included, and the
// connection's outbox while it drains; so the connection ends only once none is left. Parked
// requests (waiting for the peer to take replies, holding only their request) are left out of
// the bound of requests in flight: the reader goes on to the frames behind them and stops at
// the connection's read gate instead (BytesWaiting).
struct StandardPBService::ConnTask final : ConnHolds {
  explicit ConnTask(mconc::Clock& clock) : refusals(clock, "refusals_not_logged") {
    watch.set_holds(this);
  }

  uint64_t key = 0;
  std::shared_ptr<mnet::Conn> transport;
  WriteWatch watch;     // the watcher's look is the write watch task's alone
  LimitedLog refusals;  // requests that got no thread

  mconc::Mutex mu;         // nothing is called under it
  mconc::CondVar changed;  // a request ended, or the connection began to drain
  // Requests dispatched and not finished, and holds.
  int64_t operations GUARDED_BY(mu) = 0;
  int64_t parked GUARDED_BY(mu) = 0;  // of those, requests parked before they began
  uint64_t begun GUARDED_BY(mu) = 0;  // requests dispatched so far
  // The service stops: close the transport once no request runs.
  bool draining GUARDED_BY(mu) = false;

  enum class Begun { kYes, kDraining, kGaveUp };
  // Counts a new request once fewer than `limit` run, waiting for that until `give_up` (when
  // given) is set. A draining connection takes no new request.
  Begun BeginOp(int64_t limit, const mconc::Event* give_up = nullptr) {
    mconc::MutexLock lock(mu);
    while (!draining && operations - parked >= limit && (give_up == nullptr || !give_up->IsSet())) {
      changed.Wait(mu);
    }
    if (draining) return Begun::kDraining;
    if (operations - parked >= limit) return Begun::kGaveUp;
    ++operations;
    ++begun;
    return Begun::kYes;
  }
  bool Full(int64_t limit) {
    mconc::MutexLock lock(mu);
    return operations - parked >= limit;
  }
  void ParkedOps(int64_t delta) override {
    mconc::MutexLock lock(mu);
    parked += delta;
    changed.NotifyAll();
  }
  // Wakes a BeginOp that waits for its `give_up`.
  void Poke() {
    mconc::MutexLock lock(mu);
    changed.NotifyAll();
  }
  // Counts one more in flight whatever the bound and the draining, to keep the connection open
  // while work that is already counted goes on; ended by EndOp.
  void HoldOp() override {
    mconc::MutexLock lock(mu);
    ++operations;
  }
  void EndOp() override {
    std::shared_ptr<mnet::Conn> close;
    std::function<void()> last;
    {
      mconc::MutexLock lock(mu);
      --operations;
      close = ToCloseLocked();
      if (operations == 0) last = std::exchange(on_idle, nullptr);
      changed.NotifyAll();
    }
    if (close) close->Close();
    if (last) last();
  }
  // Called once, by the connection's reader as it ends: true when no request is left, and the
  // reader ends the connection itself; otherwise false, and `last` runs on the thread whose EndOp
  // leaves none, once that EndOp has let go of `mu`. No thread waits for the requests meanwhile.
  bool EndOnceIdle(std::function<void()> last) {
    mconc::MutexLock lock(mu);
    if (operations == 0) return true;
    on_idle = std::move(last);
    return false;
  }
  void BeginDrain() {
    std::shared_ptr<mnet::Conn> close;
    {
      mconc::MutexLock lock(mu);
      draining = true;
      close = ToCloseLocked();
      changed.NotifyAll();
    }
    if (close) close->Close();
  }
  int64_t Operations() {
    mconc::MutexLock lock(mu);
    return operations;
  }
  // Adds this connection's requests in flight and begun so far.
  void CountInto(int64_t* in_flight, uint64_t* begun_so_far) {
    mconc::MutexLock lock(mu);
    *in_flight += operations;
    *begun_so_far += begun;
  }

 private:
  // The connection's end, once its reader has ended with requests left (EndOnceIdle).
  std::function<void()> on_idle GUARDED_BY(mu);

  // The transport to close once `mu` is let go: a draining connection's, once no request is
  // left. Closed through this reference, never through the task: from the moment the lock is
  // let go the reader's end may find no request left, end the connection and free the task,
  // its transport with it.
  std::shared_ptr<mnet::Conn> ToCloseLocked() REQUIRES(mu) {
    return draining && operations == 0 ? transport : nullptr;
  }
};

// The stream queues of a connection's open streamed requests, by segment id.
struct StandardPBService::Streams {
  mconc::SharedMutex mu;  // read: look-ups; write: insertions and removals
  std::unordered_map<uint32_t, StreamQueue> queues GUARDED_BY(mu);

  std::optional<StreamQueue> moreSegmentsChanFor(uint32_t id) {
    mconc::ReaderLock lock(mu);
    auto it = queues.find(id);
    if (it == queues.end()) return std::nullopt;
    return it->second;
  }
  void Insert(uint32_t id, StreamQueue q) {
    mconc::WriterLock lock(mu);
    queues.insert_or_assign(id, std::move(q));
  }
  // Removes the id when it still names `q`, and closes `q`: a reader blocked handing a segment
  // over then drops it and reads on.
  void RemoveAndClose(uint32_t id, const StreamQueue& q) {
    mconc::WriterLock lock(mu);
    auto it = queues.find(id);
    if (it != queues.end() && it->second == q) queues.erase(it);
    q.Close();
  }
  bool Empty() {
    mconc::ReaderLock lock(mu);
    return queues.empty();
  }
  void CloseAll() {
    mconc::WriterLock lock(mu);
    for (auto& [id, q] : queues) q.Close();
    queues.clear();
  }
};

}  // namespace vellicor::pbservice
