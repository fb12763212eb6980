#include "pkg/mnet/poll_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vellicor::mnet::internal {

namespace {

TimePoint WallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

PollFd::PollFd(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Without a wake-up descriptor neither Close nor deadlines could reach a blocked call.
  if (wake_fd_ < 0) std::abort();
}

PollFd::~PollFd() {
  std::lock_guard lock(mu_);
  ReleaseLocked();
}

bool PollFd::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool PollFd::Enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++ops_;
  return true;
}

void PollFd::Leave() {
  std::lock_guard lock(mu_);
  if (--ops_ == 0 && closed_) ReleaseLocked();
}

void PollFd::ReleaseLocked() {
  if (released_) return;
  released_ = true;
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

void PollFd::SignalLocked() {
  // Waiters registered before this point are certain to see the signal: they registered under
  // mu_, and the counter stays readable until the last of them has left.
  if (waiters_ == 0 || signalled_) return;
  uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  signalled_ = true;
}

void PollFd::SetDeadline(Dir dir, TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_[static_cast<int>(dir)] = t;
  SignalLocked();
}

TimePoint PollFd::Deadline(Dir dir) {
  std::lock_guard lock(mu_);
  return deadline_[static_cast<int>(dir)];
}

bool PollFd::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  SignalLocked();
  if (ops_ == 0) ReleaseLocked();
  return true;
}

int PollFd::Release() {
  std::lock_guard lock(mu_);
  int fd = fd_;
  fd_ = -1;
  closed_ = true;
  ReleaseLocked();
  return fd;
}

WaitOutcome PollFd::Check(Dir dir) {
  std::lock_guard lock(mu_);
  if (closed_) return WaitOutcome::kClosed;
  TimePoint d = deadline_[static_cast<int>(dir)];
  if (d != kNoDeadline && WallNow() >= d) return WaitOutcome::kTimeout;
  return WaitOutcome::kReady;
}

bool PollFd::BeginWait() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++waiters_;
  return true;
}

void PollFd::EndWait() {
  std::lock_guard lock(mu_);
  if (--waiters_ == 0 && signalled_) {
    uint64_t v;
    while (::read(wake_fd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
    signalled_ = false;
  }
}

WaitOutcome PollFd::Wait(Dir dir, short events) {
  TimePoint deadline;
  {
    std::lock_guard lock(mu_);
    if (closed_) return WaitOutcome::kClosed;
    deadline = deadline_[static_cast<int>(dir)];
    if (deadline != kNoDeadline && WallNow() >= deadline) return WaitOutcome::kTimeout;
    ++waiters_;
  }
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  timespec ts;
  timespec* tsp = nullptr;
  if (deadline != kNoDeadline) {
    auto left = deadline - WallNow();
    if (left < Duration::zero()) left = Duration::zero();
    ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    ts.tv_nsec = (left - std::chrono::seconds(ts.tv_sec)).count();
    tsp = &ts;
  }
  ::ppoll(fds, 2, tsp, nullptr);
  EndWait();
  return Check(dir);
}

}  // namespace vellicor::mnet::internal
