#include "pkg/mnet/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/spawn.h"
#include "pkg/merrors/error.h"

namespace vellicor::mnet {

namespace {

// Tags of the poller's own descriptors; registrations count from kFirstId.
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kTimerTag = 1;
constexpr uint64_t kWriteSetTag = 2;
constexpr uint64_t kFirstId = 3;

// The writable set as an event source of the main set.
epoll_event WriteSetEvent() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kWriteSetTag;
  return ev;
}

}  // namespace

size_t Poller::DefaultMaxThreads() {
  return std::max<size_t>(16, 4 * std::thread::hardware_concurrency());
}

size_t Poller::DefaultMaxDispatched(size_t max_threads) {
  return std::max<size_t>(8, max_threads / 2);
}

size_t Poller::DefaultThreadBound() {
  return DefaultMaxThreads() + DefaultMaxDispatched(DefaultMaxThreads());
}

struct Poller::DispatchQueue {
  explicit DispatchQueue(size_t max) : max(max) {}

  // Runs queued tasks, in order, until none is left; a drainer then gives its slot back.
  void Drain(bool drainer) {
    std::function<void()> fn;
    for (;;) {
      {
        mconc::MutexLock lock(mu);
        if (!PopLocked(fn)) {
          if (drainer) --running;
          return;
        }
      }
      fn();
      fn = nullptr;  // what the task holds is let go of before the next one runs
    }
  }

  // Takes the next task into `fn`: the first of `tasks`, or the first of `behind` when `tasks`
  // is empty or kNetKnobs.poller_behind_every tasks have left since one of `behind` did (or since
  // `behind` was empty). False when none is left.
  bool PopLocked(std::function<void()>& fn) REQUIRES(mu) {
    const bool behind_turn =
        !behind.empty() && (tasks.empty() || since_behind >= kNetKnobs.poller_behind_every);
    if (!behind_turn && tasks.empty()) return false;
    std::deque<std::function<void()>>& from = behind_turn ? behind : tasks;
    fn = std::move(from.front());
    from.pop_front();
    since_behind = behind_turn ? 0 : since_behind + 1;
    queued.store(SizeLocked(), std::memory_order_relaxed);
    ++taken;
    return true;
  }
  size_t SizeLocked() const REQUIRES(mu) { return tasks.size() + behind.size(); }

  const size_t max;
  // Guards what follows. Lock order: after the poller's timer_mu_; no call is made under it.
  mutable mconc::Mutex mu;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  std::deque<std::function<void()>> behind GUARDED_BY(mu);  // DispatchBehind's
  uint32_t since_behind GUARDED_BY(mu) = 0;                 // tasks taken since one of `behind` was
  // SizeLocked(), read without the lock by a poller thread that looks for queued work.
  std::atomic<size_t> queued{0};
  size_t running GUARDED_BY(mu) = 0;  // drainers handed to the pool, escapes included
  uint64_t taken GUARDED_BY(mu) = 0;  // tasks that have left the queue
  // `taken` that the pending check counts as no progress
  uint64_t taken_seen GUARDED_BY(mu) = 0;
  TimePoint check_at GUARDED_BY(mu) = TimePoint::max();  // when the poller looks at the queue next
  uint64_t escapes GUARDED_BY(mu) = 0;
};

Poller::Poller(Options options)
    : max_threads_(options.max_threads > 0 ? options.max_threads : DefaultMaxThreads()),
      dispatch_stall_(options.dispatch_stall),
      idle_ms_(static_cast<int>(std::max<int64_t>(
          1, std::chrono::ceil<std::chrono::milliseconds>(options.idle_retire).count()))),
      epfd_(::epoll_create1(EPOLL_CLOEXEC)),
      stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      timer_fd_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)),
      write_epfd_(::epoll_create1(EPOLL_CLOEXEC)),
      next_id_(kFirstId),
      dispatch_(std::make_shared<DispatchQueue>(options.max_dispatched > 0
                                                    ? options.max_dispatched
                                                    : DefaultMaxDispatched(max_threads_))) {
  // Without these the poller cannot work at all; it is made once, at start-up.
  if (epfd_ < 0 || stop_fd_ < 0 || timer_fd_ < 0 || write_epfd_ < 0) std::abort();
  epoll_event write_set = WriteSetEvent();
  epoll_event stop{};
  stop.events = EPOLLIN;  // level-triggered and never read: every thread sees it
  stop.data.u64 = kStopTag;
  epoll_event timer{};
  timer.events = EPOLLIN | EPOLLONESHOT;
  timer.data.u64 = kTimerTag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &stop) != 0 ||
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timer_fd_, &timer) != 0 ||
      ::epoll_ctl(epfd_, EPOLL_CTL_ADD, write_epfd_, &write_set) != 0 || !StartThread()) {
    std::abort();
  }
}

Poller::~Poller() {
  stopping_.store(true);
  const uint64_t one = 1;
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  {
    mconc::MutexLock lock(end_mu_);
    while (threads_.load() != 0) ended_.Wait(end_mu_);
  }
  ::close(write_epfd_);
  ::close(timer_fd_);
  ::close(stop_fd_);
  ::close(epfd_);
}

Poller& Poller::Shared() {
  // Never destroyed: connections may still be registered while the process exits.
  static Poller* const shared = new Poller();
  return *shared;
}

Poller::WatchId Poller::Add(std::function<void()> on_event, Interest interest) {
  const WatchId id = next_id_.fetch_add(1);
  auto cb = std::make_shared<std::function<void()>>(std::move(on_event));
  Shard& s = ShardOf(id);
  mconc::MutexLock lock(s.mu);
  Entry& e = s.entries[id];
  e.on_event = std::move(cb);
  e.writable = interest == Interest::kWritable;
  return id;
}

merrors::Error Poller::Arm(WatchId id, int fd, TimePoint deadline) {
  Shard& s = ShardOf(id);
  int op;
  bool writable;
  {
    mconc::MutexLock lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return merrors::SysError("epoll_ctl", "", ENOENT);
    Entry& e = it->second;
    writable = e.writable;
    // Armed before the kernel is told, so that an event right after it finds the wait armed.
    e.armed = true;
    PutDeadlineLocked(s, id, e, deadline);
    op = e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    e.registered = true;
  }
  // One-shot: after its event the descriptor reports nothing (a hang-up included) until it is
  // armed again, so a connection being served wakes no thread.
  epoll_event ev{};
  ev.events = (writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(writable ? write_epfd_ : epfd_, op, fd, &ev) != 0) {
    const int err = errno;
    mconc::MutexLock lock(s.mu);
    if (auto it = s.entries.find(id); it != s.entries.end()) {
      DropDeadlineLocked(s, id, it->second);
      it->second.armed = false;
      if (op == EPOLL_CTL_ADD) it->second.registered = false;
    }
    return merrors::SysError("epoll_ctl", "", err);
  }
  if (deadline != kNoDeadline) TimerBy(deadline);
  return {};
}

void Poller::SetDeadline(WatchId id, TimePoint deadline) {
  Shard& s = ShardOf(id);
  {
    mconc::MutexLock lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end() || !it->second.armed) return;
    PutDeadlineLocked(s, id, it->second, deadline);
  }
  if (deadline != kNoDeadline) TimerBy(deadline);
}

void Poller::Remove(WatchId id, int fd) {
  Shard& s = ShardOf(id);
  bool registered;
  bool writable;
  {
    mconc::MutexLock lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    DropDeadlineLocked(s, id, it->second);
    registered = it->second.registered;
    writable = it->second.writable;
    s.entries.erase(it);
  }
  if (registered) ::epoll_ctl(writable ? write_epfd_ : epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Poller::Dispatch(std::function<void()> fn) { Enqueue(std::move(fn), /*behind=*/false); }

void Poller::DispatchBehind(std::function<void()> fn) { Enqueue(std::move(fn), /*behind=*/true); }

void Poller::Enqueue(std::function<void()> fn, bool behind) {
  DispatchQueue& q = *dispatch_;
  bool start = false;
  TimePoint check = TimePoint::max();
  {
    mconc::MutexLock lock(q.mu);
    // A task queued behind waits for kNetKnobs.poller_behind_every tasks at most, counted from
    // its queueing.
    if (behind && q.behind.empty()) q.since_behind = 0;
    (behind ? q.behind : q.tasks).push_back(std::move(fn));
    q.queued.store(q.SizeLocked(), std::memory_order_relaxed);
    if (q.running < q.max) {
      start = true;
      ++q.running;
    } else if (q.check_at == TimePoint::max()) {
      // Every slot is taken: the timer looks at the queue once a stall could have begun.
      q.check_at = check = mconc::RealClock().Now() + dispatch_stall_;
      q.taken_seen = q.taken;
    }
  }
  if (start) {
    StartDrainer();
  } else if (check != TimePoint::max()) {
    TimerBy(check);
  }
}

void Poller::StartDrainer() {
  if (mconc::TrySpawn([q = dispatch_] { q->Drain(true); })) return;
  TimePoint retry;
  {
    mconc::MutexLock lock(dispatch_->mu);
    --dispatch_->running;
    dispatch_->check_at =
        std::min(dispatch_->check_at, mconc::RealClock().Now() + kNetKnobs.poller_retry_period);
    retry = dispatch_->check_at;
  }
  TimerBy(retry);
}

size_t Poller::CheckQueueLocked(TimePoint now, TimePoint* next) {
  DispatchQueue& q = *dispatch_;
  mconc::MutexLock lock(q.mu);
  size_t starts = 0;
  if (q.SizeLocked() == 0) {
    q.check_at = TimePoint::max();
  } else if (now >= q.check_at) {
    if (q.running < q.max) {
      // The pool refused a thread earlier: the free slots try again.
      starts = std::min(q.max - q.running, q.SizeLocked());
    } else if (q.taken <= q.taken_seen) {
      // Stalled: every slot is taken and nothing left the queue for a whole period.
      starts = 1;
      ++q.escapes;
    }
    q.running += starts;
    // The first task each started one takes is no sign that the queue moves by itself: with a
    // stall that lasts, the next period starts one more again.
    q.taken_seen = q.taken + starts;
    q.check_at = q.running >= q.max ? now + dispatch_stall_ : TimePoint::max();
  }
  *next = std::min(*next, q.check_at);
  return starts;
}

size_t Poller::Size() {
  size_t n = 0;
  for (Shard& s : shards_) {
    mconc::MutexLock lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

Poller::ThreadFigures Poller::Threads() const {
  return ThreadFigures{threads_.load(), waiting_.load()};
}

Poller::DispatchFigures Poller::Dispatched() const {
  mconc::MutexLock lock(dispatch_->mu);
  return DispatchFigures{dispatch_->running, dispatch_->SizeLocked(), dispatch_->escapes};
}

void Poller::DropDeadlineLocked(Shard& s, WatchId id, Entry& e) {
  if (e.deadline == kNoDeadline) return;
  auto [lo, hi] = s.deadlines.equal_range(e.deadline);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == id) {
      s.deadlines.erase(it);
      break;
    }
  }
  e.deadline = kNoDeadline;
}

void Poller::PutDeadlineLocked(Shard& s, WatchId id, Entry& e, TimePoint deadline) {
  DropDeadlineLocked(s, id, e);
  e.deadline = deadline;
  if (deadline != kNoDeadline) s.deadlines.emplace(deadline, id);
}

Poller::Callback Poller::Take(WatchId id) {
  Shard& s = ShardOf(id);
  mconc::MutexLock lock(s.mu);
  auto it = s.entries.find(id);
  if (it == s.entries.end() || !it->second.armed) return nullptr;
  it->second.armed = false;
  DropDeadlineLocked(s, id, it->second);
  return it->second.on_event;
}

void Poller::TimerBy(TimePoint t) {
  // Most deadlines lie past the timer (a connection's, a day away, moved at every re-arm).
  if (t >= timer_at_.load()) return;
  mconc::MutexLock lock(timer_mu_);
  if (t < timer_at_.load()) SetTimerLocked(t);
}

void Poller::SetTimerLocked(TimePoint t) {
  timer_at_.store(t);
  itimerspec due{};  // all zero: disarmed
  if (t != TimePoint::max()) {
    const auto ns = std::max<int64_t>(1, t.time_since_epoch().count());  // zero would disarm
    due.it_value.tv_sec = ns / 1'000'000'000;
    due.it_value.tv_nsec = ns % 1'000'000'000;
  }
  ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &due, nullptr);
}

void Poller::Expire(std::vector<Callback>& due) {
  uint64_t ticks;
  while (::read(timer_fd_, &ticks, sizeof ticks) < 0 && errno == EINTR) {
  }
  size_t starts;
  {
    mconc::MutexLock lock(timer_mu_);
    // Until the timer is set again every deadline armed meanwhile waits for this lock, and so
    // is seen.
    timer_at_.store(TimePoint::max());
    const TimePoint now = mconc::RealClock().Now();
    TimePoint next = TimePoint::max();
    for (Shard& s : shards_) {
      mconc::MutexLock shard_lock(s.mu);
      while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
        const WatchId id = s.deadlines.begin()->second;
        s.deadlines.erase(s.deadlines.begin());
        auto it = s.entries.find(id);
        if (it == s.entries.end()) continue;
        it->second.deadline = kNoDeadline;
        if (!it->second.armed) continue;
        it->second.armed = false;
        due.push_back(it->second.on_event);
      }
      if (!s.deadlines.empty()) next = std::min(next, s.deadlines.begin()->first);
    }
    starts = CheckQueueLocked(now, &next);
    SetTimerLocked(next);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kTimerTag;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, timer_fd_, &ev);
  for (size_t i = 0; i < starts; ++i) StartDrainer();
}

void Poller::TakeWritable(std::vector<Callback>& due) {
  epoll_event ev{};
  int n;
  do {
    n = ::epoll_wait(write_epfd_, &ev, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Re-armed before the callback runs, so that another thread takes the set's next event.
  epoll_event again = WriteSetEvent();
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, write_epfd_, &again);
  if (n == 1) {
    if (Callback cb = Take(ev.data.u64)) due.push_back(std::move(cb));
  }
}

bool Poller::StartThread() {
  size_t n = threads_.load();
  do {
    if (n >= max_threads_) return false;
  } while (!threads_.compare_exchange_weak(n, n + 1));
  // Counted as waiting from here: it goes straight to the kernel.
  waiting_.fetch_add(1);
  // Callbacks do a connection's work, as the pool's tasks do: the same stack suits them.
  if (mconc::StartSmallThread(&Poller::ThreadMain, this)) return true;
  waiting_.fetch_sub(1);
  mconc::MutexLock lock(end_mu_);
  threads_.fetch_sub(1);
  ended_.NotifyAll();
  return false;
}

void* Poller::ThreadMain(void* self) {
  static_cast<Poller*>(self)->Loop();
  return nullptr;
}

void Poller::Loop() {
  std::vector<Callback> due;
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(epfd_, &ev, 1, idle_ms_);
    if (n < 0 && errno != EINTR) std::abort();
    // The others still waiting once this thread stops.
    const size_t others = waiting_.fetch_sub(1) - 1;
    if (stopping_.load()) break;
    if (n <= 0) {
      // Idle for a while: one thread fewer, unless no other would be left to wait.
      if (n == 0 && others > 0) break;
      waiting_.fetch_add(1);
      continue;
    }
    if (ev.data.u64 == kTimerTag) {
      Expire(due);
    } else if (ev.data.u64 == kWriteSetTag) {
      TakeWritable(due);
    } else if (ev.data.u64 != kStopTag) {
      if (Callback cb = Take(ev.data.u64)) due.push_back(std::move(cb));
    }
    if (!due.empty()) {
      // Someone must wait while this thread is busy: another thread that waits already, or one
      // started now; past the bound the work goes to the pool and this thread waits on.
      const bool here = others > 0 || StartThread();
      // A thread runs one callback: any of them may block. The rest (deadlines that passed
      // together) go to the pool.
      for (size_t i = here ? 1 : 0; i < due.size(); ++i) {
        Dispatch([cb = std::move(due[i])] { (*cb)(); });
      }
      if (here) (*due[0])();
      due.clear();
      // Free again: tasks queued behind the dispatch bound go on here, in order.
      if (here && dispatch_->queued.load(std::memory_order_relaxed) > 0) dispatch_->Drain(false);
    }
    waiting_.fetch_add(1);
  }
  // The last touch of the poller: once end_mu_ is released the destructor may free it.
  mconc::MutexLock lock(end_mu_);
  threads_.fetch_sub(1);
  ended_.NotifyAll();
}

}  // namespace vellicor::mnet
