// Self-update end to end: a tandrel agent run by the supervisor downloads the version the agent
// service announces, keeps it only when its digest is the announced one, and the supervisor
// swaps it in when the agent process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/testchild/enrolled_agent.h"

namespace vellicor::updatetest {
namespace {

using namespace std::chrono_literals;
using testchild::Child;
using testchild::Count;
using testchild::ReadFile;
using testchild::Sha256;
namespace fs = std::filesystem;

// Polls `pred` while `child` runs, for at most `limit` of real time: enough for a sanitizer
// build, whose executable the agent downloads, hashes and writes in minutes on a loaded machine.
template <class Pred>
bool Await(Child& child, Pred pred, std::chrono::seconds limit = 300s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    if (!child.Running()) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class UpdateE2E : public testchild::EnrolledAgentTest {
 protected:
  UpdateE2E() : EnrolledAgentTest("first_delay=300ms,supervisor_tick=1s,graceful_deadline=20s") {}

  // The supervisor's one child, the agent process; -1 while there is none.
  static pid_t AgentOf(pid_t supervisor) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream stat(ReadFile(e.path() / "stat"));
      std::string pid, comm, state;
      pid_t ppid = 0;
      stat >> pid >> comm >> state >> ppid;
      if (ppid == supervisor) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
  }
  // Runs the supervisor until `ready`, interrupts its agent process, waits for the next one to
  // accept connections, then stops the supervisor; the supervisor's output.
  std::string RunOnce(const std::function<bool()>& ready) {
    Child run;
    const std::string out = dir_ / "run.out";
    EXPECT_TRUE(Start(run, {current(), "run", "--persist", persist(), "--log-stdout"}, out));
    EXPECT_TRUE(Await(run, ready)) << ReadFile(out);
    const pid_t agent = AgentOf(run.pid());
    EXPECT_GT(agent, 0);
    if (agent > 0) ::kill(agent, SIGINT);
    // The next pass of the supervisor starts the agent process again.
    EXPECT_TRUE(Await(run, [&] { return Count(ReadFile(out), "\"tool wrun start\"") >= 2; }))
        << ReadFile(out);
    EXPECT_TRUE(Await(run, [&] {
      return mnet::Dial("127.0.0.1:" + std::to_string(port_), 1s).has_value();
    })) << ReadFile(out);
    ::kill(run.pid(), SIGINT);
    EXPECT_GE(run.Wait(90s), 0);
    return ReadFile(out);
  }
};

TEST_F(UpdateE2E, AnnouncedVersionIsDownloadedCheckedAndSwappedIn) {
  // Trailing bytes leave the executable runnable and give it a digest of its own.
  const std::string next = build_ + "\nnext version 9.9.9\n";
  fake_.SetDownload(next);
  // A changed setting of the same pull is a restart reason of its own, logged at once; the
  // version's reason joins the list when the download completes.
  fake_.PatchConfiguration({{"latest_version", "9.9.9"},
                            {"latest_version_sha256", Sha256(next)},
                            {"config_query_interval", "12h"}});

  const std::string out = RunOnce([&] { return fs::exists(current() + "-next"); });
  EXPECT_NE(out.find("restart needed; will wait for maintenance window"), std::string::npos);
  EXPECT_NE(out.find("upgrading Orvix Vellicor versions"), std::string::npos) << out;
  EXPECT_TRUE(ReadFile(current() + "-previous") == build_);
  EXPECT_EQ(Sha256(ReadFile(current())), Sha256(next));
  // The next agent process answers on the same port (RunOnce waited for it).
}

TEST_F(UpdateE2E, WrongDigestSwapsNothing) {
  fake_.SetDownload(build_ + "\ntampered\n");
  fake_.PatchConfiguration(
      {{"latest_version", "9.9.9"}, {"latest_version_sha256", std::string(64, 'a')}});

  const std::string out =
      RunOnce([&] { return fake_.Count(fakes::agentsvc::Route::kDownload) > 0; });
  EXPECT_EQ(out.find("upgrading Orvix Vellicor versions"), std::string::npos) << out;
  EXPECT_EQ(out.find("New version ready for next restart"), std::string::npos);
  EXPECT_TRUE(ReadFile(current()) == build_);
  EXPECT_FALSE(fs::exists(current() + "-next"));
  EXPECT_FALSE(fs::exists(current() + "-previous"));
  // Only temporary files could be left: none is.
  for (const auto& e : fs::directory_iterator(persist())) {
    EXPECT_EQ(e.path().filename().string().find(std::string(product::ProductSlug()) + "-next"),
              std::string::npos)
        << e.path();
  }
}

}  // namespace
}  // namespace vellicor::updatetest
