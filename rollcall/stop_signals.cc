#include "rollcall/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vellicor::rollcall {

// A path that the stop removes. States: kFree; kBusy while its owner fills or empties it;
// kArmed; kTaken once the handler has claimed it (its owner then leaves it alone).
struct StopFileSlot {
  std::atomic<int> state{0};
  char* path = nullptr;
};

namespace {

constexpr int kFree = 0, kBusy = 1, kArmed = 2, kTaken = 3;
constexpr int kSlots = 1024;

StopFileSlot g_files[kSlots];

struct TerminalSlot {
  std::atomic<int> state{kFree};
  int fd = -1;
  termios saved{};
};
TerminalSlot g_terminal;

std::atomic<bool> g_stopping{false};

void ResetToDefault(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
}

void OnStop(int sig) {
  // A second stop signal, on any thread, leaves the ending to the first.
  if (g_stopping.exchange(true)) return;
  int armed = kArmed;
  if (g_terminal.state.compare_exchange_strong(armed, kTaken)) {
    ::tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.saved);
  }
  for (StopFileSlot& slot : g_files) {
    armed = kArmed;
    if (slot.state.compare_exchange_strong(armed, kTaken)) ::unlink(slot.path);
  }
  ResetToDefault(sig);
  // Blocked while this handler runs; it ends the process as soon as the handler returns.
  ::raise(sig);
}

}  // namespace

void EndOnStopSignals() {
  struct sigaction stop = {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop.sa_mask, sig);
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void EndWithSignal(int sig) {
  ResetToDefault(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Not a signal that ends a process by default.
  std::_Exit(128 + sig);
}

RemoveOnStop::RemoveOnStop(const std::string& path) {
  char* copy = ::strdup(path.c_str());
  if (copy == nullptr) return;
  for (StopFileSlot& slot : g_files) {
    int free = kFree;
    if (!slot.state.compare_exchange_strong(free, kBusy)) continue;
    slot.path = copy;
    slot.state.store(kArmed);
    slot_ = &slot;
    return;
  }
  std::free(copy);
}

void RemoveOnStop::Release() {
  if (slot_ == nullptr) return;
  int armed = kArmed;
  // A slot the handler has taken is its to the end; the process is ending anyway.
  if (slot_->state.compare_exchange_strong(armed, kBusy)) {
    std::free(slot_->path);
    slot_->path = nullptr;
    slot_->state.store(kFree);
  }
  slot_ = nullptr;
}

RestoreTerminalOnStop::RestoreTerminalOnStop(int fd, const termios& saved) {
  int free = kFree;
  if (!g_terminal.state.compare_exchange_strong(free, kBusy)) return;
  g_terminal.fd = fd;
  g_terminal.saved = saved;
  g_terminal.state.store(kArmed);
  armed_ = true;
}

RestoreTerminalOnStop::~RestoreTerminalOnStop() {
  if (!armed_) return;
  int armed = kArmed;
  if (g_terminal.state.compare_exchange_strong(armed, kBusy)) g_terminal.state.store(kFree);
}

}  // namespace vellicor::rollcall
