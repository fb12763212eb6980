/*
 * Floods the protobuf library's log under a fake clock and checks that the installed handler turns
 * it into debug records within the rate limit. The handler's target is process-wide, so the test
 * installs its own first and replaces it at the end.
 */
#include "internal/agent/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/i15n/test_util.h"

namespace vellicor::agent {
namespace {

using namespace std::chrono_literals;

// The library's error and warning lines become one debug record each, at most ten a second.
TEST(ProtobufLog, LinesBecomeRateLimitedDebugRecords) {
  mconc::FakeClock clock;
  i15n::testutil::Lines out;
  InstallProtobufLogHandler(out.Logger(), clock);
  GOOGLE_LOG(ERROR) << "String field 'x' contains invalid UTF-8 data";
  for (int i = 0; i < 50; ++i) GOOGLE_LOG(WARNING) << "flood " << i;  // held back
  // Ten lines a second means one each 100ms, so this step lets one more record through, carrying
  // the 50 refused warnings as its held count.
  clock.Advance(100ms);
  GOOGLE_LOG(WARNING) << "after the interval";
  auto lines = out.Get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"debug")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("msg":"protobuf library message","component":"protobuf",)"
                          R"("severity":"error","file":")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"String field 'x' contains invalid UTF-8 data","held":0})"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "one line";
  EXPECT_NE(lines[1].find(R"("severity":"warning")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("message":"after the interval","held":50})"), std::string::npos)
      << lines[1];

  // The handler outlives this test, while clock and out do not, so both are replaced here.
  InstallProtobufLogHandler(mlog::Logger(), mconc::RealClock());
}

}  // namespace
}  // namespace vellicor::agent
