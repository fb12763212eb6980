// The three load jobs of the load-test client: put, get and delete a numbered item set on one
// cache protocol server.
//
// Item k (1, 2, 3, ...) has the key "k" and lives in <prefix>-metadata, <prefix>-artifacts or
// <prefix>-shadercache for k mod 3 = 0, 1, 2, so jobs with the same prefix and count address the
// same keys. A job is built once by its constructor, which applies the defaults (prefix
// "load-test", timeout 10s, concurrency 1, progress every 15s, a get job's 2 connections, a
// negative span one hour), and runs once in `run`, in the caller's task.
//
// Thread-safety: `run` is called once; the callbacks are called as documented beside them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/merrors/error.h"
#include "pkg/mio/io.h"
#include "pkg/pb/conn.h"

namespace vellicor::loadtest {

using Duration = mconc::Duration;

// A stop signal fired once and seen by every waiter: as an event for those that wait, as a stop
// token for requests in flight, which register a std::stop_callback on it. Copies share it.
class StopSignal {
 public:
  // The event first: a request cut off by the stop token must find the job stopped.
  void Fire() {
    event_.Set();
    source_.request_stop();
  }
  bool Fired() const { return event_.IsSet(); }
  const mconc::Event& Done() const { return event_; }
  std::stop_token Token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  mconc::Event event_;
};

// "timeout": a get's value that stopped arriving for longer than the job's timeout.
extern const merrors::Error ErrReadTimeout;

// Most worker tasks of one job; a larger request is held to it so that one job cannot exhaust
// the process's threads.
inline constexpr int64_t kMaxConcurrency = 4096;

// Called from `run`'s task with the counters at that moment, in the order of the job record.
using PutProgress =
    std::function<void(uint64_t puts, uint64_t successes, uint64_t bytes, uint64_t errors)>;
using GetProgress = std::function<void(uint64_t gets, uint64_t successes, uint64_t bytes,
                                       uint64_t missing, uint64_t errors)>;
using DeleteProgress = std::function<void(uint64_t deletes, uint64_t successes, uint64_t errors)>;
// Called from many worker tasks at once, once for each failed request.
using PutErrored = std::function<void(const std::string& ns, const std::string& key, int64_t size,
                                      const merrors::Error& err)>;
using Errored =
    std::function<void(const std::string& ns, const std::string& key, const merrors::Error& err)>;

// The settings every job kind has; loadJob's constructor applies their defaults, the same for
// every kind (see the file comment).
struct jobSettings {
  std::string target;
  std::string namespacePrefix;
  int64_t count = 0;  // 0 or less: no limit
  Duration span{0};   // 0: no time limit
  Duration timeout{0};
  int64_t concurrency = 0;
  Duration progressInterval{0};
};

struct putJobConfig {
  jobSettings settings;
  PutProgress progress;            // absent: no progress calls
  std::vector<int64_t> itemSizes;  // must not be empty
  PutErrored errored;
};

struct getJobConfig {
  jobSettings settings;
  int64_t conns = 0;
  bool loop = false;  // needs settings.count > 0
  GetProgress progress;
  Errored errored;
};

struct deleteJobConfig {
  jobSettings settings;
  DeleteProgress progress;
  Errored errored;
};

// What a job runs on besides its settings: the clock of its waits and time-outs, and how its
// connections are made (by default a plain connection to the target, dialled on first use).
struct JobEnv {
  mconc::Clock* clock = nullptr;          // waits and spans; null: the real clock
  mconc::Clock* request_clock = nullptr;  // time-outs of requests and reads; null: `clock`
  // Connection `index` of the job (0 for put and delete jobs, 0..conns-1 for a get job).
  std::function<std::unique_ptr<pb::Conn>(const std::string& target, size_t index)> dial;
};

// The namespace of item `k` under `prefix`.
std::string ItemNamespace(const std::string& prefix, uint64_t k);

// One read of `body` bounded by `timeout` on `clock`: the read's count or error, or
// ErrReadTimeout once the time-out passes. A timed-out read is given up by cancelling `cancel`'s
// context (the body's request is released at once, so the connection never waits on it); the
// body is closed after any failure.
merrors::Result<size_t> read(mio::ReadCloser& body, std::span<uint8_t> buf, Duration timeout,
                             mconc::Clock& clock, const std::function<void()>& cancel);

// What the three job kinds share: the settings with their defaults applied, and what the job
// runs on.
class loadJob {
 public:
  const std::string target;
  const std::string namespacePrefix;
  const int64_t count;
  const Duration span;
  const Duration timeout;
  const int64_t concurrency;
  const Duration progressInterval;

 protected:
  loadJob(jobSettings settings, JobEnv env);
  ~loadJob() = default;

  // The body of every kind's `run`: starts `sender`, calls `report` (when set) every progress
  // interval while it works and once more after it has stopped. `begun` counts the requests
  // begun; with `looping` the count does not end the job.
  void runLoop(StopSignal stop, const std::atomic<uint64_t>& begun, bool looping,
               const std::function<void()>& sender, const std::function<void()>& report);

  JobEnv env_;
  mconc::Clock& clock_;
  mconc::Clock& request_clock_;
};

class putJob : public loadJob {
 public:
  putJob(putJobConfig config, JobEnv env);
  // Runs to the end: count reached, span passed or `stop` fired; returns after every worker
  // has stopped and the final progress call.
  void run(StopSignal stop);
  void sendPuts(StopSignal stop);

  const std::vector<int64_t> itemSizes;
  const PutProgress progress;
  const PutErrored errored;
  std::atomic<uint64_t> putCount{0}, successCount{0}, byteCount{0}, errorCount{0};
};

class getJob : public loadJob {
 public:
  getJob(getJobConfig config, JobEnv env);
  void run(StopSignal stop);
  void sendGets(StopSignal stop);

  const int64_t conns;
  const bool loop;
  const GetProgress progress;
  const Errored errored;
  std::atomic<uint64_t> getCount{0}, successCount{0}, byteCount{0}, missingCount{0}, errorCount{0};

 private:
  void Worker(const std::vector<std::unique_ptr<pb::Conn>>& connections, StopSignal stop,
              std::atomic<uint64_t>& key_counter, mconc::TimePoint start);
};

class deleteJob : public loadJob {
 public:
  deleteJob(deleteJobConfig config, JobEnv env);
  void run(StopSignal stop);
  void sendDeletes(StopSignal stop);

  const DeleteProgress progress;
  std::atomic<uint64_t> deleteCount{0}, successCount{0}, errorCount{0};
  const Errored errored;
};

std::unique_ptr<putJob> newPutJob(putJobConfig config, JobEnv env = {});
std::unique_ptr<getJob> newGetJob(getJobConfig config, JobEnv env = {});
std::unique_ptr<deleteJob> newDeleteJob(deleteJobConfig config, JobEnv env = {});

}  // namespace vellicor::loadtest
