#include "internal/loadtest/jobs.h"

#include <algorithm>
#include <random>

#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mctx/context.h"

namespace vellicor::loadtest {

const merrors::Error ErrReadTimeout = merrors::New("timeout");

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBufferSize = 65536;

mconc::Clock& ClockOf(const JobEnv& env) { return env.clock ? *env.clock : mconc::RealClock(); }
mconc::Clock& RequestClockOf(const JobEnv& env) {
  return env.request_clock ? *env.request_clock : ClockOf(env);
}

std::unique_ptr<pb::Conn> Dial(const JobEnv& env, const std::string& target, size_t index) {
  if (env.dial) return env.dial(target, index);
  return pb::NewStandardConn(target, pb::ConnConfig{});
}

// The span has passed once it is reached: a wake-up exactly at its end finds the job over.
bool SpanOver(mconc::Clock& clock, Duration span, mconc::TimePoint start) {
  return span > Duration(0) && clock.Since(start) >= span;
}

// The context of one request: cancelled when the job stops (through a stop callback on the
// job's stop token, not a task of its own) and, while armed, when its time-out passes.
class RequestContext {
 public:
  explicit RequestContext(const StopSignal& stop)
      : pair_(mctx::WithCancel(mctx::Context::Background())),
        on_stop_(stop.Token(), pair_.second) {}
  ~RequestContext() { pair_.second(); }

  const mctx::Context& ctx() const { return pair_.first; }
  const mctx::CancelFunc& cancel() const { return pair_.second; }
  void Arm(Duration timeout, mconc::Clock& clock) { timer_ = clock.AfterFunc(timeout, cancel()); }
  // Stops the time-out; true when it had already ended the context.
  bool Disarm() { return !timer_.Stop(); }
  // `err` as the caller should see it: a request cut off by its time-out says so.
  merrors::Error Outcome(merrors::Error err, bool timed_out) const {
    if (timed_out && merrors::Is(err, merrors::ErrCanceled)) return merrors::ErrDeadlineExceeded;
    return err;
  }

 private:
  std::pair<mctx::Context, mctx::CancelFunc> pair_;
  std::stop_callback<mctx::CancelFunc> on_stop_;
  mconc::Timer timer_;
};

// Runs `worker` on `n` tasks and waits for all of them.
void RunWorkers(int64_t n, const std::function<void()>& worker) {
  mconc::WaitGroup wg;
  wg.Add(n);
  for (int64_t i = 0; i < n; ++i) {
    mconc::Spawn([&] {
      worker();
      wg.Done();
    });
  }
  wg.Wait();
}

std::vector<std::string> Namespaces(const std::string& prefix) {
  return {prefix + "-metadata", prefix + "-artifacts", prefix + "-shadercache"};
}

// The sender of put and delete jobs: `concurrency` workers share one connection and take the
// next key number (from 1) until `count` or the span; `request` makes one request for it.
void SendNumbered(const JobEnv& env, const std::string& target, mconc::Clock& clock, Duration span,
                  int64_t count, int64_t concurrency, const StopSignal& stop,
                  const std::function<void(pb::Conn&, uint64_t, RequestContext&)>& request) {
  std::atomic<uint64_t> key_counter{0};
  std::unique_ptr<pb::Conn> conn = Dial(env, target, 0);
  const mconc::TimePoint start = clock.Now();
  RunWorkers(concurrency, [&] {
    while (!SpanOver(clock, span, start)) {
      const uint64_t k = ++key_counter;
      if (count > 0 && k > static_cast<uint64_t>(count)) return;
      RequestContext rc(stop);
      request(*conn, k, rc);
      if (stop.Fired()) return;
    }
  });
}

// A put's value: `size` pseudo-random bytes made as the connection reads them, each read counted
// in the job's byte count (so bytes handed over count also for a put that fails later).
class PutValue : public mio::Reader {
 public:
  PutValue(uint64_t size, uint64_t seed, std::atomic<uint64_t>& bytes)
      : left_(size), gen_(seed), bytes_(bytes) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return merrors::Fail(merrors::ErrEOF);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t word = gen_();
      std::memcpy(buf.data() + i, &word, std::min<size_t>(8, n - i));
    }
    left_ -= n;
    bytes_ += n;
    return n;
  }

 private:
  uint64_t left_;
  std::mt19937_64 gen_;
  std::atomic<uint64_t>& bytes_;
};

}  // namespace

std::string ItemNamespace(const std::string& prefix, uint64_t k) {
  return Namespaces(prefix)[k % 3];
}

merrors::Result<size_t> read(mio::ReadCloser& body, std::span<uint8_t> buf, Duration timeout,
                             mconc::Clock& clock, const std::function<void()>& cancel) {
  mconc::Timer timer = clock.AfterFunc(timeout, cancel);
  auto n = body.Read(buf);
  const bool timed_out = !timer.Stop();
  if (timed_out) {
    // The context is gone, so the connection already drops this request's pieces; closing
    // frees its id.
    body.Close();
    return merrors::Fail(ErrReadTimeout);
  }
  if (!n) body.Close();
  return n;
}

// --- shared by every kind ---

loadJob::loadJob(jobSettings s, JobEnv env)
    : target(std::move(s.target)),
      namespacePrefix(s.namespacePrefix.empty() ? "load-test" : std::move(s.namespacePrefix)),
      count(s.count),
      span(s.span < Duration(0) ? Duration(1h) : s.span),
      timeout(s.timeout <= Duration(0) ? Duration(10s) : s.timeout),
      concurrency(s.concurrency <= 0 ? 1 : std::min(s.concurrency, kMaxConcurrency)),
      progressInterval(s.progressInterval <= Duration(0) ? Duration(15s) : s.progressInterval),
      env_(std::move(env)),
      clock_(ClockOf(env_)),
      request_clock_(RequestClockOf(env_)) {}

void loadJob::runLoop(StopSignal stop, const std::atomic<uint64_t>& begun, bool looping,
                      const std::function<void()>& sender, const std::function<void()>& report) {
  mconc::Event sender_done;
  mconc::Spawn([sender, sender_done] {
    sender();
    sender_done.Set();
  });
  const mconc::TimePoint start = clock_.Now();
  for (;;) {
    Duration wait = progressInterval;
    if (span > Duration(0)) wait = std::min(wait, span - clock_.Since(start));
    if (mconc::Select(mconc::After(clock_, wait), mconc::On(sender_done), mconc::On(stop.Done())) !=
        0) {
      break;
    }
    if (SpanOver(clock_, span, start)) break;
    if (count > 0 && !looping && begun.load() >= static_cast<uint64_t>(count)) break;
    if (report) report();
  }
  sender_done.Wait();
  if (report) report();
}

// --- put ---

putJob::putJob(putJobConfig c, JobEnv env)
    : loadJob(std::move(c.settings), std::move(env)),
      itemSizes(std::move(c.itemSizes)),
      progress(std::move(c.progress)),
      errored(c.errored ? std::move(c.errored) : PutErrored([](auto&&...) {})) {}

void putJob::run(StopSignal stop) {
  std::function<void()> report;
  if (progress) report = [this] { progress(putCount, successCount, byteCount, errorCount); };
  runLoop(
      stop, putCount, false, [this, stop] { sendPuts(stop); }, report);
}

void putJob::sendPuts(StopSignal stop) {
  const std::vector<std::string> namespaces = Namespaces(namespacePrefix);
  SendNumbered(
      env_, target, clock_, span, count, concurrency, stop,
      [&](pb::Conn& conn, uint64_t k, RequestContext& rc) {
        rc.Arm(timeout, request_clock_);
        const uint64_t n = ++putCount;
        const int64_t size = itemSizes.empty() ? 0 : itemSizes[n % itemSizes.size()];
        const std::string& ns = namespaces[k % 3];
        const std::string key = std::to_string(k);
        PutValue value(static_cast<uint64_t>(size),
                       static_cast<uint64_t>(clock_.Now().time_since_epoch().count()), byteCount);
        merrors::Error err =
            conn.Put(rc.ctx(), ns, key, clock_.Now(), static_cast<uint64_t>(size), 0, value);
        err = rc.Outcome(err, rc.Disarm());
        if (err) {
          ++errorCount;
          errored(ns, key, size, err);
        } else {
          ++successCount;
        }
      });
}

// --- get ---

getJob::getJob(getJobConfig c, JobEnv env)
    : loadJob(std::move(c.settings), std::move(env)),
      conns(c.conns <= 0 ? 2 : c.conns),
      loop(c.loop),
      progress(std::move(c.progress)),
      errored(c.errored ? std::move(c.errored) : Errored([](auto&&...) {})) {}

void getJob::run(StopSignal stop) {
  std::function<void()> report;
  if (progress) {
    report = [this] { progress(getCount, successCount, byteCount, missingCount, errorCount); };
  }
  runLoop(
      stop, getCount, loop, [this, stop] { sendGets(stop); }, report);
}

void getJob::sendGets(StopSignal stop) {
  std::atomic<uint64_t> key_counter{0};
  std::vector<std::unique_ptr<pb::Conn>> connections;
  for (int64_t i = 0; i < conns; ++i) connections.push_back(Dial(env_, target, i));
  const mconc::TimePoint start = clock_.Now();
  RunWorkers(concurrency, [&] { Worker(connections, stop, key_counter, start); });
}

void getJob::Worker(const std::vector<std::unique_ptr<pb::Conn>>& connections, StopSignal stop,
                    std::atomic<uint64_t>& key_counter, mconc::TimePoint start) {
  const std::vector<std::string> namespaces = Namespaces(namespacePrefix);
  std::vector<uint8_t> buf(kReadBufferSize);
  while (!SpanOver(clock_, span, start)) {
    const uint64_t k = key_counter++;
    uint64_t number = k + 1;
    if (loop && count > 0) {
      number = k % static_cast<uint64_t>(count) + 1;
    } else if (count > 0 && number > static_cast<uint64_t>(count)) {
      return;
    }
    RequestContext rc(stop);
    rc.Arm(timeout, request_clock_);
    ++getCount;
    pb::Conn& conn = *connections[number % connections.size()];
    const std::string& ns = namespaces[number % 3];
    const std::string key = std::to_string(number);
    auto got = conn.Get(rc.ctx(), ns, key);
    const bool timed_out = rc.Disarm();
    if (!got) {
      const merrors::Error err = rc.Outcome(got.error(), timed_out);
      if (merrors::Is(err, pb::ErrNamespaceNotFound) || merrors::Is(err, pb::ErrKeyNotFound)) {
        ++missingCount;
      } else {
        ++errorCount;
        errored(ns, key, err);
      }
    } else {
      for (;;) {
        auto n = read(*got->body, buf, timeout, request_clock_, rc.cancel());
        if (!n) {
          if (merrors::Is(n.error(), merrors::ErrEOF)) {
            ++successCount;
          } else {
            ++errorCount;
            errored(ns, key, n.error());
          }
          break;
        }
        byteCount += *n;
      }
    }
    if (stop.Fired()) return;
  }
}

// --- delete ---

deleteJob::deleteJob(deleteJobConfig c, JobEnv env)
    : loadJob(std::move(c.settings), std::move(env)),
      progress(std::move(c.progress)),
      errored(c.errored ? std::move(c.errored) : Errored([](auto&&...) {})) {}

void deleteJob::run(StopSignal stop) {
  std::function<void()> report;
  if (progress) report = [this] { progress(deleteCount, successCount, errorCount); };
  runLoop(
      stop, deleteCount, false, [this, stop] { sendDeletes(stop); }, report);
}

void deleteJob::sendDeletes(StopSignal stop) {
  const std::vector<std::string> namespaces = Namespaces(namespacePrefix);
  SendNumbered(env_, target, clock_, span, count, concurrency, stop,
               [&](pb::Conn& conn, uint64_t k, RequestContext& rc) {
                 rc.Arm(timeout, request_clock_);
                 ++deleteCount;
                 const std::string& ns = namespaces[k % 3];
                 const std::string key = std::to_string(k);
                 merrors::Error err = conn.Delete(rc.ctx(), ns, key);
                 err = rc.Outcome(err, rc.Disarm());
                 if (err) {
                   ++errorCount;
                   errored(ns, key, err);
                 } else {
                   ++successCount;
                 }
               });
}

std::unique_ptr<putJob> newPutJob(putJobConfig config, JobEnv env) {
  return std::make_unique<putJob>(std::move(config), std::move(env));
}
std::unique_ptr<getJob> newGetJob(getJobConfig config, JobEnv env) {
  return std::make_unique<getJob>(std::move(config), std::move(env));
}
std::unique_ptr<deleteJob> newDeleteJob(deleteJobConfig config, JobEnv env) {
  return std::make_unique<deleteJob>(std::move(config), std::move(env));
}

}  // namespace vellicor::loadtest
