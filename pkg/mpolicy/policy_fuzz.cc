// libFuzzer target: the access-policy reader, on a model and a rules text that a person edits.
// The input holds the model, a NUL byte, the rules, and optionally another NUL byte followed by
// request values (separated by commas). A policy that loads is asked about those values with
// every count of values from none to five: wrong counts are errors, never a crash.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mpolicy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vellicor::mpolicy::Policy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string_view model = in.substr(0, cut);
  std::string_view rules = in.substr(cut + 1);
  std::string_view request;
  if (const size_t cut2 = rules.find('\0'); cut2 != std::string_view::npos) {
    request = rules.substr(cut2 + 1);
    rules = rules.substr(0, cut2);
  }
  auto policy = Policy::Parse(model, rules);
  if (!policy) return 0;
  std::vector<std::string_view> values;
  for (size_t start = 0; values.size() < 5 && start <= request.size();) {
    const size_t comma = std::min(request.find(',', start), request.size());
    values.push_back(request.substr(start, comma - start));
    start = comma + 1;
  }
  while (values.size() < 5) values.push_back("");
  for (size_t n = 0; n <= values.size(); ++n) {
    (void)(*policy)->Enforce(std::span<const std::string_view>(values.data(), n));
  }
  return 0;
}
