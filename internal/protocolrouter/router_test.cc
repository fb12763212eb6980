#include "internal/protocolrouter/router.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/protocolrouter/queue_listener.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mnet/poller.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mnet/test_pair.h"
#include "pkg/mnet/test_trickle.h"
#include "pkg/mnet/tls.h"

namespace vellicor::protocolrouter {
namespace {

using namespace std::chrono_literals;

mnet::TimePoint In(mconc::Duration d) { return mconc::RealClock().Now() + d; }

// What a stub server got on one connection: everything up to and including the first "\n", or
// up to the end of the stream.
struct Seen {
  std::string server;
  std::string bytes;
};

class Recorder {
 public:
  void Add(Seen s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> Get() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A server that records the replayed bytes of each connection and answers with its own name.
class StubServer : public pendingrollcall::Server {
 public:
  StubServer(std::string name, Recorder& recorder) : name_(std::move(name)), recorder_(recorder) {}
  ~StubServer() override { conns_.Wait(); }

  merrors::Error Serve(std::shared_ptr<mnet::Listener> listener) override {
    {
      std::lock_guard lock(mu_);
      // A stop may come before Serve: then it does not serve at all.
      if (stopped_) return merrors::New("stopped before serving");
      listener_ = listener;
      ++serves;
    }
    if (serve_error) return serve_error;
    // Held: it takes no connection until the test lets it.
    hold.Wait();
    for (;;) {
      auto conn = listener->Accept();
      if (!conn) return conn.error();
      conns_.Add();
      mconc::Spawn([this, c = *conn] {
        Handle(*c);
        conns_.Done();
      });
    }
  }
  merrors::Error Shutdown(const mctx::Context&) override {
    ++shutdowns;
    CloseListener();
    return shutdown_error;
  }
  merrors::Error Close() override {
    ++closes;
    CloseListener();
    return {};
  }

  std::atomic<int> serves{0}, shutdowns{0}, closes{0};
  merrors::Error serve_error;
  // Set by default; a test that clears it (before the router runs) holds the accepts back.
  mconc::Event hold = Ready();
  merrors::Error shutdown_error;

 private:
  static mconc::Event Ready() {
    mconc::Event e;
    e.Set();
    return e;
  }
  void CloseListener() {
    hold.Set();
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (listener_) listener_->Close();
  }
  void Handle(mnet::Conn& c) {
    c.SetReadDeadline(In(30s));
    std::string got;
    uint8_t b;
    while (got.size() < 4096) {
      auto n = c.Read(std::span<uint8_t>(&b, 1));
      if (!n) break;
      got.push_back(static_cast<char>(b));
      if (b == '\n') break;
    }
    recorder_.Add({name_, got});
    c.SetWriteDeadline(In(30s));
    c.WriteString(name_ + "\n");
    c.Close();
  }

  const std::string name_;
  Recorder& recorder_;
  std::mutex mu_;  // guards listener_ and stopped_
  std::shared_ptr<mnet::Listener> listener_;
  bool stopped_ = false;
  mconc::WaitGroup conns_;
};

struct Servers {
  bool cert = false;
  bool protobuf = false;  // both cache protocol instances
};

// A router over four stubs on a loopback port, run until Stop.
class RouterRun {
 public:
  explicit RouterRun(Servers setup, const std::function<void(RouterRun&)>& prepare = {}) {
    if (prepare) prepare(*this);
    auto l = mnet::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    addr_ = (*l)->Addr();
    std::optional<mnet::Certificate> cert;
    if (setup.cert) {
      auto pem = mnet::GenerateSelfSigned();
      cert = *mnet::Certificate::FromPem(pem->cert_pem, pem->key_pem);
    }
    router_ =
        NewRouter(mlog::Logger(), *l, cert, http, setup.cert ? https : nullptr,
                  setup.protobuf ? protobuf : nullptr, setup.protobuf ? protobuf_tls : nullptr);
    router_->SetFirstBytesTimeout(first_bytes_timeout);
    running_ = std::thread([this] { result_ = router_->Run(signals_); });
  }
  ~RouterRun() {
    if (running_.joinable()) Stop(true);
  }

  merrors::Error Stop(bool graceful) {
    signals_.Send(std::make_shared<rollcall::DefaultSignal>(graceful ? SIGINT : SIGTERM));
    return Wait();
  }
  merrors::Error Wait() {
    running_.join();
    return result_;
  }

  std::shared_ptr<mnet::TcpConn> Dial() {
    auto c = mnet::Dial(addr_, 10s);
    EXPECT_TRUE(c.has_value());
    (*c)->SetDeadline(In(30s));
    return *c;
  }
  // A TLS client over `raw` (a fresh connection when null); it handshakes on first use.
  std::shared_ptr<mnet::Conn> DialTls(std::shared_ptr<mnet::Conn> raw = nullptr) {
    mnet::TlsConfig config;
    config.insecure_skip_verify = true;
    auto c = mnet::TlsConn::Client(raw ? raw : Dial(), *mnet::TlsContext::NewClient(config),
                                   "localhost");
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  uint16_t Port() const { return *mnet::ParsePort(addr_.substr(addr_.rfind(':') + 1)); }

  Recorder recorder;
  mconc::Duration first_bytes_timeout{0};  // set by `prepare`
  std::shared_ptr<StubServer> http = std::make_shared<StubServer>("http", recorder);
  std::shared_ptr<StubServer> https = std::make_shared<StubServer>("https", recorder);
  std::shared_ptr<StubServer> protobuf = std::make_shared<StubServer>("protobuf", recorder);
  std::shared_ptr<StubServer> protobuf_tls = std::make_shared<StubServer>("protobuf tls", recorder);

 private:
  std::string addr_;
  std::shared_ptr<Router> router_;
  rollcall::SignalChan signals_{1};
  std::thread running_;
  merrors::Error result_;
};

// Sends `payload` and returns the line that came back ("" when the connection was closed).
std::string Say(mnet::Conn& c, const std::string& payload) {
  if (!c.WriteString(payload)) return "";
  std::string line;
  uint8_t b;
  for (;;) {
    auto n = c.Read(std::span<uint8_t>(&b, 1));
    if (!n || b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  return line;
}

// Threads of this process.
size_t Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  ADD_FAILURE() << "no thread count";
  return 0;
}

// For the established TCP connections whose local port is `port`: the bytes that have arrived
// and are not yet read, by the peer's port (the kernel's table of IPv4 TCP sockets).
std::map<uint16_t, uint64_t> UnreadOn(uint16_t port) {
  std::map<uint16_t, uint64_t> unread;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned local_port, remote_port, state;
    unsigned long long rx;
    if (std::sscanf(line.c_str(), " %*u: %*8x:%4x %*8x:%4x %2x %*8x:%8llx", &local_port,
                    &remote_port, &state, &rx) != 4) {
      continue;
    }
    if (local_port == port && state == 0x01) unread[static_cast<uint16_t>(remote_port)] = rx;
  }
  return unread;
}

uint16_t LocalPort(const mnet::Conn& c) {
  const std::string addr = c.LocalAddr();
  return *mnet::ParsePort(addr.substr(addr.rfind(':') + 1));
}

// The first record a TLS client sends: its whole client hello.
std::string ClientHello() {
  mnet::TcpPair p = mnet::MakeTcpPair();
  p.server->SetDeadline(In(30s));
  mnet::TlsConfig config;
  config.insecure_skip_verify = true;
  auto client = *mnet::TlsConn::Client(p.client, *mnet::TlsContext::NewClient(config), "localhost");
  auto hs = std::async(std::launch::async, [&client] { return client->Handshake(); });
  std::vector<uint8_t> record(5);
  EXPECT_FALSE(mnet::ReadFull(*p.server, record));
  record.resize(5 + (size_t{record[3]} << 8 | record[4]));
  EXPECT_FALSE(mnet::ReadFull(*p.server, std::span<uint8_t>(record).subspan(5)));
  p.server->Close();
  p.client->Close();
  hs.get();
  return std::string(record.begin(), record.end());
}

// The connection was ended by the router, not left open until the client gave up.
void ExpectClosedByRouter(mnet::Conn& c) {
  uint8_t b;
  auto n = c.Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n.has_value()) << "a byte came";
  EXPECT_FALSE(merrors::Is(n.error(), merrors::ErrTimeout)) << n.error().Text();
}

TEST(Router, RouterSendsEachStreamToItsServerWithItsFirstBytes) {
  const std::string preamble = "ORVIX_CACHE0000000001\n";
  const std::string get = "GET / HTTP/1.1\r\n";
  // A TLS handshake record as its first bytes show it.
  const std::string tls_record = std::string("\x16\x03\x01\x02\x05", 5) + "hello\n";
  struct Case {
    const char* name;
    Servers setup;
    bool tls;
    std::string payload;
    std::string server;  // "" when the connection is to be closed unserved
  } cases[] = {
      {"plain preamble", {false, true}, false, preamble, "protobuf"},
      {"plain GET", {false, true}, false, get, "http"},
      {"plain TLS handshake", {false, true}, false, tls_record, "http"},
      {"plain preamble without kelpv2", {false, false}, false, preamble, "http"},
      {"cert: GET", {true, true}, false, get, "http"},
      {"cert: every method word", {true, true}, false, "CONNECT h:1 HTTP/1.1\n", "http"},
      {"cert: plain preamble", {true, true}, false, preamble, "protobuf"},
      {"cert: TLS then preamble", {true, true}, true, preamble, "protobuf tls"},
      {"cert: TLS then HTTP", {true, true}, true, get, "https"},
      {"cert: TLS then preamble without kelpv2", {true, false}, true, preamble, "https"},
      {"cert: plain preamble without kelpv2 fails the handshake",
       {true, false},
       false,
       preamble,
       ""},
      {"cert: lower-case get fails the handshake", {true, true}, false, "get / HTTP/1.1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterRun run(c.setup);
    std::shared_ptr<mnet::Conn> conn = c.tls ? run.DialTls() : run.Dial();
    EXPECT_EQ(Say(*conn, c.payload), c.server);
    conn->Close();
    EXPECT_FALSE(run.Stop(true));
    auto seen = run.recorder.Get();
    if (c.server.empty()) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].server, c.server);
    EXPECT_EQ(seen[0].bytes, c.payload);
  }
}

TEST(Router, RouterHandsAHalfSentPrefixToTheCatchAll) {
  RouterRun run({false, true});
  auto conn = run.Dial();
  ASSERT_TRUE(conn->WriteString("ORVIX_").has_value());
  ASSERT_FALSE(conn->CloseWrite());
  EXPECT_EQ(Say(*conn, ""), "http");
  auto seen = run.recorder.Get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "ORVIX_");
}

TEST(Router, RouterSilentClientDelaysNoOther) {
  RouterRun run({true, true});
  std::shared_ptr<mnet::Conn> silent = run.Dial();
  std::shared_ptr<mnet::Conn> silent_tls = run.Dial();
  ASSERT_TRUE(silent_tls->WriteString(std::string("\x16\x03\x01", 3)).has_value());
  auto silent_inside = run.DialTls();
  ASSERT_TRUE(silent_inside->WriteString("ORV").has_value());
  for (int i = 0; i < 3; ++i) {
    auto conn = run.Dial();
    EXPECT_EQ(Say(*conn, "GET /\n"), "http");
    auto tls = run.DialTls();
    EXPECT_EQ(Say(*tls, "ORVIX_CACHE\n"), "protobuf tls");
  }
  // Stopping ends the connections still being decided.
  EXPECT_FALSE(run.Stop(true));
  for (auto* conn : {&silent, &silent_tls, &silent_inside}) ExpectClosedByRouter(**conn);
}

// With a first-bytes time-out, a client that sends nothing, part of a handshake or part of the
// preamble is closed unserved once it is over; one that was matched in time keeps its
// connection past it.
TEST(Router, RouterClosesClientsWhoseFirstBytesComeTooLate) {
  RouterRun run({true, true}, [](RouterRun& r) { r.first_bytes_timeout = 300ms; });
  auto silent = run.Dial();
  auto half_tls = run.Dial();
  ASSERT_TRUE(half_tls->WriteString(std::string("\x16\x03\x01", 3)).has_value());
  auto half_preamble = run.Dial();
  ASSERT_TRUE(half_preamble->WriteString("ORVIX_").has_value());
  auto matched = run.Dial();
  ASSERT_TRUE(matched->WriteString("GET ").has_value());
  for (auto* conn : {&silent, &half_tls, &half_preamble}) {
    EXPECT_EQ(Say(**conn, ""), "") << "closed without a server";
  }
  // The time-outs are over; the matched connection still reaches its server whole.
  EXPECT_EQ(Say(*matched, "/late\n"), "http");
  auto seen = run.recorder.Get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "GET /late\n");
}

// Clients that send the start of their first bytes, of a TLS handshake or of the stream inside
// TLS and then nothing wait in the poller: they cost no thread each, the others are served, and
// each is closed at its first-bytes deadline.
TEST(Router, RouterStalledClientsHoldNoThreadEach) {
  RouterRun run({true, true}, [](RouterRun& r) { r.first_bytes_timeout = 5s; });
  // Serving at all starts a few threads (the poller's, the servers'); those are not counted.
  {
    auto plain = run.Dial();
    EXPECT_EQ(Say(*plain, "GET /warm\n"), "http");
    auto tls = run.DialTls();
    EXPECT_EQ(Say(*tls, "ORVIX_CACHE warm\n"), "protobuf tls");
  }
  const size_t threads_before = Threads();
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  struct Stall {
    const char* name;
    std::string plain;  // sent on the plain connection
    bool tls;           // then a whole TLS handshake, and `inner` inside it
    std::string inner;
  } stalls[] = {
      {"one TLS byte", "\x16", false, ""},
      {"half a client hello", hello.substr(0, hello.size() / 2), false, ""},
      {"half the preamble", "ORVIX_", false, ""},
      {"half a method word", "CONNE", false, ""},
      {"half the preamble inside TLS", "", true, "ORVIX_"},
  };
  // Enough of them that a thread each would be well past what the poller may run at once.
  const size_t bound = mnet::Poller::DefaultThreadBound();
  const size_t kPerStall = std::max<size_t>(40, bound / 2);
  std::vector<std::shared_ptr<mnet::Conn>> stalled;
  for (const Stall& st : stalls) {
    for (size_t i = 0; i < kPerStall; ++i) {
      std::shared_ptr<mnet::Conn> c = st.tls ? run.DialTls() : run.Dial();
      ASSERT_TRUE(c->WriteString(st.tls ? st.inner : st.plain).has_value()) << st.name;
      stalled.push_back(c);
    }
  }
  // Bounded: until the router has read every byte they sent.
  bool all_read = false;
  for (int i = 0; i < 3000 && !all_read; ++i) {
    size_t read = 0;
    for (const auto& [peer, unread] : UnreadOn(run.Port())) read += unread == 0 ? 1 : 0;
    all_read = read >= stalled.size();
    if (!all_read) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all_read);
  const size_t threads = Threads();
  // The poller may have run its threads and dispatched tasks for the burst; one a client would
  // be two and a half times that.
  EXPECT_LE(threads, threads_before + bound)
      << threads_before << " threads before, " << threads << " with the stalled clients";

  auto plain = run.Dial();
  EXPECT_EQ(Say(*plain, "GET /\n"), "http");
  auto tls = run.DialTls();
  EXPECT_EQ(Say(*tls, "ORVIX_CACHE\n"), "protobuf tls");

  for (auto& c : stalled) ExpectClosedByRouter(*c);
  auto seen = run.recorder.Get();
  EXPECT_EQ(seen.size(), 4u) << "none of the stalled clients reached a server";
}

// A client whose handshake and first bytes come a byte at a time, each once the router has read
// the one before, is matched and routed all the same, with its bytes whole.
TEST(Router, RouterTakesAHandshakeThatComesAByteAtATime) {
  // Each byte waits for a look at the kernel's socket table, which takes a tenth of a second and
  // more while other suites hold thousands of connections (and longer under the sanitizers): the
  // whole handshake may then take minutes. So the bound is on each byte's wait, not on the whole
  // exchange: the client's deadline and the router's first-bytes time are far beyond it.
  constexpr auto kWhole = 15min;
  constexpr auto kEachByte = 30s;
  RouterRun run({true, true}, [&](RouterRun& r) { r.first_bytes_timeout = kWhole; });
  auto raw = run.Dial();
  raw->SetDeadline(In(kWhole));
  const uint16_t port = run.Port(), peer = LocalPort(*raw);
  auto trickle = std::make_shared<mnet::TrickleConn>(raw, [&, port, peer](size_t) {
    for (const auto until = std::chrono::steady_clock::now() + kEachByte;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
      auto unread = UnreadOn(port);
      // Read, or the server that got the connection has already answered and closed it.
      if (auto it = unread.find(peer); it == unread.end() || it->second == 0) return true;
    }
    return false;
  });
  auto tls = run.DialTls(trickle);
  EXPECT_EQ(Say(*tls, "ORVIX_CACHE byte by byte\n"), "protobuf tls");
  EXPECT_GT(trickle->sent.load(), 200u);
  auto seen = run.recorder.Get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "ORVIX_CACHE byte by byte\n");
}

TEST(Router, RouterRunsAndStopsItsServerWorkers) {
  struct Case {
    const char* name;
    Servers setup;
    bool graceful;
    std::vector<std::string> running;
  } cases[] = {
      {"four workers", {true, true}, true, {"http", "https", "protobuf", "protobuf tls"}},
      {"two workers", {true, false}, true, {"http", "https"}},
      {"without certificate", {false, true}, true, {"http", "protobuf"}},
      {"immediate signal", {true, true}, false, {"http", "https", "protobuf", "protobuf tls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterRun run(c.setup);
    EXPECT_FALSE(run.Stop(c.graceful));
    for (auto* stub :
         {run.http.get(), run.https.get(), run.protobuf.get(), run.protobuf_tls.get()}) {
      bool expected = false;
      for (const std::string& n : c.running) {
        expected |= (n == "http" && stub == run.http.get()) ||
                    (n == "https" && stub == run.https.get()) ||
                    (n == "protobuf" && stub == run.protobuf.get()) ||
                    (n == "protobuf tls" && stub == run.protobuf_tls.get());
      }
      // The worker may be stopped before its server got to Serve; a stop is all it needs.
      EXPECT_LE(stub->serves.load(), expected ? 1 : 0);
      EXPECT_EQ(stub->shutdowns.load(), expected && c.graceful ? 1 : 0);
      EXPECT_EQ(stub->closes.load(), expected && !c.graceful ? 1 : 0);
    }
  }
}

TEST(Router, RouterReturnsTheServersErrors) {
  {
    RouterRun run({true, true}, [](RouterRun& r) {
      r.https->shutdown_error = merrors::New("https would not stop");
      r.protobuf->shutdown_error = merrors::New("protobuf would not stop");
    });
    merrors::Error err = run.Stop(true);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("https would not stop"), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("protobuf would not stop"), std::string::npos) << err.Text();
  }
  {
    // A server that fails on its own stops the others, and the router with them (the default
    // generator's immediate signal counts as graceful).
    RouterRun run({true, true},
                  [](RouterRun& r) { r.protobuf_tls->serve_error = merrors::New("cannot serve"); });
    merrors::Error err = run.Wait();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("cannot serve"), std::string::npos) << err.Text();
    for (auto* stub : {run.http.get(), run.https.get(), run.protobuf.get()}) {
      EXPECT_EQ(stub->shutdowns.load(), 1);
    }
  }
}

TEST(QueueListener, QueueListenerClosesWhatItStillHolds) {
  auto pair_listener = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(pair_listener.has_value());
  auto client = mnet::Dial((*pair_listener)->Addr(), 10s);
  ASSERT_TRUE(client.has_value());
  auto server = (*pair_listener)->Accept();
  ASSERT_TRUE(server.has_value());

  QueueListener q("127.0.0.1:9");
  ASSERT_TRUE(q.Put(*server));
  EXPECT_EQ(q.Waiting(), 1u);

  EXPECT_FALSE(q.Close());
  auto accepted = q.Accept();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_TRUE(merrors::Is(accepted.error(), merrors::ErrClosed));
  EXPECT_EQ(accepted.error().Text(),
            "could not accept a connection on 127.0.0.1:9: use of closed network connection");
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Put(*server));
  // The queued connection was closed: its peer reads the end.
  (*client)->SetReadDeadline(In(10s));
  uint8_t b;
  auto n = (*client)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(merrors::Is(n.error(), merrors::ErrEOF)) << n.error().Text();
}

// A burst of connections matched while their server takes none (a reconnect storm, or idle
// clients that all close at once) waits for the server without a thread each: every hand-over
// returns at once, and once the server accepts, every connection reaches it with its bytes.
TEST(Router, RouterBurstPastWhatTheServerTakesHoldsNoThreadEach) {
  RouterRun run({false, true}, [](RouterRun& r) { r.http->hold = mconc::Event(); });
  {
    auto warm = run.Dial();
    EXPECT_EQ(Say(*warm, "ORVIX_CACHE warm\n"), "protobuf");
  }
  const size_t threads_before = Threads();
  // Half of them send a request, half close before any byte (those go to the catch-all too).
  const size_t bound = mnet::Poller::DefaultThreadBound();
  const size_t kBurst = std::max<size_t>(1500, 10 * bound);
  std::vector<std::shared_ptr<mnet::TcpConn>> clients;
  for (size_t i = 0; i < kBurst; ++i) {
    auto c = run.Dial();
    if (i % 2 == 0) {
      ASSERT_TRUE(c->WriteString("GET /" + std::to_string(i) + "\n").has_value());
    } else {
      c->CloseWrite();
    }
    clients.push_back(std::move(c));
  }
  // Bounded: until the router has read what every client that sent a request sent (the others'
  // sockets have left the established state).
  bool all_read = false;
  for (int i = 0; i < 3000 && !all_read; ++i) {
    size_t read = 0;
    for (const auto& [peer, unread] : UnreadOn(run.Port())) read += unread == 0 ? 1 : 0;
    all_read = read >= kBurst / 2;
    if (!all_read) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all_read);
  // The last matchings may still be under way (bounded).
  size_t threads = Threads();
  for (int i = 0; i < 300 && threads > threads_before + bound; ++i) {
    std::this_thread::sleep_for(10ms);
    threads = Threads();
  }
  // The poller may have run its threads and dispatched tasks for the burst; one a connection
  // would be ten times that.
  EXPECT_LE(threads, threads_before + bound)
      << threads_before << " threads before, " << threads << " with the burst held";

  run.http->hold.Set();
  for (size_t i = 0; i < kBurst; i += 2) {
    std::string line;
    uint8_t b;
    for (;;) {
      auto n = clients[i]->Read(std::span<uint8_t>(&b, 1));
      if (!n || b == '\n') break;
      line.push_back(static_cast<char>(b));
    }
    ASSERT_EQ(line, "http") << "client " << i;
  }
  size_t requests = 0;
  for (const Seen& seen : run.recorder.Get()) requests += seen.bytes.starts_with("GET /") ? 1 : 0;
  EXPECT_EQ(requests, kBurst / 2);
}

}  // namespace
}  // namespace vellicor::protocolrouter
