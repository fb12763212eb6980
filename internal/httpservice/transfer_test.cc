// The storage transfer routes against fake object storage and a real store on disk.
#include "internal/httpservice/transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "internal/httpservice/tandrel_test_util.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mconc/eventually.h"
#include "tests/fakes/beast_server.h"

namespace vellicor::httpservice {
namespace {

using namespace std::chrono_literals;
using testutil::Request;
using testutil::Served;

using testutil::UnixNow;

// The tandrel harness with the transfer routes' requests.
class Transfers : public testutil::TandrelInstance {
 public:
  // Storage's host is one the service has named, as it is once editors have asked for links.
  explicit Transfers(bool blob_hash_required = false)
      : TandrelInstance({.blob_hash_required = blob_hash_required}) {
    // transferTarget answers 403 for a host that is not permitted, so without this step a request
    // that misses the cache would not get as far as storage.
    LearnStorage(storage().URL());
  }

  // The link goes last and in unpadded base64url, the one form ReadTransferPath accepts. Encoded
  // this way, its own slashes and query cannot be taken for parts of the route.
  static std::string Path(const std::string& route, const std::string& project,
                          const std::string& hash, const std::string& url) {
    return "/" + route + "/" + project + "/" + hash + "/" + mbase64::EncodeRawURL(url);
  }
  // `expires` is in Unix seconds, one hour ahead by default. A test passes a past time to show
  // that a cache hit does not depend on the link.
  std::string GetURL(const std::string& object, int64_t expires = UnixNow() + 3600) {
    return storage().SignedURL("GET", object, expires);
  }
  // `headers` are whole header lines, such as the one t.Auth gives. With none, the request carries
  // no credentials, and an entry already in the cache is not used to answer it.
  testutil::RawReply Download(const std::string& project, const std::string& hash,
                              const std::string& url, std::vector<std::string> headers = {}) {
    return served().Do(
        Request("GET", Path("agent-download-sha256", project, hash, url), "agent.test", headers));
  }
};

// The rows run in order on one instance: "extra slashes" goes to storage and leaves the object in
// the cache, which the rows after it rely on. The refused texts fail in different ways: "ab" in
// standard base64 is "YWI=", whose "=" is rejected even though the rest would decode, and a lone
// "A" carries six bits, too few for one byte.
TEST(Transfer, PathDecodingTable) {
  Transfers t;
  t.storage().PutObject("/b/obj", "object bytes");
  const std::string sha = fakes::FakeSHA256Hex("object bytes");
  // The same valid link serves the "extra slashes" row and the last one, so only the credentials
  // and the state of the cache decide where the object comes from.
  const std::string encoded = mbase64::EncodeRawURL(t.GetURL("/b/obj"));
  const std::string auth = t.Auth("p");
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;
    std::string authorization = "";  // a header line
    // True where storage must see one more request. The other rows expect none, either because the
    // path is refused first or because the cache answers.
    bool from_storage = false;
  } cases[] = {
      {"outside the alphabet", "/agent-download-sha256/p/" + sha + "/ab+c", 400,
       "invalidly encoded original_url\n"},
      {"padded", "/agent-download-sha256/p/" + sha + "/" + mbase64::EncodeStd("ab"), 400,
       "invalidly encoded original_url\n"},
      {"empty", "/agent-download-sha256/p/" + sha + "/", 400, "no original_url\n"},
      {"upload, empty", "/agent-upload/p/" + sha + "/", 400, "no original_url\n"},
      {"extra slashes", "/agent-download-sha256/p/" + sha + "///" + encoded, 200, "object bytes",
       "", true},
      // The object is cached now, and the credentials would have it answered from there: a
      // target that does not decode is still refused.
      {"outside the alphabet, cached", "/agent-download-sha256/p/" + sha + "/ab+c", 400,
       "invalidly encoded original_url\n", auth},
      {"padded, cached", "/agent-download-sha256/p/" + sha + "/" + mbase64::EncodeStd("ab"), 400,
       "invalidly encoded original_url\n", auth},
      {"one symbol, cached", "/agent-download-sha256/p/" + sha + "/A", 400,
       "invalidly encoded original_url\n", auth},
      {"empty, cached", "/agent-download-sha256/p/" + sha + "/", 400, "no original_url\n", auth},
      {"from the cache", "/agent-download-sha256/p/" + sha + "/" + encoded, 200, "object bytes",
       auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = t.storage().count();
    // The upload routes take PUT and the download route takes GET, so the method follows from the
    // target's prefix.
    const std::string method = c.target.starts_with("/agent-upload") ? "PUT" : "GET";
    std::vector<std::string> headers;
    if (!c.authorization.empty()) headers.push_back(c.authorization);
    auto reply = t.served().Do(Request(method, c.target, "agent.test", headers));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Status and body are the same for a stored copy and a fresh download. Only storage's request
    // count shows which one was sent.
    EXPECT_EQ(t.storage().count(), before + (c.from_storage ? 1 : 0));
  }
}

// A server that no reply of the service named, and one that the service named but that
// redirects there: neither may be reached through the agent for whoever asks.
TEST(Transfer, OnlyTargetsTheServiceNamedTable) {
  // Two different checks are tested here. transferTarget looks at the link itself before anything
  // is sent, and the redirect check that forwardToStorage puts in the request context looks at
  // each further hop.
  Transfers t;
  // Atomic because the handler runs while the test thread is waiting in Do.
  std::atomic<int> secret_hits{0};
  fakes::BeastServer secret([&](fakes::Exchange& x) {
    ++secret_hits;
    x.ReadBody();
    x.Reply(200, {}, "root:x:0:0");
  });
  const std::string secret_url = secret.URL() + "/secret.txt";
  // A 303 makes the client follow a PUT with a GET, so the upload row shows that the check still
  // holds once the method has changed. Other paths get a plain 302.
  fakes::BeastServer redirector([&](fakes::Exchange& x) {
    x.ReadBody();
    x.Reply(x.path() == "/see-other" ? 303 : 302, {{"Location", secret_url}}, "");
  });
  // Makes the first hop permitted. Otherwise the redirect rows would be refused by transferTarget
  // and the check on the following hop would not run.
  t.LearnStorage(redirector.URL());

  const std::string content = "the object";
  t.storage().PutObject("/b/obj", content);
  const std::string sha = fakes::FakeSHA256Hex(content);
  const std::string md5 = fakes::FakeMD5Hex(content);
  struct Case {
    std::string name;
    std::string route;
    std::string url;
    int status;
  } cases[] = {
      {"download, foreign server", "agent-download-sha256", secret_url, 403},
      {"download, loopback by name", "agent-download-sha256",
       "http://localhost:" + secret.port() + "/secret.txt", 403},
      {"download, decimal address", "agent-download-sha256",
       "http://2130706433:" + secret.port() + "/secret.txt", 403},
      {"download, a permitted host as user information", "agent-download-sha256",
       "http://" + t.storage().URL().substr(7) + "@127.0.0.1:" + secret.port() + "/secret.txt",
       403},
      // A backslash before the user information: no URL to the outbound transport either, so
      // the one reading refuses it.
      {"download, a permitted host and a backslash as user information", "agent-download-sha256",
       "http://" + t.storage().URL().substr(7) + "\\@127.0.0.1:" + secret.port() + "/secret.txt",
       403},
      {"upload, a permitted host and a backslash as user information", "agent-upload-sha256",
       "http://" + t.storage().URL().substr(7) + "\\@127.0.0.1:" + secret.port() + "/secret.txt",
       403},
      {"download, another scheme of storage's host", "agent-download-sha256",
       "https://" + t.storage().URL().substr(7) + "/b/obj", 403},
      {"download, redirected to a foreign server", "agent-download-sha256",
       redirector.URL() + "/moved", 403},
      {"upload, foreign server", "agent-upload", secret_url, 403},
      {"upload, decimal address", "agent-upload-sha256",
       "http://2130706433:" + secret.port() + "/secret.txt", 403},
      {"upload, redirected as a GET to a foreign server", "agent-upload-sha256",
       redirector.URL() + "/see-other", 403},
      {"download, storage as the service named it", "agent-download-sha256", t.GetURL("/b/obj"),
       200},
      {"upload, storage as the service named it", "agent-upload",
       t.storage().SignedURL("PUT", "/b/up", UnixNow() + 60), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool upload = c.route != "agent-download-sha256";
    // Counts requests to the fake storage only. The redirector is a separate server, so its first
    // hop does not show here.
    const size_t stored = t.storage().count();
    // Request ends with the blank line after the headers, so the upload's content is appended
    // behind it and Content-Length has to match its size. Downloads declare 0 and append nothing.
    auto reply = t.served().Do(
        Request(
            upload ? "PUT" : "GET", Transfers::Path(c.route, "proj", upload ? md5 : sha, c.url),
            "agent.test",
            {t.Auth("proj"), "Content-Length: " + std::to_string(upload ? content.size() : 0)}) +
        (upload ? content : ""));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(secret_hits.load(), 0) << "nothing may be fetched from the foreign server";
    if (c.status == 403) {
      EXPECT_EQ(reply.body,
                "storage target not permitted: this agent forwards only the storage links it "
                "handed out\n");
      // Holds for the redirect rows too, since the hop they are allowed goes to the redirector and
      // not to storage.
      EXPECT_EQ(t.storage().count(), stored);
    } else {
      // For the download this also shows that the refusals before it left nothing behind. Those
      // rows opened an entry for the same hash and closed it without content; had one stayed, the
      // cache would have answered and the count would not have moved.
      EXPECT_EQ(t.storage().count(), stored + 1);
    }
  }
  // One warning per refusal, naming the host asked for and the client.
  size_t refusals = 0;
  // Set when a line names both the route and the host as the request gave it, which ties the
  // warning to one row of the table.
  bool decimal = false, redirected = false;
  std::istringstream lines(t.Logs());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("storage target not permitted") == std::string::npos) continue;
    ++refusals;
    EXPECT_NE(line.find(R"("remote":"127.0.0.1:)"), std::string::npos) << line;
    // The host is logged as it was written in the link, not turned into 127.0.0.1.
    decimal = decimal || (line.find("routeAgentDownloadSHA256") != std::string::npos &&
                          line.find(R"("host":"2130706433:)" + secret.port()) != std::string::npos);
    // Only the redirect row can produce this pair. The other refused rows on the SHA-256 upload
    // route log either the decimal host or, where the link could not be read as a URL, an empty
    // one.
    redirected =
        redirected || (line.find("routeAgentUploadSHA256") != std::string::npos &&
                       line.find(R"("host":"127.0.0.1:)" + secret.port()) != std::string::npos);
  }
  // Eleven of the thirteen rows expect 403. A refusal found in the middle of a redirect is logged
  // once, like the others, and not a second time as a client error.
  EXPECT_EQ(refusals, 11u);
  EXPECT_TRUE(decimal);
  EXPECT_TRUE(redirected) << "a refused redirect names where it led";
  // The redirected upload had opened an entry under this same key, but on the SHA-256 route, where
  // an MD5 cannot match. It was discarded, which left the key free for the last row.
  EXPECT_EQ(t.Cached("proj", md5), content) << "the permitted upload was kept";
}

// A transfer that fails is logged at error level with its path; the signed link in it (whose
// signature would let any reader of the log fetch the object) is not.
TEST(Transfer, FailedTransferIsLoggedWithoutItsLink) {
  Transfers t;
  t.storage().PutObject("/b/obj", "the object");
  const std::string sha = fakes::FakeSHA256Hex("the object");
  const std::string url = t.GetURL("/b/obj");
  // "X-Signature=" is 12 characters long, so this keeps everything from the signature's value to
  // the end of the link.
  const std::string signature = url.substr(url.find("X-Signature=") + 12);
  t.storage().FailNext(503, "busy");
  auto reply = t.Download("proj", sha, url, {t.Auth("proj")});
  // Storage's own status is passed on to the editor; the agent's 500 is kept for exchanges that
  // bring no response at all.
  EXPECT_EQ(reply.status, 503);
  bool logged = false;
  std::istringstream lines(t.Logs());
  for (std::string line; std::getline(lines, line);) {
    // The link could appear in two forms, so both are looked for: encoded as in the path, and its
    // signature in plain text. Sixteen symbols of base64 cover the link's first 12 bytes, so a
    // shortened copy would be noticed as well.
    EXPECT_EQ(line.find(mbase64::EncodeRawURL(url).substr(0, 16)), std::string::npos) << line;
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
    // The logged path keeps route, project and hash, and has NO-SIR where the encoded link stood.
    logged = logged ||
             (line.find(R"("level":"error")") != std::string::npos &&
              line.find("/agent-download-sha256/proj/" + sha + "/NO-SIR") != std::string::npos);
  }
  EXPECT_TRUE(logged) << t.Logs();
}

TEST(Transfer, DownloadIsKeptThenServedFromTheCache) {
  Transfers t;
  // Larger than the 16384-byte buffers the helpers read with, so both the reply and the entry take
  // several reads to compare.
  const std::string content(200000, 'c');
  t.storage().PutObject("/b/obj", content);
  const std::string sha = fakes::FakeSHA256Hex(content);

  auto first = t.Download("proj", sha, t.GetURL("/b/obj"), {t.Auth("proj")});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, content);
  EXPECT_EQ(t.storage().count(), 1u);
  const fakes::Seen seen = t.storage().seen()[0];
  // forwardToStorage copies the editor's headers into the outbound request, Authorization
  // included.
  EXPECT_TRUE(seen.header.Get("Authorization").starts_with("OrvixProtectedBearer "));
  EXPECT_EQ(t.Cached("proj", sha), content);

  // From the cache: no storage request, also when the signed URL has expired.
  for (const std::string& url : {t.GetURL("/b/obj"), t.GetURL("/b/obj", UnixNow() - 60)}) {
    // Read again on each pass, because both passes use one instance and its counters keep growing.
    const double hits = t.Counter("http", "cache_hits");
    const double out = t.Counter("http", "cache_bytes_out");
    const double cached_out = t.Counter("downstream", "cached_bytes_out");
    auto reply = t.Download("proj", sha, url, {t.Auth("proj")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
    // The cache path sets the quoted SHA-256 from the request as the Etag, so this value also
    // shows that the reply was not storage's.
    EXPECT_EQ(reply.Get("Etag"), "\"" + sha + "\"");
    EXPECT_EQ(t.storage().count(), 1u);
    // The reply is counted as its request ends on the server, which the client can see whole
    // a moment before.
    const double size = static_cast<double>(content.size());
    // Both counters are tested in one condition, since the hit is counted before the copy starts
    // and the bytes only after it has ended.
    EXPECT_TRUE(mconc::Eventually([&] {
      return t.Counter("http", "cache_hits") == hits + 1 &&
             t.Counter("http", "cache_bytes_out") == out + size;
    })) << t.Counter("http", "cache_hits")
        << " hits, " << t.Counter("http", "cache_bytes_out");
    // Follows from the kCachedHeader that the route sets on the request before it writes the copy.
    // The growth is exactly the 200000 bytes of the body, without the reply's header.
    EXPECT_TRUE(mconc::Eventually([&] {
      return t.Counter("downstream", "cached_bytes_out") == cached_out + size;
    })) << "the request is marked cached: "
        << t.Counter("downstream", "cached_bytes_out");
  }
}

TEST(Transfer, CredentialsThatDoNotServeFromTheCache) {
  Transfers t;
  const std::string content = "the object";
  t.storage().PutObject("/b/obj", content);
  const std::string sha = fakes::FakeSHA256Hex(content);
  // Fills the cache with valid credentials, so that the rows below differ from a hit only in what
  // they present.
  ASSERT_EQ(t.Download("proj", sha, t.GetURL("/b/obj"), {t.Auth("proj")}).status, 200);
  ASSERT_EQ(t.Cached("proj", sha), content);
  struct Case {
    std::string name;
    // The bare header value, without the "Authorization: " that the loop puts in front. Empty
    // means that the header is left out altogether.
    std::string authorization;
    // The reason validateAuth logs at debug level. The editor cannot see it, because the reply is
    // an ordinary 200 from storage.
    std::string log;
  } cases[] = {
      {"another project", t.Token("other"), "validateAuth project_id mismatch"},
      {"expired", t.Token("proj", UnixNow() - 60), "validateAuth expired"},
      {"zero expiry",
       "OrvixProtectedBearer " + t.agent().IssueToken("proj", "\"0001-01-01T00:00:00Z\""),
       "validateAuth expired"},
      {"unparsable", "OrvixProtectedBearer not.a.token", "validateAuth error"},
      {"none", "", "validateAuth error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = t.storage().count();
    std::vector<std::string> headers;
    if (!c.authorization.empty()) headers.push_back("Authorization: " + c.authorization);
    auto reply = t.Download("proj", sha, t.GetURL("/b/obj"), headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
    // The fake storage uses the MD5 as its Etag and the cache uses the SHA-256, so the header
    // tells the two sources apart.
    EXPECT_EQ(reply.Get("Etag"), "\"" + fakes::FakeMD5Hex(content) + "\"") << "storage's own";
    EXPECT_EQ(t.storage().count(), before + 1);
    // On this path the route closes the entry it opened and forwards with no entry at all, so the
    // second download is not written to the store.
    EXPECT_EQ(t.Cached("proj", sha), content) << "the entry stays as it was";
    EXPECT_NE(t.Logs().find(c.log), std::string::npos);
  }
}

// Calls the rule directly with a fixed `now`, which the route does not allow. CheckCacheAuth tests
// error, expiry and project in that order, so a row that breaks several rules must report the
// first of them: "error first" breaks all three and gives kError.
TEST(Transfer, CredentialRuleAtTheEdges) {
  // The 500 nanoseconds leave room for an expiry just below it in the same second. 499 is before
  // 500 and gives kExpired, while 500 against 500 is not before and goes on to the project.
  const mtime::Time now = mtime::Time::FromUnix(1700000000, 500);
  // `failed` sets the error but leaves project and expiry filled in, which lets one row break more
  // than one rule.
  auto result = [](std::string project, mtime::Time expires, bool failed = false) {
    auth::AuthResult a;
    a.info.ProjectID = std::move(project);
    a.info.Expires = expires;
    if (failed) a.error = merrors::New("bad");
    return a;
  };
  struct Case {
    std::string name;
    auth::AuthResult a;
    std::optional<CacheAuthFailure> want;
  } cases[] = {
      {"expiry equal to now", result("p", now), std::nullopt},
      {"the same instant in other zones", result("p", now.In(-7 * 3600)), std::nullopt},
      {"a nanosecond before, east of now's zone",
       result("p", mtime::Time::FromUnix(1700000000, 499).In(9 * 3600)),
       CacheAuthFailure::kExpired},
      {"a nanosecond before now", result("p", mtime::Time::FromUnix(1700000000, 499)),
       CacheAuthFailure::kExpired},
      {"zero time", result("p", mtime::Time()), CacheAuthFailure::kExpired},
      {"error first", result("other", mtime::Time(), true), CacheAuthFailure::kError},
      {"expiry before project", result("other", mtime::Time()), CacheAuthFailure::kExpired},
      {"project byte for byte", result("P", now), CacheAuthFailure::kProject},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCacheAuth(c.a, "p", now), c.want) << c.name;
    // The route passes the present without a zone; only the instant counts.
    EXPECT_EQ(CheckCacheAuth(c.a, "p", now.UTC()), c.want) << c.name << ", now in UTC";
  }
}

TEST(Transfer, WhatIsNeverKept) {
  Transfers t;
  const std::string content = "the object";
  t.storage().PutObject("/b/obj", content);
  const std::string sha = fakes::FakeSHA256Hex(content);
  std::string upper = sha;
  // std::toupper is defined only for values that fit an unsigned char, so a plain char is
  // converted first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Storage's refusal reaches the editor; its text goes into the entry and is discarded.
  t.storage().FailNext(403, "<Error>AccessDenied</Error>");
  auto denied = t.Download("proj", sha, t.GetURL("/b/obj"), {t.Auth("proj")});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "<Error>AccessDenied</Error>");
  // The entry was opened under the object's hash but received the error text, so its content check
  // failed when it closed.
  EXPECT_EQ(t.Cached("proj", sha), std::nullopt);

  // An upper-case hash is transferred but never matches.
  auto upper_reply = t.Download("proj", upper, t.GetURL("/b/obj"), {t.Auth("proj")});
  EXPECT_EQ(upper_reply.status, 200);
  EXPECT_EQ(upper_reply.body, content);
  EXPECT_EQ(t.Cached("proj", upper), std::nullopt);

  // Nothing was kept, so the next download goes to storage again.
  const size_t before = t.storage().count();
  EXPECT_EQ(t.Download("proj", sha, t.GetURL("/b/obj"), {t.Auth("proj")}).body, content);
  // Had either attempt above left a copy under this hash, the valid credentials would have had it
  // served and the count would have stayed the same.
  EXPECT_EQ(t.storage().count(), before + 1);
}

// Here Create fails with something other than ErrExist. Both routes then log the error and carry
// on without an entry, so editors still get their transfers and only the caching is lost.
TEST(Transfer, StoreRequiringBlobHashesCachesNothing) {
  Transfers t(/*blob_hash_required=*/true);
  const std::string content = "the object";
  t.storage().PutObject("/b/obj", content);
  const std::string sha = fakes::FakeSHA256Hex(content);
  // The second pass is the one that matters: it would be served from the cache if the first had
  // stored anything.
  for (int i = 0; i < 2; ++i) {
    auto reply = t.Download("proj", sha, t.GetURL("/b/obj"), {t.Auth("proj")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, content);
  }
  EXPECT_EQ(t.storage().count(), 2u) << "nothing is served from the cache";
  const std::string md5 = fakes::FakeMD5Hex(content);
  // "the object" is 10 bytes, which is the length declared below.
  auto put = t.served().Do(
      testutil::Request("PUT",
                        Transfers::Path("agent-upload", "proj", md5,
                                        t.storage().SignedURL("PUT", "/b/up", UnixNow() + 60)),
                        "agent.test", {"Content-Length: 10"}) +
      content);
  EXPECT_EQ(put.status, 200);
  // The upload went out whole although there was no tap around its body; the route then forwards
  // the request's own body.
  EXPECT_EQ(t.storage().Get("/b/up")->content, content);
  EXPECT_EQ(t.Cached("proj", md5), std::nullopt);
  // Messages start with the route's name, so the download's failure and the upload's can be told
  // apart.
  EXPECT_NE(t.Logs().find("routeAgentDownloadSHA256 cache.create error"), std::string::npos);
  EXPECT_NE(t.Logs().find("routeAgentUpload cache.create error"), std::string::npos);
}

// Writes `head` and then `body` (in pieces when chunked), optionally shutting the write side
// before all of it; returns the raw reply.
std::string Send(const std::string& addr, const std::string& head, const std::string& body,
                 bool cut_short = false) {
  // Works on the connection itself because the callers need what the other helpers hide: a body
  // that stops early, and the exact bytes a reply ends with.
  auto conn = mnet::Dial(addr, std::chrono::seconds(10));
  EXPECT_TRUE(conn);
  if (!conn) return "";
  (*conn)->SetReadDeadline(mconc::RealClock().Now() + std::chrono::seconds(30));
  (void)(*conn)->WriteString(head + body);
  // Closes only the sending direction. The server sees the body end too soon, while the reply can
  // still be read below.
  if (cut_short) {
    (void)(*conn)->Socket()->WithFd([](int fd) {
      ::shutdown(fd, SHUT_WR);
      return merrors::Error();
    });
  }
  std::string raw;
  uint8_t buf[16384];
  // Stops at the first failed read, which covers a normal close as well as a broken connection,
  // and keeps what had arrived by then.
  for (auto n = (*conn)->Read(buf); n; n = (*conn)->Read(buf)) {
    raw.append(reinterpret_cast<const char*>(buf), *n);
  }
  return raw;
}

// Pieces of 1000 bytes, each led by its size in hexadecimal. A body of 2500 bytes gives chunks
// marked 3e8, 3e8 and 1f4, then the closing 0; an empty body gives the closing chunk alone.
std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An upload is kept or dropped by what the editor sent, checked against the hash in the path.
// Storage's answer plays no part, so a refused upload with sound content stays in the cache.
TEST(Transfer, UploadTable) {
  const std::string content(50000, 'u');
  const std::string md5 = fakes::FakeMD5Hex(content);
  const std::string sha = fakes::FakeSHA256Hex(content);
  struct Case {
    std::string name;
    std::string route;
    std::string hash;
    // Whether the editor sends chunks instead of a declared length. The route then has no size to
    // give the store when it creates the entry.
    bool chunked;
    bool cut_short;      // the editor sends half of the declared length
    int storage_status;  // 0: storage stores it
    bool kept;
    // True for the SHA-256 route only, whose TransferRoute sets keep_content_type;
    // forwardToStorage removes the header for the other.
    bool content_type_reaches_storage;
  } cases[] = {
      {"md5 with declared length", "agent-upload", md5, false, false, 0, true, false},
      {"sha256 without declared length", "agent-upload-sha256", sha, true, false, 0, true, true},
      {"kept after storage refused it", "agent-upload", md5, false, false, 500, true, false},
      {"shorter than declared", "agent-upload", md5, false, true, 0, false, false},
      {"wrong hash", "agent-upload-sha256", md5 + md5, false, false, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each row. Three rows use the same MD5 as their key, and an entry kept by
    // one would make Create report ErrExist in the next.
    Transfers t;
    if (c.storage_status != 0) t.storage().FailNext(c.storage_status, "refused");
    const std::string url = t.storage().SignedURL("PUT", "/b/up", UnixNow() + 60);
    std::string head = "PUT " + Transfers::Path(c.route, "proj", c.hash, url) +
                       " HTTP/1.1\r\nHost: agent.test\r\nContent-Type: application/x-up\r\n" +
                       "Connection: close\r\n";
    // Declares the full 50000 bytes even for the row that is cut short, which sends 25000 and so
    // ends before its own length.
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    const std::string body = c.chunked     ? Chunked(content)
                             : c.cut_short ? content.substr(0, content.size() / 2)
                                           : content;
    const std::string raw = Send(t.served().addr(), head, body, c.cut_short);
    // The cut-short row makes no claim about the reply or about what storage saw. Only the state
    // of the cache is checked for it.
    if (!c.cut_short) {
      EXPECT_EQ(testutil::ParseReply(raw).status, c.storage_status == 0 ? 200 : c.storage_status);
      // Stops here when nothing arrived, since back() on an empty list is undefined.
      ASSERT_GE(t.storage().count(), 1u);
      const fakes::Seen seen = t.storage().seen().back();
      EXPECT_EQ(seen.body, content);
      // forwardToStorage sets the length to -1 when there is a body, so storage gets chunks
      // whichever framing the editor used.
      EXPECT_EQ(seen.header.Get("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(seen.header.Has("Content-Length"));
      EXPECT_EQ(seen.header.Has("Content-Type"), c.content_type_reaches_storage);
    }
    // The store settles the entry when the tap closes, which the reply waits for.
    EXPECT_EQ(t.Cached("proj", c.hash).has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(t.Cached("proj", c.hash), content);
    }
  }
}

// A download that fails while an editor follows it from the cache: the follower's reply breaks
// off (no final chunk), never a whole 200 with storage's error text as the object.
TEST(Transfer, FollowerOfAFailedDownloadGetsABrokenReply) {
  Transfers t;
  const std::string content = "the object";
  const std::string sha = fakes::FakeSHA256Hex(content);
  // Larger than the server's write buffer, so that the follower's reply header goes out.
  const std::string error_text = "<Error>" + std::string(200000, 'x') + "</Error>";
  t.storage().PutObject("/b/obj", content);
  // The refusal is held back until Release below. This keeps the download's entry open and
  // unfinished while the follower joins it.
  t.storage().FailNext(403, error_text, 1, /*after_release=*/true);

  testutil::RawReply writer_reply;
  std::thread writer(
      [&] { writer_reply = t.Download("proj", sha, t.GetURL("/b/obj"), {t.Auth("proj")}); });
  // Waits up to 1000 * 5 ms, about five seconds. The route creates the entry before it contacts
  // storage, so once storage has the request, the follower's Open has something to find.
  for (int i = 0; i < 1000 && t.storage().count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(t.storage().count(), 1u);

  std::string follower_raw;
  std::thread follower([&] {
    // Send returns the raw bytes; a parsed reply would no longer show whether the final chunk was
    // there.
    follower_raw = Send(
        t.served().addr(),
        Request("GET", Transfers::Path("agent-download-sha256", "proj", sha, t.GetURL("/b/obj")),
                "agent.test", {t.Auth("proj")}),
        "");
  });
  // The follower counts its hit before it waits for the writer's bytes.
  for (int i = 0; i < 1000 && t.Counter("http", "cache_hits") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // Exactly one hit: the writer found no entry and counts as a miss, so this one is the
  // follower's.
  ASSERT_EQ(t.Counter("http", "cache_hits"), 1);
  // Storage's error text now flows through the tap into the entry, whose check fails at close. The
  // follower's read then reports an error, and routeCacheSourceWriteFile aborts the reply.
  t.storage().Release();
  writer.join();
  follower.join();

  // The editor that started the download still gets storage's refusal whole; only the copy taken
  // from the cache is broken off.
  EXPECT_EQ(writer_reply.status, 403);
  EXPECT_EQ(writer_reply.body, error_text);
  EXPECT_FALSE(follower_raw.ends_with("0\r\n\r\n")) << "the chunked reply must not end cleanly";
  const testutil::RawReply parsed = testutil::ParseReply(follower_raw);
  EXPECT_FALSE(parsed.status == 200 && parsed.body == error_text);
  EXPECT_EQ(t.Cached("proj", sha), std::nullopt);
}

// ru_maxrss is in KiB on Linux and holds the peak so far, so it does not fall when memory is
// freed. The difference between two readings is how far the peak has risen.
long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A gigabyte passes through the download route and into the store in bounded memory.
TEST(Transfer, GigabyteDownloadInBoundedMemory) {
  constexpr int64_t kSize = int64_t{1} << 30;
  Transfers t;
  t.storage().PutGenerated("/b/big", kSize);
  // Taken from the fake storage, because the test itself holds no copy of the object to hash.
  const std::string sha = t.storage().Get("/b/big")->sha256;
  // Read after the object is set up, so that work on the fake storage's side before the download
  // does not count as growth.
  const long before = MaxRSSKiB();

  // Reads the connection by hand, since Download would collect the whole reply in a string. The
  // agent, the fake storage and this client share one process, so that string would count against
  // the limit.
  auto conn = mnet::Dial(t.served().addr(), std::chrono::seconds(10));
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(mconc::RealClock().Now() + std::chrono::seconds(300));
  ASSERT_TRUE((*conn)->WriteString(
      Request("GET", Transfers::Path("agent-download-sha256", "proj", sha, t.GetURL("/b/big")),
              "agent.test", {t.Auth("proj")})));
  int64_t total = 0;
  std::string head;
  std::vector<uint8_t> buf(1 << 16);
  // Adds up the lengths and reuses the same 64 KiB buffer, so the client's own memory stays
  // constant.
  for (auto n = (*conn)->Read(buf); n; n = (*conn)->Read(buf)) total += static_cast<int64_t>(*n);
  // Content-Length framing from storage: the reply is the header plus the object.
  EXPECT_GT(total, kSize);
  // Leaves 4096 bytes for the reply's header. Chunked framing would exceed that: even with chunks
  // of 64 KiB there would be 16384 of them at 9 extra bytes each, about 147 KB.
  EXPECT_LT(total, kSize + 4096);
  const long growth_mib = (MaxRSSKiB() - before) / 1024;
  // Holding the object in memory once would add 1024 MiB, sixteen times this limit, so a route or
  // store that buffers it whole fails here.
  EXPECT_LT(growth_mib, 64) << "peak memory grew by " << growth_mib << " MiB";
  auto f = t.store().Open("proj", sha);
  ASSERT_TRUE(f) << f.error().Text();
  // The route creates the entry with a size of -1, so the size found here was settled by the
  // transfer itself.
  EXPECT_EQ((*f)->ExpectedSize(), kSize);
  (*f)->Close();
}

}  // namespace
}  // namespace vellicor::httpservice
