// Test helper: a connected loopback pair.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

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

}  // namespace vellicor::mnet
