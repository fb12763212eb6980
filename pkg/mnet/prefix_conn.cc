/*
 * Replays the held bytes until pos_ reaches the end of prefix_, then passes reads and readability
 * waits to the inner connection.
 */
#include "pkg/mnet/prefix_conn.h"

#include <algorithm>
#include <cstring>

#include "pkg/mnet/poller.h"

namespace vellicor::mnet {

PrefixConn::PrefixConn(std::shared_ptr<Conn> inner, std::vector<uint8_t> prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

Result<size_t> PrefixConn::Read(std::span<uint8_t> buf) {
  {
    mconc::MutexLock lock(mu_);
    if (pos_ < prefix_.size() && !buf.empty()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) {
        // Frees the storage; with pos_ reset, 0 < 0 keeps both replay checks false from here on.
        prefix_ = {};
        pos_ = 0;
      }
      // A short count, since topping up from the socket could block with bytes already in hand.
      return n;
    }
  }
  return inner_->Read(buf);
}

void PrefixConn::OnReadable(std::function<void()> ready) {
  bool replaying;
  {
    mconc::MutexLock lock(mu_);
    replaying = pos_ < prefix_.size();
  }
  if (replaying) {
    // The socket may stay silent while prefix bytes remain, so the wake-up is dispatched instead.
    Poller::Shared().Dispatch(std::move(ready));
    return;
  }
  inner_->OnReadable(std::move(ready));
}

}  // namespace vellicor::mnet
