// Inbox: the queue of one request's replies between its socket's reader and its caller, and
// QuietBound, what bounds the caller's wait. Internal to pkg/pb's Conn.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "pkg/mconc/mutex.h"
#include "pkg/mconc/thread_annotations.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/wake_word.h"

namespace vellicor::pb::internal {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

// Room of each request's reply queue.
constexpr size_t kPerStreamBufferSize = 16;

inline int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A caller's wait for a reply that gave up because its connection went quiet; Request::Await
// turns it into a message naming the server and the request.
inline const Error kWentQuiet = merrors::New("no byte arrived");

// What bounds a caller's wait for its next reply: it gives up once no byte has arrived on the
// reply's socket for `limit`, counted from the wait's start or that socket's latest byte,
// whichever is later; a socket that keeps bringing bytes (for any request) is alive.
struct QuietBound {
  std::chrono::nanoseconds limit{0};                // zero: no bound
  const std::atomic<int64_t>* last_byte = nullptr;  // steady-clock nanoseconds
  // Set while the socket's reader waits for room in another request's inbox: the server is not
  // the one keeping this request waiting then.
  const std::atomic<bool>* reader_held = nullptr;
};

// The replies of one request on their way from its socket's reader to its caller, at most
// kPerStreamBufferSize at a time. The reader hands each reply straight to the waiting caller
// (one wake-up, and none when the caller is not waiting yet); a waiting caller is woken by its
// context's end through a stop callback, never by a timer of its own. Once the request is
// abandoned (it stopped reading), replies for it are dropped, so a request nobody reads never
// holds up its connection.
//
// Thread-safety: one reader and one caller at a time. Lock order: State::mu_, then a socket's
// park mutex, then this mutex.
class Inbox {
 public:
  enum class Offer { kQueued, kDropped, kFull };

  // Reader side: queues `segment` unless the request is abandoned or the inbox full.
  Offer TryPut(Rpc::Segment& segment) EXCLUDES(mu_) {
    mconc::UniqueLock lock(mu_);
    if (abandoned_ || closed_) return Offer::kDropped;
    if (count_ == kPerStreamBufferSize) return Offer::kFull;
    const bool wake = PushLocked(segment);
    lock.Unlock();
    if (wake) caller_word_.Wake();
    return Offer::kQueued;
  }

  // Reader side, after kFull: waits for room, then queues `segment`. Gives up (dropping it) when
  // the request is abandoned or `stop` is set; whoever sets `stop` calls Wake afterwards.
  void PutWhenRoom(Rpc::Segment& segment, const std::atomic<bool>& stop) EXCLUDES(mu_) {
    for (;;) {
      const uint32_t seen = reader_word_.Load();
      mconc::UniqueLock lock(mu_);
      reader_waits_ = false;
      if (abandoned_ || closed_ || stop.load()) return;
      if (count_ < kPerStreamBufferSize) {
        const bool wake = PushLocked(segment);
        lock.Unlock();
        if (wake) caller_word_.Wake();
        return;
      }
      reader_waits_ = true;
      lock.Unlock();
      reader_word_.Sleep(seen);
    }
  }

  // Makes a reader waiting in PutWhenRoom look at its stop flag again.
  void Wake() { reader_word_.Wake(); }

  // No more replies will come: the caller drains what is queued, then fails with "unexpected
  // closed connection".
  void Close() { Mark(&Inbox::closed_); }
  // The request stopped reading: later replies are dropped and a reader waiting for room moves
  // on.
  void Abandon() { Mark(&Inbox::abandoned_); }

  // Caller side, without waiting: the next reply, or nullopt (`*closed` tells whether none will
  // come any more).
  std::optional<Rpc::Segment> TryTake(bool* closed) EXCLUDES(mu_) {
    mconc::UniqueLock lock(mu_);
    *closed = count_ == 0 && closed_;
    if (count_ == 0) return std::nullopt;
    bool wake = false;
    Rpc::Segment segment = PopLocked(&wake);
    lock.Unlock();
    if (wake) reader_word_.Wake();
    return segment;
  }

  // Caller side: the next reply. Fails with the context's error once it ends, or with
  // "unexpected closed connection" once the inbox is closed and drained; a reply that is there
  // is taken before the context is looked at, as is the closing.
  // With `bound`, fails with kWentQuiet once the bound has passed with no reply there.
  Result<Rpc::Segment> Take(const mctx::Context& ctx, QuietBound bound = {}) EXCLUDES(mu_) {
    const std::stop_token token = ctx.StopToken();
    std::optional<std::stop_callback<WakeOnStop>> on_stop;
    const bool bounded =
        bound.limit.count() > 0 && bound.last_byte != nullptr && bound.reader_held != nullptr;
    int64_t since = bounded ? SteadyNanos() : 0;
    for (;;) {
      const uint32_t seen = caller_word_.Load();
      mconc::UniqueLock lock(mu_);
      caller_waits_ = false;
      if (count_ > 0) {
        bool wake = false;
        Rpc::Segment segment = PopLocked(&wake);
        lock.Unlock();
        if (wake) reader_word_.Wake();
        if (auto err = ctx.Err()) return Fail(err);
        return segment;
      }
      if (closed_) return Fail(ErrUnexpectedClosedConnection);
      if (token.stop_requested()) return Fail(ctx.Err());
      int64_t left = 0;
      if (bounded) {
        if (bound.reader_held->load()) since = SteadyNanos();
        const int64_t quiet_until = std::max(since, bound.last_byte->load()) + bound.limit.count();
        left = quiet_until - SteadyNanos();
        if (left <= 0) return Fail(kWentQuiet);
      }
      caller_waits_ = true;
      lock.Unlock();
      // Registered once, unlocked (it may run at once, here), and only by a caller that waits.
      if (!on_stop && token.stop_possible()) {
        on_stop.emplace(token, WakeOnStop{&caller_word_});
        continue;
      }
      if (bounded) {
        caller_word_.SleepFor(seen, std::chrono::nanoseconds(left));
      } else {
        caller_word_.Sleep(seen);
      }
    }
  }

 private:
  // Sets one of the flags below and wakes whoever waits. The flag is named by member: a guarded
  // member may not be passed by reference outside its lock.
  void Mark(bool Inbox::*flag) EXCLUDES(mu_) {
    mconc::UniqueLock lock(mu_);
    this->*flag = true;
    const bool wake_caller = caller_waits_;
    const bool wake_reader = reader_waits_;
    lock.Unlock();
    if (wake_caller) caller_word_.Wake();
    if (wake_reader) reader_word_.Wake();
  }

  // Queues `segment`; true when a caller waits, to be woken once the lock is let go.
  bool PushLocked(Rpc::Segment& segment) REQUIRES(mu_) {
    ring_[(first_ + count_) % kPerStreamBufferSize].emplace(std::move(segment));
    ++count_;
    return caller_waits_;
  }

  // The oldest reply; `*wake` tells whether a reader waits for room, to be woken once the lock
  // is let go.
  Rpc::Segment PopLocked(bool* wake) REQUIRES(mu_) {
    std::optional<Rpc::Segment>& slot = ring_[first_];
    Rpc::Segment out = std::move(*slot);
    slot.reset();
    first_ = (first_ + 1) % kPerStreamBufferSize;
    --count_;
    *wake = reader_waits_;
    return out;
  }

  mconc::Mutex mu_;
  std::array<std::optional<Rpc::Segment>, kPerStreamBufferSize> ring_ GUARDED_BY(mu_);
  size_t first_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  // A caller sleeps (or is about to) on caller_word_.
  bool caller_waits_ GUARDED_BY(mu_) = false;
  // The reader sleeps (or is about to) on reader_word_.
  bool reader_waits_ GUARDED_BY(mu_) = false;
  WakeWord caller_word_;
  WakeWord reader_word_;
};

}  // namespace vellicor::pb::internal
