// The commands that switch protocols on and off and run the agent.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/lifecycle_help.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "internal/clinstaller/kelpv2.h"
#include "internal/clinstaller/tandrel.h"
#include "internal/commands/wrapped_runner.h"
#include "internal/config/config.h"
#include "product/product.h"
#include "rollcall/shutdown.h"

namespace vellicor::cmd {

namespace {

// Reads the persist directory's settings for a change of its protocol switches.
config::Config ReadForSwitch(const std::string& persist) {
  // This is not a dry run, so the read also prepares the directory's layout: the usage test finds
  // "runtime" there after a refused unregister. No settings file is written until SaveAs is
  // called.
  auto cfg = config::GetConfigAs(persist, product::DefaultFileName(), /*dry_run=*/false);
  // The dereference below relies on errexit not returning when it is given an error.
  if (!cfg) errexit(merrors::Errorf("GetConfig error: {}", cfg.error().Text()));
  return std::move(*cfg);
}

// A return of 1 means wrong usage and gets the command's help printed, while failures that go
// through errexit print only their message.
int Register(cli::Command& c) {
  const auto& args = c.Args;
  const std::string persist = PersistOption(c);
  if (args.empty()) return 1;
  const std::string& type = args[0];
  if (type == "kelpv2" && args.size() == 1) {
    errexit(clinstaller::EnableKELPV2(persist));
    return 0;
  }
  if (type == "tandrel" && args.size() == 1) {
    config::Config cfg = ReadForSwitch(persist);
    // Already on: this returns before the host name is looked at and without saving, unlike
    // "legacy", which saves each time.
    if (cfg.TandrelEnabled) return 0;
    // A stored host name is what allows the switch to be set without a token. Unregister leaves it
    // in place, so "unregister tandrel" followed by "register tandrel" needs no second token.
    if (cfg.AgentHostName.empty())
      errexit(merrors::New("token required to enable Tandrel initially"));
    cfg.TandrelEnabled = true;
    errexit(cfg.SaveAs(cfg.Path()));
    return 0;
  }
  // With a token the whole registration is left to RegisterTandrel. An unset --debug counts as off
  // here, whereas ToolWrun passes the unset state on to the runner.
  if (type == "tandrel" && args.size() == 2) {
    errexit(clinstaller::RegisterTandrel(persist, args[1], 120, 5, c.Bool("--log-stdout"),
                                         c.Bool("--log-stdout-also"), /*feedback=*/true,
                                         c.OptionalBool("--debug").value_or(false)));
    return 0;
  }
  if (type == "legacy" && args.size() == 1) {
    config::Config cfg = ReadForSwitch(persist);
    cfg.LegacyEnabled = true;
    errexit(cfg.SaveAs(cfg.Path()));
    return 0;
  }
  return 1;
}

int Unregister(cli::Command& c) {
  const auto& args = c.Args;
  if (args.empty()) return 1;
  // The settings are read before the type is checked, so a missing persist directory is reported
  // even when the type is wrong too.
  config::Config cfg = ReadForSwitch(PersistOption(c));
  // Points at the switch to clear; null after the three comparisons means an unknown type.
  // "unregister kelpv2 x" does find a switch, but the argument count then refuses it before
  // anything is changed.
  bool config::Config::*flag = nullptr;
  if (args[0] == "kelpv2") flag = &config::Config::KELPV2Enabled;
  if (args[0] == "tandrel") flag = &config::Config::TandrelEnabled;
  if (args[0] == "legacy") flag = &config::Config::LegacyEnabled;
  if (flag == nullptr || args.size() != 1) return 1;
  cfg.*flag = false;
  errexit(cfg.SaveAs(cfg.Path()));
  return 0;
}

int ToolWrun(cli::Command& c) {
  const std::string persist = PersistOption(c);
  if (!runConfigCheckOkay(persist)) return 1;
  // The same channel goes to the runner's construction and to Run, so both see one shutdown
  // request.
  rollcall::SignalChan master = rollcall::NewDefaultShutdownSignal();
  auto runner = commands::NewWrappedRunner(
      persist, c.OptionalInt("--http-port"), c.OptionalInt("--protobuf-port"),
      c.OptionalBool("--debug"), c.OptionalBool("--auto-updates"), c.Bool("--log-stdout"),
      c.Bool("--log-stdout-also"), master, ProgramTimings());
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().Text().c_str());
    return 1;
  }
  // Exit code 2 tells a run that ended in an error from a failed config check or construction,
  // which give 1.
  if (merrors::Error err = runner->Run(master)) {
    std::printf("Wrun exited with error: %s\n", err.Text().c_str());
    std::fflush(stdout);
    return 2;
  }
  return 0;
}

}  // namespace

void RegisterLifecycleCommands(cli::Command& root) {
  root.Add(NewCommand("register", "Register the agent for the first time.", RegisterHelp(),
                      Register, AgentOptions()));
  // ToolWrun reads the two ports and --auto-updates, which RunOptions declares and AgentOptions
  // does not.
  Group(root, "tool")
      .Add(NewDirectorCommand("wrun", "Run the agent (called by \"orvix-vellicor run\" usually).",
                              WrunHelp(), ToolWrun, RunOptions()));
  root.Add(NewCommand("unregister", "Unregister an agent.", UnregisterHelp(), Unregister,
                      AgentOptions()));
}

}  // namespace vellicor::cmd
