/*
 * Decodes JSON text into an object and reads typed values from it. The getters go through Find,
 * which yields nothing when the key is absent or an earlier error is pending, so both cases end in
 * the caller's default. A value of the wrong kind becomes an error built by KindError, and since
 * later getters stop at that error, the first failure is the one that survives.
 */
#include "pkg/mjson/map.h"

#include <fmt/format.h>

#include <cmath>

#include "pkg/mfmt/quote.h"
#include "pkg/mfmt/value.h"

namespace vellicor::mjson {

namespace {

merrors::Error KindError(std::string_view key, std::string_view kind,
                         const nlohmann::ordered_json& v) {
  return merrors::Errorf("{} should be {}, was {} {}", mfmt::Quote(key), kind, mfmt::TypeName(v),
                         mfmt::V(v));
}

// Names a value for Decode's message. Null and objects are dealt with before the call, so what
// reaches the default there is a number.
const char* KindName(nlohmann::json::value_t t) {
  switch (t) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

}  // namespace

merrors::Result<Map> Map::Decode(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view msg = e.what();
    // The library tags its messages with an internal id; keep only the readable part.
    if (auto pos = msg.find("] "); pos != std::string_view::npos) msg.remove_prefix(pos + 2);
    return merrors::Fail(merrors::New(std::string(msg)));
  }
  if (j.is_null()) return Map();
  if (!j.is_object()) {
    return merrors::Fail(merrors::Errorf("cannot unmarshal {} into an object", KindName(j.type())));
  }
  return Map(std::move(j));
}

const nlohmann::ordered_json* Map::Find(std::string_view key, const merrors::Error& err) const {
  if (err) return nullptr;
  auto it = json_.find(key);
  return it == json_.end() ? nullptr : &*it;
}

std::string Map::Str(std::string_view key, std::string def, merrors::Error& err) const {
  const auto* v = Find(key, err);
  if (!v) return def;
  if (v->is_string()) return v->get<std::string>();
  err = KindError(key, "a string", *v);
  return def;
}

bool Map::Bool(std::string_view key, bool def, merrors::Error& err) const {
  const auto* v = Find(key, err);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  err = KindError(key, "a boolean value", *v);
  return def;
}

int64_t Map::Int(std::string_view key, int64_t def, merrors::Error& err) const {
  const auto* v = Find(key, err);
  if (!v) return def;
  // is_number_integer also holds for unsigned values, so this test must come first. A value above
  // INT64_MAX falls through to the error instead of turning negative.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  } else if (v->is_number_float()) {
    const double t = std::trunc(v->get<double>());
    // The upper bound is exclusive because 2^63 is a double but not an int64_t. Thus -2.9 gives
    // -2, while 1e300 is refused.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return int64_t(t);
  }
  err = KindError(key, "a number", *v);
  return def;
}

double Map::Float64(std::string_view key, double def, merrors::Error& err) const {
  const auto* v = Find(key, err);
  if (!v) return def;
  if (v->is_number()) return v->get<double>();
  err = KindError(key, "a number", *v);
  return def;
}

mtime::Duration Map::Duration(std::string_view key, mtime::Duration def,
                              merrors::Error& err) const {
  const auto* v = Find(key, err);
  if (!v) return def;
  if (v->is_string()) {
    // A text that does not parse falls to the same error as a value that is no text.
    if (auto d = mtime::ParseDuration(v->get_ref<const std::string&>())) return *d;
  }
  err = KindError(key, "a duration", *v);
  return def;
}

}  // namespace vellicor::mjson
