/*
 * Turns KELPV2Enabled on in the loaded configuration, fills in an identity when AgentID is empty,
 * and saves the result to the configuration's own path.
 */
#include "internal/clinstaller/kelpv2.h"

#include <limits.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "product/product.h"

namespace vellicor::clinstaller {

namespace {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is withheld from gethostname, so even a name cut short ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "kelpv2";
  return buf;
}

}  // namespace

merrors::Error EnableKELPV2(const std::string& persist_dir) {
  auto cfg = config::GetConfigAs(persist_dir, product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) return cfg.error();
  cfg->KELPV2Enabled = true;
  // AgentID alone decides: when it is empty, an AgentName or OrgID already present is overwritten.
  if (cfg->AgentID.empty()) {
    const std::string host = HostName();
    cfg->AgentID = host + "_id";
    cfg->AgentName = host;
    cfg->OrgID = "unknown_org_id";
  }
  return cfg->SaveAs(cfg->Path());
}

}  // namespace vellicor::clinstaller
