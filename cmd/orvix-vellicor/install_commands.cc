// install and uninstall: set a machine up as an agent host from an install record, and take it
// down again from the record the install stored.
#include <unistd.h>

#include <iostream>
#include <string>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "internal/clinstaller/data.h"
#include "internal/clinstaller/install.h"

namespace vellicor::cmd {

namespace {

// The marker is replaced by the command's full path when the help is rendered. The empty line
// after the first line matters: it makes that line a usage line, which is shown as written and not
// wrapped.
constexpr char kInstallHelp[] =
    "\n"
    "{{.Command}} <install.json>\n"
    "\n"
    "Install the vellicor using built-in routines. Recommended steps:\n"
    "\n"
    "* Run `{{.Command}} --sample install.json` to generate a sample install.json file with all "
    "the defaults.\n"
    "* Edit the install.json to reflect your preferences.\n"
    "* Run `{{.Command}} --dry-run install.json` and evaluate the actions the installer would "
    "take.\n"
    "* When satisfied, run `{{.Command}} install.json` to finalize the installation.\n"
    "\n"
    "Note that if the <install.json> filename is `-` then the install data will be read from "
    "stdin as a single JSON object.\n";

constexpr char kUninstallHelp[] =
    "\n"
    "{{.Command}} <uninstall.json>\n"
    "\n"
    "NOTE: UNINSTALLING WILL REMOVE ALL CACHED DATA AS WELL AS CONFIGURATION!\n"
    "\n"
    "Un-install the vellicor using built-in routines. After a previous install, there should be "
    "an uninstall.json file stored in your <persist-dir>/runtime directory that contains "
    "information for what to remove during an un-install. It is recommended to run with "
    "`--dry-run` first.\n"
    "\n"
    "Note that if the <uninstall.json> filename is `-` then the uninstall data will be read from "
    "stdin as a single JSON object.\n";

// Starts from the default platform and replaces only what this process knows better.
clinstaller::Platform CommandPlatform(const cli::Command& c) {
  clinstaller::Platform p = clinstaller::DefaultPlatform();
  // The path the program was started by is kept on the root command, so the walk goes up the
  // parents until there is none.
  const cli::Command* root = &c;
  while (root->Parent != nullptr) root = root->Parent;
  p.executable = root->argv0;
  // An empty setting means no override and leaves the platform's default address in place.
  if (!ProgramTimings().plexon_url.empty()) p.plexon_url = ProgramTimings().plexon_url;
  return p;
}

// Shared by install and uninstall, which differ only in the routine called. Anything but exactly
// one file name returns 1 before the privileges are looked at. Failures after that do not come
// back to the caller, because errexit ends the process with code 1.
int RunInstaller(cli::Command& c, bool uninstall) {
  if (c.Args.size() != 1) return 1;
  clinstaller::Platform p = CommandPlatform(c);
  // The skip option is tested first, so with it the privilege check is not even made. The error
  // text is one that errexit recognises and turns into advice, so the two must stay in step.
  if (!c.Bool("--skip-admin-check") && !p.am_admin()) errexit(merrors::New("admin required"));
  clinstaller::FdWriteSyncer out(STDOUT_FILENO);
  // The installer's output goes through the descriptor and not through std::cout. Text still
  // buffered there would otherwise appear after it.
  std::cout.flush();
  auto err = uninstall ? clinstaller::Uninstall(c.Args[0], std::cin, out, c.Bool("--json"),
                                                c.Bool("--dry-run"), p)
                       : clinstaller::Install(c.Args[0], std::cin, out, c.Bool("--json"),
                                              c.Bool("--dry-run"), p);
  // Returns only when there was no error, so the 0 below is reached on success alone.
  errexit(err);
  return 0;
}

// A sample request is answered before RunInstaller, so it needs neither an install record nor the
// admin check made there. The file name is optional and defaults to install.json; two or more
// names return 1.
int InstallCommand(cli::Command& c) {
  if (c.Bool("--sample")) {
    if (c.Args.size() > 1) return 1;
    errexit(clinstaller::Sample(c.Args.empty() ? "install.json" : c.Args[0]));
    return 0;
  }
  return RunInstaller(c, false);
}

int UninstallCommand(cli::Command& c) { return RunInstaller(c, true); }

// Declared once for both commands, since RunInstaller reads these options by name whichever
// command it serves.
const cli::OptionDecl kJSON{{"--json"},
                            cli::OptionKind::kBool,
                            "Output progress details as JSON objects rather than plain text.",
                            {}};
const cli::OptionDecl kSkipAdmin{
    {"--skip-admin-check"},
    cli::OptionKind::kBool,
    "Will skip the admin/root check and continue running as if it had such privileges.",
    {}};

}  // namespace

// The option names here must match the strings the handlers look up. RunInstaller reads --dry-run,
// --json and --skip-admin-check, so both commands declare these three; --sample is read by
// InstallCommand alone and is declared only for install.
void RegisterInstallCommands(cli::Command& root) {
  root.Add(NewCommand(
      "install", "Install the vellicor using built-in routines.", kInstallHelp, InstallCommand,
      {{{"--dry-run"},
        cli::OptionKind::kBool,
        "Pretend to run the installation, outputting detail on the actions that would be taken.",
        {}},
       kJSON,
       {{"--sample"}, cli::OptionKind::kBool, "Generate a sample install.json file.", {}},
       kSkipAdmin}));
  root.Add(NewCommand("uninstall", "Uninstall the vellicor using built-in routines.",
                      kUninstallHelp, UninstallCommand,
                      {{{"--dry-run"},
                        cli::OptionKind::kBool,
                        "Pretend to run the un-installation, outputting detail on the actions "
                        "that would be taken.",
                        {}},
                       kJSON,
                       kSkipAdmin}));
}

}  // namespace vellicor::cmd
