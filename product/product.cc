/*
 * Derives the product's names and test-build state from build-time macros and constants, and
 * checks the version. The derived values live in one function-local static that the accessors
 * share, so they are computed once, on first use. CheckSemver peels a version from the right,
 * build metadata first, then pre-release, then the three core numbers, and hands the dotted
 * identifier lists to CheckIdents.
 */
#include "product/product.h"

#include <cstdio>
#include <cstdlib>

#ifndef VELLICOR_VERSION
#define VELLICOR_VERSION "0.0.0-dev"
#endif
#ifndef VELLICOR_TEST_BUILD_STRING
#define VELLICOR_TEST_BUILD_STRING ""
#endif
// The 16-character value that, held by the environment variable below, turns a normal build
// into a test build. It is a build setting; an empty value (the default) disables the switch.
#ifndef VELLICOR_TEST_BUILD_KEY
#define VELLICOR_TEST_BUILD_KEY ""
#endif

namespace vellicor::product {
namespace {

constexpr const char* kTestBuildVariable = "5E29F0B7A61C3E94";

struct Identity {
  std::string user_agent;
  std::string graffiti;
  std::string cfg_name;
  std::string dashboard_name;
  bool test_build = false;
};

// Initialisation of a local static runs once even when threads race to it, and the accessors'
// references stay valid because the object is const and static.
const Identity& Get() {
  static const Identity id = [] {
    Identity i;
    i.user_agent = std::string(kProductName) + " " + std::string(Version());
    // The name's words are capitalised already, so with blanks as "-" it is a header name in
    // canonical form.
    i.graffiti = "X-" + std::string(kProductName);
    // Turns "X-Pellimar Vellicor" into "X-Pellimar-Vellicor"; a header name can't contain blanks.
    for (char& c : i.graffiti) {
      if (c == ' ') c = '-';
    }
    i.cfg_name = std::string(kProductSlug) + ".cfg";
    i.dashboard_name = std::string(kProductSlug) + "-dashboard.json";
    i.test_build = std::string_view(VELLICOR_TEST_BUILD_STRING) == "true";
    std::string_view key = VELLICOR_TEST_BUILD_KEY;
    // The environment is consulted only when the build isn't already a test build and the key has
    // exactly 16 characters. It is read once, so later changes to the variable have no effect.
    if (!i.test_build && key.size() == 16) {
      const char* env = std::getenv(kTestBuildVariable);
      i.test_build = env != nullptr && key == env;
    }
    return i;
  }();
  return id;
}

// Empty input is not numeric, which is what makes CheckSemver refuse a core such as "1..3" or
// "1.2.".
bool IsNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Checks dot-separated identifiers; numeric ones may not have leading zeros when `strict`.
std::string CheckIdents(std::string_view s, bool strict, const char* what) {
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches "a..b" as well as nothing after the separator, as in "1.2.3-" or "1.2.3+".
    if (id.empty()) return std::string("empty ") + what + " identifier";
    for (char c : id) {
      if (!IsIdentChar(c)) return std::string("invalid character in ") + what;
    }
    // Only all-digit identifiers are concerned: "01" fails, while "0" and "01a" pass.
    if (strict && IsNumeric(id) && id.size() > 1 && id[0] == '0') {
      return std::string("leading zero in ") + what;
    }
    if (dot == std::string_view::npos) return "";
    start = dot + 1;
  }
}

}  // namespace

std::string_view Version() { return VELLICOR_VERSION; }
const std::string& UserAgent() { return Get().user_agent; }
const std::string& GraffitiHeader() { return Get().graffiti; }
const std::string& DefaultFileName() { return Get().cfg_name; }
const std::string& DefaultDashboardAccountFileName() { return Get().dashboard_name; }
bool TestBuild() { return Get().test_build; }

std::string CheckSemver(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (v.empty()) return "empty version";
  // Metadata must come off before the search for "-", because it may contain hyphens itself:
  // "1.2.3+a-b" has no pre-release.
  if (size_t plus = v.find('+'); plus != v.npos) {
    if (auto why = CheckIdents(v.substr(plus + 1), false, "build metadata"); !why.empty()) {
      return why;
    }
    v = v.substr(0, plus);
  }
  // Splitting at the first hyphen leaves later ones inside the identifiers, so "1.2.3-a-b" has the
  // pre-release "a-b".
  if (size_t dash = v.find('-'); dash != v.npos) {
    if (auto why = CheckIdents(v.substr(dash + 1), true, "pre-release"); !why.empty()) return why;
    v = v.substr(0, dash);
  }
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view n = v.substr(start, dot == v.npos ? v.npos : dot - start);
    if (!IsNumeric(n)) return "invalid number in version core";
    if (n.size() > 1 && n[0] == '0') return "leading zero in version core";
    ++parts;
    if (dot == v.npos) break;
    start = dot + 1;
  }
  if (parts != 3) return "version core must have three numbers";
  return "";
}

// Checks the version before deriving anything, and exits with status 1 on failure. Deriving here
// also fixes the moment at which the environment is read.
void Init() {
  if (std::string why = CheckSemver(Version()); !why.empty()) {
    // A string_view need not end in a null character, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s %s\n", static_cast<int>(Version().size()), Version().data(),
                 why.c_str());
    std::exit(1);
  }
  (void)Get();
}

}  // namespace vellicor::product
