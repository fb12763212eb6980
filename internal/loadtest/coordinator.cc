/*
 * Drives a whole load test from outside the clients: it posts job requests to them, follows each
 * reply line by line and adds the reported counts into shared totals. `Init` loads and checks the
 * configuration and must succeed before `Run`, which runs the puts first, unless told to skip
 * them, and then the gets. Each job has a task of its own, a reporter task logs the totals at
 * intervals, and atomics carry the counts between them. A signal fires one stop shared by the
 * jobs, and each phase waits for its tasks before it returns.
 */
#include "internal/loadtest/coordinator.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/loadtest/item_sizes.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/client.h"
#include "pkg/mjson/map.h"
#include "pkg/mjson/writer.h"

namespace vellicor::loadtest {

namespace {

// Longest reply line a job task reads.
constexpr size_t kMaxLine = 64 * 1024;

// The order is the index into the totals and into `last` and `now` in `RunJob`. `Report` and
// `AutoScale` use bare numbers, such as 3 for a put's errors and 4 for a get's, so a reordering
// has to be made there too.
const char* const kPutKeys[] = {"put_count", "success_count", "byte_count", "error_count"};
const char* const kGetKeys[] = {"get_count", "success_count", "byte_count", "missing_count",
                                "error_count"};

class StringBody : public mio::ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (at_ == data_.size()) return merrors::Fail(merrors::ErrEOF);
    const size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  merrors::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t at_ = 0;
};

// Lines of a reply body, each without its line end; a line longer than kMaxLine is an error.
class LineReader {
 public:
  explicit LineReader(mio::Reader& in) : in_(in) {}
  // Serves lines from the buffer and reads more only when it holds no complete one. `scanned_`
  // marks the part already searched, so a line arriving in many pieces is not searched again from
  // its start.
  merrors::Result<std::string> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanned_ = buf_.size();
      // Reached only without a line end in the buffer, which therefore never holds more than the
      // limit plus one chunk, 65536 + 16384 = 81920 bytes.
      if (buf_.size() > kMaxLine) return merrors::Fail(merrors::New("reply line too long"));
      uint8_t chunk[16384];
      auto n = in_.Read(chunk);
      if (!n) {
        // A last line without its line end still counts.
        if (merrors::Is(n.error(), merrors::ErrEOF) && !buf_.empty()) {
          std::string line = std::move(buf_);
          // A moved-from string has no specified content, so it is cleared; the next call then
          // finds it empty and passes the end of input on.
          buf_.clear();
          scanned_ = 0;
          return line;
        }
        return merrors::Fail(n.error());
      }
      buf_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

 private:
  mio::Reader& in_;
  std::string buf_;
  size_t scanned_ = 0;
};

// 1000 milliseconds after the epoch gives "3e8".
std::string HexMillis(mconc::TimePoint t) {
  return fmt::format(
      "{:x}", std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string JsonText(const mjson::Map& m) {
  mjson::Writer w;
  w.Value(nlohmann::json::parse(m.json().dump()));
  return w.Take();
}

// Runs `report` every `interval` until `stop` is set.
void Reporter(mconc::Clock& clock, Duration interval, mconc::Event stop,
              const std::function<void()>& report) {
  for (;;) {
    // `Select` gives the index of the case that was ready, so 0 is the stop. The first report
    // comes one interval after the start.
    if (mconc::Select(mconc::On(stop), mconc::After(clock, interval)) == 0) return;
    report();
  }
}

}  // namespace

Test::Test(std::string cfg_path, mlog::Logger logger_in, TestOptions options)
    : cfgPath(std::move(cfg_path)),
      logger(std::move(logger_in)),
      options_(options),
      clock_(options.clock ? *options.clock : mconc::RealClock()),
      http_(mhttp::NewClient(std::nullopt, nullptr)) {
  id_ = HexMillis(clock_.Now());
}

Test::~Test() = default;

std::shared_ptr<Test> NewTest(std::string cfg_path, mlog::Logger logger, TestOptions options) {
  return std::make_shared<Test>(std::move(cfg_path), std::move(logger), options);
}

merrors::Error Test::Init() {
  auto cfg = ReadTestConfig(cfgPath);
  if (!cfg) return cfg.error();
  // Jobs are placed on clients by index: without one no job has a place.
  if (cfg->Clients.empty()) {
    return merrors::Errorf("no load-test clients in {}: \"Clients\" must list at least one",
                           cfgPath);
  }
  // The parsed sizes are thrown away: this only makes bad ones fail here, before any job is sent.
  // Clients get the strings and parse them themselves.
  if (auto sizes = newItemSizes(cfg->ItemSizes); !sizes) return sizes.error();
  // Assigned after the checks, so a failed `Init` leaves `cfg_` as it was.
  cfg_ = std::move(*cfg);
  logger = logger.With(mlog::String("test_id", cfg_.Name + "_" + id_));
  return {};
}

// Returns no error for failed jobs, which are only logged. Setting `done` releases the watcher
// when no signal came, and waiting for it means the task does not outlive the run.
merrors::Error Test::Run(rollcall::SignalChan signals) {
  StopSignal stop = stop_;
  mconc::Event done, watcher_done;
  mconc::Spawn([signals, stop, done, watcher_done]() mutable {
    std::optional<rollcall::SignalPtr> signal;
    if (mconc::Select(mconc::Recv(signals, signal), mconc::On(done)) == 0) stop.Fire();
    watcher_done.Set();
  });
  if (!cfg_.SkipPuts) runPuts(stop);
  runGets(stop);
  done.Set();
  watcher_done.Wait();
  return {};
}

std::string Test::PutJobBody(const std::string& prefix) const {
  // The keys are the ones `routeJob` reads. Durations go as text, because the client refuses a
  // bare number there.
  nlohmann::json body = {{"concurrency", cfg_.PutConcurrency},
                         {"count", cfg_.ItemCount},
                         {"item_sizes", cfg_.ItemSizes},
                         {"job", "put"},
                         {"namespace_prefix", prefix},
                         {"span", cfg_.Span.String()},
                         {"target", cfg_.Target},
                         {"timeout", cfg_.RequestTimeout.String()}};
  mjson::Writer w;
  w.Value(body);
  return w.Take();
}

std::string Test::GetJobBody(const std::string& prefix) const {
  // The layout of this body has always been an indented block; its texts go through the JSON
  // writer so that any character in a target or prefix stays valid JSON.
  const std::string indent(20, ' ');
  // The second half is finished JSON text: strings are quoted, numbers and booleans bare. `loop`
  // is true when the number of get jobs is left to scaling, so that a job keeps cycling through
  // its keys until its span or a stop ends it.
  const std::pair<const char*, std::string> members[] = {
      {"job", mjson::QuoteString("get")},
      {"target", mjson::QuoteString(cfg_.Target)},
      {"namespace_prefix", mjson::QuoteString(prefix)},
      {"count", std::to_string(cfg_.ItemCount)},
      {"span", mjson::QuoteString(cfg_.Span.String())},
      {"timeout", mjson::QuoteString(cfg_.RequestTimeout.String())},
      {"concurrency", std::to_string(cfg_.GetConcurrency)},
      {"loop", cfg_.GetJobs < 1 ? "true" : "false"},
  };
  std::string text = "{\n";
  for (size_t i = 0; i < std::size(members); ++i) {
    text += indent + mjson::QuoteString(members[i].first) + ": " + members[i].second;
    text += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  return text + std::string(16, ' ') + "}";
}

void Test::Report(Phase phase, const char* msg, mconc::TimePoint start, bool with_left) {
  const Duration elapsed = clock_.Since(start);
  const double secs = std::chrono::duration<double>(elapsed).count();
  auto total = [&](int i) {
    // Each counter is loaded on its own while jobs go on adding, so the figures of one progress
    // line may be from slightly different moments.
    return phase == Phase::kPut ? put_totals_[i].load() : get_totals_[i].load();
  };
  auto persec = [&](int i) { return static_cast<double>(total(i)) / secs; };
  if (phase == Phase::kPut) {
    logger.Info(msg, mlog::Duration("elapsed", elapsed),
                mlog::Int("put_job_count", static_cast<int64_t>(cfg_.NamespacePrefixes.size())),
                mlog::Uint("count", total(0)), mlog::Uint("success_count", total(1)),
                mlog::Float("success_count_persec", persec(1)), mlog::Uint("byte_count", total(2)),
                mlog::Float("byte_count_persec", persec(2)), mlog::Uint("error_count", total(3)),
                mlog::Float("error_count_persec", persec(3)));
    return;
  }
  const mlog::Field left =
      with_left ? mlog::Uint("get_jobs_left", running_gets_.load()) : mlog::Field();
  // `runGets` leaves its launch loop by counting one too many, hence the minus one: after 2
  // initial rounds the counter stands at 3. A round is one job per namespace prefix, so this is
  // not the number of single jobs.
  logger.Info(msg, mlog::Duration("elapsed", elapsed),
              mlog::Uint("get_job_count", job_counter_.load() - 1), left,
              mlog::Uint("count", total(0)), mlog::Uint("success_count", total(1)),
              mlog::Float("success_count_persec", persec(1)), mlog::Uint("byte_count", total(2)),
              mlog::Float("byte_count_persec", persec(2)), mlog::Uint("missing_count", total(3)),
              mlog::Float("missing_count_persec", persec(3)), mlog::Uint("error_count", total(4)),
              mlog::Float("error_count_persec", persec(4)));
}

void Test::runPuts(const StopSignal& stop) {
  const mconc::TimePoint start = clock_.Now();
  mconc::Event reporter_stop, reporter_done;
  mconc::Spawn([this, start, reporter_stop, reporter_done] {
    Reporter(clock_, options_.progress_interval, reporter_stop,
             [&] { Report(Phase::kPut, "put jobs progress", start, false); });
    reporter_done.Set();
  });
  mconc::WaitGroup tasks;
  for (size_t i = 0; i < cfg_.NamespacePrefixes.size(); ++i) {
    // Round robin: with 3 clients, prefixes 0 to 4 go to clients 0, 1, 2, 0, 1.
    const std::string client = cfg_.Clients[i % cfg_.Clients.size()];
    const std::string body = PutJobBody(cfg_.NamespacePrefixes[i]);
    // Counted before the task starts; otherwise `Wait` could see zero and return while a task
    // still uses `tasks`.
    tasks.Add(1);
    mconc::Spawn([this, client, body, stop, &tasks] {
      RunJob(Phase::kPut, client, body, stop);
      tasks.Done();
    });
  }
  logger.Info("put jobs started",
              mlog::Int("put_job_count", static_cast<int64_t>(cfg_.NamespacePrefixes.size())));
  tasks.Wait();
  // The reporter is stopped and waited for first, so no progress line follows the completion line.
  reporter_stop.Set();
  reporter_done.Wait();
  Report(Phase::kPut, "put jobs complete", start, false);
}

void Test::launchGetJob(mconc::WaitGroup& tasks, const StopSignal& stop, uint64_t j,
                        std::atomic<uint64_t>& running) {
  const uint64_t prefixes = cfg_.NamespacePrefixes.size();
  for (uint64_t i = 0; i < prefixes; ++i) {
    // Rounds go on around the clients where the previous one stopped. With 2 prefixes and 3
    // clients, round 1 takes clients 2 and 0, and round 2 takes 1 and 2.
    const std::string client = cfg_.Clients[(i + j * prefixes) % cfg_.Clients.size()];
    const std::string body = GetJobBody(cfg_.NamespacePrefixes[i]);
    ++running;
    tasks.Add(1);
    mconc::Spawn([this, client, body, stop, &tasks, &running] {
      RunJob(Phase::kGet, client, body, stop);
      --running;
      tasks.Done();
    });
  }
}

// Adds a round of jobs per interval until a get error shows in the totals, at index 4. Scaling
// then ends, but the jobs launched so far keep running. A stop returns without the closing
// message.
void Test::AutoScale(mconc::WaitGroup& tasks, const StopSignal& stop, mconc::TimePoint start) {
  while (get_totals_[4].load() == 0) {
    launchGetJob(tasks, stop, ++job_counter_, running_gets_);
    if (mconc::Select(mconc::On(stop.Done()), mconc::After(clock_, options_.autoscale_interval)) ==
        0) {
      return;
    }
    // The span is the longest any job runs; past it no job launched now would do anything.
    if (cfg_.Span > mtime::Duration() && clock_.Since(start) >= cfg_.Span.chrono()) break;
  }
  logger.Info("auto-scaling done", mlog::Uint("get_job_count", job_counter_.load() - 1));
}

void Test::runGets(const StopSignal& stop) {
  const mconc::TimePoint start = clock_.Now();
  job_counter_ = 0;
  running_gets_ = 0;
  mconc::Event reporter_stop, reporter_done;
  mconc::Spawn([this, start, reporter_stop, reporter_done] {
    Reporter(clock_, options_.progress_interval, reporter_stop,
             [&] { Report(Phase::kGet, "get jobs progress", start, true); });
    reporter_done.Set();
  });
  mconc::WaitGroup tasks;
  const bool scaling = cfg_.GetJobs <= 0;
  // A value of 4 runs exactly four rounds. A value of -3 launches three at once and then scales; 0
  // scales from nothing.
  const uint64_t initial = static_cast<uint64_t>(scaling ? -cfg_.GetJobs : cfg_.GetJobs);
  for (;;) {
    const uint64_t j = ++job_counter_;
    if (j > initial) break;
    launchGetJob(tasks, stop, j, running_gets_);
  }
  mconc::Event scaler_done;
  if (!scaling) {
    logger.Info("get jobs started");
    scaler_done.Set();
  } else {
    logger.Info("initial get jobs started; now auto-scaling");
    mconc::Spawn([this, &tasks, stop, start, scaler_done] {
      AutoScale(tasks, stop, start);
      scaler_done.Set();
    });
  }
  // The scaler still adds to `tasks`, so it must end first; `tasks.Wait` alone could return
  // between two of its rounds.
  scaler_done.Wait();
  tasks.Wait();
  reporter_stop.Set();
  reporter_done.Wait();
  Report(Phase::kGet, "get jobs complete", start, false);
}

// Follows one job from its request to the end of its reply. A failure is logged and ends this job
// only; the others go on.
void Test::RunJob(Phase phase, const std::string& client, const std::string& body,
                  const StopSignal& stop) {
  const bool put = phase == Phase::kPut;
  const char* const error_msg = put ? "put job error" : "get job error";
  const char* const progress_msg = put ? "put job progress" : "get job progress";
  const char* const other_msg = put ? "put job msg" : "get job msg";
  auto fail = [&](const merrors::Error& err) {
    logger.Error(error_msg, mlog::String("client", client), mlog::String("request body", body),
                 mlog::Err(err));
  };
  auto req =
      mhttp::NewRequest("POST", "http://" + client + "/job", std::make_shared<StringBody>(body));
  if (!req) return fail(req.error());
  req->content_length = static_cast<int64_t>(body.size());
  req->header.Set("Content-Type", "application/json");
  auto resp = http_->Do(std::move(*req));
  if (!resp) return fail(resp.error());
  std::atomic<uint64_t>* totals = put ? put_totals_ : get_totals_;
  const size_t n_keys = put ? std::size(kPutKeys) : std::size(kGetKeys);
  const char* const* keys = put ? kPutKeys : kGetKeys;
  // Progress lines carry running counts, not increments, so the last ones are kept and the
  // difference is added: 10 and then 25 puts add 10 and then 15 to the total.
  uint64_t last[5] = {};
  LineReader lines(*resp->body);
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      if (!merrors::Is(line.error(), merrors::ErrEOF)) {
        const std::string text = "reading: " + line.error().Text() + "\n";
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
      }
      break;
    }
    // A stopped test ends each job at its next line: closing the reply stops it on the client.
    if (stop.Fired()) break;
    auto m = mjson::Map::Decode(*line);
    if (!m) {
      // A refusal by the client lands here too, since its plain text does not decode. Reading goes
      // on with the next line.
      logger.Error("received non-json response line", mlog::String("line", *line),
                   mlog::Err(m.error()));
      continue;
    }
    merrors::Error ignored;
    const std::string msg = m->Str("msg", "", ignored);
    if (msg == progress_msg) {
      logger.Debug(progress_msg, mlog::String("client", client), mlog::Json("jmap", JsonText(*m)));
      merrors::Error err;
      uint64_t now[5] = {};
      for (size_t i = 0; i < n_keys; ++i) now[i] = static_cast<uint64_t>(m->Int(keys[i], 0, err));
      if (err) {
        logger.Error("received weird json response line", mlog::String("line", *line),
                     mlog::Err(err));
      }
      // Unsigned differences: a smaller report lowers the total.
      for (size_t i = 0; i < n_keys; ++i) {
        // Going from 25 back to 20 adds 2^64 - 5, which wraps round to five less.
        totals[i].fetch_add(now[i] - last[i]);
        last[i] = now[i];
      }
    } else if (!put && msg == "completed get job") {
      // `last[0]` is the get count from the newest progress line. A looping job can go past the
      // item count, so only a lower figure is worth a warning.
      if (last[0] < static_cast<uint64_t>(cfg_.ItemCount)) {
        logger.Warn("get job did not perform a complete download",
                    mlog::Int("item_count", cfg_.ItemCount), mlog::Uint("get_count", last[0]));
      }
    } else {
      logger.Debug(other_msg, mlog::String("client", client), mlog::Json("jmap", JsonText(*m)));
    }
  }
  resp->body->Close();
}

}  // namespace vellicor::loadtest
