// Ticker: delivers the clock's time every `period` on a channel that holds at most one tick;
// ticks that find it full are dropped, so a slow reader sees one pending tick, never a burst.
#pragma once

#include <memory>

#include "pkg/mconc/chan.h"
#include "pkg/mconc/clock.h"

namespace vellicor::mconc {

class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<TimePoint>& C() const { return c_; }
  void Stop();

 private:
  struct State;
  Chan<TimePoint> c_{1};
  std::shared_ptr<State> state_;
};

}  // namespace vellicor::mconc
