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

// The unit file of a registration: the agent's supervisor as a notify service that stops
// gracefully (31 minutes before systemd kills it) and restarts after a failure.
std::string UnitFileText(const ServiceConfig& config);

// One word of a command line in systemd's quoting: as it is when it needs none, else in double
// quotes with `\` and `"` escaped; "%" and "$" doubled everywhere.
std::string SystemdQuote(std::string_view word);

class SystemdServiceManager {
 public:
  static Connector connector(SystemdOptions options = {});
};

}  // namespace vellicor::servicemanager
