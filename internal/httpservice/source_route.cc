// The source download route of the TLS instance: a project's file answered from the cache for
// credentials that name the project, else fetched through the proxy with a tap that stores a
// 200 reply as it passes and, when the service redirects to storage, answers the editor itself:
// from the cache when the entry exists, else by following the redirect with retries.
#include <execinfo.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <charconv>

#include "internal/httpservice/abort.h"
#include "internal/httpservice/digest_hasher.h"
#include "internal/httpservice/reverse_proxy.h"
#include "internal/httpservice/service.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mtime/jitter.h"
#include "product/product.h"

namespace vellicor::httpservice {

namespace {

// The value of a "Content-Length" header when it reads as a decimal integer.
std::optional<int64_t> DeclaredLength(const mhttp::Header& h) {
  const std::string_view v = h.Get("Content-Length");
  int64_t n = 0;
  if (v.empty()) return std::nullopt;
  // A value such as "12ab" stops at the "a", so end falls short of the last byte and the length
  // counts as unknown, as it does for a number too large for int64_t.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The calling task's stack, one frame a line.
std::string StackText() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += "\n";
    // backtrace_symbols gives null when it cannot allocate; the raw address is printed then. The
    // names share one block, so a single free releases them all.
    out += names ? names[i] : fmt::format("{}", frames[i]);
  }
  ::free(names);
  return out;
}
}  // namespace

// A reply writer between the proxy and the editor; one per proxied source download, used by the
// request's task only.
class routeCacheSourceTap : public mhttp::ResponseWriter {
 public:
  // Service, writer and request are held by reference and must outlive the tap, whose destructor
  // may still count and log through the service.
  routeCacheSourceTap(Standard& service, mhttp::ResponseWriter& writer, mhttp::Request& request,
                      std::string project_id, std::string hsh)
      : service_(service),
        writer_(writer),
        request_(request),
        project_id_(std::move(project_id)),
        hsh_(std::move(hsh)) {}
  ~routeCacheSourceTap() override { Close(); }

  mhttp::Header& Header() override { return writer_.Header(); }
  merrors::Error Flush() override { return intercepted_ ? merrors::Error() : writer_.Flush(); }

  merrors::Result<size_t> Write(mhttp::Bytes bytes) override {
    // After the tap has answered the editor, the proxy still copies the redirect's body. Reporting
    // each byte as taken drops it without failing that copy.
    if (intercepted_) return bytes.size();
    auto written = writer_.Write(bytes);
    if (!file_) return written;
    // An error leaves this method only when both writes fail: with the editor gone and 4096 bytes
    // stored it returns 4096, and with the editor served and the store failing it returns the
    // editor's count.
    auto stored = file_->Write(bytes);
    if (stored) service_.cache_metrics_.BytesIn->Add(static_cast<double>(*stored));
    // An editor that went away does not stop the copy while the entry still takes it.
    return written ? written : stored;
  }

  void WriteHeader(int status) override {
    status_code_ = status;
    const std::string id(writer_.Header().Get(mhttp::kIDHeader));
    const mlog::Logger& log = service_.logger_;
    switch (status) {
      case 200: {
        writer_.WriteHeader(200);
        // Created after the header has gone out, so a store failure cannot change the editor's
        // reply. -1 stands for an unknown size. On ErrExist file_ stays null and the reply passes
        // through unstored.
        auto created = Create(DeclaredLength(writer_.Header()).value_or(-1));
        if (created) {
          file_ = std::move(*created);
        } else if (!merrors::Is(created.error(), merrors::ErrExist)) {
          log.Warn("cache.create error", mlog::String("X-Request-Id", id),
                   mlog::String("project_id", project_id_), mlog::String("hash", hsh_),
                   mlog::Err(created.error()));
        }
        service_.cache_metrics_.Misses->Add(1);
        return;
      }
      case 302:
        // No status is written here: redirect() picks the one the editor sees, and thereby whether
        // the body that reaches Write afterwards is dropped or passed on.
        redirect();
        return;
      case 401:
      case 403:
        log.Error("authorization failure", mlog::Int("status", status),
                  mlog::String("X-Request-Id", id), mlog::String("project_id", project_id_),
                  mlog::String("hash", hsh_));
        writer_.WriteHeader(status);
        return;
      default:
        log.Error("unexpected status", mlog::Int("status", status),
                  mlog::String("X-Request-Id", id), mlog::String("project_id", project_id_),
                  mlog::String("hash", hsh_), mlog::String("stack", StackText()));
        writer_.WriteHeader(status);
        return;
    }
  }

  merrors::Error Close() {
    // Close runs from Finish and again from the destructor, possibly after stream() or closeFile()
    // let the file go. The null check keeps an entry from being counted twice.
    if (!file_) return {};
    merrors::Error err = file_->Close();
    file_.reset();
    if (err) {
      service_.logger_.Error("tap Close", mlog::Err(err));
      service_.metric_taps_failed_->Add(1);
    } else {
      service_.metric_taps_->Add(1);
    }
    return {};
  }

  bool intercepted() const { return intercepted_; }

 private:
  merrors::Result<std::unique_ptr<mcache::File>> Create(int64_t size) {
    // An error other than ErrExist makes both callers treat a missing cache like a failed create:
    // the reply passes on and nothing is stored.
    if (!service_.cache_) return merrors::Fail(merrors::New("no cache"));
    // The lambda holds its own copy, so it does not depend on the tap's lifetime.
    const std::string hash = hsh_;
    return service_.cache_->Create(
        project_id_, hash, mtime::Time::FromTimePoint(service_.clock_.Now()), mtime::Time(), 0, 0,
        size, NewMD5Hasher(), [hash] { return hash; }, 0);
  }

  void closeFile() {
    // Unlike Close(), this touches neither tap counter, as no storage body was copied.
    if (file_) file_->Close();
    file_.reset();
  }

  // Answers a redirect to storage: from the cache, else by following it; the redirect itself
  // passes to the editor only when neither can be done.
  void redirect() {
    Standard& s = service_;
    const std::string id(writer_.Header().Get(mhttp::kIDHeader));
    const mlog::Logger log =
        s.logger_.With(mlog::String("X-Request-Id", id), mlog::String("project_id", project_id_),
                       mlog::String("hash", hsh_));
    // Counted before the outcome is known, so a redirect that is passed on after all is included.
    s.metric_requests_intercepted_->Add(1);

    const std::string location(writer_.Header().Get("Location"));
    auto target = boost::urls::parse_uri_reference(location);
    if (!target) {
      log.Warn("url.Parse error", mlog::String("location", mhttp::RedactURL(location)),
               mlog::String("error", target.error().message()));
      writer_.WriteHeader(302);
      return;
    }
    // A reference without a host parses but can never be sent: every attempt fails.
    const bool hostless = !target->has_authority() || target->host().empty();
    // The service sends editors to this storage host: its transfer links may go there too.
    if (!hostless) s.storage_hosts_.Learn(location);
    const std::string redacted = mhttp::RedactURL(location);
    log.Debug("cache/source response had redirect; following", mlog::String("target", redacted));

    // Create doubles as the lookup: ErrExist means the file can be served without asking storage.
    // The size is unknown until storage replies; stream() sets it then.
    auto created = Create(-1);
    if (!created) {
      if (!merrors::Is(created.error(), merrors::ErrExist)) {
        log.Warn("cache.create error", mlog::Err(created.error()));
        writer_.WriteHeader(302);
        return;
      }
      // The entry may be gone again by now, hence the fallback to the redirect. cache_ cannot be
      // null here, because Create reports that with a different error.
      auto opened = s.cache_->Open(project_id_, hsh_);
      if (!opened) {
        log.Warn("cache.open error", mlog::Err(opened.error()));
        writer_.WriteHeader(302);
        return;
      }
      mhttp::Header& h = writer_.Header();
      mhttp::Header kept;
      for (std::string_view name :
           {mhttp::kIDHeader, std::string_view(product::GraffitiHeader())}) {
        // The values point into h, so they are copied before h is replaced. Without the
        // replacement the redirect's Location and Content-Type would go out with the file.
        if (const auto* values = h.Values(name)) kept.SetValues(std::string(name), *values);
      }
      h = std::move(kept);
      log.Debug("http.ServeContent from tap");
      request_.header.Set(kCachedHeader, "cached");
      // Set first: a reply that aborts must not be followed by what the proxy writes.
      intercepted_ = true;
      // Takes writer_ and not this tap, whose Write would swallow the file now that intercepted_
      // is set.
      s.routeCacheSourceWriteFile(writer_, **opened, hsh_);
      return;
    }
    // From here an entry is open. Paths that pass the redirect on call closeFile() before
    // WriteHeader(302), or Write would put the redirect's body into the entry.
    file_ = std::move(*created);
    s.cache_metrics_.Misses->Add(1);
    const mlog::Logger rlog =
        log.With(mlog::String("method", "GET"), mlog::String("target", redacted));

    if (!s.default_client_) {
      rlog.Error("gave up", mlog::Int("attempts", 0));
      closeFile();
      writer_.WriteHeader(302);
      return;
    }
    mhttp::Client& client = *s.default_client_;
    const mctx::Context ctx = client.DefaultContext();
    std::shared_ptr<const mhttp::Uniform> uniform = mhttp::UniformFromContext(ctx);
    // Zero or a negative count skips the loop and ends in the fallback after it, with zero
    // attempts logged.
    const int64_t attempts = client.Attempts();
    mtime::Duration delay = client.Delay();
    int64_t made = 0;
    // delay is captured by reference and was doubled after the last sleep, so the log shows the
    // coming delay, before jitter.
    auto send_failed = [&](const merrors::Error& err, bool more) {
      if (more) {
        rlog.Warn("defaultClient.do error", mlog::Err(err),
                  mlog::String("will retry after", delay.String()));
      } else {
        rlog.Warn("defaultClient.do error", mlog::Err(err));
      }
    };
    for (int64_t attempt = 0; attempt < attempts; ++attempt) {
      if (attempt > 0) {
        // There is no sleep before the first attempt or after the last: four attempts with a delay
        // of 1s sleep about 1s, 2s and 4s.
        s.clock_.Sleep(mtime::Jitter(delay).chrono());
        delay = delay * 2;
      }
      const bool more = attempt + 1 < attempts;
      if (hostless) {
        ++made;
        send_failed(merrors::New("request URL has no host"), more);
        continue;
      }
      auto built = uniform->NewRequest("GET", location, nullptr, id);
      if (!built) {
        rlog.Error("NewRequest error", mlog::Err(built.error()));
        log.Error("gave up when NewRequest gave an error", mlog::Err(built.error()));
        closeFile();
        writer_.WriteHeader(302);
        return;
      }
      mhttp::Request& req = *built;
      req.ctx = request_.ctx;
      const mconc::TimePoint start = s.clock_.Now();
      ++made;
      auto resp = client.Do(req);
      if (!resp) {
        send_failed(resp.error(), more);
        continue;
      }
      const mconc::TimePoint header_at = s.clock_.Now();
      uniform->Response(*resp, req.header.Get(mhttp::kIDHeader));
      const int status = resp->status_code;
      if (status >= 500 && status <= 599) {
        // The body is closed but stays in resp, so account() can still read its byte count.
        if (resp->body) resp->body->Close();
        account(req, *resp, start, header_at, merrors::Error());
        if (more) {
          rlog.Warn("received server error status", mlog::Int("status", status),
                    mlog::String("will retry after", delay.String()));
        } else {
          rlog.Warn("received server error status", mlog::Int("status", status));
        }
        continue;
      }
      // Once stream() has sent the header, neither another attempt nor the redirect is possible,
      // so it ends the loop whatever happens to the body.
      if (status == 200 || status == 204) {
        stream(req, *resp, start, header_at, rlog);
        return;
      }
      if (resp->body) resp->body->Close();
      account(req, *resp, start, header_at, merrors::Error());
      rlog.Error(status == 404 ? "server responded with 'not found'; will let client try"
                               : "server gave unexpected response status; will let client try",
                 mlog::Int("status", status));
      closeFile();
      writer_.WriteHeader(302);
      log.Error("gave up", mlog::Int("attempts", made));
      return;
    }
    log.Error("gave up", mlog::Int("attempts", made));
    closeFile();
    writer_.WriteHeader(302);
  }

  // Passes storage's 200 or 204 to the editor and into the entry in one pass.
  void stream(mhttp::Request& req, mhttp::Response& resp, mconc::TimePoint start,
              mconc::TimePoint header_at, const mlog::Logger& rlog) {
    Standard& s = service_;
    merrors::ErrSlice errs;
    mhttp::Header& h = writer_.Header();
    h = mhttp::Header();
    CopyEndToEndHeaders(h, resp.header);
    writer_.WriteHeader(resp.status_code);
    if (auto n = DeclaredLength(h)) {
      // A failure here is kept for the log but does not stop the editor's download.
      if (merrors::Error err = file_->SetExpectedSize(*n)) {
        rlog.Error("tap.file.SetExpectedSize error", mlog::Err(err));
        errs.Add(err);
      }
    }
    if (resp.body) {
      const int64_t chunk = s.default_client_->ChunkSize();
      std::vector<uint8_t> buf(static_cast<size_t>(chunk > 0 ? chunk : 64 << 10));
      for (;;) {
        auto n = resp.body->Read(buf);
        if (!n) {
          if (!merrors::Is(n.error(), merrors::ErrEOF)) {
            rlog.Debug("resp.Body.Read error", mlog::Err(n.error()));
            errs.Add(n.error());
          }
          break;
        }
        if (*n == 0) break;
        // Goes to the editor and the entry, which needs intercepted_ to be still false. The loop
        // goes on while either of them takes the bytes.
        if (auto w = Write(std::span<const uint8_t>(buf.data(), *n)); !w) {
          rlog.Debug("tap.Write error", mlog::Err(w.error()));
          errs.Add(w.error());
          break;
        }
      }
      resp.body->Close();
    }
    merrors::Error close_err = file_->Close();
    file_.reset();
    if (close_err) {
      rlog.Debug("tap.file.Close error", mlog::Err(close_err));
      errs.Add(close_err);
      s.metric_taps_failed_->Add(1);
    } else {
      s.metric_taps_->Add(1);
    }
    // Set only after the last Write; from now on the redirect's own body is dropped.
    intercepted_ = true;
    account(req, resp, start, header_at, errs.ToError());
  }

  // A request the agent sent itself: its reply bytes go to the upstream figures, then it is
  // logged.
  void account(const mhttp::Request& req, const mhttp::Response& resp, mconc::TimePoint start,
               mconc::TimePoint header_at, const merrors::Error& err) {
    Standard& s = service_;
    const mconc::TimePoint end = s.clock_.Now();
    // The cast gives null for a reply without a body or with another body type, and zero bytes are
    // counted.
    const auto* counted = dynamic_cast<const mhttp::Body*>(resp.body.get());
    const int64_t in = counted ? counted->ByteCount() : 0;
    s.metric_upstream_bytes_in_->Add(static_cast<double>(in));
    // The time runs from the header's arrival to now. A negative span is clamped to 0, since the
    // cast to unsigned would turn it into a huge one.
    s.throughput_upstream_in_->Add(static_cast<uint64_t>(in),
                                   static_cast<uint64_t>(std::max<int64_t>(
                                       0, std::chrono::nanoseconds(end - header_at).count())));
    s.out_http_logger_->LogFromClient(req, resp, header_at - start, end - start, err);
  }

  Standard& service_;
  mhttp::ResponseWriter& writer_;
  mhttp::Request& request_;
  bool intercepted_ = false;
  int status_code_ = 0;
  const std::string project_id_;
  const std::string hsh_;
  // Non-null only while an entry is open for writing; code that closes it also resets it.
  std::unique_ptr<mcache::File> file_;
};

void Standard::routeCacheSource(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
  const std::string project(ps.ByName("project_id"));
  const std::string hash(ps.ByName("md5"));
  if (cache_) {
    // The entry is looked up before the credentials are checked. When they do not name the project
    // the service decides, and if it answers with a redirect the tap can still serve this entry.
    if (auto opened = cache_->Open(project, hash)) {
      if (validateAuth(r, project)) {
        r.header.Set(kCachedHeader, "cached");
        routeCacheSourceWriteFile(w, **opened, hash);
        return;
      }
      (*opened)->Close();
    }
  }
  routeCacheSourceTap tap(*this, w, r, project, hash);
  // On every way out: the entry committed or discarded, and an answered reply accounted as the
  // agent's own rather than as proxied traffic.
  struct Finish {
    // Declared after the tap, so it runs before the tap is destroyed, also when an exception
    // unwinds the route.
    ~Finish() {
      tap.Close();
      if (tap.intercepted()) r.header.Del(kStreamHeader);
    }
    routeCacheSourceTap& tap;
    mhttp::Request& r;
  } finish{tap, r};
  routeTandrel(tap, r, ps);
}

}  // namespace vellicor::httpservice
