/*
 * Runs the policy reader and its matcher on small texts held in memory, most of them built on the
 * starter pair from starter.h. Policy::Parse turns a model and rules into a shared policy, and
 * ExpectChecks then asks that policy a list of requests and compares the answers. Load-time
 * refusals are tested apart from requests, by looking for a part of the error text. The tests
 * share nothing but the starter constants, so they can run in any order.
 */
#include "pkg/mpolicy/policy.h"

#include <gtest/gtest.h>

#include "pkg/mpolicy/starter.h"

namespace vellicor::mpolicy {
namespace {

using mpolicy::kStarterModel;
using mpolicy::kStarterRules;

// One request and its expected answer. The three strings are passed to Enforce by position, so
// they must follow the order of the model's request_definition, whatever the names there are.
struct Check {
  std::string ns, host, action;
  bool allowed;
};

// Keeps two outcomes apart: an Enforce error, which ends the list, and a wrong decision, which is
// recorded while the next checks still run. The ASSERT leaves only this helper, so a calling test
// goes on with its own next step.
void ExpectChecks(const Policy& p, const std::vector<Check>& checks, const std::string& name) {
  for (const Check& c : checks) {
    auto got = p.Enforce(c.ns, c.host, c.action);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.allowed) << name << ": (" << c.ns << ", " << c.host << ", " << c.action
                               << ")";
  }
}

TEST(PolicyTest, StarterFilesAllowTheirNineActionsOnly) {
  // The sizes pin the starter texts byte for byte in length, irregular blanks included. An edit
  // that changes either length must change the number here and the one in starter.h.
  ASSERT_EQ(kStarterModel.size(), 241u);
  ASSERT_EQ(kStarterRules.size(), 200u);
  auto p = Policy::Parse(kStarterModel, kStarterRules);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->RuleCount(), 9u);
  std::vector<Check> checks;
  for (const char* action : {"delete", "delete_namespace", "get", "head", "put", "list_namespaces",
                             "keys_since", "push", "pull"}) {
    // A rule field of "*" has an empty prefix, so it matches any value, even the empty namespace.
    // The same term accepts "::1" before ipMatch matters.
    checks.push_back({"ns", "10.0.0.1", action, true});
    checks.push_back({"", "::1", action, true});
  }
  // The action is compared with ==, not as a pattern, so "GET" differs from "get" and "put_source"
  // gains nothing from the rule for "put". With no rule matching, the request is refused.
  for (const char* action : {"check", "put_source", "put_reference", "GET", ""}) {
    checks.push_back({"ns", "10.0.0.1", action, false});
  }
  ExpectChecks(**p, checks, "starter");
}

TEST(PolicyTest, RuleTable) {
  struct Case {
    std::string name, rules;
    std::vector<Check> checks;
  } cases[] = {
      {"CIDR deny before a general allow",
       "p, *, 10.5.0.0/16, put, deny\np, *, *, put, allow\n",
       {{"ns", "10.5.19.2", "put", false},
        {"ns", "::ffff:10.5.19.2", "put", false},
        {"ns", "10.6.0.1", "put", true},
        {"ns", "10.5.19.2", "get", false}}},
      {"first match wins: an allow before a deny",
       "p, *, *, get, allow\np, *, 10.0.0.1, get, deny\n",
       {{"ns", "10.0.0.1", "get", true}}},
      {"single address, IPv4-mapped remote and IPv6 ranges",
       "p, *, 192.168.1.7, get, allow\np, *, fd00::/8, get, allow\np, *, ::1, head, allow\n",
       {{"ns", "192.168.1.7", "get", true},
        {"ns", "::ffff:192.168.1.7", "get", true},
        {"ns", "192.168.1.8", "get", false},
        {"ns", "fd12::5", "get", true},
        {"ns", "fe80::1", "get", false},
        {"ns", "::1", "head", true},
        {"ns", "127.0.0.1", "head", false}}},
      {"a v4 range never holds a v6 address",
       "p, *, 0.0.0.0/0, get, allow\n",
       {{"ns", "10.1.1.1", "get", true}, {"ns", "2001:db8::1", "get", false}}},
      {"key patterns",
       "p, team-*, *, get, allow\np, exact, *, get, allow\np, *, 10.*, head, allow\n",
       {{"team-a", "1.2.3.4", "get", true},
        {"team-", "1.2.3.4", "get", true},
        {"team", "1.2.3.4", "get", false},
        {"exact", "1.2.3.4", "get", true},
        {"exactly", "1.2.3.4", "get", false},
        {"x", "10.9.9.9", "head", true},
        {"x", "11.0.0.1", "head", false}}},
      {"a host that is no address matches only key patterns",
       "p, *, 10.0.0.0/8, get, allow\np, *, name, head, allow\n",
       {{"ns", "name", "get", false}, {"ns", "name", "head", true}, {"ns", "", "get", false}}},
      {"malformed ranges never match",
       "p, *, 10.0.0.0/33, get, allow\np, *, 10.0.0.0/, get, allow\np, *, 10.0.0/8, get, allow\n",
       {{"ns", "10.0.0.1", "get", false}}},
      {"comments, empty lines and CRLF",
       "# note\n\r\np, *, *, get, allow\r\n",
       {{"ns", "1.1.1.1", "get", true}}},
      {"no rules refuse everything", "", {{"ns", "1.1.1.1", "get", false}}},
  };
  for (const Case& c : cases) {
    auto p = Policy::Parse(kStarterModel, c.rules);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    ExpectChecks(**p, c.checks, c.name);
  }
}

TEST(PolicyTest, ModelsOfOtherShapesWork) {
  // Blanks and names may differ; the semantics are the same.
  constexpr std::string_view model =
      "[request_definition]\nr=ns,host,act\n[policy_definition]\np=act,ns,host,eft\n"
      "[policy_effect]\ne=priority( p.eft )||deny\n[matchers]\n"
      "m = r.act == p.act && keyMatch( r.ns , p.ns ) && ipMatch(r.host, p.host)\n";
  auto p = Policy::Parse(model, "p, get, *, 10.0.0.0/8, allow\n");
  ASSERT_TRUE(p) << p.error().Text();
  ExpectChecks(**p, {{"a", "10.1.2.3", "get", true}, {"a", "11.1.2.3", "get", false}}, "shape");
}

TEST(PolicyTest, UnsupportedModelsAndRulesAreRefusedAtLoad) {
  // Returns the starter model with the first occurrence of a text replaced. The text must occur in
  // the model: otherwise find gives npos and replace throws std::out_of_range. Changing the
  // starter's wording or blanks can therefore break the cases below.
  auto model_with = [](std::string_view from, std::string_view to) {
    std::string m(kStarterModel);
    m.replace(m.find(from), from.size(), to);
    return m;
  };
  // Cases that alter the model carry empty rules, so their error can come only from the model; the
  // last three keep the starter model and break a rule instead. The leading "p" is not counted as
  // a field, hence "3 fields, want 4" for "p, *, *, get", and lines are numbered from 1.
  struct Case {
    std::string name, model, rules, error;  // error: a part of the text
  } cases[] = {
      {"other effect", model_with("priority(p.eft) || deny", "some(where (p.eft == allow))"), "",
       "effect \"some(where (p.eft == allow))\" is not supported"},
      {"other matcher function", model_with("ipMatch", "regexMatch"), "", "unsupported term"},
      {"role section", std::string(kStarterModel) + "[role_definition]\ng = _, _\n", "",
       "section [role_definition] is not supported"},
      {"missing matchers", std::string(kStarterModel.substr(0, kStarterModel.find("[matchers]"))),
       "", "[matchers] is missing"},
      {"unknown name", model_with("r.dir == p.dir", "r.dir == p.action"), "", "unknown name"},
      {"trailing text", model_with("p.dir\n", "p.dir )\n"), "", "unexpected text"},
      {"unclosed parenthesis", model_with("ipMatch(r.ip,p.ip))", "ipMatch(r.ip,p.ip)"), "",
       "expected \")\""},
      {"no effect field", model_with("dir, eft", "dir, e2"), "", "no \"eft\" field"},
      {"other key", model_with("m = ", "m2 = "), "", "key \"m2\" is not supported"},
      {"rule with too few fields", std::string(kStarterModel), "p, *, *, get\n",
       "line 1: 3 fields, want 4"},
      {"grouping rule", std::string(kStarterModel), "p, *, *, get, allow\ng, a, b\n",
       "line 2: rule type \"g\" is not supported"},
      {"other rule effect", std::string(kStarterModel), "p, *, *, get, maybe\n",
       "effect \"maybe\" is not allow or deny"},
  };
  for (const Case& c : cases) {
    auto p = Policy::Parse(c.model, c.rules);
    ASSERT_FALSE(p) << c.name;
    EXPECT_NE(p.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << p.error().Text();
  }
}

// Neither path exists, and the error names the model file, so its failure is the one reported when
// both are missing.
TEST(PolicyTest, LoadNamesTheFileThatCannotBeRead) {
  auto p = Policy::Load("/nonexistent/policy_model.conf", "/nonexistent/policy_rules.csv");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "open /nonexistent/policy_model.conf: no such file or directory");
}

TEST(PolicyTest, RequestOfTheWrongSizeIsAnError) {
  auto p = Policy::Parse(kStarterModel, kStarterRules);
  ASSERT_TRUE(p);
  // The starter model names three request values. An array of two goes to the span overload, as
  // the other one always passes three, and must give an error, not a plain refusal.
  const std::string_view two[] = {"ns", "get"};
  EXPECT_FALSE((*p)->Enforce(two));
}

}  // namespace
}  // namespace vellicor::mpolicy
