/*
 * Keeps a running count, sum and maximum under one mutex; Read turns them into a mean and clears
 * them under the same lock, so no sample is lost or counted in two periods.
 */
#include "internal/metrics/average_metric.h"

namespace vellicor::metrics {

void AverageMetric::AddSample(int32_t sample) {
  std::lock_guard lock(lock_);
  if (sample > samples_max_) samples_max_ = sample;
  samples_sum_ += sample;
  ++samples_count_;
}

void AverageMetric::AddSamples(Samples& samples) {
  if (samples.count == 0) return;
  {
    std::lock_guard lock(lock_);
    if (samples.max > samples_max_) samples_max_ = samples.max;
    samples_sum_ += samples.sum;
    samples_count_ += samples.count;
  }
  samples = Samples();
}

AverageMetric::Reading AverageMetric::Read() {
  std::lock_guard lock(lock_);
  Reading r{0, 0};
  // With no samples the division would be 0/0, a NaN whose cast to int32_t is undefined.
  if (samples_count_ != 0) {
    r.average = static_cast<int32_t>(static_cast<double>(samples_sum_) /
                                     static_cast<double>(samples_count_));
    r.max = samples_max_;
  }
  samples_count_ = 0;
  samples_max_ = 0;
  samples_sum_ = 0;
  return r;
}

}  // namespace vellicor::metrics
