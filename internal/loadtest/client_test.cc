/*
 * Exercises the load-test client end to end: each test starts one on a loopback port, speaks raw
 * HTTP/1.1 to it over TCP and judges it by its replies and log lines. The fixture gives the client
 * a fake clock, so progress intervals pass only when a test advances it. Tests wait for logged
 * messages rather than sleep, which is why log lines are collected and searched. The client serves
 * on a thread of its own, and `TearDown` closes the client before joining that thread.
 */
#include "internal/loadtest/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "internal/loadtest/logger.h"
#include "internal/loadtest/test_util.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/test_util.h"
#include "pkg/mnet/tcp.h"

namespace vellicor::loadtest {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::Server;

struct Reply {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;  // chunked framing removed
};

// Removes chunked framing; a body cut short keeps what arrived.
std::string Unchunk(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    const size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) break;
    // Sizes are hexadecimal: "1a" means 26 bytes. A chunk extension after the digits is ignored,
    // as `stoul` stops there.
    const size_t n = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (n == 0) break;
    out.append(raw.substr(eol + 2, n));
    // `remove_prefix` must not go past the end, so the chunk and its closing line end have to be
    // there in full. For "5\r\nhello\r\n" the first line end is at 1, and 1+2+5+2 is 10, the whole
    // text. With less, the `substr` above has already taken what arrived.
    if (raw.size() < eol + 2 + n + 2) break;
    raw.remove_prefix(eol + 2 + n + 2);
  }
  return out;
}

Reply Parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  // The code sits behind the nine characters of "HTTP/1.1 ". An empty reply makes `substr` throw,
  // which fails the test.
  r.status = std::stoi(raw.substr(9, 3));
  std::string body = end == std::string::npos ? "" : raw.substr(end + 4);
  r.body = r.head.find("Transfer-Encoding: chunked") != std::string::npos ? Unchunk(body) : body;
  return r;
}

std::vector<nlohmann::json> Lines(const std::string& body) {
  std::vector<nlohmann::json> out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t nl = body.find('\n', at);
    out.push_back(nlohmann::json::parse(body.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

class LoadTestClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink calls back from the client's threads, hence the lock around `log_`.
    client_ = NewClient(mlog::Logger(NewSampledSink(mlog::FuncOutput([this](std::string_view line) {
                                                      std::lock_guard lock(mu_);
                                                      log_.emplace_back(line);
                                                    }),
                                                    std::make_shared<mlog::LevelSwitch>(), clock_),
                                     &clock_),
                        {.job_env = {.clock = &clock_, .request_clock = &mconc::RealClock()}});
    auto listener = mnet::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    addr_ = (*listener)->Addr();
    // `Serve` blocks until the client is closed. `served_` is written by this thread, so it may be
    // read only after the join.
    serving_ = std::thread([this, l = *listener] { served_ = client_->Serve(l); });
    // By the time this message is logged, `Serve` has created the stop signal and stored its
    // server, so jobs are accepted and `Close` has something to close.
    ASSERT_TRUE(Eventually([&] { return Logged("load test client ready"); }));
  }
  void TearDown() override {
    client_->Close();
    serving_.join();
  }

  // "Connection: close" has the server end the connection after its reply, which is how `Exchange`
  // knows the reply is whole. The connection comes back unread, for tests that read only part of
  // the reply or hang up midway.
  std::shared_ptr<mnet::TcpConn> Send(const std::string& method, const std::string& path,
                                      const std::string& body) {
    auto conn = mnet::Dial(addr_, 5s);
    EXPECT_TRUE(conn.has_value());
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: lt\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE((*conn)->Write(mstrings::AsBytes(request)).has_value());
    return *conn;
  }
  // One whole exchange, read until the client closes the connection.
  Reply Exchange(const std::string& method, const std::string& path, const std::string& body) {
    auto conn = Send(method, path, body);
    std::string raw;
    uint8_t buf[4096];
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) break;
      raw.append(reinterpret_cast<const char*>(buf), *n);
    }
    return Parse(raw);
  }
  bool Logged(std::string_view msg) {
    std::lock_guard lock(mu_);
    for (const auto& line : log_) {
      if (nlohmann::json::parse(line)["msg"] == msg) return true;
    }
    return false;
  }

  // Declared before `client_`, which keeps a reference to it, so that it is destroyed later.
  mconc::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::shared_ptr<Client> client_;
  std::string addr_;
  std::thread serving_;
  merrors::Error served_;
};

// Covers the refusals of `routeJob` (body, job, settings, item sizes), then the router's own
// answers to a wrong method, an unknown path, OPTIONS and a trailing slash.
TEST_F(LoadTestClient, RefusedRequests) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string text;  // the reply's body; a prefix where `prefix` is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"POST", "/job", "", 400, "json decode error\n"},
      {"POST", "/job", "{\"job\":", 400, "json decode error\n"},
      {"POST", "/job", "[1]", 400, "json decode error\n"},
      {"POST", "/job", "null", 400, "\"job\" should be a string\n"},
      {"POST", "/job", "{\"job\":5}", 400, "\"job\" should be a string\n"},
      {"POST", "/job", "{\"job\":\"PUT\"}", 400, "unknown job type \"PUT\"\n"},
      {"POST", "/job", "{\"job\":\"put\",\"count\":\"10\"}", 400,
       "\"count\" should be a number, was", true},
      {"POST", "/job", "{\"job\":\"get\",\"span\":120}", 400,
       "\"span\" should be a duration, was float64 120\n"},
      {"POST", "/job", "{\"job\":\"get\",\"timeout\":\"soon\"}", 400,
       "\"timeout\" should be a duration, was string soon\n"},
      // Only the first bad key in reading order is named.
      {"POST", "/job", "{\"job\":\"get\",\"loop\":1,\"target\":2}", 400,
       "\"target\" should be a string, was float64 2\n"},
      {"POST", "/job", "{\"job\":\"get\",\"loop\":true}", 400, "loop needs a positive count\n"},
      {"POST", "/job", "{\"job\":\"get\",\"loop\":true,\"count\":-2}", 400,
       "loop needs a positive count\n"},
      {"POST", "/job", "{\"job\":\"put\",\"item_sizes\":\"100% 1-2\"}", 400,
       "bad item_sizes: not a list of interfaces; was a string\n"},
      {"POST", "/job", "{\"job\":\"put\",\"item_sizes\":[\"100% 1-2\",7]}", 400,
       "bad item_sizes: not a list of strings; for example float64 7\n"},
      {"POST", "/job", "{\"job\":\"put\",\"item_sizes\":[\"50% 1-2\"]}", 400,
       "bad item_sizes: unable to parse; percentages don't add up to 100%\n"},
      {"GET", "/job", "", 405, "Method Not Allowed\n"},
      {"POST", "/nothing", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const Reply r = Exchange(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.text);
    }
    EXPECT_EQ(r.head.find("X-Pellimar-Vellicor"), std::string::npos);
  }
  EXPECT_NE(Exchange("GET", "/job", "").head.find("Allow: OPTIONS, POST"), std::string::npos);
  const Reply options = Exchange("OPTIONS", "/job", "");
  EXPECT_EQ(options.status, 200);
  EXPECT_NE(options.head.find("Allow: OPTIONS, POST"), std::string::npos);
  // A 307, unlike a 301 or 302, obliges the requester to repeat the POST with its body at the new
  // place.
  const Reply redirect = Exchange("POST", "/job/", "{}");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_NE(redirect.head.find("Location: /job"), std::string::npos);
  EXPECT_TRUE(Logged("json decode error") && Logged("error parsing job") &&
              Logged("unknown job type") && Logged("bad item_sizes"));
}

TEST_F(LoadTestClient, AJobStreamsItsLinesAndARefusedPutUsesUpItsId) {
  Server server;
  // Refused after its id was taken: the next job is number 2.
  EXPECT_EQ(Exchange("POST", "/job", "{\"job\":\"put\",\"item_sizes\":[]}").status, 400);
  const Reply r = Exchange(
      "POST", "/job",
      "{\"job\":\"put\",\"target\":\"" + server.Addr() + "\",\"count\":2.9,\"concurrency\":4}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos);
  const auto lines = Lines(r.body);
  // The fake clock is never advanced here, so no interval passes: the one progress line is sent
  // without a timer, ahead of the completion.
  ASSERT_EQ(lines.size(), 3u) << r.body;
  EXPECT_EQ(lines[0]["msg"], "launched put job");
  EXPECT_EQ(lines[1]["msg"], "put job progress");
  EXPECT_EQ(lines[2]["msg"], "completed put job");
  for (const auto& line : lines) EXPECT_EQ(line["job_id"], 2);
  // A count of 2.9 is 2; the default sizes are 4096 bytes.
  EXPECT_EQ(lines[1]["put_count"], 2);
  EXPECT_EQ(lines[1]["success_count"], 2);
  EXPECT_EQ(lines[1]["byte_count"], 8192);
  EXPECT_EQ(lines[1]["error_count"], 0);
  // Compact, keys in byte order, whole seconds with the zone.
  const std::string progress = r.body.substr(r.body.find('\n') + 1);
  EXPECT_TRUE(std::regex_search(
      progress, std::regex("^\\{\"byte_count\":8192,\"error_count\":0,\"job_id\":2,\"msg\":\"put "
                           "job progress\",\"put_count\":2,\"success_count\":2,\"ts\":\"\\d{4}-"
                           "\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\"\\}\n")))
      << progress;
}

// With no count and no span the job has no end of its own; while the client stays open, only a
// failed progress line stops it.
TEST_F(LoadTestClient, AJobWithOnlyKindAndTargetRunsUntilTheRequesterHangsUp) {
  Server server;
  auto conn = Send("POST", "/job", "{\"job\":\"put\",\"target\":\"" + server.Addr() + "\"}");
  std::string raw;
  uint8_t buf[4096];
  while (raw.find("launched put job") == std::string::npos) {
    auto n = conn->Read(buf);
    ASSERT_TRUE(n.has_value()) << raw;
    raw.append(reinterpret_cast<const char*>(buf), *n);
  }
  // Puts of 4096 bytes go on with no count and no span.
  ASSERT_TRUE(Eventually([&] { return server.Requests().size() >= 20; }));
  EXPECT_EQ(server.cache().Value("load-test-artifacts", "1")->size(), 4096u);
  conn->Close();
  // The job stops once a progress line cannot be written.
  for (int i = 0; i < 50 && !Logged("completed put job"); ++i) {
    if (!clock_.AwaitTimers(1, 200ms)) continue;
    clock_.Advance(15s);
  }
  EXPECT_TRUE(Logged("error sending message"));
  ASSERT_TRUE(Eventually([&] { return Logged("completed put job"); }));
  // No more requests come: the job lets go of its one connection before it reports completion,
  // so the server sees it end (a sender still running would keep it open), and it dials no other.
  EXPECT_TRUE(server.AwaitEnded(1));
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(LoadTestClient, CloseStopsRunningJobsAndLaterRequestsAreRefused) {
  Server server;
  auto conn = Send("POST", "/job", "{\"job\":\"get\",\"target\":\"" + server.Addr() + "\"}");
  ASSERT_TRUE(Eventually([&] { return Logged("launched get job"); }));
  EXPECT_FALSE(client_->Close());
  ASSERT_TRUE(Eventually([&] { return Logged("completed get job"); }));
  // Joined here, ahead of `TearDown`, so that `served_` can be read.
  serving_.join();
  EXPECT_TRUE(merrors::Is(served_, mhttp::ErrServerClosed)) << served_.Text();
  // The route itself, reached once the stop signal is gone.
  mhttp::testutil::RecordingWriter w;
  mhttp::Request r;
  r.method = "POST";
  r.path = "/job";
  r.body = std::make_shared<mhttp::testutil::StringBody>("{\"job\":\"get\"}");
  client_->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "already shutting down\n");
  EXPECT_TRUE(Logged("already shutting down"));
  // `TearDown` joins `serving_`, and joining a thread twice throws; an empty one takes its place.
  serving_ = std::thread([] {});
}

}  // namespace
}  // namespace vellicor::loadtest
