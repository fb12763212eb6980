// The upload-API and large-file batch routes against the fake version-control service: what the
// editor receives, what the service is sent, and that rewritten links carry transfers through
// the cache.
#include <gtest/gtest.h>

#include "internal/httpservice/tandrel_test_util.h"
#include "pkg/mbase64/base64.h"
#include "tests/fakes/beast_server.h"

namespace vellicor::httpservice {
namespace {

using fakes::VersionControlFake;
using testutil::Request;
using testutil::TandrelInstance;
using testutil::UnixNow;

// The segment "proj" is the project id that both handlers put into agent links. In a batch reply
// it must also match the fifth "/"-separated part of a storage link before that link is rewritten.
constexpr std::string_view kUploads = "/api/projects/proj/uploads";
constexpr std::string_view kBatch = "/api/projects/proj/git.git/info/lfs/objects/batch";

// The expected agent link, put together as the handler does it: origin, route, project, id, then
// the whole storage link, query included, as unpadded URL-safe base64. The storage signature thus
// travels inside the last path segment.
std::string Agent(const std::string& route, const std::string& id, const std::string& link) {
  return "https://agent.test/" + route + "/proj/" + id + "/" + mbase64::EncodeRawURL(link);
}

// A POST of `body` to `target` with extra header lines. Like an editor's, it accepts gzip, so
// encoded replies reach the agent as they are sent.
std::string Post(std::string_view target, const std::string& body,
                 std::vector<std::string> headers = {}) {
  std::string r =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: agent.test\r\nAccept-Encoding: gzip\r\n";
  // Callers pass a header as a bare "Name: value" line; the line end is added here, so one that
  // brings its own would end the header block early.
  for (const std::string& h : headers) r += h + "\r\n";
  // The length counts bytes of the body, such as 15 for {"files":["a"]}. The body must come last,
  // after the blank line.
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Each row gives the fake one answer, sends one request and compares the complete reply. The rows
// cover the three ways a reply leaves the handler: rewritten, decoded but otherwise as it was, and
// relayed with its encoding; some end in a 502 instead.
TEST(Rewrite, RepliesTable) {
  // Neither upload link has the project in its path. The uploads route takes the id from the map
  // key and does not look at the link's shape, so both are rewritten; the batch route would leave
  // them alone.
  const std::string a = "https://storage.test/b/a?sig=1&x=2";
  const std::string b = "https://storage.test/b/b?sig=3";
  // The numbers probe the conversion to 64-bit floats: 12345678901234567890 fits an unsigned
  // 64-bit integer but not a double exactly, so it comes back as 12345678901234567000, while
  // 10000000000000000000000 is written as 1e+22.
  const std::string uploads =
      R"({"signed_urls":{"md5a":")" + a + R"(","md5b":")" + b +
      R"("},"z":"a<b&c>","n":[1,2.5,10000000000000000000000,12345678901234567890]})";
  const std::string uploads_want =
      R"({"n":[1,2.5,1e+22,12345678901234567000],"signed_urls":{"md5a":")" +
      Agent("agent-upload", "md5a", a) + R"(","md5b":")" + Agent("agent-upload", "md5b", b) +
      R"("},"z":"a\u003cb\u0026c\u003e"})";
  // This link splits at "/" into "https:", "", "storage.test", "b" and "proj", leaving "o1?sig=1".
  // The fifth part equals the project and a "?" follows, so it is rewritten with the id "o1", the
  // text before the "?".
  const std::string dl = "https://storage.test/b/proj/o1?sig=1";
  const std::string ul = "https://storage.test/b/proj/o1?sig=2";
  // Same shape as the two links above, yet it stays as it is, because only the "download" and
  // "upload" actions are looked at.
  const std::string verify = "https://storage.test/b/proj/o1?sig=3";
  // Fifth part "other" is not the project of the request, so the link stays a storage link.
  const std::string other = "https://storage.test/b/other/o2?sig=1";
  // The project matches, but without a "?" the link does not count as a signed one and stays.
  const std::string no_query = "https://storage.test/b/proj/o3";
  // One segment too deep: the fifth part is "c", not "proj", so the link stays although the
  // project occurs later in it.
  const std::string deep = "https://storage.test/b/c/proj/o4?sig=1";
  // The last three entries exercise the type checks: an entry that is a text, "actions" that is a
  // text and an "href" that is a number. Each must pass through unchanged rather than fail the
  // whole reply.
  const std::string batch =
      R"({"transfer":"basic","objects":[{"oid":"o1","actions":{"download":{"href":")" + dl +
      R"("},"upload":{"href":")" + ul + R"("},"verify":{"href":")" + verify +
      R"("}}},{"oid":"o2","actions":{"download":{"href":")" + other +
      R"("}}},{"oid":"o3","actions":{"download":{"href":")" + no_query +
      R"("},"upload":{"href":")" + deep +
      R"("}}},"text",{"actions":"none"},{"actions":{"download":{"href":7}}}]})";
  const std::string batch_want =
      R"({"objects":[{"actions":{"download":{"href":")" + Agent("agent-download-sha256", "o1", dl) +
      R"("},"upload":{"href":")" + Agent("agent-upload-sha256", "o1", ul) +
      R"("},"verify":{"href":")" + verify + R"("}},"oid":"o1"},{"actions":{"download":{"href":")" +
      other + R"("}},"oid":"o2"},{"actions":{"download":{"href":")" + no_query +
      R"("},"upload":{"href":")" + deep +
      R"("}},"oid":"o3"},"text",{"actions":"none"},{"actions":{"download":{"href":7}}}],"transfer":"basic"})";
  // Not JSON, which does no harm: it is sent with a status outside 2xx, and such a reply is never
  // parsed.
  const std::string text200(200, 'd');
  // Over the 1 MiB limit by its declared length alone, so the handler relays it before reading any
  // of it. It is not JSON either; an attempt to parse it would show up as a 502.
  const std::string two_mib(2 << 20, 'x');
  // A valid object that compresses to far less than 1 MiB, so it shows that the limit counts
  // decoded bytes. The handler reads 1048576 of its 3145738 bytes, gives up on parsing and sends
  // those followed by the other 2097162; comparing the full body proves that nothing is lost or
  // repeated at the seam.
  const std::string three_mib = R"({"pad":")" + std::string(3 << 20, 'p') + "\"}";
  // Both headers describe the encoded bytes. They must go once the agent decodes or rewrites the
  // body and must survive when the bytes are relayed untouched.
  const fakes::Headers gzip_etag = {{"Content-Encoding", "gzip"}, {"Etag", "\"e1\""}};

  // The editor's Content-Length: of the new body, none of the service's (the server may give
  // a short decoded body its own), or the service's.
  enum Length { kNew, kNone, kAsCame };
  // An empty log means that the row makes no claim about the log. In the row with one signed URL
  // that is not a text, the expected body keeps "m1" as well: the map is rewritten in full or not
  // at all.
  struct Case {
    std::string name;
    std::string_view path;
    VersionControlFake::Answer answer;
    int status;
    std::string body;  // what the editor receives
    Length length;
    bool encoded = false;  // "Content-Encoding" and "Etag" stay as they came
    std::string log;
  } cases[] = {
      {"uploads gzip with two signed URLs",
       kUploads,
       {.headers = gzip_etag, .body = fakes::Gzip(uploads)},
       200,
       uploads_want,
       kNew},
      {"uploads without signed_urls re-encoded",
       kUploads,
       {.body = R"({"b":1,"a":{"y":true,"x":null}})"},
       200,
       R"({"a":{"x":null,"y":true},"b":1})",
       kNew},
      {"uploads signed_urls not an object",
       kUploads,
       {.body = R"({"signed_urls":["https://s/x?y"]})"},
       200,
       R"({"signed_urls":["https://s/x?y"]})",
       kNew,
       false,
       "signed_urls is not an object of texts"},
      {"uploads signed_urls with a value not a text",
       kUploads,
       {.body = R"({"signed_urls":{"m1":"https://s/x?y","m2":5}})"},
       200,
       R"({"signed_urls":{"m1":"https://s/x?y","m2":5}})",
       kNew},
      {"uploads 403 gzip decoded",
       kUploads,
       {.status = 403, .headers = gzip_etag, .body = fakes::Gzip(text200)},
       403,
       text200,
       kNone,
       false,
       "got bad upstream response status"},
      {"uploads declared 2 MiB relayed", kUploads, {.body = two_mib}, 200, two_mib, kAsCame},
      {"uploads 3 MiB undeclared decoded",
       kUploads,
       {.headers = gzip_etag, .body = fakes::Gzip(three_mib), .declare_length = false},
       200,
       three_mib,
       kNone},
      {"uploads not JSON",
       kUploads,
       {.body = "<html>"},
       502,
       "",
       kNone,
       false,
       "got bad upstream response body"},
      {"uploads JSON not an object",
       kUploads,
       {.body = "[1]"},
       502,
       "",
       kNone,
       false,
       "got bad upstream response body"},
      {"batch links rewritten", kBatch, {.body = batch}, 200, batch_want, kNew},
      {"batch gzip rewritten",
       kBatch,
       {.headers = gzip_etag, .body = fakes::Gzip(batch)},
       200,
       batch_want,
       kNew},
      {"batch declared 2 MiB relayed", kBatch, {.body = two_mib}, 200, two_mib, kAsCame},
      {"batch 3 MiB undeclared decoded",
       kBatch,
       {.headers = gzip_etag, .body = fakes::Gzip(three_mib), .declare_length = false},
       200,
       three_mib,
       kNone},
      {"batch 404 relayed encoded",
       kBatch,
       {.status = 404, .headers = gzip_etag, .body = fakes::Gzip(text200)},
       404,
       fakes::Gzip(text200),
       kAsCame,
       true,
       "got bad upstream response status"},
      {"batch cut gzip stream",
       kBatch,
       {.headers = gzip_etag, .body = fakes::Gzip(batch).substr(0, 30)},
       502,
       "",
       kNone,
       false,
       "error reading response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance for each row, so that the request count and the log text below belong to this
    // row alone.
    TandrelInstance t;
    t.vcs().SetAnswer("POST", std::string(c.path), c.answer);
    auto reply = t.served().Do(Post(c.path, R"({"files":["a"]})", {t.Auth("proj")}));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    switch (c.length) {
      case kNew:
        EXPECT_EQ(reply.Get("Content-Length"), std::to_string(c.body.size()));
        break;
      case kNone:
        // A length is optional here, but one that is present must match the bytes received; the
        // service's length for the gzip body would not.
        if (!reply.Get("Content-Length").empty()) {
          EXPECT_EQ(reply.Get("Content-Length"), std::to_string(reply.body.size()));
        }
        break;
      case kAsCame:
        // Compared with the bytes the service sent, which for the 404 row are the gzip stream and
        // not the 200 decoded characters.
        EXPECT_EQ(reply.Get("Content-Length"), std::to_string(c.answer.body.size()));
        break;
    }
    if (c.encoded) {
      EXPECT_EQ(reply.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(reply.Get("Etag"), "\"e1\"");
    } else {
      // This also holds for the rows relayed as they came without encoded set, since their answers
      // carry neither header.
      EXPECT_EQ(reply.Get("Content-Encoding"), "");
      EXPECT_EQ(reply.Get("Etag"), "");
    }
    if (!c.log.empty()) {
      EXPECT_NE(t.Logs().find(c.log), std::string::npos) << t.Logs();
    }
    // Must stop the row on failure, because the next line indexes the first request seen.
    ASSERT_EQ(t.vcs().count(), 1u) << "sent once";
    EXPECT_EQ(t.vcs().seen()[0].body, R"({"files":["a"]})");
  }
}

// The service answers 401 on both routes, and the editor must get that refusal itself. The uploads
// route reads and rewrites such a reply's body to the editor, the batch route relays it, so both
// paths are covered.
TEST(Rewrite, EditorHeadersOnlyGoToTheService) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string authorization;  // what the service sees
  } cases[] = {
      {"without credentials", {}, ""},
      {"with the editor's",
       {"Authorization: Bearer editor-credential"},
       "Bearer editor-credential"},
  };
  for (std::string_view path : {kUploads, kBatch}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      TandrelInstance t;
      t.vcs().SetAnswer("POST", std::string(path),
                        {.status = 401, .body = R"({"message":"unauthorized"})"});
      std::vector<std::string> headers = c.headers;
      headers.push_back("X-Request-Id: rid-1");
      headers.push_back("User-Agent: editor/1");
      headers.push_back("X-Custom: kept");
      auto reply = t.served().Do(Post(path, "{}", headers));
      EXPECT_EQ(reply.status, 401) << "the service's own answer";
      EXPECT_EQ(reply.body, R"({"message":"unauthorized"})");
      ASSERT_EQ(t.vcs().count(), 1u);
      const fakes::Seen seen = t.vcs().seen()[0];
      // In the row without credentials this is the decisive check: any credential that the agent
      // added on its own would make the value non-empty.
      EXPECT_EQ(seen.header.Get("Authorization"), c.authorization);
      EXPECT_EQ(seen.header.Get("X-Request-Id"), "rid-1");
      EXPECT_EQ(seen.header.Get("User-Agent"), "editor/1");
      EXPECT_EQ(seen.header.Get("X-Custom"), "kept");
      EXPECT_EQ(seen.target, std::string(path));
      // The agent's credential must not leak into the log either.
      EXPECT_EQ(t.Logs().find(std::string(testutil::kAgentAuthorization)), std::string::npos);
    }
  }
}

// The service's hop-by-hop headers ("Connection: X-Hop", "X-Hop", "Keep-Alive" on every reply of
// the fake) belong to its connection with the agent, whichever way the reply reaches the editor;
// so do those of storage on the transfer routes.
TEST(Rewrite, HopByHopHeadersStayBehindTable) {
  TandrelInstance t;
  // Stands in for storage. "X-Storage-Hop" is hop-by-hop only because Connection names it, whereas
  // "Keep-Alive" is so by its own name; "X-Kept" is an ordinary header that has to pass.
  fakes::BeastServer hops([](fakes::Exchange& x) {
    x.ReadBody();
    x.Reply(200,
            {{"Connection", "X-Storage-Hop"},
             {"X-Storage-Hop", "1"},
             {"Keep-Alive", "timeout=5"},
             {"X-Kept", "yes"}},
            "object");
  });
  // The links below are built by hand and no rewritten reply introduces their host, so it is made
  // known to the agent here, before the transfer rows use it.
  t.LearnStorage(hops.URL());
  const std::string link = hops.URL() + "/b/proj/o?sig=1";
  // The name is more than a label: the loop picks the route by the prefix "uploads" and the large
  // body by one exact name, so renaming a row can change what it tests. The "download" and
  // "upload" rows fall to the batch path, whose answer they do not use.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"uploads, rewritten", Post(kUploads, "{}"), 200},
      {"uploads, refused by the service", Post(kUploads, "{}"), 401},
      {"uploads, relayed whole", Post(kUploads, "{}"), 200},
      {"batch, rewritten", Post(kBatch, "{}"), 200},
      {"batch, refused and relayed unchanged", Post(kBatch, "{}"), 404},
      {"download",
       Request("GET", "/agent-download-sha256/proj/" + std::string(64, 'a') + "/" +
                          mbase64::EncodeRawURL(link)),
       200},
      {"upload",
       Request("PUT",
               "/agent-upload/proj/" + std::string(32, 'a') + "/" + mbase64::EncodeRawURL(link),
               "agent.test", {"Content-Length: 0"}),
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.name.starts_with("uploads") ? std::string(kUploads) : std::string(kBatch);
    VersionControlFake::Answer answer{.status = c.status, .body = R"({"objects":[]})"};
    // 2 MiB of spaces put the declared length over the 1 MiB limit, which forces the relay path
    // instead of the rewrite.
    if (c.name == "uploads, relayed whole") answer.body = std::string(2 << 20, ' ') + "{}";
    t.vcs().SetAnswer("POST", path, answer);
    auto reply = t.served().Do(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // All the names are checked for every row, whichever server would have sent them.
    for (const char* hop : {"X-Hop", "X-Storage-Hop", "Keep-Alive"}) {
      EXPECT_EQ(reply.Count(hop), 0u) << hop;
    }
  }
  // The loop alone would also pass if every header were dropped, so this confirms that an ordinary
  // one gets through. The id differs from the loop's, so an object kept under that one cannot
  // answer.
  EXPECT_EQ(t.served()
                .Do(Request("GET", "/agent-download-sha256/proj/" + std::string(64, 'b') + "/" +
                                       mbase64::EncodeRawURL(link)))
                .Get("X-Kept"),
            "yes")
      << "end-to-end headers still pass";
}

// The status tells the two kinds of failure apart: 500 when no reply came from the service, 502
// when one came but its gzip header could not be read. An empty body declared as gzip belongs to
// the second kind.
TEST(Rewrite, FailuresOfTheExchange) {
  struct Case {
    std::string name;
    std::string_view path;
    bool close;  // the service drops the connection without a reply
    VersionControlFake::Answer answer;
    int status;
    std::string log;
  } cases[] = {
      {"uploads send failure", kUploads, true, {}, 500, "tandrelClient.Do error"},
      {"batch send failure", kBatch, true, {}, 500, "tandrelClient.Do error"},
      {"uploads gzip header broken",
       kUploads,
       false,
       {.headers = {{"Content-Encoding", "gzip"}, {"X-Agent-Jwt", "reply-secret"}},
        .body = "not gzip at all"},
       502,
       "gzip decoding error"},
      {"batch empty gzip body",
       kBatch,
       false,
       {.headers = {{"Content-Encoding", "gzip"}, {"X-Agent-Jwt", "reply-secret"}}},
       502,
       "gzip decoding error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TandrelInstance t;
    if (c.close) t.vcs().CloseNext();
    t.vcs().SetAnswer("POST", std::string(c.path), c.answer);
    auto reply = t.served().Do(Post(c.path, "{}"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(t.Logs().find(c.log), std::string::npos) << t.Logs();
    // The gzip warning logs the reply's headers, among them the "X-Agent-Jwt" value set in the
    // rows above.
    EXPECT_EQ(t.Logs().find("reply-secret"), std::string::npos) << "reply headers are masked";
    // The mask has to be present too; otherwise the check above would pass just because no headers
    // were logged. Rows with a dropped connection have no reply headers to mask.
    if (!c.close) {
      EXPECT_NE(t.Logs().find("NO-SIR"), std::string::npos);
    }
  }
}

// The links the editor is given take its transfers through the agent into the cache.
TEST(Rewrite, RewrittenLinksCarryTransfersThroughTheCache) {
  TandrelInstance t;
  const std::string upload = "uploaded source file";
  // The digest is the key in signed_urls, so it becomes the id in the agent's link and later the
  // key under which the content is cached.
  const std::string md5 = fakes::FakeMD5Hex(upload);
  const std::string put = t.storage().SignedURL("PUT", "/b/up", UnixNow() + 3600);
  t.vcs().SetAnswer("POST", std::string(kUploads),
                    {.body = R"({"signed_urls":{")" + md5 + R"(":")" + put + R"("}})"});
  auto listed = t.served().Do(Post(kUploads, "{}", {t.Auth("proj")}));
  ASSERT_EQ(listed.status, 200);
  const std::string prefix = R"({"signed_urls":{")" + md5 + R"(":"https://agent.test)";
  // Must hold before the link is cut out below, since the cut relies on the prefix's length.
  ASSERT_TRUE(listed.body.starts_with(prefix)) << listed.body;
  // The prefix ends after the host, so what remains is the path; the 3 characters taken off the
  // end are the closing quote and two braces.
  const std::string link =
      listed.body.substr(prefix.size(), listed.body.size() - prefix.size() - 3);
  auto stored =
      t.served().Do("PUT " + link + " HTTP/1.1\r\nHost: agent.test\r\nContent-Length: " +
                    std::to_string(upload.size()) + "\r\nConnection: close\r\n\r\n" + upload);
  EXPECT_EQ(stored.status, 200);
  // One PUT to the agent has to reach both places: storage, at the path that was signed, and the
  // project's cache.
  EXPECT_EQ(t.storage().Get("/b/up")->content, upload);
  EXPECT_EQ(t.Cached("proj", md5), upload);

  const std::string object = "large file content";
  const std::string sha = fakes::FakeSHA256Hex(object);
  // Stored under "/b/proj/" so that the signed link has the project as its fifth part; a path like
  // the "/b/up" used above would not be rewritten in a batch reply.
  t.storage().PutObject("/b/proj/" + sha, object);
  const std::string get = t.storage().SignedURL("GET", "/b/proj/" + sha, UnixNow() + 3600);
  t.vcs().SetAnswer(
      "POST", std::string(kBatch),
      {.body = R"({"objects":[{"actions":{"download":{"href":")" + get + R"("}}}]})"});
  auto batch = t.served().Do(Post(kBatch, "{}", {t.Auth("proj")}));
  ASSERT_EQ(batch.status, 200);
  const std::string want = Agent("agent-download-sha256", sha, get);
  // A plain text search is enough, as the link holds no character that the JSON writer escapes.
  ASSERT_NE(batch.body.find(want), std::string::npos) << batch.body;
  // The origin is cut off because the request line takes only the path.
  auto fetched = t.served().Do(Request("GET", want.substr(std::string("https://agent.test").size()),
                                       "agent.test", {t.Auth("proj")}));
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, object);
  // The download must leave a copy in the cache besides answering the editor.
  EXPECT_EQ(t.Cached("proj", sha), object);
}

}  // namespace
}  // namespace vellicor::httpservice
