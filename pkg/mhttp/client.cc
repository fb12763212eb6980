/*
 * Sends HTTP requests with retries and hands back the body of a successful answer, as text or as
 * parsed JSON. Attempt drives the work: it builds a fresh request for each try, sends it, reads a
 * bounded part of the body, reports byte counts and timings to hooks found in the caller's
 * context, and then decides between success, a final error and another try. AttemptJSON parses
 * what Attempt returns, while Do makes a plain exchange without that loop. A second client type
 * wraps an existing one and differs from it only in holding its own default context.
 */
#include "pkg/mhttp/client.h"

#include <boost/url/parse.hpp>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/transport.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mio/read_all.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tls.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::mhttp {

const merrors::Error ErrBodyTooLarge =
    merrors::Errorf("response body exceeds {} bytes", kMaxAttemptBody);

namespace {

// How much of an answer's body goes into error texts and log fields.
constexpr size_t kBodyExcerpt = 1024;
// Stands in for any configured ChunkSize below 1, so both 0 and -5 become 1024.
constexpr int64_t kDefaultChunkSize = 1024;

// A relative target such as "/v1/items" parses but has no scheme, so it gives false. Text that
// doesn't parse gives false too, and Attempt then appends it to the context's base URL.
bool HasScheme(std::string_view target) {
  auto u = boost::urls::parse_uri_reference(target);
  return u && u->has_scheme();
}

// The delay doubled; it stops growing at the largest duration instead of overflowing.
mtime::Duration Doubled(mtime::Duration d) {
  // The comparison comes before the multiplication because signed overflow is undefined. A delay
  // of kMax / 2 still doubles, to kMax - 1; one nanosecond more returns kMax.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return d.Nanoseconds() > kMax / 2 ? mtime::Duration(kMax) : d * 2;
}

// Gives 0 for a null body and for one whose type does not derive from Body, as neither has a
// counter to read.
int64_t CountOf(const BodyPtr& body) {
  auto* counted = dynamic_cast<const Body*>(body.get());
  return counted ? counted->ByteCount() : 0;
}

// Reads up to kMaxAttemptBody bytes, and one more to tell whether the body is longer.
Error ReadLimited(ReadCloser& body, std::string& out, bool& too_large) {
  // A body of exactly kMaxAttemptBody bytes fits. With one byte more, the read returns
  // kMaxAttemptBody + 1 bytes, which sets `too_large`, and the extra byte is cut off again. On a
  // read error `out` is left as it was.
  auto got = mio::ReadAll(body, kMaxAttemptBody + 1);
  if (!got) return got.error();
  out = std::move(*got);
  too_large = out.size() > kMaxAttemptBody;
  if (too_large) out.resize(kMaxAttemptBody);
  return Error();
}

// The settings are fixed at construction, so they are read without a lock; only the default
// context can change later.
class StandardClient : public Client {
 public:
  StandardClient(std::optional<mctx::Context> default_context, ClientConfig config,
                 ClientOptions options)
      : delay_(config.Delay),
        attempts_(config.Attempts),
        timeout_(config.Timeout),
        keep_alive_(config.KeepAlive),
        insecure_skip_verify_(config.InsecureSkipVerify),
        auto_enable_http2_(config.AutoEnableHTTP2),
        chunk_size_(config.ChunkSize < 1 ? kDefaultChunkSize : config.ChunkSize),
        clock_(options.clock ? *options.clock : mconc::RealClock()),
        default_context_(std::move(default_context)),
        http_(std::make_shared<Transport>(TransportOptions{
            .dial_timeout = config.Timeout,
            .keep_alive = config.KeepAlive,
            .tls_handshake_timeout = config.Timeout,
            .response_header_timeout = config.Timeout,
            .expect_continue_timeout = config.Timeout,
            .insecure_skip_verify = config.InsecureSkipVerify,
            .root_cas = std::move(options.root_cas),
        })) {}

  // Tries up to attempts_ times. Failed exchanges, bodies that break off and 5xx answers lead to
  // another try; a 2xx answer ends the loop, and any other status is returned as an error at once.
  // The default context plays no part here: only `ctx` supplies the base URL, hooks and
  // cancellation.
  Result<std::string> Attempt(const mctx::Context& ctx, std::string_view method,
                              std::string_view target, std::string_view content_type,
                              std::optional<std::string_view> body, bool require_auth_header,
                              bool debug) override {
    const std::string url =
        HasScheme(target) ? std::string(target) : URLFromContext(ctx) + std::string(target);
    const mlog::Logger log =
        LoggerFromContext(ctx).With(mlog::String("method", method), mlog::String("target", url));
    const auto uniform = UniformFromContext(ctx);
    mtime::Duration delay = delay_;
    int64_t attempt = 0;
    std::optional<std::string> result;
    // With attempts_ at 0 or below nothing is sent, and the call ends with "gave up after 0
    // attempts".
    while (attempt < attempts_) {
      // Only retries wait. From a delay of 1s the waits are jittered around 1s, 2s, 4s and so on.
      // Doubling right after the wait means `delay` already holds the base of the next one when
      // this try logs its failure.
      if (attempt > 0) {
        // A caller that gives up (its context cancelled) is not kept waiting for the retry.
        if (clock_.WaitFor(ctx.Done(), mtime::Jitter(delay))) return merrors::Fail(ctx.Err());
        delay = Doubled(delay);
      }
      if (Error err = ctx.Err()) return merrors::Fail(err);
      const bool more = attempt + 1 < attempts_;
      // Shows the delay before jitter, so the real wait can differ. On the last try the field is
      // empty, as no retry follows.
      auto retry_field = [&] {
        return more ? mlog::String("will retry after", delay.String()) : mlog::Field();
      };
      // Sending uses up a reader, so each try needs a new one over the same bytes. An absent body
      // gives a null reader, whereas an empty one gives a reader with nothing in it; both have
      // length 0.
      BodyPtr reader = body ? std::make_shared<mio::BytesReader>(*body) : nullptr;
      auto req = uniform->NewRequest(method, url, std::move(reader), "");
      if (!req) return merrors::Fail(merrors::Errorf("NewRequest error: {}", req.error().Text()));
      req->ctx = ctx;  // its cancellation shuts the exchange's connection down
      // Headers from the context only fill names that the new request lacks. Content-Type and
      // Content-Length are set afterwards and so replace whatever came from either source.
      for (const auto& [name, values] : AttemptHeaderFnFromContext(ctx)()) {
        if (!req->header.Has(name)) req->header.SetValues(name, values);
      }
      req->header.Set("Content-Type",
                      content_type.empty() ? "application/octet-stream" : content_type);
      req->content_length = body ? static_cast<int64_t>(body->size()) : 0;
      req->header.Set("Content-Length", std::to_string(req->content_length));
      // Has to follow the header merge, since the context's function may be what supplies
      // Authorization. Nothing has been sent yet, and the error is returned without a retry.
      if (require_auth_header && req->header.Get("Authorization").empty()) {
        return merrors::Fail(merrors::New("failed request due to no Authorization header value"));
      }

      const mconc::TimePoint start = clock_.Now();
      auto resp = http_.Do(*req);
      // Counted before the result is checked, so bytes sent in a failed exchange are reported as
      // well.
      if (req->body) AddBytesOutFnFromContext(ctx)(static_cast<double>(CountOf(req->body)));
      if (!resp) {
        log.Warn("standardClient.Do error", mlog::Err(resp.error()), retry_field());
        ++attempt;
        continue;
      }
      // Taken before the body is read; the total passed to the logger further down includes the
      // body.
      const mconc::Duration elapsed_header = clock_.Since(start);
      uniform->Response(*resp, req->header.Get(kIDHeader));
      const int code = resp->status_code;
      const bool success = code >= 200 && code <= 299;
      std::string data;
      bool too_large = false;
      Error read_err = resp->body ? ReadLimited(*resp->body, data, too_large) : Error();
      // Closing and counting happen even if the read failed, so each try releases its body and
      // reports what arrived.
      if (resp->body) {
        resp->body->Close();
        AddBytesInFnFromContext(ctx)(static_cast<double>(CountOf(resp->body)));
      }
      // An oversized body is an error only for a 2xx answer, where the caller wants all of it. For
      // other statuses an excerpt is enough.
      const Error log_err =
          read_err ? read_err : (success && too_large ? ErrBodyTooLarge : Error());
      HTTPLoggerFromContext(ctx)->LogFromClient(*req, *resp, elapsed_header, clock_.Since(start),
                                                log_err);
      // A body cut off by a failing connection is no answer: the exchange is tried again.
      if (read_err) {
        log.Warn("standardClient.Do error", mlog::Err(read_err), retry_field());
        ++attempt;
        continue;
      }
      const std::string_view excerpt = std::string_view(data).substr(0, kBodyExcerpt);
      // This check follows the one for read errors, so a 200 or 404 whose body broke off is
      // retried rather than judged by its status. An oversized success is final.
      if (success) {
        if (too_large) return merrors::Fail(ErrBodyTooLarge);
        // An empty body still sets `result`, so an answer such as 204 counts as a success and not
        // as giving up.
        result = std::move(data);
        break;
      }
      if (code == 404) {
        return merrors::Fail(
            merrors::Errorf("server responded with 'not found'; status {}: {}", code, excerpt));
      }
      // Redirect and client error codes that get this far, such as 304 or 400, end the call; 500
      // to 599 go on to the retry.
      if (code < 500 || code > 599) {
        return merrors::Fail(
            merrors::Errorf("server gave unexpected response status {}: {}", code, excerpt));
      }
      log.Warn("received server error status", mlog::Int("status", code),
               mlog::String("request_body", body ? *body : std::string_view()),
               mlog::String("response_body", excerpt), retry_field());
      ++attempt;
    }
    if (!result) return merrors::Fail(merrors::Errorf("gave up after {} attempts", attempt));
    if (debug) log.Debug("request successful", mlog::String("response", *result));
    return std::move(*result);
  }

  // Only the exchange is retried. A complete 2xx answer that isn't valid JSON fails at once.
  Error AttemptJSON(const mctx::Context& ctx, std::string_view method, std::string_view target,
                    std::optional<std::string_view> body, nlohmann::json& result,
                    bool require_auth_header, bool debug) override {
    auto data = Attempt(ctx, method, target, "application/json", body, require_auth_header, debug);
    if (!data) return data.error();
    if (data->empty()) return merrors::New("json.Unmarshal error: unexpected end of JSON input");
    try {
      // parse throws on malformed text before the assignment happens, so `result` keeps its old
      // value on failure.
      result = nlohmann::json::parse(*data);
    } catch (const std::exception& e) {
      return merrors::Errorf("json.Unmarshal error: {}", e.what());
    }
    return Error();
  }

  int64_t Attempts() const override { return attempts_; }
  bool AutoEnableHTTP2() const override { return auto_enable_http2_; }
  int64_t ChunkSize() const override { return chunk_size_; }
  // Returns a copy made under the lock, so a later SetDefaultContext doesn't affect a caller
  // already using it. Without a stored context the background one is returned.
  mctx::Context DefaultContext() const override {
    std::shared_lock lock(mu_);
    return default_context_.value_or(mctx::Context::Background());
  }
  mtime::Duration Delay() const override { return delay_; }
  Result<Response> Do(Request req) override { return http_.Do(std::move(req)); }
  bool InsecureSkipVerify() const override { return insecure_skip_verify_; }
  mtime::Duration KeepAlive() const override { return keep_alive_; }
  void SetDefaultContext(std::optional<mctx::Context> ctx) override {
    std::unique_lock lock(mu_);
    default_context_ = std::move(ctx);
  }
  mtime::Duration Timeout() const override { return timeout_; }

 private:
  const mtime::Duration delay_;
  const int64_t attempts_;
  const mtime::Duration timeout_;
  const mtime::Duration keep_alive_;
  const bool insecure_skip_verify_;
  const bool auto_enable_http2_;
  const int64_t chunk_size_;
  // Held by reference, so a clock given in the options must outlive this client.
  mconc::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards default_context_; never held across a call out
  std::optional<mctx::Context> default_context_;
  HttpClient http_;
};

// Lets several users share one client, with its settings and transport, while each keeps a default
// context of its own. Setting it here leaves the wrapped client's unchanged, and Attempt passes on
// the `ctx` it was given, not the stored one.
class ContextualClient : public Client {
 public:
  ContextualClient(std::optional<mctx::Context> ctx, std::shared_ptr<Client> client)
      : client_(std::move(client)), default_context_(std::move(ctx)) {}

  Result<std::string> Attempt(const mctx::Context& ctx, std::string_view method,
                              std::string_view target, std::string_view content_type,
                              std::optional<std::string_view> body, bool require_auth_header,
                              bool debug) override {
    return client_->Attempt(ctx, method, target, content_type, body, require_auth_header, debug);
  }
  Error AttemptJSON(const mctx::Context& ctx, std::string_view method, std::string_view target,
                    std::optional<std::string_view> body, nlohmann::json& result,
                    bool require_auth_header, bool debug) override {
    return client_->AttemptJSON(ctx, method, target, body, result, require_auth_header, debug);
  }
  int64_t Attempts() const override { return client_->Attempts(); }
  bool AutoEnableHTTP2() const override { return client_->AutoEnableHTTP2(); }
  int64_t ChunkSize() const override { return client_->ChunkSize(); }
  mctx::Context DefaultContext() const override {
    std::shared_lock lock(mu_);
    return default_context_.value_or(mctx::Context::Background());
  }
  mtime::Duration Delay() const override { return client_->Delay(); }
  Result<Response> Do(Request req) override { return client_->Do(std::move(req)); }
  bool InsecureSkipVerify() const override { return client_->InsecureSkipVerify(); }
  mtime::Duration KeepAlive() const override { return client_->KeepAlive(); }
  void SetDefaultContext(std::optional<mctx::Context> ctx) override {
    std::unique_lock lock(mu_);
    default_context_ = std::move(ctx);
  }
  mtime::Duration Timeout() const override { return client_->Timeout(); }

 private:
  // Must not be null, because the forwarding methods dereference it without a check.
  std::shared_ptr<Client> client_;
  mutable std::shared_mutex mu_;  // guards default_context_
  std::optional<mctx::Context> default_context_;
};

}  // namespace

// A null `config` selects the defaults of ClientConfig. Otherwise the settings are copied, so the
// pointer needs to stay valid only during this call.
std::shared_ptr<Client> NewClient(std::optional<mctx::Context> default_context,
                                  const ClientConfig* config, ClientOptions options) {
  return std::make_shared<StandardClient>(std::move(default_context),
                                          config ? *config : ClientConfig{}, std::move(options));
}

std::shared_ptr<Client> NewContextualClient(std::optional<mctx::Context> default_context,
                                            std::shared_ptr<Client> client) {
  return std::make_shared<ContextualClient>(std::move(default_context), std::move(client));
}

}  // namespace vellicor::mhttp
