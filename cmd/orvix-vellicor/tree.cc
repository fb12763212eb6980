/*
 * Builds the command tree in one pass and hands the caller an owned root. Empty groups go in
 * first, then the Register functions add the commands, and Group finds a group by name for such
 * additions. The two constructors for single commands fill the same record and differ only in what
 * happens to stop signals before the handler runs.
 */
#include "cmd/orvix-vellicor/tree.h"

#include <cstdio>

#include "cmd/orvix-vellicor/lifecycle_help.h"
#include "product/product.h"
#include "rollcall/stop_signals.h"

namespace vellicor::cmd {

namespace {

// The long help is built from quick too, so quick is copied into QuickHelp and not moved. A group
// does no work of its own: its handler returns 1, as RootHandler does without --version.
std::unique_ptr<cli::Command> NewGroup(std::string name, std::string quick) {
  auto g = std::make_unique<cli::Command>();
  g->Name = std::move(name);
  g->QuickHelp = quick;
  g->Help = "{{.Command}} <subcommand> [options]\n\n" + quick + "\n";
  g->Func = [](cli::Command&) { return 1; };
  return g;
}

int RootHandler(cli::Command& c) {
  if (c.Bool("--version")) {
    // The length goes in through %.*s, so the text need not end in a NUL.
    std::printf("%.*s\n", static_cast<int>(product::Version().size()), product::Version().data());
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

}  // namespace

std::unique_ptr<cli::Command> NewCommand(std::string name, std::string quick, std::string help,
                                         cli::Handler fn,
                                         const std::vector<cli::OptionDecl>& options) {
  return NewDirectorCommand(
      std::move(name), std::move(quick), std::move(help),
      [fn = std::move(fn)](cli::Command& c) {
        // Runs when the command is invoked, not when it is registered, so building the tree leaves
        // the process's signal handling alone.
        rollcall::EndOnStopSignals();
        return fn(c);
      },
      options);
}

std::unique_ptr<cli::Command> NewDirectorCommand(std::string name, std::string quick,
                                                 std::string help, cli::Handler fn,
                                                 const std::vector<cli::OptionDecl>& options) {
  auto c = std::make_unique<cli::Command>();
  c->Name = std::move(name);
  c->QuickHelp = std::move(quick);
  c->Help = std::move(help);
  c->Func = std::move(fn);
  c->AddOptions(options);
  return c;
}

cli::Command& Group(cli::Command& parent, const std::string& name) {
  // at() adds nothing for an unknown name, so the group must already be in the tree.
  return *parent.Subcommands.at(name);
}

std::unique_ptr<cli::Command> NewRootCommand() {
  auto root = std::make_unique<cli::Command>();
  root->Help = RootHelp();
  root->Func = RootHandler;
  root->AddOptions({{{"--version"}, cli::OptionKind::kBool, "Output version information.", {}},
                    {{"--color"},
                     cli::OptionKind::kBool,
                     "Controls color output; use --no-color to disable.",
                     {"terminal"}}});
  // Groups come before the Register calls, and cache before its perf subgroup, because Group only
  // finds what has already been added.
  root->Add(NewGroup("cache", "Tools for working with actual cache contents."));
  root->Add(NewGroup("config", "Tools for working with the orvix-vellicor.cfg file."));
  root->Add(NewGroup("dashboard", "Tools for working with the built-in dashboard website."));
  root->Add(NewGroup("tool", "Debugging tools."));
  Group(*root, "cache").Add(NewGroup("perf", "Tools for quick cache performance tests."));
  // These two groups exist in test builds only, while RegisterLocalAccountCommands and
  // RegisterPolicyCommands are called in either build.
  if (product::TestBuild()) {
    root->Add(NewGroup("policy", "Manages a policy table feature."));
    Group(*root, "tool").Add(NewGroup("local-account", "Manage a local account."));
  }
  RegisterLifecycleCommands(*root);
  RegisterConfigCommands(*root);
  RegisterRunCommand(*root);
  RegisterCacheItemCommands(*root);
  RegisterCacheListingCommands(*root);
  RegisterLocalTools(*root);
  RegisterDashboardCommands(*root);
  RegisterLocalAccountCommands(*root);
  RegisterPolicyCommands(*root);
  RegisterCertCommand(*root);
  RegisterPlexonCommand(*root);
  RegisterInstallCommands(*root);
  RegisterCachePerfCommands(*root);
  RegisterToolPerf(*root);
  RegisterLoadTestCommands(*root);
  return root;
}

}  // namespace vellicor::cmd
