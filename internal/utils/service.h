// Runs a long-lived service either in a console, until the first interrupt, or under a service
// manager that speaks the notify protocol (NOTIFY_SOCKET set): readiness and the start of the
// stop are reported on that socket.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mconc/chan.h"
#include "pkg/mconc/event.h"
#include "pkg/merrors/error.h"
#include "rollcall/director.h"
#include "rollcall/signal.h"

namespace vellicor::utils {

class Service {
 public:
  virtual ~Service() = default;
  virtual merrors::Error Init() = 0;
  virtual merrors::Error Start() = 0;
  virtual merrors::Error Stop() = 0;
};

// A director run as a service: Start runs Execute on a task of its own; Stop offers the director
// one interrupt and waits for its error list.
class ServiceAdapter : public Service {
 public:
  // `shutdown` is the queue the director was built with.
  ServiceAdapter(std::shared_ptr<rollcall::Director> director, rollcall::SignalChan shutdown)
      : director_(std::move(director)), shutdown_(std::move(shutdown)) {}
  ~ServiceAdapter() override;

  merrors::Error Init() override { return {}; }
  merrors::Error Start() override;
  // Nil when the director reported no error; else "run execute failed", after a record on
  // standard output that holds the last error's text.
  merrors::Error Stop() override;

 private:
  const std::shared_ptr<rollcall::Director> director_;
  const rollcall::SignalChan shutdown_;
  // Unbuffered: the director's task waits until Stop takes the list.
  mconc::Chan<std::vector<merrors::Error>> errs_{0};
  // Set once Execute has returned: the offer of Stop ends there.
  mconc::Event executed_;
  std::thread task_;
};

// Sends `message` as one datagram to the notify socket `address` (a path, or "@name" for the
// abstract namespace).
merrors::Error Notify(const std::string& address, const std::string& message);

// Console (NOTIFY_SOCKET unset or empty): Init, Start, wait for the first SIGINT or SIGTERM,
// return Stop(). Service: change to the executable's directory, Init, Start, send "READY=1", and
// on the first SIGTERM or SIGINT send "STOPPING=1" and return Stop(). An error of any step is
// the result. Signals must be blocked as rollcall::BlockSignals does.
merrors::Error RunService(Service& service);

}  // namespace vellicor::utils
