// The installer's usage events: installerStatus when an install starts and an uninstall ends,
// installerCompletion when an install has done its steps. Fire and forget: every failure is
// silent and no event is sent in a dry run or without UsageStatistics.
#include <string>
#include <vector>

#include "internal/clinstaller/install.h"
#include "internal/plexoncli/plexon.h"
#include "pkg/mnet/our_ip.h"
#include "product/product.h"

namespace vellicor::clinstaller {

namespace {

// The events name the system the installer ran on.
constexpr std::string_view kOS = "linux-x64";

std::string VersionText() { return std::string(product::Version()) + "/i2"; }

void Send(const Platform& p, const merrors::Result<plexoncli::Payload>& payload,
          const std::string& env, const std::string& version) {
  if (!payload) return;
  auto msg = plexoncli::DecodeGeneric(payload->json);
  if (!msg) return;
  std::string ip;
  if (auto found = mnet::OurIPToReachURL(p.plexon_url, p.our_ip_timeout)) ip = *found;
  plexoncli::PlexonEventBatch batch;
  plexoncli::PlexonEventCommonFields common;
  common.Environment = env;
  common.SdkVersion = version;
  common.OrganizationID = "unknown_org_id";
  batch.Common = common;
  batch.Events.push_back({*msg, plexoncli::VellicorEventType(payload->name)});
  batch.RemoteIP = ip;
  (void)plexoncli::SendToPLEXON(batch, p.plexon_url);
}

}  // namespace

std::string EventEnvironment(std::string_view token) {
  const std::string word = EnvironmentWord(token);
  if (word == "development") return "unittest";
  if (word == "staging") return "staging";
  return "production";
}

merrors::Error plexonInstallerHelper(Data& d, bool dry_run, bool uninstalled, const Platform& p) {
  if (!uninstalled) {
    ++d.step;
    if (!d.UsageStatistics) {
      d.sendUpdate("Usage statistics are disabled.");
      return {};
    }
    if (dry_run) {
      d.sendUpdate("Usage statistics are enabled [dry run].");
      return {};
    }
    d.sendUpdate("Usage statistics are enabled.");
  } else if (!d.UsageStatistics || dry_run) {
    return {};
  }
  const std::string env = EventEnvironment(d.TandrelRegistrationToken);
  const std::string version = VersionText();
  Send(p, plexoncli::NewVellicorInstallerStatus(kOS, true, uninstalled, env, version), env,
       version);
  return {};
}

merrors::Error plexonInstallerCompletion(Data& d, bool dry_run, const Platform& p) {
  if (!d.UsageStatistics || dry_run) return {};
  const std::string env = EventEnvironment(d.TandrelRegistrationToken);
  const std::string version = VersionText();
  std::vector<std::string> types;
  if (d.KELPV2Enabled) types.push_back("kelpv2");
  if (!d.TandrelRegistrationToken.empty()) types.push_back("tandrel");
  Send(p, plexoncli::NewVellicorInstallerCompletion(kOS, types, true, "", env, version), env,
       version);
  return {};
}

}  // namespace vellicor::clinstaller
