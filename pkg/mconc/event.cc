#include "pkg/mconc/event.h"

namespace vellicor::mconc {

class Event::State : public internal::Selectable {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    cv_.notify_all();
    NotifyWaitersLocked();
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  bool set_ = false;
};

Event::Event() : state_(std::make_shared<State>()) {}
void Event::Set() const { state_->Set(); }
bool Event::IsSet() const { return state_->IsSet(); }
void Event::Wait() const {
  auto s = state_;
  s->Wait();
}
internal::Selectable* Event::selectable() const { return state_.get(); }
bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  auto s = state_;
  return s->WaitFor(timeout);
}

}  // namespace vellicor::mconc
