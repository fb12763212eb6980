// The starting pair of policy files that the command line's `policy init` writes into the persist
// directory for an administrator to edit: every request kind allowed to everyone.
#pragma once

#include <string_view>

namespace vellicor::mpolicy {

// policy_model.conf: 241 bytes.
inline constexpr std::string_view kStarterModel =
    "[request_definition]\n"
    "r = nspace, ip, dir\n"
    "\n"
    "[policy_definition]\n"
    "p = nspace, ip, dir, eft\n"
    "\n"
    "[policy_effect]\n"
    "e = priority(p.eft) || deny\n"
    "\n"
    "[matchers]\n"
    "m = keyMatch(r.nspace,p.nspace) && (keyMatch(r.ip,p.ip) || ipMatch(r.ip,p.ip)) && r.dir == "
    "p.dir\n";

// policy_rules.csv: 200 bytes; the irregular blanks are part of the text.
inline constexpr std::string_view kStarterRules =
    "p, *,*, delete, allow\n"
    "p,*,*,delete_namespace, allow\n"
    "p, *,*, get, allow\n"
    "p, *,*, head, allow\n"
    "p,*,*, put, allow\n"
    "p,*,*,list_namespaces, allow\n"
    "p,*,*,keys_since, allow\n"
    "p,*,*, push, allow\n"
    "p,*,*, pull, allow\n";

}  // namespace vellicor::mpolicy
