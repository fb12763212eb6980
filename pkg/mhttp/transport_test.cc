#include "pkg/mhttp/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/mconc/event.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/test_util.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tls.h"

extern char** environ;

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using testutil::Answer;
using testutil::LoopbackServer;
using testutil::Seen;

std::string ReadAll(Response& resp) {
  std::string out;
  std::array<uint8_t, 8192> buf;
  for (;;) {
    auto n = resp.body->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  resp.body->Close();
  return out;
}

Result<std::string> Fetch(const HttpClient& client, std::string_view method, const std::string& url,
                          Header header = {}) {
  auto req = NewRequest(method, url, nullptr);
  if (!req) return merrors::Fail(req.error());
  req->header = std::move(header);
  auto resp = client.Do(std::move(*req));
  if (!resp) return merrors::Fail(resp.error());
  return fmt::format("{} {}", resp->status_code, ReadAll(*resp));
}

TEST(ProxySelectorTest, NoProxyTable) {
  ProxyEnvironment env;
  env.http_proxy = "http://proxy.example:3128";
  env.https_proxy = "proxy.example:8443";  // no scheme: read as http://
  env.no_proxy =
      " Example.COM, .sub.test,*.wild.test, 10.0.0.0/8, 192.168.1.7, [2001:db8::1]:8080, "
      "ported.test:8080, bad/cidr, fd00::/8";
  ProxySelector s(env);
  struct Case {
    std::string scheme, host_port;
    bool proxied;
  } cases[] = {
      {"http", "example.com:80", false},
      {"http", "www.EXAMPLE.com:80", false},
      {"http", "notexample.com:80", true},
      {"http", "sub.test:80", true},
      {"http", "a.sub.test:80", false},
      {"http", "wild.test:80", true},
      {"http", "x.wild.test:80", false},
      {"http", "10.200.3.4:80", false},
      {"http", "11.0.0.1:80", true},
      {"http", "192.168.1.7:9999", false},
      {"http", "192.168.1.8:80", true},
      {"http", "[2001:db8::1]:8080", false},
      {"http", "[2001:db8::1]:80", true},
      {"http", "ported.test:8080", false},
      {"http", "ported.test:80", true},
      {"http", "[fd00::5]:80", false},
      {"http", "localhost:80", false},
      {"http", "127.0.0.1:80", false},
      {"http", "127.200.0.1:80", false},
      {"http", "[::1]:80", false},
      {"http", "[::ffff:127.0.0.1]:80", false},
      {"https", "other.test:443", true},
      {"ftp", "other.test:21", false},
  };
  for (const Case& c : cases) {
    auto p = s.ProxyFor(c.scheme, c.host_port);
    EXPECT_EQ(p.has_value(), c.proxied) << c.scheme << " " << c.host_port;
  }
  EXPECT_EQ(s.ProxyFor("http", "a.test:80")->host_port, "proxy.example:3128");
  EXPECT_EQ(s.ProxyFor("https", "a.test:443")->host_port, "proxy.example:8443");
  EXPECT_EQ(s.ProxyFor("https", "a.test:443")->scheme, "http");

  ProxySelector star({.http_proxy = "p:1", .no_proxy = "a.test, *"});
  EXPECT_FALSE(star.ProxyFor("http", "anything.test:80"));
  // In a CGI environment HTTP_PROXY may come from a request header: it is ignored.
  ProxySelector cgi({.http_proxy = "p:1", .https_proxy = "p:2", .cgi = true});
  EXPECT_FALSE(cgi.ProxyFor("http", "a.test:80"));
  EXPECT_TRUE(cgi.ProxyFor("https", "a.test:443"));
  ProxySelector creds({.http_proxy = "http://u%40x:p%3Aw@p.test"});
  EXPECT_EQ(creds.ProxyFor("http", "a.test:80")->user_info, "u@x:p:w");
  EXPECT_EQ(creds.ProxyFor("http", "a.test:80")->host_port, "p.test:80");
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxySelectorTest, UpperCaseBeforeLowerCase) {
  ScopedEnv env;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "REQUEST_METHOD"}) {
    env.Set(n, nullptr);
  }
  env.Set("HTTP_PROXY", "upper:1");
  env.Set("http_proxy", "lower:1");
  env.Set("https_proxy", "lower:2");
  env.Set("NO_PROXY", "");
  env.Set("no_proxy", "skip.test");
  ProxyEnvironment e = ProxyEnvironment::FromProcess();
  EXPECT_EQ(e.http_proxy, "upper:1");
  EXPECT_EQ(e.https_proxy, "lower:2");
  EXPECT_EQ(e.no_proxy, "skip.test");  // an empty upper-case value does not hide the lower one
  EXPECT_FALSE(e.cgi);
}

TEST(TransportTest, IdleConnectionsPerHost) {
  LoopbackServer server([](ResponseWriter& w, Request&, const Seen&) { Answer(w, 200, "x"); });
  auto transport = std::make_shared<Transport>();
  HttpClient client(transport);
  // Three replies held open at once need three connections; two are kept afterwards.
  std::vector<Response> open;
  for (int i = 0; i < 3; ++i) {
    auto req = NewRequest("GET", server.URL(), nullptr);
    auto resp = client.Do(std::move(*req));
    ASSERT_TRUE(resp) << resp.error().Text();
    open.push_back(std::move(*resp));
  }
  for (Response& r : open) ReadAll(r);
  EXPECT_EQ(transport->IdleConnections(), 2u);
  ASSERT_TRUE(Fetch(client, "GET", server.URL()));
  ASSERT_TRUE(Fetch(client, "GET", server.URL()));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  std::set<std::string> remotes;
  for (const Seen& s : seen) remotes.insert(s.remote);
  EXPECT_EQ(remotes.size(), 3u);  // the last two reused kept connections
  // A body closed before its end takes its connection with it.
  auto req = NewRequest("GET", server.URL(), nullptr);
  auto resp = client.Do(std::move(*req));
  ASSERT_TRUE(resp);
  EXPECT_EQ(transport->IdleConnections(), 1u);
  resp->body->Close();
  EXPECT_EQ(transport->IdleConnections(), 1u);
}

// A kept connection that the server closed is not used for the next request.
TEST(TransportTest, ServerClosedIdleConnection) {
  LoopbackServer server([](ResponseWriter& w, Request& r, const Seen&) {
    if (r.Target() == "/close") w.Header().Set("Connection", "close");
    Answer(w, 200, "ok");
  });
  auto transport = std::make_shared<Transport>();
  HttpClient client(transport);
  EXPECT_EQ(*Fetch(client, "GET", server.URL() + "/close"), "200 ok");
  EXPECT_EQ(transport->IdleConnections(), 0u);
  EXPECT_EQ(*Fetch(client, "GET", server.URL()), "200 ok");
  EXPECT_EQ(*Fetch(client, "GET", server.URL()), "200 ok");
}

TEST(TransportTest, Redirects) {
  LoopbackServer other([](ResponseWriter& w, Request&, const Seen& s) {
    Answer(w, 200, "other auth=" + std::string(s.header.Get("Authorization")));
  });
  const std::string other_url = other.URL("localhost");
  LoopbackServer server([other_url](ResponseWriter& w, Request& r, const Seen& s) {
    const std::string t = r.Target();
    if (t.starts_with("/chain/")) {
      int n = std::stoi(t.substr(7));
      if (n > 0) {
        w.Header().Set("Location", "/chain/" + std::to_string(n - 1));
        return Answer(w, 302, "");
      }
      return Answer(w, 200, "end auth=" + std::string(s.header.Get("Authorization")));
    }
    if (t == "/away") {
      w.Header().Set("Location", other_url + "/x");
      return Answer(w, 307, "");
    }
    if (t == "/see-other") {
      w.Header().Set("Location", "/chain/0");
      return Answer(w, 303, "");
    }
    Answer(w, 200, s.method + " " + s.body);
  });
  HttpClient client(std::make_shared<Transport>());
  Header auth;
  auth.Set("Authorization", "Bearer s3cret");
  auto ten = Fetch(client, "GET", server.URL() + "/chain/10", auth);
  ASSERT_TRUE(ten) << ten.error().Text();
  EXPECT_EQ(*ten, "200 end auth=Bearer s3cret");
  auto too_many = Fetch(client, "GET", server.URL() + "/chain/11");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(),
            "GET " + server.URL() + "/chain/1 failed: gave up after 10 redirects");
  EXPECT_EQ(*Fetch(client, "GET", server.URL() + "/away", auth), "200 other auth=");
  auto post = NewRequest("POST", server.URL() + "/see-other",
                         std::make_shared<testutil::StringBody>("data"));
  post->content_length = 4;
  auto resp = client.Do(std::move(*post));
  ASSERT_TRUE(resp);
  EXPECT_EQ(ReadAll(*resp), "end auth=");
  EXPECT_EQ(server.seen().back().method, "GET");
}

TEST(TransportTest, RefusesHeaderInjection) {
  LoopbackServer server([](ResponseWriter& w, Request&, const Seen&) { Answer(w, 200, ""); });
  HttpClient client(std::make_shared<Transport>());
  Header h;
  h.Set("Authorization", "Bearer x\r\nX-Injected: 1");
  auto r = Fetch(client, "GET", server.URL(), h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with("invalid header field value for \"Authorization\""))
      << r.error().Text();
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(Fetch(client, "GET", "ftp://x/")
                  .error()
                  .Text()
                  .ends_with("unsupported protocol scheme \"ftp\""));
}

TEST(TransportTest, TlsVerifiesHostName) {
  LoopbackServer tls([](ResponseWriter& w, Request&, const Seen&) { Answer(w, 200, "tls"); }, true,
                     {"other.example"});
  auto pool = std::make_shared<mnet::CertPool>();
  ASSERT_FALSE(pool->AppendPem(tls.cert_pem()));
  HttpClient strict(std::make_shared<Transport>(TransportOptions{.root_cas = pool}));
  EXPECT_FALSE(Fetch(strict, "GET", tls.URL()));
  HttpClient lax(std::make_shared<Transport>(
      TransportOptions{.insecure_skip_verify = true, .root_cas = pool}));
  EXPECT_EQ(*Fetch(lax, "GET", tls.URL()), "200 tls");
}

TEST(TransportTest, ResponseHeaderTimeout) {
  mconc::Event release;
  LoopbackServer server([&release](ResponseWriter& w, Request&, const Seen&) {
    release.Wait();
    Answer(w, 200, "late");
  });
  HttpClient client(std::make_shared<Transport>(TransportOptions{.response_header_timeout = 50ms}));
  auto r = Fetch(client, "GET", server.URL());
  release.Set();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().ends_with("timeout awaiting response headers")) << r.error().Text();
}

// Each failure a caller acts on carries exactly one kind, whatever the error's text says.
TEST(TransportTest, FailureKinds) {
  const std::vector<merrors::Error> kinds = {ErrConnect, ErrHeaderTimeout, ErrRequestCanceled,
                                             ErrConnectionWait, ErrBodyReadTimeout};
  mconc::Event release;
  LoopbackServer slow([&release](ResponseWriter& w, Request& r, const Seen&) {
    if (r.path == "/body") {
      w.WriteString("first");
      w.Flush();
    }
    release.Wait();
    Answer(w, 200, "late");
  });
  // Reads the request, then closes without a reply.
  auto mute = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(mute);
  std::thread closer([l = *mute] {
    auto c = l->Accept();
    if (!c) return;
    uint8_t buf[1024];
    (void)(*c)->Read(buf);
    (*c)->Close();
  });
  auto refused = mnet::Listen("127.0.0.1:0");
  ASSERT_TRUE(refused);
  const std::string refused_url = "http://" + (*refused)->Addr();
  (*refused)->Close();

  struct Case {
    std::string name;
    std::string url;
    std::function<mctx::Context()> ctx;
    bool read_body;
    merrors::Error want;  // nil: no kind
  };
  auto background = [] { return mctx::Context::Background(); };
  std::vector<mctx::CancelFunc> cancels;
  auto timeout = [&cancels](mconc::Duration d) {
    return [&cancels, d] {
      auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), d);
      cancels.push_back(cancel);
      return ctx;
    };
  };
  auto cancelled = [&cancels] {
    auto [ctx, cancel] = mctx::WithCancel(mctx::Context::Background());
    cancel();
    cancels.push_back(cancel);
    return ctx;
  };
  const std::vector<Case> cases = {
      {"refused", refused_url, background, false, ErrConnect},
      {"header time-out", slow.URL() + "/head", background, false, ErrHeaderTimeout},
      {"cancelled while waiting", slow.URL() + "/head", timeout(100ms), false, ErrRequestCanceled},
      {"cancelled before a connection", slow.URL() + "/head", cancelled, false, ErrConnectionWait},
      {"body deadline", slow.URL() + "/body", timeout(200ms), true, ErrBodyReadTimeout},
      {"closed without a reply", "http://" + (*mute)->Addr(), background, false, merrors::Error()},
  };
  Transport transport(TransportOptions{.response_header_timeout = 50ms});
  Transport patient;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = NewRequest("GET", c.url, nullptr);
    ASSERT_TRUE(req);
    req->ctx = c.ctx();
    Transport& t = c.name == "header time-out" || c.name == "refused" ? transport : patient;
    auto resp = t.RoundTrip(*req);
    merrors::Error err;
    if (resp && c.read_body) {
      std::array<uint8_t, 64> buf;
      for (auto n = resp->body->Read(buf); n; n = resp->body->Read(buf)) {
      }
      err = resp->body->Read(buf).error();
      resp->body->Close();
    } else if (resp) {
      resp->body->Close();
    } else {
      err = resp.error();
    }
    ASSERT_TRUE(err);
    for (const merrors::Error& kind : kinds) {
      EXPECT_EQ(merrors::Is(err, kind), kind == c.want) << kind.Text() << " / " << err.Text();
    }
  }
  release.Set();
  closer.join();
  for (auto& cancel : cancels) cancel();
}

// A server that answers before asking for the body never gets it.
TEST(TransportTest, ExpectContinue) {
  LoopbackServer server([](ResponseWriter& w, Request& r, const Seen&) {
    if (r.Target() == "/reject") return Answer(w, 401, "no");
    std::string body;
    std::array<uint8_t, 1024> buf;
    for (auto n = r.body->Read(buf); n; n = r.body->Read(buf)) {
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    Answer(w, 200, "got " + body);
  });
  HttpClient client(std::make_shared<Transport>(TransportOptions{.expect_continue_timeout = 10s}));
  for (std::string path : {"/accept", "/reject"}) {
    auto body = std::make_shared<testutil::StringBody>("payload");
    auto counted = std::make_shared<Body>(body);
    auto req = NewRequest("PUT", server.URL() + path, counted);
    req->content_length = 7;
    req->header.Set("Expect", "100-continue");
    auto resp = client.Do(std::move(*req));
    ASSERT_TRUE(resp) << resp.error().Text();
    if (path == "/accept") {
      EXPECT_EQ(ReadAll(*resp), "got payload");
      EXPECT_EQ(counted->ByteCount(), 7);
    } else {
      EXPECT_EQ(resp->status_code, 401);
      EXPECT_EQ(ReadAll(*resp), "no");
      EXPECT_EQ(counted->ByteCount(), 0);
    }
  }
}

// A tinyproxy on a free loopback port, with its own configuration and log, stopped at the end.
class Tinyproxy {
 public:
  Tinyproxy() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tinyproxy.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto l = mnet::Listen("127.0.0.1:0");
    port_ = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
    (*l)->Close();
    log_ = dir_ + "/tinyproxy.log";
    const std::string conf = dir_ + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_
                        << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n";
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (mnet::Dial(addr(), 1s)) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0; }
  std::string addr() const { return "127.0.0.1:" + port_; }
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_, port_, log_;
  pid_t pid_ = -1;
};

// Loopback targets never use a proxy, so the proxied requests name the server as "127.1": the
// short numeric form is no IP address to the proxy rules (only dotted quads are), while
// the proxy's resolver reads it as 127.0.0.1.
TEST(ProxyTest, PlainAndConnectThroughTinyproxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  LoopbackServer plain([](ResponseWriter& w, Request&, const Seen& s) {
    Answer(w, 200, "via=" + std::string(s.header.Get("Via")));
  });
  LoopbackServer tls(
      [](ResponseWriter& w, Request&, const Seen& s) {
        Answer(w, 200, "tls via=" + std::string(s.header.Get("Via")));
      },
      true);
  HttpClient client(std::make_shared<Transport>(TransportOptions{
      .insecure_skip_verify = true,
      .proxy_environment =
          ProxyEnvironment{.http_proxy = proxy.addr(), .https_proxy = "http://" + proxy.addr()}}));
  auto r = Fetch(client, "GET", plain.URL("127.1") + "/plain");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->starts_with("200 via=1.1 ") && r->find("(tinyproxy/") != std::string::npos) << *r;
  EXPECT_EQ(plain.seen().back().target, "/plain");

  auto t = Fetch(client, "GET", tls.URL("127.1") + "/tunnel");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, "200 tls via=");  // the tunnel carries the request untouched
  EXPECT_NE(proxy.Log().find("CONNECT 127.1:" + tls.port()), std::string::npos) << proxy.Log();

  // Loopback names go direct even with a proxy configured.
  EXPECT_EQ(*Fetch(client, "GET", plain.URL("127.0.0.1")), "200 via=");
  EXPECT_EQ(*Fetch(client, "GET", plain.URL("localhost")), "200 via=");
}

TEST(ProxyTest, ClientReadsTheEnvironment) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  LoopbackServer plain([](ResponseWriter& w, Request&, const Seen& s) {
    Answer(w, 200, "via=" + std::string(s.header.Get("Via")));
  });
  ScopedEnv env;
  env.Set("HTTP_PROXY", ("http://" + proxy.addr()).c_str());
  env.Set("NO_PROXY", "excluded.test");
  env.Set("REQUEST_METHOD", nullptr);
  ClientConfig config{.Attempts = 1, .Timeout = 10s};
  auto client = NewClient(std::nullopt, &config);
  auto r = client->Attempt(mctx::Context::Background(), "GET", plain.URL("127.1"), "", std::nullopt,
                           false, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->find("(tinyproxy/"), std::string::npos) << *r;
}

TEST(ProxyTest, DeadProxyIsNotUsedForLoopback) {
  LoopbackServer plain([](ResponseWriter& w, Request&, const Seen&) { Answer(w, 200, "direct"); });
  // A proxy address nothing listens on: a port this test bound and let go of.
  std::string dead_proxy;
  {
    auto l = mnet::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    dead_proxy = (*l)->Addr();
    (*l)->Close();
  }
  HttpClient client(std::make_shared<Transport>(
      TransportOptions{.proxy_environment = ProxyEnvironment{.http_proxy = dead_proxy}}));
  EXPECT_EQ(*Fetch(client, "GET", plain.URL()), "200 direct");
  auto r = Fetch(client, "GET", plain.URL("127.1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("could not reach the proxy: could not connect to "),
            std::string::npos)
      << r.error().Text();
}

}  // namespace
}  // namespace vellicor::mhttp
