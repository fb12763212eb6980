// AverageMetric collects integer samples (request times, queue depths) between two reads of the
// metrics task. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace vellicor::metrics {

class AverageMetric {
 public:
  void AddSample(int32_t sample);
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
