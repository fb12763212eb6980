// HotSet: the connections just answered, waiting for their next request, watched by a few
// follower threads through one epoll set of the server's own.
//
// Contract: a connection handed to Park belongs to the set until one taker (a follower that saw
// it readable, the dwell's sweep, or Stop) takes it out; that taker is then its only owner. A
// socket stays registered from its first parking until Forget, so parking again costs no system
// call, and an edge that comes while its connection is being served is kept for its next Park.
// While any connection is parked at least one follower runs; Stop sends the followers away and
// AwaitFollowers waits for them. Internal to pkg/mhttp's server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mhttp/server.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::mhttp::internal {
class Connection;

// The connections just answered, waiting for their next request, watched by a few follower
// threads through one epoll set of the server's own. A follower that sees one of them readable
// takes it and serves it on its own thread, so that a busy connection's next request costs no
// hand-over between threads, and no thread waits for one connection alone. A connection quiet for
// mnet::kConnWait.recent_dwell (timed on the server's clock and looked at once per period, so a
// quiet connection moves after one to two periods, busy or not) moves on to the process's
// poller, where it waits as long as the idle time allows.
//
// A socket stays registered in the set (edge-triggered) from its first parking until it moves on
// (Forget), so that parking it again after each request costs no system call: an edge that comes
// while its connection is being served marks it woken, and its next Park hands it straight back
// to be read (the bytes that raised the edge may already have been read with the request before,
// so the caller reads without waiting, as a follower does).
//
// A parked connection belongs to the set: whoever takes it out (a follower, the dwell's sweep,
// Close) is its one owner from then on. While any connection is parked at least one follower
// runs; at most MaxFollowers wait at a time. The server's stop sends the followers away, and its
// end waits for them.
class HotSet {
 public:
  HotSet();
  ~HotSet();
  HotSet(const HotSet&) = delete;
  HotSet& operator=(const HotSet&) = delete;

  // What became of a connection handed to Park.
  enum class Parking {
    kRefused,   // it cannot be watched here: the caller keeps it
    kParked,    // it waits in the set; enough followers watch it
    kFollow,    // it waits in the set, and the calling thread is now to run Follow
    kReadable,  // its bytes came while it was being served: the caller keeps it and reads
  };
  // Parks `c` (its socket `tcp`, registered in this set when `registered`, which Park sets once
  // it registers it) until it is readable.
  Parking Park(uint64_t id, std::shared_ptr<Connection> c, mnet::TcpConn& tcp, bool& registered,
               Server::State& st) EXCLUDES(mu_);
  // A follower's loop: serves parked connections as they become readable; returns when none is
  // left to watch or enough other followers watch (null), or the set the calling thread is to
  // follow next (a connection it served was parked in another set; FollowFrom goes on there).
  HotSet* Follow(const std::shared_ptr<Server::State>& st) EXCLUDES(mu_);
  // For the server's stop: takes every parked connection out, parks none from now on, and sends
  // the followers away.
  std::vector<std::shared_ptr<Connection>> Stop() EXCLUDES(mu_);
  // After Stop: returns once every follower has left.
  void AwaitFollowers() EXCLUDES(mu_) {
    mconc::MutexLock lock(mu_);
    while (followers_ != 0) gone_.Wait(mu_);
  }
  // Ends the registration of connection `id`'s socket `tcp` (null: the socket is closing,
  // which ends it) once the connection is not parked, so that it moves to another set or waits
  // elsewhere.
  void Forget(uint64_t id, mnet::TcpConn* tcp) EXCLUDES(mu_);
  // The most followers that wait in one set at a time: one set's share of the watching threads,
  // mnet::RecentWatchersPerSet of kServerKnobs.hot_sets.
  static size_t MaxFollowers();

 private:
  // A registered socket's connection.
  struct Entry {
    std::shared_ptr<Connection> conn;  // while parked
    mconc::TimePoint since;            // parked since, on the server's clock
    bool woken = false;                // an edge came while it was not parked
  };
  // Connection ids start at 1.
  static constexpr uint64_t kStopTag = 0;

  // One follower more or fewer.
  void CountFollowerLocked(int delta) REQUIRES(mu_);

  int epfd_;
  const int stop_fd_;
  // Guards the fields below; held for a registration (epoll_ctl) but never across a wait, a read
  // or a call into a connection.
  mconc::Mutex mu_;
  // By connection id, every registered socket.
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  size_t parked_ GUARDED_BY(mu_) = 0;         // entries holding their connection
  mconc::TimePoint swept_ GUARDED_BY(mu_){};  // the last look for connections past their dwell
  size_t followers_ GUARDED_BY(mu_) = 0;      // threads in Follow
  bool stopped_ GUARDED_BY(mu_) = false;
  mconc::CondVar gone_;  // followers_ fell to 0
};

// Follows `set` (null: none) and each set the thread is sent on to, one after another.
inline void FollowFrom(HotSet* set, const std::shared_ptr<Server::State>& st) {
  while (set != nullptr) set = set->Follow(st);
}

}  // namespace vellicor::mhttp::internal
