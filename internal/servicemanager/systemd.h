// The service manager of a Linux machine that runs systemd: one unit file per registration under
// /etc/systemd/system, changed and driven with systemctl (started with posix_spawn, its output
// collected). The log source is the journal, which needs no registration: registering and
// removing it succeed and do nothing.
//
// Connecting needs root and a running systemd (/run/systemd/system present).
#pragma once

#include <string>
#include <string_view>

#include "internal/servicemanager/manager.h"

namespace vellicor::servicemanager {

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
};

// The unit name of a service name: lower case, blanks as "-" ("pellimar-vellicor").
std::string UnitName(std::string_view service_name);

// Where the unit file of the service `service_name` goes.
std::string UnitFilePath(const SystemdOptions& options, std::string_view service_name);

// The unit file of a registration: the agent's supervisor as a notify service that starts once
// the network is online, stops gracefully (31 minutes before systemd kills it) and restarts
// after a failure. It runs as `user` when one is given (still allowed to bind ports below 1024),
// sandboxed: no new privileges, the system read-only but for the writable directories, a
// private /tmp and no devices, kernel settings, modules, logs and control groups protected.
std::string UnitFileText(const ServiceConfig& config);

// Whether systemd manages this machine (/run/systemd/system is a directory).
bool SystemdRunning();

// One word of a command line in systemd's quoting: as it is when it needs none, else in double
// quotes with `\` and `"` escaped; "%" and "$" doubled everywhere.
std::string SystemdQuote(std::string_view word);

class SystemdServiceManager {
 public:
  static Connector connector(SystemdOptions options = {});
};

}  // namespace vellicor::servicemanager
