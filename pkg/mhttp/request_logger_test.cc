/*
 * Checks the redaction helpers with tables of inputs and the logger with whole expected lines. The
 * fixture's logger writes at debug into a Capture, which removes the timestamp so that lines can
 * be compared exactly, while its counter callback records each count. Client and server lines are
 * tested apart because the direction of the byte counts differs between them. A separate logger at
 * info level shows that a line that is not written is still counted.
 */
#include "pkg/mhttp/request_logger.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "pkg/mhttp/test_util.h"
#include "pkg/mhttp/uniform.h"

namespace vellicor::mhttp {
namespace {

using namespace std::chrono_literals;

// A logger at debug level whose lines are kept, with "ts" cut out for comparison.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  mlog::Logger logger;
  // The output function holds a pointer to this object, so a Capture must stay in place while its
  // logger is in use; the mutex member already keeps it from being copied or moved.
  Capture() {
    auto out = mlog::FuncOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      std::string s(line);
      // The timestamp changes with every run. Its trailing comma is removed with it, so the line
      // remains valid JSON and starts with "level".
      s = std::regex_replace(s, std::regex(R"("ts":"[^"]*",)"), "");
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
    logger = mlog::Logger(
        mlog::NewWriterSink(out, std::make_shared<mlog::LevelSwitch>(mlog::Level::kDebug)));
  }
};

// ElementsAre compares entries with the defaulted operator==. The method is an owned copy because
// the callback receives just a string_view.
struct Count {
  int status;
  std::string method;
  bool operator==(const Count&) const = default;
};

class RequestLoggerTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: `log_` copies the logger out of
  // `cap_`, so `cap_` must come first.
  Capture cap_;
  std::vector<Count> counts_;
  std::shared_ptr<const Logger> log_ =
      NewLogger(cap_.logger, "request", [this](int status, std::string_view method) {
        counts_.push_back({status, std::string(method)});
      });
};

TEST(RedactURL, Table) {
  struct Case {
    std::string in, want;
  };
  // The rows fix which parameter names match: case does not matter ("signature", "TOKEN"), a
  // prefix ending in a hyphen is accepted ("Key-Signature"), but "xSignature", "_Signature",
  // "xsig" and "tokens" are left alone. An empty value is masked too, repeated names are each
  // masked, a fragment is kept, and a text without "?" is also searched.
  const Case cases[] = {
      {"/upload?a=1&Signature=def&x=1", "/upload?a=1&Signature=NO-SIR&x=1"},
      {"/p?Key-Signature=abc", "/p?Key-Signature=NO-SIR"},
      {"/p?xSignature=abc", "/p?xSignature=abc"},
      {"/p?signature=abc", "/p?signature=NO-SIR"},
      {"https://a.blob.example/c/o?sv=2022&se=2030&sig=Zm9v%2Bbar%3D",
       "https://a.blob.example/c/o?sv=2022&se=2030&sig=NO-SIR"},
      {"/o?X-Goog-Signature=9f&X-Amz-Security-Token=t0k#frag",
       "/o?X-Goog-Signature=NO-SIR&X-Amz-Security-Token=NO-SIR#frag"},
      {"/o?access_token=a&id_token=b&TOKEN=c&tokens=d&xsig=e",
       "/o?access_token=NO-SIR&id_token=NO-SIR&TOKEN=NO-SIR&tokens=d&xsig=e"},
      {"sig=", "sig=NO-SIR"},
      {"Signature=abc", "Signature=NO-SIR"},
      {"/p?Signature=&Signature=b", "/p?Signature=NO-SIR&Signature=NO-SIR"},
      {"/p?_Signature=abc&Signature=z", "/p?_Signature=abc&Signature=NO-SIR"},
      {"https://s.example/obj?X-Amz-Signature=9f&e=1",
       "https://s.example/obj?X-Amz-Signature=NO-SIR&e=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactTarget, TransferRoutesLoseTheirEncodedLinkTable) {
  struct Case {
    std::string in, want;
  };
  // The link begins right after the slash that ends the second segment, so further slashes belong
  // to it and vanish with it, as does a query. In "/agent-upload//proj/md5/aHR0" the empty text
  // after the route is the first segment and "proj" the second, so "md5" is masked as well.
  // "/agent-uploads/" is not a transfer route, and its query is masked in the ordinary way.
  const Case cases[] = {
      {"/agent-download-sha256/proj/abc/aHR0cHM6Ly9z", "/agent-download-sha256/proj/abc/NO-SIR"},
      {"/agent-upload/proj/md5/aHR0cHM6Ly9z", "/agent-upload/proj/md5/NO-SIR"},
      {"/agent-upload-sha256/proj/sha/aHR0cHM6Ly9z?x=1", "/agent-upload-sha256/proj/sha/NO-SIR"},
      {"/agent-upload/proj/md5///aHR0cHM6Ly9z", "/agent-upload/proj/md5/NO-SIR"},
      {"/agent-upload//proj/md5/aHR0", "/agent-upload//proj/NO-SIR"},
      {"/agent-upload/proj/md5/", "/agent-upload/proj/md5/"},
      {"/agent-upload/proj", "/agent-upload/proj"},
      {"/agent-uploads/p/h/aHR0?Signature=s", "/agent-uploads/p/h/aHR0?Signature=NO-SIR"},
      {"/api/projects/p/uploads?Signature=s", "/api/projects/p/uploads?Signature=NO-SIR"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactTarget(c.in), c.want) << c.in;
}

TEST(CounterMethod, UnknownMethodsShareOneLabel) {
  for (std::string_view m :
       {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"}) {
    EXPECT_EQ(CounterMethod(m), m);
  }
  EXPECT_EQ(CounterMethod("PROPFIND"), "OTHER");
  // Methods are matched with their case, so a lower-case name does not share the label of "GET".
  EXPECT_EQ(CounterMethod("get"), "OTHER");
  // A client may send a name of any length; the label stays the same short word.
  EXPECT_EQ(CounterMethod(std::string(4096, 'X')), "OTHER");
}

TEST(HeaderLogJson, MasksCredentialsAndRedactsLocations) {
  Header h;
  // The two values must collapse into one masked string, not an array of two.
  h.Add("Authorization", "Bearer a");
  h.Add("Authorization", "Bearer b");
  h.Add("Cookie", "c=1");
  h.Add("Set-Cookie", "s=1");
  h.Add("Proxy-Authorization", "Basic x");
  h.Add("X-Agent-Jwt", "jwt");
  h.Add("Location", "/obj?Signature=xyz&n=2");
  h.Add("Accept", "a");
  h.Add("Accept", "b");
  // A name that is present without values must be logged as [], not left out.
  h.SetValues("X-Empty", {});
  h.Add("Z-Quote", "say \"hi\"");
  // The names come out in ascending order although they were added in another one, and the quotes
  // inside the last value are escaped.
  EXPECT_EQ(HeaderLogJson(h),
            R"({"Accept":["a","b"],"Authorization":"NO-SIR","Cookie":"NO-SIR",)"
            R"("Location":"/obj?Signature=NO-SIR&n=2","Proxy-Authorization":"NO-SIR",)"
            R"("Set-Cookie":"NO-SIR","X-Agent-Jwt":"NO-SIR","X-Empty":[],"Z-Quote":"say \"hi\""})");
  // Redaction must also reach each element when the values are written as an array.
  Header two;
  two.Add("Location", "/a?Signature=1");
  two.Add("Location", "/b");
  EXPECT_EQ(HeaderLogJson(two), R"({"Location":["/a?Signature=NO-SIR","/b"]})");
}

TEST_F(RequestLoggerTest, ServerLineGolden) {
  Request req;
  req.method = "PUT";
  req.host = "agent:8080";
  req.path = "/upload";
  req.raw_query = "a=1&Signature=def";
  req.remote_addr = "10.0.0.2:5555";
  req.header.Add("Authorization", "secret");
  req.header.Add("Content-Type", "text/plain");
  req.body = std::make_shared<Body>(std::make_shared<testutil::StringBody>("hello"));
  uint8_t buf[16];
  // The expected "bytes_in" is 5 because the body counts what has been read from it; the 16-byte
  // buffer takes all of "hello" in one read.
  ASSERT_TRUE(req.body->Read(buf).has_value());

  testutil::RecordingWriter inner;
  // The logger must be given this wrapper and not `inner`, since "bytes_out" comes from a
  // CountingResponseWriter; the 4 expected below are the bytes of "done".
  CountingResponseWriter w(inner);
  w.Header().Set("Set-Cookie", "session=1");
  w.WriteHeader(201);
  w.WriteString("done");

  // The caller's fields must come before "host" in the line, in the order given here.
  const mlog::Field extra[] = {mlog::String("component", "tandrel"), mlog::Int("attempt", 2)};
  log_->LogFromServer(w, req, 201, 5ms, 7ms, merrors::Error(), extra);
  ASSERT_EQ(cap_.lines.size(), 1u);
  // Durations are logged in nanoseconds, so 5ms reads 5000000. The test does not set X-Request-Id
  // itself; the empty one expected here comes with the writers.
  EXPECT_EQ(cap_.lines[0],
            R"({"level":"debug","msg":"request","component":"tandrel","attempt":2,)"
            R"("host":"agent:8080","scheme":"","method":"PUT",)"
            R"("target":"/upload?a=1&Signature=NO-SIR","remote":"10.0.0.2:5555","status":201,)"
            R"("elapsed_header_ns":5000000,"elapsed_ns":7000000,)"
            R"("request_header":{"Authorization":"NO-SIR","Content-Type":"text/plain"},)"
            R"("response_header":{"Set-Cookie":"NO-SIR","X-Request-Id":""},)"
            R"("bytes_in":5,"bytes_out":4})");
  EXPECT_THAT(counts_, ::testing::ElementsAre(Count{201, "PUT"}));
}

TEST_F(RequestLoggerTest, ClientLineGolden) {
  auto req = NewRequest("POST", "https://svc.example/v1/x?Signature=s", nullptr);
  ASSERT_TRUE(req.has_value());
  // The request was made without a body; this counting one is what puts "bytes_out" in the line.
  req->body = std::make_shared<Body>(std::make_shared<testutil::StringBody>("abc"));
  uint8_t buf[16];
  ASSERT_TRUE(req->body->Read(buf).has_value());
  Response resp;
  resp.status_code = 502;
  resp.header.Add("Location", "/next?Signature=q");
  resp.body = std::make_shared<Body>(std::make_shared<testutil::StringBody>("gateway"));
  // Reads all of "gateway", hence 7 for "bytes_in". The buffer is reused because its contents do
  // not matter, just the counts.
  ASSERT_TRUE(resp.body->Read(buf).has_value());
  log_->LogFromClient(*req, resp, 1ns, 2ns, merrors::New("boom"));
  ASSERT_EQ(cap_.lines.size(), 1u);
  // The client's byte counts stand in the order out, in: the request body is looked at first.
  // "error" follows them as the last field.
  EXPECT_EQ(cap_.lines[0],
            R"({"level":"error","msg":"request","host":"svc.example","scheme":"https",)"
            R"("method":"POST","target":"/v1/x?Signature=NO-SIR","remote":"","status":502,)"
            R"("elapsed_header_ns":1,"elapsed_ns":2,"request_header":{},)"
            R"("response_header":{"Location":"/next?Signature=NO-SIR"},)"
            R"("bytes_out":3,"bytes_in":7,"error":"boom"})");
  EXPECT_THAT(counts_, ::testing::ElementsAre(Count{502, "POST"}));
}

TEST_F(RequestLoggerTest, LevelByStatusAndError) {
  struct Case {
    int status;
    merrors::Error err;
    std::string method;
    std::string level;
    bool error_field;
    std::string counted_method;
  };
  // 599 and 600 lie on either side of the upper end of the error range. The empty ErrSlice turns
  // into an error that tests as none, so its line stays at debug and has no "error" field.
  const Case cases[] = {
      {503, {}, "GET", "error", false, "GET"},
      {404, {}, "GET", "debug", false, "GET"},
      {200, merrors::New("late failure"), "HEAD", "error", true, "HEAD"},
      {200, merrors::ErrSlice().ToError(), "PROPFIND", "debug", false, "OTHER"},
      {599, {}, "BREW", "error", false, "OTHER"},
      {600, {}, "DELETE", "debug", false, "DELETE"},
  };
  for (const Case& c : cases) {
    // Each case checks for exactly one line and one count, so what the case before left must go
    // first.
    cap_.lines.clear();
    counts_.clear();
    Request req;
    req.method = c.method;
    testutil::RecordingWriter w;  // not counting: no bytes_out
    log_->LogFromServer(w, req, c.status, 0ns, 0ns, c.err);
    ASSERT_EQ(cap_.lines.size(), 1u);
    const std::string& line = cap_.lines[0];
    EXPECT_NE(line.find("\"level\":\"" + c.level + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"error\":") != std::string::npos, c.error_field) << line;
    EXPECT_EQ(line.find("bytes_"), std::string::npos) << line;
    // The request has no path set, and its target is logged as "/".
    EXPECT_NE(line.find("\"target\":\"/\""), std::string::npos) << line;
    EXPECT_THAT(counts_, ::testing::ElementsAre(Count{c.status, c.counted_method}));
  }
}

TEST(RequestLogger, LevelBelowTheLoggersIsCountedButNotWritten) {
  // At info level the debug lines of ordinary exchanges are dropped, while the counters of every
  // exchange and the error lines of failed ones stay.
  std::vector<std::string> lines;
  // The callbacks hold references to both vectors, which are declared before `log` and so outlive
  // it.
  std::vector<Count> counts;
  auto out = mlog::FuncOutput([&lines](std::string_view line) { lines.emplace_back(line); });
  auto log = NewLogger(mlog::Logger(mlog::NewWriterSink(
                           out, std::make_shared<mlog::LevelSwitch>(mlog::Level::kInfo))),
                       "request", [&counts](int status, std::string_view method) {
                         counts.push_back({status, std::string(method)});
                       });
  struct Case {
    int status;
    merrors::Error err;
    bool written;
  };
  const Case cases[] = {
      {200, {}, false},
      {404, {}, false},
      {503, {}, true},
      {200, merrors::New("late failure"), true},
  };
  // Each direction makes its own call to Skip, so both are run through the same cases.
  for (const bool server : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", server ? "server" : "client", c.status));
      lines.clear();
      counts.clear();
      Request req;
      req.method = "GET";
      if (server) {
        testutil::RecordingWriter w;
        log->LogFromServer(w, req, c.status, 0ns, 0ns, c.err);
      } else {
        Response resp;
        resp.status_code = c.status;
        log->LogFromClient(req, resp, 0ns, 0ns, c.err);
      }
      // The number of lines depends on the level, but the count checked below must be one in
      // either case.
      EXPECT_EQ(lines.size(), c.written ? 1u : 0u);
      if (c.written && !lines.empty()) {
        EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos) << lines[0];
      }
      EXPECT_THAT(counts, ::testing::ElementsAre(Count{c.status, "GET"}));
    }
  }
}

TEST(NOPLogger, DoesNothing) {
  auto log = NewNOPLogger();
  Request req;
  Response resp;
  testutil::RecordingWriter w;
  // The error and the 500 below would make a standard logger write at error level, so these are
  // exchanges it would not skip.
  log->LogFromClient(req, resp, 0ns, 0ns, merrors::New("x"));
  log->LogFromServer(w, req, 500, 0ns, 0ns, merrors::New("x"));
  // The recorded status is still 0, so the logger did not write a reply header through the writer.
  EXPECT_EQ(w.status, 0);
}

}  // namespace
}  // namespace vellicor::mhttp
