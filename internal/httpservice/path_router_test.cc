/*
 * Checks the route table with whole requests, and pattern errors and CleanPath with direct calls.
 * The fixture's handlers write their own method, pattern and parameters to the body, so a body
 * shows which route won and what it took. Serve runs one request and returns the recorded answer.
 * gtest builds a new fixture for each test, so changes to router_ and options_calls_ do not carry
 * over.
 */
#include "internal/httpservice/path_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/mhttp/test_util.h"

namespace vellicor::httpservice {
namespace {

using mhttp::testutil::RecordingWriter;

// A table like the service's: the handler answers 200 with its name and its parameters.
class PathRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /api/config has two methods so that an Allow list can hold more than one; the two /p routes
    // compete for the same path, and /agent-upload mixes parameters with a catch-all.
    for (auto [method, pattern] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/config"},
             {"POST", "/api/config"},
             {"GET", "/metrics"},
             {"GET", "/dashboard/*filepath"},
             {"GET", "/api/v1/projects/:project_id/get_token"},
             {"GET", "/p/:id/raw"},
             {"GET", "/p/static/raw"},
             {"PUT", "/agent-upload/:project_id/:md5/*original_url"},
         }) {
      // The returned error tests true on failure, so ASSERT_FALSE means the route was added. A
      // fatal failure here keeps the test body from running.
      ASSERT_FALSE(router_.Handle(method, pattern, Named(method + " " + pattern)));
    }
    router_.global_options = [this](mhttp::ResponseWriter& w, mhttp::Request&, const Params&) {
      options_calls_++;
      w.WriteHeader(204);
    };
    router_.location_base = [](const mhttp::Request&) { return std::string("http://agent:8080"); };
  }

  // The name is captured by value, since the handler lives on in the router after this call.
  static Handle Named(std::string name) {
    return [name](mhttp::ResponseWriter& w, mhttp::Request&, const Params& ps) {
      std::string text = name;
      for (const Param& p : ps.list()) text += " " + p.key + "=" + p.value;
      w.WriteHeader(200);
      w.WriteString(text);
    };
  }

  // The path is passed still percent-encoded, as the router decodes it, and the query without its
  // "?".
  RecordingWriter Serve(std::string method, std::string path, std::string query = "") {
    mhttp::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    RecordingWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  PathRouter router_;
  int options_calls_ = 0;
};

// Some cases need several steps. "/x/../Metrics" is cleaned to "/Metrics" and then folded to
// "/metrics". In "/API/v1/Projects/P1/GET_TOKEN" only the literal segments take the route's
// spelling, so P1 stays as sent.
TEST_F(PathRouterTest, PathRouterMatchesAndRedirects) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string body_or_location;  // the body for 200, else the Location header
  } cases[] = {
      {"GET", "/api/config", "", 200, "GET /api/config"},
      {"POST", "/api/config", "", 200, "POST /api/config"},
      {"GET", "/dashboard/", "", 200, "GET /dashboard/*filepath filepath=/"},
      {"GET", "/dashboard/js/app.js", "", 200, "GET /dashboard/*filepath filepath=/js/app.js"},
      {"GET", "/dash%62oard/a%20b", "", 200, "GET /dashboard/*filepath filepath=/a b"},
      {"GET", "/api/v1/projects/P1/get_token", "", 200,
       "GET /api/v1/projects/:project_id/get_token project_id=P1"},
      // A literal segment wins over a parameter; the parameter takes the rest.
      {"GET", "/p/static/raw", "", 200, "GET /p/static/raw"},
      {"GET", "/p/x7/raw", "", 200, "GET /p/:id/raw id=x7"},
      {"PUT", "/agent-upload/p/abc/https://h/o", "", 200,
       "PUT /agent-upload/:project_id/:md5/*original_url project_id=p md5=abc "
       "original_url=/https://h/o"},
      // Trailing slash added or removed, with the query kept.
      {"GET", "/api/config/", "", 301, "http://agent:8080/api/config"},
      {"GET", "/metrics/", "a=1&b=2", 301, "http://agent:8080/metrics?a=1&b=2"},
      {"GET", "/dashboard", "", 301, "http://agent:8080/dashboard/"},
      {"POST", "/api/config/", "", 307, "http://agent:8080/api/config"},
      // Letter case and dot segments; parameter values keep their own case.
      {"POST", "/API/CONFIG", "", 307, "http://agent:8080/api/config"},
      {"GET", "/API/v1/Projects/P1/GET_TOKEN", "", 301,
       "http://agent:8080/api/v1/projects/P1/get_token"},
      {"GET", "/x/../Metrics", "", 301, "http://agent:8080/metrics"},
      {"GET", "/API/CONFIG/", "", 301, "http://agent:8080/api/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingWriter w = Serve(c.method, c.path, c.query);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.body_or_location);
    } else {
      EXPECT_EQ(w.header.Get("Location"), c.body_or_location);
    }
  }
}

// The CONNECT case asks for "/api/config/" because "/api/config" has GET and POST routes and would
// give 405. In "/api/v1/projects//get_token", cleaning leaves "/api/v1/projects/get_token", where
// get_token fills :project_id and the last segment is missing, so no redirect follows either.
TEST_F(PathRouterTest, PathRouterRefusesWrongMethodsAndUnknownPaths) {
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/metrics", 405, "GET, OPTIONS"},
      {"DELETE", "/api/config", 405, "GET, OPTIONS, POST"},
      {"GET", "/nothing/here", 404, ""},
      // CONNECT and "/" are never redirected.
      {"CONNECT", "/api/config/", 404, ""},
      {"GET", "/", 404, ""},
      // An empty parameter segment matches nothing.
      {"GET", "/api/v1/projects//get_token", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RecordingWriter w = Serve(c.method, c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header.Get("Allow"), c.allow);
    EXPECT_TRUE(w.header.Get("Location").empty());
  }
  EXPECT_EQ(Serve("GET", "/nothing").body, "404 page not found\n");
  EXPECT_EQ(Serve("POST", "/metrics").body, "Method Not Allowed\n");
}

TEST_F(PathRouterTest, PathRouterAnswersOptionsWithAllowThenTheGlobalHandler) {
  RecordingWriter w = Serve("OPTIONS", "/api/config");
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.header.Get("Allow"), "GET, OPTIONS, POST");
  EXPECT_EQ(options_calls_, 1);

  // PUT joins the list because "*" counts the methods of all routes, not those of one path.
  w = Serve("OPTIONS", "*");
  EXPECT_EQ(w.header.Get("Allow"), "GET, OPTIONS, POST, PUT");

  // A path without routes is not found, and the global handler does not run.
  w = Serve("OPTIONS", "/nothing");
  EXPECT_EQ(w.status, 404);
  // One call each from the first two requests and none from the third.
  EXPECT_EQ(options_calls_, 2);
}

TEST_F(PathRouterTest, PathRouterWithoutMethodNotAllowedHandsEverythingUnmatchedOn) {
  router_.handle_method_not_allowed = false;
  router_.not_found = Named("no match");
  // By default this request gets a 405 with Allow. The body has nothing after the name, which also
  // shows that not_found receives no parameters.
  EXPECT_EQ(Serve("POST", "/metrics").body, "no match");
  EXPECT_EQ(Serve("GET", "/nothing").body, "no match");
  // Redirects still come first.
  EXPECT_EQ(Serve("GET", "/metrics/").status, 301);
}

TEST(PathRouter, PathRouterRefusesBadPatterns) {
  const Handle h = [](mhttp::ResponseWriter&, mhttp::Request&, const Params&) {};
  PathRouter r;
  ASSERT_FALSE(r.Handle("GET", "/a/:id", h));
  ASSERT_FALSE(r.Handle("GET", "/files/*path", h));
  for (const char* bad :
       {"a/b", "", "/a/:", "/b/*", "/c/*rest/more", "/a/:other", "/a/:id", "/files/*other"}) {
    EXPECT_TRUE(r.Handle("GET", bad, h)) << bad;
  }
  // The same pattern under another method is a route of its own.
  EXPECT_FALSE(r.Handle("POST", "/a/:id", h));
}

// In "/a/b/../../.." the third ".." finds nothing left to remove, so the result is "/" and not an
// error.
TEST(PathRouter, PathRouterCleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"/", "/"},      {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a/"}, {"/../a", "/a"}, {"a/b", "/a/b"},    {"/a/b/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellicor::httpservice
