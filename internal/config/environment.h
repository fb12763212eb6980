// Endpoint sets per environment type, chosen by PELLIMAR_VELLICOR_ENVIRONMENT_TYPE when a record
// is created anew.
//
// The host names are deployment settings; the built-in ones are placeholders under the reserved
// ".invalid" domain, so an agent that was not given its endpoints never reaches a real host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellicor::config {

struct EndpointSet {
  std::string_view environment_type;
  std::string_view ksv_service_url;  // agent service, path "/"
  std::string_view tandrel_url;      // Tandrel service, path "/"
  std::string_view core_url;         // identity service API, path "/v1/core/"
};

// The production, staging and development sets, in that order.
const EndpointSet& ProductionEndpoints();
const EndpointSet& StagingEndpoints();
const EndpointSet& DevelopmentEndpoints();

// "PELLIMAR_VELLICOR_ENVIRONMENT_TYPE": the upper-case product slug with "-" as "_".
const std::string& EnvironmentVariable();

}  // namespace vellicor::config
