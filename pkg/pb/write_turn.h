// WriteTurn: lets the frames of one socket's writers out one at a time, in the order they came.
// Internal to pkg/pb's Conn.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>

#include "pkg/mconc/mutex.h"
#include "pkg/mconc/thread_annotations.h"
#include "pkg/mctx/context.h"
#include "pkg/pb/wake_word.h"

namespace vellicor::pb::internal {

// Lets one frame at a time onto a socket. A writer waiting for its turn gives up when its
// context ends; the one writing is stopped by its context's end, which then fails the write (and
// closes the socket, since a frame may have gone out in part). Waiting writers get the turn in
// the order they came, each woken alone.
class WriteTurn {
 public:
  // False when `ctx` ended first.
  bool Take(const mctx::Context& ctx) EXCLUDES(mu_) {
    mconc::UniqueLock lock(mu_);
    if (!busy_) {
      busy_ = true;
      return true;
    }
    Waiter me;
    waiters_.push_back(&me);
    lock.Unlock();
    const std::stop_token token = ctx.StopToken();
    std::optional<std::stop_callback<WakeOnStop>> on_stop;
    if (token.stop_possible()) on_stop.emplace(token, WakeOnStop{&me.word});
    for (;;) {
      const uint32_t seen = me.word.Load();
      lock.Lock();
      if (me.granted) return true;
      if (token.stop_requested()) {
        std::erase(waiters_, &me);
        return false;
      }
      lock.Unlock();
      me.word.Sleep(seen);
    }
  }

  void Give() EXCLUDES(mu_) {
    mconc::MutexLock lock(mu_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    // The turn passes straight on. Woken under the lock: the waiter's record lives until it has
    // seen `granted`, which it reads under this lock.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->word.Wake();
  }

 private:
  struct Waiter {
    WakeWord word;
    bool granted = false;  // guarded by mu_
  };

  mconc::Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);
};

}  // namespace vellicor::pb::internal
