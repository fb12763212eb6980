/*
 * Checks how a supervisor installs, starts, stops and restarts its child process, and how it
 * reports to the service manager. Small shell scripts in a temporary directory play the
 * executables, and results are read back from files, log text and returned errors. Long waits run
 * on a fake clock: a test first waits until the code has set its timers, then advances the clock,
 * since an earlier advance would not count towards them. Restart timing is tested apart from real
 * processes, with a scripted worker in the child's place. An error object converts to true when it
 * holds a failure, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "internal/commands/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/commands/procfiles.h"
#include "internal/config/test_dir.h"
#include "internal/utils/service.h"
#include "product/product.h"
#include "product/signal_generator.h"
#include "rollcall/testing_util.h"

namespace vellicor::commands {
namespace {

using namespace std::chrono_literals;
using config::testing::TestDir;
using rollcall::testing::Eventually;
using rollcall::testing::ScriptWorker;

// The executables, the run log and the pid file are all named from this slug, so the literal must
// match what the supervisor uses.
const std::string kSlug = "pellimar-vellicor";

// Collects the records written to it.
struct Lines {
  // The callback captures `this`, so nothing may write to the output once this object is gone.
  std::shared_ptr<mlog::Output> out = mlog::FuncOutput([this](std::string_view l) {
    std::lock_guard lock(mu);
    text += l;
  });
  // Returns a copy made under the lock, so a caller can search it while records are still being
  // written.
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// The mode is set by chmod after writing, so the process's umask cannot take bits away from it.
void WriteScript(const TestDir& dir, const std::string& name, const std::string& body,
                 mode_t mode = 0755) {
  dir.Write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod((dir / name).c_str(), mode);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The rows fix which word counts as the subcommand: the first one that is neither an option, an
// option's value nor empty. `--persist` takes a value and `--debug` does not. In `p --persist run
// run -x` the first "run" belongs to `--persist`, so only `-x` is left; in `p tool run a` the
// subcommand is "tool", so the result is empty.
TEST(RunTest, ArgsAfterRunTable) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"p", "run", "--persist", "D", "--debug"}, {"--persist", "D", "--debug"}},
      {{"p", "--persist", "D", "run"}, {}},
      // The second "run" is the option's value, not the subcommand word.
      {{"p", "run", "--persist", "run"}, {"--persist", "run"}},
      {{"p", "--persist", "run", "run", "-x"}, {"-x"}},
      {{"p", "", "--debug", "run", "a"}, {"a"}},
      {{"p", "tool", "run", "a"}, {}},
      {{"p"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArgsAfterRun(c.argv), c.want) << testing::PrintToString(c.argv);
  }
}

TEST(RunTest, SwapMatrix) {
  struct Case {
    const char* name;
    // Which of the three files exist before the swap.
    bool next, current, previous;
    // Afterwards: what current and previous print (empty: the file is missing).
    const char* want_current;
    const char* want_previous;
    // Whether an upgrade record is expected. It names both the old and the new version, so it
    // appears only where next and current both exist.
    bool upgrading;
  };
  const Case cases[] = {
      {"next only", true, false, false, "v-next", "", false},
      {"next and current", true, true, false, "v-next", "v-current", true},
      {"all three", true, true, true, "v-next", "v-current", true},
      {"no current", true, false, true, "v-next", "", false},
      {"no next", false, true, true, "v-current", "v-previous", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    // The downloaded file has no execute bit; the swap gives it one.
    if (c.next) WriteScript(dir, "bin/" + kSlug + "-next", "echo '  v-next  '", 0644);
    if (c.current) WriteScript(dir, "bin/" + kSlug, "echo v-current");
    if (c.previous) WriteScript(dir, "bin/" + kSlug + "-previous", "echo v-previous");
    Lines log;
    // Next becomes current and current becomes previous, replacing an older previous. With next
    // but no current, the old previous is gone as well; without next, nothing moves.
    SwapExecutables(dir / "bin", *log.out);

    EXPECT_FALSE(dir.Exists("bin/" + kSlug + "-next"));
    // A missing file gives an empty string, so one comparison covers both whether the file exists
    // and which version it is.
    auto prints = [&](const std::string& name) -> std::string {
      if (!dir.Exists(name)) return "";
      auto v = OutputOf({dir / name, "-version"}, 10s);
      EXPECT_TRUE(v.has_value()) << name;
      // Cuts the padding the script prints: in "  v-next  \n" the first kept character is at 2 and
      // the last at 7, giving a length of 7 - 2 + 1 = 6.
      return v ? v->substr(v->find_first_not_of(' '),
                           v->find_last_not_of(" \n") - v->find_first_not_of(' ') + 1)
               : "";
    };
    EXPECT_EQ(prints("bin/" + kSlug), c.want_current);
    EXPECT_EQ(prints("bin/" + kSlug + "-previous"), c.want_previous);
    EXPECT_EQ(dir.Mode("bin/" + kSlug), 0755u);
    const std::string text = log.Text();
    EXPECT_EQ(Has(text, "upgrading Orvix Vellicor versions"), c.upgrading) << text;
    // The fields are matched as one run of text, so their order counts, and the versions must have
    // been logged without the spaces that next prints around its own.
    if (c.upgrading) {
      EXPECT_TRUE(Has(text, R"("newVersion":"v-next","oldVersion":"v-current","process":")"
                            "Orvix Vellicor service monitor\""))
          << text;
    }
    // Missing files are the normal case and leave no record.
    EXPECT_FALSE(Has(text, "error")) << text;
  }
}

TEST(RunTest, NextThatNeverExitsIsKilledAndTheSwapGoesOn) {
  TestDir dir;
  WriteScript(dir, "bin/" + kSlug, "echo v-current");
  // `exec` makes sleep take over the shell's process, so killing the started pid leaves no
  // separate sleep behind.
  WriteScript(dir, "bin/" + kSlug + "-next", "exec sleep 1000");
  Lines log;
  SwapExecutables(dir / "bin", *log.out, 200ms);
  const std::string text = log.Text();
  EXPECT_TRUE(Has(text, "\"msg\":\"version check error\"")) << text;
  EXPECT_TRUE(Has(text, "did not finish within 200ms")) << text;
  // The new version never became known, so there is no upgrade to announce, yet the files below
  // have still moved.
  EXPECT_FALSE(Has(text, "upgrading")) << text;
  EXPECT_TRUE(dir.Exists("bin/" + kSlug + "-previous"));
  EXPECT_FALSE(dir.Exists("bin/" + kSlug + "-next"));
}

// The limit is kept on the given clock: each child that runs past it would take seconds of real
// time, so only the clock's advance can end it at once.
TEST(RunTest, OutputOfKeepsItsLimitOnTheClock) {
  struct Case {
    std::string name, body;
    bool past_limit;            // the clock passes the limit; the error says so
    std::string output, error;  // else what the child gave
  } cases[] = {
      {"ends in time", "echo done", false, "done\n", ""},
      {"fails in time", "exit 3", false, "", "exit status 3"},
      {"output open past the limit", "echo partial; exec sleep 5", true, "", ""},
      {"output closed, running past the limit", "exec >&-; exec sleep 5", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    WriteScript(dir, "child", c.body);
    mconc::FakeClock clock;
    // Empty until the thread stores the result; it is read only after the join, so it needs no
    // lock.
    std::optional<merrors::Result<std::string>> got;
    // OutputOf blocks until the child ends or the clock passes the limit, so it needs its own
    // thread while this one moves the clock.
    std::thread run([&] { got = OutputOf({dir / "child"}, 1h, clock); });
    if (c.past_limit) {
      // EXPECT rather than ASSERT: a fatal failure would return from the test with the thread
      // still joinable, and destroying it would terminate the process.
      EXPECT_TRUE(clock.AwaitTimers(1));
      clock.Advance(1h);
    }
    run.join();
    // Past the limit the error replaces the output: the "partial" line already printed by the
    // third child is not returned.
    const std::string error =
        c.past_limit ? (dir / "child") + " did not finish within 1h0m0s" : c.error;
    EXPECT_EQ(*got ? "" : got->error().Text(), error);
    EXPECT_EQ(got->value_or(""), c.output);
    // Whether the child ended in time or not, none of its timers stays on the clock.
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

// The installed file wins only if it can be run, so a directory in its place is passed over. A
// fallback name that cannot be found comes back unchanged.
TEST(RunTest, ChildExecutableTable) {
  TestDir dir;
  WriteScript(dir, "cur", "true");
  WriteScript(dir, "self", "true");
  std::filesystem::create_directories(dir / "adir");
  struct Case {
    std::string current, argv0, want;
  };
  const Case cases[] = {
      {dir / "cur", dir / "self", dir / "cur"},
      {dir / "missing", dir / "self", dir / "self"},
      {dir / "adir", dir / "self", dir / "self"},
      {dir / "missing", "no-such-program-here", "no-such-program-here"},
      {dir / "missing", dir / "gone", dir / "gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChildExecutable(c.current, c.argv0), c.want) << c.current;
  // A bare name is looked up on the search path.
  const std::string sh = ChildExecutable(dir / "missing", "sh");
  // The length check comes first because `size() - 3` would wrap around on a shorter string and
  // make substr throw.
  EXPECT_TRUE(sh.size() > 3 && sh.substr(sh.size() - 3) == "/sh" && sh[0] == '/') << sh;
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override { product::Init(); }
  // Replaces the program name and the clock before Init. The supervisor keeps a pointer to the
  // fixture's clock, so it must not outlive the test.
  std::shared_ptr<Supervisor> New(std::vector<std::string> args, bool log_stdout = false) {
    auto s = NewRunArgs(dir_.path(), log_stdout, false, std::move(args));
    EXPECT_TRUE(s.has_value());
    (*s)->argv0 = dir_ / "self";
    (*s)->clock = &clock_;
    EXPECT_FALSE((*s)->Init());
    return *s;
  }
  std::string RunLog() { return dir_.Read("log/" + kSlug + ".run.log"); }
  TestDir dir_;
  mconc::FakeClock clock_;
};

// No installed executable exists here, so the supervisor falls back to its own, placing `tool
// wrun` before the passed arguments.
TEST_F(PassTest, ChildFromOwnExecutableWithTheArgumentsAfterRun) {
  WriteScript(dir_, "self", "echo \"self $*\"");
  auto s = New({"--persist", "D", "--debug"});
  EXPECT_FALSE(s->Run(rollcall::SignalChan(1)));
  const std::string log = RunLog();
  EXPECT_TRUE(Has(log, "\"msg\":\"run start\"")) << log;
  EXPECT_TRUE(Has(log, "\"os\":\"linux\"")) << log;
  EXPECT_TRUE(Has(log, "\"maxopenfiles\":0")) << log;
  EXPECT_TRUE(Has(log, "\"process\":\"Orvix Vellicor service monitor\"")) << log;
  // The surrounding line ends require a whole line of the child's own output, not a log record
  // that merely quotes the command.
  EXPECT_TRUE(Has(log, "\nself tool wrun --persist D --debug\n")) << log;
  EXPECT_TRUE(Has(log, "\"msg\":\"Pellimar Vellicor exited cleanly\"")) << log;
  EXPECT_LT(log.find("run start"), log.find("self tool wrun"));
  EXPECT_LT(log.find("self tool wrun"), log.find("exited cleanly"));
  // The pid file: own pid, no line end, readable by all.
  EXPECT_EQ(dir_.Read("runtime/" + kSlug + ".pid"), std::to_string(::getpid()));
  EXPECT_EQ(dir_.Mode("runtime/" + kSlug + ".pid"), 0644u);
}

// Both executables exist and the installed one is chosen. Its exit status goes to the log, while
// the caller gets only a general error.
TEST_F(PassTest, InstalledExecutableFailingIsARunError) {
  WriteScript(dir_, "self", "echo self");
  WriteScript(dir_, "bin/" + kSlug, "echo \"current $*\"; exit 3");
  auto s = New({});
  merrors::Error err = s->Run(rollcall::SignalChan(1));
  EXPECT_EQ(err.Text(), "run execute returned error");
  const std::string log = RunLog();
  EXPECT_TRUE(Has(log, "\ncurrent tool wrun\n")) << log;
  EXPECT_TRUE(Has(log, R"("msg":"Pellimar Vellicor run error","error":"exit status 3")")) << log;
  // A failing installed executable does not lead to a second try with the supervisor's own.
  EXPECT_FALSE(Has(log, "self")) << log;
}

TEST_F(PassTest, UnwritablePidFileStartsNoChild) {
  WriteScript(dir_, "self", "touch " + (dir_ / "started"));
  // A directory at the pid file's path makes the write fail even for root, whom permission bits
  // would not stop.
  std::filesystem::create_directories(dir_ / ("runtime/" + kSlug + ".pid"));
  auto s = New({});
  merrors::Error err = s->Run(rollcall::SignalChan(1));
  EXPECT_TRUE(err);
  EXPECT_TRUE(Has(RunLog(), "\"msg\":\"unable to create a pid file\"")) << RunLog();
  EXPECT_FALSE(dir_.Exists("started"));
}

TEST_F(PassTest, LogStdoutWritesNoRunLog) {
  WriteScript(dir_, "self", "true");
  auto s = New({}, /*log_stdout=*/true);
  EXPECT_FALSE(s->Run(rollcall::SignalChan(1)));
  EXPECT_FALSE(dir_.Exists("log/" + kSlug + ".run.log"));
}

TEST_F(PassTest, ChildIgnoringTheBreakIsKilledWithItsGroupAtTheDeadline) {
  // The ignored interrupt is inherited by sleep, which the shell becomes.
  WriteScript(dir_, "self", "trap '' INT; echo $$ > " + (dir_ / "child.pid") + "; exec sleep 1000");
  auto s = New({});
  rollcall::SignalChan signals(1);
  std::optional<rollcall::testing::RunningWorker> run;
  run.emplace(s, signals);
  // The shell creates the file empty before echo fills it, so more than one byte means a digit and
  // the line end are there. The trap was set earlier, so the interrupt is already ignored.
  ASSERT_TRUE(Eventually([&] { return dir_.Read("child.pid").size() > 1; }));
  const pid_t child = std::stoi(dir_.Read("child.pid"));
  ASSERT_TRUE(signals.Send(rollcall::testing::Graceful()));
  ASSERT_TRUE(clock_.AwaitTimers(1));
  // One minute short of the 30 minute deadline the child must still be left alone; the next
  // advance reaches it exactly.
  clock_.Advance(29min);
  EXPECT_FALSE(run->Finished());
  clock_.Advance(1min);
  EXPECT_EQ(run->Wait().Text(), "run execute returned error");
  run.reset();
  const std::string log = RunLog();
  EXPECT_TRUE(Has(log, "\"error\":\"Failed to finish shutting down in time 30m0s\"")) << log;
  // Killed and reaped: neither the child nor anything of its group is left.
  EXPECT_EQ(::kill(child, 0), -1);
  // Signal 0 only tests for existence, and an unreaped zombie would still count. The negative pid
  // asks about the process group that the child leads.
  EXPECT_EQ(::kill(-child, 0), -1);
}

// The restart timing of the worker "run", with a pass that records its starts on a fake clock.
struct Restarts {
  explicit Restarts(std::function<void(int)> body) : start(clock.Now()) {
    auto pass = std::make_shared<ScriptWorker>([this, body](rollcall::SignalChan) {
      int n;
      {
        // The lock is released before `body` runs, because a body may sleep on the clock while the
        // test calls Starts.
        std::lock_guard lock(mu);
        starts.push_back(clock.Now() - start);
        n = static_cast<int>(starts.size());
      }
      body(n);
      return merrors::New("child failed");
    });
    run.emplace(NewSupervisorWorker(pass, 60s, clock), signals);
  }
  ~Restarts() { signals.TrySend(rollcall::testing::Graceful()); }
  std::vector<mconc::Duration> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  mconc::FakeClock clock;
  mconc::TimePoint start;
  rollcall::SignalChan signals{1};
  std::mutex mu;
  std::vector<mconc::Duration> starts;
  // Declared last so that it is destroyed first, while the clock, mutex and list used by its pass
  // still exist.
  std::optional<rollcall::testing::RunningWorker> run;
};

TEST(RestartTimingTest, ChildExitingAtOnceWaitsForTheNextTick) {
  Restarts r([](int) {});
  ASSERT_TRUE(r.clock.AwaitTimers(1));
  ASSERT_TRUE(Eventually([&] { return r.Starts().size() == 1; }));
  r.clock.Advance(59s);
  EXPECT_EQ(r.Starts().size(), 1u);
  r.clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return r.Starts().size() == 2; }));
  r.clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return r.Starts().size() == 3; }));
  EXPECT_EQ(r.Starts(), (std::vector<mconc::Duration>{0s, 60s, 120s}));
}

// The tick at 60s passes while the first child is still running, so on its end at 90s the next
// start is already due and does not wait for 120s.
TEST(RestartTimingTest, ChildThatOutlivedATickIsStartedAgainAtOnce) {
  Restarts r([&](int n) {
    // `r` is captured while it is still being constructed. That works because the worker is
    // created in the constructor's body, after the clock member exists.
    if (n == 1) r.clock.Sleep(90s);
  });
  ASSERT_TRUE(r.clock.AwaitTimers(2));  // the ticker and the first child's life
  r.clock.Advance(90s);
  ASSERT_TRUE(Eventually([&] { return r.Starts().size() == 2; }));
  EXPECT_EQ(r.Starts(), (std::vector<mconc::Duration>{0s, 90s}));
}

TEST(RestartTimingTest, StopBetweenTicksStartsNoFurtherChildAndHangUpsAreDropped) {
  Restarts r([](int) {});
  ASSERT_TRUE(r.clock.AwaitTimers(1));
  ASSERT_TRUE(Eventually([&] { return r.Starts().size() == 1; }));
  ASSERT_TRUE(r.signals.Send(rollcall::testing::Hup()));
  r.clock.Advance(60s);
  ASSERT_TRUE(Eventually([&] { return r.Starts().size() == 2; }));
  ASSERT_TRUE(r.signals.Send(rollcall::testing::Graceful()));
  // The stop counts as a clean end, although each pass before it returned an error.
  EXPECT_FALSE(r.run->Wait());
  // Two more tick periods go by to show that no start was left pending.
  r.clock.Advance(120s);
  EXPECT_EQ(r.Starts().size(), 2u);
}

TEST(ServiceAdapterTest, StopHandsOneInterruptAndReportsTheDirectorsErrors) {
  for (bool fail : {false, true}) {
    rollcall::SignalChan shutdown(0);
    std::shared_ptr<rollcall::Director> director =
        rollcall::NewDirector(product::SignalGenerator(), shutdown);
    std::optional<rollcall::SignalPtr> got;
    // The worker blocks until a signal comes, which only Stop sends, so Start has to return
    // without waiting for the director.
    director->AddWorker("w", std::make_shared<ScriptWorker>([&, fail](rollcall::SignalChan s) {
                          got = s.Recv();
                          return fail ? merrors::New("worker failed") : merrors::Error();
                        }));
    utils::ServiceAdapter service(director, shutdown);
    EXPECT_FALSE(service.Init());
    EXPECT_FALSE(service.Start());
    merrors::Error err = service.Stop();
    EXPECT_EQ(static_cast<bool>(err), fail);
    if (fail) {
      EXPECT_EQ(err.Text(), "run execute failed");
    }
    ASSERT_TRUE(got.has_value() && *got);
    EXPECT_EQ((**got).OsSignal(), SIGINT);
  }
}

// The worker ends without reading a signal. The queue has no buffer, so a Stop that insisted on
// handing one over could wait forever; it must still report the director's error.
TEST(ServiceAdapterTest, StopAfterTheDirectorEndedDoesNotWait) {
  rollcall::SignalChan shutdown(0);
  std::shared_ptr<rollcall::Director> director =
      rollcall::NewDirector(product::SignalGenerator(), shutdown);
  director->AddWorker("w", std::make_shared<ScriptWorker>(
                               [](rollcall::SignalChan) { return merrors::New("ended"); }));
  utils::ServiceAdapter service(director, shutdown);
  EXPECT_FALSE(service.Start());
  EXPECT_EQ(service.Stop().Text(), "run execute failed");
}

TEST(NotifyTest, OneDatagramToAPathOrAnAbstractName) {
  TestDir dir;
  // Abstract names belong to no directory and are shared between processes, so the pid keeps
  // parallel test runs apart.
  const std::string abstract = "@vellicor-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {dir / "notify", abstract}) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    // The leading '@' stands for the zero byte that marks an abstract name on Linux.
    if (address[0] == '@') addr.sun_path[0] = '\0';
    // The length covers exactly the name's bytes: in an abstract name, trailing zeros would count
    // as part of it, and Notify would then reach a different address.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())),
              0);
    EXPECT_FALSE(utils::Notify(address, "READY=1")) << address;
    char buf[64];
    // The datagram is already queued when Notify returns, so a lost one fails the comparison at
    // once instead of blocking the test.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1") << address;
    ::close(fd);
  }
  // No socket is bound at this path, so the failure to send has to come back as an error.
  EXPECT_TRUE(utils::Notify(dir / "nobody", "READY=1"));
}

}  // namespace
}  // namespace vellicor::commands
