// The accept loop and the server's lifecycle: Serve accepts each connection and starts its first
// task (internal::Connection), Shutdown and Close stop the listeners, the idle and parked
// connections, and the followers of the hot sets. The connection itself is server_conn.cc, its
// reply reply_writer.cc, the recently answered connections hot_set.cc.
#include "pkg/mhttp/server.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/hot_set.h"
#include "pkg/mhttp/server_conn.h"
#include "pkg/mhttp/server_state.h"
#include "pkg/mnet/net_knobs.h"

namespace vellicor::mhttp {

// Keeps one State, shared with the connections, whose mutex guards the listener list, the
// connection table and a count of running tasks. Each Serve call and each accepted connection adds
// one to that count and takes it off when it ends. Shutdown and Close raise the shutting_down flag
// under that mutex and copy what they must close, then close the copies with the mutex released.
// Shutdown then waits for the drained signal; the destructor waits for the count to reach zero.
const merrors::Error ErrServerClosed = merrors::New("server closed");
const merrors::Error ErrContentLength =
    merrors::New("reply body longer than the declared Content-Length");
const merrors::Error ErrBodyNotAllowed =
    merrors::New("the request method or the reply status allows no body");

using internal::Connection;
using internal::FollowFrom;
using internal::HotSet;

bool HostPortValid(std::string_view host) {
  size_t colon;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 == host.size()) return true;
    if (host[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = host.find(':');
    // More than one colon without brackets is a bare IPv6 literal, which names no port.
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
      return true;
    }
  }
  const std::string_view port = host.substr(colon + 1);
  // Five digits at most keep value within 99999, so the sum cannot overflow; "99999" then fails
  // the range test, while "00080" passes as 80.
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  return value <= 65535;
}

// ---------------------------------------------------------------------------------------------

Server::Server(Handler& handler, ServerOptions options)
    : state_(std::make_shared<State>(handler, std::move(options))) {}

Server::~Server() {
  // Close does not wait, so the count is awaited next, and the hot sets' followers last, outside
  // the mutex.
  Close();
  {
    mconc::MutexLock lock(state_->mu);
    while (state_->tasks != 0) state_->tasks_done.Wait(state_->mu);
  }
  for (HotSet& h : state_->hot) h.AwaitFollowers();
}

Error Server::Serve(std::shared_ptr<mnet::Listener> listener) {
  // A copy of its own: once finish drops the last task, the destructor may go on while this thread
  // still has the mutex to release.
  std::shared_ptr<State> st = state_;
  {
    mconc::MutexLock lock(st->mu);
    // Tested under the same mutex that Shutdown and Close set it under: either they find this
    // listener in the list, or this call sees the flag.
    if (st->shutting_down.load()) {
      listener->Close();
      return ErrServerClosed;
    }
    st->listeners.push_back(listener);
    ++st->tasks;
  }
  auto finish = [&st, &listener](Error result) {
    listener->Close();
    mconc::MutexLock lock(st->mu);
    std::erase(st->listeners, listener);
    // During a stop the accept error is only the effect of the closed listener, so the caller gets
    // ErrServerClosed instead.
    if (st->shutting_down.load()) result = ErrServerClosed;
    if (--st->tasks == 0) st->tasks_done.NotifyAll();
    return result;
  };
  mconc::Duration backoff{0};
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      if (!st->shutting_down.load() && mnet::TemporaryAcceptError(accepted.error())) {
        backoff = mnet::NextAcceptPause(backoff);
        if (uint64_t held = 0; st->refused_log.Allow(&held)) {
          st->options.logger.Error("accept failed; pausing", mlog::Err(accepted.error()),
                                   mlog::Duration("pause", backoff), mlog::Uint("held", held));
        }
        mconc::RealClock().Sleep(backoff);
        continue;
      }
      return finish(accepted.error());
    }
    backoff = mconc::Duration(0);
    std::shared_ptr<mnet::Conn> conn = std::move(*accepted);
    uint64_t id;
    {
      mconc::MutexLock lock(st->mu);
      // Accepted while a stop began, this connection is in no list the stop copied, so it is
      // closed here.
      if (st->shutting_down.load()) {
        conn->Close();
        continue;
      }
      id = ++st->next_id;
      // Starts as idle because no request has come yet, so Shutdown closes it instead of waiting
      // for it.
      st->conns.emplace(id, State::Tracked{conn, true});
      st->live.store(st->conns.size(), std::memory_order_relaxed);
      // Counted before Begin, since Connection::End takes the count down again.
      ++st->tasks;
    }
    bool started = false;
    try {
      // The connection waits in the poller for its first request: a burst of new connections
      // takes no thread each.
      std::make_shared<Connection>(st, id, conn)->Begin();
      started = true;
    } catch (const std::bad_alloc&) {
    }
    if (!started) {
      // No memory for it: this peer is refused, the ones being served go on.
      conn->Close();
      {
        mconc::MutexLock lock(st->mu);
        st->conns.erase(id);
        st->live.store(st->conns.size(), std::memory_order_relaxed);
        // The entry just erased may be the last one a Shutdown is waiting for.
        st->MaybeDrainedLocked();
        if (--st->tasks == 0) st->tasks_done.NotifyAll();
      }
      if (uint64_t held = 0; st->refused_log.Allow(&held)) {
        st->options.logger.Error("no memory for a new connection; refused",
                                 mlog::String("remote", conn->RemoteAddr()),
                                 mlog::Uint("held", held));
      }
      mconc::RealClock().Sleep(mnet::kNetKnobs.accept_refused_pause);
    }
  }
}

Error Server::Shutdown(const mctx::Context& ctx) {
  std::vector<std::shared_ptr<mnet::Listener>> listeners;
  std::vector<std::shared_ptr<mnet::Conn>> idle;
  {
    mconc::MutexLock lock(state_->mu);
    state_->shutting_down.store(true);
    listeners = state_->listeners;
    for (auto& [id, t] : state_->conns) {
      if (t.idle) idle.push_back(t.conn);
    }
    // With no connections at all, no Connection::End would come to report the drain.
    state_->MaybeDrainedLocked();
  }
  merrors::ErrSlice errs;
  for (auto& l : listeners) {
    // ErrClosed is no failure here: Serve's finish may have closed the same listener first.
    if (Error err = l->Close(); err && !merrors::Is(err, merrors::ErrClosed)) errs.Add(err);
  }
  for (auto& c : idle) c->Close();
  // Connections parked in a hot set are not marked idle, so the list above misses them.
  for (HotSet& h : state_->hot) {
    for (auto& c : h.Stop()) c->Abandon();
  }
  int chosen = mconc::Select(mconc::On(state_->drained), mctx::DoneCase(ctx));
  // Case 1 is the context: its error replaces any listener errors, and exchanges still running are
  // left to go on.
  if (chosen == 1) return ctx.Err();
  return errs.ToError();
}

Error Server::Close() {
  std::vector<std::shared_ptr<mnet::Listener>> listeners;
  std::vector<std::shared_ptr<mnet::Conn>> conns;
  {
    mconc::MutexLock lock(state_->mu);
    state_->shutting_down.store(true);
    listeners = state_->listeners;
    for (auto& [id, t] : state_->conns) conns.push_back(t.conn);
    state_->MaybeDrainedLocked();
  }
  merrors::ErrSlice errs;
  for (auto& l : listeners) {
    if (Error err = l->Close(); err && !merrors::Is(err, merrors::ErrClosed)) errs.Add(err);
  }
  for (auto& c : conns) c->Close();
  for (HotSet& h : state_->hot) {
    for (auto& c : h.Stop()) c->Abandon();
  }
  // Handlers still running learn of the stop through their request's context, which
  // Connection::Handle derives from this base.
  state_->cancel_base();
  return errs.ToError();
}

}  // namespace vellicor::mhttp
