/*
 * Turns decoded JSON values into one-line text and into type names, and prints a list of texts in
 * quoted form. One template serves both JSON classes for each of the first two jobs, so json,
 * which keeps its keys sorted, and ordered_json, which keeps insertion order, give the same
 * output. JsonV calls itself for nested lists and objects, and leaves number formatting to G.
 */
#include "pkg/mfmt/value.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/mfmt/quote.h"

namespace vellicor::mfmt {

namespace {

template <class J>
std::string JsonV(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return V(j.template get<bool>());
    // Integers pass through double as well, so beyond 2^53 they can be rounded before G sees them:
    // 9007199254740993 becomes 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A generic decoder reads every number as a 64-bit float.
      return G(j.template get<double>());
    case nlohmann::json::value_t::string:
      return j.template get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        out += JsonV(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string, const J*>> items;
      for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Needed for ordered_json, which iterates in insertion order: {"b":"x","a":1} has to print
      // as map[a:1 b:x]. The pairs hold pointers into `j`, so sorting moves no JSON value.
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i].first;
        out += ':';
        out += JsonV(*items[i].second);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

template <class J>
std::string JsonTypeName(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    // Null lands here, as do the library's binary and discarded kinds.
    default:
      return "<nil>";
  }
}

}  // namespace

std::string V(const nlohmann::json& j) { return JsonV(j); }
std::string V(const nlohmann::ordered_json& j) { return JsonV(j); }
std::string TypeName(const nlohmann::json& j) { return JsonTypeName(j); }
std::string TypeName(const nlohmann::ordered_json& j) { return JsonTypeName(j); }

std::string SharpV(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += Quote(list[i]);
  }
  return out + "}";
}

}  // namespace vellicor::mfmt
