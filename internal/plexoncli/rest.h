// The small REST layer that analytics events travel on: a request builder, a JSON marshaler and
// a client that posts to a base URL.
//
// RequestBuilder collects a request step by step and keeps the first error it meets; once an
// error is set every further step does nothing and Build returns that error. RestClient::Post
// joins its base URL with the request's URI, sends one POST (no retries) and turns a 4xx or 5xx
// reply into "Request Error <status> - <body>".
//
// Thread-safety: a RestClient is a plain value; Post keeps its state in the calling task, so
// one client may post from several tasks when its HTTPClient may (mhttp::HttpClient may). A
// RequestBuilder is used by one task.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/mconc/clock.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/header.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/transport.h"
#include "pkg/mio/io.h"

namespace vellicor::plexoncli {

// Reads, writes and converts the values a RestClient sends and receives.
class ByteMarshaler {
 public:
  virtual ~ByteMarshaler() = default;
  // One value read from `reader`.
  virtual merrors::Error Decode(mio::Reader& reader, nlohmann::json& target) = 0;
  // `value` written to `writer`, followed by a newline.
  virtual merrors::Error Encode(mio::Writer& writer, const nlohmann::json& value) = 0;
  virtual merrors::Result<std::string> Marshal(const nlohmann::json& value) = 0;
  virtual merrors::Error Unmarshal(std::string_view bytes, nlohmann::json& target) = 0;
};

// JSON: Marshal leaves "<", ">" and "&" as they are, Encode escapes them; both end the text
// with a newline. Decode reads one JSON value; Unmarshal reads the whole text as one value.
class JSONByteMarshaler : public ByteMarshaler {
 public:
  merrors::Error Decode(mio::Reader& reader, nlohmann::json& target) override;
  merrors::Error Encode(mio::Writer& writer, const nlohmann::json& value) override;
  merrors::Result<std::string> Marshal(const nlohmann::json& value) override;
  merrors::Error Unmarshal(std::string_view bytes, nlohmann::json& target) override;
};

// The HTTP client of a RestClient: redirects are followed, and `timeout` (0: none) bounds each
// whole exchange, reading the reply's body included.
struct HTTPClient {
  std::shared_ptr<mhttp::HttpClient> client;
  mconc::Duration timeout{0};
};

// The settings of one endpoint; carried along, never read.
struct ClientEndpointConfig {
  mconc::Duration CacheTTL{0};
};

// An in-memory byte buffer, sent as it is.
struct RawBody {
  std::string bytes;
};

struct ClientRequest {
  ClientEndpointConfig EndpointConfig;
  mhttp::Header Headers;
  std::string URI;
  // None, bytes sent unchanged, or a value the client's marshaler turns into the body.
  std::variant<std::monostate, RawBody, nlohmann::json> Body;
};

class RequestBuilder {
 public:
  using ModifyFn = std::function<merrors::Error(mhttp::Request&)>;

  RequestBuilder& Method(std::string method);
  // `pattern` as it is.
  RequestBuilder& URL(std::string pattern);
  // `pattern` filled with `args` ("{}" placeholders).
  template <class... Args>
  RequestBuilder& URL(std::string_view pattern, const Args&... args);
  // An empty `name` does nothing; an empty `value` removes the header, any other replaces it.
  RequestBuilder& Header(std::string_view name, std::string_view value);
  // Only POST, PUT and PATCH carry a body; for any other method the builder fails with
  // "The HTTP method '<method>' does not support a body".
  RequestBuilder& Body(std::string bytes);
  RequestBuilder& Modify(ModifyFn fn);

  // The request: "Missing method for HTTP request", "Missing url for HTTP request", the URL's
  // own error, or what `modify` returns.
  merrors::Result<mhttp::Request> Build();
  const merrors::Error& error() const { return error_; }

 private:
  std::string method_;
  std::string url_;
  std::optional<std::string> body_;
  mhttp::Header headers_;
  ModifyFn modify_;
  merrors::Error error_;
};

struct RestClient {
  plexoncli::HTTPClient HTTPClient;
  std::string URL;  // base URL
  // Null: JSONByteMarshaler.
  std::shared_ptr<plexoncli::ByteMarshaler> ByteMarshaler;
  mhttp::Header Headers;  // added to every request

  // POSTs `request` to URL joined with request->URI. With a `target`, a successful reply's
  // body is decoded into it. A null `request` fails with "unable to dispatch nil post request".
  merrors::Error Post(const ClientRequest* request, nlohmann::json* target) const;
};

// The text of `reader` read to its end; "" for null.
std::string ReaderToString(mio::Reader* reader);

// `base` without its trailing "/" and `uri` without its leading "/", joined by one "/"; either
// alone when the other is empty.
std::string JoinURL(std::string_view base, std::string_view uri);

// --- implementation details ---

template <class... Args>
RequestBuilder& RequestBuilder::URL(std::string_view pattern, const Args&... args) {
  if (error_) return *this;
  if constexpr (sizeof...(Args) == 0) {
    return URL(std::string(pattern));
  } else {
    try {
      return URL(fmt::vformat(pattern, fmt::make_format_args(args...)));
    } catch (const fmt::format_error& e) {
      error_ = merrors::Errorf("unable to fill url pattern {}: {}", pattern, e.what());
      return *this;
    }
  }
}

}  // namespace vellicor::plexoncli
