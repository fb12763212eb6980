// The upload-API and large-file batch routes: the editor's request goes once to the service
// through the Tandrel client with the editor's own headers only, and a successful reply below
// 1 MiB is decoded and written again with its storage links pointing at the agent's transfer
// routes, so that the editor's transfers pass through the cache.
//
// The agent's own credential is never added here: an editor that brings none must get the
// service's own refusal, not signed storage links issued on the agent's behalf.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/httpservice/abort.h"
#include "internal/httpservice/body_io.h"
#include "internal/httpservice/gunzip.h"
#include "internal/httpservice/reverse_proxy.h"
#include "internal/httpservice/service.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mio/bytes_reader.h"
#include "pkg/mjson/writer.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

namespace {

// A reply is decoded and rewritten only below this; a larger one reaches the editor unrewritten.
constexpr size_t kRewriteParseLimit = 1 << 20;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// One exchange with the service, from the sending of the editor's request on.
struct Upstream {
  mctx::Context ctx = mctx::Context::Background();
  mlog::Logger log = mhttp::LoggerFromContext(mctx::Context::Background());
  mhttp::Request req;
  mhttp::Response resp;
  mconc::TimePoint start;
  mconc::Duration to_header{};
  bool done = false;     // body closed, counted and logged
  bool relayed = false;  // the body went on to the reply, whose copy settles the exchange
  // A relayed body is counted and logged as it closes (Finish); else only closed (Drop).
  bool count_relayed = false;

  // Closes the reply body, counts its bytes and logs the exchange with `err`; once.
  void Finish(const merrors::Error& err) {
    if (done) return;
    done = true;
    if (resp.body) resp.body->Close();
    const auto* counted = dynamic_cast<const mhttp::Body*>(resp.body.get());
    mhttp::AddBytesInFnFromContext(ctx)(counted ? static_cast<double>(counted->ByteCount()) : 0);
    mhttp::HTTPLoggerFromContext(ctx)->LogFromClient(req, resp, to_header,
                                                     mconc::RealClock().Since(start), err);
  }
  // Closes the reply body without counting or logging.
  void Drop() {
    if (done) return;
    done = true;
    if (resp.body) resp.body->Close();
  }
};

// Sends the editor's request once through `client`; none when a 500 has been written.
std::shared_ptr<Upstream> Forward(mhttp::Client* client, mhttp::ResponseWriter& w,
                                  mhttp::Request& r, std::string_view route) {
  auto u = std::make_shared<Upstream>();
  u->ctx = client ? client->DefaultContext() : mctx::Context::Background();
  u->log = mhttp::LoggerFromContext(u->ctx).With(
      mlog::String("route", std::string(route)), mlog::String("method", r.method),
      mlog::String("target", RequestBaseURL(r) + r.Target()));
  std::shared_ptr<const mhttp::Uniform> uniform = mhttp::UniformFromContext(u->ctx);
  auto built =
      client ? uniform->NewRequest(r.method, mhttp::URLFromContext(u->ctx) + r.Target(), r.body, "")
             : merrors::Result<mhttp::Request>(merrors::Fail(merrors::New("no client")));
  if (!built) {
    u->log.Error("NewRequest error", mlog::Err(built.error()));
    w.WriteHeader(500);
    return nullptr;
  }
  u->req = std::move(*built);
  mhttp::Request& req = u->req;
  // The editor's headers, its "X-Request-Id" and User-Agent included, and nothing of the agent's
  // credential.
  for (const auto& [name, values] : r.header) req.header.SetValues(name, values);
  req.content_length = r.body ? -1 : 0;
  req.ctx = r.ctx;

  u->start = mconc::RealClock().Now();
  const auto* counted = dynamic_cast<const mhttp::Body*>(req.body.get());
  auto resp = client->Do(req);
  mhttp::AddBytesOutFnFromContext(u->ctx)(counted ? static_cast<double>(counted->ByteCount()) : 0);
  if (!resp) {
    u->log.Warn("tandrelClient.Do error", mlog::Err(resp.error()));
    w.WriteHeader(500);
    return nullptr;
  }
  u->to_header = mconc::RealClock().Since(u->start);
  u->resp = std::move(*resp);
  uniform->Response(u->resp, req.header.Get(mhttp::kIDHeader));
  return u;
}

// Every end-to-end header of the reply onto the editor's, replacing values of the same name.
void CopyHeaders(mhttp::ResponseWriter& w, const mhttp::Response& resp) {
  CopyEndToEndHeaders(w.Header(), resp.header);
}

// What no longer describes a body the agent decoded or wrote anew.
void DropEntityHeaders(mhttp::ResponseWriter& w) {
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.Header().Del("Etag");
}

// Writes `head`, then the rest of `rest`, as the reply's body; the exchange is settled as the
// copy is done with the body, which may be after the handler returned.
void Relay(mhttp::ResponseWriter& w, const std::shared_ptr<Upstream>& u, std::string_view head,
           mhttp::BodyPtr rest) {
  u->relayed = true;
  CopyToReply(w, head, std::move(rest), [u] {
    if (u->count_relayed) {
      u->Finish(merrors::Error());
    } else {
      u->Drop();
    }
  });
}

// The reply's status, headers and body as they came.
void RelayUnchanged(mhttp::ResponseWriter& w, const std::shared_ptr<Upstream>& u) {
  CopyHeaders(w, u->resp);
  w.WriteHeader(u->resp.status_code);
  Relay(w, u, {}, u->resp.body);
}

// The reply body, decoded when it is gzip-encoded; none when a 502 has been written.
mhttp::BodyPtr BodyReader(mhttp::ResponseWriter& w, Upstream& u) {
  if (!mstrings::EqualFold(u.resp.header.Get("Content-Encoding"), "gzip")) {
    return u.resp.body ? u.resp.body : std::make_shared<mio::BytesReader>("");
  }
  auto gz = std::make_shared<GunzipReader>(u.resp.body);
  if (merrors::Error err = gz->ReadHeader()) {
    u.log.Warn("gzip decoding error", mlog::Err(err),
               mlog::Json("header", mhttp::HeaderLogJson(u.resp.header)));
    w.WriteHeader(502);
    return nullptr;
  }
  return gz;
}

// Numbers become 64-bit floats, as the reply is written again from them.
void NumbersToFloats(nlohmann::json& j) {
  if (j.is_number_integer()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& v : j) NumbersToFloats(v);
  }
}

merrors::Result<nlohmann::json> ParseObject(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return merrors::Fail(merrors::New(e.what()));
  }
  if (!j.is_object()) {
    return merrors::Fail(merrors::Errorf("cannot rewrite a JSON {} as an object", j.type_name()));
  }
  return j;
}

merrors::Result<std::string> Encode(nlohmann::json j) {
  NumbersToFloats(j);
  mjson::Writer w;
  w.Value(j);
  return w.Finish();
}

// The body read below the parsing limit: `text` holds at most kRewriteParseLimit bytes; `whole`
// tells whether the end of the body was reached.
struct Head {
  std::string text;
  bool whole = false;
  merrors::Error err;
};

Head ReadHead(mio::Reader& from) {
  Head h;
  std::vector<uint8_t> buf(kBodyPiece);
  while (h.text.size() < kRewriteParseLimit) {
    const size_t want = std::min(buf.size(), kRewriteParseLimit - h.text.size());
    auto n = from.Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) {
        h.whole = true;
      } else {
        h.err = n.error();
      }
      return h;
    }
    h.text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return h;
}

// A reply too large to parse after its first 1 MiB was read: the editor gets it decoded, in full.
void RelayDecoded(mhttp::ResponseWriter& w, const std::shared_ptr<Upstream>& u, const Head& head,
                  mhttp::BodyPtr rest) {
  u->log.Debug("body too large for intercept parsing");
  CopyHeaders(w, u->resp);
  DropEntityHeaders(w);
  w.WriteHeader(u->resp.status_code);
  Relay(w, u, head.text, std::move(rest));
}

// The body of a reply below the parsing limit, whole or up to a read error; none when the reply
// has been answered: relayed as it came (declared as 1 MiB or more), decoded in full (1 MiB or
// more read), or refused with 502 (an encoding that cannot be decoded).
std::optional<Head> ReadBelowLimit(mhttp::ResponseWriter& w, const std::shared_ptr<Upstream>& u) {
  if (u->resp.content_length >= static_cast<int64_t>(kRewriteParseLimit)) {
    u->log.Debug("body too large for intercept parsing",
                 mlog::Int("content_length", u->resp.content_length));
    RelayUnchanged(w, u);
    return std::nullopt;
  }
  mhttp::BodyPtr reader = BodyReader(w, *u);
  if (!reader) return std::nullopt;
  Head head = ReadHead(*reader);
  if (!head.err && !head.whole) {
    RelayDecoded(w, u, head, std::move(reader));
    return std::nullopt;
  }
  return head;
}

// The new body with its own length, without the reply's encoding and entity tag.
void WriteRewritten(mhttp::ResponseWriter& w, const Upstream& u, const std::string& body) {
  CopyHeaders(w, u.resp);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.Header().Del("Etag");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(u.resp.status_code);
  w.Write(mhttp::AsBytes(body));
}

std::string AgentLink(std::string_view base, std::string_view route, std::string_view project,
                      std::string_view id, std::string_view link) {
  return fmt::format("{}/{}/{}/{}/{}", base, route, project, id, mbase64::EncodeRawURL(link));
}

// A storage link scheme://host/segment/<project>/<object>?query becomes the agent's route for
// it, and its host one that the transfer routes may reach; any other shape stays.
void RewriteHref(nlohmann::json& action, std::string_view base, std::string_view route,
                 std::string_view project, StorageHosts& hosts) {
  if (!action.is_object()) return;
  auto href = action.find("href");
  if (href == action.end() || !href->is_string()) return;
  const std::string link = href->get<std::string>();
  std::vector<std::string_view> parts;
  std::string_view rest = link;
  while (parts.size() < 5) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || parts[4] != project) return;
  const size_t query = rest.find('?');
  if (query == std::string_view::npos) return;
  hosts.Learn(link);
  *href = AgentLink(base, route, project, rest.substr(0, query), link);
}

}  // namespace

void Standard::routeUploads(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  const std::string project(ps.ByName("project_id"));
  std::shared_ptr<Upstream> u = Forward(tandrel_client_.get(), w, r, "uploads");
  if (!u) return;
  // Closed on every way out (a relayed body as its copy ends); counted and logged only once the
  // whole reply was read.
  struct Close {
    ~Close() {
      if (!u.relayed) u.Drop();
    }
    Upstream& u;
  } close{*u};

  std::optional<Head> read = ReadBelowLimit(w, u);
  if (!read) return;
  const Head& head = *read;
  u->Finish(head.err);
  if (head.err) {
    u->log.Debug("error reading response", mlog::Err(head.err));
    w.WriteHeader(502);
    return;
  }
  const int status = u->resp.status_code;
  if (!Is2xx(status)) {
    u->log.Warn("got bad upstream response status", mlog::Int("status", status),
                mlog::String("body", head.text));
    CopyHeaders(w, u->resp);
    DropEntityHeaders(w);
    w.WriteHeader(status);
    w.Write(mhttp::AsBytes(head.text));
    return;
  }
  auto object = ParseObject(head.text);
  if (!object) {
    u->log.Warn("got bad upstream response body", mlog::Err(object.error()));
    w.WriteHeader(502);
    return;
  }
  if (auto urls = object->find("signed_urls"); urls != object->end()) {
    const bool texts =
        urls->is_object() && std::all_of(urls->begin(), urls->end(),
                                         [](const nlohmann::json& v) { return v.is_string(); });
    if (texts) {
      for (auto it = urls->begin(); it != urls->end(); ++it) {
        storage_hosts_.Learn(it->get<std::string>());
        it.value() = AgentLink(url_, "agent-upload", project, it.key(), it->get<std::string>());
      }
    } else {
      // Not a map of links: the editor gets it as it came and uploads to storage directly.
      u->log.Warn("signed_urls is not an object of texts", mlog::String("type", urls->type_name()));
    }
  }
  auto body = Encode(std::move(*object));
  if (!body) {
    u->log.Warn("could not encode new response", mlog::Err(body.error()));
    w.WriteHeader(502);
    return;
  }
  WriteRewritten(w, *u, *body);
}

void Standard::routeLFSBatch(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  const std::string project(ps.ByName("project_id"));
  std::shared_ptr<Upstream> u = Forward(tandrel_client_.get(), w, r, "lfs-batch");
  if (!u) return;
  u->count_relayed = true;
  // Closed, counted and logged on every way out, with the last read or encoding error (a
  // relayed body as its copy ends).
  struct Finish {
    ~Finish() {
      if (!u.relayed) u.Finish(err);
    }
    Upstream& u;
    merrors::Error err;
  } finish{*u, {}};

  const int status = u->resp.status_code;
  if (!Is2xx(status)) {
    u->log.Warn("got bad upstream response status", mlog::Int("status", status));
    RelayUnchanged(w, u);
    return;
  }
  std::optional<Head> read = ReadBelowLimit(w, u);
  if (!read) return;
  const Head& head = *read;
  if (head.err) {
    finish.err = head.err;
    u->log.Debug("error reading response", mlog::Err(head.err));
    w.WriteHeader(502);
    return;
  }
  auto object = ParseObject(head.text);
  if (!object) {
    finish.err = object.error();
    u->log.Warn("got bad upstream response body", mlog::Err(object.error()),
                mlog::String("body", head.text.substr(0, 1024)));
    w.WriteHeader(502);
    return;
  }
  if (auto objects = object->find("objects"); objects != object->end() && objects->is_array()) {
    for (nlohmann::json& entry : *objects) {
      if (!entry.is_object()) continue;
      auto actions = entry.find("actions");
      if (actions == entry.end() || !actions->is_object()) continue;
      if (auto d = actions->find("download"); d != actions->end()) {
        RewriteHref(*d, url_, "agent-download-sha256", project, storage_hosts_);
      }
      if (auto up = actions->find("upload"); up != actions->end()) {
        RewriteHref(*up, url_, "agent-upload-sha256", project, storage_hosts_);
      }
    }
  }
  auto body = Encode(std::move(*object));
  if (!body) {
    finish.err = body.error();
    u->log.Warn("could not encode new response", mlog::Err(body.error()));
    w.WriteHeader(502);
    return;
  }
  WriteRewritten(w, *u, *body);
}

}  // namespace vellicor::httpservice
