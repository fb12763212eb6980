#include "pkg/mhttp/uniform.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <random>

namespace vellicor::mhttp {

std::string NewRequestID() {
  // Ids tell exchanges apart; they guard nothing. A generator per thread, seeded once from the
  // system's random source with a few words, makes them without a system call per request (the
  // library's default generator asks the kernel for every id, and its seeded one for each of
  // the 624 words of its state).
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  boost::uuids::uuid u;
  const uint64_t hi = rng();
  const uint64_t lo = rng();
  std::memcpy(u.data, &hi, sizeof hi);
  std::memcpy(u.data + sizeof hi, &lo, sizeof lo);
  u.data[6] = static_cast<uint8_t>((u.data[6] & 0x0f) | 0x40);  // version 4
  u.data[8] = static_cast<uint8_t>((u.data[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  return boost::uuids::to_string(u);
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
  h.Set(kIDHeader, h.Get(kIDHeader));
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
  h.Set(kIDHeader, id.empty() ? NewRequestID() : std::string(id));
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
