#include "rollcall/director.h"

#include <optional>
#include <thread>

#include "pkg/mconc/event.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"

namespace vellicor::rollcall {
namespace {

struct NamedWorker {
  std::string name;
  std::shared_ptr<Worker> worker;
};

// The report a worker's thread makes once its Run has returned.
struct RunError {
  std::string name;
  merrors::Error err;
};

// One started worker's signal queue and the marker its thread sets when Run has returned.
struct Slot {
  SignalChan signals{1};
  mconc::Event stopped;
};

class StandardDirector : public Director {
 public:
  StandardDirector(SignalGenerator& generator, SignalChan shutdown)
      : shutdown_(std::move(shutdown)), signal_generator_(generator) {}

  void AddWorker(std::string name, std::shared_ptr<Worker> worker) override {
    workers_.push_back(NamedWorker{std::move(name), std::move(worker)});
  }

  std::vector<merrors::Error> Execute() override {
    for (const NamedWorker& w : workers_) {
      if (merrors::Error err = w.worker->Init()) return {err};
    }

    mconc::Chan<RunError> reports(0);
    std::vector<std::thread> threads;
    threads.reserve(workers_.size());
    for (const NamedWorker& w : workers_) {
      Slot slot;
      done_.push_back(slot);
      threads.emplace_back([w, slot, reports] {
        merrors::Error err = w.worker->Run(slot.signals);
        // Deliveries still waiting for this worker's slot give up once nobody will read it.
        slot.stopped.Set();
        reports.Send(RunError{w.name, std::move(err)});
      });
    }

    std::vector<merrors::Error> errs;
    bool exiting = false;
    bool shutdown_open = true;
    for (size_t reported = 0; reported < workers_.size();) {
      std::optional<RunError> report;
      std::optional<SignalPtr> signal;
      int fired = shutdown_open
                      ? mconc::Select(mconc::Recv(reports, report), mconc::Recv(shutdown_, signal))
                      : mconc::Select(mconc::Recv(reports, report));
      if (fired == 0) {
        ++reported;
        if (report->err) {
          errs.push_back(report->err);
        } else if (!exiting) {
          errs.push_back(merrors::Errorf("{} process stopped unexpectedly", report->name));
        }
        if (!exiting) SignalWorkers(signal_generator_.SignalImmediate());
        exiting = true;
        continue;
      }
      if (!signal) {
        // The owner closed the queue: no more signals will come, but a closed queue is always
        // ready, so stop selecting on it.
        shutdown_open = false;
        continue;
      }
      if (exiting || !*signal) continue;
      SignalWorkers(*signal);
      if (!(*signal)->HupSignal()) exiting = true;
    }

    for (std::thread& t : threads) t.join();
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
      if (merrors::Error err = it->worker->Cleanup()) errs.push_back(err);
    }
    return errs;
  }

 private:
  // Never waits for a worker to take the signal. A stopped worker still gets it into a free slot;
  // a delivery that finds the slot taken waits only while that worker's Run is still under way.
  void SignalWorkers(const SignalPtr& signal) {
    for (const Slot& slot : done_) {
      mconc::Spawn([slot, signal] { slot.signals.SendOr(signal, slot.stopped); });
    }
  }

  std::vector<Slot> done_;
  SignalChan shutdown_;
  SignalGenerator& signal_generator_;
  std::vector<NamedWorker> workers_;
};

}  // namespace

std::unique_ptr<Director> NewDirector(SignalGenerator& generator, SignalChan shutdown) {
  return std::make_unique<StandardDirector>(generator, std::move(shutdown));
}

}  // namespace vellicor::rollcall
