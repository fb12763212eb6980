/*
 * Runs the inner worker on its own thread while the caller's thread loops over three kinds of
 * event: the inner result, a passed deadline and the next step in handing on a signal. Timers
 * report deadlines through a channel, so all decisions are made in that one loop. One signal is
 * carried at a time, and the next is not read until the inner queue has taken it. Both ways out go
 * through `finish`, which joins the thread.
 */
#include "rollcall/workerwrappers/timeout_worker.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/mconc/select.h"
#include "pkg/mtime/duration.h"

namespace vellicor::rollcall::workerwrappers {

DeadlineAction ExitOnDeadline(mlog::Logger log) {
  return [log](const merrors::Error& err) {
    if (log.Enabled(mlog::Level::kError)) {
      log.Error("worker did not stop in time, exiting", mlog::Err(err));
      log.Sync();
    } else {
      // Written straight to the descriptor, since the logger would drop the message.
      std::string line = err.Text() + "\n";
      (void)!write(STDERR_FILENO, line.data(), line.size());
    }
    // _Exit does not flush stdio buffers, so pending output would be lost without this.
    std::fflush(nullptr);
    std::_Exit(2);
  };
}

// An empty action is replaced here, so Run can call `on_deadline_` unchecked.
TimeoutWorker::TimeoutWorker(mconc::Duration grace_timeout, mconc::Duration immediate_timeout,
                             std::shared_ptr<Worker> callback, DeadlineAction on_deadline,
                             mconc::Clock& clock)
    : grace_timeout_(grace_timeout),
      immediate_timeout_(immediate_timeout),
      callback_(std::move(callback)),
      on_deadline_(on_deadline ? std::move(on_deadline) : ExitOnDeadline()),
      clock_(clock) {}

merrors::Error TimeoutWorker::Run(SignalChan signals) {
  SignalChan inner(1);
  // Room for one result lets the thread end even after the loop has stopped reading; without it
  // the join after a missed deadline would hang.
  mconc::Chan<merrors::Error> result(1);
  // The first deadline to pass; later ones find it full.
  mconc::Chan<mconc::Duration> passed(1);
  std::thread runner([callback = callback_, inner, result] { result.Send(callback->Run(inner)); });
  std::vector<mconc::Timer> deadlines;
  // Joins before stopping the timers, so after a missed deadline this waits as long as the inner
  // Run takes.
  auto finish = [&](merrors::Error err) {
    runner.join();
    for (mconc::Timer& t : deadlines) t.Stop();
    return err;
  };

  // Read from `signals` and not yet taken by `inner`; `to_send` is the copy a send case
  // consumes.
  std::optional<SignalPtr> handing;
  SignalPtr to_send;
  bool signals_open = true;
  for (;;) {
    std::optional<merrors::Error> done;
    std::optional<mconc::Duration> deadline;
    std::optional<SignalPtr> signal;
    int fired;
    if (handing) {
      to_send = *handing;
      fired = mconc::Select(mconc::Recv(result, done), mconc::Recv(passed, deadline),
                            mconc::Send(inner, to_send));
    } else if (signals_open) {
      fired = mconc::Select(mconc::Recv(result, done), mconc::Recv(passed, deadline),
                            mconc::Recv(signals, signal));
    } else {
      // A closed queue is left out, as it would be ready at every turn and make the loop spin.
      fired = mconc::Select(mconc::Recv(result, done), mconc::Recv(passed, deadline));
    }

    if (fired == 0) return finish(*done);
    if (fired == 1) {
      merrors::Error err = merrors::Errorf("Failed to finish shutting down in time {}",
                                           mtime::Duration(*deadline).String());
      on_deadline_(err);
      // The inner result is dropped here, even if the inner Run ended well after the deadline.
      return finish(err);
    }
    // Case 2 is a read when nothing was being handed on, and a completed send otherwise.
    if (!handing) {
      if (!signal) {
        signals_open = false;
      } else if (*signal) {
        handing = std::move(signal);
      }
      continue;
    }
    // `inner` is never closed, so the send case fired because `inner` took the signal.
    const SignalPtr& s = *handing;
    if (!s->HupSignal()) {
      const mconc::Duration d = s->GracefulSignal() ? grace_timeout_ : immediate_timeout_;
      // Earlier timers keep running, so the soonest wins: graceful at 0 s with 30 min and
      // immediate at 60 s with 10 s give a deadline at 70 s. TrySend keeps a later timer from
      // blocking on the full channel.
      deadlines.push_back(clock_.AfterFunc(d, [passed, d] { passed.TrySend(d); }));
    }
    handing.reset();
  }
}

std::shared_ptr<TimeoutWorker> NewTimeoutWorker(mconc::Duration grace_timeout,
                                                mconc::Duration immediate_timeout,
                                                std::shared_ptr<Worker> callback,
                                                DeadlineAction on_deadline, mconc::Clock& clock) {
  // Both timeouts are passed on unchecked; keeping them positive is up to the caller.
  return std::make_shared<TimeoutWorker>(grace_timeout, immediate_timeout, std::move(callback),
                                         std::move(on_deadline), clock);
}

}  // namespace vellicor::rollcall::workerwrappers
