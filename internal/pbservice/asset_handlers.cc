// The handlers that record what an editor knows about its assets: a source's description,
// content hashes and objects, and an asset's references.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/pbservice/reply.h"
#include "pkg/mjson/writer.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"

namespace vellicor::pbservice {
namespace {

using CacheServer::PutReferenceResponse;
using CacheServer::PutSourceResponse;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string TextListJSON(const std::vector<std::string>& list) {
  mjson::Writer w;
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
  return w.Take();
}

// Sends a reply of type `Response` that carries only `code`, the outcome being `status` (and
// `err`); the handler finishes the request itself.
template <class Response>
void AnswerCode(ReplyTemplate& t, std::string status, typename Response::ReturnCode code,
                merrors::Error err = {}) {
  t.Set(std::move(status), code, std::move(err));
  Response reply;
  reply.set_code(code);
  t.Reply(reply);
}

// The outcome of a store write: OK, SUPERCEDED for the store's own already-exists error, else
// ERROR; `what` names the store call in the error text.
template <class Response>
void AnswerStoreOutcome(ReplyTemplate& t, const merrors::Error& err, std::string_view what) {
  if (!err) return AnswerCode<Response>(t, "ok", Response::OK);
  const bool superceded = err == merrors::ErrExist;
  AnswerCode<Response>(t, superceded ? "superceded" : "error",
                       superceded ? Response::SUPERCEDED : Response::ERROR,
                       merrors::Errorf("{} error: {}", what, err.Text()));
}

// The records' keys are the namespace, one 0x00 and the path or guid: a NUL inside any of them
// would let two different requests address the same record.
bool AnyHasNul(std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (HasNul(part)) return true;
  }
  return false;
}

const merrors::Error& ErrNulInKey() {
  static const merrors::Error err = merrors::New("namespace, path or guid holds a NUL byte");
  return err;
}

}  // namespace

bool StandardPBService::HandlePutSourceRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::PutSourceRequest&>(r.payload);
  const std::vector<std::string> content_hash(req.contenthash().begin(), req.contenthash().end());
  const std::string guid = req.has_assetinfo() ? req.assetinfo().guid() : std::string();
  ReplyTemplate t(*this, r.conn, r.segment,
                  r.logger.With(mlog::String("namespace", req.nspace()),
                                mlog::String("path", req.path()), mlog::String("guid", guid),
                                mlog::Json("contentHash", TextListJSON(content_hash))),
                  "put_source", "handled putSourceRequest");
  t.logger().Debug("received putSourceRequest");
  if (t.Denied(req.nspace())) {
    AnswerCode<PutSourceResponse>(t, "denied", PutSourceResponse::DENIED);
    return t.Finish();
  }
  // Without the asset info there is no guid to keep the hashes and objects under.
  if (!req.has_assetinfo()) {
    AnswerCode<PutSourceResponse>(t, "error", PutSourceResponse::ERROR,
                                  merrors::New("put source request has no asset info"));
    return t.Finish();
  }
  if (AnyHasNul({req.nspace(), req.path(), guid})) {
    AnswerCode<PutSourceResponse>(t, "error", PutSourceResponse::ERROR, ErrNulInKey());
    return t.Finish();
  }
  std::vector<const CacheServer::AssetObject*> objects;
  objects.reserve(req.assetobjects_size());
  for (const CacheServer::AssetObject& o : req.assetobjects()) objects.push_back(&o);
  AnswerStoreOutcome<PutSourceResponse>(
      t, cache_->CreateSource(req.nspace(), req.path(), &req.assetinfo(), content_hash, objects),
      "cache.createsource");
  return t.Finish();
}

bool StandardPBService::HandlePutReferenceRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::PutReferenceRequest&>(r.payload);
  ReplyTemplate t(
      *this, r.conn, r.segment,
      r.logger.With(mlog::String("namespace", req.nspace()), mlog::String("guid", req.guid()),
                    mlog::Int("reference file num", req.reference_size())),
      "put_reference", "handled putReferenceRequest");
  t.logger().Debug("received putReferenceRequest");
  if (t.Denied(req.nspace())) {
    AnswerCode<PutReferenceResponse>(t, "denied", PutReferenceResponse::DENIED);
    return t.Finish();
  }
  if (AnyHasNul({req.nspace(), req.guid()})) {
    AnswerCode<PutReferenceResponse>(t, "error", PutReferenceResponse::ERROR, ErrNulInKey());
    return t.Finish();
  }
  std::vector<const CacheServer::AssetInfo*> reference;
  reference.reserve(req.reference_size());
  for (const CacheServer::AssetInfo& info : req.reference()) reference.push_back(&info);
  AnswerStoreOutcome<PutReferenceResponse>(
      t, cache_->CreateReference(req.nspace(), req.guid(), reference), "cache.createrefrence");
  return t.Finish();
}

}  // namespace vellicor::pbservice
