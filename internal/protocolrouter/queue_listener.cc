#include "internal/protocolrouter/queue_listener.h"

#include "pkg/mnet/net_error.h"

namespace vellicor::protocolrouter {

QueueListener::QueueListener(size_t capacity, std::string addr)
    : addr_(std::move(addr)), queue_(capacity) {}

QueueListener::~QueueListener() { Close(); }

merrors::Result<std::shared_ptr<mnet::Conn>> QueueListener::Accept() {
  if (auto conn = queue_.Recv()) return *conn;
  return merrors::Fail(mnet::internal::OpError("accept", addr_, merrors::ErrClosed));
}

merrors::Error QueueListener::Close() {
  if (closed_.exchange(true)) {
    return mnet::internal::OpError("close", addr_, merrors::ErrClosed);
  }
  queue_.Close();
  Drain();
  return {};
}

bool QueueListener::Put(const std::shared_ptr<mnet::Conn>& conn, const mconc::Event& stop) {
  // A queue closed by Close refuses the send; one sent before it is drained by Close.
  return queue_.SendOr(conn, stop);
}

void QueueListener::Drain() {
  while (auto conn = queue_.TryRecv()) (*conn)->Close();
}

}  // namespace vellicor::protocolrouter
