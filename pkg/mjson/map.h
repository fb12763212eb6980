// Map: a decoded JSON object read through typed getters that carry the first error along, so
// a run of reads needs one check at the end:
//
//   merrors::Error err;
//   std::string target = jmap.Str("target", "", err);
//   int64_t count = jmap.Int("count", 0, err);
//   mtime::Duration span = jmap.Duration("span", mtime::Duration(), err);
//   if (err) ...  // the first failure, e.g. "\"count\" should be a number, was string x"
//
// Each getter: when `err` is already set, returns `def` without looking at the key; an absent
// key gives `def`; a value of the right kind gives the value; any other value (null included)
// gives `def` and sets `err` to "<%q key> should be a <kind>, was <%T> <%v>", where the
// value's type is named as a generic decoder names it (float64 for every number). A Map is a
// plain value; not safe to modify while another thread reads it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/merrors/error.h"
#include "pkg/mtime/duration.h"

namespace vellicor::mjson {

class Map {
 public:
  Map() : json_(nlohmann::ordered_json::object()) {}
  // `object` must be a JSON object.
  explicit Map(nlohmann::ordered_json object) : json_(std::move(object)) {}

  // One JSON value that must be an object; JSON null gives an empty Map. Empty text, text
  // that is not JSON and any other value are errors.
  static merrors::Result<Map> Decode(std::string_view text);

  const nlohmann::ordered_json& json() const { return json_; }
  nlohmann::ordered_json& json() { return json_; }

  // A text.
  std::string Str(std::string_view key, std::string def, merrors::Error& err) const;
  // A boolean.
  bool Bool(std::string_view key, bool def, merrors::Error& err) const;
  // A number; a fraction is cut off toward zero (a value beyond 64 bits is refused).
  int64_t Int(std::string_view key, int64_t def, merrors::Error& err) const;
  // A number.
  double Float64(std::string_view key, double def, merrors::Error& err) const;
  // A text in the duration notation that parses (mtime::ParseDuration).
  mtime::Duration Duration(std::string_view key, mtime::Duration def, merrors::Error& err) const;

 private:
  // The value under `key`, or nullptr when absent or when `err` is already set.
  const nlohmann::ordered_json* Find(std::string_view key, const merrors::Error& err) const;

  nlohmann::ordered_json json_;
};

}  // namespace vellicor::mjson
