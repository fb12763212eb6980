// The request logger: one log line and one count per finished exchange, with credentials masked.
//
// A line carries the caller's fields, then "host", "scheme", "method", "target" (signature query
// values and the transfer routes' encoded links redacted), "remote", "status", "elapsed_header_ns",
// "elapsed_ns", "request_header", "response_header" (header maps with credential headers as
// "NO-SIR"), the byte counts of counting bodies and writers, and "error". It is written at level
// error for a 5xx status or an error, else at debug; the counter is called either way, with methods
// outside the standard nine counted as "OTHER" so that clients cannot create unbounded label
// values. Loggers hold no mutable state and may be shared freely.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "pkg/mhttp/message.h"
#include "pkg/mlog/logger.h"

namespace vellicor::mhttp {

class Logger {
 public:
  virtual ~Logger() = default;
  // One exchange the agent sent; `resp` is the reply it got.
  virtual void LogFromClient(const Request& req, const Response& resp,
                             mconc::Duration elapsed_header, mconc::Duration elapsed,
                             const merrors::Error& err,
                             std::span<const mlog::Field> fields = {}) const = 0;
  // One exchange the agent answered with `status`.
  virtual void LogFromServer(ResponseWriter& w, const Request& req, int status,
                             mconc::Duration elapsed_header, mconc::Duration elapsed,
                             const merrors::Error& err,
                             std::span<const mlog::Field> fields = {}) const = 0;
};

// Counts one exchange by status code and method.
using CounterInc = std::function<void(int status, std::string_view method)>;

// Writes through `logger` with `message` as every line's text; masks "Authorization", "Cookie",
// "Proxy-Authorization", "Set-Cookie" and "X-Agent-Jwt". An empty counter counts nothing.
std::shared_ptr<const Logger> NewLogger(mlog::Logger logger, std::string message,
                                        CounterInc counter_inc);
// A logger whose operations do nothing.
std::shared_ptr<const Logger> NewNOPLogger();

// `text` with every signing query value replaced by "NO-SIR" (mlog::MaskSigningValues).
std::string RedactURL(std::string_view text);
// A request target as it is logged: RedactURL of it, except that the encoded storage link of the
// agent's transfer routes ("/agent-upload/<project>/<md5>/<link>", and the same after
// "/agent-download-sha256/" and "/agent-upload-sha256/") becomes "NO-SIR" whole, project and
// digest kept.
std::string RedactTarget(std::string_view target);

// `method` when it is one of GET, HEAD, POST, PUT, PATCH, DELETE, CONNECT, OPTIONS and TRACE,
// else "OTHER": the method label of request counters.
std::string_view CounterMethod(std::string_view method);

// The JSON object in which a header set is logged (keys in ascending byte order).
std::string HeaderLogJson(const Header& h);

}  // namespace vellicor::mhttp
