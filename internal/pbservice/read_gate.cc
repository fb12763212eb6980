/*
 * Passes on or holds back a reader's wait for bytes as decisions open and shut the gate.
 * OnReadable parks the wait in held_ while shut, and Set or Close takes it out and arms it on the
 * wrapped connection. BytesWaiting asks the socket how much is unread.
 */
#include "internal/pbservice/read_gate.h"

#include <sys/ioctl.h>

#include <utility>

#include "pkg/mnet/tcp.h"

namespace vellicor::pbservice {

void GatedConn::OnReadable(std::function<void()> ready) {
  {
    mconc::MutexLock lock(mu_);
    if (shut_.load(std::memory_order_relaxed)) {
      held_ = std::move(ready);
      return;
    }
  }
  inner_->OnReadable(std::move(ready));
}

void GatedConn::Set(bool shut, uint64_t seq) {
  std::function<void()> ready;
  {
    mconc::MutexLock lock(mu_);
    // seq_ starts at 0, so numbers must start at 1 to count; after 5, a late 4 is dropped.
    if (closed_ || seq <= seq_) return;
    seq_ = seq;
    shut_.store(shut, std::memory_order_relaxed);
    if (!shut) ready = std::exchange(held_, nullptr);
  }
  // Armed outside the lock, so a callback that waits again can take mu_.
  if (ready) inner_->OnReadable(std::move(ready));
}

merrors::Error GatedConn::Close() {
  merrors::Error err = inner_->Close();
  // The held wait finds the connection closed at once, and no later wait is held.
  std::function<void()> ready;
  {
    mconc::MutexLock lock(mu_);
    closed_ = true;
    shut_.store(false, std::memory_order_relaxed);
    ready = std::exchange(held_, nullptr);
  }
  if (ready) inner_->OnReadable(std::move(ready));
  return err;
}

bool BytesWaiting(mnet::Conn& conn) {
  if (auto* gated = dynamic_cast<GatedConn*>(&conn); gated != nullptr && gated->shut()) {
    return false;
  }
  mnet::TcpConn* socket = conn.Socket();
  if (socket == nullptr) return false;
  int waiting = 0;
  merrors::Error err = socket->WithFd([&](int fd) -> merrors::Error {
    // A failed ioctl counts as no bytes.
    if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    return {};
  });
  return !err && waiting > 0;
}

}  // namespace vellicor::pbservice
