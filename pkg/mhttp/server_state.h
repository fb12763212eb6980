// Server::State: what the accept loop, the connections and the hot sets share: the handler and
// options, the table of open connections (for Shutdown and Close), the count of running tasks
// that the destructor waits for, and the hot sets.
//
// Contract: `mu` guards the table, the listeners and the task count and is never held across
// I/O or a call into the handler; `live` mirrors the table's size for reads without the lock.
// Internal to pkg/mhttp's server.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/mconc/mutex.h"
#include "pkg/mctx/context.h"
#include "pkg/mhttp/hot_set.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/server_knobs.h"
#include "pkg/mlog/limiter.h"
#include "pkg/mnet/conn.h"
#include "pkg/mnet/net_knobs.h"

namespace vellicor::mhttp {

struct Server::State {
  State(Handler& h, ServerOptions o)
      : handler(h),
        options(std::move(o)),
        clock(options.clock != nullptr ? *options.clock : mconc::RealClock()) {
    auto [ctx, cancel] = mctx::WithCancel(options.base);
    base = ctx;
    cancel_base = cancel;
  }

  struct Tracked {
    std::shared_ptr<mnet::Conn> conn;
    bool idle = true;
  };

  Handler& handler;
  const ServerOptions options;
  mconc::Clock& clock;
  mlog::Limiter refused_log{mnet::kNetKnobs.refused_log_interval};
  mctx::Context base = mctx::Context::Background();
  mctx::CancelFunc cancel_base;
  std::atomic<bool> shutting_down{false};
  mconc::Event drained;

  // Guards the fields below; never held across I/O or a call into the handler.
  mconc::Mutex mu;
  mconc::CondVar tasks_done;
  std::vector<std::shared_ptr<mnet::Listener>> listeners GUARDED_BY(mu);
  std::unordered_map<uint64_t, Tracked> conns GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;
  int tasks GUARDED_BY(mu) = 0;  // running Serve loops and connection tasks
  // Connections open (the size of conns), read without the lock on every request.
  std::atomic<size_t> live{0};

  // The sets answered connections wait in (internal::kServerKnobs.hot_sets says why so many).
  std::array<internal::HotSet, internal::kServerKnobs.hot_sets> hot;

  void MaybeDrainedLocked() REQUIRES(mu) {
    if (shutting_down.load() && conns.empty()) drained.Set();
  }
};

}  // namespace vellicor::mhttp
