/*
 * Builds a log record as one JSON line and writes it. Log takes the current time and hands it with
 * its arguments to EncodeLogLine, which gathers the key/value pairs in a sorted map, puts level,
 * time, message and error together by hand, and then splices in the map as the JSON writer encoded
 * it. Each value is a variant, turned into JSON by WriteValue or into plain text by TextOf.
 */
#include "internal/utils/log.h"

#include <fmt/format.h>

#include <map>

#include "pkg/mfmt/quote.h"
#include "pkg/mfmt/value.h"
#include "pkg/mjson/writer.h"

namespace vellicor::utils {

namespace {

struct TextOf {
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(int64_t v) const { return std::to_string(v); }
  std::string operator()(uint64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return mfmt::V(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const std::vector<std::string>& v) const { return mfmt::V(v); }
  std::string operator()(mtime::Duration v) const { return v.String(); }
  std::string operator()(mtime::TimePoint v) const {
    return mtime::Time::FromTimePoint(v).String();
  }
};

// Writes one field value; durations and points in time as their text.
void WriteValue(mjson::Writer& w, const LogItem::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          w.BeginArray();
          for (const auto& s : x) w.String(s);
          w.EndArray();
        } else {
          // Only Duration and TimePoint get here. A type added to the variant would land here too
          // and be written as its text, unless it gets a branch of its own.
          w.String(TextOf{}(x));
        }
      },
      v);
}

}  // namespace

std::string LogItem::Text() const { return std::visit(TextOf{}, value_); }

std::string EncodeLogLine(std::string_view msg, const merrors::Error& err,
                          const std::vector<LogItem>& keyvalues, mtime::TimePoint now) {
  std::map<std::string, LogItem::Value> fields;
  // An odd count leaves a key without a value, so no pairs are formed: the whole list becomes the
  // text of one field, and a "ts" in it does not replace the time.
  if (keyvalues.size() % 2 != 0) {
    std::string list = "[";
    for (size_t i = 0; i < keyvalues.size(); ++i) {
      if (i) list += ' ';
      list += keyvalues[i].Text();
    }
    list += ']';
    fields["keyvalues"] = fmt::format(
        "programmer error; keyvalues len should be even: len(keyvalues)=={} keyvalues=={}",
        keyvalues.size(), list);
  } else {
    for (size_t i = 0; i < keyvalues.size(); i += 2) {
      std::string key = keyvalues[i].Text();
      const auto& value = keyvalues[i + 1].value();
      // The type is tested along with the key, because std::get throws when the variant holds
      // another type.
      if (key == "ts" && std::holds_alternative<mtime::TimePoint>(value)) {
        now = std::get<mtime::TimePoint>(value);
        continue;
      }
      fields[std::move(key)] = value;
    }
  }

  // floor rounds towards the past even before 1970: -0.5 s gives -1, where a duration_cast would
  // give 0.
  const int64_t sec = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  std::string line = "{\"level\":";
  line += err ? "\"error\"" : "\"info\"";
  line += ",\"ts\":";
  line += mfmt::Quote(mtime::Time::FromUnix(sec, 0).String());
  line += ",\"msg\":";
  line += mfmt::Quote(msg);
  if (err) {
    line += ",\"error\":";
    line += mfmt::Quote(err.Text());
  }

  mjson::Writer w;
  w.SortedObject(fields, [](mjson::Writer& w, const LogItem::Value& v) { WriteValue(w, v); });
  auto object = w.Finish();
  // The fields are encoded apart from the line, so a value that fails costs the fields but not the
  // level, time, message and error already written.
  if (!object) {
    line += ",\"encoding_error\":";
    line += mfmt::Quote(object.error().Text());
    line += '}';
  } else if (*object == "{}") {
    // Without this case an empty map would leave a comma before the closing brace.
    line += '}';
  } else {
    line += ',';
    // Skips the object's opening brace and lets its closing brace end the record: {"a":1} puts
    // "a":1} after the comma.
    line.append(*object, 1);
  }
  line += '\n';
  return line;
}

void Log(mlog::Output& out, std::string_view msg, const merrors::Error& err,
         const std::vector<LogItem>& keyvalues) {
  out.Write(EncodeLogLine(
      msg, err, keyvalues,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
}

void Log(mlog::Output& out, std::string_view msg, const merrors::Error& err,
         std::initializer_list<LogItem> keyvalues) {
  Log(out, msg, err, std::vector<LogItem>(keyvalues));
}

}  // namespace vellicor::utils
