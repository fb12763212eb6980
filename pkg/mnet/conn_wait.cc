/*
 * Chooses where an idle connection waits and settles who reads it next. ReadTurn keeps ticket and
 * state in one atomic word, so a single compare-exchange checks both and a call from an older turn
 * fails. A thread counted in by Keep is counted out once, by whichever of HandOff and Release
 * wins.
 */
#include "pkg/mnet/conn_wait.h"

#include <algorithm>
#include <thread>

#include "pkg/mnet/tcp.h"

namespace vellicor::mnet {

size_t RecentWatchersPerSet(size_t sets) {
  static const size_t processors = std::thread::hardware_concurrency();
  const size_t n = std::max<size_t>(sets, 1);
  // Rounds up: 8 processors over 3 sets give 3. An unknown processor count, reported as 0, falls
  // back to the minimum.
  return std::max(kConnWait.recent_set_min_watchers, (processors + n - 1) / n);
}

WaitPlace ChooseWait(const WaitLadder& ladder, Conn& conn, size_t conns) {
  if (conn.Socket() == nullptr) return WaitPlace::kPoller;
  if (conn.PlainSocket() == nullptr) {
    return ladder.layered_on_own_thread ? WaitPlace::kOwnThread : WaitPlace::kPoller;
  }
  if (conns <= ladder.own_thread_conns) return WaitPlace::kOwnThread;
  return ladder.recent ? WaitPlace::kRecent : WaitPlace::kPoller;
}

bool ReadableWithin(Conn& conn, mconc::Duration wait) {
  TcpConn* socket = conn.Socket();
  return socket != nullptr && socket->ReadableWithin(wait);
}

bool WritableWithin(Conn& conn, mconc::Duration wait) {
  TcpConn* socket = conn.Socket();
  return socket != nullptr && socket->WritableWithin(wait);
}

bool OwnThreadWaiters::TryEnter() {
  int64_t n = n_.load(std::memory_order_relaxed);
  do {
    // Checked again on each retry, because a failed exchange reloads `n`.
    if (n >= max_) return false;
  } while (!n_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

ReadTurn::Ticket ReadTurn::Keep() {
  if (!waiters_.TryEnter()) return 0;
  // Incremented first, so 0 stays free to mean no turn.
  const Ticket t = ++last_;
  word_.store(Word(t, State::kKept), std::memory_order_relaxed);
  return t;
}

void ReadTurn::Serving(Ticket t) {
  // Release: what the reading thread did before is seen by the one HandOff passes the turn to.
  word_.store(Word(t, State::kServing), std::memory_order_release);
}

bool ReadTurn::HandOff(Ticket t) {
  uint64_t serving = Word(t, State::kServing);
  if (!word_.compare_exchange_strong(serving, Word(t, State::kHandedOff),
                                     std::memory_order_acq_rel)) {
    return false;
  }
  // The reading thread waits no more: it learns so in Served or Release.
  waiters_.Leave();
  return true;
}

bool ReadTurn::Served(Ticket t) {
  uint64_t w = Word(t, State::kServing);
  if (word_.compare_exchange_strong(w, Word(t, State::kKept), std::memory_order_acq_rel)) {
    return true;
  }
  // The failed exchange left the current word in `w`; a turn never marked as serving is still
  // held.
  return w == Word(t, State::kKept);
}

bool ReadTurn::Release(Ticket t) {
  if (t == 0) return true;
  uint64_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    // After losing to HandOff, the retry ends here without a second Leave.
    if (w != Word(t, State::kKept) && w != Word(t, State::kServing)) return false;
    if (word_.compare_exchange_weak(w, Word(t, State::kPoller), std::memory_order_acq_rel)) {
      waiters_.Leave();
      return true;
    }
  }
}

}  // namespace vellicor::mnet
