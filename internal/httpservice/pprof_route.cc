// GET /debug/pprof/*name: the process's runtime profiles over HTTP, from pkg/mpprof.
#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>

#include "internal/httpservice/body_io.h"
#include "internal/httpservice/service.h"
#include "pkg/mpprof/mpprof.h"
#include "pkg/mstrings/html.h"

namespace vellicor::httpservice {
namespace {

constexpr int64_t kDefaultProfileSeconds = 30;
// The limit for the one body this route reads, that of a POST to "symbol": 1 << 20 is 1048576
// bytes.
constexpr size_t kMaxSymbolBody = 1 << 20;

// The first value of `key` in a query; numbers and hexadecimal addresses need no unescaping.
std::string_view QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop after this pair. For
    // "a=1&debug=2" the first pass leaves "debug=2" and the second leaves nothing.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      // A bare key such as "debug" ends the search with an empty value, so QueryInt treats it like
      // a missing key, even if a later pair gives it a number.
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return {};
}

int64_t QueryInt(std::string_view query, std::string_view key, int64_t fallback) {
  const std::string_view text = QueryValue(query, key);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number that fits int64_t: "5" gives 5 and "-1" gives -1, but "5s",
  // "+5", an empty value or one out of range gives the fallback.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return v;
}

void Plain(mhttp::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type, such as HTML, from the text itself.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.WriteString(text);
}

void Download(mhttp::ResponseWriter& w, std::string_view name, std::string_view data) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  w.WriteHeader(200);
  w.WriteString(data);
}

std::string IndexPage() {
  std::string rows;
  for (const mpprof::Profile& p : mpprof::Profiles()) {
    // One escaped string serves both the quoted href and the link text, so markup characters in a
    // name can't break the row.
    const std::string name = mstrings::HTMLEscape(p.name);
    rows += fmt::format("<tr><td align=right>{}<td><a href=\"{}?debug=1\">{}</a>\n", p.count, name,
                        name);
  }
  // The links are relative: from /debug/pprof/ the link "profile" leads to /debug/pprof/profile,
  // but without the trailing slash it would lead to /debug/profile.
  return fmt::format(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline\">cmdline</a><br>\n"
      "<a href=\"profile\">profile</a> [will download profile data]<br>\n"
      "<a href=\"symbol\">symbol</a><br>\n"
      "<a href=\"trace\">trace</a> [will download trace data]<br>\n"
      "<br>\nprofiles:<br>\n<table>\n{}</table>\n<br>\n"
      "<a href=\"threads?debug=2\">full stack dump of all threads</a><br>\n"
      "</body>\n</html>\n",
      rows);
}

}  // namespace

// The handler keeps a reference to the clock, not a copy, so the clock must outlive every copy of
// the handler.
Handle RouteDebugPProfWith(mconc::Clock& clock) {
  return [&clock](mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
    std::string symbol_body;
    std::string_view name = ps.ByName("name");
    while (name.starts_with('/')) name.remove_prefix(1);
    while (name.ends_with('/')) name.remove_suffix(1);
    if (name == "symbol" && r.method == "POST") {
      // This has to come before the Close below, which is done for every name. A failed read
      // becomes an empty body, not an error reply.
      symbol_body = ReadBodyUpTo(r, kMaxSymbolBody).value_or("");
    }
    if (r.body) r.body->Close();
    r.header.Set(kStreamHeader, "meta");

    if (name.empty()) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.WriteString(IndexPage());
    } else if (name == "cmdline") {
      auto text = mpprof::Cmdline();
      if (!text) return Plain(w, 500, text.error().Text() + "\n");
      Plain(w, 200, *text);
    } else if (name == "symbol") {
      Plain(w, 200, mpprof::Symbols(r.method == "POST" ? symbol_body : r.raw_query));
    } else if (name == "profile") {
      int64_t seconds = QueryInt(r.raw_query, "seconds", kDefaultProfileSeconds);
      // QueryInt has already turned a missing or malformed value into 30; this does the same for
      // numbers that parse but make no duration, such as 0 or -3.
      if (seconds <= 0) seconds = kDefaultProfileSeconds;
      auto profile = mpprof::CPUProfile(clock, std::chrono::seconds(seconds));
      if (!profile) {
        return Plain(w, 500, "Could not enable CPU profiling: " + profile.error().Text() + "\n");
      }
      Download(w, "profile", *profile);
    } else if (name == "trace") {
      // An execution trace records the runtime's own scheduling events; this process has no
      // runtime scheduler to trace.
      Plain(w, 501, "execution trace is not available in this agent\n");
    } else {
      const int64_t debug = QueryInt(r.raw_query, "debug", 0);
      auto profile = mpprof::WriteProfile(name, static_cast<int>(debug));
      if (!profile) {
        // A name the profiler doesn't know is the caller's mistake and gives 404; other failures
        // give 500.
        const bool unknown = merrors::Is(profile.error(), mpprof::ErrUnknownProfile);
        return Plain(w, unknown ? 404 : 500, profile.error().Text() + "\n");
      }
      if (debug != 0) return Plain(w, 200, *profile);
      Download(w, name, *profile);
    }
  };
}

void RouteDebugPProf(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  // Built once, on the first request, and shared by the later ones.
  static const Handle handle = RouteDebugPProfWith(mconc::RealClock());
  handle(w, r, ps);
}

}  // namespace vellicor::httpservice
