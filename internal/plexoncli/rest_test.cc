/*
 * Tests the request builder, URL joining, JSON marshalling and the client. The first three are
 * checked on values alone, while the client tests send requests to an HTTP fake and check both the
 * outcome and what the fake saw. ClientFor links the two by pointing a client at the fake's
 * address. A Result is true on success but an Error is true on failure, so ASSERT_FALSE around a
 * call that returns an Error means that the call must succeed.
 */
#include "internal/plexoncli/rest.h"

#include <gtest/gtest.h>

#include "pkg/mio/bytes_reader.h"
#include "tests/fakes/http_fake.h"

namespace vellicor::plexoncli {
namespace {

// Collects output across calls, so a test sees the same text however Encode splits its writes.
class StringWriter : public mio::Writer {
 public:
  merrors::Result<size_t> Write(std::span<const uint8_t> buf) override {
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string text;
};

TEST(PlexoncliRestTest, BuilderReportsTheFirstError) {
  struct Case {
    std::string name;
    std::function<void(RequestBuilder&)> steps;
    std::string error;
  } cases[] = {
      {"no method", [](RequestBuilder& b) { b.URL("http://h/x"); },
       "Missing method for HTTP request"},
      {"no url", [](RequestBuilder& b) { b.Method("POST"); }, "Missing url for HTTP request"},
      {"GET with a body", [](RequestBuilder& b) { b.Method("GET").URL("http://h/").Body("x"); },
       "The HTTP method 'GET' does not support a body"},
      {"DELETE with a body",
       [](RequestBuilder& b) { b.Method("DELETE").URL("http://h/").Body("x"); },
       "The HTTP method 'DELETE' does not support a body"},
      // Once failed, later steps cannot mend the builder.
      {"error kept", [](RequestBuilder& b) { b.Body("x").Method("POST").URL("http://h/"); },
       "The HTTP method '' does not support a body"},
      {"modify fails",
       [](RequestBuilder& b) {
         b.Method("POST").URL("http://h/").Modify([](mhttp::Request&) {
           return merrors::New("refused");
         });
       },
       "refused"},
  };
  for (const auto& c : cases) {
    RequestBuilder b;
    c.steps(b);
    // The steps return the builder for chaining, so a failure in one of them is kept inside it and
    // comes out only here.
    auto req = b.Build();
    ASSERT_FALSE(req) << c.name;
    EXPECT_EQ(req.error().Text(), c.error) << c.name;
  }
}

TEST(PlexoncliRestTest, BuilderSetsHeadersBodyAndURLPattern) {
  RequestBuilder b;
  // Method comes before Body because Body checks the method already set; with none set it fails,
  // as the "error kept" case shows.
  b.Method("PATCH")
      .URL("http://h/orgs/{}/items/{}", "o1", 7)
      .Header("x-one", "1")
      .Header("X-Two", "2")
      .Header("x-two", "")
      .Header("", "ignored")
      .Body("payload")
      .Modify([](mhttp::Request& r) {
        r.header.Set("X-Modified", "yes");
        return merrors::Error();
      });
  auto req = b.Build();
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->method, "PATCH");
  EXPECT_EQ(mhttp::RequestURL(*req), "http://h/orgs/o1/items/7");
  EXPECT_EQ(req->header.Get("X-One"), "1");
  // The later empty value removed the header, and the name matched in spite of its case.
  EXPECT_FALSE(req->header.Has("X-Two"));
  EXPECT_EQ(req->header.Get("X-Modified"), "yes");
  EXPECT_EQ(req->header.size(), 2u);
  EXPECT_EQ(req->content_length, 7);
  EXPECT_EQ(ReaderToString(req->body.get()), "payload");
}

TEST(PlexoncliRestTest, JoinURLUsesOneSlash) {
  // Only slashes where the two parts meet are trimmed: three at the end of base and two at the
  // start of uri become one. An empty part adds no slash, and with an empty uri the base loses its
  // trailing one.
  struct Case {
    std::string base, uri, want;
  } cases[] = {
      {"https://h/", "v1/events", "https://h/v1/events"},
      {"https://h///", "//v1/events", "https://h/v1/events"},
      {"https://h/base", "v1/events", "https://h/base/v1/events"},
      {"", "v1/events", "v1/events"},
      {"https://h/", "", "https://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.base, c.uri), c.want) << c.base << c.uri;
}

TEST(PlexoncliRestTest, MarshalLeavesHTMLCharactersAndEncodeEscapesThem) {
  // The keys are given as b, a but come out as a, b, since nlohmann::json keeps object keys
  // sorted.
  const nlohmann::json v = {{"b", "<&>"}, {"a", 1}};
  JSONByteMarshaler m;
  auto marshalled = m.Marshal(v);
  ASSERT_TRUE(marshalled);
  EXPECT_EQ(*marshalled, "{\"a\":1,\"b\":\"<&>\"}\n");
  StringWriter w;
  ASSERT_FALSE(m.Encode(w, v));
  EXPECT_EQ(w.text, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");

  // Decode takes the first value; text after it is no error.
  mio::BytesReader two("{\"x\":1} {\"y\":2}");
  nlohmann::json first;
  ASSERT_FALSE(m.Decode(two, first));
  EXPECT_EQ(first, nlohmann::json({{"x", 1}}));
  nlohmann::json bad;
  EXPECT_TRUE(m.Unmarshal("{\"x\":", bad));
}

// The base ends in a slash, and the tests' URIs come with a leading slash ("/items") or without
// one ("s503"); both must land directly under /api/.
RestClient ClientFor(const fakes::HTTPFake& fake) {
  RestClient c;
  c.HTTPClient.client = std::make_shared<mhttp::HttpClient>(std::make_shared<mhttp::Transport>());
  c.URL = fake.URL() + "/api/";
  return c;
}

TEST(PlexoncliRestTest, PostMarshalsValuesAndDecodesTheReply) {
  fakes::HTTPFake fake;
  fake.Route("POST", "/api/items", fakes::Reply{.status = 201, .body = R"({"id":"n1"})"});
  RestClient client = ClientFor(fake);
  client.Headers.Set("X-Client", "c");
  client.Headers.Set("X-Both", "client");
  ClientRequest req;
  req.URI = "/items";
  req.Headers.Set("X-Both", "request");
  req.Body = nlohmann::json{{"name", "<a>"}};
  nlohmann::json reply;
  ASSERT_FALSE(client.Post(&req, &reply));
  EXPECT_EQ(reply, nlohmann::json({{"id", "n1"}}));

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The client sends the form that Marshal gives, not Encode's: the angle brackets are unescaped
  // and a newline ends the text.
  EXPECT_EQ(seen[0].body, "{\"name\":\"<a>\"}\n");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("X-Client"), "c");
  EXPECT_EQ(seen[0].header.Get("X-Both"), "request");

  EXPECT_EQ(client.Post(nullptr, nullptr).Text(), "unable to dispatch nil post request");
}

TEST(PlexoncliRestTest, PostFailsOnErrorStatusesWithTheBody) {
  fakes::HTTPFake fake;
  RestClient client = ClientFor(fake);
  // An empty error means that the post must succeed. The 404 row shows that an empty reply body
  // still leaves the separator in the message, and the 200 row that a body is ignored when no
  // reply value is wanted.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {503, "busy", "Request Error 503 - busy"},
      {400, "bad line 2", "Request Error 400 - bad line 2"},
      {404, "", "Request Error 404 - "},
      {204, "", ""},
      {200, "ignored", ""},
  };
  for (const auto& c : cases) {
    const std::string path = "/api/s" + std::to_string(c.status);
    fake.Route("POST", path, fakes::Reply{.status = c.status, .body = c.body});
    ClientRequest req;
    // Drops the five characters of "/api/", which the client's base URL supplies again:
    // "/api/s503" gives "s503".
    req.URI = path.substr(5);
    req.Body = RawBody{"raw"};
    const merrors::Error err = client.Post(&req, nullptr);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.status;
  }
}

}  // namespace
}  // namespace vellicor::plexoncli
