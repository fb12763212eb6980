// The dashboard file route through the whole service: the built-in files, files on disk in the
// persist directory's "dashboard" folder, and the static-file rules over both.
#include "internal/httpservice/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dashboardembed/fs.h"
#include "internal/httpservice/admin_test_util.h"
#include "internal/httpservice/layered_fs.h"

namespace vellicor::httpservice {
namespace {

using testutil::Dashboard;
using testutil::DashboardOptions;
using testutil::RawReply;
using testutil::Request;

// Reads a built-in file directly, without the service, so that tests can compare served bytes with
// their source. Unpack has to have run, which SetUp sees to.
std::string BuiltIn(const std::string& name) {
  auto f = dashboardembed::HTTP.Open(name);
  EXPECT_TRUE(f) << name;
  // EXPECT_TRUE does not stop the test, so this return keeps a failed open from being dereferenced
  // below.
  if (!f) return {};
  std::string out(static_cast<size_t>((*f)->Stat()->size), '\0');
  auto n = (*f)->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
  EXPECT_EQ(*n, out.size());
  return out;
}

// Unpacks the built-in files before each test and notes the time just before, for the test that
// checks their modification time.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cut to whole seconds because Last-Modified carries no finer time.
    before_unpack_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Unpack returns an error, so a false value is success; a failure ends the test here.
    ASSERT_FALSE(dashboardembed::Unpack());
  }
  // Sends one GET through the running service and returns the reply as it came; redirects are not
  // followed, so tests can check their status and location.
  RawReply Get(Dashboard& d, const std::string& target, std::vector<std::string> headers = {}) {
    return d.Do(Request("GET", target, "agent.test", headers));
  }
  std::chrono::system_clock::time_point before_unpack_;
};

// Covers the choice between file, index page, listing, redirect and miss in one table; the last
// row checks the redirect from the service's root to the dashboard.
TEST_F(StaticFiles, BuiltInPagesRedirectsListingsAndMisses) {
  Dashboard d;
  const std::string index = BuiltIn("index.html");
  struct Case {
    std::string target;
    int status;
    std::string location;  // expected "Location", "" for none
    std::string body_has;  // a piece of the body
  } cases[] = {
      {"/dashboard/", 200, "", index},
      {"/dashboard/index.html", 301, "./", ""},
      {"/dashboard/index.html?x=1", 301, "./?x=1", ""},
      {"/dashboard/static", 301, "static/", ""},
      {"/dashboard/static/js/main.js/", 301, "../main.js", ""},
      {"/dashboard/static/", 200, "", "<a href=\"css/\">css/</a>\n<a href=\"js/\">js/</a>\n"},
      {"/dashboard/static/index.html", 301, "./", ""},
      {"/dashboard/nosuch.js", 404, "", "404 page not found"},
      {"/dashboard/static/js/nosuch.js", 404, "", ""},
      {"/", 302, "/dashboard/", ""},
  };
  for (const Case& c : cases) {
    RawReply r = Get(d, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Get("Location"), c.location) << c.target;
    // An empty `body_has` is found in any body, so those rows check only status and location.
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target << ": " << r.body;
  }
  // The table only looks for a piece of the body; this makes sure that nothing surrounds the index
  // page.
  EXPECT_EQ(Get(d, "/dashboard/").body, index);
}

// Checks the type by extension and also that body and Content-Length match the unpacked file
// exactly.
TEST_F(StaticFiles, ContentTypesFollowTheExtension) {
  Dashboard d;
  struct Case {
    std::string name;
    std::string type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"static/css/main.css", "text/css; charset=utf-8"},
      {"static/js/main.js", "text/javascript; charset=utf-8"},
      {"manifest.json", "application/json"},
      {"favicon.png", "image/png"},
      {"test_logs_file.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // index.html itself redirects; its directory serves it.
    const std::string target = c.name == "index.html" ? "/dashboard/" : "/dashboard/" + c.name;
    RawReply r = Get(d, target);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.body, BuiltIn(c.name)) << c.name;
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size())) << c.name;
  }
  // Extensions are matched without regard to case.
  EXPECT_EQ(ContentTypeByExtension("a.PNG"), "image/png");
  // The dot here lies in the directory part, so the file itself has no extension.
  EXPECT_EQ(ContentTypeByExtension("dir.js/file"), "");
}

TEST_F(StaticFiles, BuiltInFilesAreModifiedWhenTheyWereUnpacked) {
  Dashboard d;
  RawReply r = Get(d, "/dashboard/static/js/main.js");
  auto at = ParseHTTPDate(r.Get("Last-Modified"));
  // Stops on an unreadable date, since `at` is dereferenced below.
  ASSERT_TRUE(at) << r.Get("Last-Modified");
  EXPECT_LE(*at, std::chrono::system_clock::now());
  // The first test to unpack sets the time; every test's start comes after it or with it.
  EXPECT_LE(*at, before_unpack_ + std::chrono::seconds(1));
  // The lower bound is loose because an earlier test in the same process may have unpacked the
  // files well before this one started.
  EXPECT_GT(*at, before_unpack_ - std::chrono::hours(1));
}

// Goes through the life of an override: present at the start, added while the service runs, then
// removed again. Each step shows in the next request, without a restart.
TEST_F(StaticFiles, DiskFilesWinOverBuiltInsAndChangeAtOnce) {
  Dashboard d(DashboardOptions{.files = {{"dashboard/index.html", "<p>operator's page</p>"}}});
  EXPECT_EQ(Get(d, "/dashboard/").body, "<p>operator's page</p>");
  // The scripts still come from the built-in copies.
  EXPECT_EQ(Get(d, "/dashboard/static/js/main.js").body, BuiltIn("static/js/main.js"));
  d.dir().Write("dashboard/static/js/main.js", "// replaced");
  EXPECT_EQ(Get(d, "/dashboard/static/js/main.js").body, "// replaced");
  // With the disk copy gone, the built-in one has to show again.
  std::filesystem::remove(d.dir() / "dashboard/static/js/main.js");
  EXPECT_EQ(Get(d, "/dashboard/static/js/main.js").body, BuiltIn("static/js/main.js"));
  // A directory on disk without an index page is listed, names escaped in the links.
  d.dir().Write("dashboard/extra/a b.txt", "x");
  // Gives the listing a subdirectory as well, which has to appear with a trailing slash in both
  // link and text.
  d.dir().Write("dashboard/extra/sub/c.txt", "x");
  RawReply listing = Get(d, "/dashboard/extra/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"a%20b.txt\">a b.txt</a>\n<a href=\"sub/\">sub/</a>\n"),
            std::string::npos)
      << listing.body;
}

// Plants files whose names really contain backslashes, so "..%5Csecret.txt" would find an existing
// file if the name were tried on disk. The 404 therefore shows that the name is refused, not that
// the file is missing.
TEST_F(StaticFiles, NamesThatCouldLeaveTheDashboardFolderNeverReachTheDisk) {
  const std::string sentinel = "sentinel outside the dashboard folder";
  Dashboard d(DashboardOptions{.files = {{"secret.txt", sentinel},
                                         {"dashboard/..\\secret.txt", sentinel},
                                         {"dashboard/inner/..\\..\\secret.txt", sentinel}}});
  struct Case {
    std::string target;
    int status;  // 0: any status but 200
  } cases[] = {
      {"/dashboard/..%5Csecret.txt", 404},
      {"/dashboard/..%5C..%5Csecret.txt", 404},
      {"/dashboard/inner/..%5C..%5Csecret.txt", 404},
      {"/dashboard/..%2Fsecret.txt", 0},
      {"/dashboard/static/..%2F..%2Fsecret.txt", 0},
      {"/dashboard/%2e%2e/secret.txt", 0},
  };
  // The body is checked for the sentinel in every row, whatever the status, so an error page or a
  // redirect may not carry it either.
  for (const Case& c : cases) {
    RawReply r = Get(d, c.target);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << c.target;
    } else {
      EXPECT_NE(r.status, 200) << c.target;
    }
    EXPECT_EQ(r.body.find(sentinel), std::string::npos) << c.target << ": " << r.body;
  }
  // A ".." element is refused even though this path would clean to "/b", inside the folder.
  EXPECT_EQ(LocalFileName("/p/dashboard", "/a/../b"), std::nullopt);
  EXPECT_EQ(LocalFileName("/p/dashboard", "/..\\b"), std::nullopt);
  // The explicit length 4 keeps the NUL byte and the "b" after it; a plain literal would end at
  // the NUL.
  EXPECT_EQ(LocalFileName("/p/dashboard", std::string_view("/a\0b", 4)), std::nullopt);
  // Doubled slashes, "." elements and a trailing slash are dropped, not refused.
  EXPECT_EQ(LocalFileName("/p/dashboard", "//a/./b/"), "/p/dashboard/a/b");
  EXPECT_EQ(LocalFileName("/p/dashboard", "/"), "/p/dashboard");
}

// No link under the dashboard folder leads anywhere, whatever it points at: it answers as a
// missing file would (the built-in file of its name, else 404), and listings leave it out.
TEST_F(StaticFiles, SymbolicLinksAreNeverFollowedTable) {
  const std::string sentinel = "root:x:0:0:sentinel";
  Dashboard d(DashboardOptions{.files = {{"outside/passwd", sentinel},
                                         {"outside/deeper/passwd", sentinel},
                                         {"dashboard/real/own.txt", "own file"},
                                         {"dashboard/kept.txt", "kept"}}});
  namespace fs = std::filesystem;
  const fs::path dash = d.dir() / "dashboard";
  // The targets exist, so a 404 below comes from the link being refused and not from a dangling
  // one.
  fs::create_directory_symlink(d.dir() / "outside", dash / "etclink");
  fs::create_symlink(d.dir() / "outside/passwd", dash / "filelink.txt");
  // Here the last element is a real file and only a directory on the way is a link, so a check of
  // the last element alone would miss it.
  fs::create_directory_symlink(d.dir() / "outside", dash / "real/mid");
  // Points inside the folder on purpose: being a link is enough to be refused, wherever it leads.
  fs::create_symlink(dash / "kept.txt", dash / "inlink.txt");
  // Shares its name with a built-in file, so the request for the directory has to fall back to the
  // built-in page.
  fs::create_symlink(d.dir() / "outside/passwd", dash / "index.html");
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;  // "" for any
  } cases[] = {
      {"file link", "/dashboard/filelink.txt", 404, ""},
      {"directory link, a file through it", "/dashboard/etclink/passwd", 404, ""},
      {"directory link, its listing", "/dashboard/etclink/", 404, ""},
      {"link in a middle component", "/dashboard/real/mid/deeper/passwd", 404, ""},
      {"link to a file inside the folder", "/dashboard/inlink.txt", 404, ""},
      {"link in place of a built-in file", "/dashboard/", 200, BuiltIn("index.html")},
      {"a real file beside the links", "/dashboard/real/own.txt", 200, "own file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply r = Get(d, c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Holds for the 200 rows too, so content from outside cannot slip in beside the expected body.
    EXPECT_EQ(r.body.find("sentinel"), std::string::npos) << r.body;
  }
  RawReply listing = Get(d, "/dashboard/real/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("own.txt"), std::string::npos) << listing.body;
  // The link "mid" is left out, while the real file next to it is listed.
  EXPECT_EQ(listing.body.find("mid"), std::string::npos) << listing.body;
}

// The file has 20 bytes at positions 0 to 19, and the letters make each expected slice easy to
// check: "a" stands at 10 and "j" at 19.
TEST_F(StaticFiles, RangesOfOneFile) {
  Dashboard d(DashboardOptions{.files = {{"dashboard/r.txt", "0123456789abcdefghij"}}});
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=-100", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes= 3-3 ", 206, "3", "bytes 3-3/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=20-30, 40-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"bytes=x-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-19,0-19", 200, "0123456789abcdefghij", ""},  // more than the file: all of it
      {"bytes=30-, 2-3", 206, "23", "bytes 2-3/20"},         // a miss beside a hit is dropped
  };
  for (const Case& c : cases) {
    RawReply r = Get(d, "/dashboard/r.txt", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // An empty expectation means no Content-Range, as for whole files and malformed headers; a 416
    // for ranges past the end still names the size.
    EXPECT_EQ(r.Get("Content-Range"), c.content_range) << c.range;
  }
  EXPECT_EQ(Get(d, "/dashboard/r.txt").Get("Accept-Ranges"), "bytes");
}

// Uses one range from the front and one counted from the end: "-3" of 20 bytes becomes 17-19.
TEST_F(StaticFiles, SeveralRangesAnswerAsOneMultipartBody) {
  Dashboard d(DashboardOptions{.files = {{"dashboard/r.txt", "0123456789abcdefghij"}}});
  RawReply r = Get(d, "/dashboard/r.txt", {"Range: bytes=0-1,-3"});
  ASSERT_EQ(r.status, 206);
  const std::string type = r.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is random for each reply, so it is taken from the header and used to build the
  // expected body.
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n01\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 17-19/20\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\nhij\r\n--" +
                        b + "--\r\n");
  // The length is worked out before the body is sent, so it has to agree with the bytes: heads of
  // 136 and 140, data of 2 and 3, and a tail of 68 make 349.
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
}

// Places dates just before, at and just after the file's own time. The last row combines a range
// with a current copy and expects the 304 to win.
TEST_F(StaticFiles, ConditionalRequests) {
  Dashboard d(DashboardOptions{.files = {{"dashboard/r.txt", "0123456789"}}});
  const std::string last = Get(d, "/dashboard/r.txt").Get("Last-Modified");
  auto at = ParseHTTPDate(last);
  ASSERT_TRUE(at) << last;
  // One second is the smallest step an HTTP date can express, so these two are the nearest dates
  // on either side.
  const std::string earlier = HTTPDate(*at - std::chrono::seconds(1));
  const std::string later = HTTPDate(*at + std::chrono::seconds(1));
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {{"If-Modified-Since: " + last}, 304, ""},
      {{"If-Modified-Since: " + later}, 304, ""},
      {{"If-Modified-Since: " + earlier}, 200, "0123456789"},
      {{"If-Modified-Since: not a date"}, 200, "0123456789"},
      {{"If-Unmodified-Since: " + earlier}, 412, ""},
      {{"If-Unmodified-Since: " + last}, 200, "0123456789"},
      {{"Range: bytes=2-3", "If-Range: " + last}, 206, "23"},
      {{"Range: bytes=2-3", "If-Range: " + earlier}, 200, "0123456789"},
      {{"Range: bytes=2-3", "If-Range: \"some-etag\""}, 200, "0123456789"},
      {{"Range: bytes=2-3", "If-Modified-Since: " + last}, 304, ""},
  };
  for (const Case& c : cases) {
    RawReply r = Get(d, "/dashboard/r.txt", c.headers);
    // The first header alone labels a failure, so rows that begin with the same Range share a
    // label.
    EXPECT_EQ(r.status, c.status) << c.headers[0];
    EXPECT_EQ(r.body, c.body) << c.headers[0];
  }
  // Built-in files and directories answer 304 as well.
  const std::string built_in = Get(d, "/dashboard/static/").Get("Last-Modified");
  // A listing is conditional on the directory's own modification time, not on a file in it.
  EXPECT_EQ(Get(d, "/dashboard/static/", {"If-Modified-Since: " + built_in}).status, 304);
}

// One instant is written once and read from all three forms, which have to give the same time.
TEST(HTTPDate, ReadsTheThreeFormsAndWritesTheFirst) {
  const auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05
  EXPECT_EQ(HTTPDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  for (const char* form : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                           "Mon Jan  2 15:04:05 2006"}) {
    EXPECT_EQ(ParseHTTPDate(form), t) << form;
  }
  // The date itself is valid; only the text left over after "GMT" makes it fail.
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT trailing"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate(""), std::nullopt);
}

}  // namespace
}  // namespace vellicor::httpservice
