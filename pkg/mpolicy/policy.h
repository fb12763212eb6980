// Access policies read from a model file and a rules file.
//
// The model is a sectioned text:
//   [request_definition]  r = <names of the request's values>
//   [policy_definition]   p = <names of a rule's fields>, one of them "eft" (the effect)
//   [policy_effect]       e = priority(p.eft) || deny
//   [matchers]            m = <expression>
// The only effect understood is "priority(p.eft) || deny": the first rule, in file order, whose
// matcher holds decides ("allow" or "deny"); a request that no rule matches is refused. A
// matcher combines, with "&&", "||" and parentheses, the terms keyMatch(a, b) (b equals a, or, up
// to its first "*", is a prefix of a), ipMatch(a, b) (b is an IP address equal to a or a CIDR
// range holding a; an IPv4-mapped IPv6 address counts as its IPv4 address) and a == b, where a
// and b name request values (r.<name>) or rule fields (p.<name>). Anything else in the model is
// refused when it is loaded, with an error that names it.
//
// Rules are lines "p, <field>, ..." with one value per rule field, blanks around values
// ignored; empty lines and lines beginning with "#" are skipped. Effects are "allow" or "deny".
//
// A Policy is immutable once built and may be shared by any number of threads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mpolicy {

class Policy {
 public:
  // Reads both files; a read error names its file.
  static merrors::Result<std::shared_ptr<const Policy>> Load(const std::string& model_path,
                                                             const std::string& rules_path);
  static merrors::Result<std::shared_ptr<const Policy>> Parse(std::string_view model,
                                                              std::string_view rules);

  // Whether the request (one value per request name, in order) is allowed. An error when the
  // request has the wrong number of values.
  merrors::Result<bool> Enforce(std::span<const std::string_view> request) const;
  merrors::Result<bool> Enforce(std::string_view a, std::string_view b, std::string_view c) const {
    const std::string_view r[] = {a, b, c};
    return Enforce(r);
  }

  size_t RuleCount() const { return rules_.size(); }

  struct Node;
  ~Policy();
  Policy();

 private:
  std::vector<std::string> request_names_;
  std::vector<std::string> rule_names_;
  size_t effect_field_ = 0;
  std::unique_ptr<Node> matcher_;
  struct Rule {
    std::vector<std::string> fields;
    bool allow = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace vellicor::mpolicy
