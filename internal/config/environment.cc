/*
 * Supplies the built-in service addresses for each environment type and copies one set into a
 * settings record. Config::UpdateEnvironment reads the variable named by EnvironmentVariable,
 * matches its text to a set and assigns that set's four values. The sets are compile-time
 * constants and the variable name is built once, so callers get references to shared objects
 * rather than copies.
 */
#include "internal/config/environment.h"

#include <cstdlib>

#include "internal/config/config.h"
#include "pkg/mfmt/quote.h"
#include "product/product.h"

namespace vellicor::config {

const EndpointSet& ProductionEndpoints() {
  static constexpr EndpointSet kSet{
      "production", "https://agent.production.pellimar-vellicor.invalid/",
      "https://tandrel.production.pellimar-vellicor.invalid/",
      "https://identity.production.pellimar-vellicor.invalid/v1/core/"};
  return kSet;
}

const EndpointSet& StagingEndpoints() {
  static constexpr EndpointSet kSet{"staging", "https://agent.staging.pellimar-vellicor.invalid/",
                                    "https://tandrel.staging.pellimar-vellicor.invalid/",
                                    "https://identity.staging.pellimar-vellicor.invalid/v1/core/"};
  return kSet;
}

const EndpointSet& DevelopmentEndpoints() {
  static constexpr EndpointSet kSet{"development",
                                    "https://agent.development.pellimar-vellicor.invalid/",
                                    "https://tandrel.development.pellimar-vellicor.invalid/",
                                    "https://identity.internal.pellimar-vellicor.invalid/v1/core/"};
  return kSet;
}

const std::string& EnvironmentVariable() {
  // The lambda runs on the first call alone. Only ASCII letters are raised, by plain arithmetic,
  // so the locale plays no part: 'p' - 'a' + 'A' is 'P'.
  static const std::string kName = [] {
    std::string name(product::ProductSlug());
    for (char& c : name) {
      if (c == '-') c = '_';
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name + "_ENVIRONMENT_TYPE";
  }();
  return kName;
}

merrors::Error Config::UpdateEnvironment() {
  const char* raw = std::getenv(EnvironmentVariable().c_str());
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  // Unset and empty therefore both mean production.
  std::string_view value = raw != nullptr ? raw : "";
  const EndpointSet* set = nullptr;
  if (value.empty() || value == "production") {
    set = &ProductionEndpoints();
  } else if (value == "staging") {
    set = &StagingEndpoints();
  } else if (value == "development") {
    set = &DevelopmentEndpoints();
  } else if (value == "unittest") {
    // Returns before the assignments below, so the record keeps the addresses it already had.
    return {};
  } else {
    return merrors::Errorf("unknown environment type: {}", mfmt::Quote(value));
  }
  EnvironmentType = set->environment_type;
  KSVServiceURL = set->ksv_service_url;
  TandrelURL = set->tandrel_url;
  CoreURL = set->core_url;
  return {};
}

}  // namespace vellicor::config
