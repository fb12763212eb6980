// tool plexon: posts one installer analytics event, built from the command line, to the
// analytics ingestion service (the built-in address, or one given), or only prints it.
#include <string>
#include <vector>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "internal/config/config.h"
#include "internal/plexoncli/plexon.h"
#include "pkg/mnet/our_ip.h"
#include "product/product.h"

namespace vellicor::cmd {

namespace {

// The ingestion service's address: the built-in one, unless the test executable's timings name
// another.
std::string DefaultPlexonURL() {
  const std::string& url = ProgramTimings().plexon_url;
  return url.empty() ? std::string(plexoncli::kIngestionURL) : url;
}

// Only these three spellings match: "tEST" is neither test nor default, so Plexon takes it for an
// endpoint address.
bool IsWord(const std::string& arg, std::string_view lower, std::string_view title,
            std::string_view upper) {
  return arg == lower || arg == title || arg == upper;
}

// Returns 1 without a message for too few arguments, 2 for a payload that cannot be built, and 0
// once the event is printed, skipped or sent; other failures end in errexit.
int Plexon(cli::Command& c) {
  // Guards the reads of Args[0], the target, and Args[1], the name in the closing message.
  if (c.Args.size() < 3) return 1;
  const plexoncli::BuiltPayload built = plexoncli::BuildPayloadJSON(c.Args, product::Version());
  if (built.error) {
    PrintOut("ERROR: Invalid Input! " + built.error.Text() + "\n");
    return 2;
  }
  const std::string default_url = DefaultPlexonURL();
  // Looked up against the default address whatever the target, so a failed lookup ends a test or
  // custom run too.
  auto ip = mnet::OurIPToReachURL(default_url, std::chrono::seconds(60));
  if (!ip) errexit(ip.error());
  auto cfg = config::GetConfigAs(PersistOption(c), product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) errexit(cfg.error());

  plexoncli::PlexonEventCommonFields common;
  common.Environment = built.environment;
  common.OrganizationID = cfg->OrgID;
  common.SdkVersion = std::string(product::Version());
  plexoncli::PlexonEventBatch batch;
  batch.Common = common;
  batch.Events.push_back({built.payload, plexoncli::VellicorEventType(built.event_name)});
  batch.RemoteIP = *ip;

  const std::string& target = c.Args[0];
  if (IsWord(target, "test", "Test", "TEST")) {
    PrintOut(batch.KeyedJSON());
    return 0;
  }
  const bool is_default = IsWord(target, "default", "Default", "DEFAULT");
  // The disable switch stops the default target alone; test has already printed and returned, and
  // a custom endpoint is still sent to.
  if (is_default && plexoncli::IsEnvPLEXONDisable()) {
    PrintOut("PLEXON Disabled.\n");
    return 0;
  }
  const std::string& url = is_default ? default_url : target;
  // errexit returns only when there is no error, so the message below follows a send that
  // succeeded.
  errexit(plexoncli::SendToPLEXON(batch, url));
  PrintOut(fmt::format("Sending [{}] data to PLEXON {} Endpoint [{}]\n", c.Args[1],
                       is_default ? "DEFAULT" : "User Defined", url));
  return 0;
}

}  // namespace

void RegisterPlexonCommand(cli::Command& root) {
  // The format call halves doubled braces: four become the two of {{.Command}}, left in the help
  // text as a placeholder, while the single {} takes the default address. That address is read at
  // registration, and Plexon reads it again when it runs.
  const std::string help = fmt::format(
      "\n{{{{.Command}}}} <custom_endpoint> <cmd> <args> (send to custom endpoint)  \n"
      "{{{{.Command}}}} default <cmd> <args> (use the default defined endpoint: {})  \n"
      "{{{{.Command}}}} test <cmd> <args> (to test without sending to an endpoint)  \n\n"
      "Subcommands:  \n"
      "  InstallerDownloaded <os> <download_location> <org_id> <user_id> <env>  \n"
      "  InstallerStatus <os> <launched> <uninstalled> <env>  \n"
      "  InstallerCompletion <os> <completed> <error_type> <env> <tandrel_enabled> "
      "<kelpv2_enabled> <legacy_enabled>  \n",
      DefaultPlexonURL());
  Group(root, "tool")
      .Add(NewCommand("plexon", "Post JSON data to PLEXON endpoint.", help, Plexon,
                      PersistOptions()));
}

}  // namespace vellicor::cmd
