/*
 * Downloads queued paths into cache entries from a fixed set of worker threads. A path goes from
 * Prefetch through prefetch_chan_ to a worker, whose fetch checks it, creates the cache entry and
 * then sends requests until one gives a final answer or the attempts run out. Creating the entry
 * before the first request is what keeps two workers from downloading the same file. From then on
 * each way out of fetch closes the entry, and only a 2xx reply writes into it. One stop event, set
 * by Run's waiter thread, ends both idle workers and waits between attempts.
 */
#include "internal/prefetcher/prefetcher.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpservice/digest_hasher.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::prefetcher {

namespace {

constexpr size_t kCopyPiece = 64 << 10;
constexpr int64_t kDefaultMaxPending = 10000;
constexpr int64_t kDefaultConcurrency = 4;

// Clamps before the cast, since a negative span would wrap: -1 would become 2^64 - 1.
uint64_t Nanos(mconc::Duration d) { return static_cast<uint64_t>(std::max<int64_t>(0, d.count())); }

class standardPrefetcher : public Prefetcher {
 public:
  // Instrm and AgentCfg are dereferenced here, so neither may be null. A queue limit of zero or
  // less falls back to 10000.
  explicit standardPrefetcher(Config c)
      : cache_(std::move(c.Cache)),
        tandrel_client_(std::move(c.TandrelClient)),
        logger_(c.Instrm->Logger().With(mlog::String("component", "prefetcher"),
                                        mlog::Uint("subprocess_id", i15n::NewID()))),
        agent_cfg_(std::move(c.AgentCfg)),
        prefetch_chan_(static_cast<size_t>(agent_cfg_->PrefetchMaxPending > 0
                                               ? agent_cfg_->PrefetchMaxPending
                                               : kDefaultMaxPending)),
        clock_(c.Clock ? *c.Clock : mconc::RealClock()) {
    i15n::I15N& m = *c.Instrm;
    metric_failures_ = m.Counter("prefetcher", "failures");
    metric_skips_ = m.Counter("prefetcher", "skips");
    metric_fetches_ = m.Counter("prefetcher", "fetches");
    metric_bytes_in_ = m.Counter("prefetcher", "bytes_in");
    metric_bytes_out_ = m.Counter("prefetcher", "bytes_out");
    metric_throughput_in_ = m.Throughput("upstream", "bytes_in_persec");
    metric_throughput_out_ = m.Throughput("upstream", "bytes_out_persec");
    metric_upstream_bytes_in_ = m.Counter("upstream", "bytes_in");
    metric_upstream_bytes_out_ = m.Counter("upstream", "bytes_out");
    http_logger_ = m.HTTPLogger("upstream", "out");
  }

  merrors::Error Cleanup() override { return {}; }
  merrors::Error Init() override { return {}; }

  // Copies the path, because the caller's view may be gone by the time a worker reads it.
  void Prefetch(std::string_view path) override { prefetch_chan_.Send(std::string(path)); }

  merrors::Error Run(rollcall::SignalChan signals) override {
    mconc::Event stop;
    // Recv takes no stop event and blocks, so it gets a thread of its own while Run waits for the
    // workers. The stop captured by value here and in the workers must refer to one shared event,
    // or Set would not reach them.
    std::thread waiter([signals, stop] {
      // Any signal, a hang-up included, ends the run; so does a closed signal queue.
      (void)signals.Recv();
      stop.Set();
    });
    const int64_t n =
        agent_cfg_->PrefetchConcurrency > 0 ? agent_cfg_->PrefetchConcurrency : kDefaultConcurrency;
    std::vector<std::thread> workers;
    for (int64_t i = 0; i < n; ++i) workers.emplace_back([this, i, stop] { worker(i, stop); });
    // A worker looks at stop between paths and during waits, but finishes a request or copy
    // already under way, so Run can outlast the signal by that long.
    for (std::thread& t : workers) t.join();
    waiter.join();
    return {};
  }

 private:
  void worker(int64_t number, const mconc::Event& stop) {
    logger_.Debug("worker started", mlog::Int("worker", number));
    while (!stop.IsSet()) {
      std::optional<std::string> path = prefetch_chan_.RecvOr(stop);
      if (!path) break;
      if (!fetch(*path, stop)) break;
    }
    logger_.Debug("worker shutdown", mlog::Int("worker", number));
  }

  // One path; false when the stop came during a wait between attempts.
  bool fetch(const std::string& path, const mconc::Event& stop) {
    std::vector<std::string_view> parts;
    // The leading slash gives an empty first part, so /api/projects/p1/cache/source/abc?x=1 yields
    // 7 parts, with p1 at index 3 and abc?x=1 at index 6. For the last part slash is npos, and
    // substr cuts the oversized length to what is left.
    for (size_t at = 0;;) {
      const size_t slash = path.find('/', at);
      parts.push_back(std::string_view(path).substr(at, slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    if (parts.size() != 7) {
      logger_.Debug("skip due to path parse failure", mlog::String("path", path));
      metric_failures_->Add(1);
      return true;
    }
    const std::string project(parts[3]);
    // Cuts the query off the hash; without a '?', find gives npos and the whole part is kept. The
    // query stays in path for the request.
    const std::string hash(parts[6].substr(0, parts[6].find('?')));
    if (project.empty()) {
      logger_.Debug("skip due to project_id parse failure", mlog::String("path", path),
                    mlog::String("project_id", project));
      metric_failures_->Add(1);
      return true;
    }
    if (hash.empty()) {
      logger_.Debug("skip due to hash parse failure", mlog::String("path", path),
                    mlog::String("hash", hash));
      metric_failures_->Add(1);
      return true;
    }
    auto created = cache_->Create(
        project, hash, mtime::Time::FromTimePoint(clock_.Now()), mtime::Time(), 0, 0, -1,
        httpservice::NewMD5Hasher(), [hash] { return hash; }, 0);
    if (!created) {
      // The file is already stored or being stored, which counts as a skip and not as a failure.
      if (merrors::Is(created.error(), merrors::ErrExist)) {
        metric_skips_->Add(1);
      } else {
        metric_failures_->Add(1);
        logger_.Debug("cache.create", mlog::String("project_id", project),
                      mlog::String("hash", hash), mlog::Err(created.error()));
      }
      return true;
    }
    std::unique_ptr<mcache::File> entry = std::move(*created);
    // Counted once per entry, not per attempt: five tries for one file still add 1.
    metric_fetches_->Add(1);

    const mctx::Context ctx = tandrel_client_->DefaultContext();
    const std::string target = mhttp::URLFromContext(ctx) + path;
    const mlog::Logger log =
        logger_.With(mlog::String("project_id", project), mlog::String("hash", hash),
                     mlog::String("method", "GET"), mlog::String("target", target));
    std::shared_ptr<const mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
    const int64_t attempts = tandrel_client_->Attempts();
    mtime::Duration delay = tandrel_client_->Delay();
    // With a delay of 1 s and 5 attempts the waits are about 1, 2, 4 and 8 s, each varied by
    // Jitter. Transport errors and 5xx replies go round again; any other outcome returns.
    for (int64_t attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) {
        if (clock_.WaitFor(stop, mtime::Jitter(delay).chrono())) {
          entry->Close();
          return false;
        }
        // Doubled after the wait, so the "will retry after" value logged below is the length of
        // the next wait before jitter.
        delay = delay * 2;
      }
      const bool more = attempt + 1 < attempts;
      auto built = uniform->NewRequest("GET", target, nullptr, "");
      if (!built) {
        log.Error("gave up on mhttp.NewRequest error", mlog::Err(built.error()));
        entry->Close();
        return true;
      }
      mhttp::Request& req = *built;
      // The function is called anew for each attempt, so a header value that changes between tries
      // is picked up. Headers the request already has are kept, while prefetchHeader is set
      // afterwards and replaces any earlier value.
      for (const auto& [name, values] : mhttp::AttemptHeaderFnFromContext(ctx)()) {
        if (!req.header.Has(name)) req.header.SetValues(name, values);
      }
      req.header.Set(prefetchHeader, "yes");
      const mconc::TimePoint start = clock_.Now();
      auto resp = tandrel_client_->Do(req);
      if (!resp) {
        if (more) {
          log.Warn("preftchr.tandrelClient.do error", mlog::Err(resp.error()),
                   mlog::String("will retry after", delay.String()));
        } else {
          log.Warn("preftchr.tandrelClient.do error", mlog::Err(resp.error()));
        }
        continue;
      }
      const mconc::TimePoint header_at = clock_.Now();
      uniform->Response(*resp, req.header.Get(mhttp::kIDHeader));
      const int status = resp->status_code;
      if (status >= 500 && status <= 599) {
        closeBody(*resp);
        record(req, *resp, start, header_at, {});
        if (more) {
          log.Warn("received server error status", mlog::Int("status", status),
                   mlog::String("will retry after", delay.String()));
        } else {
          log.Warn("received server error status", mlog::Int("status", status));
        }
        continue;
      }
      if (status >= 200 && status <= 299) {
        if (resp->content_length >= 0) {
          if (merrors::Error err = entry->SetExpectedSize(resp->content_length)) {
            log.Error("cacheFile.SetExpectedSize error", mlog::Err(err));
          }
        }
        // A reply that breaks off during the copy is not retried, so an entry never gets bytes
        // from two replies. Close can fail on its own, and the record then carries that error
        // unless the copy failed first.
        merrors::Error copy_err = copy(*resp, *entry);
        merrors::Error close_err = entry->Close();
        closeBody(*resp);
        record(req, *resp, start, header_at, copy_err ? copy_err : close_err);
        if (!copy_err && !close_err) log.Debug("prefetched");
        return true;
      }
      // Any status outside 2xx and 5xx is final, so a 404 costs one request and no waiting.
      closeBody(*resp);
      entry->Close();
      record(req, *resp, start, header_at, {});
      log.Error(status == 404 ? "server responded with 'not found'"
                              : "server gave unexpected response status",
                mlog::Int("status", status));
      return true;
    }
    // Without content the store discards the entry.
    entry->Close();
    return true;
  }

  static void closeBody(mhttp::Response& resp) {
    if (resp.body) resp.body->Close();
  }

  static merrors::Error copy(mhttp::Response& resp, mcache::File& entry) {
    if (!resp.body) return {};
    std::vector<uint8_t> buf(kCopyPiece);
    for (;;) {
      // The end of the body arrives as the error ErrEOF and counts as success. Zero bytes is not
      // the end, so the loop just reads again.
      auto n = resp.body->Read(buf);
      if (!n) return merrors::Is(n.error(), merrors::ErrEOF) ? merrors::Error() : n.error();
      if (*n == 0) continue;
      if (auto w = entry.Write(std::span<const uint8_t>(buf.data(), *n)); !w) return w.error();
    }
  }

  // Called once for each reply received, after its body is closed; an attempt without a reply is
  // not recorded. The throughput time starts at header_at, so waiting for the headers does not
  // lower the rate.
  void record(const mhttp::Request& req, const mhttp::Response& resp, mconc::TimePoint start,
              mconc::TimePoint header_at, const merrors::Error& err) {
    const mconc::TimePoint end = clock_.Now();
    // The cast gives null for a missing body or another reader type, and the count is then 0.
    const auto* counted = dynamic_cast<const mhttp::Body*>(resp.body.get());
    const int64_t in = counted ? counted->ByteCount() : 0;
    metric_bytes_in_->Add(static_cast<double>(in));
    metric_upstream_bytes_in_->Add(static_cast<double>(in));
    metric_throughput_in_->Add(static_cast<uint64_t>(in), Nanos(end - header_at));
    http_logger_->LogFromClient(req, resp, header_at - start, end - start, err);
  }

  const std::shared_ptr<httpservice::httpserviceCache> cache_;
  const std::shared_ptr<mhttp::Client> tandrel_client_;
  const mlog::Logger logger_;
  const std::shared_ptr<const config::Config> agent_cfg_;
  // Its size is read from agent_cfg_, so it must stay declared below that field: members are
  // initialised in declaration order, whatever the initialiser list says.
  mconc::Chan<std::string> prefetch_chan_;
  // Held by reference, so a clock passed in must outlive the prefetcher.
  mconc::Clock& clock_;
  std::shared_ptr<i15n::Counter> metric_failures_;
  std::shared_ptr<i15n::Counter> metric_skips_;
  std::shared_ptr<i15n::Counter> metric_fetches_;
  std::shared_ptr<i15n::Counter> metric_bytes_in_;
  std::shared_ptr<i15n::Counter> metric_bytes_out_;
  std::shared_ptr<i15n::Throughput> metric_throughput_in_;
  std::shared_ptr<i15n::Throughput> metric_throughput_out_;
  std::shared_ptr<i15n::Counter> metric_upstream_bytes_in_;
  std::shared_ptr<i15n::Counter> metric_upstream_bytes_out_;
  std::shared_ptr<const mhttp::Logger> http_logger_;
};

}  // namespace

std::shared_ptr<Prefetcher> NewStandardPrefetcher(Config config) {
  return std::make_shared<standardPrefetcher>(std::move(config));
}

}  // namespace vellicor::prefetcher
