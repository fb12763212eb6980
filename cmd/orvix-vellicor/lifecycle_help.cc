/*
 * Supplies the long help texts that the command tree shows for the root and the lifecycle
 * commands. Four of them are fixed text; the root's is put together from the product's name and
 * version when it is called. The lifecycle tests search the printed help for some of these
 * phrases, so a change of wording can break them.
 */
#include "cmd/orvix-vellicor/lifecycle_help.h"

#include "product/product.h"

namespace vellicor::cmd {

// The raw string opens with two newlines: the first ends the title line, the second leaves a blank
// line under it. The title must stay at the very start, because the root test compares the output
// from its first character.
std::string RootHelp() {
  return std::string(product::ProductName()) + " " + std::string(product::Version()) +
         R"(

Run on a local network to speed up transactions with Orvix Services.

Most users will use `{{.Command}} register <token>` the first time and `{{.Command}} run` from
then on.

The other tools are for advanced debugging.
)";
}

// The file names are spelled out here rather than taken from the product values, so they have to
// be kept in step by hand.
std::string RunHelp() {
  return R"(
{{.Command}} [options]

Runs the agent, starting up any configured services for use.

# Process Management Details

The `run` process launches a `tool wrun` child process with exactly the same command line
options. This two process configuration exists for automatic upgrades and for restarts requested
from the dashboard.

When a new version is downloaded, it is stored as `orvix-vellicor-next` (`orvix-vellicor-next.exe`
on Windows) in the persist directory. In the maintenance window (midnight by default) the
`tool wrun` child exits; `run` then renames the next file to `orvix-vellicor`, keeping the old
one as `orvix-vellicor-previous`, and starts `tool wrun` again.

The `run` process itself never exits unless it is asked to shut down, so it keeps running the
older installed version.

Automatic upgrades can be switched off with `config set NoAutoUpdates true`. Any
`orvix-vellicor` or `orvix-vellicor-next` files must then be removed from the persist directory
as well, or `run` will still use them to launch `tool wrun`.
)";
}

std::string WrunHelp() {
  return R"(
{{.Command}} [options]

Runs the agent, starting up any configured services for use.

This is usually launched by `run` and not directly; see the help of `run` for details.
)";
}

// The three type names must match the strings compared in Register and Unregister; a new type
// needs a change in both handlers and in both helps.
std::string RegisterHelp() {
  return R"(
{{.Command}} <type> [token]

Registers the agent for one of the types "tandrel", "kelpv2" or "legacy", one type per run of
this command. The token is the registration token needed for "tandrel"; it is found on the
vellicor page of the developer dashboard.

Examples:

    {{.Command}} tandrel Rb58kT
    {{.Command}} kelpv2
    {{.Command}} legacy
)";
}

std::string UnregisterHelp() {
  return R"(
{{.Command}} <type>

The type is one of "tandrel", "kelpv2" or "legacy", whichever you'd like to disable.
)";
}

}  // namespace vellicor::cmd
