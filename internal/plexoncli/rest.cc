/*
 * Builds and posts HTTP requests with raw or JSON bodies and turns failures into error values.
 * RestClient::Post feeds the joined address, headers and body through a RequestBuilder, sends
 * under an optional deadline, then checks the status, decodes the reply if asked, closes the body
 * and ends the deadline, in that order. The builder holds its first error until Build, so Post
 * chains steps without checking each one. JSONByteMarshaler does the JSON work when the client has
 * no marshaler set.
 */
#include "internal/plexoncli/rest.h"

#include <array>
#include <sstream>

#include "pkg/mctx/context.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mjson/writer.h"

namespace vellicor::plexoncli {

namespace {

// A body that owns its bytes, so the request may outlive the builder.
class OwnedBody : public mio::ReadCloser {
 public:
  explicit OwnedBody(std::string bytes) : bytes_(std::move(bytes)), reader_(bytes_) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override { return reader_.Read(buf); }
  merrors::Error Close() override { return {}; }

 private:
  // Declared before reader_, since members are initialised in declaration order and reader_ reads
  // from these bytes.
  const std::string bytes_;
  mio::BytesReader reader_;  // over bytes_
};

// Writes `value` as JSON followed by "\n".
merrors::Result<std::string> JSONLine(const nlohmann::json& value, bool escape_html) {
  mjson::Writer w(escape_html);
  w.Value(value);
  auto text = w.Finish();
  if (!text) return text;
  text->push_back('\n');
  return text;
}

// The match is exact, so "post" or an empty method does not count.
bool CarriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

merrors::Error JSONByteMarshaler::Decode(mio::Reader& reader, nlohmann::json& target) {
  // The reader is drained first, then one value is taken from the front: "1 2" gives 1, while
  // Unmarshal fails on the same text.
  std::istringstream in(ReaderToString(&reader));
  try {
    in >> target;
  } catch (const nlohmann::json::exception& e) {
    return merrors::New(e.what());
  }
  return {};
}

merrors::Error JSONByteMarshaler::Encode(mio::Writer& writer, const nlohmann::json& value) {
  auto text = JSONLine(value, true);
  if (!text) return text.error();
  auto n = writer.Write(mhttp::AsBytes(*text));
  return n ? merrors::Error() : n.error();
}

merrors::Result<std::string> JSONByteMarshaler::Marshal(const nlohmann::json& value) {
  return JSONLine(value, false);
}

merrors::Error JSONByteMarshaler::Unmarshal(std::string_view bytes, nlohmann::json& target) {
  try {
    // A failed parse throws before the assignment, so target then still has its old value.
    target = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return merrors::New(e.what());
  }
  return {};
}

RequestBuilder& RequestBuilder::Method(std::string method) {
  if (!error_) method_ = std::move(method);
  return *this;
}

RequestBuilder& RequestBuilder::URL(std::string pattern) {
  if (!error_) url_ = std::move(pattern);
  return *this;
}

RequestBuilder& RequestBuilder::Header(std::string_view name, std::string_view value) {
  if (error_ || name.empty()) return *this;
  if (value.empty()) {
    headers_.Del(name);
  } else {
    headers_.Set(name, value);
  }
  return *this;
}

RequestBuilder& RequestBuilder::Body(std::string bytes) {
  if (error_) return *this;
  // Looks at the method set so far, so Method has to come before Body; otherwise the builder fails
  // with an empty method name in the message, even if POST is set later.
  if (!CarriesBody(method_)) {
    error_ = merrors::Errorf("The HTTP method '{}' does not support a body", method_);
    return *this;
  }
  body_ = std::move(bytes);
  return *this;
}

RequestBuilder& RequestBuilder::Modify(ModifyFn fn) {
  if (!error_) modify_ = std::move(fn);
  return *this;
}

merrors::Result<mhttp::Request> RequestBuilder::Build() {
  if (error_) return merrors::Fail(error_);
  if (method_.empty()) return merrors::Fail(merrors::New("Missing method for HTTP request"));
  if (url_.empty()) return merrors::Fail(merrors::New("Missing url for HTTP request"));
  mhttp::BodyPtr body;
  if (body_) body = std::make_shared<OwnedBody>(*body_);
  auto req = mhttp::NewRequest(method_, url_, body);
  if (!req) return req;
  if (body_) req->content_length = static_cast<int64_t>(body_->size());
  for (const auto& [name, values] : headers_) req->header.SetValues(name, values);
  // Runs last, so it sees the finished request and may override what the steps set.
  if (modify_) {
    if (merrors::Error err = modify_(*req)) return merrors::Fail(err);
  }
  return req;
}

// Strips every slash at the seam: "/ingest//" and "/v1/events" give "/ingest/v1/events", and a uri
// of "/" gives the base alone.
std::string JoinURL(std::string_view base, std::string_view uri) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (uri.starts_with('/')) uri.remove_prefix(1);
  if (base.empty()) return std::string(uri);
  if (uri.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(uri);
}

merrors::Error RestClient::Post(const ClientRequest* request, nlohmann::json* target) const {
  if (request == nullptr) return merrors::New("unable to dispatch nil post request");
  RequestBuilder builder;
  builder.Method("POST").URL(JoinURL(URL, request->URI));
  for (const auto& [name, values] : Headers) builder.Header(name, values.empty() ? "" : values[0]);
  // Applied after the client's headers, so a request header replaces a client header of the same
  // name, and an empty value takes it away. Of several values under one name the first is sent.
  for (const auto& [name, values] : request->Headers) {
    builder.Header(name, values.empty() ? "" : values[0]);
  }
  if (const auto* raw = std::get_if<RawBody>(&request->Body)) {
    builder.Body(raw->bytes);
  } else if (const auto* value = std::get_if<nlohmann::json>(&request->Body)) {
    JSONByteMarshaler json;
    plexoncli::ByteMarshaler& marshaler = ByteMarshaler ? *ByteMarshaler : json;
    auto bytes = marshaler.Marshal(*value);
    if (!bytes) return bytes.error();
    // Set after the request headers, so a JSON value replaces a Content-Type given there; a raw
    // body keeps it.
    builder.Body(std::move(*bytes)).Header("Content-Type", "application/json");
  }
  auto req = builder.Build();
  if (!req) return req.error();
  if (!HTTPClient.client) return merrors::New("no HTTP client to post with");

  mctx::CancelFunc cancel = [] {};
  if (HTTPClient.timeout > mconc::Duration::zero()) {
    std::tie(req->ctx, cancel) = mctx::WithTimeout(req->ctx, HTTPClient.timeout);
  }
  // Context and address are taken before Do, because the request is moved into that call.
  const mctx::Context ctx = req->ctx;
  const std::string url = mhttp::RequestURL(*req);
  // Past the limit the transport sees its connection closed; the caller learns why.
  auto timed_out = [&](merrors::Error err) {
    if (ctx.Err()) {
      return merrors::WithCause(fmt::format("POST {} failed: {}", url, ctx.Err().Text()),
                                ctx.Err());
    }
    return err;
  };
  auto resp = HTTPClient.client->Do(std::move(*req));
  if (!resp) {
    // Asked before cancel, so the context's error tells of the limit and not of this cancel.
    merrors::Error err = timed_out(resp.error());
    cancel();
    return err;
  }
  merrors::Error result;
  const int code = resp->status_code;
  // The reply's text becomes part of the message, with a missing body read as "". Codes outside
  // 400 to 599 count as success.
  if (code >= 400 && code <= 599) {
    result = merrors::Errorf("Request Error {} - {}", code, ReaderToString(resp->body.get()));
  } else if (target != nullptr && resp->body) {
    JSONByteMarshaler json;
    plexoncli::ByteMarshaler& marshaler = ByteMarshaler ? *ByteMarshaler : json;
    result = marshaler.Decode(*resp->body, *target);
  }
  if (resp->body) resp->body->Close();
  // Reading the reply may run past the limit too. An error is then replaced by the deadline one; a
  // result without an error stays as it is.
  if (result) result = timed_out(result);
  cancel();
  return result;
}

std::string ReaderToString(mio::Reader* reader) {
  std::string out;
  if (reader == nullptr) return out;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto n = reader->Read(buf);
    // End of input and a read failure both end the loop, so a reply cut short yields the text
    // received up to then.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace vellicor::plexoncli
