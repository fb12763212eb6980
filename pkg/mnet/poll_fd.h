// PollFd: a non-blocking descriptor that several threads wait on, with a wake-up descriptor so
// that Close and deadline changes reach calls already blocked in poll.
//
// The wake-up descriptor is made when a thread first waits, so a descriptor nobody blocks on
// (a connection watched by the poller, say) costs one descriptor, not two. When the process is
// out of descriptors a waiter polls in short slices instead, so Close and deadlines still reach
// it, only later.
//
// Users bracket every use of fd() with an Op, which keeps the descriptor open: Close marks the
// PollFd closed and wakes waiters at once, but the descriptor is closed only when the last Op
// ends, so its number is never reused under a running call.
//
// Thread-safety: every member is safe from any thread.
#pragma once

#include <poll.h>

#include "pkg/mconc/mutex.h"
#include "pkg/mnet/conn.h"

namespace vellicor::mnet::internal {

enum class Dir { kRead = 0, kWrite = 1 };

enum class WaitOutcome { kReady, kClosed, kTimeout };

class PollFd {
 public:
  // Takes ownership of `fd` (may be -1 for a pure wake-up source).
  explicit PollFd(int fd);
  ~PollFd();
  PollFd(const PollFd&) = delete;
  PollFd& operator=(const PollFd&) = delete;

  // Keeps the descriptor open while it lives; ok() is false when the PollFd was closed.
  class Op {
   public:
    explicit Op(PollFd& p) : p_(p), ok_(p.Enter()) {}
    ~Op() {
      if (ok_) p_.Leave();
    }
    bool ok() const { return ok_; }

   private:
    PollFd& p_;
    bool ok_;
  };

  int fd() const { return fd_; }
  bool closed();

  void SetDeadline(Dir dir, TimePoint t);
  TimePoint Deadline(Dir dir);
  // Within an Op: kClosed or kTimeout when the call must stop now, else kReady.
  WaitOutcome Check(Dir dir);
  // Within an Op: blocks until fd_ reports `events`, the direction's deadline passes, Close is
  // called or a deadline changes. kReady means "try again" (the event may be spurious).
  // kTimeout also when the stall passes without an event.
  WaitOutcome Wait(Dir dir, short events);
  // The longest one Wait lasts without the descriptor reporting an event, in either
  // direction; zero: no bound. It bounds how long a peer may stall a call, however long the
  // whole call takes while the peer keeps up.
  void SetStall(Duration d);

  // Marks closed and wakes every waiter; false when it was closed already.
  bool Close();
  // Gives the descriptor back without closing it; only while no Op runs.
  int Release();

  // For waits over several PollFds at once (see MultiListener): while a waiter is registered,
  // Close and deadline changes signal wake_fd(). Begin fails when closed. wake_fd() is -1 when
  // no wake-up descriptor could be made; the caller then polls in slices of
  // kNetKnobs.poll_wake_slice.
  bool BeginWait();
  void EndWait();
  int wake_fd();

 private:
  bool Enter();
  void Leave();
  void SignalLocked() REQUIRES(mu_);
  void ReleaseLocked() REQUIRES(mu_);
  // Makes the wake-up descriptor if there is none yet; false when the system refuses one.
  bool EnsureWakeLocked() REQUIRES(mu_);

  // Read without the lock inside an Op, which keeps it from changing (Release runs only while
  // no Op does).
  int fd_;
  // Never held across poll or any other blocking call.
  mconc::Mutex mu_;
  int wake_fd_ GUARDED_BY(mu_) = -1;
  bool closed_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  bool signalled_ GUARDED_BY(mu_) = false;
  int ops_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;
  TimePoint deadline_[2] GUARDED_BY(mu_) = {kNoDeadline, kNoDeadline};
  Duration stall_ GUARDED_BY(mu_){0};
};

}  // namespace vellicor::mnet::internal
