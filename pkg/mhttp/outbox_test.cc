#include "pkg/mhttp/outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/test_slow_peer.h"
#include "pkg/mnet/test_pair.h"

namespace vellicor::mhttp::internal {
namespace {

// A producer ahead of its peer waits only until what is past the bound is taken: the bytes
// kept then are exactly the bound (never drained to nothing, so the socket is fed meanwhile),
// what was kept before them (a file's range) goes first, and the peer gets every byte in order.
TEST(Outbox, SendDownToLeavesExactlyTheBoundInOrderTable) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string name;
    size_t file;   // bytes of a file range kept first
    size_t bytes;  // bytes kept after it
    size_t keep;
  } cases[] = {
      {"bytes past the bound", 0, 1 << 20, 64 << 10},
      {"a file first, then bytes", 256 << 10, 512 << 10, 64 << 10},
      {"within the bound already", 0, 32 << 10, 64 << 10},
      {"down to nothing", 0, 300 << 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = testutil::Pattern(c.file + c.bytes);
    FILE* f = ::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::write(::fileno(f), data.data(), c.file), static_cast<ssize_t>(c.file));
    mnet::TcpPair pair = mnet::MakeTcpPair();
    mnet::ShrinkBuffers(*pair.server);
    mnet::ShrinkBuffers(*pair.client);
    Outbox box;
    ASSERT_TRUE(box.KeepFile(::fileno(f), 0, static_cast<int64_t>(c.file)));
    ::fclose(f);
    const mnet::ConstBytes rest(reinterpret_cast<const uint8_t*>(data.data()) + c.file, c.bytes);
    box.KeepBytes(std::span(&rest, 1), 0);
    std::string got;
    std::thread peer([&] { got = testutil::ReadBytes(*pair.client, data.size()); });
    EXPECT_FALSE(box.SendDownTo(*pair.server, c.keep));
    EXPECT_EQ(box.bytes(), std::min(c.bytes, c.keep));
    auto done = box.Send(*pair.server, /*wait=*/true);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_TRUE(*done);
    peer.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  }
}

}  // namespace
}  // namespace vellicor::mhttp::internal
