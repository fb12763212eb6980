// The reader of the persisted metrics file: the throughput totals and the exposition text the
// previous agent process wrote last, restored so that counts continue across restarts.
//
// A damaged or hostile file must never stop the agent: every failure is logged and ends or skips
// what it concerns, and families that conflict with what is registered are skipped.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "pkg/i15n/exposition.h"
#include "pkg/i15n/standard.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mlog/encode.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::i15n::internal {
namespace {

constexpr std::string_view kHeader = "# persisted throughput\n";

// Reads up to and including the next line feed; nullopt at the end of the file, leaving an
// unterminated rest unread.
std::optional<std::string> ReadLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (in.eof()) return std::nullopt;  // no line feed: the line is not complete
  line.push_back('\n');
  return line;
}

std::string ParseUintError(std::string_view text, bool range) {
  return mfmt::Quote(text) + (range ? " is outside the unsigned 64-bit integer range"
                                    : " is not an unsigned decimal integer");
}

// Unsigned decimal that fits in 64 bits; the error names the text and what is wrong with it.
merrors::Result<uint64_t> ParseUint(std::string_view text) {
  auto v = mstrings::ParseInt<uint64_t>(text);
  if (!v) {
    return merrors::Fail(
        merrors::New(ParseUintError(text, v.error() == mstrings::ParseError::kRange)));
  }
  return *v;
}

void AppendLabels(std::string& out, const std::vector<LabelPair>& labels) {
  out.append("\"label\":[");
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"name\":");
    mlog::AppendJsonString(out, labels[i].name);
    out.append(",\"value\":");
    mlog::AppendJsonString(out, labels[i].value);
    out.push_back('}');
  }
  out.append("],");
}

std::string MetricJson(MetricType type, const Metric& m) {
  std::string out = "{";
  if (!m.labels.empty()) AppendLabels(out, m.labels);
  switch (type) {
    case MetricType::kCounter:
    case MetricType::kGauge:
    case MetricType::kUntyped:
      out.push_back('"');
      out.append(TypeName(type));
      out.append("\":{\"value\":");
      mlog::AppendFloat(out, m.value);
      out.push_back('}');
      break;
    case MetricType::kSummary:
    case MetricType::kHistogram:
      out.push_back('"');
      out.append(TypeName(type));
      out.append("\":{\"sample_count\":");
      out.append(std::to_string(m.sample_count));
      out.append(",\"sample_sum\":");
      mlog::AppendFloat(out, m.sample_sum);
      out.push_back('}');
      break;
  }
  if (m.timestamp_ms) out.append(",\"timestamp_ms\":" + std::to_string(*m.timestamp_ms));
  out.push_back('}');
  return out;
}

// The family as a JSON object: name, help, type (the exposition data model's number) and
// metrics.
std::string FamilyJson(const MetricFamily& f) {
  std::string out = "{\"name\":";
  mlog::AppendJsonString(out, f.name);
  if (!f.help.empty()) {
    out.append(",\"help\":");
    mlog::AppendJsonString(out, f.help);
  }
  out.append(",\"type\":" + std::to_string(static_cast<int>(f.type)) + ",\"metric\":[");
  for (size_t i = 0; i < f.metrics.size(); ++i) {
    if (i) out.push_back(',');
    out.append(MetricJson(f.type, f.metrics[i]));
  }
  out.append("]}");
  return out;
}

Labels LabelMap(const Metric& m) {
  Labels l;
  for (const LabelPair& p : m.labels) l[p.name] = p.value;
  return l;
}

class Restorer {
 public:
  Restorer(StandardInstrumentation& inst, const std::string& path)
      : inst_(inst),
        log_(inst.Logger().With(mlog::String("component", "instrumentation"),
                                mlog::String("path", path))) {}

  void Run(std::istream& in) {
    auto first = ReadLine(in);
    if (!first) return ReadError();
    if (*first != kHeader) {
      log_.Error("could not read persisted metrics", mlog::String("actual line", *first),
                 mlog::String("expected line", kHeader),
                 mlog::String("error", "first line was invalid"));
      return;
    }
    for (;;) {
      auto line = ReadLine(in);
      if (!line) return ReadError();
      if (*line == "\n") break;
      if (!Throughput(*line)) return;
    }
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A torn last line must not be read as a shorter number.
    rest.erase(rest.rfind('\n') == std::string::npos ? 0 : rest.rfind('\n') + 1);
    auto families = ParseText(rest);
    if (!families) {
      log_.Error("could not read persisted metrics", mlog::Err(families.error()));
      return;
    }
    for (const MetricFamily& f : *families) Family(f);
  }

 private:
  void ReadError() { log_.Error("r.ReadBytes error", mlog::Err(merrors::ErrEOF)); }

  // One throughput line; false when the reading must end.
  bool Throughput(const std::string& line) {
    std::vector<std::string_view> parts;
    std::string_view body(line.data(), line.size() - 1);
    for (size_t start = 0;;) {
      const size_t blank = body.find(' ', start);
      parts.push_back(body.substr(start, blank - start));
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
    if (parts.size() != 5) {
      log_.Error("could not read persisted metrics",
                 mlog::String("error", "weird persisted throughput line " + mfmt::Quote(line)));
      return false;
    }
    auto count = ParseUint(parts[3]);
    if (!count) {
      log_.Error("could not read persisted metrics", mlog::String("parts[3]", parts[3]),
                 mlog::Err(count.error()));
      return false;
    }
    auto ns = ParseUint(parts[4]);
    if (!ns) {
      log_.Error("could not read persisted metrics", mlog::String("parts[4]", parts[4]),
                 mlog::Err(ns.error()));
      return false;
    }
    auto t = inst_.RestoreThroughput(std::string(parts[1]), std::string(parts[2]));
    if (!t) {
      log_.Warn("persisted throughput skipped: it conflicts with a registered metric",
                mlog::String("throughput", line.substr(0, line.size() - 1)), mlog::Err(t.error()));
      return true;
    }
    (*t)->Add(*count, *ns);
    return true;
  }

  void Family(const MetricFamily& f) {
    const std::string prefix = inst_.Namespace() + "_";
    std::string component, name;
    if (f.name.starts_with(prefix)) {
      const std::string rest = f.name.substr(prefix.size());
      if (const size_t us = rest.find('_'); us != std::string::npos) {
        component = rest.substr(0, us);
        name = rest.substr(us + 1);
      }
    }
    if (component.empty() || component == "sys" || name.empty()) return;
    const mlog::Logger log =
        log_.With(mlog::String("metric_name", component + "_" + name),
                  mlog::String("metric_component", component), mlog::String("metric_name", name));
    if (f.type == MetricType::kCounter) {
      for (const Metric& m : f.metrics) {
        if (m.value < 0 || std::isnan(m.value)) {
          // The counter would refuse it and stop the process; the family is not trustworthy.
          log.Warn("persisted metric family skipped: counter value is not a count",
                   mlog::Float("value", m.value));
          return;
        }
      }
    }
    for (const Metric& m : f.metrics) {
      if (!Metric1(log, f, m, component, name)) break;
    }
    for (const auto& t : inst_.Throughputs()) t->Add(0, 0);
  }

  // One metric of a family; false when the rest of the family must be skipped.
  bool Metric1(const mlog::Logger& log, const MetricFamily& f, const Metric& m,
               const std::string& component, const std::string& name) {
    const auto conflict = [&](const merrors::Error& err) {
      log.Warn("persisted metric family skipped: it conflicts with a registered metric",
               mlog::Err(err));
      return false;
    };
    switch (f.type) {
      case MetricType::kSummary:
      case MetricType::kHistogram:
        return true;
      case MetricType::kGauge: {
        if (!m.labels.empty()) {
          log.Warn("unsure what to do with this metric", mlog::Json("fam", FamilyJson(f)),
                   mlog::Json("metric", MetricJson(f.type, m)));
          return true;
        }
        auto g = inst_.RestoreGauge(component, name);
        if (!g) return conflict(g.error());
        (*g)->Set(m.value);
        (*g)->RollingRead();
        return true;
      }
      case MetricType::kCounter: {
        if (m.labels.empty()) {
          auto c = inst_.RestoreCounter(component, name);
          if (!c) return conflict(c.error());
          (*c)->Add(m.value);
          (*c)->RollingRead();
          return true;
        }
        std::vector<std::string> names;
        for (const LabelPair& l : m.labels) names.push_back(l.name);
        auto family = inst_.RestoreCounters(component, name, names);
        if (!family) return conflict(family.error());
        const auto& have = (*family)->metric()->label_names();
        if (std::set(have.begin(), have.end()) != std::set(names.begin(), names.end())) {
          log.Warn("persisted metric skipped: its labels differ from its family's",
                   mlog::Json("metric", MetricJson(f.type, m)));
          return true;
        }
        // A label value the family refuses (text that is not UTF-8) skips that metric: the
        // handle's own look-up would end the process on it.
        auto child = (*family)->metric()->GetMetricWith(LabelMap(m));
        if (!child) {
          log.Warn("persisted metric skipped: its labels cannot be used", mlog::Err(child.error()));
          return true;
        }
        (*child)->Add(m.value);
        return true;
      }
      case MetricType::kUntyped:
        log.Warn("unknown metric type", mlog::Json("data", FamilyJson(f)));
        return true;
    }
    return true;
  }

  StandardInstrumentation& inst_;
  const mlog::Logger log_;
};

}  // namespace

void RestorePersisted(StandardInstrumentation& inst, const std::string& path) {
  if (path.empty()) return;
  const auto log = [&] {
    return inst.Logger().With(mlog::String("component", "instrumentation"),
                              mlog::String("path", path));
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    if (err != ENOENT)
      log().Error("os.Open error", mlog::Err(merrors::SysError("open", path, err)));
    return;
  }
  std::string content;
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  const int read_err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_err != 0) {
    log().Error("r.ReadBytes error", mlog::Err(merrors::SysError("read", path, read_err)));
    return;
  }
  std::istringstream in(std::move(content));
  Restorer(inst, path).Run(in);
}

}  // namespace vellicor::i15n::internal
