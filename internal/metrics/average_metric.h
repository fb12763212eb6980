// AverageMetric collects integer samples (request times, queue depths) between two reads of the
// metrics task. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace vellicor::metrics {

class AverageMetric {
 public:
  void AddSample(int32_t sample);
  // Samples gathered by one thread, added with one lock (AddSamples) instead of one each.
  struct Samples {
    uint64_t count = 0;
    int64_t sum = 0;
    int32_t max = 0;  // as the metric's own: from 0
    void Add(int32_t sample) {
      if (sample > max) max = sample;
      sum += sample;
      ++count;
    }
  };
  // As AddSample of every sample in `samples`; empties it.
  void AddSamples(Samples& samples);
  // The mean of the samples since the previous read (cut toward zero) and their maximum, or 0
  // and 0 when none came; then starts over. The maximum starts at 0 for each period, so a
  // period of only negative samples reads a maximum of 0.
  struct Reading {
    int32_t average;
    int32_t max;
  };
  Reading Read();

 private:
  std::mutex lock_;
  uint64_t samples_count_ = 0;
  int32_t samples_max_ = 0;
  int64_t samples_sum_ = 0;
};

}  // namespace vellicor::metrics
