/*
 * Lets threads block in ppoll on a descriptor while others close it or move its deadlines. Such a
 * change is made under mu_ and then written to an eventfd that waiters poll beside the descriptor.
 * Two counts are kept apart: waiters_ tells when the signal may be cleared, ops_ when the
 * descriptors may be closed.
 */
#include "pkg/mnet/poll_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pkg/mconc/clock.h"
#include "pkg/mnet/net_knobs.h"

namespace vellicor::mnet::internal {

PollFd::PollFd(int fd) : fd_(fd) {}

PollFd::~PollFd() {
  mconc::MutexLock lock(mu_);
  ReleaseLocked();
}

bool PollFd::closed() {
  mconc::MutexLock lock(mu_);
  return closed_;
}

bool PollFd::Enter() {
  mconc::MutexLock lock(mu_);
  if (closed_) return false;
  ++ops_;
  return true;
}

void PollFd::Leave() {
  mconc::MutexLock lock(mu_);
  // Finishes a Close that came while operations were still running.
  if (--ops_ == 0 && closed_) ReleaseLocked();
}

void PollFd::ReleaseLocked() {
  // Several paths lead here, and fd_ keeps its number after the close; closing twice could hit an
  // unrelated descriptor that got the same number.
  if (released_) return;
  released_ = true;
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

bool PollFd::EnsureWakeLocked() {
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake_fd_ >= 0;
}

int PollFd::wake_fd() {
  mconc::MutexLock lock(mu_);
  return wake_fd_;
}

void PollFd::SignalLocked() {
  // Waiters registered before this point are certain to see the signal: they registered under
  // mu_, and the counter stays readable until the last of them has left.
  // Without a wake-up descriptor the waiters poll in slices and see the change on their own.
  if (waiters_ == 0 || signalled_ || wake_fd_ < 0) return;
  uint64_t one = 1;
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // One write is enough for all waiters, as the counter is not read until the last one leaves.
  signalled_ = true;
}

void PollFd::SetDeadline(Dir dir, TimePoint t) {
  mconc::MutexLock lock(mu_);
  deadline_[static_cast<int>(dir)] = t;
  // A woken waiter whose new deadline is still ahead gets kReady; its next Wait uses the new time.
  SignalLocked();
}

TimePoint PollFd::Deadline(Dir dir) {
  mconc::MutexLock lock(mu_);
  return deadline_[static_cast<int>(dir)];
}

bool PollFd::Close() {
  mconc::MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  // Comes before the release, which closes wake_fd_.
  SignalLocked();
  if (ops_ == 0) ReleaseLocked();
  return true;
}

int PollFd::Release() {
  mconc::MutexLock lock(mu_);
  int fd = fd_;
  // Cleared first, so that ReleaseLocked closes only the wake-up descriptor.
  fd_ = -1;
  closed_ = true;
  ReleaseLocked();
  return fd;
}

WaitOutcome PollFd::Check(Dir dir) {
  mconc::MutexLock lock(mu_);
  if (closed_) return WaitOutcome::kClosed;
  TimePoint d = deadline_[static_cast<int>(dir)];
  if (d != kNoDeadline && mconc::RealClock().Now() >= d) return WaitOutcome::kTimeout;
  return WaitOutcome::kReady;
}

bool PollFd::BeginWait() {
  mconc::MutexLock lock(mu_);
  if (closed_) return false;
  EnsureWakeLocked();
  ++waiters_;
  return true;
}

void PollFd::EndWait() {
  mconc::MutexLock lock(mu_);
  // Reading resets the counter, so an earlier leaver would hide the signal from waiters yet to
  // poll.
  if (--waiters_ == 0 && signalled_) {
    uint64_t v;
    while (::read(wake_fd_, &v, sizeof v) < 0 && errno == EINTR) {
    }
    signalled_ = false;
  }
}

void PollFd::SetStall(Duration d) {
  mconc::MutexLock lock(mu_);
  stall_ = d;
}

WaitOutcome PollFd::Wait(Dir dir, short events) {
  TimePoint deadline;
  Duration stall;
  int wake;
  {
    mconc::MutexLock lock(mu_);
    if (closed_) return WaitOutcome::kClosed;
    deadline = deadline_[static_cast<int>(dir)];
    if (deadline != kNoDeadline && mconc::RealClock().Now() >= deadline) {
      return WaitOutcome::kTimeout;
    }
    stall = stall_;
    EnsureWakeLocked();
    wake = wake_fd_;
    // Registered under the same lock as the checks above, so a Close or deadline change cannot
    // slip in unnoticed before ppoll.
    ++waiters_;
  }
  // With a deadline 10 s away and a stall of 3 s, the wait lasts 3 s at most.
  const TimePoint stall_end =
      stall > Duration::zero() ? mconc::RealClock().Now() + stall : kNoDeadline;
  const TimePoint until = deadline == kNoDeadline    ? stall_end
                          : stall_end == kNoDeadline ? deadline
                                                     : std::min(deadline, stall_end);
  // A negative descriptor is skipped by ppoll.
  pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
  timespec ts;
  timespec* tsp = nullptr;
  if (until != kNoDeadline || wake < 0) {
    auto left = until == kNoDeadline ? Duration::max() : until - mconc::RealClock().Now();
    // Time has passed since the check, and ppoll rejects a negative timeout.
    if (left < Duration::zero()) left = Duration::zero();
    if (wake < 0) left = std::min<Duration>(left, kNetKnobs.poll_wake_slice);
    ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    ts.tv_nsec = (left - std::chrono::seconds(ts.tv_sec)).count();
    tsp = &ts;
  }
  ::ppoll(fds, 2, tsp, nullptr);
  EndWait();
  // The state decides, not ppoll's result: a close or passed deadline wins over a ready
  // descriptor, and an interrupted poll or finished slice just means another try.
  const WaitOutcome w = Check(dir);
  // The peer gave the call nothing to go on for the whole stall: it ends as timed out.
  if (w == WaitOutcome::kReady && fds[0].revents == 0 && stall_end != kNoDeadline &&
      mconc::RealClock().Now() >= stall_end) {
    return WaitOutcome::kTimeout;
  }
  return w;
}

}  // namespace vellicor::mnet::internal
