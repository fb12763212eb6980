// The storage transfer routes of the TLS instance: downloads and uploads through signed storage
// URLs that the rewriting routes put in place of storage's own, copied into the cache as they
// pass, and the serving of cached copies to editors whose credentials name the project.
#include <fmt/format.h>

#include "internal/httpservice/abort.h"
#include "internal/httpservice/body_io.h"
#include "internal/httpservice/digest_hasher.h"
#include "internal/httpservice/reverse_proxy.h"
#include "internal/httpservice/service.h"
#include "internal/httpservice/tap.h"
#include "internal/httpservice/transfer.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/uniform.h"

namespace vellicor::httpservice {

namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kNotPermittedText =
    "storage target not permitted: this agent forwards only the storage links it handed out\n";

}  // namespace

void Standard::refuseTransferTarget(mhttp::ResponseWriter& w, const mhttp::Request& r,
                                    const TransferRoute& route, std::string_view target_host) {
  logger_.Warn(fmt::format("{} storage target not permitted", route.name),
               mlog::String("host", std::string(target_host)),
               mlog::String("remote", r.remote_addr));
  w.WriteHeader(403);
  w.WriteString(kNotPermittedText);
}

// The unpadded URL alphabet only: a padded text is not one of its forms.
constexpr mbase64::DecodeOptions kEncodedURL{.url_alphabet = true, .padding_required = false};

merrors::Result<TransferPathView> ReadTransferPath(const Params& ps, std::string_view hash_param) {
  std::string_view encoded = ps.ByName("original_url");
  while (encoded.starts_with('/')) encoded.remove_prefix(1);
  if (encoded.find('=') != std::string_view::npos || mbase64::Check(encoded, kEncodedURL)) {
    return merrors::Fail(merrors::New("invalidly encoded original_url\n"));
  }
  // A text that checks decodes to nothing only when it is empty.
  if (encoded.empty()) return merrors::Fail(merrors::New("no original_url\n"));
  return TransferPathView{.project_id = TrimSlashes(ps.ByName("project_id")),
                          .hash = TrimSlashes(ps.ByName(hash_param)),
                          .encoded_url = encoded};
}

std::string TransferPathView::URL() const {
  return std::move(mbase64::Decode(encoded_url, kEncodedURL).value());
}

merrors::Result<TransferPath> DecodeTransferPath(const Params& ps, std::string_view hash_param) {
  merrors::Result<TransferPathView> view = ReadTransferPath(ps, hash_param);
  if (!view) return merrors::Fail(view.error());
  return TransferPath{.project_id = std::string(view->project_id),
                      .hash = std::string(view->hash),
                      .url = view->URL()};
}

std::optional<CacheAuthFailure> CheckCacheAuth(const auth::AuthResult& a,
                                               std::string_view project_id, mtime::Time now) {
  if (a.error) return CacheAuthFailure::kError;
  if (a.info.Expires.ToTimePoint() < now.ToTimePoint()) return CacheAuthFailure::kExpired;
  if (a.info.ProjectID != project_id) return CacheAuthFailure::kProject;
  return std::nullopt;
}

bool Standard::validateAuth(mhttp::Request& r, std::string_view project_id) {
  const auth::AuthResult a =
      parse_req_auth_info_(r, jwt_public_key_(), *agent_cfg_, default_client_.get());
  // Only the instant is compared: the zone-free form spares every hit the local-time lookup
  // (a process-wide lock in the C library).
  const auto failure =
      CheckCacheAuth(a, project_id, mtime::Time::FromTimePoint(mconc::RealClock().Now(), 0));
  if (!failure) return true;
  const std::string id(r.header.Get(mhttp::kIDHeader));
  switch (*failure) {
    case CacheAuthFailure::kError:
      logger_.Debug("validateAuth error", mlog::String("X-Request-Id", id), mlog::Err(a.error));
      break;
    case CacheAuthFailure::kExpired:
      logger_.Debug("validateAuth expired", mlog::String("X-Request-Id", id),
                    mlog::String("expired", a.info.Expires.String()));
      break;
    case CacheAuthFailure::kProject:
      logger_.Debug("validateAuth project_id mismatch", mlog::String("X-Request-Id", id),
                    mlog::String("req project_id", std::string(project_id)),
                    mlog::String("auth project_id", a.info.ProjectID));
      break;
  }
  return false;
}

void Standard::routeCacheSourceWriteFile(mhttp::ResponseWriter& w, mcache::File& file,
                                         std::string_view hash) {
  cache_metrics_.Hits->Add(1);
  // The quoted hash is made in the thread's own room, which the header copies: a hit allocates
  // no string for it.
  thread_local std::string etag;
  etag.assign(1, '"').append(hash).push_back('"');
  w.Header().Set("Etag", etag);
  w.WriteHeader(200);
  // A stored file goes out straight from its descriptor where the connection allows it.
  const mhttp::CopyResult copied = w.WriteFrom(file);
  cache_metrics_.BytesOut->Add(static_cast<double>(copied.written));
  if (copied.read_error) {
    // A copy that cannot be read whole (a writer that was discarded, a broken file) must not
    // reach the editor as if it were the object.
    logger_.Error("cached copy could not be read", mlog::Err(copied.read_error));
    file.Close();
    AbortReply();
  }
  file.Close();
}

std::optional<mhttp::Request> Standard::transferTarget(mhttp::ResponseWriter& w,
                                                       const mhttp::Request& r,
                                                       const TransferRoute& route,
                                                       const std::string& url) {
  if (!default_client_) {
    logger_.Error(fmt::format("{} defaultClient.NewRequest error", route.name),
                  mlog::Err(merrors::New("no default client")));
    w.WriteHeader(500);
    return std::nullopt;
  }
  // The one reading of the URL, which both the check and the request go by: a text that does
  // not read as a URL names no origin the service handed out.
  auto built = mhttp::UniformFromContext(default_client_->DefaultContext())
                   ->NewRequest(route.method, url, nullptr, "");
  if (!built) {
    refuseTransferTarget(w, r, route, "");
    return std::nullopt;
  }
  // Only to where the service's replies sent editors, and redirects only there too.
  if (!storage_hosts_.Permits(built->scheme, built->host)) {
    refuseTransferTarget(w, r, route, built->host);
    return std::nullopt;
  }
  return std::move(*built);
}

void Standard::forwardToStorage(mhttp::ResponseWriter& w, mhttp::Request& r,
                                const TransferRoute& route, mhttp::Request req,
                                mhttp::BodyPtr upload, std::unique_ptr<mcache::File> entry) {
  const mctx::Context ctx = default_client_->DefaultContext();
  std::shared_ptr<const mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
  if (upload) req.body = std::make_shared<mhttp::Body>(upload);
  for (const auto& [name, values] : r.header) req.header.SetValues(name, values);
  for (const auto& [name, values] : mhttp::AttemptHeaderFnFromContext(ctx)()) {
    if (!req.header.Has(name)) req.header.SetValues(name, values);
  }
  if (!route.keep_content_type) req.header.Del("Content-Type");
  // The length is not declared: a body goes out chunked.
  req.content_length = upload ? -1 : 0;
  // Called on this task only, while Do runs.
  std::string refused_host;
  req.ctx =
      mhttp::ContextWithRedirectCheck(r.ctx, [this, &refused_host](const mhttp::Request& next) {
        if (storage_hosts_.Permits(next.scheme, next.host)) return merrors::Error();
        refused_host = next.host;
        return ErrTargetNotPermitted;
      });

  const mconc::TimePoint start = mconc::RealClock().Now();
  auto* counted = dynamic_cast<mhttp::Body*>(req.body.get());
  const std::string id(req.header.Get(mhttp::kIDHeader));
  auto resp = default_client_->Do(req);
  if (upload) {
    mhttp::AddBytesOutFnFromContext(ctx)(counted ? static_cast<double>(counted->ByteCount()) : 0);
  }
  if (!resp) {
    if (entry) entry->Close();
    if (merrors::Is(resp.error(), ErrTargetNotPermitted)) {
      refuseTransferTarget(w, r, route, refused_host);
      return;
    }
    logger_.Warn(fmt::format("{} defaultClient.Do error", route.name), mlog::Err(resp.error()));
    w.WriteHeader(500);
    return;
  }
  const mconc::Duration to_header = mconc::RealClock().Since(start);
  uniform->Response(*resp, id);
  // The download's reply reaches the editor through the tap into its entry.
  mhttp::BodyPtr source = resp->body;
  if (entry) {
    source =
        std::make_shared<tapToCacheReader>(resp->body, std::move(entry), cache_metrics_.BytesIn);
  }
  CopyEndToEndHeaders(w.Header(), resp->header);
  w.WriteHeader(resp->status_code);
  // Once the copy is done with the body, whenever that is: the body (and the entry) closed, then
  // the exchange logged. An editor that goes away stops the copy, and a partial entry fails its
  // check.
  struct Exchange {
    mhttp::Request req;
    mhttp::Response resp;
  };
  auto x = std::make_shared<Exchange>(Exchange{std::move(req), std::move(*resp)});
  CopyToReply(w, {}, source,
              [source, x, to_header, start, logger = mhttp::HTTPLoggerFromContext(ctx)] {
                if (source) source->Close();
                logger->LogFromClient(x->req, x->resp, to_header, mconc::RealClock().Since(start),
                                      merrors::Error());
              });
}

void Standard::routeAgentDownloadSHA256(mhttp::ResponseWriter& w, mhttp::Request& r,
                                        const Params& ps) {
  static const TransferRoute kRoute{"routeAgentDownloadSHA256", "GET", false};
  auto path = ReadTransferPath(ps, "sha256");
  if (!path) {
    w.WriteHeader(400);
    w.WriteString(path.error().Text());
    return;
  }
  // A miss, or credentials that the cache does not answer, goes on to storage.
  auto to_storage = [&](std::unique_ptr<mcache::File> entry) {
    std::optional<mhttp::Request> target = transferTarget(w, r, kRoute, path->URL());
    if (!target) {
      if (entry) entry->Close();
      return;
    }
    forwardToStorage(w, r, kRoute, std::move(*target), nullptr, std::move(entry));
  };
  std::unique_ptr<mcache::File> entry;
  if (cache_) {
    const std::string_view hash = path->hash;
    // An entry that is there is served with one open; only a miss goes on to create one.
    if (auto opened = cache_->Open(path->project_id, hash)) {
      if (validateAuth(r, path->project_id)) {
        r.header.Set(kCachedHeader, "cached");
        routeCacheSourceWriteFile(w, **opened, hash);
        return;
      }
      (*opened)->Close();
      to_storage(nullptr);
      return;
    }
    auto created = cache_->Create(
        path->project_id, hash, mtime::Time::FromTimePoint(mconc::RealClock().Now()), mtime::Time(),
        0, 0, -1, NewSHA256Hasher(), [hash = std::string(hash)] { return hash; }, 0);
    if (created) {
      entry = std::move(*created);
    } else if (merrors::Is(created.error(), merrors::ErrExist)) {
      auto opened = cache_->Open(path->project_id, hash);
      if (!opened) {
        logger_.Error("routeAgentDownloadSHA256 cache.open error", mlog::Err(opened.error()));
      } else if (validateAuth(r, path->project_id)) {
        r.header.Set(kCachedHeader, "cached");
        routeCacheSourceWriteFile(w, **opened, hash);
        return;
      } else {
        (*opened)->Close();
      }
    } else {
      logger_.Error("routeAgentDownloadSHA256 cache.create error", mlog::Err(created.error()));
    }
  }
  to_storage(std::move(entry));
}

void Standard::routeUpload(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps,
                           const TransferRoute& route, std::string_view hash_param,
                           std::unique_ptr<mcache::Hasher> (*new_hasher)()) {
  auto path = DecodeTransferPath(ps, hash_param);
  if (!path) {
    w.WriteHeader(400);
    w.WriteString(path.error().Text());
    return;
  }
  // Refused before an entry reserves room for a body that will never be read.
  std::optional<mhttp::Request> target = transferTarget(w, r, route, path->url);
  if (!target) return;
  mhttp::BodyPtr body = r.body;
  std::shared_ptr<tapToCacheReader> tap;
  if (cache_) {
    const std::string hash = path->hash;
    auto created = cache_->Create(
        path->project_id, hash, mtime::Time::FromTimePoint(mconc::RealClock().Now()), mtime::Time(),
        0, 0, r.content_length, new_hasher(), [hash] { return hash; }, 0);
    if (created) {
      tap = std::make_shared<tapToCacheReader>(r.body, std::move(*created), cache_metrics_.BytesIn);
      body = tap;
    } else if (!merrors::Is(created.error(), merrors::ErrExist)) {
      logger_.Error(fmt::format("{} cache.create error", route.name), mlog::Err(created.error()));
    }
  }
  // The outbound client closes the body once sent; on every other way out it closes here.
  struct CloseTap {
    ~CloseTap() {
      if (tap) tap->Close();
    }
    std::shared_ptr<tapToCacheReader>& tap;
  } close_tap{tap};
  forwardToStorage(w, r, route, std::move(*target), body, nullptr);
}

void Standard::routeAgentUpload(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  static const TransferRoute kRoute{"routeAgentUpload", "PUT", false};
  routeUpload(w, r, ps, kRoute, "md5", NewMD5Hasher);
}

void Standard::routeAgentUploadSHA256(mhttp::ResponseWriter& w, mhttp::Request& r,
                                      const Params& ps) {
  static const TransferRoute kRoute{"routeAgentUploadSHA256", "PUT", true};
  routeUpload(w, r, ps, kRoute, "sha256", NewSHA256Hasher);
}

}  // namespace vellicor::httpservice
