// Test helper: a connected loopback pair.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/mnet/tcp.h"

namespace vellicor::mnet {

struct TcpPair {
  std::shared_ptr<TcpListener> listener;
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

inline TcpPair MakeTcpPair() {
  TcpPair p;
  auto l = Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  p.listener = *l;
  auto c = Dial(p.listener->Addr(), std::chrono::seconds(10));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  p.client = *c;
  auto s = p.listener->AcceptTcp();
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  p.server = *s;
  return p;
}

inline TimePoint In(Duration d) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
         d;
}

// Makes `c`'s kernel buffers small, so that a peer that does not read fills them soon.
inline void ShrinkBuffers(TcpConn& c, int bytes = 64 << 10) {
  (void)c.WithFd([bytes](int fd) -> Error {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return {};
  });
}

// Writes `data` through TryWritev, waiting in the poller (OnWritable) whenever the connection
// takes no more, as a writer that holds no thread does. Start it once; `outcome` is set when
// every byte was taken or a TryWritev failed.
class PolledWriter {
 public:
  // Each TryWritev is given at most `slice` bytes (0: all that is left).
  PolledWriter(std::shared_ptr<Conn> conn, std::vector<uint8_t> data, size_t slice = 0)
      : conn_(std::move(conn)), data_(std::move(data)), slice_(slice) {}

  void Start() { Step(); }
  // Bounded so that a lost wake-up fails the test instead of hanging it.
  bool Ended() { return done_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
  Error outcome() { return done_.get(); }
  bool Done() { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Waits in the poller so far.
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  size_t taken() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  void Step() {
    for (;;) {
      size_t at;
      {
        std::lock_guard lock(mu_);
        at = at_;
      }
      if (at == data_.size()) return promise_.set_value(Error());
      ConstBytes rest[] = {ConstBytes(data_).subspan(at)};
      if (slice_ > 0 && rest[0].size() > slice_) rest[0] = rest[0].first(slice_);
      auto n = conn_->TryWritev(rest);
      if (!n) return promise_.set_value(n.error());
      std::lock_guard lock(mu_);
      at_ += *n;
      if (*n == 0) {
        ++waits_;
        conn_->OnWritable([this] { Step(); });
        return;
      }
    }
  }

  const std::shared_ptr<Conn> conn_;
  const std::vector<uint8_t> data_;
  const size_t slice_;
  std::promise<Error> promise_;
  std::shared_future<Error> done_ = promise_.get_future().share();
  std::mutex mu_;  // guards the two below
  size_t at_ = 0;
  int waits_ = 0;
};

// `n` bytes that tell their place in the stream: a lost, doubled or reordered piece shows.
inline std::vector<uint8_t> CountingBytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i / 4096 * 7 + i) % 251);
  return out;
}

}  // namespace vellicor::mnet
