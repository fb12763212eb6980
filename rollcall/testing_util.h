// Helpers shared by the worker framework's tests: scripted signals and workers, and a bounded
// wait for conditions that another thread makes true.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/mconc/event.h"
#include "rollcall/signal.h"
#include "rollcall/worker.h"

namespace vellicor::rollcall::testing {

// Polls `pred` for up to ten seconds of real time; the caller fails the test on false.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class TestSignal : public Signal {
 public:
  TestSignal(std::string name, bool graceful, bool hup)
      : name_(std::move(name)), graceful_(graceful), hup_(hup) {}
  bool GracefulSignal() const override { return graceful_; }
  bool HupSignal() const override { return hup_; }
  int OsSignal() const override { return hup_ ? SIGHUP : SIGINT; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool graceful_, hup_;
};

inline SignalPtr Sig(std::string name, bool graceful = true, bool hup = false) {
  return std::make_shared<TestSignal>(std::move(name), graceful, hup);
}
inline SignalPtr Graceful(std::string name = "graceful") { return Sig(std::move(name)); }
inline SignalPtr Immediate(std::string name = "immediate") { return Sig(std::move(name), false); }
inline SignalPtr Hup(std::string name = "hup") { return Sig(std::move(name), false, true); }

// The test name of a signal, "default" for signals made elsewhere.
inline std::string NameOf(const SignalPtr& s) {
  auto* t = dynamic_cast<TestSignal*>(s.get());
  return t ? t->name() : "default";
}

// A worker whose Run is the given function.
class ScriptWorker : public Worker {
 public:
  explicit ScriptWorker(std::function<merrors::Error(SignalChan)> run) : run_(std::move(run)) {}
  merrors::Error Cleanup() override { return {}; }
  merrors::Error Init() override { return {}; }
  merrors::Error Run(SignalChan signals) override { return run_(signals); }

 private:
  std::function<merrors::Error(SignalChan)> run_;
};

// Runs `worker->Run(signals)` on a thread of its own; the destructor joins it, so whatever makes
// the worker stop must have happened by then.
class RunningWorker {
 public:
  RunningWorker(std::shared_ptr<Worker> worker, SignalChan signals)
      : thread_([this, worker, signals] {
          result_ = worker->Run(signals);
          finished_.Set();
        }) {}
  ~RunningWorker() { thread_.join(); }

  bool Finished() const { return finished_.IsSet(); }
  // The result once Run has returned; fails the test when that takes over 30 seconds. A child
  // shell that must wake, run its trap and exit can take over ten on a machine whose few
  // processors are crowded by other suites.
  merrors::Error Wait() {
    if (!finished_.WaitFor(std::chrono::seconds(30))) {
      ADD_FAILURE() << "Run did not return";
      return merrors::New("Run did not return");
    }
    return result_;
  }

 private:
  mconc::Event finished_;
  merrors::Error result_;
  std::thread thread_;
};

}  // namespace vellicor::rollcall::testing
