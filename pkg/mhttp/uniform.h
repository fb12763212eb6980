// Uniform: the one place where the requests, responses and reply writers of one kind of traffic
// are prepared, so that all of it is marked and counted alike: the request id header is attached,
// bodies and writers are wrapped to count their bytes, and the traffic kind's hooks run.
//
// `Body` and `CountingResponseWriter` are the counting wrappers. Their counts change by atomic
// additions, so another task may read them while the exchange runs; a writer's StatusCode and
// HeaderStarted are written by the task serving the exchange before it logs.
// Uniforms hold no mutable state and may be shared freely.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mconc/clock.h"
#include "pkg/mhttp/message.h"

namespace vellicor::mhttp {

// The request id header.
inline constexpr std::string_view kIDHeader = "X-Request-Id";

// A fresh random (version 4) UUID in its canonical lower-case 36-character form. A failing
// random source ends the process.
std::string NewRequestID();

// A body that counts the bytes read through it. The wrapped body may be absent (then it reads as
// empty).
class Body : public ReadCloser {
 public:
  explicit Body(BodyPtr body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override;

  int64_t ByteCount() const { return byte_count_.load(std::memory_order_relaxed); }
  const BodyPtr& wrapped() const { return body_; }

 private:
  BodyPtr body_;
  std::atomic<int64_t> byte_count_{0};
};

// A reply writer that records the status, the time the header was started and the body bytes
// written through it. The wrapped writer must outlive it.
class CountingResponseWriter : public ResponseWriter {
 public:
  explicit CountingResponseWriter(ResponseWriter& w, mconc::Clock& clock = mconc::RealClock())
      : w_(w), clock_(clock) {}

  mhttp::Header& Header() override { return w_.Header(); }
  // Leaves exactly one request id in the reply's header (its first value, or ""), records the
  // status and the time, and passes the status on.
  void WriteHeader(int status) override;
  Result<size_t> Write(Bytes bytes) override;
  Error Flush() override { return w_.Flush(); }
  CopyResult WriteFrom(mio::Reader& body) override;
  // Counts what the wrapped writer says moved: of a body of unknown length that it reads later,
  // the rest goes uncounted.
  CopyResult StreamFrom(BodyPtr body) override;

  // 0 until WriteHeader is called (a reply written without it keeps 0).
  int StatusCode() const { return status_code_; }
  // The zero time until WriteHeader is called.
  mconc::TimePoint HeaderStarted() const { return header_started_; }
  int64_t ByteCount() const { return byte_count_.load(std::memory_order_relaxed); }
  ResponseWriter& wrapped() { return w_; }

 private:
  ResponseWriter& w_;
  mconc::Clock& clock_;
  int status_code_ = 0;
  mconc::TimePoint header_started_{};
  std::atomic<int64_t> byte_count_{0};
};

class Uniform {
 public:
  virtual ~Uniform() = default;
  // A new outgoing request (bound to no caller's context) with its body counted, the request hook
  // applied, and the request id set to `id` or a fresh one, replacing any the hook set.
  virtual Result<mhttp::Request> NewRequest(std::string_view method, std::string_view url,
                                            BodyPtr body, std::string_view id) const = 0;
  // Prepares an existing request: hook, request id unless it has one, body counted.
  virtual void Request(mhttp::Request& req, std::string_view id) const = 0;
  // Prepares a response: hook, request id unless it has one, body counted.
  virtual void Response(mhttp::Response& resp, std::string_view id) const = 0;
  // Hooks the writer, gives it a request id unless it has one, and wraps it to count.
  virtual std::unique_ptr<CountingResponseWriter> ResponseWriter(mhttp::ResponseWriter& w,
                                                                 std::string_view id) const = 0;
};

using RequestHook = std::function<void(mhttp::Request&)>;
using ResponseHook = std::function<void(mhttp::Response&)>;
using ResponseWriterHook = std::function<void(mhttp::ResponseWriter&)>;

// A uniform with the given hooks; an empty hook leaves its argument unchanged.
std::shared_ptr<const Uniform> NewUniform(RequestHook init_request, ResponseHook init_response,
                                          ResponseWriterHook init_response_writer);
// What agent traffic is marked with. Whoever builds the agent's clients and servers fills it
// from the product's identity.
struct AgentMarks {
  std::string version_header;  // the name of the header that carries `version`
  std::string version;
  std::string user_agent;  // set on requests that carry no User-Agent
};

// The uniform of all agent traffic: the version header on requests, responses and writers, and
// the agent's User-Agent on requests that carry none.
std::shared_ptr<const Uniform> AgentUniform(AgentMarks marks);

}  // namespace vellicor::mhttp
