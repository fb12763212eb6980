// Director: runs a set of named workers together.
//
// `Execute` initialises the workers in the order they were added and stops at the first failure
// (returning exactly that error; nothing runs and nothing is cleaned up). It then runs each
// worker on a thread of its own with a signal queue that holds 1, passes every signal read from
// `shutdown` to all of them (a hang-up is passed on and the run goes on; after the first other
// signal, later ones are dropped), and when a worker stops before any shutdown it records the
// worker's error or "<name> process stopped unexpectedly" and sends every worker the generator's
// immediate signal. Once every `Run` has returned it cleans up from the last worker to the first
// and returns the run errors in the order they arrived, then the clean-up errors.
//
// Directors nest: a worker's `Run` may execute a director whose `shutdown` is that worker's own
// signal queue. `shutdown` belongs to the caller; the director never writes to it or closes it,
// and does not read it before every `Init` has succeeded. Workers are added before `Execute`, which
// runs once; `AddWorker` is not safe against a running `Execute`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"
#include "rollcall/signal.h"
#include "rollcall/worker.h"

namespace vellicor::rollcall {

class Director {
 public:
  virtual ~Director() = default;
  // Names need not be unique; they serve only in error texts.
  virtual void AddWorker(std::string name, std::shared_ptr<Worker> worker) = 0;
  // An empty list means success.
  virtual std::vector<merrors::Error> Execute() = 0;
};

// `generator` must outlive the director; the system passes product::SignalGenerator().
std::unique_ptr<Director> NewDirector(SignalGenerator& generator, SignalChan shutdown);

}  // namespace vellicor::rollcall
