/*
 * Declares the options the commands share, as sets that build on each other. PersistOptions is the
 * base, AgentOptions extends it and RunOptions extends that; the sets for cache and protobuf
 * clients come from one common builder instead. Each declaration ends with its sources for a value
 * when the command line gives none: an environment variable, then in many cases a fixed text.
 * PersistOption is the reading side, used by handlers to get a usable path.
 */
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

// The --debug option has no fixed fallback, so a handler can tell "not given" from "off"; the two
// logging switches fall back to "false" and always have a value.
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

// The options added here have no fixed fallback either. ToolWrun hands them on as optionals, so
// the runner can see that a port or the update switch was not given.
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

namespace {

// The hidden argument goes to each of the four options, so cache and protobuf commands read the
// same options and variables and differ only in whether these are marked hidden.
std::vector<OptionDecl> ClientOptions(bool hidden) {
  return {{{"--user"},
           OptionKind::kText,
           "User to authenticate as, if needed. Format: env/login/project/url -- common example: "
           "/someone@example.com/5f0c9d2e-8a4b-4c1d-9e7f-3b2a1c0d4e5f/",
           {"env:ORVIX_VELLICOR_CLIENT_USER"},
           hidden},
          {{"--agent-jwt"},
           OptionKind::kText,
           "Use the agent-jwt auth procedures with the endpoint given; usually something like "
           "https://host:port/api/agent-jwt",
           {"env:ORVIX_VELLICOR_CLIENT_AGENT_JWT"},
           hidden},
          {{"--tls", "--ssl"},
           OptionKind::kBool,
           "Use TLS/SSL.",
           {"env:ORVIX_VELLICOR_CLIENT_TLS", "false"},
           hidden},
          {{"--insecure-skip-verify"},
           OptionKind::kBool,
           "Ignore cert verification failures from TLS/SSL.",
           {"env:ORVIX_VELLICOR_CLIENT_INSECURE_SKIP_VERIFY", "false"},
           hidden}};
}

}  // namespace

std::vector<OptionDecl> CacheOptions() { return ClientOptions(/*hidden=*/true); }

// This --debug is a plain switch with a variable of its own, not the three-state one from
// AgentOptions. Joining the two sets would declare the name twice.
std::vector<OptionDecl> ProtobufOptions() {
  auto set = ClientOptions(/*hidden=*/false);
  set.push_back({{"--debug"},
                 OptionKind::kBool,
                 "Enable debug output.",
                 {"env:ORVIX_VELLICOR_CLIENT_DEBUG", "false"}});
  return set;
}

// Works on its own copy of the first set and appends the second in order, without looking for
// names that occur in both.
std::vector<OptionDecl> With(std::vector<OptionDecl> set, const std::vector<OptionDecl>& more) {
  set.insert(set.end(), more.begin(), more.end());
  return set;
}

// The default becomes the only entry in the list of sources, so a flag made with a plain "false"
// cannot be set from the environment.
OptionDecl Flag(std::string name, std::string help, std::string def) {
  return OptionDecl{{std::move(name)}, OptionKind::kBool, std::move(help), {std::move(def)}};
}

// An environment variable that is set but empty can yield an empty text in spite of the declared
// "." fallback. Turning it into "." here means callers such as Register and ToolWrun never receive
// an empty path.
std::string PersistOption(const cli::Command& c) {
  std::string p = c.Text("--persist");
  return p.empty() ? "." : p;
}

}  // namespace vellicor::cmd
