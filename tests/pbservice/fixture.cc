/*
 * Builds a running service for a test and gives the test raw access to its wire format. Start goes
 * from directory to settings, store, listener and service, then runs Serve on a thread of its own;
 * the destructor undoes this in reverse, since the service reads the store through a view made
 * from a plain pointer. RawClient sends a preamble, then frames, over one connection, and reports
 * failures as errors, which MustStart and MustConnect turn into test failures. Log text and
 * Serve's result cross threads, so both are kept under a mutex.
 */
#include "tests/pbservice/fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>

#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mnet/test_dial_from.h"
#include "pkg/mnet/tls.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/frame_io.h"

namespace vellicor::pbservicetest {

using merrors::Error;
using merrors::Fail;
using merrors::Result;

namespace {

// Bounds dialling without a source address, the preamble reply, each frame read and the polling in
// AwaitValue. AwaitClosed takes its own limit.
constexpr auto kReadLimit = std::chrono::seconds(10);

// Deadlines come from the system clock, so client reads time out in real time even when the
// service was given a fake clock.
mconc::TimePoint RealNowPlus(std::chrono::nanoseconds d) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
         d;
}

// Each call makes a new key and certificate that no trust store holds, which is why Client and
// RawClient::Dial switch verification off.
Result<std::shared_ptr<const mnet::TlsContext>> ServerTls() {
  auto pem = mnet::GenerateSelfSigned();
  if (!pem) return Fail(pem.error());
  auto cert = mnet::Certificate::FromPem(pem->cert_pem, pem->key_pem);
  if (!cert) return Fail(cert.error());
  mnet::TlsConfig config;
  config.certificates.push_back(*cert);
  return mnet::TlsContext::NewServer(config);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs this writable string. If it fails, path_ stays
  // empty, and Fixture::Start reports that as an error.
  std::string tmpl = (std::filesystem::temp_directory_path() / "pbservice-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of thrown out of a destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// The sink keeps a pointer to this object, so the LogLines must outlive every use of the logger.
// Fixture declares logs_ before instrm_ for that order of destruction.
mlog::Logger LogLines::Logger() {
  return mlog::Logger(
      mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view l) {
                            // Runs on whichever thread logs, hence the lock; the text is only ever
                            // appended to, never cleared.
                            std::lock_guard lock(mu_);
                            text_.append(l);
                            cv_.notify_all();
                          }),
                          std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug)));
}

std::string LogLines::All() {
  std::lock_guard lock(mu_);
  return text_;
}

bool LogLines::Await(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The search covers all the text so far, so a line logged before the call counts too and returns
  // at once. On a timeout the result is one last search.
  return cv_.wait_for(lock, limit, [&] { return text_.find(text) != std::string::npos; });
}

config::Config TestSettings(const std::string& dir) {
  config::Config c = config::DefaultConfig().Clone();
  c.PretendPath(dir + "/pellimar-vellicor.cfg");
  c.CacheDir = "cache";
  c.CacheMinFreeBytes = -1;
  c.CacheEvictUntilFreeBytes = -1;
  c.CacheMaxPending = 0;
  return c;
}

Result<std::unique_ptr<Fixture>> Fixture::Start(FixtureOptions options) {
  // As the agent process does: a vanished peer then fails a write instead of ending the process,
  // and stored values leave a plain socket with sendfile.
  ::signal(SIGPIPE, SIG_IGN);
  // An early return below destroys a half-built fixture, so the destructor must cope with a null
  // service_ or cache_.
  auto f = std::make_unique<Fixture>();
  if (f->dir_.path().empty()) return Fail(merrors::New("no temporary directory"));
  f->tls_ = options.tls;
  f->instrm_ = i15n::New("test", f->logs_.Logger(), "unittest", "", {});

  // Runs before the store is opened, so files written here are already in place when the store and
  // the service first look.
  if (options.prepare) options.prepare(f->dir_.path());
  auto settings = std::make_shared<config::Config>(TestSettings(f->dir_.path()));
  // The edit comes before the store's configuration is derived, so a change reaches the store as
  // well as the service.
  if (options.edit) options.edit(*settings);
  auto store = mcache::Cache::New(settings->NewMCacheConfig(f->instrm_));
  if (!store) return Fail(store.error());
  f->cache_ = std::move(*store);

  auto tcp = mnet::Listen("127.0.0.1:0");
  if (!tcp) return Fail(tcp.error());
  // Port 0 lets the system pick a free port, so the address is known only now. It is read before
  // the optional TLS wrapping.
  f->addr_ = (*tcp)->Addr();
  std::shared_ptr<mnet::Listener> listener = *tcp;
  if (options.tls) {
    auto tls = ServerTls();
    if (!tls) return Fail(tls.error());
    listener = mnet::NewTlsListener(*tcp, *tls);
  }

  pbservice::Config pc;
  pc.PersistPath = f->dir_.path();
  pc.Instrm = f->instrm_;
  // The view is made from a plain pointer: cache_ must stay alive until the service is gone.
  pc.Cache = pbservice::NewMCacheView(f->cache_.get());
  if (options.wrap_cache) pc.Cache = options.wrap_cache(std::move(pc.Cache));
  pc.CPUMetrics = options.cpu;
  pc.TLS = options.tls;
  pc.AgentCfg = settings;
  pc.Clock = options.clock;
  pc.Threads = options.threads;
  // Runs last on the record, so it can replace any value set above, including the wrapped cache
  // and the clock.
  if (options.service) options.service(pc);
  f->service_ = pbservice::NewStandardPBService(std::move(pc));
  // The policy and the extra rows go in before the serving thread starts, so no request is handled
  // without them.
  if (options.policy) f->service_->SetPolicy(options.policy);
  for (auto& [url, row] : options.rows) f->service_->SetTranslator(url, row);
  // The plain pointer stays valid when the unique_ptr is moved to the caller, because the Fixture
  // itself does not move. The destructor joins this thread before any member goes away.
  f->serve_thread_ = std::thread([fp = f.get(), listener] {
    Error err = fp->service_->Serve(listener);
    {
      // The result is stored before the event is set, so a test that waits for ServeReturned and
      // then calls ServeResult reads the final value.
      std::lock_guard lock(fp->mu_);
      fp->serve_err_ = err;
    }
    fp->serve_returned_.Set();
  });
  return f;
}

Fixture::~Fixture() {
  if (service_) {
    // Close has to come first, since the join waits for Serve to return. A thread still joinable
    // when destroyed would end the process. The store is cleaned up only after the last connection
    // has finished and the service is released.
    service_->Close();
    if (serve_thread_.joinable()) serve_thread_.join();
    service_->WaitConnections();
    service_.reset();
  }
  if (cache_) cache_->Cleanup();
}

Error Fixture::ServeResult() {
  std::lock_guard lock(mu_);
  return serve_err_;
}

double Fixture::Counter(const std::string& name) {
  return instrm_->Counter("protobuf", name)->Read();
}
double Fixture::Gauge(const std::string& name) { return instrm_->Gauge("protobuf", name)->Read(); }
double Fixture::Requests(const std::string& method, const std::string& code) {
  return instrm_->Counters("protobuf", "requests", {"code", "method"})
      ->Counter({{"method", method}, {"code", code}})
      ->Read();
}

namespace {

// Polls `read` until it reaches `want` or the read limit passes; the last value.
double AwaitValue(const std::function<double()>& read, double want) {
  // Uses the steady clock, so neither a fake service clock nor a change of system time alters the
  // wait.
  const auto end = std::chrono::steady_clock::now() + kReadLimit;
  double got = read();
  // Stops at `want` or above: with want 2, a counter that jumps from 1 to 3 returns 3, and a test
  // comparing for equality still notices the excess. A value already reached returns without
  // sleeping.
  while (got < want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got = read();
  }
  return got;
}

}  // namespace

double Fixture::AwaitRequests(const std::string& method, const std::string& code, double want) {
  return AwaitValue([&] { return Requests(method, code); }, want);
}

double Fixture::AwaitCounter(const std::string& name, double want) {
  return AwaitValue([&] { return Counter(name); }, want);
}

std::unique_ptr<pb::Conn> Fixture::Client(std::string auth) {
  pb::ConnConfig config;
  config.Auth = std::move(auth);
  config.TLS = tls_;
  config.InsecureSkipVerify = true;
  return pb::NewStandardConn(addr_, config);
}

Result<std::unique_ptr<RawClient>> RawClient::Dial(const std::string& addr, bool tls,
                                                   const std::string& source) {
  // This path ignores the dial timeout used below and refuses TLS outright.
  if (!source.empty()) {
    if (tls) return Fail(merrors::New("a source address is for plain connections"));
    auto conn = mnet::DialFrom(source, addr);
    if (!conn) return Fail(conn.error());
    // The constructor is private, so std::make_unique cannot be used here.
    return std::unique_ptr<RawClient>(new RawClient(*conn));
  }
  auto ctx = mctx::WithTimeout(mctx::Context::Background(), kReadLimit);
  if (tls) {
    mnet::TlsConfig config;
    config.insecure_skip_verify = true;
    auto client = mnet::TlsContext::NewClient(config);
    if (!client) return Fail(client.error());
    auto conn = mnet::DialTls(ctx.first, addr, *client);
    if (!conn) return Fail(conn.error());
    return std::unique_ptr<RawClient>(new RawClient(*conn));
  }
  auto conn = mnet::Dial(ctx.first, addr);
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<RawClient>(new RawClient(*conn));
}

Result<std::unique_ptr<RawClient>> RawClient::Connect(const std::string& addr, bool tls,
                                                      const std::string& source) {
  auto c = Dial(addr, tls, source);
  if (!c) return c;
  // The order is fixed by the protocol exchange: frames may follow only once the preamble has been
  // answered. Any answer but "OK" becomes an error that carries the text.
  if (auto err = (*c)->SendPreamble()) return Fail(err);
  auto reply = (*c)->ReadPreambleReply();
  if (!reply) return Fail(reply.error());
  if (*reply != "OK") return Fail(merrors::Errorf("preamble answered {}", *reply));
  return c;
}

Error RawClient::SendPreamble(std::string_view name, uint32_t version) {
  return SendRaw(pb::EncodePreamble(name, version));
}

Error RawClient::SendRaw(std::span<const uint8_t> bytes) {
  auto n = conn_->Write(bytes);
  return n ? Error() : n.error();
}

Result<std::string> RawClient::ReadPreambleReply() {
  std::array<uint8_t, pb::kPreambleSize> bytes{};
  // A deadline is a fixed moment, not a duration, so it is set anew before each read.
  conn_->SetReadDeadline(RealNowPlus(kReadLimit));
  if (auto err = mnet::ReadFull(*conn_, bytes)) return Fail(err);
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // For "OK" followed by zeros the last other byte is at index 1, so erasing starts at 2. If all
  // bytes are zero, npos + 1 wraps to 0 and the text becomes empty.
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

Error RawClient::Send(uint32_t id, const google::protobuf::Message& payload, bool continues) {
  auto body = pb::EncodeSegment(id, payload, continues);
  // A segment that cannot be encoded is reported before anything is written, so the stream stays
  // at a frame boundary.
  if (!body) return body.error();
  return SendFrame(*body);
}

Error RawClient::SendFrame(std::string_view body) { return pb::WriteFrame(*conn_, body); }

std::string FrameOf(uint32_t id, const google::protobuf::Message& payload, bool continues) {
  auto body = pb::EncodeSegment(id, payload, continues);
  // Returns text, not a Result, so an encoding failure is recorded in the running test and an
  // empty string comes back.
  EXPECT_TRUE(body) << body.error().Text();
  if (!body) return {};
  const auto word = pb::EncodeFrameHeader(static_cast<uint32_t>(body->size()));
  return std::string(word.begin(), word.end()) + *body;
}

Result<Rpc::Segment> RawClient::Read() {
  conn_->SetReadDeadline(RealNowPlus(kReadLimit));
  std::string body;
  if (auto err = pb::ReadFrame(*conn_, pb::kMaxReplyFrameSize, &body)) return Fail(err);
  Rpc::Segment seg;
  if (auto err =
          pb::DecodeSegment({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, &seg)) {
    return Fail(err);
  }
  return seg;
}

bool RawClient::AwaitClosed(std::chrono::milliseconds limit) {
  conn_->SetReadDeadline(RealNowPlus(limit));
  uint8_t byte;
  auto n = conn_->Read({&byte, 1});
  // A successful read may have taken a byte off the stream, so after false the next Read could
  // start in the middle of a frame.
  if (n) return false;
  // Only a timeout means still open; every other error, be it end of stream or reset, counts as
  // closed.
  return !merrors::Is(n.error(), merrors::ErrTimeout);
}

merrors::Result<std::unique_ptr<mcache::File>> ForwardingCache::Create(
    std::string_view ns, std::string_view key, const pbservice::EntryMeta& meta,
    std::unique_ptr<mcache::Hasher> hasher, std::function<std::string()> hasher_hash) {
  // The hasher is handed over for good, so an override that calls this must not use it afterwards.
  // inner_ must not be null, as no forwarding call checks it.
  return inner_->Create(ns, key, meta, std::move(hasher), std::move(hasher_hash));
}
merrors::Result<std::unique_ptr<mcache::File>> ForwardingCache::Open(std::string_view ns,
                                                                     std::string_view key) {
  return inner_->Open(ns, key);
}
merrors::Result<std::unique_ptr<mcache::File>> ForwardingCache::OpenWithoutUpdatingAccessTime(
    std::string_view ns, std::string_view key) {
  return inner_->OpenWithoutUpdatingAccessTime(ns, key);
}
Error ForwardingCache::Delete(std::string_view ns, std::string_view key, uint8_t rank) {
  return inner_->Delete(ns, key, rank);
}
Error ForwardingCache::DeleteNamespace(std::string_view ns) { return inner_->DeleteNamespace(ns); }
mconc::Chan<std::string> ForwardingCache::CommittedChan() { return inner_->CommittedChan(); }
mcache::Listing<pb::KeyTimestamp> ForwardingCache::KeysSince(const mctx::Context& ctx,
                                                             std::string_view ns,
                                                             std::string_view marker,
                                                             mconc::TimePoint since,
                                                             int64_t count) {
  return inner_->KeysSince(ctx, ns, marker, since, count);
}
mcache::Listing<std::string> ForwardingCache::Namespaces(const mctx::Context& ctx,
                                                         std::string_view marker, int64_t count) {
  return inner_->Namespaces(ctx, marker, count);
}
mcache::Listing<std::string> ForwardingCache::FenwixCacheKeysByLeastEvictable(
    const mctx::Context& ctx) {
  return inner_->FenwixCacheKeysByLeastEvictable(ctx);
}
merrors::Result<std::string> ForwardingCache::Meta(std::string_view key) {
  return inner_->Meta(key);
}
Error ForwardingCache::SetMeta(std::string_view key, std::string_view value) {
  return inner_->SetMeta(key, value);
}

merrors::Error ForwardingCache::CreateSource(
    std::string_view ns, std::string_view path, const CacheServer::AssetInfo* info,
    const std::vector<std::string>& content_hash,
    std::span<const CacheServer::AssetObject* const> objects) {
  return inner_->CreateSource(ns, path, info, content_hash, objects);
}

merrors::Error ForwardingCache::CreateReference(
    std::string_view ns, std::string_view guid,
    std::span<const CacheServer::AssetInfo* const> reference) {
  return inner_->CreateReference(ns, guid, reference);
}

std::unique_ptr<Fixture> MustStart(FixtureOptions options) {
  auto f = Fixture::Start(std::move(options));
  // An EXPECT lets the function go on and return null, so callers have to check the pointer before
  // using it.
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

std::unique_ptr<RawClient> MustConnect(Fixture& f, const std::string& source) {
  // Follows the fixture's TLS setting, so passing a source to a TLS fixture records a failure and
  // gives null.
  auto c = RawClient::Connect(f.Addr(), f.tls(), source);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

std::vector<RefusingPolicy> RefusingPolicies() {
  return {
      {"deny", [](std::string_view, std::string_view, std::string_view) { return false; }},
      {"error",
       [](std::string_view, std::string_view, std::string_view) -> merrors::Result<bool> {
         return merrors::Fail(merrors::New("policy broken"));
       }},
  };
}

}  // namespace vellicor::pbservicetest
