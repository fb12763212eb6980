#include "cmd/orvix-vellicor/options.h"

namespace vellicor::cmd {

using cli::OptionDecl;
using cli::OptionKind;

std::vector<OptionDecl> PersistOptions() {
  return {{{"--persist"},
           OptionKind::kText,
           "Path where persisted data is stored; i.e. where the orvix-vellicor.cfg file is.",
           {"env:ORVIX_VELLICOR_PERSIST", "."}}};
}

std::vector<OptionDecl> AgentOptions() {
  auto set = PersistOptions();
  set.push_back({{"--debug"},
                 OptionKind::kOptionalBool,
                 "Enable debug output. Use --no-debug to disable.",
                 {"env:ORVIX_VELLICOR_DEBUG"}});
  set.push_back({{"--log-stdout"},
                 OptionKind::kBool,
                 "Logs to stdout rather than handling log files and rotations itself.",
                 {"env:ORVIX_VELLICOR_LOG_STDOUT", "false"}});
  set.push_back({{"--log-stdout-also"},
                 OptionKind::kBool,
                 "Logs to stdout as well as handling log files and rotations itself.",
                 {"env:ORVIX_VELLICOR_LOG_STDOUT_ALSO", "false"}});
  return set;
}

std::vector<OptionDecl> RunOptions() {
  auto set = AgentOptions();
  set.push_back({{"--auto-updates"},
                 OptionKind::kOptionalBool,
                 "Indicates whether automatic updates should be enabled. Use --no-auto-updates to "
                 "disable.",
                 {"env:ORVIX_VELLICOR_AUTO_UPDATES"}});
  set.push_back({{"--http-port"},
                 OptionKind::kOptionalInt,
                 "Port to listen on for HTTP requests; this will override all other methods to set "
                 "the port.",
                 {"env:ORVIX_VELLICOR_HTTP_PORT"}});
  set.push_back({{"--protobuf-port"},
                 OptionKind::kOptionalInt,
                 "Port to listen on for protobuf requests; this will override all other methods to "
                 "set the port.",
                 {"env:ORVIX_VELLICOR_PROTOBUF_PORT"}});
  return set;
}

std::string PersistOption(const cli::Command& c) {
  std::string p = c.Text("--persist");
  return p.empty() ? "." : p;
}

}  // namespace vellicor::cmd
