// Context: cancellation, deadlines and request-scoped values, passed down call chains.
//
// A Context is an immutable, copyable handle. Children made by WithCancel/WithTimeout/
// WithDeadline are cancelled when their parent is, when their cancel function is called, or at
// their deadline (measured on the clock they were given). Done() is an Event for Select;
// StopToken() lets blocking calls register a std::stop_callback (sockets shut themselves down
// with it). Values are looked up by key, nearest first.
//
// Thread-safety: every operation is safe from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/select.h"
#include "pkg/merrors/error.h"

namespace vellicor::mctx {

using mconc::Duration;
using mconc::TimePoint;

class Context {
 public:
  // The never-cancelled root.
  static Context Background();

  // Set once the context is cancelled or its deadline passes.
  mconc::Event Done() const;
  // Nil while live; merrors::ErrCanceled or merrors::ErrDeadlineExceeded afterwards.
  merrors::Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // The clock this context's deadline runs on (RealClock for contexts without one).
  mconc::Clock& DeadlineClock() const;
  std::stop_token StopToken() const;

  // The nearest value stored under `key`, nullptr when absent or of another type.
  template <class T>
  const T* Value(const void* key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<Node> node_;
};

// Cancels its context (idempotent). Dropping it does not cancel.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            mconc::Clock& clock = mconc::RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           mconc::Clock& clock = mconc::RealClock());
Context WithValue(const Context& parent, const void* key, std::any value);

// A select case that fires when `ctx` is done.
mconc::Case DoneCase(const Context& ctx);

}  // namespace vellicor::mctx
