// The daily analytics figures: what the cache saved and how many hits and misses each protocol
// had since the previous daily step, with the readings they were computed from, kept as gauges
// so that the persisted metrics file carries them (and the step's clock) across restarts.
#pragma once

#include <memory>
#include <string>

namespace vellicor::i15n {
class Gauge;
class I15N;
}  // namespace vellicor::i15n

namespace vellicor::metrics {

struct PLEXONMetrics {
  std::shared_ptr<i15n::Gauge> LastPLEXONMetricTimestamp;  // unix seconds of the last step
  std::shared_ptr<i15n::Gauge> BandwidthSaved24h;          // MiB served from the cache
  std::shared_ptr<i15n::Gauge> TimeSaved24h;               // seconds of download time saved
  std::shared_ptr<i15n::Gauge> LastDownstreamCachedBytesValue;
  std::shared_ptr<i15n::Gauge> LastTimeSavedValue;
  std::shared_ptr<i15n::Gauge> NumEditors24h;  // published; nothing here sets it
  std::shared_ptr<i15n::Gauge> TandrelCacheHits24h;
  std::shared_ptr<i15n::Gauge> LastTandrelCacheHitsValue;
  std::shared_ptr<i15n::Gauge> TandrelCacheMisses24h;
  std::shared_ptr<i15n::Gauge> LastTandrelCacheMissesValue;
  std::shared_ptr<i15n::Gauge> Kelpv2CacheHits24h;
  std::shared_ptr<i15n::Gauge> LastKelpv2CacheHitsValue;
  std::shared_ptr<i15n::Gauge> Kelpv2CacheMisses24h;
  std::shared_ptr<i15n::Gauge> LastKelpv2CacheMissesValue;
};

// The 14 gauges of `component`: "plexon" when empty, the text itself when it holds "plexon",
// else "plexon_" + the text.
PLEXONMetrics NewPLEXONMetrics(i15n::I15N& instrm, const std::string& component);

}  // namespace vellicor::metrics
