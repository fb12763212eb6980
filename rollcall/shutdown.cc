#include "rollcall/shutdown.h"

#include <pthread.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/mconc/spawn.h"

namespace vellicor::rollcall {
namespace {

sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The one thread that takes the process's interrupts and hands each to the shutdown queues that
// are still waiting for their first one.
class SignalThread {
 public:
  static SignalThread& Get() {
    static SignalThread* t = new SignalThread();  // never destroyed: the thread runs until exit
    return *t;
  }

  void Subscribe(SignalChan shutdown) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(shutdown));
  }

 private:
  SignalThread() {
    // The thread must start with the signals blocked even when the caller forgot BlockSignals,
    // since sigwait only takes blocked signals.
    sigset_t set = WaitedSignals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    const sigset_t set = WaitedSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig != SIGINT && sig != SIGTERM) continue;
      std::vector<SignalChan> fire;
      {
        std::lock_guard lock(mu_);
        fire.swap(waiting_);
      }
      // Each queue waits for a director of its own; the signal thread never blocks on one.
      for (SignalChan& ch : fire) {
        mconc::Spawn([ch] { ch.Send(std::make_shared<DefaultSignal>(SIGINT)); });
      }
    }
  }

  std::mutex mu_;
  std::vector<SignalChan> waiting_;
};

}  // namespace

void BlockSignals() {
  sigset_t set;
  sigfillset(&set);
  // The profiling timer's signal is taken by a handler on whichever thread it interrupts (the
  // CPU profile samples that thread), so it stays deliverable; ignored until a profile runs.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPROF}) {
    sigdelset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGPROF, &ignore, nullptr);
}

SignalChan NewDefaultShutdownSignal() {
  SignalChan shutdown(0);
  SignalThread::Get().Subscribe(shutdown);
  return shutdown;
}

}  // namespace vellicor::rollcall
