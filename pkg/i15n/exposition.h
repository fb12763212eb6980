// The Prometheus text exposition format (version 0.0.4): rendering metric families and parsing
// them back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/i15n/registry.h"

namespace vellicor::i15n {

// The content type of rendered text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Renders `families` in the order given: "# HELP" (backslash and line feed escaped) and "# TYPE"
// lines, then one line per sample. Histograms get a "+Inf" bucket when their last bucket is not
// one. Values use the shortest form that reads back exactly.
std::string RenderText(const std::vector<MetricFamily>& families);

// Gathers `registry` and renders it.
merrors::Result<std::string> RenderRegistry(const Registry& registry);

// Parses exposition text. Families come out ascending by name; families without samples are
// dropped; samples of a summary or histogram with equal labels form one metric. Errors read
// "text format parsing error in line N: ...".
merrors::Result<std::vector<MetricFamily>> ParseText(std::string_view text);

}  // namespace vellicor::i15n
