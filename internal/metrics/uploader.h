// The metrics uploader: the worker that, once per reporting period, derives the download gauges
// from the traffic metrics, runs the daily analytics step when it is due, renders the agent's
// metrics text in process, posts a reduced form of it to the agent service (only with tandrel
// on) and rewrites the persisted metrics file that the next start restores.
//
// The persisted file `<persist>/<RuntimeDir>/<slug>.metrics` holds the header line
// "# persisted throughput", one "<namespace> <component> <name> <bytes> <nanoseconds>" line per
// byte rate, an empty line and the full metrics text. It is written under a hidden temporary
// name in the same directory and renamed over the old one, so a reader sees the old file or the
// new one, never a part; on any failure the old file stays. A metrics text over 1 MiB is cut at
// its last line end within 1 MiB, for the upload and the file alike, so that no sample line is
// torn.
//
// A rejected credential (an upload that fails with the 401 text) starts one configuration pull
// in a task of its own; Cleanup waits for pulls still running. No pass fails.
//
// Thread-safety: Init, Run and Cleanup follow the worker life cycle (one task at a time).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/configupdater/upload_failures.h"
#include "internal/metrics/plexonmetrics.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/clock.h"
#include "pkg/mlog/logger.h"
#include "rollcall/worker.h"

namespace vellicor::config {
class Config;
}
namespace vellicor::i15n {
class Counter;
class Gauge;
class I15N;
class Throughput;
}  // namespace vellicor::i15n
namespace vellicor::mhttp {
class Client;
class Handler;
}  // namespace vellicor::mhttp

namespace vellicor::metrics {

// The most of the metrics text that one pass uploads and persists.
inline constexpr size_t kMaxMetricsText = 1 << 20;
// A line of the metrics text this long or longer ends the reduced text before it.
inline constexpr size_t kMaxMetricsLine = 65536;

struct UploaderConfig {
  std::shared_ptr<i15n::I15N> Instrm;  // required
  // OrgID, AgentID, TandrelEnabled, KELPV2Enabled, RuntimeDir and the analytics settings.
  std::shared_ptr<const config::Config> AgentCfg;  // required
  // The agent-service client with the agent's credential on every attempt; required.
  std::shared_ptr<mhttp::Client> ServiceClient;
  std::string PersistPath;
  // One configuration pull; empty: nothing happens on a 401.
  std::function<bool()> UpdateConfig;
  // The analytics ingestion service's base URL; empty: plexoncli::kIngestionURL.
  std::string PLEXONURL;
  // Runs the daily step's schedule and stamps its events; null: the real clock.
  mconc::Clock* Clock = nullptr;
};

// The persisted metrics file of a persist directory and runtime directory (the runtime
// directory goes under the persist directory even when absolute).
std::string PersistedMetricsPath(const std::string& persist_path, const std::string& runtime_dir);

// The metrics text as uploaded: "# HELP", other comments and empty lines left out, "# TYPE "
// lines and samples kept, CR before LF dropped, joined by line feeds without a final one. A line
// of kMaxMetricsLine bytes or more ends the text before it and sets `error`.
std::string ReduceMetricsText(std::string_view body, merrors::Error* error);

// `body` when it fits in `limit` bytes, else its longest prefix within `limit` that ends in a
// line feed.
std::string_view CutAtLineEnd(std::string_view body, size_t limit = kMaxMetricsText);

class StandardUploader : public rollcall::Worker {
 public:
  explicit StandardUploader(UploaderConfig config);
  ~StandardUploader() override;

  // Waits for configuration pulls still running; the persisted file stays.
  merrors::Error Cleanup() override;
  // Sets the daily step's due time from the restored `last_plexon_metric_ts`.
  merrors::Error Init() override;
  // One pass; always returns no error and never reads `signals`.
  merrors::Error Run(rollcall::SignalChan signals) override;

  // When the daily step is next due (it runs in the first pass after it).
  mconc::TimePoint PLEXONUploadTime() const { return plexon_upload_time_; }

 private:
  void downloadGauges();
  void plexonStep();
  void upload(const std::string& text);
  void persist(std::string_view body);

  const std::shared_ptr<const config::Config> agent_cfg_;
  const mlog::Logger logger_;
  const std::shared_ptr<mhttp::Client> service_client_;
  const std::string persist_path_;
  const std::shared_ptr<i15n::I15N> instrm_;
  const std::shared_ptr<mhttp::Handler> handler_;
  const std::string plexon_url_;
  mconc::Clock& clock_;

  mcache::Metrics cache_metrics_tandrel_, cache_metrics_kelpv2_;
  std::shared_ptr<i15n::Counter> metric_downstream_bytes_out_, metric_downstream_cached_bytes_out_;
  std::shared_ptr<i15n::Throughput> metric_downstream_bytes_out_persec_,
      metric_downstream_cached_bytes_out_persec_, metric_upstream_bytes_in_persec_;
  std::shared_ptr<i15n::Gauge> metric_download_efficiency_, metric_download_seconds_,
      metric_download_saved_seconds_;
  mconc::TimePoint plexon_upload_time_{};
  PLEXONMetrics plexon_metrics_;
  // The configuration pulls a refused upload started; waited for before the uploader goes.
  configupdater::UploadFailures failures_;
};

std::shared_ptr<StandardUploader> NewStandardUploader(UploaderConfig config);

}  // namespace vellicor::metrics
