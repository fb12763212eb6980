// Poller: one thread waits (epoll) for the readability of many descriptors, so that a
// connection with nothing to read costs a registration in the kernel, not a thread.
//
// A registration is made once per descriptor (Add) and armed for one event at a time (Arm): the
// next time the descriptor is readable, has hung up or failed, or the armed deadline passes,
// the registration's callback runs once on the poller thread, and the registration stays
// disarmed until armed again. Callbacks must be short and must not block: they hand the real
// work to a task (Dispatch). Remove must run before the descriptor is closed, since a
// descriptor number may be reused at once.
//
// Callbacks may run once more after Remove or a re-arm (an event already taken from the kernel);
// callers make a stale call harmless (TcpConn checks that a wait is armed).
//
// Thread-safety: every member is safe from any thread, callbacks included. The destructor
// stops the thread; it must not run on the poller thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mnet/conn.h"

namespace vellicor::mnet {

class Poller {
 public:
  using WatchId = uint64_t;

  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The process's poller, started on first use and never stopped.
  static Poller& Shared();

  // A new registration, disarmed; the kernel learns of its descriptor when it is first armed.
  WatchId Add(std::function<void()> on_event);
  // Arms the registration for one event, or for `deadline` (kNoDeadline: none), whichever
  // comes first. Fails when the kernel refuses; the caller then runs its wait's end itself.
  merrors::Error Arm(WatchId id, int fd, TimePoint deadline);
  // Moves an armed registration's deadline (no effect on a disarmed one).
  void SetDeadline(WatchId id, TimePoint deadline);
  // Ends the registration; `fd` must still be open.
  void Remove(WatchId id, int fd);

  // Runs `fn` on a task of the process's pool; when no thread can be started it is kept and
  // tried again shortly by the poller thread, so a wake-up is delayed, never lost.
  void Dispatch(std::function<void()> fn);

  // Registrations, for tests and figures.
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<std::function<void()>> on_event;
    bool armed = false;
    bool registered = false;  // known to the kernel (armed at least once)
    TimePoint deadline{};
  };

  void Loop();
  void Wake();
  // Under mu_: forgets `id`'s deadline in the ordered table.
  void DropDeadlineLocked(WatchId id, Entry& e);

  int epfd_ = -1;
  int wake_fd_ = -1;
  // Guards every field below; never held while a callback runs or across epoll_wait.
  std::mutex mu_;
  bool stopping_ = false;
  WatchId next_id_ = 1;
  std::unordered_map<WatchId, Entry> entries_;
  std::multimap<TimePoint, WatchId> deadlines_;
  // While the loop waits in the kernel: when its wait ends by itself (the earliest deadline, a
  // second away at the latest), so that arming a later deadline needs no wake-up; the largest
  // time while the loop runs, since it looks at the deadlines before it waits again.
  TimePoint wakes_by_ = TimePoint::max();
  std::vector<std::function<void()>> retry_;
  std::thread thread_;
};

}  // namespace vellicor::mnet
