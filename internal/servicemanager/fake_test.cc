/*
 * Walks one fake through a service's life, from connecting to deletion, then checks the log
 * source, a scripted failure and the ends of the call record.
 */
#include "internal/servicemanager/fake.h"

#include <gtest/gtest.h>

namespace vellicor::servicemanager {
namespace {

TEST(FakeTest, BehavesAsAServiceManagerAndRecordsCalls) {
  FakeServiceManager fake;
  int starts = 0;
  fake.OnStart([&](const ServiceConfig& c) {
    ++starts;
    EXPECT_EQ(c.args, std::vector<std::string>{"run"});
  });
  auto m = fake.connector()();
  ASSERT_TRUE(m);
  // A result is true when it holds a value, but an error is true when something failed.
  // EXPECT_FALSE thus means failure for Open and Create, and success for Start, Stop and Delete.
  EXPECT_FALSE((*m)->Open("S")) << "nothing registered yet";
  auto s = (*m)->Create({"S", "/bin/x", {"run"}});
  ASSERT_TRUE(s);
  EXPECT_FALSE((*m)->Create({"S", "/bin/x", {}})) << "a second registration of one name";
  EXPECT_TRUE((*s)->Stop()) << "a stop of a service that is not running is refused";
  EXPECT_FALSE((*s)->Start());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(*(*s)->Query(), ServiceState::kRunning);
  EXPECT_FALSE((*s)->Stop());
  EXPECT_EQ(*(*s)->Query(), ServiceState::kStopped);
  EXPECT_FALSE((*s)->Delete());
  EXPECT_FALSE(fake.registered());
  EXPECT_FALSE((*m)->RegisterLogSource("S"));
  EXPECT_TRUE((*m)->RegisterLogSource("S")) << "a source registered already";
  fake.Fail("connect", merrors::New("down"));
  EXPECT_EQ(fake.connector()().error().Text(), "down");
  EXPECT_EQ(fake.calls().front(), "connect");
  // The refused connection is recorded as well.
  EXPECT_EQ(fake.calls().back(), "connect");
}

}  // namespace
}  // namespace vellicor::servicemanager
