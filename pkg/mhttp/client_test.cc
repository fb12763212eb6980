/*
 * Runs the client against loopback servers inside the test process and checks what the caller gets
 * back, what the server saw and what was logged. Fixture ties the pieces together: one context
 * carrying uniform, loggers and byte counters, and a client whose retry waits run on a fake clock.
 * Calls that may wait go through Drive, which runs them on a second thread and advances that
 * clock, so retry delays cost no real time. Tests about the waits themselves start the call with
 * std::async and handle the clock by hand.
 */
#include "pkg/mhttp/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/test_server.h"
#include "pkg/mhttp/test_util.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tls.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;
using testutil::Answer;
using testutil::LoopbackServer;
using testutil::Seen;

// Log lines of one test, decoded.
class LogCapture {
 public:
  // The sink's callback holds `this`, so the object has to stay where it was built; its mutex
  // member already rules out copying and moving.
  LogCapture()
      : logger_(mlog::NewWriterSink(mlog::FuncOutput([this](std::string_view line) {
                                      // Lines are written by whichever thread runs the call, while
                                      // the test thread may be reading them.
                                      std::lock_guard lock(mu_);
                                      // parse throws on anything that is not JSON, so each logged
                                      // line must be one complete JSON document.
                                      lines_.push_back(nlohmann::json::parse(line));
                                    }),
                                    std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug))) {}
  const mlog::Logger& logger() const { return logger_; }
  // Hands out copies, so the result stays valid after the lock is released. Each captured line
  // needs a "msg" field, because the const operator[] does not cope with an absent key.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l["msg"] == msg) out.push_back(l);
    }
    return out;
  }

 private:
  // The logger is declared last on purpose: it is built after the mutex and the vector its
  // callback uses, and destroyed before them.
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
  mlog::Logger logger_;
};

// Runs `fn` on its own thread and moves the fake clock on whenever the code under test waits.
template <class F>
auto Drive(mconc::FakeClock& clock, F fn) {
  // `fn` is called at the top of a std::thread, so an exception escaping from it would end the
  // process.
  std::atomic<bool> done{false};
  std::optional<decltype(fn())> out;
  std::thread t([&] {
    out.emplace(fn());
    done = true;
  });
  // An hour is longer than any delay in these tests, so one step ends whichever wait is pending.
  // The 5 ms limit lets the loop notice `done` when the call never waits. Together the rounds
  // bound the driving to about 10 s of real time (2000 times 5 ms).
  for (int i = 0; i < 2000 && !done; ++i) {
    if (clock.AwaitTimers(1, 5ms)) clock.Advance(1h);
  }
  // The join comes before `out` is read: it orders the other thread's write before this read. It
  // also blocks until `fn` has returned, even if the loop above ran out of rounds.
  t.join();
  return std::move(*out);
}

// The context's callbacks point into this object, so a Fixture is used where it was built. With
// the default config five attempts give four waits of nominally 1, 2, 4 and 8 s.
struct Fixture {
  explicit Fixture(ClientConfig config = {.Delay = 1s, .Attempts = 5}) {
    // Each step derives a new context from the previous one, so the client has to be created after
    // the last step for its default context to hold all of them.
    ctx = ContextWithUniform(mctx::Context::Background(), AgentUniform(testutil::TestMarks()));
    ctx = ContextWithLogger(ctx, log.logger());
    ctx = ContextWithHTTPLogger(ctx, NewLogger(log.logger(), "http client", nullptr));
    ctx = ContextWithAddBytesInFn(ctx, [this](double n) { bytes_in += n; });
    ctx = ContextWithAddBytesOutFn(ctx, [this](double n) { bytes_out += n; });
    client = NewClient(ctx, &config, {.clock = &clock});
  }
  // Sends a POST with the default content type, without requiring an Authorization header; leaving
  // out `body` sends none, which differs from an empty one.
  Result<std::string> Get(const std::string& url, std::optional<std::string_view> body = {}) {
    return Drive(clock, [&] { return client->Attempt(ctx, "POST", url, "", body, false, false); });
  }

  LogCapture log;
  // Declared before `client` and therefore destroyed after it, as the client needs its clock for
  // its whole life.
  mconc::FakeClock clock;
  mctx::Context ctx = mctx::Context::Background();
  std::shared_ptr<Client> client;
  std::atomic<double> bytes_in{0}, bytes_out{0};
};

// A server whose n-th request (from 0) gets statuses[n] (the last one repeats).
LoopbackServer Scripted(std::vector<int> statuses, std::string body = "reply") {
  // The handler outlives this function and may be copied, so the counter is shared between the
  // copies, and atomic because requests may arrive on different threads.
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  return LoopbackServer([statuses, body, calls](ResponseWriter& w, Request&, const Seen&) {
    size_t n = calls->fetch_add(1);
    // With {500, 503, 200}, request 1 gets 503 and request 7 gets min(7, 2) = 2, hence 200.
    // `statuses` must not be empty, or size() - 1 would wrap around.
    int status = statuses[std::min(n, statuses.size() - 1)];
    // Status 0 stands for a transport failure: the handler leaves without answering, so the client
    // sees a broken exchange instead of a status.
    if (status == 0) throw std::runtime_error("drop the connection");
    Answer(w, status, body);
  });
}

TEST(ClientTest, OutcomesByStatus) {
  // Longer than the 1024 bytes of the body that the error text quotes, so the 404 case also checks
  // the cut.
  const std::string long_body(2000, 'x');
  struct Case {
    std::string name;
    std::vector<int> statuses;
    std::string body;
    std::string want_error;  // "" for success with `body`
    size_t requests;
  } cases[] = {
      {"ok", {200}, "hello", "", 1},
      {"empty ok", {204}, "", "", 1},
      {"not found",
       {404},
       long_body,
       "server responded with 'not found'; status 404: " + long_body.substr(0, 1024),
       1},
      {"rejected credential", {401}, "no", "server gave unexpected response status 401: no", 1},
      {"redirect without location", {300}, "r", "server gave unexpected response status 300: r", 1},
      {"retried 5xx", {500, 503, 200}, "third", "", 3},
      {"transport error retried", {0, 200}, "after drop", "", 2},
      {"always 503", {503}, "busy", "gave up after 5 attempts", 5},
  };
  // A fresh fixture and server for each case keep request counts and scripts from carrying over.
  for (const Case& c : cases) {
    Fixture f;
    LoopbackServer server = Scripted(c.statuses, c.body);
    auto r = f.Get(server.URL() + "/x", "payload");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error) << c.name;
    }
    // A request whose connection was dropped counts too, which is why {0, 200} expects 2.
    EXPECT_EQ(server.count(), c.requests) << c.name;
    // Every try carries the whole body and an id of its own.
    std::set<std::string> ids;
    for (const Seen& s : server.seen()) {
      EXPECT_EQ(s.body, "payload") << c.name;
      ids.insert(std::string(s.header.Get(kIDHeader)));
    }
    // The set drops duplicates, so the sizes agree only if no id was used for two tries.
    EXPECT_EQ(ids.size(), server.count()) << c.name;
  }
}

TEST(ClientTest, RetryScheduleAndWarnings) {
  Fixture f;
  LoopbackServer server = Scripted({503}, "busy");
  // Drive would skip each wait in one jump, so the call runs in its own task while this thread
  // moves the clock in measured steps.
  auto done = std::async(std::launch::async, [&] {
    return f.client->Attempt(f.ctx, "GET", server.URL(), "", std::nullopt, false, false);
  });
  // Each wait is the doubled delay varied by at most 10 %.
  for (std::chrono::milliseconds delay : {1000ms, 2000ms, 4000ms, 8000ms}) {
    ASSERT_TRUE(f.clock.AwaitTimers(1));
    size_t before = server.count();
    // For the 1000 ms delay this stops at 899 ms, just short of the earliest end (900). The second
    // step adds 202 ms and reaches 1101, just past the latest end (1100).
    f.clock.Advance(delay * 9 / 10 - 1ms);
    EXPECT_EQ(server.count(), before);
    // The direct proof that the client is still waiting; a request just sent might not have
    // reached the server's count yet.
    EXPECT_EQ(f.clock.PendingTimers(), 1u);
    f.clock.Advance(delay * 2 / 10 + 2ms);
  }
  auto r = done.get();
  EXPECT_EQ(r.error().Text(), "gave up after 5 attempts");
  auto warnings = f.log.With("received server error status");
  ASSERT_EQ(warnings.size(), 5u);
  // The log names the nominal delay, not the varied one actually slept, so the texts can be
  // compared exactly.
  const char* want[] = {"1s", "2s", "4s", "8s"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(warnings[i]["will retry after"], want[i]);
  // No wait follows the last try, so its warning has no such field.
  EXPECT_FALSE(warnings[4].contains("will retry after"));
  EXPECT_EQ(warnings[0]["status"], 503);
  EXPECT_EQ(warnings[0]["response_body"], "busy");
  EXPECT_EQ(warnings[0]["level"], "warn");
  auto requests = f.log.With("http client");
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& l : requests) EXPECT_EQ(l["level"], "error");
}

TEST(ClientTest, CancelledContextEndsTheRetryWaitAndSendsNoMore) {
  Fixture f;
  LoopbackServer server = Scripted({503}, "busy");
  auto [ctx, cancel] = mctx::WithCancel(f.ctx);
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return f.client->Attempt(ctx, "GET", server.URL(), "", std::nullopt, false, false);
  });
  ASSERT_TRUE(f.clock.AwaitTimers(1));  // waiting before the second try
  // The fake clock is not advanced here, so only the cancellation can end the wait.
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrCanceled)) << r.error().Text();
  EXPECT_EQ(server.count(), 1u);

  // Already cancelled: nothing is sent at all.
  auto again = f.client->Attempt(ctx, "GET", server.URL(), "", std::nullopt, false, false);
  EXPECT_TRUE(merrors::Is(again.error(), merrors::ErrCanceled));
  EXPECT_EQ(server.count(), 1u);
}

TEST(ClientTest, TransportErrorWarning) {
  Fixture f({.Delay = 1s, .Attempts = 2});
  auto r = f.Get("http://127.0.0.1:1/x");  // nothing listens on port 1
  EXPECT_EQ(r.error().Text(), "gave up after 2 attempts");
  auto warnings = f.log.With("standardClient.Do error");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["will retry after"], "1s");
  EXPECT_TRUE(warnings[0]["error"].get<std::string>().find("connection refused") !=
              std::string::npos);
  // The HTTP logger reports answered exchanges; a refused connection has no answer to report.
  EXPECT_TRUE(f.log.With("http client").empty());
}

// A reply cut short is no success: it is retried like a transport error.
TEST(ClientTest, BodyReadFailureIsRetried) {
  Fixture f;
  auto calls = std::make_shared<std::atomic<int>>(0);
  LoopbackServer server([calls](ResponseWriter& w, Request&, const Seen&) {
    if (calls->fetch_add(1) == 0) {
      // Promises 100 bytes while only 10 follow, so the client can tell that the body is
      // incomplete.
      w.Header().Set("Content-Length", "100");
      w.WriteHeader(200);
      w.Write(AsBytes("only ten b"));
      // Pushes the status and the ten bytes out before the throw, so the failure comes while the
      // body is being read and not before the answer.
      w.Flush();
      throw std::runtime_error("cut");
    }
    Answer(w, 200, "whole");
  });
  auto r = f.Get(server.URL());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "whole");
  EXPECT_EQ(server.count(), 2u);
  auto warnings = f.log.With("standardClient.Do error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "unexpected EOF");
}

// Checks both sides of the limit: 1048576 bytes pass, 1048577 do not. The large case shows that
// the result stays the same far beyond it.
TEST(ClientTest, BodyLimit) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{kMaxAttemptBody, true}, {kMaxAttemptBody + 1, false}, {3 * kMaxAttemptBody, false}};
  for (const Case& c : cases) {
    Fixture f;
    LoopbackServer server = Scripted({200}, std::string(c.size, 'b'));
    auto r = f.Get(server.URL());
    EXPECT_EQ(server.count(), 1u) << c.size;  // never retried
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrBodyTooLarge);
      EXPECT_EQ(r.error().Text(), "response body exceeds 1048576 bytes");
    }
  }
}

TEST(ClientTest, HeadersOfEveryTry) {
  Fixture f;
  LoopbackServer server = Scripted({200});
  auto with_fn = ContextWithAttemptHeaderFn(f.ctx, [] {
    Header h;
    h.Set("X-Extra", "1");
    h.Add("X-Extra", "2");
    h.Set("Content-Type", "text/plain");
    h.Set(kIDHeader, "fixed");
    h.Set("Authorization", "Bearer abc");
    return h;
  });
  // The empty body is present, so it is announced with Content-Length 0. Called without Drive
  // because the first answer is a 200; a retry would wait on a clock that nobody moves.
  ASSERT_TRUE(f.client->Attempt(with_fn, "PUT", server.URL(), "", "", true, false));
  // No uniform in the context: nothing marks the request.
  ASSERT_TRUE(f.client->Attempt(mctx::Context::Background(), "GET", server.URL(), "text/csv",
                                std::nullopt, false, false));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  const Header& a = seen[0].header;
  EXPECT_EQ(a.Get(testutil::TestMarks().version_header), testutil::TestMarks().version);
  EXPECT_EQ(a.Get("User-Agent"), testutil::TestMarks().user_agent);
  EXPECT_EQ(*a.Values("X-Extra"), (std::vector<std::string>{"1", "2"}));
  // The client's own content type and request id win over those of the header function, while
  // X-Extra keeps both of its values.
  EXPECT_EQ(a.Get("Content-Type"), "application/octet-stream");
  EXPECT_NE(a.Get(kIDHeader), "fixed");
  EXPECT_EQ(a.Get("Content-Length"), "0");
  EXPECT_EQ(a.Get("Authorization"), "Bearer abc");
  const Header& b = seen[1].header;
  EXPECT_FALSE(b.Has(testutil::TestMarks().version_header));
  EXPECT_FALSE(b.Has("User-Agent"));
  EXPECT_EQ(b.Get("Content-Type"), "text/csv");
}

// An Authorization header with an empty value counts as missing. The call ends at once without a
// retry, so it needs no Drive.
TEST(ClientTest, RequiredAuthorizationSendsNothingWithoutIt) {
  Fixture f;
  LoopbackServer server = Scripted({200});
  auto empty_auth = ContextWithAttemptHeaderFn(f.ctx, [] {
    Header h;
    h.Set("Authorization", "");
    return h;
  });
  auto r = f.client->Attempt(empty_auth, "GET", server.URL(), "", std::nullopt, true, false);
  EXPECT_EQ(r.error().Text(), "failed request due to no Authorization header value");
  EXPECT_EQ(server.count(), 0u);
}

TEST(ClientTest, TargetsAndBaseURL) {
  Fixture f;
  LoopbackServer server = Scripted({200});
  auto base = ContextWithURL(f.ctx, server.URL());
  // Base URL and target are joined as plain text: a base ending in "/" plus "/a" arrives as "//a".
  // A target with a scheme ignores the base.
  auto slash = ContextWithURL(f.ctx, server.URL() + "/");
  ASSERT_TRUE(f.client->Attempt(base, "GET", "/a?b=1", "", std::nullopt, false, false));
  ASSERT_TRUE(f.client->Attempt(slash, "GET", "/a", "", std::nullopt, false, false));
  ASSERT_TRUE(
      f.client->Attempt(slash, "GET", server.URL() + "/abs", "", std::nullopt, false, false));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/a?b=1");
  EXPECT_EQ(seen[1].target, "//a");
  EXPECT_EQ(seen[2].target, "/abs");
}

TEST(ClientTest, ZeroAttemptsAndSettings) {
  Fixture f({.Delay = 3s, .Attempts = 0, .ChunkSize = 0});
  LoopbackServer server = Scripted({200});
  EXPECT_EQ(f.Get(server.URL()).error().Text(), "gave up after 0 attempts");
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(f.client->ChunkSize(), 1024);
  EXPECT_EQ(f.client->Delay(), mtime::Duration(3s));
  // A null config means zero attempts, so this client would send nothing; only its settings are
  // looked at.
  auto none = NewClient(std::nullopt, nullptr);
  EXPECT_EQ(none->Attempts(), 0);
  EXPECT_EQ(none->Timeout(), mtime::Duration(0));
  EXPECT_EQ(URLFromContext(none->DefaultContext()), "");
  none->SetDefaultContext(ContextWithURL(mctx::Context::Background(), "http://x"));
  EXPECT_EQ(URLFromContext(none->DefaultContext()), "http://x");
}

TEST(ClientTest, AttemptJSON) {
  Fixture f;
  LoopbackServer good = Scripted({200}, R"({"a":[1,2]})");
  LoopbackServer empty = Scripted({200}, "");
  nlohmann::json out;
  // An Error converts to true when there is one, so ASSERT_FALSE means success here.
  ASSERT_FALSE(Drive(f.clock, [&] {
    return f.client->AttemptJSON(f.ctx, "POST", good.URL(), R"({"q":1})", out, false, false);
  }));
  EXPECT_EQ(out["a"][1], 2);
  EXPECT_EQ(good.seen()[0].header.Get("Content-Type"), "application/json");
  // The 200 answer ends the exchange, so the decoding error comes back directly and is not
  // retried.
  Error err = f.client->AttemptJSON(f.ctx, "GET", empty.URL(), std::nullopt, out, false, false);
  EXPECT_TRUE(err.Text().starts_with("json.Unmarshal error: ")) << err.Text();
}

TEST(ClientTest, ConnectionReusedAndBytesCounted) {
  Fixture f;
  LoopbackServer server = Scripted({200}, "0123456789");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Get(server.URL(), "abc"));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // A new connection would come from another client port, so equal remote addresses show that one
  // connection served all three calls.
  EXPECT_EQ(seen[0].remote, seen[1].remote);
  EXPECT_EQ(seen[1].remote, seen[2].remote);
  // Only bodies count: 3 replies of 10 bytes make 30 in, 3 requests of 3 bytes make 9 out.
  EXPECT_EQ(f.bytes_in.load(), 30);
  EXPECT_EQ(f.bytes_out.load(), 9);
}

// Packs `data` in one deflate call. Equal input gives equal bytes, since zlib leaves the gzip
// header's modification time at zero by default; the test below compares with a second packing.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound reckons with the smaller zlib wrapper; the extra 64 bytes cover the gzip one, so
  // a single Z_FINISH call has room to complete.
  std::string out(compressBound(data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ClientTest, GzipReplyDecoded) {
  Fixture f;
  const std::string text(100000, 'z');
  LoopbackServer server([&text](ResponseWriter& w, Request& r, const Seen&) {
    // The encoding has to be set before Answer sends the headers.
    if (r.header.Get("Accept-Encoding") == "gzip") w.Header().Set("Content-Encoding", "gzip");
    Answer(w, 200, r.header.Get("Accept-Encoding") == "gzip" ? Gzip(text) : text);
  });
  auto r = f.Get(server.URL());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, text);
  EXPECT_EQ(f.bytes_in.load(), text.size());  // unpacked bytes are counted
  // A request that names an encoding gets the reply as it is.
  auto identity = ContextWithAttemptHeaderFn(f.ctx, [] {
    Header h;
    h.Set("Accept-Encoding", "gzip");
    return h;
  });
  auto raw = f.client->Attempt(identity, "GET", server.URL(), "", std::nullopt, false, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, Gzip(text));
}

TEST(ClientTest, TlsServer) {
  LoopbackServer server = Scripted({200}, "secret");
  LoopbackServer tls([](ResponseWriter& w, Request&, const Seen&) { Answer(w, 200, "tls"); }, true);
  auto pool = std::make_shared<mnet::CertPool>();
  // The server's own certificate becomes the only root in the pool; the result is an Error, so
  // false means it was added.
  ASSERT_FALSE(pool->AppendPem(tls.cert_pem()));
  struct Case {
    std::string name;
    bool skip_verify;
    std::shared_ptr<const mnet::CertPool> roots;
    std::string host;
    bool ok;
  } cases[] = {
      {"trusted root", false, pool, "127.0.0.1", true},
      {"trusted root by name", false, pool, "localhost", true},
      {"unknown root", false, nullptr, "127.0.0.1", false},
      {"verification skipped", true, nullptr, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    ClientConfig config{.Delay = 1s, .Attempts = 2, .InsecureSkipVerify = c.skip_verify};
    mconc::FakeClock clock;
    auto client = NewClient(std::nullopt, &config, {.clock = &clock, .root_cas = c.roots});
    // The unknown-root case waits once between its two tries, so the clock must be driven.
    auto r = Drive(clock, [&] {
      return client->Attempt(mctx::Context::Background(), "GET", tls.URL(c.host), "", std::nullopt,
                             false, false);
    });
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, "tls");
    } else {
      // A failed handshake is retried like any transport error, so the caller sees only that the
      // attempts ran out.
      EXPECT_EQ(r.error().Text(), "gave up after 2 attempts") << c.name;
    }
  }
}

TEST(ClientTest, ContextualClientKeepsItsOwnContext) {
  Fixture f;
  LoopbackServer server = Scripted({200}, "same");
  auto own = ContextWithURL(mctx::Context::Background(), "http://own");
  auto wrapped = NewContextualClient(own, f.client);
  EXPECT_EQ(URLFromContext(wrapped->DefaultContext()), "http://own");
  // Wrapping leaves the inner client's default context alone.
  EXPECT_EQ(URLFromContext(f.client->DefaultContext()), "");
  EXPECT_EQ(wrapped->Attempts(), 5);
  auto r = Drive(f.clock, [&] {
    // Attempt works with the context it is given: the User-Agent compared below comes from
    // `f.ctx`, as `own` carries no uniform.
    return wrapped->Attempt(f.ctx, "POST", server.URL() + "/p", "text/x", "b", false, false);
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(f.Get(server.URL() + "/p", "b"));
  auto seen = server.seen();
  EXPECT_EQ(seen[0].target, seen[1].target);
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), seen[1].header.Get("User-Agent"));
  wrapped->SetDefaultContext(std::nullopt);
  EXPECT_EQ(URLFromContext(wrapped->DefaultContext()), "");
}

}  // namespace
}  // namespace vellicor::mhttp
