// The daily analytics figures and the step of the metrics uploader that computes and sends them.
#include "internal/metrics/plexonmetrics.h"

#include <chrono>
#include <cmath>

#include "internal/config/config.h"
#include "internal/metrics/uploader.h"
#include "internal/plexoncli/plexon.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mnet/our_ip.h"
#include "pkg/mstrings/strings.h"
#include "product/product.h"

namespace vellicor::metrics {

namespace {

constexpr mconc::Duration kDay = std::chrono::hours(24);
constexpr int64_t kMiB = 1 << 20;

// The whole-number part of a figure held as a float.
int64_t Whole(double v) { return static_cast<int64_t>(std::trunc(v)); }

int64_t NotNegative(int64_t v) { return v < 0 ? 0 : v; }

// Sets `figure` to the growth of `counter` since `last`, never below 0, and `last` to the
// counter's reading; returns the figure.
int64_t Since(const std::shared_ptr<i15n::Counter>& counter, i15n::Gauge& last,
              i15n::Gauge& figure) {
  const int64_t now = Whole(counter->Read());
  const int64_t diff = NotNegative(now - Whole(last.Read()));
  figure.Set(static_cast<double>(diff));
  last.Set(static_cast<double>(now));
  return diff;
}

}  // namespace

PLEXONMetrics NewPLEXONMetrics(i15n::I15N& instrm, const std::string& component) {
  const std::string c = component.empty()                               ? std::string("plexon")
                        : component.find("plexon") != std::string::npos ? component
                                                                        : "plexon_" + component;
  PLEXONMetrics m;
  m.LastPLEXONMetricTimestamp = instrm.Gauge(c, "last_plexon_metric_ts");
  m.BandwidthSaved24h = instrm.Gauge(c, "bandwidth_saved_24h");
  m.LastDownstreamCachedBytesValue = instrm.Gauge(c, "last_downstream_cached_bytes_value");
  m.TimeSaved24h = instrm.Gauge(c, "time_saved_24h");
  m.LastTimeSavedValue = instrm.Gauge(c, "last_time_saved_value");
  m.NumEditors24h = instrm.Gauge(c, "num_editors_24h");
  m.TandrelCacheHits24h = instrm.Gauge(c, "tandrel_cache_hits_24h");
  m.LastTandrelCacheHitsValue = instrm.Gauge(c, "last_tandrel_cache_hits_value");
  m.TandrelCacheMisses24h = instrm.Gauge(c, "tandrel_cache_misses_24h");
  m.LastTandrelCacheMissesValue = instrm.Gauge(c, "last_tandrel_cache_misses_value");
  m.Kelpv2CacheHits24h = instrm.Gauge(c, "kelpv2_cache_hits_24h");
  m.LastKelpv2CacheHitsValue = instrm.Gauge(c, "last_kelpv2_cache_hits_value");
  m.Kelpv2CacheMisses24h = instrm.Gauge(c, "kelpv2_cache_misses_24h");
  m.LastKelpv2CacheMissesValue = instrm.Gauge(c, "last_kelpv2_cache_misses_value");
  return m;
}

merrors::Error StandardUploader::Init() {
  // The restored time of the last step keeps the 24-hour rhythm across restarts; an agent that
  // never ran the step runs it first a day after this start.
  const int64_t last = Whole(plexon_metrics_.LastPLEXONMetricTimestamp->Read());
  plexon_upload_time_ =
      last != 0 ? mconc::TimePoint(std::chrono::seconds(last)) + kDay : clock_.Now() + kDay;
  return {};
}

void StandardUploader::plexonStep() {
  const config::Config& cfg = *agent_cfg_;
  const bool unittest = mstrings::ToLower(cfg.EnvironmentType) == "unittest";
  if (!cfg.PLEXONOptIn || (plexoncli::IsEnvPLEXONDisable() && !unittest)) return;
  const mconc::TimePoint now = clock_.Now();
  if (!(now > plexon_upload_time_)) return;
  const PLEXONMetrics& m = plexon_metrics_;
  // Not again for a day, whatever happens below.
  m.LastPLEXONMetricTimestamp->Set(static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  plexon_upload_time_ = now + kDay;
  // The address the events are sent from.
  std::string ip;
  if (auto found = mnet::OurIPToReachURL(plexon_url_, std::chrono::seconds(60))) {
    ip = std::move(*found);
  } else {
    logger_.Error("Failed to Resolve IP for PLEXON events.", mlog::Err(found.error()));
  }
  // MiB served from the cache since the previous step.
  const double cached_total = metric_downstream_cached_bytes_out_->Read();
  const int64_t bandwidth =
      NotNegative(Whole(cached_total - m.LastDownstreamCachedBytesValue->Read()) / kMiB);
  m.BandwidthSaved24h->Set(static_cast<double>(bandwidth));
  m.LastDownstreamCachedBytesValue->Set(cached_total);
  // Time saved: the cached bytes N at the upstream rate U, less the time they took at the
  // cache's rate K, against the total of the previous step. N is the byte total of the cached
  // byte rate, so that it and K describe the same transfers.
  const int64_t upstream = Whole(metric_upstream_bytes_in_persec_->Read().rate);
  const i15n::ThroughputReading cached = metric_downstream_cached_bytes_out_persec_->Read();
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(cached.count, INT64_MAX));
  const int64_t k = Whole(cached.rate);
  const int64_t last_saved = Whole(m.LastTimeSavedValue->Read());
  int64_t time_saved = 0;
  if (upstream < 1) {
    m.LastTimeSavedValue->Set(static_cast<double>(last_saved));
  } else {
    const int64_t total = n / upstream - (k >= 1 ? n / k : 0);
    time_saved = NotNegative(total - last_saved);
    m.LastTimeSavedValue->Set(static_cast<double>(NotNegative(total)));
  }
  m.TimeSaved24h->Set(static_cast<double>(time_saved));
  // The agentMetrics event.
  const plexoncli::SendOptions send{.url = plexon_url_, .clock = &clock_};
  const std::string version(product::Version());
  if (merrors::Error err = plexoncli::PostAgentMetrics("tandrel", cfg.OrgID, bandwidth, time_saved,
                                                       cfg.AgentID, cfg.PLEXONAgentUUID,
                                                       cfg.EnvironmentType, version, ip, send)) {
    logger_.Error("Failed to Post Agent Metics to PLEXON.", mlog::Err(err));
  } else {
    logger_.Debug("Posted Agent Metrics to PLEXON.");
  }
  // Hits and misses per protocol since the previous step.
  // No protocol on sends no list at all (null), as an empty list was never made.
  plexoncli::CacheTypeList types;
  const auto add = [&](const char* t) {
    if (!types) types.emplace();
    types->push_back(t);
  };
  if (cfg.KELPV2Enabled) add("kelpv2");
  if (cfg.TandrelEnabled) add("tandrel");
  const int64_t tandrel_hits =
      Since(cache_metrics_tandrel_.Hits, *m.LastTandrelCacheHitsValue, *m.TandrelCacheHits24h);
  const int64_t tandrel_misses = Since(cache_metrics_tandrel_.Misses,
                                       *m.LastTandrelCacheMissesValue, *m.TandrelCacheMisses24h);
  const int64_t kelpv2_hits =
      Since(cache_metrics_kelpv2_.Hits, *m.LastKelpv2CacheHitsValue, *m.Kelpv2CacheHits24h);
  const int64_t kelpv2_misses =
      Since(cache_metrics_kelpv2_.Misses, *m.LastKelpv2CacheMissesValue, *m.Kelpv2CacheMisses24h);
  // The cacheMetrics event.
  if (merrors::Error err = plexoncli::PostAgentCacheMetrics(
          types, cfg.OrgID, version, cfg.EnvironmentType, cfg.PLEXONAgentUUID, tandrel_hits,
          tandrel_misses, kelpv2_hits, kelpv2_misses, ip, send)) {
    logger_.Error("Failed to Post Cache Metrics to PLEXON.", mlog::Err(err));
  } else {
    logger_.Debug("Posted Cache Metrics to PLEXON.");
  }
}

}  // namespace vellicor::metrics
