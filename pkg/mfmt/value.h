// %v, %T and %#v: the default text forms of values in messages.
//
//   V(x)      %v: texts unchanged, booleans true/false, integers in decimal, floats as G,
//             errors by their text ("<nil>" when nil), any type with a String() member by
//             that text (so a duration prints as 10m0s), lists as "[a b c]", decoded JSON
//             values as below.
//   TypeName  %T of a decoded JSON value, named by the type a generic decoder gives it:
//             "<nil>", "bool", "float64" (every number), "string", "[]interface {}",
//             "map[string]interface {}".
//   SharpV    %#v of a list of texts: []string{"a", "b"} with each text quoted as Quote does.
//
// %v of a decoded JSON value: null "<nil>", numbers as G, a list "[1 x]", an object
// "map[a:1 b:x]" with keys in ascending byte order.
#pragma once

#include <concepts>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/merrors/error.h"
#include "pkg/mfmt/number.h"

namespace vellicor::mfmt {

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const char* s) { return std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(bool b) { return b ? "true" : "false"; }
inline std::string V(double d) { return G(d); }
inline std::string V(const merrors::Error& e) { return e.Text(); }

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string V(T v) {
  return std::to_string(v);
}

template <Stringer T>
std::string V(const T& v) {
  return v.String();
}

std::string V(const nlohmann::json& j);
std::string V(const nlohmann::ordered_json& j);

template <class T>
std::string V(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += V(list[i]);
  }
  out += ']';
  return out;
}

std::string TypeName(const nlohmann::json& j);
std::string TypeName(const nlohmann::ordered_json& j);

std::string SharpV(const std::vector<std::string>& list);

}  // namespace vellicor::mfmt
