/*
 * Produces JSON text piece by piece, and reworks existing text by indenting or compacting it.
 * Writer keeps an output string and the flag need_comma_, which tells whether a comma must precede
 * the next key or value: opening a bracket or writing a key clears it, and a value or closing
 * bracket sets it. A failure does not interrupt the chain; the first one is kept in err_, null is
 * written in the value's place, and Finish reports it. Nesting is not checked, so callers must
 * pair begin and end calls and write a key before each value of an object.
 */
#include "pkg/mjson/writer.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/number.h"
#include "pkg/mfmt/utf8.h"

namespace vellicor::mjson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Appends s as a quoted string. Bytes that need no change are copied in runs: start marks the
// first byte not yet written, and each escape first flushes s[start, i) and then moves start past
// the input it replaced.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(escape_html && html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += char(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    mfmt::DecodedRune d = mfmt::DecodeRune(s.substr(i));
    // Size 1 tells an invalid byte from a properly encoded U+FFFD, which takes three bytes and is
    // copied as it stands. Only the one bad byte is skipped, so decoding resumes at the next.
    if (d.rune == mfmt::kRuneError && d.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators end lines in some readers' script contexts.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      // The two separators differ only in their last hex digit: 0x2028 & 0xF is 8 and 0x2029 & 0xF
      // is 9.
      out += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

std::string FormatFloat(double v) {
  const double a = std::fabs(v);
  // Zero and magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string out = mfmt::FormatFloat(v, exponent ? 'e' : 'f');
  if (exponent) {
    // e-07 becomes e-7; positive exponents keep two digits (1e+21).
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return out;
}

// Lays out text that it takes to be valid JSON; it does not check it. Whitespace outside strings
// is dropped and made anew. The line break after an opening bracket is held back until the next
// character shows whether the container is empty, so {} stays on one line while {"a":1} gets a
// separate line for its member.
std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  int depth = 0;
  bool need_indent = false;  // after { or [, until we know whether it is empty
  bool in_string = false;
  bool escaped = false;
  const auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int k = 0; k < depth; ++k) out += indent;
  };
  for (char c : json) {
    if (in_string) {
      out += c;
      // A backslash shields just the one character after it, so an escaped quote does not end the
      // string, while a quote after two backslashes does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsWhitespace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // An empty container never raised depth, so there is nothing to lower and no line to
        // break.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

merrors::Result<std::string> Compact(std::string_view json, bool escape_html) {
  // Checking the whole text first lets the loop below track nothing but strings and escapes.
  if (!nlohmann::json::accept(json)) {
    return merrors::Fail(merrors::New("invalid JSON text"));
  }
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      if (IsWhitespace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    } else if (escape_html && static_cast<unsigned char>(c) == 0xE2 && i + 2 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) & ~1) == 0xA8) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. Masking the lowest bit
      // matches both, and the last byte's low digit supplies the 8 or 9. Two bytes are skipped
      // here and the third by the loop's own step.
      out += "\\u202";
      out += kHex[json[i + 2] & 0xF];
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Must run once before each value is appended. After a key the flag is clear, so no comma lands
// between the colon and the value.
void Writer::BeforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  need_comma_ = false;
}

void Writer::Close(char bracket) {
  out_ += bracket;
  // The closed container is itself a value of its parent, so whatever follows needs a comma, even
  // if the container was empty.
  need_comma_ = true;
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // BeforeValue would leave the flag set and put a comma after the colon, so the comma is handled
  // here and the flag cleared below.
  if (need_comma_) out_ += ',';
  AppendString(out_, key, escape_html_);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escape_html_);
  return *this;
}

Writer& Writer::Bytes(std::string_view bytes) {
  BeforeValue();
  out_ += '"';
  // Base64 text holds no character that JSON strings escape, so it can skip AppendString.
  out_ += mbase64::EncodeStd(bytes);
  out_ += '"';
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Float(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!err_) err_ = merrors::New("no JSON number for " + mfmt::G(v));
    // JSON has no infinity or NaN. Writing null keeps the text well formed for the calls that
    // follow, while the error makes Finish fail.
    out_ += "null";
    return *this;
  }
  out_ += FormatFloat(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  // Compacting into a separate string first means that a malformed piece never reaches the output.
  auto compact = Compact(json, escape_html_);
  if (!compact) {
    if (!err_) err_ = merrors::Wrap(compact.error(), "invalid raw JSON");
    out_ += "null";
    return *this;
  }
  out_ += *compact;
  return *this;
}

// Serves both Value overloads, whose JSON types differ. It recurses once per nesting level and
// writes through the public calls, so commas, escapes and errors are handled as for hand-written
// values. Members come out in the order in which j iterates them.
template <class J>
void Writer::WriteJson(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      Null();
      break;
    case nlohmann::json::value_t::boolean:
      Bool(j.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      Int(j.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      Uint(j.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      Float(j.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      String(j.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary: {
      const auto& bin = j.get_binary();
      Bytes(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      break;
    }
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : j) WriteJson(e);
      EndArray();
      break;
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        Key(it.key());
        WriteJson(it.value());
      }
      EndObject();
      break;
  }
}

Writer& Writer::Value(const nlohmann::json& j) {
  WriteJson(j);
  return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& j) {
  WriteJson(j);
  return *this;
}

std::string Writer::Take() {
  std::string out = std::move(out_);
  // A moved-from string has unspecified contents, so it is cleared before the writer is used
  // again.
  out_.clear();
  need_comma_ = false;
  err_ = merrors::Error();
  return out;
}

merrors::Result<std::string> Writer::Finish() {
  // Copied before Take, which resets the error along with the text.
  merrors::Error err = err_;
  std::string out = Take();
  if (err) return merrors::Fail(err);
  return out;
}

}  // namespace vellicor::mjson
