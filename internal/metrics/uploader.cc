/*
 * Run drives one pass: it sets the gauges first, because the metrics text is rendered right after
 * them and has to carry their new values. That text then goes two ways, in reduced form to upload
 * and otherwise whole to persist. Failures in either are logged and not returned, so a refused
 * upload does not cost the pass its file. The free functions above the class members do the text
 * work and hold no state between passes.
 */
#include "internal/metrics/uploader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/config/config.h"
#include "internal/plexoncli/plexon.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/message.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::metrics {

namespace {

// Ends in its own line feed, so the rate lines can follow it directly.
constexpr std::string_view kPersistHeader = "# persisted throughput\n";

// Keeps one byte more than the first kMaxMetricsText bytes a handler writes, so that a text over
// the limit shows as one.
class TextCapture : public mhttp::ResponseWriter {
 public:
  mhttp::Header& Header() override { return header_; }
  // The first status wins and later ones are ignored; 0 stands for none given yet.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  merrors::Result<size_t> Write(mhttp::Bytes b) override {
    if (status_ == 0) status_ = 200;
    // The inner min keeps the unsigned subtraction from wrapping: with 1,048,570 bytes held the
    // room is 7, and with 1,048,577 held it is 0.
    const size_t room = kMaxMetricsText + 1 - std::min(kMaxMetricsText + 1, body_.size());
    body_.append(reinterpret_cast<const char*>(b.data()), std::min(room, b.size()));
    // Reports the full size even when bytes were dropped, so the handler sees no short write.
    return b.size();
  }
  merrors::Error Flush() override { return {}; }

  // A handler that neither wrote nor set a status counts as a 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  mhttp::Header header_;
  int status_ = 0;
  std::string body_;
};

// The service client seen through a context that marks its attempts' bodies as plain text and
// carries this uploader's logger.
std::shared_ptr<mhttp::Client> PlainTextClient(const std::shared_ptr<mhttp::Client>& client,
                                               const mlog::Logger& logger) {
  const mctx::Context base = client->DefaultContext();
  // The header function already on the client's context is kept and called first, so the content
  // type adds to its headers instead of replacing them. It may be empty, hence the check in the
  // lambda, which holds its own copy because it runs after this function has returned.
  mhttp::HeaderFn headers = mhttp::AttemptHeaderFnFromContext(base);
  mctx::Context ctx = mhttp::ContextWithAttemptHeaderFn(base, [headers] {
    mhttp::Header h = headers ? headers() : mhttp::Header();
    h.Set("Content-Type", "text/plain");
    return h;
  });
  return mhttp::NewContextualClient(mhttp::ContextWithLogger(ctx, logger), client);
}

// Writes all of `data` to `fd`; the errno of the failure, else 0.
int WriteAll(int fd, std::string_view data) {
  // One write may take fewer bytes than asked, so the part taken is dropped from the front and the
  // rest is tried again.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same data is written again.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string PersistedMetricsPath(const std::string& persist_path, const std::string& runtime_dir) {
  return mfilepath::JoinPath(mfilepath::JoinPath(persist_path, runtime_dir),
                             std::string(product::ProductSlug()) + ".metrics");
}

std::string_view CutAtLineEnd(std::string_view body, size_t limit) {
  if (body.size() <= limit) return body;
  // With "a 1\nb 22\n" and limit 8, the last line feed in the first 8 bytes is at index 3, so the
  // 4 bytes "a 1\n" are kept.
  const size_t nl = body.substr(0, limit).rfind('\n');
  return nl == std::string_view::npos ? std::string_view() : body.substr(0, nl + 1);
}

std::string ReduceMetricsText(std::string_view body, merrors::Error* error) {
  std::string out;
  bool first = true;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    // The length is taken before a trailing CR is dropped, so that CR counts towards the limit.
    // What was gathered so far is still returned.
    if (line.size() >= kMaxMetricsLine) {
      if (error) *error = merrors::New("metrics line too long");
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Runs after the CR is gone, so a line holding only CR counts as empty too. The empty test
    // must come first, since front() needs a character.
    if (line.empty() || (line.front() == '#' && !line.starts_with("# TYPE "))) continue;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

// Members are set up in the order the class declares them, and the initializers rely on it:
// logger_ reads c.Instrm before instrm_ takes it over, service_client_ needs logger_, and handler_
// needs instrm_. Reordering the fields in the class can break this.
StandardUploader::StandardUploader(UploaderConfig c)
    : agent_cfg_(std::move(c.AgentCfg)),
      logger_(c.Instrm->Logger().With(mlog::String("component", "metrics_uploader"),
                                      mlog::Uint("subprocess_id", i15n::NewID()))),
      service_client_(PlainTextClient(c.ServiceClient, logger_)),
      persist_path_(std::move(c.PersistPath)),
      instrm_(std::move(c.Instrm)),
      handler_(instrm_->MetricsHTTPHandler()),
      plexon_url_(c.PLEXONURL.empty() ? std::string(plexoncli::kIngestionURL)
                                      : std::move(c.PLEXONURL)),
      clock_(c.Clock ? *c.Clock : mconc::RealClock()),
      failures_(std::move(c.UpdateConfig)) {
  cache_metrics_tandrel_ = mcache::NewMetrics(*instrm_, "http");
  cache_metrics_kelpv2_ = mcache::NewMetrics(*instrm_, "protobuf");
  // The registry gives one shared metric per component and name, so traffic added elsewhere under
  // these names is what downloadGauges reads.
  metric_downstream_bytes_out_ = instrm_->Counter("downstream", "bytes_out");
  metric_downstream_cached_bytes_out_ = instrm_->Counter("downstream", "cached_bytes_out");
  metric_downstream_bytes_out_persec_ = instrm_->Throughput("downstream", "bytes_out_persec");
  metric_downstream_cached_bytes_out_persec_ =
      instrm_->Throughput("downstream", "cached_bytes_out_persec");
  metric_upstream_bytes_in_persec_ = instrm_->Throughput("upstream", "bytes_in_persec");
  metric_download_efficiency_ = instrm_->Gauge("download", "efficiency");
  metric_download_seconds_ = instrm_->Gauge("download", "seconds");
  metric_download_saved_seconds_ = instrm_->Gauge("download", "saved_seconds");
  plexon_metrics_ = NewPLEXONMetrics(*instrm_, "plexon");
}

// Waits here as well, for an owner that did not call Cleanup.
StandardUploader::~StandardUploader() { failures_.Wait(); }

merrors::Error StandardUploader::Cleanup() {
  failures_.Wait();
  return {};
}

merrors::Error StandardUploader::Run(rollcall::SignalChan) {
  // The download gauges, then the daily figures when they are due.
  downloadGauges();
  plexonStep();
  // The metrics text, rendered in process.
  mhttp::Request req;
  req.method = "GET";
  req.path = "/metrics";
  req.request_uri = "/metrics";
  // Must outlive `body` below, which is only a view into its text.
  TextCapture capture;
  handler_->ServeHTTP(capture, req);
  // A failed render ends the pass before upload and persist, so the file of an earlier pass stays
  // as it was.
  if (capture.status() < 200 || capture.status() > 299) {
    logger_.Error("metrics request failed", mlog::Int("status", capture.status()),
                  mlog::String("body", capture.body()));
    return {};
  }
  // A text over the limit loses its torn last line, so that neither the upload nor the next
  // start reads a shorter number or a broken sample.
  const std::string_view body = CutAtLineEnd(capture.body());
  if (body.size() < capture.body().size()) {
    logger_.Warn("metrics text over 1 MiB; its last lines are left out",
                 mlog::Uint("kept_bytes", body.size()));
  }
  // The text without its help lines, for the upload.
  merrors::Error parse_err;
  // After a parse error `reduced` still holds the lines before the long one, and they are uploaded
  // all the same.
  const std::string reduced = ReduceMetricsText(body, &parse_err);
  if (parse_err) {
    logger_.Error("metrics parsing failed", mlog::String("body", body), mlog::Err(parse_err));
  }
  if (agent_cfg_->TandrelEnabled) upload(reduced);
  // The whole text persisted, for the next start to restore.
  persist(body);
  return {};
}

void StandardUploader::downloadGauges() {
  // A rolling read gives what came since the previous rolling read, so each metric is read just
  // once per pass and kept in a local.
  const double cached = metric_downstream_cached_bytes_out_->RollingRead();
  const double out = metric_downstream_bytes_out_->RollingRead();
  const double rate = metric_downstream_bytes_out_persec_->RollingRead().rate;
  const double cached_rate = metric_downstream_cached_bytes_out_persec_->RollingRead().rate;
  const double upstream_rate = metric_upstream_bytes_in_persec_->RollingRead().rate;
  // 500 cached bytes of 1000 sent give 50; 2000 of 1000 would give 200 and is capped at 100.
  metric_download_efficiency_->Set(out <= 0 ? 0 : std::min(100.0, 100 * cached / out));
  // Bytes over bytes per second: 1000 bytes at 500 a second give 2 seconds.
  metric_download_seconds_->Set(rate <= 0 ? 0 : out / rate);
  // The time the cached bytes would have taken from upstream less the time they took from the
  // cache: 500 bytes at 100 and at 500 a second give 5 - 1 = 4. A cache slower than upstream gives
  // 0, not a negative saving.
  metric_download_saved_seconds_->Set(
      upstream_rate <= 0 || cached_rate <= 0
          ? 0
          : std::max(0.0, cached / upstream_rate - cached / cached_rate));
}

void StandardUploader::upload(const std::string& text) {
  const config::Config& cfg = *agent_cfg_;
  auto sent = service_client_->Attempt(
      service_client_->DefaultContext(), "POST",
      "/api/v1/orgs/" + cfg.OrgID + "/vellicors/" + cfg.AgentID + "/metrics", "text/plain", text,
      true, false);
  if (sent) return;
  failures_.Report(logger_, sent.error());
}

void StandardUploader::persist(std::string_view body) {
  const std::string dir = mfilepath::JoinPath(persist_path_, agent_cfg_->RuntimeDir);
  // In the same directory as the final file, because rename cannot cross file systems.
  std::string tmp = mfilepath::JoinPath(dir, ".metrics.XXXXXX");
  // mkstemp fills in the X's inside `tmp` itself, so from here on `tmp` is the real name for the
  // log, unlink and rename.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    logger_.Warn("could not persist metrics, TempFile error",
                 mlog::Err(merrors::SysError("open", tmp, errno)));
    return;
  }
  // Takes the errno as a value, since the calls inside may change the global one.
  const auto write_failed = [&](int err) {
    logger_.Warn("could not persist metrics, Write error",
                 mlog::Err(merrors::SysError("write", tmp, err)));
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  if (int err = WriteAll(fd, kPersistHeader)) return write_failed(err);
  for (const auto& t : instrm_->Throughputs()) {
    // Read gives the running totals; a rolling read would give only the last interval and move the
    // base that downloadGauges depends on.
    const i15n::ThroughputReading r = t->Read();
    const std::string line = instrm_->Namespace() + " " + t->Component() + " " + t->Name() + " " +
                             std::to_string(r.count) + " " + std::to_string(r.nanoseconds) + "\n";
    if (int err = WriteAll(fd, line)) return write_failed(err);
  }
  // Follows a line feed, so it forms the empty line that parts the rates from the text.
  if (int err = WriteAll(fd, "\n")) return write_failed(err);
  if (int err = WriteAll(fd, body)) return write_failed(err);
  // On disk before it replaces the old file, so a crash leaves one whole file or the other.
  if (::fsync(fd) != 0) return write_failed(errno);
  // A failed close does not go through write_failed, which would close the descriptor a second
  // time.
  if (::close(fd) != 0) {
    logger_.Warn("could not persist metrics, Close error",
                 mlog::Err(merrors::SysError("close", tmp, errno)));
    ::unlink(tmp.c_str());
    return;
  }
  const std::string path = PersistedMetricsPath(persist_path_, agent_cfg_->RuntimeDir);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    logger_.Warn("could not persist metrics, Rename error",
                 mlog::Err(merrors::SysError("rename", tmp, errno)));
    ::unlink(tmp.c_str());
  }
}

std::shared_ptr<StandardUploader> NewStandardUploader(UploaderConfig config) {
  return std::make_shared<StandardUploader>(std::move(config));
}

}  // namespace vellicor::metrics
