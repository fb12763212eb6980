// The process's own source of shutdown signals.
//
// The process takes its asynchronous signals on one thread: `main` calls `BlockSignals()` before
// any other thread starts, so every thread inherits a mask that blocks them, and a single signal
// thread (started on first use) takes them with sigwait. SIGINT and SIGTERM are the interrupt;
// SIGHUP is taken and dropped (no signal of this system is a hang-up); SIGPIPE is ignored.
// Only the commands that run a director keep them blocked; every other command unblocks them
// with `EndOnStopSignals` (stop_signals.h) and ends on the first one.
#pragma once

#include "rollcall/signal.h"

namespace vellicor::rollcall {

// Blocks every asynchronous signal in the calling thread and ignores SIGPIPE. Faults (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) stay unblocked. Call it at the top of main.
void BlockSignals();

// A new shutdown queue that holds none. The first interrupt after the call makes one
// DefaultSignal carrying SIGINT, which waits in the queue until a director takes it; later
// interrupts neither make further signals for this queue nor end the process. Other parts may
// put their own signals into the queue too. Signals must be blocked as `BlockSignals` does, or
// an interrupt may take its default action on a thread that has it unblocked.
SignalChan NewDefaultShutdownSignal();

}  // namespace vellicor::rollcall
