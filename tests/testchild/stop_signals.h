// The stop of a server that a test or a benchmark runs as a child process: SIGTERM or SIGINT.
#pragma once

#include <signal.h>

namespace vellicor::testchild {

// Blocks both stop signals in the calling thread and ignores SIGPIPE. Called before any thread
// starts, so every thread inherits the mask and only WaitStopSignal takes the stop.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop;
}

// Waits for one of the signals BlockStopSignals blocked and returns it.
inline int WaitStopSignal(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
  return sig;
}

}  // namespace vellicor::testchild
