#include "pkg/mhttp/uniform.h"

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <cstring>
#include <random>

namespace vellicor::mhttp {

namespace {

// The next output of a splitmix64 sequence at `state`, which it advances.
uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The length of a request id's text.
constexpr size_t kIDLength = 36;

// Writes a fresh request id's text into `out`, so that a header can take it without a string of
// its own.
void WriteRequestID(char (&out)[kIDLength]) {
  // Ids tell exchanges apart; they guard nothing. Each thread runs its own splitmix64 sequence,
  // which needs no lock and no system call per id and costs a thread nothing to start (a pool
  // thread may serve a handful of requests before it retires). The sequences start from one key
  // drawn from the system's random source per process, 2^40 steps apart, so that no two threads
  // repeat each other's ids within 2^39 ids each.
  static const uint64_t kKey = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> threads{0};
  thread_local uint64_t state = kKey + threads.fetch_add(1, std::memory_order_relaxed) *
                                           (uint64_t{1} << 40) * 0x9e3779b97f4a7c15ULL;
  auto rng = [] { return SplitMix64(state); };
  boost::uuids::uuid u;
  const uint64_t hi = rng();
  const uint64_t lo = rng();
  std::memcpy(u.data, &hi, sizeof hi);
  std::memcpy(u.data + sizeof hi, &lo, sizeof lo);
  u.data[6] = static_cast<uint8_t>((u.data[6] & 0x0f) | 0x40);  // version 4
  u.data[8] = static_cast<uint8_t>((u.data[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  boost::uuids::to_chars(u, out);
}

}  // namespace

std::string NewRequestID() {
  char id[kIDLength];
  WriteRequestID(id);
  return std::string(id, kIDLength);
}

Result<size_t> Body::Read(std::span<uint8_t> buf) {
  if (!body_) return merrors::Fail(merrors::ErrEOF);
  auto n = body_->Read(buf);
  if (n) byte_count_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  return n;
}

Error Body::Close() { return body_ ? body_->Close() : Error(); }

void CountingResponseWriter::WriteHeader(int status) {
  mhttp::Header& h = w_.Header();
  // One look-up where the reply holds one id already, as it mostly does.
  const std::vector<std::string>* ids = h.Values(kIDHeader);
  if (ids == nullptr || ids->size() != 1) h.Set(kIDHeader, h.Get(kIDHeader));
  status_code_ = status;
  header_started_ = clock_.Now();
  w_.WriteHeader(status);
}

Result<size_t> CountingResponseWriter::Write(Bytes bytes) {
  auto n = w_.Write(bytes);
  if (n) byte_count_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  return n;
}

CopyResult CountingResponseWriter::WriteFrom(mio::Reader& body) {
  CopyResult r = w_.WriteFrom(body);
  byte_count_.fetch_add(r.written, std::memory_order_relaxed);
  return r;
}

CopyResult CountingResponseWriter::StreamFrom(BodyPtr body) {
  CopyResult r = w_.StreamFrom(std::move(body));
  byte_count_.fetch_add(r.written, std::memory_order_relaxed);
  return r;
}

namespace {

void EnsureID(Header& h, std::string_view id) {
  if (!h.Get(kIDHeader).empty()) return;
  if (!id.empty()) {
    h.Set(kIDHeader, id);
    return;
  }
  char fresh[kIDLength];
  WriteRequestID(fresh);
  h.Set(kIDHeader, std::string_view(fresh, kIDLength));
}

class StandardUniform : public Uniform {
 public:
  StandardUniform(RequestHook req, ResponseHook resp, ResponseWriterHook writer)
      : init_request_(std::move(req)),
        init_response_(std::move(resp)),
        init_response_writer_(std::move(writer)) {}

  Result<mhttp::Request> NewRequest(std::string_view method, std::string_view url, BodyPtr body,
                                    std::string_view id) const override {
    if (body) body = std::make_shared<Body>(std::move(body));
    auto req = mhttp::NewRequest(method, url, std::move(body));
    if (!req) return req;
    if (init_request_) init_request_(*req);
    req->header.Set(kIDHeader, id.empty() ? NewRequestID() : std::string(id));
    return req;
  }

  void Request(mhttp::Request& req, std::string_view id) const override {
    if (init_request_) init_request_(req);
    EnsureID(req.header, id);
    if (req.body) req.body = std::make_shared<Body>(std::move(req.body));
  }

  void Response(mhttp::Response& resp, std::string_view id) const override {
    if (init_response_) init_response_(resp);
    EnsureID(resp.header, id);
    if (resp.body) resp.body = std::make_shared<Body>(std::move(resp.body));
  }

  std::unique_ptr<CountingResponseWriter> ResponseWriter(mhttp::ResponseWriter& w,
                                                         std::string_view id) const override {
    if (init_response_writer_) init_response_writer_(w);
    EnsureID(w.Header(), id);
    return std::make_unique<CountingResponseWriter>(w);
  }

 private:
  RequestHook init_request_;
  ResponseHook init_response_;
  ResponseWriterHook init_response_writer_;
};

}  // namespace

std::shared_ptr<const Uniform> NewUniform(RequestHook init_request, ResponseHook init_response,
                                          ResponseWriterHook init_response_writer) {
  return std::make_shared<StandardUniform>(std::move(init_request), std::move(init_response),
                                           std::move(init_response_writer));
}

std::shared_ptr<const Uniform> AgentUniform(AgentMarks marks) {
  auto m = std::make_shared<const AgentMarks>(std::move(marks));
  return NewUniform(
      [m](Request& req) {
        req.header.Set(m->version_header, m->version);
        if (req.header.Get("User-Agent").empty()) req.header.Set("User-Agent", m->user_agent);
      },
      [m](Response& resp) { resp.header.Set(m->version_header, m->version); },
      [m](ResponseWriter& w) { w.Header().Set(m->version_header, m->version); });
}

}  // namespace vellicor::mhttp
