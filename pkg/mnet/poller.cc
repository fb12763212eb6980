#include "pkg/mnet/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "pkg/mconc/spawn.h"
#include "pkg/merrors/error.h"

namespace vellicor::mnet {

namespace {

TimePoint WallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The longest the loop waits in the kernel before it looks at its deadlines again.
constexpr auto kLongestWait = std::chrono::seconds(1);

// A wake-up that could not be handed to a thread is tried again after this long.
constexpr auto kRetryPeriod = std::chrono::milliseconds(20);

constexpr uint64_t kWakeTag = 0;

}  // namespace

Poller::Poller()
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without these the poller cannot work at all; it is made once, at start-up.
  if (epfd_ < 0 || wake_fd_ < 0) std::abort();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) std::abort();
  thread_ = std::thread([this] { Loop(); });
}

Poller::~Poller() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  ::close(wake_fd_);
  ::close(epfd_);
}

Poller& Poller::Shared() {
  // Never destroyed: connections may still be registered while the process exits.
  static Poller* const shared = new Poller();
  return *shared;
}

Poller::WatchId Poller::Add(std::function<void()> on_event) {
  std::lock_guard lock(mu_);
  WatchId id = next_id_++;
  entries_[id].on_event = std::make_shared<std::function<void()>>(std::move(on_event));
  return id;
}

merrors::Error Poller::Arm(WatchId id, int fd, TimePoint deadline) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return merrors::SysError("epoll_ctl", "", ENOENT);
    Entry& e = it->second;
    DropDeadlineLocked(id, e);
    e.armed = true;
    e.deadline = deadline;
    if (deadline != kNoDeadline) {
      wake = deadline < wakes_by_;
      deadlines_.emplace(deadline, id);
    }
    // One-shot: after its event the descriptor reports nothing (a hang-up included) until it
    // is armed again, so a connection being served never wakes the poller.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    int op = e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epfd_, op, fd, &ev) == 0) {
      e.registered = true;
    } else {
      int err = errno;
      DropDeadlineLocked(id, e);
      e.armed = false;
      return merrors::SysError("epoll_ctl", "", err);
    }
  }
  if (wake) Wake();
  return {};
}

void Poller::SetDeadline(WatchId id, TimePoint deadline) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.armed) return;
    Entry& e = it->second;
    DropDeadlineLocked(id, e);
    e.deadline = deadline;
    if (deadline != kNoDeadline) {
      wake = deadline < wakes_by_;
      deadlines_.emplace(deadline, id);
    }
  }
  if (wake) Wake();
}

void Poller::Remove(WatchId id, int fd) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  DropDeadlineLocked(id, it->second);
  if (it->second.registered) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  entries_.erase(it);
}

void Poller::Dispatch(std::function<void()> fn) {
  // A copy stays here in case the pool refuses: TrySpawn drops the task it could not start.
  std::function<void()> keep = fn;
  if (mconc::TrySpawn(std::move(fn))) return;
  {
    std::lock_guard lock(mu_);
    retry_.push_back(std::move(keep));
  }
  Wake();
}

size_t Poller::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Poller::DropDeadlineLocked(WatchId id, Entry& e) {
  if (e.deadline == kNoDeadline) return;
  auto [lo, hi] = deadlines_.equal_range(e.deadline);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == id) {
      deadlines_.erase(it);
      break;
    }
  }
  e.deadline = kNoDeadline;
}

void Poller::Wake() {
  uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Poller::Loop() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<std::shared_ptr<std::function<void()>>> due;
  std::vector<std::function<void()>> retry;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (!retry_.empty()) timeout_ms = static_cast<int>(kRetryPeriod.count());
      // The wait ends by itself at the earliest deadline, and at the latest after kLongestWait,
      // so that arming a later deadline (a connection's, a day away, at every re-arm) needs no
      // wake-up.
      const TimePoint now = WallNow();
      wakes_by_ = now + kLongestWait;
      if (!deadlines_.empty() && deadlines_.begin()->first < wakes_by_) {
        wakes_by_ = deadlines_.begin()->first;
      }
      // Round up, so that a wake-up never comes before the deadline it waits for.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakes_by_ - now).count();
      if (ms < 0) ms = 0;
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(ms);
    }
    int n = ::epoll_wait(epfd_, events, kBatch, timeout_ms);
    if (n < 0 && errno != EINTR) std::abort();
    {
      std::lock_guard lock(mu_);
      // Until it waits again the loop looks at every deadline anyway.
      wakes_by_ = TimePoint::max();
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == kWakeTag) {
          uint64_t v;
          while (::read(wake_fd_, &v, sizeof v) < 0 && errno == EINTR) {
          }
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.armed) continue;
        it->second.armed = false;
        DropDeadlineLocked(id, it->second);
        due.push_back(it->second.on_event);
      }
      TimePoint now = WallNow();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        WatchId id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        it->second.deadline = kNoDeadline;
        if (!it->second.armed) continue;
        it->second.armed = false;
        due.push_back(it->second.on_event);
      }
      retry.swap(retry_);
    }
    for (auto& fn : due) (*fn)();
    due.clear();
    for (auto& fn : retry) {
      std::function<void()> keep = fn;
      if (mconc::TrySpawn(std::move(fn))) continue;
      std::lock_guard lock(mu_);
      retry_.push_back(std::move(keep));
    }
    retry.clear();
  }
}

}  // namespace vellicor::mnet
