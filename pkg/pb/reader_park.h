// ReaderPark: stops a socket's reader, also while it waits for room in a request's inbox.
// Internal to pkg/pb's Conn.
#pragma once

#include <atomic>
#include <mutex>

#include "pkg/pb/inbox.h"

namespace vellicor::pb::internal {

// Tells a socket's reader to stop, and reaches it while it waits for room in a request's inbox.
class ReaderPark {
 public:
  const std::atomic<bool>& stopped() const { return stopped_; }
  // Marks `inbox` as the one the reader waits on; false once stopped.
  bool Park(Inbox* inbox) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    parked_ = inbox;
    return true;
  }
  void Unpark() {
    std::lock_guard lock(mu_);
    parked_ = nullptr;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The reader holds the inbox while it is parked, and unparks before letting it go.
    if (parked_) parked_->Wake();
  }

 private:
  std::mutex mu_;
  std::atomic<bool> stopped_{false};
  Inbox* parked_ = nullptr;  // guarded by mu_
};

}  // namespace vellicor::pb::internal
