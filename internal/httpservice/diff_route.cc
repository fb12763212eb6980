// The revision-diff route: the reply passes through the proxy unchanged while a copy of up to
// 1 MiB is kept; a whole 200 reply then hands the download path of every added file to the
// prefetcher, from a task of its own so that the request never waits on the prefetcher's queue.
#include <nlohmann/json.hpp>

#include "internal/httpservice/gunzip.h"
#include "internal/httpservice/service.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mstrings/strings.h"

namespace vellicor::httpservice {

namespace {

// A reply is copied for the prefetcher while it stays below this.
constexpr size_t kDiffCopyLimit = 1 << 20;

// The value of `key` in `object`, matched without regard to letter case (an exact match first).
const nlohmann::json* Field(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (mstrings::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

std::string Text(const nlohmann::json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

// A reply writer in front of the editor's that keeps a copy of the body below 1 MiB.
class routeDiffTap : public mhttp::ResponseWriter {
 public:
  routeDiffTap(Standard& service, mhttp::ResponseWriter& writer, mhttp::Request& request)
      : service_(service), writer_(writer), request_(request) {}

  mhttp::Header& Header() override { return writer_.Header(); }
  merrors::Error Flush() override { return writer_.Flush(); }
  void WriteHeader(int status) override {
    status_code_ = status;
    writer_.WriteHeader(status);
  }
  merrors::Result<size_t> Write(mhttp::Bytes bytes) override {
    if (buf_.size() + bytes.size() < kDiffCopyLimit) {
      buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      internal_status_code_ = 413;
    }
    return writer_.Write(bytes);
  }

  merrors::Error Close() {
    if (status_code_ != 200 || internal_status_code_ != 0 || !service_.prefetcher_) return {};
    const bool gzip = mstrings::EqualFold(writer_.Header().Get("Content-Encoding"), "gzip");
    // What the task needs, copied: the request and its reply are gone by the time it runs.
    mconc::Spawn([prefetcher = service_.prefetcher_, logger = service_.logger_, gzip,
                  body = std::move(buf_), header = mhttp::HeaderLogJson(writer_.Header()),
                  method = request_.method, url = RequestBaseURL(request_) + request_.Target(),
                  request_header = mhttp::HeaderLogJson(request_.header)] {
      auto failed = [&](const std::string& error) {
        logger.Warn("could not parse body of diff response", mlog::String("error", error),
                    mlog::Json("header", header), mlog::String("request_method", method),
                    mlog::String("request_url", url), mlog::Json("request_header", request_header));
      };
      std::string error;
      std::optional<std::string> text = gzip ? Gunzip(body, error) : body;
      if (!text) return failed(error);
      nlohmann::json envelope = nlohmann::json::parse(*text, nullptr, false);
      if (envelope.is_discarded()) return failed("invalid JSON");
      const nlohmann::json* diff = Field(envelope, "diff");
      if (!diff || !diff->is_array()) return;
      for (auto it = diff->rbegin(); it != diff->rend(); ++it) {
        // A null or malformed entry has no action and no download.
        const std::string action = Text(Field(*it, "action"));
        const std::string download = Text(Field(*it, "download"));
        if (action != "added") {
          logger.Debug("unsure what to do with diff action", mlog::String("action", action));
        } else if (download.empty()) {
          logger.Debug("empty download string");
        } else {
          prefetcher->Prefetch(download);
        }
      }
    });
    return {};
  }

 private:
  Standard& service_;
  mhttp::ResponseWriter& writer_;
  mhttp::Request& request_;
  std::string buf_;
  int status_code_ = 0;
  int internal_status_code_ = 0;
};

void Standard::routeDiff(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  routeDiffTap tap(*this, w, r);
  routeTandrel(tap, r, ps);
  tap.Close();
}

}  // namespace vellicor::httpservice
