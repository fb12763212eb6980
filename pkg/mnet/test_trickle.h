// Test helper: a client connection that sends every write one byte at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/mnet/prefix_conn.h"

namespace vellicor::mnet {

// After each byte it calls `paced` with the count of bytes sent so far; `paced` returns once the
// peer should have taken them (false: give up), so that the peer sees as many pieces as bytes.
class TrickleConn : public PrefixConn {
 public:
  TrickleConn(std::shared_ptr<Conn> inner, std::function<bool(size_t)> paced)
      : PrefixConn(std::move(inner), {}), paced_(std::move(paced)) {}

  Result<size_t> Write(ConstBytes buf) override {
    for (const uint8_t& b : buf) {
      if (auto n = inner()->Write(ConstBytes(&b, 1)); !n) return n;
      if (!paced_(++sent)) return merrors::Fail(merrors::ErrTimeout);
    }
    return buf.size();
  }
  Result<size_t> Writev(std::span<const ConstBytes> bufs) override {
    size_t total = 0;
    for (ConstBytes b : bufs) {
      auto n = Write(b);
      if (!n) return n;
      total += *n;
    }
    return total;
  }

  std::atomic<size_t> sent{0};  // bytes sent so far

 private:
  std::function<bool(size_t)> paced_;
};

}  // namespace vellicor::mnet
