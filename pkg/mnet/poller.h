// Poller: threads wait (epoll) for the readability or writability of many descriptors, so that
// a connection with nothing to read, or whose peer takes no bytes, costs a registration in the
// kernel, not a thread.
//
// A registration is made once per descriptor and direction (Add) and armed for one event at a
// time (Arm): the next time the descriptor is readable (or writable, for a kWritable one), has
// hung up or failed, or the armed deadline passes, the registration's callback runs once, and
// the registration stays disarmed until armed again. A descriptor may have one registration of
// each direction at once: the writable ones live in a second epoll set of their own, nested in
// the first, so that a connection's reader and its writer wait independently.
//
// Several threads wait on the one epoll set, and each event goes to one of them. The thread that
// takes an event first makes sure that another one waits in its place (one waits already, or it
// starts one), then runs the callback itself: a callback may do its connection's whole work, and
// block, without delaying any other registration's event. When `max_threads` are all taken the
// callback is dispatched (Dispatch), and the thread goes on waiting. Threads beyond the one that
// must wait end after `idle_retire` without an event. One thread at a time looks at the
// deadlines (the one that takes the timer's event).
//
// Dispatched tasks (the callbacks above, and what callers hand to Dispatch) run on threads of
// the process's task pool, at most `max_dispatched` at once. Past the bound a task waits in the
// poller's queue, holding no thread, and the queue is drained in order (bar the tasks queued
// behind, DispatchBehind): by each dispatched task's thread as it finishes, and by a poller
// thread as it finishes its own callback. So a burst of
// ready connections costs at most `max_threads` + `max_dispatched` threads (and the escapes
// below), not one each.
// Callbacks may block, and some waits end only when another callback runs (a reply writer that
// waits for its connection's writability callback to drain the outbox; a handler waiting for a
// peer served in the same process): when the queue makes no progress for `dispatch_stall` while
// every slot is taken, one more task starts beyond the bound, and one more each such period
// while it lasts, so such waits are delayed, never deadlocked.
//
// Remove must run before the descriptor is closed, since a descriptor number may be reused at
// once. Callbacks may run once more after Remove or a re-arm (an event already taken from the
// kernel); callers make a stale call harmless (TcpConn checks that a wait is armed).
//
// Thread-safety: every member is safe from any thread, callbacks included. The destructor stops
// the threads and waits for them, running callbacks included; it must not run on a thread of
// this poller. Dispatched tasks are not waited for: they hold the queue, not the poller, and
// what is still queued runs as their threads come free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/mconc/mutex.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"
#include "pkg/mnet/net_knobs.h"

namespace vellicor::mnet {

class Poller {
 public:
  using WatchId = uint64_t;

  struct Options {
    // Threads that may wait and run callbacks at once; 0: four per core, at least 16.
    size_t max_threads = 0;
    // How long a thread that is not the last one waiting stays without an event before it ends.
    Duration idle_retire = std::chrono::seconds(10);
    // Dispatched tasks running at once; 0: half of `max_threads` (at least 8), so that a burst
    // of ready connections holds at most one and a half times the poller's threads, with room
    // left for escapes. bench/burst "http-noread".
    size_t max_dispatched = 0;
    // A queue that no task has left for this long while every slot is taken starts one task
    // beyond the bound: longer than the gaps between callbacks that end on a loaded machine
    // while each serves a connection's pipelined requests (50 ms let a burst of scrapes start
    // dozens of escapes), short enough that a wait needing a queued callback costs a client a
    // fraction of a second. bench/burst "http-noread".
    Duration dispatch_stall = std::chrono::milliseconds(250);
  };

  // Options::max_threads when it is 0; max_dispatched 0 is then the larger of 8 and half of it.
  static size_t DefaultMaxThreads();
  // Options::max_dispatched when it is 0, for a poller of `max_threads` threads.
  static size_t DefaultMaxDispatched(size_t max_threads);
  // What a poller of the default options runs at once, its threads and its dispatched tasks
  // together (escapes from a stalled queue aside): the most a burst of ready connections can
  // hold, whatever they wait for.
  static size_t DefaultThreadBound();

  Poller() : Poller(Options{}) {}
  explicit Poller(Options options);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The process's poller, started on first use and never stopped.
  static Poller& Shared();

  enum class Interest { kReadable, kWritable };

  // A new registration, disarmed; the kernel learns of its descriptor when it is first armed.
  WatchId Add(std::function<void()> on_event, Interest interest = Interest::kReadable);
  // Arms the registration for one event, or for `deadline` (kNoDeadline: none), whichever
  // comes first. Fails when the kernel refuses; the caller then runs its wait's end itself.
  // Arm and Remove of one registration must not run at the same time.
  merrors::Error Arm(WatchId id, int fd, TimePoint deadline);
  // Moves an armed registration's deadline (no effect on a disarmed one).
  void SetDeadline(WatchId id, TimePoint deadline);
  // Ends the registration; `fd` must still be open.
  void Remove(WatchId id, int fd);

  // Runs `fn` on a task of the process's pool, or queues it when `max_dispatched` run already
  // (see above); when no thread can be started it stays queued and is tried again shortly by a
  // poller thread, so a wake-up is delayed, never lost.
  void Dispatch(std::function<void()> fn);
  // As Dispatch, for a task that gave its thread up with more work in hand (a connection that
  // yields after a turn of its requests): when it must queue, it waits behind the tasks
  // dispatched after it as well as before, so that work that became ready meanwhile goes
  // first; it is taken at least once in every few tasks all the same, so that a steady stream
  // of new work does not starve it.
  void DispatchBehind(std::function<void()> fn);

  // Registrations, for tests and figures.
  size_t Size();
  // Threads, for tests and figures: alive, and of those waiting for an event.
  struct ThreadFigures {
    size_t alive = 0;
    size_t waiting = 0;
  };
  ThreadFigures Threads() const;
  // Dispatched tasks, for tests and figures: running (escapes included), queued, and the tasks
  // started beyond the bound for a stalled queue since the poller began.
  struct DispatchFigures {
    size_t running = 0;
    size_t queued = 0;
    uint64_t escapes = 0;
  };
  DispatchFigures Dispatched() const;

 private:
  using Callback = std::shared_ptr<std::function<void()>>;

  struct Entry {
    Callback on_event;
    bool armed = false;
    bool registered = false;  // known to the kernel (armed at least once)
    bool writable = false;    // waits for writability, in the writable set
    TimePoint deadline{};
  };
  // Registrations live in shards by id, so that arming one connection waits for no other
  // connection's registration; a shard's lock is never held across epoll_ctl or a callback.
  struct Shard {
    mconc::Mutex mu ACQUIRED_AFTER(Poller::timer_mu_);
    std::unordered_map<WatchId, Entry> entries GUARDED_BY(mu);
    std::multimap<TimePoint, WatchId> deadlines GUARDED_BY(mu);
  };
  Shard& ShardOf(WatchId id) { return shards_[id % kNetKnobs.poller_shards]; }
  // Forgets `id`'s deadline, or enters the new one.
  static void DropDeadlineLocked(Shard& s, WatchId id, Entry& e) REQUIRES(s.mu);
  static void PutDeadlineLocked(Shard& s, WatchId id, Entry& e, TimePoint deadline) REQUIRES(s.mu);
  // Disarms `id` for the event just taken; its callback, or none when nothing was armed.
  Callback Take(WatchId id);

  // Makes the timer fire by `t` at the latest.
  void TimerBy(TimePoint t) EXCLUDES(timer_mu_);
  // The timer fires at `t` (TimePoint::max(): never).
  void SetTimerLocked(TimePoint t) REQUIRES(timer_mu_);
  // The timer's event: collects the callbacks of passed deadlines into `due`, looks at the
  // dispatch queue (a retry, or an escape from a stall), and sets the timer for what is left.
  void Expire(std::vector<Callback>& due) EXCLUDES(timer_mu_);

  // The dispatched tasks: queued, and counted while they run. Shared with the pool's tasks that
  // drain it, which may outlive the poller.
  struct DispatchQueue;
  // Dispatch and DispatchBehind.
  void Enqueue(std::function<void()> fn, bool behind);
  // Hands a drainer of the queue to the pool, its slot already counted; when the pool refuses,
  // the slot is given back and the queue is tried again after a retry period.
  void StartDrainer();
  // At the timer's event: how many drainers to start now (counted already), and when the queue
  // is to be looked at next (TimePoint::max(): not until a task waits).
  size_t CheckQueueLocked(TimePoint now, TimePoint* next) REQUIRES(timer_mu_);

  // The writable set's event: takes one event from it into `due` and re-arms the set.
  void TakeWritable(std::vector<Callback>& due);
  // Counts a thread more and starts it, waiting; false at the bound or when the system refuses.
  bool StartThread();
  static void* ThreadMain(void* self);
  void Loop();

  const size_t max_threads_;
  const Duration dispatch_stall_;
  const int idle_ms_;
  int epfd_ = -1;
  int stop_fd_ = -1;   // written once, never read: every waiter sees it
  int timer_fd_ = -1;  // armed one-shot, so one thread at a time looks at the deadlines
  // The writable registrations; itself registered one-shot in epfd_, so one thread at a time
  // takes an event from it, and re-armed once that thread has its event.
  int write_epfd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<WatchId> next_id_;
  std::array<Shard, kNetKnobs.poller_shards> shards_;

  std::atomic<size_t> threads_{0};  // alive
  std::atomic<size_t> waiting_{0};  // in epoll_wait, or on their way back to it
  mconc::Mutex end_mu_;             // guards a thread's last count, for the destructor's wait
  mconc::CondVar ended_;

  // Guards setting the timer. Lock order: timer_mu_ before a shard's lock, and before the
  // dispatch queue's.
  mconc::Mutex timer_mu_;
  // When the timer fires; read without the lock to skip the common case (a later deadline), so
  // it is TimePoint::max() while the timer's event is being handled, which looks at them all.
  std::atomic<TimePoint> timer_at_{TimePoint::max()};
  const std::shared_ptr<DispatchQueue> dispatch_;
};

}  // namespace vellicor::mnet
