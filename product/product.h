// Product identity, fixed at build time and derived once at start-up.
//
// `Init()` must run at the top of main, before any other part reads these values; it stops the
// process with a fatal message when `Version` is not a semantic version. Afterwards every value
// is read-only and safe to read from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vellicor::product {

// The build's version, a semantic version ("1.2.3", "v1.2.3-rc.1+build.5").
std::string_view Version();
inline constexpr std::string_view kProductName = "Pellimar Vellicor";
inline constexpr std::string_view kProductSlug = "pellimar-vellicor";
inline std::string_view ProductName() { return kProductName; }
inline std::string_view ProductSlug() { return kProductSlug; }

// ProductName, a blank, Version.
const std::string& UserAgent();
// "X-" + ProductName with blanks as "-", in canonical header form: "X-Pellimar-Vellicor".
const std::string& GraffitiHeader();
// ProductSlug + ".cfg".
const std::string& DefaultFileName();
// ProductSlug + "-dashboard.json".
const std::string& DefaultDashboardAccountFileName();
// True in test builds (see product.cc for how a build becomes one).
bool TestBuild();

// Validates and derives the values above; exits with a fatal message on a bad version.
void Init();

// Semantic version check: optional leading "v", MAJOR.MINOR.PATCH without leading zeros, an
// optional "-" pre-release of dot-separated identifiers and an optional "+" build metadata.
// Returns an empty string when valid, else the reason.
std::string CheckSemver(std::string_view v);

}  // namespace vellicor::product
