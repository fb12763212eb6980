// The access policy of test builds: the two files of the persist directory, loaded at every
// accepted connection, and the refusal codes of the handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "pkg/mpolicy/starter.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {
namespace {

using mpolicy::kStarterModel;
using mpolicy::kStarterRules;

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller goes on. Binary mode keeps the line ends as given.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Starts a server whose persist directory holds the given policy files, and records what the
// service asks to have saved. The callback captures `this`, so the object must stay where it was
// built. `f` is the last member and is therefore destroyed first, while the counters its callback
// writes still exist.
struct PolicySetup {
  std::atomic<int> saves{0};  // calls of the configuration-update callback
  std::atomic<bool> saved_required{false};
  std::unique_ptr<Fixture> f;

  // `model` and `rules`: the files' texts, none to leave a file out.
  PolicySetup(std::optional<std::string_view> model, std::optional<std::string_view> rules,
              bool policy_required = false) {
    FixtureOptions o;
    // The lambda copies the views, not the texts, so the caller's strings must last until the
    // constructor has started the server.
    o.prepare = [=](const std::string& dir) {
      if (model) WriteFile(dir + "/policy_model.conf", *model);
      if (rules) WriteFile(dir + "/policy_rules.csv", *rules);
    };
    o.edit = [=](config::Config& c) { c.PolicyRequired = policy_required; };
    o.service = [this](pbservice::Config& pc) {
      pc.TestBuild = true;
      pc.ConfigUpdateCallback = [this](std::function<void(config::Config&)> fn,
                                       std::string version) {
        // The edit is applied to a copy of the defaults, so neither the shared defaults nor the
        // running configuration changes.
        config::Config c = config::DefaultConfig().Clone();
        fn(c);
        // Set before `saves` is raised, so a test that sees a save also sees its flag. It is true
        // only for an edit that turns PolicyRequired on and comes with an empty version.
        saved_required = c.PolicyRequired && version.empty();
        ++saves;
        return merrors::Error();
      };
    };
    f = MustStart(std::move(o));
  }
  std::string Path(const char* name) { return f->dir() + "/" + name; }
};

// Sends `request` and returns the code of its reply of type R, -1 when none came.
template <class R>
int Code(RawClient& raw, const google::protobuf::Message& request, uint32_t id = 3) {
  // A failed send and a missing reply both give -1, which fails the comparison in the test instead
  // of ending it. Reusing one id is fine because each call waits for its reply before the next
  // request goes out.
  if (raw.Send(id, request)) return -1;
  auto reply = raw.ReadAs<R>();
  return reply ? static_cast<int>(reply->code()) : -1;
}

// Fits any request with both a namespace and a key field; KeysSinceRequest has no key set and is
// filled by hand.
template <class M>
M Keyed() {
  M m;
  m.set_nspace("ns");
  m.set_key("k");
  return m;
}

int GetCode(RawClient& raw) {
  return Code<CacheServer::GetResponse>(raw, Keyed<CacheServer::GetRequest>());
}
int PutCode(RawClient& raw) {
  CacheServer::PutRequest p = Keyed<CacheServer::PutRequest>();
  p.set_size(1);
  p.set_value("x");
  return Code<CacheServer::PutResponse>(raw, p);
}
int KeysSinceCode(RawClient& raw) {
  CacheServer::KeysSinceRequest k;
  // The trailing underscore comes from protobuf, because `namespace` is a C++ keyword.
  k.set_namespace_("ns");
  return Code<CacheServer::KeysSinceResponse>(raw, k);
}
int CheckCode(RawClient& raw) {
  return Code<CacheServer::CheckResponse>(raw, Keyed<CacheServer::CheckRequest>());
}

// The sign of an allowed get: the policy let it through and the lookup in the still empty store
// found nothing.
constexpr int kGetMissing = CacheServer::GetResponse::KEY_NOT_FOUND;
constexpr int kGetDenied = CacheServer::GetResponse::DENIED;
constexpr int kPutDenied = CacheServer::PutResponse::DENIED;
constexpr int kKeysSinceDenied = CacheServer::KeysSinceResponse::DENIED;

TEST(PolicyTest, StarterFilesAllowTheirActionsAndRefuseCheck) {
  // Pins the length of the starter texts, so an accidental edit of either one shows up here first.
  ASSERT_EQ(kStarterModel.size(), 241u);
  ASSERT_EQ(kStarterRules.size(), 200u);
  PolicySetup s(kStarterModel, kStarterRules);
  ASSERT_TRUE(s.f);
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // The get must come before the put, which stores ns/k and would turn KEY_NOT_FOUND into a hit.
  EXPECT_EQ(GetCode(*raw), kGetMissing);
  EXPECT_EQ(PutCode(*raw), CacheServer::PutResponse::OK);
  EXPECT_EQ(KeysSinceCode(*raw), CacheServer::KeysSinceResponse::OK);
  // No rule names check.
  EXPECT_EQ(CheckCode(*raw), CacheServer::CheckResponse::DENIED);
  // A load saves PolicyRequired for the next start.
  EXPECT_GE(s.saves.load(), 1);
  EXPECT_TRUE(s.saved_required.load());
}

TEST(PolicyTest, RuleTable) {
  struct Case {
    std::string name, rules;
    int get, put, keys_since;
  } cases[] = {
      {"only get", "p, *, *, get, allow\n", kGetMissing, kPutDenied, kKeysSinceDenied},
      {"CIDR deny before an allow", "p, *, 127.0.0.0/8, get, deny\np, *, *, get, allow\n",
       kGetDenied, kPutDenied, kKeysSinceDenied},
      {"first match wins", "p, *, *, get, allow\np, *, 127.0.0.1, get, deny\n", kGetMissing,
       kPutDenied, kKeysSinceDenied},
      {"namespace pattern",
       "p, n*, *, get, allow\np, ns2, *, put, allow\np, , *, keys_since, allow\n", kGetMissing,
       kPutDenied, CacheServer::KeysSinceResponse::OK},
  };
  for (const Case& c : cases) {
    PolicySetup s(kStarterModel, c.rules);
    ASSERT_TRUE(s.f) << c.name;
    auto raw = MustConnect(*s.f);
    ASSERT_TRUE(raw) << c.name;
    EXPECT_EQ(GetCode(*raw), c.get) << c.name;
    EXPECT_EQ(PutCode(*raw), c.put) << c.name;
    EXPECT_EQ(KeysSinceCode(*raw), c.keys_since) << c.name;
  }
}

TEST(PolicyTest, NoFilesAndNotRequiredAllowsEverything) {
  PolicySetup s(std::nullopt, std::nullopt);
  ASSERT_TRUE(s.f);
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // Not DENIED: the check passed the policy and reached the store, which is empty until the put
  // below.
  EXPECT_EQ(CheckCode(*raw), CacheServer::CheckResponse::KEY_NOT_FOUND);
  EXPECT_EQ(PutCode(*raw), CacheServer::PutResponse::OK);
  // Without files nothing is loaded, so nothing asks for a policy to be required at the next
  // start.
  EXPECT_EQ(s.saves.load(), 0);
}

TEST(PolicyTest, DeletedFilesKeepTheLastPolicy) {
  PolicySetup s(kStarterModel, "p, *, *, get, allow\n");
  ASSERT_TRUE(s.f);
  {
    // This connection makes the server load the files, so there is a last policy to keep once they
    // are removed.
    auto raw = MustConnect(*s.f);
    ASSERT_TRUE(raw);
    EXPECT_EQ(PutCode(*raw), kPutDenied);
  }
  std::filesystem::remove(s.Path("policy_model.conf"));
  std::filesystem::remove(s.Path("policy_rules.csv"));
  // Files are read when a connection is accepted, so only a new connection can notice that they
  // are gone.
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // A fresh start without files would allow this put, so the refusal shows that the old rules
  // still hold. The get below shows that they were not replaced by a general refusal either.
  EXPECT_EQ(PutCode(*raw), kPutDenied);
  EXPECT_EQ(GetCode(*raw), kGetMissing);
  EXPECT_FALSE(s.f->ServeReturned().IsSet());
}

TEST(PolicyTest, FailedLoadsEndServe) {
  struct Case {
    std::string name;
    std::optional<std::string_view> model, rules;
    bool required;
    std::string error;  // a prefix of Serve's error
  } cases[] = {
      {"other effect",
       "[request_definition]\nr = a, b, c\n[policy_definition]\np = a, b, c, eft\n"
       "[policy_effect]\ne = some(where (p.eft == allow))\n[matchers]\nm = r.a == p.a\n",
       kStarterRules, false, "policy model: effect"},
      {"malformed rules", kStarterModel, "p, *, *\n", false, "policy rules: line 1"},
      {"rules file missing", kStarterModel, std::nullopt, false,
       "error loading policy (policy file): stat "},
      {"model file missing", std::nullopt, kStarterRules, false,
       "error loading policy (model file): stat "},
      {"required, both missing (the next start)", std::nullopt, std::nullopt, true,
       "policy required but no policy files found"},
  };
  for (const Case& c : cases) {
    // The server starts even with bad files; the load fails only when the connection below is
    // accepted.
    PolicySetup s(c.model, c.rules, c.required);
    ASSERT_TRUE(s.f) << c.name;
    auto raw = RawClient::Dial(s.f->Addr(), false);
    ASSERT_TRUE(raw) << c.name;
    EXPECT_TRUE((*raw)->AwaitClosed()) << c.name << ": the connection is closed unanswered";
    // The result is read only after Serve has returned, and the wait is bounded so that a server
    // that keeps running fails the case instead of hanging it.
    ASSERT_TRUE(s.f->ServeReturned().WaitFor(std::chrono::seconds(10))) << c.name;
    const std::string err = s.f->ServeResult().Text();
    EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    // A failed load must not save PolicyRequired for the next start.
    EXPECT_EQ(s.saves.load(), 0) << c.name;
  }
}

TEST(PolicyTest, AFileThatCannotBeInterpretedIsLogged) {
  // The line has all its fields, unlike the malformed "p, *, *" above, but "maybe" is neither
  // allow nor deny.
  PolicySetup s(kStarterModel, "p, *, *, get, maybe\n");
  ASSERT_TRUE(s.f);
  auto raw = RawClient::Dial(s.f->Addr(), false);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(s.f->logs().Await("could not interpret policy files"));
}

}  // namespace
}  // namespace vellicor::pbservicetest
