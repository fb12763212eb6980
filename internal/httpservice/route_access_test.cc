#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/httpservice/admin_test_util.h"
#include "internal/localaccounts/accounts.h"

namespace vellicor::httpservice {
namespace {

using testutil::BasicAuth;
using testutil::Bcrypt;
using testutil::Dashboard;
using testutil::RawReply;
using testutil::RequestWithBody;

// A path of the pattern: every parameter filled in.
std::string PathOf(const std::string& pattern) {
  std::string out;
  size_t at = 0;
  while (at < pattern.size()) {
    const size_t end = std::min(pattern.find('/', at + 1), pattern.size());
    const std::string segment = pattern.substr(at, end - at);
    out += segment.starts_with("/:") ? "/p" : segment.starts_with("/*") ? "/x/y" : segment;
    at = end;
  }
  return out;
}

bool Challenged(const RawReply& r) {
  return r.status == 401 &&
         r.Get("WWW-Authenticate") == R"(Basic realm="Vellicor Dashboard Login")";
}

bool RefusedAsCrossOrigin(const RawReply& r) {
  return r.status == 403 && r.body.find("may not change this agent") != std::string::npos;
}

// Every row of the TLS instance with all its routes on (a test build with local accounts and
// tandrel on), asked without credentials, with a dashboard login, and with that login from a
// page of another site: each answer is what the row's rule says.
TEST(Standard, RouteTableAppliesEveryRowsAccessRule) {
  localaccounts::Accounts local;
  local.Set("tool", Bcrypt("tool-pw"));
  // Room for more signals than the one expected, so that a wrongly admitted restart is counted
  // rather than left waiting.
  rollcall::SignalChan master(4);
  Dashboard d({.settings =
                   [](config::Config& s) {
                     s.DashboardPassword = Bcrypt("pw");
                     s.TandrelEnabled = true;
                   },
               .service =
                   [&](Config& sc) {
                     sc.Scheme = "https";
                     sc.TestBuild = true;
                     sc.MasterShutdownChan = master;
                   },
               .files = {{"accounts.cfg", localaccounts::Encode(local)},
                         {"log/" + std::string(product::ProductSlug()) + ".log", "a line\n"}}});
  const std::vector<Route>& routes = d.served().service().routes();

  // The rows that ask for a login; every other row is open.
  const std::map<std::string, Access> guarded = {
      {"POST /restart", Access::kDashboardLoginSameOrigin},
      {"GET /restart", Access::kDashboardLogin},
      {"GET /api/config", Access::kDashboardLogin},
      {"POST /api/config", Access::kDashboardLoginSameOrigin},
      {"GET /api/logs", Access::kDashboardLogin},
  };
  size_t seen_guarded = 0;
  for (const Route& row : routes) {
    const std::string name = row.method + " " + row.path;
    SCOPED_TRACE(name);
    auto it = guarded.find(name);
    EXPECT_EQ(row.access, it == guarded.end() ? Access::kOpen : it->second);
    if (it != guarded.end()) ++seen_guarded;

    const std::string path = PathOf(row.path);
    const std::string body = row.method == "GET" ? "" : "{}";
    auto ask = [&](std::vector<std::string> headers) {
      return d.Do(RequestWithBody(row.method, path, headers, body));
    };
    const RawReply anonymous = ask({});
    const RawReply logged_in = ask({BasicAuth("admin", "pw")});
    const RawReply elsewhere = ask({BasicAuth("admin", "pw"), "Origin: https://elsewhere.example"});

    if (row.access == Access::kOpen) {
      EXPECT_FALSE(Challenged(anonymous)) << anonymous.status << " " << anonymous.body;
    } else {
      EXPECT_TRUE(Challenged(anonymous)) << anonymous.status << " " << anonymous.body;
    }
    EXPECT_FALSE(Challenged(logged_in)) << logged_in.status << " " << logged_in.body;
    EXPECT_FALSE(RefusedAsCrossOrigin(logged_in)) << logged_in.body;
    if (row.access == Access::kDashboardLoginSameOrigin) {
      EXPECT_TRUE(RefusedAsCrossOrigin(elsewhere)) << elsewhere.status << " " << elsewhere.body;
    } else {
      EXPECT_FALSE(RefusedAsCrossOrigin(elsewhere)) << elsewhere.status << " " << elsewhere.body;
    }
    if (row.access != Access::kOpen) {
      // Admitted, the handler answered: neither a refusal nor a failure to read the settings.
      EXPECT_LT(logged_in.status, 400) << logged_in.body;
    }
  }
  EXPECT_EQ(seen_guarded, guarded.size());
  // The one admitted restart, and no signal from the refused ones.
  EXPECT_EQ(master.Len(), 1u);
}

}  // namespace
}  // namespace vellicor::httpservice
