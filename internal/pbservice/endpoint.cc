/*
 * Turns endpoint texts into host, TLS flag and namespace, opens client connections to peers, and
 * copies one cache entry to a peer while watching its progress. In PutEntry each read of the file
 * reports its count to a StallGuard, whose timer looks at the total when a window ends. Too little
 * movement cancels the guard's context, under which the put runs, and Explain then adds the reason
 * to the put's error. Guard and timer callback meet in State, which the callback holds only
 * weakly.
 */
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
  // Only one slash goes: "/ns" becomes "ns", "/" becomes empty, and "//a" keeps "/a".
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
    // Trailing white space leaves i at start, so " a  b " yields "a" and "b" and no empty text.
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
  State(mconc::Clock& c, mconc::Duration w, int64_t m) : clock(c), window(w), min_bytes(m) {}

  mconc::Clock& clock;
  const mconc::Duration window;
  const int64_t min_bytes;
  std::atomic<bool> touched{false};
  std::atomic<int64_t> bytes{0};  // since the current window began
  bool first = true;              // the timer's alone
  std::atomic<bool> stalled{false};
  mctx::CancelFunc cancel;
  std::mutex mu;  // guards timer and done; nothing is called under it but the clock
  mconc::Timer timer;
  bool done = false;

  void Arm(mconc::Duration d) {
    std::lock_guard lock(mu);
    // A Look that is running while the guard is destroyed may still get here; done keeps it from
    // starting another timer.
    if (done) return;
    timer = clock.AfterFunc(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Look();
    });
  }

  // At the end of each window.
  void Look() {
    // Read and reset are one atomic step, so bytes added meanwhile count for the next window
    // instead of being lost.
    const int64_t moved = bytes.exchange(0);
    // With the default minimum, 65536 bytes in a later window carry on and 65535 stall; in the
    // first window one byte or a Touch is enough.
    const bool enough = first ? (moved > 0 || touched.load()) : moved >= min_bytes;
    first = false;
    if (enough) {
      Arm(window);
      return;
    }
    // Set before the cancel, so that whoever the cancelled context wakes already finds Stalled()
    // true.
    stalled.store(true);
    cancel();
  }
};

StallGuard::StallGuard(mconc::Clock& clock, const mctx::Context& parent,
                       mconc::Duration first_window, mconc::Duration window, int64_t min_bytes)
    : state_(std::make_shared<State>(clock, window, min_bytes)) {
  auto [ctx, cancel] = mctx::WithCancel(parent);
  ctx_ = ctx;
  // Look calls cancel, so it must be in place before the timer starts. Arm in turn needs the
  // finished shared_ptr for weak_from_this, which is why State's constructor does not call it.
  state_->cancel = cancel;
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

void StallGuard::Touch() { state_->touched.store(true, std::memory_order_relaxed); }

void StallGuard::Add(size_t n) {
  state_->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

bool StallGuard::Stalled() const { return state_->stalled.load(); }

merrors::Error StallGuard::Explain(const merrors::Error& err) const {
  if (!err || !Stalled()) return err;
  return merrors::Wrap(err, fmt::format("less than {} bytes in {}", state_->min_bytes,
                                        mtime::Duration(state_->window).String()));
}

merrors::Error PutEntry(pb::Conn& conn, mconc::Clock& clock, const mctx::Context& stop,
                        mcache::File& file, std::string_view ns, std::string_view key,
                        uint64_t blob_hash, const std::function<void(size_t)>& on_read) {
  const int64_t size = file.ExpectedSize();
  // A negative size would wrap to a huge one in the cast to uint64_t below.
  if (size < 0) return merrors::New("entry has no size");
  StallGuard guard(clock, stop, kProgressWindow);
  mio::CallbackReader value(file, [&](size_t n) {
    on_read(n);
    guard.Add(n);
  });
  return guard.Explain(conn.Put(guard.ctx(), ns, key, file.Creation().ToTimePoint(),
                                static_cast<uint64_t>(size), blob_hash, value));
}

}  // namespace vellicor::pbservice
