#include "internal/protocolrouter/queue_listener.h"

#include "pkg/mnet/net_error.h"

namespace vellicor::protocolrouter {

QueueListener::QueueListener(std::string addr) : addr_(std::move(addr)) {}

QueueListener::~QueueListener() { Close(); }

merrors::Result<std::shared_ptr<mnet::Conn>> QueueListener::Accept() {
  std::unique_lock lock(mu_);
  queued_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return merrors::Fail(mnet::internal::OpError("accept", addr_, merrors::ErrClosed));
  std::shared_ptr<mnet::Conn> conn = std::move(queue_.front());
  queue_.pop_front();
  return conn;
}

merrors::Error QueueListener::Close() {
  std::deque<std::shared_ptr<mnet::Conn>> left;
  {
    std::lock_guard lock(mu_);
    if (closed_) return mnet::internal::OpError("close", addr_, merrors::ErrClosed);
    closed_ = true;
    left.swap(queue_);
  }
  queued_.notify_all();
  for (auto& conn : left) conn->Close();
  return {};
}

bool QueueListener::Put(std::shared_ptr<mnet::Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(conn));
  }
  queued_.notify_one();
  return true;
}

size_t QueueListener::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace vellicor::protocolrouter
