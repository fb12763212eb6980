// Client: the agent's client for the HTTP services it calls.
//
// `Attempt` sends one request with retries and returns the body of a successful answer; what
// differs between kinds of traffic (base URL, loggers, uniform, per-attempt headers, byte
// counters) comes from the request context values of request_context.h, so one client serves
// every caller. Transport errors, failures while reading an answer's body and 5xx answers are
// retried after a jittered delay that doubles each time; every other outcome ends the call.
// Waits run on the client's clock; cancelling the call's context ends a wait or an exchange in
// progress, and the call then fails with the context's error.
//
// Error texts callers compare by their beginning:
//   "NewRequest error: %s", "failed request due to no Authorization header value",
//   "server responded with 'not found'; status %d: %s",
//   "server gave unexpected response status %d: %s" (a rejected credential reads "... 401:"),
//   "gave up after %d attempts", and ErrBodyTooLarge for a 2xx answer over kMaxAttemptBody.
//
// Thread-safety: a client is shared by many tasks; its connection pool is shared, the default
// context is guarded by a reader-writer lock, and Attempt keeps its state in the calling task.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mtime/duration.h"

namespace vellicor::mnet {
class CertPool;
}

namespace vellicor::mhttp {

// The settings of NewClient. All zero is valid (no time limits, no attempts).
struct ClientConfig {
  mtime::Duration Delay{};      // wait before the second attempt; doubles before each further one
  int64_t Attempts = 0;         // most requests one Attempt sends
  mtime::Duration Timeout{};    // connect, TLS, response header and expect-continue; 0: none
  mtime::Duration KeepAlive{};  // TCP keep-alive period of new connections
  bool InsecureSkipVerify = false;
  bool AutoEnableHTTP2 = false;  // requests go over HTTP/1.1 either way
  int64_t ChunkSize = 0;         // piece size of streaming users; below 1 becomes 1024
};

// Largest answer body Attempt accepts: 1 MiB.
inline constexpr size_t kMaxAttemptBody = 1 << 20;
// "response body exceeds 1048576 bytes": a 2xx answer whose body is larger than kMaxAttemptBody.
extern const merrors::Error ErrBodyTooLarge;

class Client {
 public:
  virtual ~Client() = default;

  // Sends `method` to `target` (a URL with a scheme, else appended to the context's base URL),
  // with `body` when present (absent: no body), Content-Type `content_type` or
  // "application/octet-stream", and returns the body of the first 2xx answer.
  virtual Result<std::string> Attempt(const mctx::Context& ctx, std::string_view method,
                                      std::string_view target, std::string_view content_type,
                                      std::optional<std::string_view> body,
                                      bool require_auth_header, bool debug) = 0;
  // Attempt with "application/json", then the body decoded into `result` ("json.Unmarshal error:
  // %s" when it is not JSON, an empty body included).
  virtual Error AttemptJSON(const mctx::Context& ctx, std::string_view method,
                            std::string_view target, std::optional<std::string_view> body,
                            nlohmann::json& result, bool require_auth_header, bool debug) = 0;
  virtual int64_t Attempts() const = 0;
  virtual bool AutoEnableHTTP2() const = 0;
  virtual int64_t ChunkSize() const = 0;
  virtual mctx::Context DefaultContext() const = 0;
  virtual mtime::Duration Delay() const = 0;
  // One exchange of `req` as it is (redirects followed): no uniform, retry, logging or counting.
  // The caller reads and closes the reply's body.
  virtual Result<Response> Do(Request req) = 0;
  virtual bool InsecureSkipVerify() const = 0;
  virtual mtime::Duration KeepAlive() const = 0;
  virtual void SetDefaultContext(std::optional<mctx::Context> ctx) = 0;
  virtual mtime::Duration Timeout() const = 0;
};

// What tests and special callers may change beyond ClientConfig.
struct ClientOptions {
  // Retry delays are slept on it; must outlive the client.
  mconc::Clock* clock = nullptr;  // null: the real clock
  // Roots the client trusts; null: the system's.
  std::shared_ptr<const mnet::CertPool> root_cas;
};

// `config` null counts as all zero. The proxy comes from the process environment, read when the
// client first sends.
std::shared_ptr<Client> NewClient(std::optional<mctx::Context> default_context,
                                  const ClientConfig* config, ClientOptions options = {});
// A client that passes everything to `client` but keeps its own default context (returned as
// set, with no fallback).
std::shared_ptr<Client> NewContextualClient(std::optional<mctx::Context> default_context,
                                            std::shared_ptr<Client> client);

}  // namespace vellicor::mhttp
