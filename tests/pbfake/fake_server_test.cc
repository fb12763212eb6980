#include "tests/pbfake/fake_server.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/mctx/context.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/conn.h"

namespace vellicor::pbfake {
namespace {

using namespace std::chrono_literals;

// A test that waits for a request and then uses what its handler recorded must never see the
// request counted before the handler is done with it.
TEST(FakeServerTest, AwaitReceivedCountsOnlyHandledSegments) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = FakeServer::Start({}, [&](Session& s, const Rpc::Segment& seg) {
    entered.set_value();
    released.wait();
    s.Send(seg.id(), CacheServer::HeadResponse());
  });
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto conn = pb::NewStandardConn((*server)->Addr(), {});
  auto head = std::async(std::launch::async,
                         [&] { return conn->Head(mctx::Context::Background(), "ns", "k"); });
  entered.get_future().wait();
  // The segment is recorded, but its handler has not returned yet.
  EXPECT_EQ((*server)->ReceivedSegments().size(), 1u);
  EXPECT_FALSE((*server)->AwaitReceived(1, 0ms));
  release.set_value();
  EXPECT_TRUE((*server)->AwaitReceived(1));
  EXPECT_TRUE(head.get().has_value());
}

// A connection counts as ended only once its peer has closed it, not while it is idle.
TEST(FakeServerTest, AwaitEndedWaitsForThePeerToClose) {
  auto server = FakeServer::Start({}, [](Session& s, const Rpc::Segment& seg) {
    s.Send(seg.id(), CacheServer::HeadResponse());
  });
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  auto conn = pb::NewStandardConn((*server)->Addr(), {});
  ASSERT_TRUE(conn->Head(mctx::Context::Background(), "ns", "k").has_value());
  EXPECT_EQ((*server)->Connections(), 1);
  EXPECT_FALSE((*server)->AwaitEnded(1, 0ms));
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE((*server)->AwaitEnded(1));
  EXPECT_FALSE((*server)->AwaitEnded(2, 0ms));
}

}  // namespace
}  // namespace vellicor::pbfake
