#include "pkg/pb/conn.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/conn_state.h"
#include "pkg/pb/crc32.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {

const merrors::Error ErrNamespaceNotFound = merrors::New("namespace not found");
const merrors::Error ErrKeyNotFound = merrors::New("key not found");
const merrors::Error ErrSuperceded = merrors::New("superceded");
const merrors::Error ErrUnexpectedClosedConnection = merrors::New("unexpected closed connection");
const merrors::Error ErrChecksumMismatch = merrors::New("checksum mismatch");

namespace {

namespace gpb = google::protobuf;
using merrors::Error;
using merrors::Fail;
using merrors::Result;

using internal::Request;
using internal::State;

// How long the empty last piece that ends an abandoned streamed put may take to go out: it is a
// courtesy to the server, and the put's caller has already been told to stop.
constexpr auto kAbandonWriteLimit = std::chrono::milliseconds(100);

Error UnexpectedCode(int code) {
  return merrors::Errorf("unexpected return code {}; expected OK {}", code, 0);
}

// The reply codes of one response enum that have outcomes of their own; -1 for none.
struct CodeMap {
  int namespace_not_found = -1;
  int key_not_found = -1;
  int superceded = -1;
};
constexpr CodeMap kLookupCodes{.namespace_not_found = 2, .key_not_found = 3};
constexpr CodeMap kPutCodes{.superceded = 2};
constexpr CodeMap kNoCodes{};

template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

Error CodeError(int code, CodeMap map) {
  if (code == 0) return {};
  if (code == map.namespace_not_found) return ErrNamespaceNotFound;
  if (code == map.key_not_found) return ErrKeyNotFound;
  if (code == map.superceded) return ErrSuperceded;
  return UnexpectedCode(code);
}

// Reads exactly buf.size() bytes: merrors::ErrEOF when the value ends before the first,
// merrors::ErrUnexpectedEOF when it ends later.
Error ReadFullValue(mio::Reader& value, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = value.Read(buf.subspan(got));
    if (!n) {
      if (n.error() == merrors::ErrEOF && got > 0) return merrors::ErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

// Fills as much of `buf` as the value has; `eof` tells whether the value ended.
struct Filled {
  size_t n = 0;
  bool eof = false;
};
Result<Filled> ReadPiece(mio::Reader& value, std::span<uint8_t> buf) {
  Filled out;
  while (out.n < buf.size()) {
    auto n = value.Read(buf.subspan(out.n));
    if (!n) {
      if (n.error() != merrors::ErrEOF) return Fail(n.error());
      out.eof = true;
      break;
    }
    out.n += *n;
  }
  return out;
}

// A request message's name in words: "KeysSinceRequest" gives "keys since request".
std::string Awaited(const gpb::Message& message) {
  std::string out;
  for (char c : message.GetDescriptor()->name()) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

std::span<uint8_t> Span(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

template <class Message>
Result<Message> Unpack(const Rpc::Segment& segment) {
  Message message;
  if (auto err = UnpackPayload(segment, &message)) return Fail(err);
  return message;
}

class GetBody : public mio::ReadCloser {
 public:
  GetBody(mctx::Context ctx, std::unique_ptr<Request> request, std::string first,
          uint32_t first_checksum)
      : ctx_(std::move(ctx)), request_(std::move(request)), value_(std::move(first)) {
    if (request_) request_->ReleaseWhenDone(ctx_);
    checked_ = Check(first_checksum);
  }
  ~GetBody() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (err_) return Fail(err_);
    if (checked_) return Fail(Stop(checked_));
    if (buf.empty()) return 0;
    while (pos_ == value_.size()) {
      if (!request_) return Fail(merrors::ErrEOF);
      // A body that lost a piece must not go on with the next one: the caller would get a
      // value with a hole in it. Every failure therefore ends the body for good.
      auto segment = request_->Await(ctx_);
      if (!segment) return Fail(Stop(segment.error()));
      Rpc::Chunk chunk;
      if (auto err = UnpackPayload(*segment, &chunk)) return Fail(Stop(err));
      if (!segment->continues()) request_.reset();
      offset_ += value_.size();
      value_ = std::move(*chunk.mutable_value());
      pos_ = 0;
      if (Error err = Check(chunk.checksum())) return Fail(Stop(err));
    }
    const size_t n = std::min(buf.size(), value_.size() - pos_);
    // memcpy, not a char-to-byte element copy: this is every byte of every value.
    std::memcpy(buf.data(), value_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Error Close() override {
    if (!err_) Stop(merrors::ErrClosed);
    return {};
  }

 private:
  // A piece that does not match its checksum was damaged on its way or at the server: none of
  // its bytes are handed on.
  Error Check(uint32_t checksum) const {
    const uint32_t crc = Crc32(value_);
    if (crc == checksum) return {};
    return merrors::Wrapf(ErrChecksumMismatch, "piece at offset {}: computed {} != received {}",
                          offset_, crc, checksum);
  }

  Error Stop(Error err) {
    request_.reset();
    value_.clear();
    pos_ = 0;
    err_ = err;
    return err;
  }

  const mctx::Context ctx_;
  std::unique_ptr<Request> request_;  // null once the last piece came or the body ended
  std::string value_;                 // the current piece
  size_t pos_ = 0;                    // bytes of value_ already delivered
  uint64_t offset_ = 0;               // where value_ begins in the whole value
  Error checked_;                     // the first piece's mismatch, reported at the first Read
  Error err_;
};

class StandardConn : public Conn {
 public:
  StandardConn(std::string addr, ConnConfig config)
      : state_(std::make_shared<State>(std::move(addr), std::move(config))) {}
  ~StandardConn() override { state_->Close(); }

  Error Put(const mctx::Context& ctx, std::string_view ns, std::string_view key,
            mconc::TimePoint creation, uint64_t size, uint64_t blob_hash,
            mio::Reader& value) override;

  Result<std::string> Info(const mctx::Context& ctx, std::string_view info) override {
    Rpc::InfoRequest request;
    request.set_info(std::string(info));
    auto response = RoundTrip<Rpc::InfoResponse>(ctx, request, kNoCodes);
    if (!response) return Fail(response.error());
    return std::move(*response->mutable_info());
  }

  void Push(const mctx::Context& ctx, std::string_view destination,
            const ProgressFunc& progress) override {
    CacheServer::PushRequest request;
    request.set_destination(std::string(destination));
    Stream<CacheServer::PushResponse>(ctx, request, progress);
  }

  void Pull(const mctx::Context& ctx, const std::vector<std::string>& endpoints,
            const ProgressFunc& progress) override {
    CacheServer::PullRequest request;
    for (const std::string& e : endpoints) request.add_endpoints(e);
    Stream<CacheServer::PullResponse>(ctx, request, progress);
  }

  Result<HeadResult> Head(const mctx::Context& ctx, std::string_view ns,
                          std::string_view key) override {
    auto response = RoundTrip<CacheServer::HeadResponse>(
        ctx, Keyed<CacheServer::HeadRequest>(ns, key), kLookupCodes);
    if (!response) return Fail(response.error());
    return HeadResult{response->size(), response->blobhash()};
  }

  Result<GetResult> Get(const mctx::Context& ctx, std::string_view ns,
                        std::string_view key) override {
    return Get(ctx, ctx, ns, key);
  }

  Result<GetResult> Get(const mctx::Context& ctx, const mctx::Context& body_ctx,
                        std::string_view ns, std::string_view key) override {
    auto request = std::make_unique<Request>(state_);
    auto segment = Exchange(ctx, *request, Keyed<CacheServer::GetRequest>(ns, key));
    if (!segment) return Fail(segment.error());
    auto response = Unpack<CacheServer::GetResponse>(*segment);
    if (!response) return Fail(response.error());
    if (auto err = CodeError(response->code(), kLookupCodes)) return Fail(err);
    if (!segment->continues()) request.reset();
    GetResult out{response->size(), response->blobhash(), nullptr};
    out.body = std::make_unique<GetBody>(
        body_ctx, std::move(request), std::move(*response->mutable_value()), response->checksum());
    return out;
  }

  Error Delete(const mctx::Context& ctx, std::string_view ns, std::string_view key) override {
    return ErrorOf(RoundTrip<CacheServer::DeleteResponse>(
        ctx, Keyed<CacheServer::DeleteRequest>(ns, key), kNoCodes));
  }

  Error DeleteNamespace(const mctx::Context& ctx, std::string_view ns) override {
    CacheServer::DeleteNamespaceRequest request;
    request.set_nspace(std::string(ns));
    return ErrorOf(RoundTrip<CacheServer::DeleteNamespaceResponse>(ctx, request, kNoCodes));
  }

  Result<std::vector<std::string>> ListNamespaces(const mctx::Context& ctx, std::string_view marker,
                                                  uint32_t count) override {
    CacheServer::ListNamespacesRequest request;
    request.set_marker(std::string(marker));
    request.set_count(count);
    auto response = RoundTrip<CacheServer::ListNamespacesResponse>(ctx, request, kNoCodes);
    if (!response) return Fail(response.error());
    return std::vector<std::string>(response->namespaces().begin(), response->namespaces().end());
  }

  Result<std::vector<KeyTimestamp>> KeysSince(const mctx::Context& ctx, std::string_view ns,
                                              std::string_view marker, mconc::TimePoint since,
                                              uint32_t count) override {
    CacheServer::KeysSinceRequest request;
    request.set_namespace_(std::string(ns));
    request.set_marker(std::string(marker));
    request.set_timestampns(since.time_since_epoch().count());
    request.set_count(count);
    auto response = RoundTrip<CacheServer::KeysSinceResponse>(ctx, request, kNoCodes);
    if (!response) return Fail(response.error());
    if (response->timestampnses_size() < response->keys_size()) {
      return Fail(merrors::Errorf("keys since reply has {} keys but {} timestamps",
                                  response->keys_size(), response->timestampnses_size()));
    }
    std::vector<KeyTimestamp> out;
    out.reserve(response->keys_size());
    for (int i = 0; i < response->keys_size(); ++i) {
      out.push_back(KeyTimestamp{response->keys(i), mconc::TimePoint(std::chrono::nanoseconds(
                                                        response->timestampnses(i)))});
    }
    return out;
  }

  Error Check(const mctx::Context& ctx, std::string_view ns, std::string_view key) override {
    return ErrorOf(RoundTrip<CacheServer::CheckResponse>(
        ctx, Keyed<CacheServer::CheckRequest>(ns, key), kNoCodes));
  }

  Error PutSource(const mctx::Context& ctx, std::string_view ns, std::string_view path,
                  const CacheServer::AssetInfo* asset_info,
                  const std::vector<std::string>& content_hashes,
                  const std::vector<CacheServer::AssetObject>& asset_objects) override {
    CacheServer::PutSourceRequest request;
    request.set_nspace(std::string(ns));
    request.set_path(std::string(path));
    if (asset_info) *request.mutable_assetinfo() = *asset_info;
    for (const std::string& h : content_hashes) request.add_contenthash(h);
    for (const CacheServer::AssetObject& o : asset_objects) *request.add_assetobjects() = o;
    return ErrorOf(RoundTrip<CacheServer::PutSourceResponse>(ctx, request, kNoCodes));
  }

  Error PutReference(const mctx::Context& ctx, std::string_view ns, std::string_view guid,
                     const std::vector<CacheServer::AssetInfo>& references) override {
    CacheServer::PutReferenceRequest request;
    request.set_nspace(std::string(ns));
    request.set_guid(std::string(guid));
    for (const CacheServer::AssetInfo& r : references) *request.add_reference() = r;
    return ErrorOf(RoundTrip<CacheServer::PutReferenceResponse>(ctx, request, kNoCodes));
  }

  std::string Addr() const override { return state_->addr(); }

  Error Close() override {
    state_->Close();
    return {};
  }

 private:
  template <class Message>
  static Message Keyed(std::string_view ns, std::string_view key) {
    Message m;
    m.set_nspace(std::string(ns));
    m.set_key(std::string(key));
    return m;
  }

  // Sends the request and waits for its first reply (within the reply bound when `bounded`).
  Result<Rpc::Segment> Exchange(const mctx::Context& ctx, Request& request,
                                const gpb::Message& message, bool bounded = true) {
    auto body = EncodeSegment(request.id(), message, false);
    if (!body) return Fail(body.error());
    request.set_awaited(Awaited(message));
    if (auto err = state_->WriteToConnection(ctx, request, *body)) return Fail(err);
    return bounded ? request.Await(ctx) : request.AwaitUnbounded(ctx);
  }

  // A request answered by one reply whose code maps by `codes`.
  template <class Response>
  Result<Response> RoundTrip(const mctx::Context& ctx, const gpb::Message& message, CodeMap codes) {
    Request request(state_);
    auto segment = Exchange(ctx, request, message);
    if (!segment) return Fail(segment.error());
    auto response = Unpack<Response>(*segment);
    if (!response) return response;
    if (auto err = CodeError(response->code(), codes)) return Fail(err);
    return response;
  }

  // A request answered by a stream of progress replies (push and pull).
  template <class Response>
  void Stream(const mctx::Context& ctx, const gpb::Message& message, const ProgressFunc& progress) {
    Request request(state_);
    // The server replies as its transfer makes progress, which may be far apart.
    auto segment = Exchange(ctx, request, message, false);
    if (!segment) return progress("", segment.error());
    auto response = Unpack<Response>(*segment);
    if (!response) return progress("", response.error());
    if (response->code() != 0)
      return progress(response->detail(), UnexpectedCode(response->code()));
    progress(response->detail(), {});
    while (segment->continues()) {
      segment = request.AwaitUnbounded(ctx);
      if (!segment) return progress("", segment.error());
      response = Unpack<Response>(*segment);
      if (!response) {
        progress("", response.error());
      } else if (response->code() != 0) {
        progress(response->detail(), UnexpectedCode(response->code()));
      } else {
        progress(response->detail(), {});
      }
    }
  }

  std::shared_ptr<State> state_;
};

Error StandardConn::Put(const mctx::Context& ctx, std::string_view ns, std::string_view key,
                        mconc::TimePoint creation, uint64_t size, uint64_t blob_hash,
                        mio::Reader& value) {
  Request request(state_);
  request.set_awaited("put request");
  CacheServer::PutRequest put;
  put.set_nspace(std::string(ns));
  put.set_key(std::string(key));
  put.set_size(size);
  const int64_t creation_ns = creation.time_since_epoch().count();
  put.set_creation(std::chrono::floor<std::chrono::seconds>(creation).time_since_epoch().count());
  put.set_creationns(creation_ns);

  std::optional<Rpc::Segment> reply;
  if (size <= kMaxSegmentValueSize) {
    std::string buf(size, '\0');
    if (auto err = ReadFullValue(value, Span(buf))) return err;
    if (auto err = ctx.Err()) return err;
    put.set_checksum(Crc32(buf));
    put.set_blobhash(blob_hash);
    put.set_value(std::move(buf));
    auto body = EncodeSegment(request.id(), put, false);
    if (!body) return body.error();
    if (auto err = state_->WriteToConnection(ctx, request, *body)) return err;
  } else {
    // One reusable piece buffer; it moves into each message for encoding and back out again.
    std::string buf;
    uint64_t offset = 0;
    // A stream that cannot be completed is ended with an empty last piece, so the server ends
    // the put (its size check fails) instead of waiting for pieces that never come.
    // A piece that follows the first goes out bounded by the context while it lasts; once the
    // context has ended (the piece was read meanwhile, or it is the empty last piece), for a
    // short while at most, so the caller is never held up by a peer that stopped reading.
    auto follow_up = [&](std::string_view body, bool* sent = nullptr) {
      if (!ctx.Err()) return state_->WriteFollowUp(ctx, request, body, sent);
      auto [bounded, cancel] = mctx::WithTimeout(mctx::Context::Background(), kAbandonWriteLimit);
      Error err = state_->WriteFollowUp(bounded, request, body, sent);
      cancel();
      return err;
    };
    auto abandon = [&] {
      if (offset == 0) return;
      Rpc::Chunk chunk;
      FillChunk(&chunk, offset, "", size, blob_hash);
      if (auto body = EncodeSegment(request.id(), chunk, false)) follow_up(*body);
    };
    while (offset < size) {
      if (auto err = ctx.Err()) {
        abandon();
        return err;
      }
      bool closed = false;
      if (auto early = request.inbox()->TryTake(&closed)) {
        reply = std::move(early);
        break;
      }
      if (closed) return ErrUnexpectedClosedConnection;
      buf.resize(std::min<uint64_t>(kMaxSegmentValueSize, size - offset));
      auto filled = ReadPiece(value, Span(buf));
      if (!filled) {
        abandon();
        return filled.error();
      }
      buf.resize(filled->n);
      if (filled->n > 0) {
        const bool more = PieceContinues(offset, filled->n, size);
        if (offset == 0) {
          put.set_checksum(Crc32(buf));
          put.set_blobhash(kStreamedPutBlobHash);
          put.mutable_value()->swap(buf);
          auto body = EncodeSegment(request.id(), put, more);
          put.mutable_value()->swap(buf);
          if (!body) return body.error();
          bool sent = false;
          if (auto err = state_->WriteToConnection(ctx, request, *body, &sent)) {
            // An ended context is reported after the piece went out; end the stream then. A
            // piece that never went out started nothing on the server.
            if (sent) {
              offset += filled->n;
              abandon();
            }
            return err;
          }
        } else {
          Rpc::Chunk chunk;
          FillChunk(&chunk, offset, std::move(buf), size, blob_hash);
          auto body = EncodeSegment(request.id(), chunk, more);
          buf = std::move(*chunk.mutable_value());
          if (!body) return body.error();
          bool sent = false;
          if (auto err = follow_up(*body, &sent)) {
            // A piece held back (its context ended before its turn) leaves the server waiting
            // on an open socket: end the stream. A failed write has closed the socket instead.
            if (!sent) abandon();
            return err;
          }
        }
        offset += filled->n;
      }
      if (filled->eof && offset < size) {
        abandon();
        return offset == 0 ? merrors::ErrEOF : merrors::ErrUnexpectedEOF;
      }
    }
  }
  if (!reply) {
    auto segment = request.Await(ctx);
    if (!segment) return segment.error();
    reply = std::move(*segment);
  }
  auto response = Unpack<CacheServer::PutResponse>(*reply);
  if (!response) return response.error();
  return CodeError(response->code(), kPutCodes);
}

}  // namespace

std::unique_ptr<Conn> NewStandardConn(std::string address, ConnConfig config) {
  return std::make_unique<StandardConn>(std::move(address), std::move(config));
}

}  // namespace vellicor::pb
