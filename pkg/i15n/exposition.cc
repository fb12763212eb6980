/*
 * Writes metric families as Prometheus text and reads such text back. Writing is one pass that
 * appends to a single string, where a summary or histogram spreads over several sample lines that
 * repeat the metric's own labels. Reading goes line by line through a forward cursor and gathers
 * state per family name, which is why a TYPE line has to precede the samples it governs. The line
 * functions report success as an empty string; the first non-empty one ends the parse with its
 * line number, and the families read so far are not returned.
 */
#include "pkg/i15n/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "pkg/mfmt/number.h"

namespace vellicor::i15n {
namespace {

void AppendFloat(std::string& out, double v) {
  if (v == 0) {
    out.push_back('0');  // also for -0, which reads back as the same value
    return;
  }
  out.append(mfmt::G(v));
}

// A raw line feed would split the line in two and a lone backslash would read as the start of an
// escape, so both are escaped everywhere. The double quote matters just in label values, which
// stand between quotes; help text runs to the end of its line and keeps its quotes, which suits
// the parser, since it rejects an escaped quote there.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (quote && c == '"') {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

// One sample line: name, labels (plus an extra label such as "le"), value, timestamp.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix, const Metric& m,
                  std::string_view extra_name, const std::string* extra_value,
                  const std::string& value) {
  out.append(name);
  out.append(suffix);
  // The extra label is passed as a pointer so that null, meaning none, differs from an empty
  // value. Without labels of either sort the braces are left out too, as in "h_sum 4".
  if (!m.labels.empty() || extra_value != nullptr) {
    out.push_back('{');
    bool first = true;
    const auto label = [&](std::string_view n, std::string_view v) {
      if (!first) out.push_back(',');
      first = false;
      out.append(n);
      out.append("=\"");
      AppendEscaped(out, v, true);
      out.push_back('"');
    };
    for (const LabelPair& l : m.labels) label(l.name, l.value);
    if (extra_value != nullptr) label(extra_name, *extra_value);
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value);
  if (m.timestamp_ms) {
    out.push_back(' ');
    out.append(std::to_string(*m.timestamp_ms));
  }
  out.push_back('\n');
}

std::string FloatText(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

}  // namespace

std::string RenderText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out.append("# HELP ");
    out.append(f.name);
    out.push_back(' ');
    AppendEscaped(out, f.help, false);
    out.append("\n# TYPE ");
    out.append(f.name);
    out.push_back(' ');
    out.append(TypeName(f.type));
    out.push_back('\n');
    for (const Metric& m : f.metrics) {
      switch (f.type) {
        case MetricType::kCounter:
        case MetricType::kGauge:
        case MetricType::kUntyped:
          AppendSample(out, f.name, "", m, "", nullptr, FloatText(m.value));
          break;
        case MetricType::kSummary:
          for (const Quantile& q : m.quantiles) {
            const std::string qs = FloatText(q.quantile);
            AppendSample(out, f.name, "", m, "quantile", &qs, FloatText(q.value));
          }
          AppendSample(out, f.name, "_sum", m, "", nullptr, FloatText(m.sample_sum));
          AppendSample(out, f.name, "_count", m, "", nullptr, std::to_string(m.sample_count));
          break;
        case MetricType::kHistogram: {
          for (const Bucket& b : m.buckets) {
            const std::string le = FloatText(b.upper_bound);
            AppendSample(out, f.name, "_bucket", m, "le", &le, std::to_string(b.cumulative_count));
          }
          // The empty test has to come first, since back() on an empty vector is undefined. With a
          // single bucket {2, 1} and a sample_count of 3 the lines are le="2" 1 and then le="+Inf"
          // 3, because the infinite bucket holds every observation.
          if (m.buckets.empty() || !std::isinf(m.buckets.back().upper_bound)) {
            const std::string inf = "+Inf";
            AppendSample(out, f.name, "_bucket", m, "le", &inf, std::to_string(m.sample_count));
          }
          AppendSample(out, f.name, "_sum", m, "", nullptr, FloatText(m.sample_sum));
          AppendSample(out, f.name, "_count", m, "", nullptr, std::to_string(m.sample_count));
          break;
        }
      }
    }
  }
  return out;
}

merrors::Result<std::string> RenderRegistry(const Registry& registry) {
  auto families = registry.Gather();
  // No text is rendered from a failed gathering; the caller gets its error.
  if (!families) return merrors::Fail(families.error());
  return RenderText(*families);
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `first` refuses a leading digit, and `colon` admits ':' for metric names but not for label
// names.
bool NameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

// Reads the whole of `s` or fails, leaving *out untouched on failure. std::from_chars takes no
// leading '+' but does take a '-', so the sign is removed by hand first and a second one is
// refused; otherwise "+-1" would pass as -1. It also reads "Inf" and "NaN" in any letter case, so
// "+Inf" loses its sign and yields infinity.
bool ParseFloatText(std::string_view s, double* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ptr != s.data() + s.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Like strtod: overflow is an infinity, underflow zero.
    v = std::abs(v) > 1 ? HUGE_VAL : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

// A line cursor.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool End() const { return i >= s.size(); }
  char Peek() const { return s[i]; }
  void SkipBlanks() {
    while (!End() && IsBlank(s[i])) ++i;
  }
  // Gives an empty view and does not move when no name starts here, which the callers test as the
  // error case. The comparison with `start` marks the first character: "a1" is taken whole, "1a"
  // not at all.
  std::string_view Name(bool colon) {
    const size_t start = i;
    while (!End() && NameChar(s[i], i == start, colon)) ++i;
    return s.substr(start, i - start);
  }
  std::string_view Token() {
    const size_t start = i;
    while (!End() && !IsBlank(s[i])) ++i;
    return s.substr(start, i - start);
  }
};

// Orders label lists pair by pair, name before value; a list sorts before a longer one that begins
// with it, so the empty list comes first.
struct LabelsLess {
  bool operator()(const std::vector<LabelPair>& a, const std::vector<LabelPair>& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](const LabelPair& x, const LabelPair& y) {
          return std::tie(x.name, x.value) < std::tie(y.name, y.value);
        });
  }
};

// What is known of one family while the text is read. `grouped` holds indexes rather than pointers
// because the metrics vector may move its elements when it grows. The flags serve to refuse
// repeated or late comment lines.
struct FamilyState {
  MetricFamily family;
  bool has_help = false, has_type = false, has_samples = false;
  // label signature -> metric index, for summaries and histograms
  std::map<std::vector<LabelPair>, size_t, LabelsLess> grouped;
};

class Parser {
 public:
  merrors::Result<std::vector<MetricFamily>> Run(std::string_view text) {
    size_t line_no = 0;
    while (!text.empty()) {
      // Blank lines count as well, so the number in an error matches what an editor shows.
      ++line_no;
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (std::string err = Line(line); !err.empty()) {
        return merrors::Fail(
            merrors::Errorf("text format parsing error in line {}: {}", line_no, err));
      }
    }
    std::vector<MetricFamily> out;
    // The map is ordered by name, which gives the ascending result. A family known from HELP or
    // TYPE alone has no metrics and is dropped here.
    for (auto& [name, st] : families_) {
      if (!st.family.metrics.empty()) out.push_back(std::move(st.family));
    }
    return out;
  }

 private:
  // Finds or creates the family. The reference stays valid while others are added, since std::map
  // does not move its nodes.
  FamilyState& Family(std::string_view name) {
    auto it = families_.find(name);
    if (it == families_.end()) {
      it = families_.emplace(std::string(name), FamilyState{}).first;
      it->second.family.name = std::string(name);
    }
    return it->second;
  }

  std::string Line(std::string_view line) {
    Cursor c{line};
    c.SkipBlanks();
    if (c.End()) return {};
    if (c.Peek() == '#') return Comment(c);
    return Sample(c);
  }

  // Acts on HELP and TYPE and ignores the rest, so "# a free comment" is accepted. The name must
  // end at a blank or at the end of the line; "# TYPE a-b gauge" fails because the name stops at
  // '-'.
  std::string Comment(Cursor& c) {
    ++c.i;
    c.SkipBlanks();
    const std::string_view word = c.Token();
    if (word != "HELP" && word != "TYPE") return {};
    c.SkipBlanks();
    const std::string_view name = c.Name(true);
    if (name.empty() || (!c.End() && !IsBlank(c.Peek()))) return "invalid metric name in comment";
    FamilyState& st = Family(name);
    c.SkipBlanks();
    if (word == "HELP") {
      if (st.has_help) return "second HELP line for metric name \"" + std::string(name) + "\"";
      std::string help;
      // Blanks before the text have been skipped, while those at its end stay part of it. A
      // backslash may be followed only by 'n' or another backslash.
      for (; !c.End(); ++c.i) {
        char ch = c.Peek();
        if (ch == '\\') {
          if (++c.i >= c.s.size()) return "invalid escape sequence";
          ch = c.Peek();
          if (ch == 'n') {
            ch = '\n';
          } else if (ch != '\\') {
            return std::string("invalid escape sequence '\\") + ch + "'";
          }
        }
        help.push_back(ch);
      }
      st.family.help = std::move(help);
      st.has_help = true;
      return {};
    }
    // The type decides how a sample is filed, so it cannot change once samples have come. HELP has
    // no such limit and may follow them.
    if (st.has_type || st.has_samples) {
      return "second TYPE line for metric name \"" + std::string(name) +
             "\", or TYPE reported after samples";
    }
    const std::string_view type = c.Token();
    static const std::map<std::string_view, MetricType> kTypes = {
        {"counter", MetricType::kCounter},     {"gauge", MetricType::kGauge},
        {"summary", MetricType::kSummary},     {"untyped", MetricType::kUntyped},
        {"histogram", MetricType::kHistogram},
    };
    auto t = kTypes.find(type);
    if (t == kTypes.end()) return "unknown metric type \"" + std::string(type) + "\"";
    c.SkipBlanks();
    if (!c.End()) return "spurious text after metric type";
    st.family.type = t->second;
    st.has_type = true;
    return {};
  }

  // Starts with the cursor on '{' and on success leaves it just past '}'. Pairs are kept in
  // written order. A comma may be followed directly by '}', so {a="1",} is valid, but {,} fails
  // for want of a name.
  std::string Labels(Cursor& c, std::vector<LabelPair>& labels) {
    ++c.i;  // '{'
    std::set<std::string_view> seen;
    for (;;) {
      c.SkipBlanks();
      if (c.End()) return "unexpected end of label set";
      if (c.Peek() == '}') {
        ++c.i;
        return {};
      }
      const std::string_view name = c.Name(false);
      if (name.empty()) return "invalid label name";
      if (!seen.insert(name).second) {
        return "duplicate label name \"" + std::string(name) + "\"";
      }
      c.SkipBlanks();
      if (c.End() || c.Peek() != '=') return "expected '=' after label name";
      ++c.i;
      c.SkipBlanks();
      if (c.End() || c.Peek() != '"') return "expected '\"' at start of label value";
      ++c.i;
      std::string value;
      for (;;) {
        if (c.End()) return "unterminated label value";
        char ch = c.Peek();
        ++c.i;
        if (ch == '"') break;
        if (ch == '\\') {
          if (c.End()) return "invalid escape sequence";
          ch = c.Peek();
          ++c.i;
          if (ch == 'n') {
            ch = '\n';
          } else if (ch != '\\' && ch != '"') {
            return std::string("invalid escape sequence '\\") + ch + "'";
          }
        }
        value.push_back(ch);
      }
      labels.push_back({std::string(name), std::move(value)});
      c.SkipBlanks();
      if (c.End()) return "unexpected end of label set";
      if (c.Peek() == ',') {
        ++c.i;
      } else if (c.Peek() != '}') {
        return "unexpected character after label value";
      }
    }
  }

  // The family a sample named `name` belongs to, and the suffix it carries for that family.
  FamilyState& Owner(std::string_view name, std::string_view* suffix) {
    // A suffix counts only when the name without it is a known family of a fitting type. With "#
    // TYPE h histogram" read, "h_count" goes to h with the suffix "_count"; without it, "h_count"
    // becomes a family of its own. A summary has no buckets, so "_bucket" never leads to one.
    for (std::string_view sfx : {"_bucket", "_sum", "_count"}) {
      if (!name.ends_with(sfx)) continue;
      auto it = families_.find(name.substr(0, name.size() - sfx.size()));
      if (it == families_.end()) continue;
      const MetricType t = it->second.family.type;
      if (t == MetricType::kHistogram || (t == MetricType::kSummary && sfx != "_bucket")) {
        *suffix = sfx;
        return it->second;
      }
    }
    *suffix = {};
    return Family(name);
  }

  std::string Sample(Cursor& c) {
    const std::string_view name = c.Name(true);
    if (name.empty()) return "invalid metric name";
    std::vector<LabelPair> labels;
    if (!c.End() && c.Peek() == '{') {
      if (std::string err = Labels(c, labels); !err.empty()) return err;
    }
    if (c.End() || !IsBlank(c.Peek())) return "expected a blank before the sample value";
    c.SkipBlanks();
    const std::string_view value_text = c.Token();
    double value = 0;
    if (!ParseFloatText(value_text, &value)) {
      return "expected float as value, got \"" + std::string(value_text) + "\"";
    }
    c.SkipBlanks();
    std::optional<int64_t> ts;
    if (!c.End()) {
      const std::string_view ts_text = c.Token();
      int64_t t = 0;
      auto [p, ec] = std::from_chars(ts_text.data(), ts_text.data() + ts_text.size(), t);
      if (ec != std::errc() || p != ts_text.data() + ts_text.size()) {
        return "expected integer as timestamp, got \"" + std::string(ts_text) + "\"";
      }
      ts = t;
      c.SkipBlanks();
      if (!c.End()) return "spurious string after timestamp";
    }

    std::string_view suffix;
    FamilyState& st = Owner(name, &suffix);
    st.has_samples = true;
    MetricFamily& f = st.family;
    // Here every sample is a metric of its own, and "le" and "quantile" are ordinary labels. A
    // family without a TYPE line takes this path as well.
    if (f.type != MetricType::kSummary && f.type != MetricType::kHistogram) {
      Metric m;
      m.labels = std::move(labels);
      m.value = value;
      m.timestamp_ms = ts;
      f.metrics.push_back(std::move(m));
      return {};
    }
    const std::string_view special = f.type == MetricType::kSummary ? "quantile" : "le";
    std::optional<double> bound;
    std::vector<LabelPair> rest;
    // Splits off the label that tells the lines of one metric apart. For
    // h_bucket{path="/x",le="1"} the rest is {path="/x"}, the same key as for h_sum{path="/x"}, so
    // both fill one metric.
    for (LabelPair& l : labels) {
      if (l.name != special) {
        rest.push_back(std::move(l));
        continue;
      }
      double b = 0;
      if (!ParseFloatText(l.value, &b)) {
        return "expected float as value for '" + std::string(special) + "' label";
      }
      bound = b;
    }
    auto it = st.grouped.find(rest);
    if (it == st.grouped.end()) {
      Metric m;
      m.labels = rest;
      f.metrics.push_back(std::move(m));
      it = st.grouped.emplace(std::move(rest), f.metrics.size() - 1).first;
    }
    Metric& m = f.metrics[it->second];
    // A later line's timestamp replaces an earlier one; a line without one leaves it as it is.
    if (ts) m.timestamp_ms = ts;
    if (suffix == "_sum") {
      m.sample_sum = value;
    } else if (suffix == "_count") {
      // Written as a negation so that NaN, for which value >= 0 is false, is refused too; 2.5
      // fails the floor test.
      if (!(value >= 0) || value != std::floor(value)) {
        return "expected an unsigned integer as count, got \"" + std::string(value_text) + "\"";
      }
      m.sample_count = static_cast<uint64_t>(value);
    } else if (!bound) {
      return "missing '" + std::string(special) + "' label for metric \"" + std::string(name) +
             "\"";
    } else if (f.type == MetricType::kSummary) {
      m.quantiles.push_back({*bound, value});
    } else {
      if (!(value >= 0) || value != std::floor(value)) {
        return "expected an unsigned integer as bucket count, got \"" + std::string(value_text) +
               "\"";
      }
      m.buckets.push_back({*bound, static_cast<uint64_t>(value)});
    }
    return {};
  }

  std::map<std::string, FamilyState, std::less<>> families_;
};

}  // namespace

merrors::Result<std::vector<MetricFamily>> ParseText(std::string_view text) {
  return Parser().Run(text);
}

}  // namespace vellicor::i15n
