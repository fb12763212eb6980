// The reply template and the handlers that look at or remove one entry or one namespace.
#include <fmt/format.h>

#include "internal/pbservice/reply.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/Rpc/rpc.pb.h"

namespace vellicor::pbservice {

// Takes over a logger that already carries its fields. Keeping it in logger_ makes logger() return
// it as it is, so ns_ and key_ are not added to the log lines. logger_ is filled from the
// initializer of base_, so it has to be declared before base_; otherwise it would be used before
// it is constructed.
ReplyTemplate::ReplyTemplate(StandardPBService& service, pbServiceConn& conn,
                             const Rpc::Segment& segment, mlog::Logger logger,
                             std::string_view method, std::string_view message)
    : service_(service),
      conn_(conn),
      segment_(segment),
      base_(&logger_.emplace(std::move(logger))),
      method_(method),
      message_(message) {}

// Keeps only a pointer to the request logger, so that logger has to outlive the template. The
// namespace and key are attached later, in logger(), and a request that logs nothing does not pay
// for building the second logger.
ReplyTemplate::ReplyTemplate(StandardPBService& service, pbServiceConn& conn,
                             const Rpc::Segment& segment, const mlog::Logger& request_logger,
                             std::string_view ns, std::string_view key, std::string_view method,
                             std::string_view message)
    : service_(service),
      conn_(conn),
      segment_(segment),
      base_(&request_logger),
      ns_(ns),
      key_(key),
      method_(method),
      message_(message) {}

// Builds the logger on the first call and returns the same one afterwards. That first call writes
// logger_ without a lock, so a handler that logs from several tasks, as push does, needs the
// constructor that fills logger_ at once.
const mlog::Logger& ReplyTemplate::logger() const {
  if (!logger_)
    logger_.emplace(base_->With(mlog::String("namespace", ns_), mlog::String("key", key_)));
  return *logger_;
}

// Closes the request's accounting when the handler's scope ends, so the status, code and fields
// may still change up to the last return. With handed_over_ set, nothing is logged or counted
// here.
ReplyTemplate::~ReplyTemplate() {
  if (handed_over_) return;
  // The outcome line is put together only when someone reads it: every request ends here.
  if (Enabled(mlog::Level::kDebug)) {
    const mlog::Logger& log = logger();
    // The order of the fields is fixed here: leading ones, status, status code, extra ones, then
    // the error if one was set.
    std::vector<mlog::Field> fields = std::move(leading_);
    fields.push_back(mlog::String("status", status_));
    fields.push_back(mlog::Int("status_code", status_code_));
    for (auto& f : extra_) fields.push_back(f);
    if (status_err_) fields.push_back(mlog::Err(status_err_));
    log.LogFields(mlog::Level::kDebug, message_, fields);
  }
  // Stands outside the level check, so the request is counted under its method and final status
  // code even when debug logging is off.
  conn_.RequestCounter(*service_.metric_requests_, method_, status_code_).Add(1);
}

// Gives true when the request has to be refused. Without a loaded policy nothing is refused, but a
// policy that returns an error refuses just like one that returns false.
bool ReplyTemplate::Denied(std::string_view ns) {
  // The shared pointer keeps this policy alive for the whole call, even if the table gets another
  // one meanwhile.
  const std::shared_ptr<const PolicyCheck> policy = service_.policy_table_.Load();
  if (!policy) return false;
  std::string host;
  // An address that does not split into host and port leaves host empty, and the policy is still
  // asked.
  if (auto hp = mnet::SplitHostPort(conn_.RemoteAddr())) host = hp->first;
  auto allowed = (*policy)(ns, host, method_);
  return !allowed || !*allowed;
}

// Only remembers how the send went. Finish() logs a failure and turns it into the handler's
// result, so it has to come after this call; a second Reply() would overwrite the first outcome.
void ReplyTemplate::Reply(const google::protobuf::Message& reply) {
  send_err_ = conn_.SendPayload(segment_.id(), reply);
}

// Only a failed send makes this false: a denied or failed lookup whose reply went out still gives
// true.
bool ReplyTemplate::Finish() {
  if (!send_err_) return true;
  logNetworkError(logger(), "sendResponse error", send_err_);
  return false;
}

namespace {

using CacheServer::CheckResponse;
using CacheServer::DeleteNamespaceResponse;
using CacheServer::DeleteResponse;
using CacheServer::HeadResponse;

// The one-field replies of check and delete.
template <class Response>
Response CodeReply(int32_t code) {
  Response r;
  r.set_code(static_cast<typename Response::ReturnCode>(code));
  return r;
}

}  // namespace

// Reads the size and blob hash from the opened entry and closes it before replying. Each failing
// way out sets the template's status, fields.code and the reply separately, so a new branch has to
// keep the three in step.
bool StandardPBService::HandleHeadRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::HeadRequest&>(r.payload);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, req.nspace(), req.key(), "head",
                  "handled headRequest");
  uint64_t size = 0;
  uint64_t blob_hash = 0;
  auto reply = [&](int32_t code) {
    HeadResponse r;
    r.set_code(static_cast<HeadResponse::ReturnCode>(code));
    r.set_nspace(req.nspace());
    r.set_key(req.key());
    // size and blob_hash are captured by reference, so both must be assigned before the OK reply
    // is built. Other codes leave the two reply fields unset.
    if (code == HeadResponse::OK) {
      r.set_size(size);
      r.set_blobhash(blob_hash);
    }
    t.Reply(r);
  };
  // Filled in before the outcome line is written, whatever the way out.
  struct Fields {
    ReplyTemplate& t;
    const uint64_t& size;
    const uint64_t& blob_hash;
    int32_t code = 0;
    // Runs before the destructor of t because fields is declared after it; the other way round,
    // the outcome line would already be written.
    ~Fields() {
      t.extra_fields().push_back(mlog::Uint("size", code == HeadResponse::OK ? size : 0));
      // Logged whatever the code: if the hash was read but the size is unknown, the line shows
      // that hash next to a size of 0.
      t.extra_fields().push_back(mlog::Uint("blob_hash", blob_hash));
    }
  } fields{t, size, blob_hash};

  if (t.Denied(req.nspace())) {
    t.Set("denied", HeadResponse::DENIED);
    fields.code = HeadResponse::DENIED;
    reply(HeadResponse::DENIED);
    return t.Finish();
  }
  auto file = cache_->OpenWithoutUpdatingAccessTime(req.nspace(), req.key());
  if (!file) {
    // Only a missing entry counts as a miss. Other open errors count as neither hit nor miss.
    if (merrors::Is(file.error(), merrors::ErrNotExist)) {
      cache_metrics_.Misses->Add(1);
      t.Set("key not found", HeadResponse::KEY_NOT_FOUND);
      fields.code = HeadResponse::KEY_NOT_FOUND;
      reply(HeadResponse::KEY_NOT_FOUND);
      return t.Finish();
    }
    t.logger().Error("head error", mlog::Err(file.error()));
    t.Set("error", HeadResponse::ERROR, merrors::Errorf("cache.open: {}", file.error().Text()));
    fields.code = HeadResponse::ERROR;
    reply(HeadResponse::ERROR);
    return t.Finish();
  }
  // Counted as soon as the entry opens, so a hash or size failure further down is still a hit.
  cache_metrics_.Hits->Add(1);
  const int64_t expected = (*file)->ExpectedSize();
  auto hash = (*file)->BlobHash();
  (*file)->Close();
  file->reset();
  if (!hash) {
    t.logger().Error("get blob hash error", mlog::Err(hash.error()));
    t.Set("error", HeadResponse::ERROR,
          merrors::Errorf("content.BlobHash: {}", hash.error().Text()));
    fields.code = HeadResponse::ERROR;
    reply(HeadResponse::ERROR);
    return t.Finish();
  }
  blob_hash = *hash;
  // A negative size means that none is known. It must be turned away before the cast below, which
  // would make 18446744073709551615 out of -1.
  if (expected < 0) {
    t.Set("error", HeadResponse::ERROR, merrors::New("cache.open error; no size information"));
    fields.code = HeadResponse::ERROR;
    reply(HeadResponse::ERROR);
    return t.Finish();
  }
  size = static_cast<uint64_t>(expected);
  reply(HeadResponse::OK);
  return t.Finish();
}

// Opening the entry is the whole test: nothing is read from it, and it is closed again before the
// reply goes out.
bool StandardPBService::HandleCheckRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::CheckRequest&>(r.payload);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, req.nspace(), req.key(), "check",
                  "handled checkRequest");
  if (t.Denied(req.nspace())) {
    t.Set("denied", CheckResponse::DENIED);
    t.Reply(CodeReply<CheckResponse>(CheckResponse::DENIED));
    return t.Finish();
  }
  auto file = cache_->OpenWithoutUpdatingAccessTime(req.nspace(), req.key());
  if (file) {
    cache_metrics_.Hits->Add(1);
    (*file)->Close();
    file->reset();
    t.Reply(CodeReply<CheckResponse>(CheckResponse::OK));
  } else if (merrors::Is(file.error(), merrors::ErrNotExist)) {
    cache_metrics_.Misses->Add(1);
    t.Set("key not found", CheckResponse::KEY_NOT_FOUND);
    t.Reply(CodeReply<CheckResponse>(CheckResponse::KEY_NOT_FOUND));
  } else {
    t.logger().Error("check error", mlog::Err(file.error()));
    t.Set("error", CheckResponse::ERROR, merrors::Errorf("cache.open: {}", file.error().Text()));
    t.Reply(CodeReply<CheckResponse>(CheckResponse::ERROR));
  }
  return t.Finish();
}

bool StandardPBService::HandleDeleteRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::DeleteRequest&>(r.payload);
  ReplyTemplate t(*this, r.conn, r.segment, r.logger, req.nspace(), req.key(), "delete",
                  "handled deleteRequest");
  if (t.Denied(req.nspace())) {
    t.Set("denied", DeleteResponse::DENIED);
    t.Reply(CodeReply<DeleteResponse>(DeleteResponse::DENIED));
    return t.Finish();
  }
  // One variable feeds both the outcome line and the reply, so the two codes cannot differ.
  int32_t code = DeleteResponse::OK;
  if (merrors::Error err = cache_->Delete(req.nspace(), req.key(), r.conn.rank()); !err) {
    t.Set("ok", code);
  } else if (merrors::Is(err, merrors::ErrNotExist)) {
    code = DeleteResponse::KEY_NOT_FOUND;
    t.Set("key not found", code);
  } else {
    code = DeleteResponse::ERROR;
    t.Set("error", code, err);
  }
  t.Reply(CodeReply<DeleteResponse>(code));
  return t.Finish();
}

bool StandardPBService::HandleDeleteNamespaceRequest(const pbServiceRequest& r) {
  const auto& req = static_cast<const CacheServer::DeleteNamespaceRequest&>(r.payload);
  // The namespace is attached here because this constructor does not set ns_, and logger() would
  // not add it.
  ReplyTemplate t(*this, r.conn, r.segment, r.logger.With(mlog::String("namespace", req.nspace())),
                  "delete_namespace", "handled deleteNamespaceRequest");
  int32_t code = DeleteNamespaceResponse::OK;
  // The policy is the first link of the chain, so the store is asked to delete only once the
  // policy has let the request pass.
  if (t.Denied(req.nspace())) {
    code = DeleteNamespaceResponse::DENIED;
    t.Set("denied", code);
  } else if (merrors::Error err = cache_->DeleteNamespace(req.nspace()); !err) {
    t.Set("ok", code);
  } else if (merrors::Is(err, merrors::ErrNotExist)) {
    code = DeleteNamespaceResponse::NAMESPACE_NOT_FOUND;
    t.Set("namespace not found", code);
  } else {
    code = DeleteNamespaceResponse::ERROR;
    t.Set("error", code,
          merrors::Errorf("StandardPBService.HandleDeleteNamespaceRequest: {}", err.Text()));
  }
  t.Reply(CodeReply<DeleteNamespaceResponse>(code));
  return t.Finish();
}

}  // namespace vellicor::pbservice
