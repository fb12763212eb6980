// Test: the load-test coordinator, run as the worker "loadtest" of `tool load-test`.
//
// It reads its settings file, then runs two phases: unless skipped, one put job per namespace
// prefix, then the get jobs (a fixed number per prefix, or, when GetJobs is 0 or less, that many
// to start with and one more per prefix every autoscale interval until a get error is reported
// or the span has passed). Each job is one POST to a load-test client whose reply streams the
// job's progress; the totals of a phase are sums of every job's latest report, logged every
// progress interval and at the phase's end. The first shutdown signal stops the test: every job
// reply is closed at its next line and the phases end with their totals.
//
// Thread-safety: driven by its director (Init, Run, Cleanup once each). The totals change only by
// atomic additions and are read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/loadtest/jobs.h"
#include "internal/loadtest/test_config.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"

namespace vellicor::mhttp {
class Client;
}

namespace vellicor::loadtest {

struct TestOptions {
  mconc::Clock* clock = nullptr;  // null: the real clock
  Duration progress_interval{std::chrono::seconds(60)};
  Duration autoscale_interval{std::chrono::seconds(15)};
};

class Test : public rollcall::Worker {
 public:
  Test(std::string cfg_path, mlog::Logger logger, TestOptions options);
  ~Test() override;

  merrors::Error Cleanup() override { return {}; }
  // Reads the settings and checks the item sizes; refuses a file without clients.
  merrors::Error Init() override;
  merrors::Error Run(rollcall::SignalChan signals) override;

  void runPuts(const StopSignal& stop);
  void runGets(const StopSignal& stop);
  // The get jobs of job number `j`, one per prefix, each on a task counted in `tasks` and in
  // `running` while it runs.
  void launchGetJob(mconc::WaitGroup& tasks, const StopSignal& stop, uint64_t j,
                    std::atomic<uint64_t>& running);

  // The request bodies of the jobs of one prefix.
  std::string PutJobBody(const std::string& prefix) const;
  std::string GetJobBody(const std::string& prefix) const;

  const TestConfig& cfg() const { return cfg_; }
  uint64_t GetErrorTotal() const { return get_totals_[4].load(); }
  uint64_t GetJobsLeft() const { return running_gets_.load(); }
  // Whether the first shutdown signal has stopped the test.
  bool Stopped() const { return stop_.Fired(); }
  const std::string& id() const { return id_; }

 private:
  enum class Phase { kPut, kGet };
  void RunJob(Phase phase, const std::string& client, const std::string& body,
              const StopSignal& stop);
  void Report(Phase phase, const char* msg, mconc::TimePoint start, bool with_left);
  void AutoScale(mconc::WaitGroup& tasks, const StopSignal& stop, mconc::TimePoint start);

  const std::string cfgPath;
  mlog::Logger logger;
  TestConfig cfg_;
  std::string id_;
  // Put: puts, successes, bytes, errors. Get: gets, successes, bytes, missing, errors.
  std::atomic<uint64_t> put_totals_[4] = {};
  std::atomic<uint64_t> get_totals_[5] = {};
  std::atomic<uint64_t> job_counter_{0};
  std::atomic<uint64_t> running_gets_{0};
  StopSignal stop_;
  const TestOptions options_;
  mconc::Clock& clock_;
  std::shared_ptr<mhttp::Client> http_;
};

std::shared_ptr<Test> NewTest(std::string cfg_path, mlog::Logger logger, TestOptions options = {});

}  // namespace vellicor::loadtest
