/*
 * Turns a finished exchange into a masked log line and a counter call. The client and server entry
 * points take the same path: Skip asks whether the line's level is enabled and, if not, counts the
 * exchange and ends there. Otherwise the target and both header sets are rendered into masked
 * local strings, their fields follow the caller's own, and Finish writes the line and counts. An
 * exchange is therefore counted once whichever way it goes. Signing values inside URLs are masked
 * by mlog, while whole headers and encoded links are replaced here.
 */
#include "pkg/mhttp/request_logger.h"

#include <array>
#include <vector>

#include "pkg/mhttp/uniform.h"
#include "pkg/mlog/encode.h"

namespace vellicor::mhttp {

namespace {

// Replaces whole header values and encoded links. The mask inside query strings is written by
// mlog::MaskSigningValues, so a change of this text does not reach those.
constexpr std::string_view kMask = "NO-SIR";

// The agent's storage transfer routes carry a whole signed storage link, base64url-encoded,
// after their project and digest segments.
constexpr std::array<std::string_view, 3> kTransferRoutes = {
    "/agent-download-sha256/", "/agent-upload/", "/agent-upload-sha256/"};

// Names are compared byte for byte, so an entry must have the spelling under which Header holds
// the name; "X-Agent-JWT" here would not match "X-Agent-Jwt".
constexpr std::array<std::string_view, 5> kRedactedHeaders = {
    "Authorization", "Cookie", "Proxy-Authorization", "Set-Cookie", "X-Agent-Jwt"};

bool Redacted(std::string_view name) {
  for (std::string_view r : kRedactedHeaders) {
    if (name == r) return true;
  }
  return false;
}

// A Location value is a URL and may carry a signature in its query, so it is redacted where other
// values are written as they are.
void AppendValue(std::string& out, std::string_view name, const std::string& value) {
  if (name == "Location") {
    mlog::AppendJsonString(out, RedactURL(value));
  } else {
    mlog::AppendJsonString(out, value);
  }
}

class StandardLogger : public Logger {
 public:
  StandardLogger(mlog::Logger logger, std::string message, CounterInc counter_inc)
      : logger_(std::move(logger)),
        message_(std::move(message)),
        counter_inc_(std::move(counter_inc)) {}

  void LogFromClient(const Request& req, const Response& resp, mconc::Duration elapsed_header,
                     mconc::Duration elapsed, const merrors::Error& err,
                     std::span<const mlog::Field> fields) const override {
    // Skip has already counted the exchange when it returns true, so nothing may count it again on
    // this path.
    if (Skip(err, resp.status_code, req.method)) return;
    std::vector<mlog::Field> line(fields.begin(), fields.end());
    std::string target = RedactTarget(req.Target());
    std::string request_header = HeaderLogJson(req.header);
    std::string response_header = HeaderLogJson(resp.header);
    AppendCommon(line, req, target, resp.status_code, elapsed_header, elapsed, request_header,
                 response_header);
    // On the client side the request body is what was sent, hence "bytes_out"; LogFromServer uses
    // the two names the other way round. The cast gives null for a missing body or one of another
    // type, and the field is then left out.
    if (auto* b = dynamic_cast<const Body*>(req.body.get())) {
      line.push_back(mlog::Int("bytes_out", b->ByteCount()));
    }
    if (auto* b = dynamic_cast<const Body*>(resp.body.get())) {
      line.push_back(mlog::Int("bytes_in", b->ByteCount()));
    }
    Finish(line, err, resp.status_code, req.method);
  }

  void LogFromServer(ResponseWriter& w, const Request& req, int status,
                     mconc::Duration elapsed_header, mconc::Duration elapsed,
                     const merrors::Error& err,
                     std::span<const mlog::Field> fields) const override {
    if (Skip(err, status, req.method)) return;
    std::vector<mlog::Field> line(fields.begin(), fields.end());
    std::string target = RedactTarget(req.Target());
    std::string request_header = HeaderLogJson(req.header);
    std::string response_header = HeaderLogJson(w.Header());
    AppendCommon(line, req, target, status, elapsed_header, elapsed, request_header,
                 response_header);
    if (auto* b = dynamic_cast<const Body*>(req.body.get())) {
      line.push_back(mlog::Int("bytes_in", b->ByteCount()));
    }
    // The pointer form of the cast gives null for a writer that does not count, where a reference
    // cast would throw.
    if (auto* cw = dynamic_cast<const CountingResponseWriter*>(&w)) {
      line.push_back(mlog::Int("bytes_out", cw->ByteCount()));
    }
    Finish(line, err, status, req.method);
  }

 private:
  // The fields every line carries; the texts are the caller's and must outlive `line`.
  static void AppendCommon(std::vector<mlog::Field>& line, const Request& req,
                           const std::string& target, int status, mconc::Duration elapsed_header,
                           mconc::Duration elapsed, const std::string& request_header,
                           const std::string& response_header) {
    line.push_back(mlog::String("host", req.host));
    line.push_back(mlog::String("scheme", req.scheme));
    line.push_back(mlog::String("method", req.method));
    line.push_back(mlog::String("target", target));
    line.push_back(mlog::String("remote", req.remote_addr));
    line.push_back(mlog::Int("status", status));
    line.push_back(mlog::Int("elapsed_header_ns", elapsed_header.count()));
    line.push_back(mlog::Int("elapsed_ns", elapsed.count()));
    line.push_back(mlog::Json("request_header", request_header));
    line.push_back(mlog::Json("response_header", response_header));
  }

  static mlog::Level LevelOf(const merrors::Error& err, int status) {
    // Both ends of the range count: 500 and 599 are errors, 600 is not. A 404 without an error
    // stays at debug, while a 200 with an error is raised to error.
    const bool is_error = (status >= 500 && status <= 599) || err;
    return is_error ? mlog::Level::kError : mlog::Level::kDebug;
  }

  // Counts an exchange whose line the logger would drop, without building the line: most
  // exchanges are logged at debug, which a running agent rarely writes.
  bool Skip(const merrors::Error& err, int status, std::string_view method) const {
    // Must ask for the level that Finish writes at; if the two differed, an enabled line could be
    // dropped here.
    if (logger_.Enabled(LevelOf(err, status))) return false;
    Count(status, method);
    return true;
  }

  void Finish(std::vector<mlog::Field>& line, const merrors::Error& err, int status,
              std::string_view method) const {
    // Added last, so "error" ends the line, after the byte counts.
    if (err) line.push_back(mlog::Err(err));
    logger_.LogFields(LevelOf(err, status), message_, line);
    Count(status, method);
  }

  void Count(int status, std::string_view method) const {
    // An empty counter would throw when called. A logger may be shared, so the callback can run on
    // several threads at once and must allow for that.
    if (counter_inc_) counter_inc_(status, CounterMethod(method));
  }

  mlog::Logger logger_;
  std::string message_;
  CounterInc counter_inc_;
};

class NopLogger : public Logger {
 public:
  void LogFromClient(const Request&, const Response&, mconc::Duration, mconc::Duration,
                     const merrors::Error&, std::span<const mlog::Field>) const override {}
  void LogFromServer(ResponseWriter&, const Request&, int, mconc::Duration, mconc::Duration,
                     const merrors::Error&, std::span<const mlog::Field>) const override {}
};

}  // namespace

std::shared_ptr<const Logger> NewLogger(mlog::Logger logger, std::string message,
                                        CounterInc counter_inc) {
  return std::make_shared<StandardLogger>(std::move(logger), std::move(message),
                                          std::move(counter_inc));
}

std::shared_ptr<const Logger> NewNOPLogger() {
  // The logger has no state, so one instance serves all callers.
  static const std::shared_ptr<const Logger> kNop = std::make_shared<NopLogger>();
  return kNop;
}

std::string RedactURL(std::string_view text) { return mlog::MaskSigningValues(text); }

std::string RedactTarget(std::string_view target) {
  for (std::string_view route : kTransferRoutes) {
    if (!target.starts_with(route)) continue;
    // For "/agent-upload/proj/md5/aHR0", `at` starts at 14, moves to 19 after "proj/" and to 23
    // after "md5/"; the first 23 characters are kept and the rest, a query included, becomes the
    // mask. An empty segment counts as a segment, so an extra slash after the route shifts what is
    // kept.
    size_t at = route.size();
    for (int segment = 0; segment < 2 && at != std::string_view::npos; ++segment) {
      at = target.find('/', at);
      if (at != std::string_view::npos) ++at;
    }
    // With too few segments, or nothing after the second, there is no link to mask. The target
    // then goes through RedactURL like any other, which still masks signing values in its query.
    if (at == std::string_view::npos || at == target.size()) break;
    return std::string(target.substr(0, at)) + std::string(kMask);
  }
  return RedactURL(target);
}

std::string_view CounterMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (std::string_view m : kMethods) {
    // Returns the table's own entry, not the argument, so the view stays valid after the caller's
    // string is gone. The comparison is case-sensitive: "get" becomes "OTHER".
    if (method == m) return m;
  }
  return "OTHER";
}

std::string HeaderLogJson(const Header& h) {
  std::string out = "{";
  for (const auto& [name, values] : h) {
    // Anything beyond the opening brace means that a member has been written and a comma is due.
    if (out.size() > 1) out += ',';
    mlog::AppendJsonString(out, name);
    out += ':';
    if (Redacted(name)) {
      // One mask stands for the whole header, so the line does not show how many values there were
      // either.
      mlog::AppendJsonString(out, kMask);
    } else if (values.size() == 1) {
      AppendValue(out, name, values.front());
    } else {
      // A single value is written as a plain string, several as an array, and a name without
      // values as [].
      out += '[';
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        AppendValue(out, name, values[i]);
      }
      out += ']';
    }
  }
  out += '}';
  return out;
}

}  // namespace vellicor::mhttp
