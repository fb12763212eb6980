// ReaderPark: stops a socket's reader, also while it waits for room in a request's inbox.
// Internal to pkg/pb's Conn.
#pragma once

#include <atomic>

#include "pkg/mconc/mutex.h"
#include "pkg/mconc/thread_annotations.h"
#include "pkg/pb/inbox.h"

namespace vellicor::pb::internal {

// Tells a socket's reader to stop, and reaches it while it waits for room in a request's inbox.
class ReaderPark {
 public:
  const std::atomic<bool>& stopped() const { return stopped_; }
  // Marks `inbox` as the one the reader waits on; false once stopped.
  bool Park(Inbox* inbox) EXCLUDES(mu_) {
    mconc::MutexLock lock(mu_);
    if (stopped_) return false;
    parked_ = inbox;
    return true;
  }
  void Unpark() EXCLUDES(mu_) {
    mconc::MutexLock lock(mu_);
    parked_ = nullptr;
  }
  void Stop() EXCLUDES(mu_) {
    mconc::MutexLock lock(mu_);
    stopped_ = true;
    // The reader holds the inbox while it is parked, and unparks before letting it go.
    if (parked_) parked_->Wake();
  }

 private:
  mconc::Mutex mu_;
  std::atomic<bool> stopped_{false};
  Inbox* parked_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace vellicor::pb::internal
