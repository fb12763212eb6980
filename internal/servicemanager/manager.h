// The system's service manager as the installer sees it: connect, open, create, start, stop,
// query, delete and release a service registration, and register or remove the log source that
// goes with it.
//
// Implementations: SystemdServiceManager (unit files under /etc/systemd/system and systemctl,
// only as root on a machine that runs systemd) and FakeServiceManager (scripted, for tests).
// Handles are used by one thread at a time; a released handle is not used again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::servicemanager {

enum class ServiceState { kStopped, kStartPending, kStopPending, kRunning, kOther };

// What a new registration runs: `name` is the service's name (also the display name and
// description); `program` and `args` are its command line.
struct ServiceConfig {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  // The account the service runs as; empty: the service manager's own (root).
  std::string user;
  // The directories the service writes (its persist and cache directories, absolute); where the
  // service manager sandboxes, the rest of the system is read-only to the service.
  std::vector<std::string> writable_dirs;
};

// One opened service registration.
class Service {
 public:
  virtual ~Service() = default;
  virtual merrors::Error Start() = 0;
  // Sends the stop request; refused for a service that is not running.
  virtual merrors::Error Stop() = 0;
  virtual merrors::Result<ServiceState> Query() = 0;
  // Marks the registration for deletion.
  virtual merrors::Error Delete() = 0;
  // Releases the handle.
  virtual merrors::Error Close() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The registration of `name`; fails when there is none.
  virtual merrors::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  // A new registration that starts with the system; fails when one of that name exists.
  virtual merrors::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
  virtual merrors::Error RegisterLogSource(const std::string& name) = 0;
  virtual merrors::Error RemoveLogSource(const std::string& name) = 0;
  // Releases the connection.
  virtual merrors::Error Disconnect() = 0;
};

// Connects to the local service manager.
using Connector = std::function<merrors::Result<std::unique_ptr<ServiceManager>>()>;

// Refused by every connection: the machine has no service manager we can use.
Connector NoServiceManager();

}  // namespace vellicor::servicemanager
