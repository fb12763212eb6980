// The JSON writer for everything that peers and files read byte for byte.
//
// Output rules (the encoding the system's files and peers have always had):
//   - strings: `"` and `\` escaped; \n \r \t; other bytes below 0x20 as \u00XX; invalid UTF-8
//     as \ufffd; U+2028 and U+2029 as \u2028 and \u2029; with escape_html (the default) also
//     <, > and & as \u003c, \u003e and \u0026. Hex digits are lower case.
//   - byte strings (Bytes): standard base64 with padding, as a string.
//   - floats: the shortest round-trip digits, plain decimal, or exponent form (1e-07, 1e+21)
//     when |v| < 1e-6 or |v| >= 1e21; NaN and infinities are refused (Err()).
//   - objects keep the order in which the caller writes fields (as a record's fields);
//     a map's keys go in ascending byte order (SortedObject, or Value of an nlohmann::json).
//   - compact: no whitespace. Indent() turns compact text into the indented form.
//
// Use, field by field:
//   mjson::Writer w;
//   w.BeginObject().Key("name").String(name).Key("size").Int(n).EndObject();
//   std::string text = w.Take();                     // {"name":"x","size":3}
//   (Finish() instead of Take() where a float or Raw value might be refused.)
//   std::string pretty = mjson::Indent(text, "", "  ");
// Commas and colons are written by the writer; the caller keeps the nesting right. A Writer
// is not thread-safe; use one per document.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace vellicor::mjson {

class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's name; a value must follow.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  // Bytes as a base64 string.
  Writer& Bytes(std::string_view bytes);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // An already encoded JSON value (another type's own JSON form): checked, compacted and,
  // with escape_html, escaped like String. Invalid text sets Err().
  Writer& Raw(std::string_view json);
  // A decoded value: ordered_json objects keep their order, nlohmann::json objects are
  // sorted (std::map order is byte order).
  Writer& Value(const nlohmann::json& j);
  Writer& Value(const nlohmann::ordered_json& j);

  // A map as an object with its keys in ascending byte order; `write_value(writer, value)`
  // writes each value.
  template <class M, class Fn>
  Writer& SortedObject(const M& map, Fn&& write_value);

  // The text written so far.
  const std::string& str() const { return out_; }
  // The first refusal (a NaN or infinite float, invalid Raw text); nil when none.
  const merrors::Error& Err() const { return err_; }
  // The text, or the first refusal; either way the writer is left empty for the next document.
  merrors::Result<std::string> Finish();
  // The text regardless of refusals (for documents that cannot have any); leaves the writer
  // empty.
  std::string Take();

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  template <class J>
  void WriteJson(const J& j);

  bool escape_html_;
  bool need_comma_ = false;
  std::string out_;
  merrors::Error err_;
};

// A JSON string literal, quotes included.
std::string QuoteString(std::string_view s, bool escape_html = true);
void AppendString(std::string& out, std::string_view s, bool escape_html);
// The JSON number text of a finite float.
std::string FormatFloat(double v);

// Indented form of valid JSON text: every element on its own line, beginning with `prefix`
// and one `indent` per level; ": " after names; empty objects and arrays stay {} and [].
// The first line carries no prefix.
std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent);
// Checks `json` and removes insignificant whitespace, escaping strings' <, >, &, U+2028 and
// U+2029 as the writer does when escape_html is set.
merrors::Result<std::string> Compact(std::string_view json, bool escape_html);

// --- implementation details ---

template <class M, class Fn>
Writer& Writer::SortedObject(const M& map, Fn&& write_value) {
  std::vector<const typename M::value_type*> items;
  items.reserve(map.size());
  for (const auto& item : map) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  BeginObject();
  for (const auto* item : items) {
    Key(item->first);
    write_value(*this, item->second);
  }
  return EndObject();
}

}  // namespace vellicor::mjson
