/*
 * Sends the clock's time on the ticker's channel once per period until Stop: Arm sets a timer,
 * Fire sends and calls Arm again, and a mutex guards the flag and timer they share with Stop.
 */
#include "pkg/mconc/ticker.h"

#include <mutex>

namespace vellicor::mconc {

// Each tick re-arms the next from its own timer callback, so no thread is held per ticker.
struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock& c, Duration p, Chan<TimePoint> ch) : clock(c), period(p), out(std::move(ch)) {}
  Clock& clock;
  const Duration period;
  Chan<TimePoint> out;
  std::mutex mu;
  bool stopped = false;
  Timer timer;

  void Arm() {
    // Weak, so that a pending timer does not keep the state alive.
    std::weak_ptr<State> weak = shared_from_this();
    Timer t = clock.AfterFunc(period, [weak] {
      if (auto self = weak.lock()) self->Fire();
    });
    std::lock_guard lock(mu);
    timer = std::move(t);
  }

  void Fire() {
    {
      std::lock_guard lock(mu);
      // A Stop landing between this check and Arm leaves one more timer pending, which finds
      // `stopped` set and ends the chain.
      if (stopped) return;
    }
    out.TrySend(clock.Now());
    Arm();
  }
};

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>(clock, period, c_)) {
  state_->Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  Timer t;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    t = state_->timer;
  }
  t.Stop();
}

}  // namespace vellicor::mconc
