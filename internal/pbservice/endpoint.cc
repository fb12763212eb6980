#include "internal/pbservice/endpoint.h"

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <mutex>

#include "internal/utils/ider.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mio/callback_reader.h"
#include "pkg/mtime/duration.h"

namespace vellicor::pbservice {

merrors::Result<protobufEndpoint> parseProtobufEndpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return merrors::Fail(
        merrors::Errorf("parse {}: {}", mfmt::Quote(text), parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "protobuf" && scheme != "protobuftls") {
    return merrors::Fail(merrors::Errorf("unknown scheme {}", mfmt::Quote(scheme)));
  }
  protobufEndpoint e;
  e.host = std::string(u.encoded_host_and_port());
  e.tls = scheme == "protobuftls";
  e.namespace_ = std::string(u.path());
  if (e.namespace_.starts_with('/')) e.namespace_.erase(0, 1);
  return e;
}

std::vector<std::string> SplitEndpoints(std::string_view setting) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < setting.size()) {
    while (i < setting.size() && std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
    const size_t start = i;
    while (i < setting.size() && !std::isspace(static_cast<unsigned char>(setting[i]))) ++i;
    if (i > start) out.emplace_back(setting.substr(start, i - start));
  }
  return out;
}

std::unique_ptr<pb::Conn> NewReplicationConn(const std::string& addr, bool tls) {
  pb::ConnConfig config;
  config.TLS = tls;
  config.InsecureSkipVerify = false;
  config.Ider = utils::Ider;
  return pb::NewStandardConn(addr, std::move(config));
}

struct StallGuard::State : std::enable_shared_from_this<State> {
  State(mconc::Clock& c, mconc::Duration l) : clock(c), limit(l) {}

  mconc::Clock& clock;
  const mconc::Duration limit;
  std::atomic<int64_t> last_ns{0};  // time of the last progress
  std::atomic<bool> stalled{false};
  mctx::CancelFunc cancel;
  std::mutex mu;  // guards timer and done; nothing is called under it but the clock
  mconc::Timer timer;
  bool done = false;

  int64_t NowNs() { return clock.Now().time_since_epoch().count(); }

  void Arm(mconc::Duration d) {
    std::lock_guard lock(mu);
    if (done) return;
    timer = clock.AfterFunc(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Look();
    });
  }

  void Look() {
    const mconc::Duration quiet(NowNs() - last_ns.load(std::memory_order_relaxed));
    if (quiet < limit) {
      Arm(limit - quiet);
      return;
    }
    stalled.store(true);
    cancel();
  }
};

StallGuard::StallGuard(mconc::Clock& clock, mconc::Duration limit)
    : StallGuard(clock, limit, limit) {}

StallGuard::StallGuard(mconc::Clock& clock, mconc::Duration first_window, mconc::Duration limit)
    : state_(std::make_shared<State>(clock, limit)) {
  auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
  ctx_ = ctx;
  state_->cancel = cancel;
  // The first window counts as a quiet spell of `limit - first_window` already passed.
  state_->last_ns.store(state_->NowNs() - (limit - first_window).count());
  state_->Arm(first_window);
}

StallGuard::~StallGuard() {
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
    state_->timer.Stop();
  }
  state_->cancel();
}

void StallGuard::Touch() { state_->last_ns.store(state_->NowNs(), std::memory_order_relaxed); }

bool StallGuard::Stalled() const { return state_->stalled.load(); }

merrors::Error StallGuard::Explain(const merrors::Error& err) const {
  if (!err || !Stalled()) return err;
  return merrors::Wrap(err,
                       fmt::format("no progress for {}", mtime::Duration(state_->limit).String()));
}

merrors::Error PutEntry(pb::Conn& conn, mconc::Clock& clock, mcache::File& file,
                        std::string_view ns, std::string_view key, uint64_t blob_hash,
                        const std::function<void(size_t)>& on_read) {
  const int64_t size = file.ExpectedSize();
  if (size < 0) return merrors::New("entry has no size");
  StallGuard guard(clock, kStallLimit);
  mio::CallbackReader value(file, [&](size_t n) {
    on_read(n);
    guard.Touch();
  });
  return guard.Explain(conn.Put(guard.ctx(), ns, key, file.Creation().ToTimePoint(),
                                static_cast<uint64_t>(size), blob_hash, value));
}

}  // namespace vellicor::pbservice
