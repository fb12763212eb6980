#include "pkg/pb/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/pb/reader_park.h"
#include "pkg/pb/sleeper_test_util.h"

namespace vellicor::pb::internal {
namespace {

using testutil::Sleeper;

const mctx::Context kBg = mctx::Context::Background();

Rpc::Segment Seg(uint32_t id) {
  Rpc::Segment s;
  s.set_id(id);
  return s;
}

// Puts segments first..last, each expected to be queued.
void Fill(Inbox& inbox, uint32_t first, uint32_t last) {
  for (uint32_t id = first; id <= last; ++id) {
    Rpc::Segment s = Seg(id);
    ASSERT_EQ(inbox.TryPut(s), Inbox::Offer::kQueued) << id;
  }
}

std::vector<uint32_t> TakeIds(Inbox& inbox, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) {
    auto s = inbox.Take(kBg);
    if (!s) break;
    out.push_back(s->id());
  }
  return out;
}

std::vector<uint32_t> Ids(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t id = first; id <= last; ++id) out.push_back(id);
  return out;
}

TEST(Inbox, RepliesComeOutInOrderAcrossTheRingsWrapAndAFullRingRefuses) {
  Inbox inbox;
  Fill(inbox, 1, kPerStreamBufferSize);
  Rpc::Segment extra = Seg(99);
  EXPECT_EQ(inbox.TryPut(extra), Inbox::Offer::kFull);
  EXPECT_EQ(TakeIds(inbox, 5), Ids(1, 5));
  // The next five go into the slots the first five left, at the ring's start.
  Fill(inbox, kPerStreamBufferSize + 1, kPerStreamBufferSize + 5);
  EXPECT_EQ(inbox.TryPut(extra), Inbox::Offer::kFull);
  EXPECT_EQ(TakeIds(inbox, kPerStreamBufferSize), Ids(6, kPerStreamBufferSize + 5));
  bool closed = true;
  EXPECT_FALSE(inbox.TryTake(&closed).has_value());
  EXPECT_FALSE(closed);
}

TEST(Inbox, AClosedInboxIsDrainedBeforeItFailsAndTakesNoMore) {
  Inbox inbox;
  Fill(inbox, 1, 2);
  inbox.Close();
  Rpc::Segment late = Seg(3);
  EXPECT_EQ(inbox.TryPut(late), Inbox::Offer::kDropped);
  bool closed = true;
  auto first = inbox.TryTake(&closed);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id(), 1u);
  EXPECT_FALSE(closed);
  // An ended context does not hide the closing: the caller learns the connection went away.
  auto [ended, cancel] = mctx::WithCancel(kBg);
  cancel();
  auto second = inbox.Take(kBg);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id(), 2u);
  auto after = inbox.Take(ended);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(merrors::Is(after.error(), ErrUnexpectedClosedConnection)) << after.error().Text();
  EXPECT_FALSE(inbox.TryTake(&closed).has_value());
  EXPECT_TRUE(closed);
}

TEST(Inbox, AnEndedContextStillConsumesTheReplyThatIsThere) {
  Inbox inbox;
  Fill(inbox, 1, 1);
  auto [ended, cancel] = mctx::WithCancel(kBg);
  cancel();
  auto got = inbox.Take(ended);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(merrors::Is(got.error(), merrors::ErrCanceled)) << got.error().Text();
  bool closed = true;
  EXPECT_FALSE(inbox.TryTake(&closed).has_value());
}

TEST(Inbox, AWaitingCallerIsWokenByItsContextsEnd) {
  Inbox inbox;
  auto [ctx, cancel] = mctx::WithCancel(kBg);
  merrors::Error err;
  Sleeper caller([&] {
    auto got = inbox.Take(ctx);
    if (!got) err = got.error();
  });
  caller.AwaitAsleep();
  cancel();
  caller.Join();
  EXPECT_TRUE(merrors::Is(err, merrors::ErrCanceled)) << (err ? err.Text() : "<nil>");
}

TEST(Inbox, AReaderWaitingForRoomGetsInBehindWhatIsQueued) {
  Inbox inbox;
  Fill(inbox, 1, kPerStreamBufferSize);
  const std::atomic<bool> stop{false};
  Rpc::Segment next = Seg(kPerStreamBufferSize + 1);
  ASSERT_EQ(inbox.TryPut(next), Inbox::Offer::kFull);
  Sleeper reader([&] { inbox.PutWhenRoom(next, stop); });
  reader.AwaitAsleep();
  // The last Take waits for the reader, which waits for the room the first Take makes.
  EXPECT_EQ(TakeIds(inbox, kPerStreamBufferSize + 1), Ids(1, kPerStreamBufferSize + 1));
  reader.Join();
}

// Each way a reader held by a full inbox is let go without room being made: the reply it holds
// is dropped and the inbox keeps what it had.
enum class Release { kAbandon, kClose, kParkStop };
class InboxReleaseTest : public ::testing::TestWithParam<Release> {};

TEST_P(InboxReleaseTest, AReaderHeldByAFullInboxMovesOn) {
  auto inbox = std::make_shared<Inbox>();
  Fill(*inbox, 1, kPerStreamBufferSize);
  ReaderPark park;
  ASSERT_TRUE(park.Park(inbox.get()));
  Sleeper reader([&] {
    Rpc::Segment held = Seg(kPerStreamBufferSize + 1);
    inbox->PutWhenRoom(held, park.stopped());
    park.Unpark();
  });
  reader.AwaitAsleep();
  switch (GetParam()) {
    case Release::kAbandon:
      inbox->Abandon();
      break;
    case Release::kClose:
      inbox->Close();
      break;
    case Release::kParkStop:
      park.Stop();
      break;
  }
  reader.Join();
  // An abandoned or closed inbox drops what comes later; a stopped park leaves the inbox as is.
  Rpc::Segment late = Seg(kPerStreamBufferSize + 2);
  EXPECT_EQ(inbox->TryPut(late),
            GetParam() == Release::kParkStop ? Inbox::Offer::kFull : Inbox::Offer::kDropped);
  bool closed = false;
  std::vector<uint32_t> left;
  while (auto s = inbox->TryTake(&closed)) left.push_back(s->id());
  EXPECT_EQ(left, Ids(1, kPerStreamBufferSize));
}

INSTANTIATE_TEST_SUITE_P(Inbox, InboxReleaseTest,
                         ::testing::Values(Release::kAbandon, Release::kClose, Release::kParkStop),
                         [](const auto& info) {
                           switch (info.param) {
                             case Release::kAbandon:
                               return "Abandoned";
                             case Release::kClose:
                               return "Closed";
                             case Release::kParkStop:
                               return "ParkStopped";
                           }
                           return "";
                         });

TEST(ReaderPark, AStoppedParkTakesNoReader) {
  Inbox inbox;
  ReaderPark park;
  EXPECT_TRUE(park.Park(&inbox));
  park.Unpark();
  park.Stop();
  EXPECT_TRUE(park.stopped().load());
  // A reader that parked now would wait for a Stop that has already come.
  EXPECT_FALSE(park.Park(&inbox));
}

// The quiet bound counts from the wait's start or the socket's latest byte, whichever is later.
struct QuietCase {
  const char* name;
  int64_t last_byte_from_now_ns;
  bool goes_quiet;
};
class InboxQuietTest : public ::testing::TestWithParam<QuietCase> {};

TEST_P(InboxQuietTest, AWaitGoesQuietOnlyWhenNoByteCameForTheBound) {
  const QuietCase& tc = GetParam();
  Inbox inbox;
  std::atomic<int64_t> last_byte{SteadyNanos() + tc.last_byte_from_now_ns};
  std::atomic<bool> reader_held{false};
  // Without the bound's end, the wait lasts until this reply; with it, it fails first.
  std::thread reader;
  if (!tc.goes_quiet) {
    reader = std::thread([&] {
      Rpc::Segment s = Seg(7);
      inbox.TryPut(s);
    });
  }
  auto got = inbox.Take(kBg, QuietBound{std::chrono::nanoseconds(1), &last_byte, &reader_held});
  if (reader.joinable()) reader.join();
  if (tc.goes_quiet) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(merrors::Is(got.error(), kWentQuiet)) << got.error().Text();
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->id(), 7u);
  }
}

constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;
INSTANTIATE_TEST_SUITE_P(Inbox, InboxQuietTest,
                         ::testing::Values(QuietCase{"NoByteForTheBound", -kHour, true},
                                           QuietCase{"ALaterByteMovesTheBound", kHour, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellicor::pb::internal
