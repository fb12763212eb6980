// The access policy of a test build: installed whole, or read from the persist directory's two
// policy files at every accepted connection.
#include <sys/stat.h>

#include "internal/config/config.h"
#include "internal/pbservice/service.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mpolicy/policy.h"

namespace vellicor::pbservice {

void StandardPBService::SetPolicy(PolicyCheck policy) {
  policy_table_.Store(policy ? std::make_shared<const PolicyCheck>(std::move(policy)) : nullptr);
}

merrors::Error StandardPBService::loadPolicyFile() {
  const std::string model = mfilepath::JoinPath(persist_path_, "policy_model.conf");
  const std::string rules = mfilepath::JoinPath(persist_path_, "policy_rules.csv");
  auto look_up = [](const std::string& path) -> merrors::Error {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return merrors::SysError("stat", path, errno);
    return {};
  };
  const merrors::Error model_err = look_up(model);
  const merrors::Error rules_err = look_up(rules);
  if (merrors::Is(model_err, merrors::ErrNotExist) &&
      merrors::Is(rules_err, merrors::ErrNotExist)) {
    if (agent_cfg_->PolicyRequired)
      return merrors::New("policy required but no policy files found");
    return {};
  }
  if (model_err) return merrors::Wrap(model_err, "error loading policy (model file)");
  if (rules_err) return merrors::Wrap(rules_err, "error loading policy (policy file)");
  auto policy = mpolicy::Policy::Load(model, rules);
  if (!policy) {
    logger_.Error("could not interpret policy files", mlog::String("model conf file", model),
                  mlog::String("policy csv file", rules), mlog::Err(policy.error()));
    return policy.error();
  }
  SetPolicy([p = *policy](std::string_view ns, std::string_view host, std::string_view action) {
    return p->Enforce(ns, host, action);
  });
  // The requirement is saved for the next start; the running settings stay as they are, so this
  // repeats at every load until then.
  if (!agent_cfg_->PolicyRequired && config_update_callback_) {
    if (merrors::Error err =
            config_update_callback_([](config::Config& c) { c.PolicyRequired = true; }, "")) {
      logger_.Error("could not save PolicyRequired", mlog::Err(err));
    }
  }
  return {};
}

}  // namespace vellicor::pbservice
