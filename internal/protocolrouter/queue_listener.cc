/*
 * Passes connections from Put to Accept through a deque under one mutex, with a condition variable
 * to wake accepting threads. Close sets closed_ and empties the deque under the same lock, so a
 * racing Put either gets in first and has its connection closed with the rest, or returns false.
 * The destructor calls Close as well; after an earlier Close that call changes nothing.
 */
#include "internal/protocolrouter/queue_listener.h"

#include "pkg/mnet/net_error.h"

namespace vellicor::protocolrouter {

QueueListener::QueueListener(std::string addr) : addr_(std::move(addr)) {}

QueueListener::~QueueListener() { Close(); }

merrors::Result<std::shared_ptr<mnet::Conn>> QueueListener::Accept() {
  mconc::MutexLock lock(mu_);
  while (!closed_ && queue_.empty()) queued_.Wait(mu_);
  // Tested before the queue is touched, because Close wakes the waiters with the queue already
  // empty and front() needs an element.
  if (closed_) return merrors::Fail(mnet::internal::AcceptError(addr_, merrors::ErrClosed));
  std::shared_ptr<mnet::Conn> conn = std::move(queue_.front());
  queue_.pop_front();
  return conn;
}

merrors::Error QueueListener::Close() {
  std::deque<std::shared_ptr<mnet::Conn>> left;
  {
    mconc::MutexLock lock(mu_);
    if (closed_) return mnet::internal::ListenerClosedError(addr_);
    closed_ = true;
    // Taking the queue out lets the connections be closed after the lock is released, so closing
    // them holds up no other caller.
    left.swap(queue_);
  }
  queued_.NotifyAll();
  for (auto& conn : left) conn->Close();
  return {};
}

bool QueueListener::Put(std::shared_ptr<mnet::Conn> conn) {
  {
    mconc::MutexLock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(conn));
  }
  queued_.NotifyOne();
  return true;
}

size_t QueueListener::Waiting() const {
  mconc::MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace vellicor::protocolrouter
