#include "pkg/mhttp/hot_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/server_conn.h"
#include "pkg/mhttp/server_knobs.h"
#include "pkg/mhttp/server_state.h"
#include "pkg/mnet/conn_wait.h"

namespace vellicor::mhttp::internal {

HotSet::HotSet()
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered and never read: every follower sees it
  ev.data.u64 = kStopTag;
  if (epfd_ >= 0 && (stop_fd_ < 0 || ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &ev) != 0)) {
    ::close(epfd_);
    epfd_ = -1;  // no set: connections wait in the poller alone
  }
}
HotSet::~HotSet() {
  if (epfd_ >= 0) ::close(epfd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}
HotSet::Parking HotSet::Park(uint64_t id, std::shared_ptr<Connection> c, mnet::TcpConn& tcp,
                             bool& registered, Server::State& st) {
  if (epfd_ < 0) return Parking::kRefused;
  mconc::MutexLock lock(mu_);
  // A stop takes the parked connections out under this lock after setting the flag: one parked
  // later would be missed.
  if (stopped_ || st.shutting_down.load()) return Parking::kRefused;
  if (registered) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.woken) {
      it->second.woken = false;
      return Parking::kReadable;
    }
  } else {
    // Registered once; bytes already waiting raise the first edge at once.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    const merrors::Error err = tcp.WithFd([&](int fd) -> merrors::Error {
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0) return {};
      if (errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) return {};
      return merrors::SysError("epoll_ctl", "", errno);
    });
    if (err) return Parking::kRefused;
    registered = true;
  }
  Entry& e = entries_[id];
  e.conn = std::move(c);
  e.since = st.clock.Now();
  e.woken = false;
  ++parked_;
  if (followers_ >= MaxFollowers()) return Parking::kParked;
  CountFollowerLocked(1);
  return Parking::kFollow;
}

size_t HotSet::MaxFollowers() {
  static const size_t n = mnet::RecentWatchersPerSet(kServerKnobs.hot_sets);
  return n;
}

void HotSet::CountFollowerLocked(int delta) {
  followers_ = static_cast<size_t>(static_cast<int>(followers_) + delta);
  if (followers_ == 0) gone_.NotifyAll();
}

void HotSet::Forget(uint64_t id, mnet::TcpConn* tcp) {
  if (tcp != nullptr) {
    (void)tcp->WithFd([&](int fd) -> merrors::Error {
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      return {};
    });
  }
  // After the removal: an edge reported before it finds no entry and is dropped.
  mconc::MutexLock lock(mu_);
  entries_.erase(id);
}

std::vector<std::shared_ptr<Connection>> HotSet::Stop() {
  std::vector<std::shared_ptr<Connection>> out;
  mconc::MutexLock lock(mu_);
  stopped_ = true;
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  for (auto& [id, e] : entries_) {
    if (e.conn) out.push_back(std::move(e.conn));
  }
  entries_.clear();
  parked_ = 0;
  return out;
}

HotSet* HotSet::Follow(const std::shared_ptr<Server::State>& st) {
  const int wait_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(mnet::kConnWait.recent_dwell).count());
  std::vector<std::shared_ptr<Connection>> cooled;
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(epfd_, &ev, 1, wait_ms);
    std::shared_ptr<Connection> ready;
    bool spawn = false;
    {
      mconc::MutexLock lock(mu_);
      if (stopped_) {
        // The stop took every parked connection; the server waits for its followers.
        CountFollowerLocked(-1);
        return nullptr;
      }
      // epoll_event is packed: its tag is copied out before a reference is taken to it.
      const uint64_t tag = ev.data.u64;
      if (n == 1 && tag != kStopTag) {
        // A socket forgotten since (moved on, or closed) may still report an edge: not found.
        if (auto it = entries_.find(tag); it == entries_.end()) {
        } else if (!it->second.conn) {
          it->second.woken = true;  // being served: its next Park hands it back to be read
        } else {
          ready = std::move(it->second.conn);
          --parked_;
          // This thread serves now; someone must go on watching the others.
          if (followers_ == 1 && parked_ > 0) {
            spawn = true;  // the new follower takes this thread's count
          } else {
            CountFollowerLocked(-1);
          }
        }
      }
      // Looked at once a period whether events come or not: a busy set must not keep a quiet
      // connection from the poller, whose idle time ends it.
      if (const mconc::TimePoint now = st->clock.Now();
          now - swept_ >= mnet::kConnWait.recent_dwell) {
        swept_ = now;
        // A cooled connection's entry stays until it forgets its registration (Cool).
        for (auto& [id, e] : entries_) {
          if (e.conn && now - e.since >= mnet::kConnWait.recent_dwell) {
            cooled.push_back(std::move(e.conn));
            --parked_;
          }
        }
      }
    }
    for (auto& c : cooled) c->Cool();
    cooled.clear();
    if (spawn) mconc::Spawn([this, st] { FollowFrom(this, st); });
    if (ready) {
      HotSet* next = ready->ResumeHot();
      ready.reset();
      if (next == this) continue;
      return next;
    }
    mconc::MutexLock lock(mu_);
    if (parked_ == 0 && !stopped_) {
      CountFollowerLocked(-1);
      return nullptr;
    }
  }
}

}  // namespace vellicor::mhttp::internal
