// The agent left alone under its supervisor: the maintenance window restarts the agent process by
// itself when a restart is wanted, the agent process ends with a supervisor that was killed, and
// a run through port changes and a checked update ends with one agent of the new version on the
// new port. Every run is an enrolled tandrel agent of the test executable, run by the
// supervisor from its bin directory against the loopback agent service.
//
// Built twice: as lifecycle_e2e_test (label e2e, short timings) and, with LIFECYCLE_SOAK, as
// lifecycle_soak_test (label soak, outside `make test`), whose run is the same with longer
// periods and a longer watch for restarts that should not happen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "tests/testchild/enrolled_agent.h"
#include "tests/testchild/free_port.h"
#include "tests/testchild/served.h"

namespace vellicor::lifecycletest {
namespace {

using namespace std::chrono_literals;
using fakes::agentsvc::Route;
using testchild::Child;
using testchild::Count;
using testchild::HeldPort;
using testchild::ReadFile;
using testchild::Sha256;
namespace fs = std::filesystem;

#ifdef LIFECYCLE_SOAK
// Periods long enough for the agent's own passes to come round several times in a window.
constexpr const char* kTimings =
    "first_delay=300ms,supervisor_tick=2s,maintenance_interval=4s,graceful_deadline=20s";
constexpr auto kQuiet = 20s;  // watched for restarts that should not come
#else
constexpr const char* kTimings =
    "first_delay=300ms,supervisor_tick=1s,maintenance_interval=1s,graceful_deadline=20s";
constexpr auto kQuiet = 3s;
#endif

// Polls `pred` every 10 ms for at most `limit` of real time.
template <class Pred>
bool Await(Pred pred, std::chrono::milliseconds limit = testchild::kPatience) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool Answers(int64_t port) {
  return mnet::Dial("127.0.0.1:" + std::to_string(port), 1s).has_value();
}

// The fields of /proc/<pid>/stat after the command name: state and parent.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};
std::optional<ProcStat> StatOf(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string id, comm;
  ProcStat s;
  if (!(stat >> id >> comm >> s.state >> s.ppid)) return std::nullopt;
  return s;
}

// A process that is gone or a zombie whose reaper has not come yet.
bool Ended(pid_t pid) {
  auto s = StatOf(pid);
  return !s || s->state == 'Z';
}

// Every live agent process (`tool wrun`) of this persist directory, whoever its parent is.
std::vector<pid_t> AgentProcesses(const std::string& persist) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::string cmdline = ReadFile(e.path() / "cmdline");
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(" tool wrun ") == std::string::npos) continue;
    if (cmdline.find(" " + persist + " ") == std::string::npos &&
        !cmdline.ends_with(" " + persist)) {
      continue;
    }
    if (!Ended(pid)) out.push_back(pid);
  }
  return out;
}

// The agent listens on `port_`.
class LifecycleE2E : public testchild::EnrolledAgentTest {
 protected:
  LifecycleE2E() : EnrolledAgentTest(kTimings) {}
  void TearDown() override {
    for (pid_t p : AgentProcesses(persist())) ::kill(p, SIGKILL);
  }

  std::string out() const { return dir_ / "run.out"; }
  std::string Output() const { return ReadFile(out()); }
  bool StartSupervisor(Child& run) {
    return Start(run, {current(), "run", "--persist", persist(), "--log-stdout"}, out());
  }
  // Interrupts the supervisor and waits for it; its agent process goes with it.
  void StopSupervisor(Child& run) {
    ::kill(run.pid(), SIGINT);
    EXPECT_GE(run.Wait(90s), 0);
    EXPECT_TRUE(Await([&] { return AgentProcesses(persist()).empty(); }, 30s));
  }
  // The configuration reply with `patch` applied over what a pull gets now.
  std::string ConfigurationWith(const nlohmann::json& patch) {
    nlohmann::json c = fake_.Configuration();
    c.merge_patch(patch);
    return c.dump();
  }
};

// A pull that changes the port is a restart reason; the maintenance window then stops the agent
// process by itself (its signal reaches the agent process's director), and the supervisor starts
// it again with the saved settings: the agent answers on the new port, under the same supervisor.
TEST_F(LifecycleE2E, MaintenanceWindowRestartsTheAgentOnItsOwnWithTheNewSetting) {
  HeldPort held;
  const int64_t new_port = held.port();
  fake_.PatchConfiguration({{"port", new_port}});
  Child run;
  ASSERT_TRUE(StartSupervisor(run));
  ASSERT_TRUE(Await([&] { return Answers(new_port); })) << Output();
  const std::string text = Output();
  EXPECT_EQ(Count(text, "\"restart needed; will wait for maintenance window\""), 1u) << text;
  EXPECT_EQ(Count(text, "\"shutting down due to maintenance window\""), 1u) << text;
  EXPECT_EQ(Count(text, "\"tool wrun start\""), 2u) << text;
  EXPECT_FALSE(Answers(port_));
  EXPECT_TRUE(run.Running());
  // The restarted agent runs what it saved: no reason is left, so no further window restarts it.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Count(Output(), "\"tool wrun start\""), 2u) << Output();
  StopSupervisor(run);
}

// A supervisor killed outright takes its agent process with it (the agent stops as on an
// interrupt), so the next supervisor's agent gets the usual port rather than a fallback one.
TEST_F(LifecycleE2E, AgentEndsWithItsKilledSupervisorAndTheNextOneGetsThePort) {
  Child run;
  ASSERT_TRUE(StartSupervisor(run));
  // The agent process must be there as well as the port: a port answering alone may still be
  // some other process's while this supervisor's agent is starting.
  ASSERT_TRUE(Await([&] { return Answers(port_) && !AgentProcesses(persist()).empty(); }))
      << Output();
  const std::vector<pid_t> agents = AgentProcesses(persist());
  ASSERT_EQ(agents.size(), 1u);
  ::kill(run.pid(), SIGKILL);
  ASSERT_GE(run.Wait(10s), 0);
  EXPECT_TRUE(Await([&] { return Ended(agents[0]); }, 40s)) << "the agent outlived its supervisor\n"
                                                            << Output();
  EXPECT_FALSE(Answers(port_));

  Child next;
  ASSERT_TRUE(StartSupervisor(next));
  ASSERT_TRUE(Await([&] { return Answers(port_); })) << Output();
  EXPECT_EQ(AgentProcesses(persist()).size(), 1u);
  const std::string saved = ReadFile(persist() + "/" + product::DefaultFileName());
  EXPECT_EQ(nlohmann::json::parse(saved).value("LastUsedHTTPPort", int64_t{0}), port_) << saved;
  StopSupervisor(next);
}

// Left alone through two maintenance windows: the first for a port change, the second for a
// downloaded and checked next version, which the supervisor swaps in. It ends with one agent
// process, of the new executable, answering on the new port, and no further restart.
TEST_F(LifecycleE2E, SoakThroughAPortChangeAndACheckedUpdate) {
  HeldPort held;
  const int64_t new_port = held.port();
  const std::string next = build_ + "\nnext version 9.9.9\n";
  fake_.SetDownload(next);
  // The first agent process's pull moves the port; the second's announces the version; every
  // later pull announces the version the new executable reports (the build's own), so nothing
  // more is fetched.
  fake_.Script(Route::kConfiguration,
               {{.body = ConfigurationWith({{"port", new_port}})},
                {.body = ConfigurationWith({{"port", new_port},
                                            {"latest_version", "9.9.9"},
                                            {"latest_version_sha256", Sha256(next)}})}});
  fake_.PatchConfiguration(
      {{"port", new_port}, {"latest_version", std::string(product::Version())}});

  Child run;
  ASSERT_TRUE(StartSupervisor(run));
  ASSERT_TRUE(
      Await([&] { return Count(Output(), "\"upgrading Orvix Vellicor versions\"") == 1; }, 120s))
      << Output();
  ASSERT_TRUE(Await([&] { return Answers(new_port); })) << Output();
  std::this_thread::sleep_for(kQuiet);

  const std::string text = Output();
  EXPECT_EQ(Count(text, "\"shutting down due to maintenance window\""), 2u) << text;
  EXPECT_EQ(Count(text, "\"tool wrun start\""), 3u) << text;
  EXPECT_EQ(Count(text, "New version ready for next restart: 9.9.9"), 1u) << text;
  EXPECT_TRUE(Answers(new_port));
  EXPECT_FALSE(Answers(port_));
  EXPECT_EQ(Sha256(ReadFile(current())), Sha256(next));
  EXPECT_TRUE(ReadFile(current() + "-previous") == build_);
  EXPECT_EQ(fake_.Count(Route::kDownload), 1u);
  const std::vector<pid_t> agents = AgentProcesses(persist());
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(StatOf(agents[0])->ppid, run.pid());
  // The agent process runs the swapped-in file.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(agents[0]) + "/exe"),
            fs::canonical(current()));
  EXPECT_TRUE(fake_.Violations().empty());
  StopSupervisor(run);
}

}  // namespace
}  // namespace vellicor::lifecycletest
