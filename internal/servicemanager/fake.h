// A scripted service manager for tests: one registration at most, results scripted per
// operation, every call recorded in order ("connect", "open", "create", "start", "stop",
// "query", "delete", "close", "register-source", "remove-source", "disconnect").
//
// Without a script an operation behaves as a service manager does: open fails for a missing
// registration, create for an existing one, stop for a service that is not running; a start
// runs the service and calls the start hook (a test uses it to play the launched agent). Query
// gives the state, or the next of the scripted states.
//
// One test thread drives it; not safe for concurrent use.
#pragma once

#include <deque>
#include <map>
#include <optional>

#include "internal/servicemanager/manager.h"

namespace vellicor::servicemanager {

class FakeServiceManager {
 public:
  // Scripted failure of the operation named as in the call record; nil clears it.
  void Fail(const std::string& op, merrors::Error err) { fail_[op] = std::move(err); }
  // Places a registration as an earlier install would have left it.
  void Register(ServiceConfig config, bool running);
  // States that the next queries report, one each, before the service's own state.
  void ScriptStates(std::vector<ServiceState> states) {
    states_.assign(states.begin(), states.end());
  }
  void OnStart(std::function<void(const ServiceConfig&)> hook) { on_start_ = std::move(hook); }

  Connector connector();

  const std::vector<std::string>& calls() const { return calls_; }
  // The registration, if one exists (marked for deletion counts as gone).
  const std::optional<ServiceConfig>& registered() const { return registered_; }
  bool running() const { return running_; }
  bool log_source() const { return log_source_; }

 private:
  friend class FakeManagerHandle;
  friend class FakeServiceHandle;
  // Records `op` and gives its scripted failure, if any.
  merrors::Error Call(const std::string& op);

  std::map<std::string, merrors::Error> fail_;
  std::vector<std::string> calls_;
  std::optional<ServiceConfig> registered_;
  bool running_ = false;
  bool log_source_ = false;
  std::deque<ServiceState> states_;
  std::function<void(const ServiceConfig&)> on_start_;
};

}  // namespace vellicor::servicemanager
