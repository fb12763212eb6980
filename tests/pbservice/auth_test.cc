// Authentication requests, the gate of ProtobufAuthRequired and the access policy of test
// builds, over real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/auth/jwt.h"
#include "internal/auth/login_throttle.h"
#include "internal/auth/test_keys.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mauth/resolve.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mhttp/client.h"
#include "pkg/mio/read_all.h"
#include "pkg/mnet/tls.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/conn.h"
#include "tests/fakes/services.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {
namespace {

using namespace std::chrono_literals;

// Key pairs of the suite: the agent's token key (the "jwt" scheme and protected bearer tokens),
// the local key (the protected-bearer fallback) and a stranger's.
struct Keys {
  // Built on the first call and shared by the tests of the process, so the keys are generated
  // once, and the tokens a test signs match the public keys that AuthSetup gives the service.
  static Keys& Get() {
    static Keys k;
    return k;
  }
  auth::testing::TempDir dir;
  // Kept whole because the HS256 case of SchemeTable needs the certificate text as its HMAC
  // secret; the other two pairs survive only as loaded keys.
  mnet::PemPair agent_pem;
  auth::Key agent_private, agent_public, local_private, local_public, other_private;

 private:
  Keys() {
    agent_pem = auth::testing::NewPair(mnet::KeyKind::kRsa2048);
    agent_private = *auth::LoadKeyPEM(dir.Write("a.pem", agent_pem.key_pem));
    agent_public = agent_private.Public();
    // The local key is ECDSA while the agent's is RSA, so the fallback is tried with another kind
    // of key. The stranger's key below is RSA like the agent's: what gets its tokens refused is
    // the key itself, not its kind.
    local_private = *auth::LoadKeyPEM(
        dir.Write("l.pem", auth::testing::NewPair(mnet::KeyKind::kEcdsaP256).key_pem));
    local_public = local_private.Public();
    other_private = *auth::LoadKeyPEM(
        dir.Write("o.pem", auth::testing::NewPair(mnet::KeyKind::kRsa2048).key_pem));
  }
};

// Signs the claims as they are given, without adding an expiry or a rank. A failed signing is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller goes on with an empty token.
std::string Token(const auth::Key& key, const nlohmann::json& claims) {
  auto t = auth::SignJWT(claims.dump(), key);
  EXPECT_TRUE(t);
  return t.value_or("");
}

// Reads the real clock in whole seconds, even in tests that give the service a fake one. The
// claims built from it lie at least a minute from now, so a slow run does not tip a token over its
// limit.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Records the rank each delete is asked with: the connection's rank at that moment.
class RankProbe : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  // Stores the rank before forwarding, so it is in place by the time the client has read the reply
  // to its delete.
  merrors::Error Delete(std::string_view ns, std::string_view key, uint8_t rank) override {
    last_rank = rank;
    return ForwardingCache::Delete(ns, key, rank);
  }
  // Written while the service handles a delete and read by the test, hence atomic. It is an int so
  // that -1, meaning that no delete has arrived, lies outside the 0 to 255 of a real rank.
  std::atomic<int> last_rank{-1};
};

// A test-build service with one local account ("ann", password "p:w", rank 9), the agent's
// token key, the local key and an identity service that accepts "good" for org-1.
struct AuthSetup {
  // Declared before the fixture, so it is destroyed after it: the service goes away while the
  // identity service it calls and the probe still exist.
  fakes::IdentityServiceFake identity;
  std::shared_ptr<RankProbe> probe;
  std::unique_ptr<Fixture> f;

  // Starts the service with the suite's defaults. A test changes the configuration through edit,
  // leaves test-build mode with test_build, or passes a clock that it moves itself.
  explicit AuthSetup(std::function<void(config::Config&)> edit = {}, bool test_build = true,
                     mconc::Clock* clock = nullptr) {
    // The three tokens differ in the lifetime reported with them: the fake's default, none at all,
    // and one already over. SchemeTable expects the last two to be refused although the identity
    // service accepts the token.
    identity.AcceptBearer("good", "org-1");
    identity.AcceptBearer("nohdr", "org-1", std::nullopt);
    identity.AcceptBearer("stale", "org-1", "-10");
    FixtureOptions o;
    o.clock = clock;
    o.prepare = [](const std::string& dir) {
      localaccounts::Accounts accounts;
      localaccounts::Account& ann = accounts.GetOrAdd("ann");
      // The password contains a colon on purpose. In "basic:ann:p:w" the login has to end at the
      // first colon after the scheme, giving "ann" and "p:w"; a split at the last colon would give
      // "ann:p" and "w". A true result means an error, hence ASSERT_FALSE.
      ASSERT_FALSE(ann.SetPassword("p:w"));
      ann.Rank = 9;
      ASSERT_FALSE(accounts.Write(dir + "/accounts.cfg"));
    };
    o.edit = [this, edit](config::Config& c) {
      c.OrgID = "org-1";
      c.CoreURL = identity.CoreURL();
      // Runs last, so a test can replace the organisation and the identity service's address set
      // just above.
      if (edit) edit(c);
    };
    o.service = [test_build](pbservice::Config& pc) {
      pc.TestBuild = test_build;
      // These tests move the fake clock by hours between requests; a reply whose write has not
      // yet been marked done when the clock jumps would otherwise count as a stalled peer.
      pc.WriteTimeout = std::chrono::hours(1000);
      pc.JWTPublicKey = [] { return Keys::Get().agent_public; };
      pc.LocalJWTPublicKey = Keys::Get().local_public;
      // With a single attempt, a request to an unreachable identity service fails without retries
      // and the test gets its answer sooner.
      mhttp::ClientConfig cc{.Attempts = 1, .Timeout = 10s};
      pc.DefaultClient = mhttp::NewClient(std::nullopt, &cc);
    };
    o.wrap_cache = [this](std::shared_ptr<pbservice::pbserviceCache> inner) {
      // The service works on the wrapper while this object keeps a second reference to it, which
      // is how RankOf can read what the service passed in.
      probe = std::make_shared<RankProbe>(std::move(inner));
      return probe;
    };
    // A constructor cannot use fatal assertions, so a failed start leaves f null and each test has
    // to check it before going on.
    f = MustStart(std::move(o));
  }

  // The rank the connection carries now (through a delete).
  int RankOf(RawClient& raw) {
    CacheServer::DeleteRequest d;
    d.set_nspace("ns");
    d.set_key("probe");
    // Cleared first, so that the rank of an earlier delete cannot pass for this one's.
    probe->last_rank = -1;
    if (raw.Send(77, d)) return -2;
    if (!raw.ReadAs<CacheServer::DeleteResponse>()) return -3;
    return probe->last_rank;
  }
};

// The default code of -1 stands for an exchange without a usable reply, so a broken connection
// fails a comparison with kOK or kError instead of looking like a refusal.
struct Answer {
  int code = -1;
  std::string details;
};

// Sends one request and waits for its reply. A reply with another id counts as no answer, since it
// would belong to some other request on the connection.
Answer Authenticate(RawClient& raw, const std::string& token, uint32_t id = 5) {
  Rpc::AuthRequest req;
  req.set_token(token);
  if (raw.Send(id, req)) return {};
  uint32_t got = 0;
  auto reply = raw.ReadAs<Rpc::AuthResponse>(&got);
  if (!reply || got != id) return {};
  return {reply->code(), reply->details()};
}

constexpr int kOK = Rpc::AuthResponse::OK;
constexpr int kError = Rpc::AuthResponse::ERROR;

// The cases share one service and with it one login throttle, which counts failed basic logins per
// source across connections. Adding many wrong passwords here could therefore block the basic
// cases that follow them.
TEST(AuthStepTest, SchemeTable) {
  AuthSetup s;
  ASSERT_TRUE(s.f);
  Keys& k = Keys::Get();
  const int64_t now = UnixNow();
  // The fraction of a rank is cut off, not rounded: 3.7 is expected to arrive as 3. The login
  // "ops" is looked for in the log at the end of the test.
  const std::string jwt37 = Token(k.agent_private, {{"rank", 3.7}, {"login", "ops"}});
  const std::string pbt =
      Token(k.agent_private, {{"user_id", "user-3"}, {"rank", 5}, {"exp", now + 3600}});
  // Used in two forged tokens, one with alg "none" and one signed by HMAC with the agent's public
  // certificate as the secret. If either were accepted, the connection would carry rank 200, a
  // value no other case uses.
  const std::string unsigned_claims = R"({"rank":200})";
  // Details are compared in full, so an empty string demands a success without text. The schemes
  // differ in where they split: "Jwt x" and "Bearer x" may use a blank, while "basic ann:p:w" is
  // cut at its first colon and is refused as the unknown scheme "basic ann".
  struct Case {
    std::string name, token;
    int code;
    std::string details;
    int rank;  // the connection's rank afterwards
  } cases[] = {
      {"basic", "basic:ann:p:w", kOK, "", 9},
      {"scheme word in any case", "BaSiC:ann:p:w", kOK, "", 9},
      {"basic with a blank after the scheme word", "basic ann:p:w", kError,
       "Invalid auth; unsure how to handle auth type \"basic ann\".", 0},
      {"basic without a password", "basic:ann", kError,
       "Invalid basic auth; not user:password format.", 0},
      {"basic with an empty password", "basic:ann:", kError,
       "Invalid basic auth; not user:password format.", 0},
      {"basic without a login", "basic::p:w", kError,
       "Invalid basic auth; not user:password format.", 0},
      {"basic, wrong password", "basic:ann:p:x", kError, "Invalid basic auth.", 0},
      {"basic, unknown login", "basic:bob:p:w", kError, "Invalid basic auth.", 0},
      {"empty token", "", kError, "Invalid auth; unsure how to handle auth type \"\".", 0},
      {"scheme word only", "JWT", kError, "Invalid JWT auth.", 0},
      {"unknown scheme", "token:x", kError,
       "Invalid auth; unsure how to handle auth type \"token\".", 0},
      {"jwt, rank 3.7", "jwt:" + jwt37, kOK, "", 3},
      {"jwt split at a blank", "Jwt " + jwt37, kOK, "", 3},
      {"jwt without rank keeps the rank", "jwt:" + Token(k.agent_private, {{"login", "x"}}), kOK,
       "", 0},
      {"jwt expired", "jwt:" + Token(k.agent_private, {{"rank", 1}, {"exp", now - 60}}), kError,
       "Invalid JWT auth.", 0},
      {"jwt not valid yet", "jwt:" + Token(k.agent_private, {{"nbf", now + 3600}}), kError,
       "Invalid JWT auth.", 0},
      {"jwt rank out of range", "jwt:" + Token(k.agent_private, {{"rank", 256}}), kError,
       "Invalid JWT auth.", 0},
      {"jwt of another key", "jwt:" + Token(k.other_private, {{"rank", 1}}), kError,
       "Invalid JWT auth.", 0},
      {"jwt of the local key (an agent token)",
       "jwt:" + Token(k.local_private, {{"login", "ci"}, {"rank", 6}, {"exp", now + 60}}), kOK, "",
       6},
      {"jwt of the local key, expired",
       "jwt:" + Token(k.local_private, {{"rank", 6}, {"exp", now - 60}}), kError,
       "Invalid JWT auth.", 0},
      {"jwt alg none",
       "jwt:" + mbase64::EncodeRawURL(R"({"alg":"none"})") + "." +
           mbase64::EncodeRawURL(unsigned_claims) + ".",
       kError, "Invalid JWT auth.", 0},
      {"jwt HS256 keyed with the public key",
       "jwt:" + auth::testing::HS256Token(unsigned_claims, k.agent_pem.cert_pem), kError,
       "Invalid JWT auth.", 0},
      {"bearer", "bearer:good", kOK, R"({"org_id":"org-1","user_id":"unknown","rank":0})", 0},
      {"bearer split at a blank", "Bearer good", kOK,
       R"({"org_id":"org-1","user_id":"unknown","rank":0})", 0},
      {"bearer without a lifetime", "bearer:nohdr", kError, "Invalid Bearer auth.", 0},
      {"bearer already expired", "bearer:stale", kError, "Invalid Bearer auth.", 0},
      {"bearer refused by the service", "bearer:bad", kError, "Invalid Bearer auth.", 0},
      {"protected bearer", "OrvixProtectedBearer:" + pbt, kOK, R"({"user_id":"user-3","rank":5})",
       5},
      {"protected bearer of the local key",
       "orvixprotectedbearer " + Token(k.local_private, {{"rank", 2}, {"exp", now + 60}}), kOK,
       R"({"user_id":"unknown","rank":2})", 2},
      {"protected bearer of another key",
       "orvixprotectedbearer:" + Token(k.other_private, {{"exp", now + 60}}), kError,
       "Invalid OrvixProtectedBearer auth.", 0},
      {"protected bearer expired",
       "orvixprotectedbearer:" + Token(k.agent_private, {{"exp", now - 60}}), kError,
       "Invalid OrvixProtectedBearer auth.", 0},
      {"protected bearer without expiry",
       "orvixprotectedbearer:" + Token(k.agent_private, {{"rank", 1}}), kError,
       "Invalid OrvixProtectedBearer auth.", 0},
  };
  for (const Case& c : cases) {
    // A fresh connection for each case starts at rank 0, so a refused token has to leave 0 behind
    // and a rank granted by an earlier case cannot show through.
    auto raw = MustConnect(*s.f);
    ASSERT_TRUE(raw);
    Answer a = Authenticate(*raw, c.token);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.details, c.details) << c.name;
    EXPECT_EQ(s.RankOf(*raw), c.rank) << c.name;
  }
  // The debug lines of the successes name who authenticated and the rank.
  const std::string logs = s.f->logs().All();
  // Login and rank are searched for as one fragment, which ties them to the same log line: the two
  // texts found in separate lines would not do.
  for (const char* want :
       {"\"msg\":\"jwt authed\"", "\"auth\":\"ops\",\"rank\":3", "\"msg\":\"basic authed\"",
        "\"auth\":\"ann\",\"rank\":9", "\"msg\":\"bearer authed\"",
        "\"auth\":\"org_id org-1, user_id unknown\""}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want;
  }
}

TEST(AuthStepTest, BasicOutsideTestBuilds) {
  AuthSetup s({}, /*test_build=*/false);
  ASSERT_TRUE(s.f);
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // The last two tokens are malformed, yet they get the same answer as the well-formed one: the
  // kind of build is checked before the credentials are parsed.
  for (const std::string token : {"basic:ann:p:w", "basic:x", "BASIC"}) {
    Answer a = Authenticate(*raw, token);
    EXPECT_EQ(a.code, kError);
    EXPECT_EQ(a.details, "Invalid basic auth; not a test build.") << token;
  }
}

TEST(AuthStepTest, BearerUnreachableOrWithoutOrganisation) {
  {
    // The client is told no more than for a bad token; that the service could not be reached shows
    // only in the log.
    AuthSetup s([](config::Config& c) { c.CoreURL = fakes::UnreachableURL(); });
    ASSERT_TRUE(s.f);
    auto raw = MustConnect(*s.f);
    ASSERT_TRUE(raw);
    EXPECT_EQ(Authenticate(*raw, "bearer:good").details, "Invalid Bearer auth.");
    EXPECT_TRUE(s.f->logs().Await("bearer auth validation error"));
  }
  AuthSetup s([](config::Config& c) { c.OrgID = ""; });
  ASSERT_TRUE(s.f);
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // Asked twice on one connection, so that the check for a single log line below has something to
  // prove.
  for (int i = 0; i < 2; ++i) {
    Answer a = Authenticate(*raw, "bearer:good");
    EXPECT_EQ(a.code, kError);
    EXPECT_EQ(a.details, "Invalid Bearer auth.");
  }
  EXPECT_EQ(s.identity.http().count(), 0u) << "no organisation was asked about";
  const std::string logs = s.f->logs().All();
  const std::string line = "no organisation id (OrgID) is set";
  ASSERT_NE(logs.find(line), std::string::npos);
  // The first and the last occurrence being the same means there is exactly one. The assertion
  // above is needed for this, because two failed searches would also compare equal.
  EXPECT_EQ(logs.find(line), logs.rfind(line)) << "logged once";
}

// Follows one connection through time: refused, authenticated at rank 4, still served 23 hours
// later, refused after 24 hours and a second, then authenticated anew. The tokens carry no expiry,
// so the loss of access comes from the connection's own validity and not from a claim.
TEST(AuthStepTest, GateAndAFailureAfterASuccess) {
  mconc::FakeClock clock(std::chrono::system_clock::now());
  AuthSetup s([](config::Config& c) { c.ProtobufAuthRequired = true; }, true, &clock);
  ASSERT_TRUE(s.f);
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // Turns each outcome into a text, so that a mismatch prints what really came back. The payload
  // is tried as an error first; unpacking fails without harm when it holds another message type.
  auto get = [&](uint32_t id) -> std::string {
    CacheServer::GetRequest g;
    g.set_nspace("ns");
    g.set_key("k");
    if (raw->Send(id, g)) return "send failed";
    auto seg = raw->Read();
    if (!seg) return "no reply";
    Rpc::Error e;
    if (seg->payload().UnpackTo(&e)) return fmt::format("error {} {}", int(e.code()), e.details());
    CacheServer::GetResponse r;
    if (seg->payload().UnpackTo(&r)) return fmt::format("get {}", int(r.code()));
    return "other";
  };
  const std::string refused = "error 3 authorization required";
  // The key is never stored, so a not-found answer is the proof that the request got past the
  // gate.
  const std::string served = "get 3";  // KEY_NOT_FOUND
  EXPECT_EQ(get(1), refused);

  Keys& k = Keys::Get();
  EXPECT_EQ(Authenticate(*raw, "jwt:" + Token(k.agent_private, {{"rank", 4}})).code, kOK);
  EXPECT_EQ(get(2), served);
  EXPECT_EQ(s.RankOf(*raw), 4);

  // A failed authentication changes neither the rank nor the validity.
  clock.Advance(23h);
  // Also shows that failures do not renew the validity: had either of these two done so, the get
  // after the next advance would still be served.
  EXPECT_EQ(Authenticate(*raw, "basic:ann:wrong").code, kError);
  EXPECT_EQ(Authenticate(*raw, "jwt:" + Token(k.other_private, {{"rank", 1}})).code, kError);
  EXPECT_EQ(get(3), served);
  EXPECT_EQ(s.RankOf(*raw), 4);

  // Together with the 23 hours above this makes 24 hours and one second since the success at rank
  // 4.
  clock.Advance(1h + 1s);
  EXPECT_EQ(get(4), refused);
  // A later success counts from its own reply, and a token without rank leaves it.
  EXPECT_EQ(Authenticate(*raw, "basic:ann:p:w").code, kOK);
  EXPECT_EQ(get(5), served);
  EXPECT_EQ(s.RankOf(*raw), 9);
  // The connection holds rank 9 from the basic login at this point; the token names no rank, so 9
  // has to stay.
  EXPECT_EQ(Authenticate(*raw, "jwt:" + Token(k.agent_private, {{"login", "x"}})).code, kOK);
  EXPECT_EQ(s.RankOf(*raw), 9);
}

// Basic logins are guessed on fresh connections as easily as on one: the source's failures are
// counted across connections, a blocked source costs no hashing, and an unknown login costs
// the same hashing as a known one.
TEST(AuthStepTest, BasicLoginsAreThrottledAndCostAlike) {
  mconc::FakeClock clock(std::chrono::system_clock::now());
  AuthSetup s({}, true, &clock);
  ASSERT_TRUE(s.f);
  // Opens a new connection for each try, so whatever is counted must be kept by source and not by
  // connection.
  auto attempt = [&](const std::string& token) {
    auto raw = MustConnect(*s.f);
    return raw ? Authenticate(*raw, token) : Answer{};
  };
  for (const char* token : {"basic:ann:wrong", "basic:nobody:wrong"}) {
    // The counter runs on over the whole process, so only the difference counts. Exactly one
    // comparison for the known and the unknown login alike keeps the cost from telling which
    // logins exist.
    const uint64_t before = localaccounts::PasswordComparisons();
    EXPECT_EQ(attempt(token).details, "Invalid basic auth.") << token;
    EXPECT_EQ(localaccounts::PasswordComparisons() - before, 1u) << token;
  }
  // Starts at 2 because the loop above has already spent two failures, one of them on an unknown
  // login. Afterwards the source stands at exactly kMaxFailures.
  for (int i = 2; i < auth::LoginThrottle::kMaxFailures; ++i) attempt("basic:ann:wrong");
  const std::string blocked = "Invalid basic auth; too many failed logins, try again in a minute.";
  const uint64_t before = localaccounts::PasswordComparisons();
  Answer a = attempt("basic:ann:p:w");
  EXPECT_EQ(a.code, kError);
  EXPECT_EQ(a.details, blocked) << "the right password too, for the rest of the window";
  EXPECT_EQ(localaccounts::PasswordComparisons(), before) << "a blocked source costs no hashing";
  // Other schemes are not password guesses and stay open.
  EXPECT_EQ(attempt("jwt:" + Token(Keys::Get().agent_private, {{"rank", 1}})).code, kOK);
  // One full window is enough to end the block, and the same password that was refused is accepted
  // again.
  clock.Advance(auth::LoginThrottle::kWindow);
  EXPECT_EQ(attempt("basic:ann:p:w").code, kOK);
  EXPECT_NE(s.f->logs().All().find("too many failed logins"), std::string::npos);
}

// As at the dashboard: a host that guesses shuts out only itself, and guesses spread over many
// addresses are capped per login, except for an address that has logged in with it.
TEST(AuthStepTest, BasicGuessesShutOutTheGuesserAndAreCappedPerLogin) {
  mconc::FakeClock clock(std::chrono::system_clock::now());
  AuthSetup s({}, true, &clock);
  ASSERT_TRUE(s.f);
  // Connects from the given loopback address, which lets one machine play many hosts towards the
  // throttle.
  auto attempt = [&](const std::string& from, const std::string& token) {
    auto raw = MustConnect(*s.f, from);
    return raw ? Authenticate(*raw, token) : Answer{};
  };
  for (int i = 0; i < auth::LoginThrottle::kMaxFailures; ++i)
    attempt("127.0.0.2", "basic:ann:wrong");
  EXPECT_EQ(attempt("127.0.0.2", "basic:ann:p:w").details,
            "Invalid basic auth; too many failed logins, try again in a minute.");
  // This success matters twice more: it makes the address one that has logged in as ann, which the
  // end of the test relies on, and it must not clear the failures already counted against the
  // login.
  EXPECT_EQ(attempt("127.0.0.3", "basic:ann:p:w").code, kOK) << "another host, the same login";

  int checked = 0;
  std::string locked;
  // Each host stays one failure below its own limit, so what stops the guessing can only be the
  // cap per login. The 20 hosts together must make more tries than that cap still allows, or
  // locked would stay empty.
  for (int host = 10; host < 30; ++host) {
    for (int i = 0; i < auth::LoginThrottle::kMaxFailures - 1; ++i) {
      Answer a = attempt("127.0.0." + std::to_string(host), "basic:ann:wrong");
      if (a.details == "Invalid basic auth.") {
        ++checked;
      } else {
        locked = a.details;
      }
    }
  }
  // The first host's kMaxFailures wrong guesses count towards the login's cap as well, so the
  // spread guesses get just the remainder checked before the lock sets in.
  EXPECT_EQ(checked, auth::LoginThrottle::kMaxLoginFailures - auth::LoginThrottle::kMaxFailures);
  EXPECT_EQ(locked, "Invalid basic auth; too many failed logins for this login, try again later.");
  EXPECT_EQ(attempt("127.0.0.99", "basic:ann:p:w").code, kError) << "an address never used";
  EXPECT_EQ(attempt("127.0.0.3", "basic:ann:p:w").code, kOK) << "the address that logged in";
  clock.Advance(auth::LoginThrottle::kWindow);
  EXPECT_EQ(attempt("127.0.0.99", "basic:ann:p:w").code, kOK) << "the lock is over";
}

TEST(AuthStepTest, AnUnreadableRequestIsAnsweredAndItsBytesStayOutOfTheLog) {
  AuthSetup s;
  ASSERT_TRUE(s.f);
  auto raw = MustConnect(*s.f);
  ASSERT_TRUE(raw);
  // The segment is built by hand because sending an AuthRequest would encode it correctly. The
  // envelope itself is valid; only the payload inside cannot be parsed.
  Rpc::Segment seg;
  seg.set_id(8);
  seg.mutable_payload()->set_type_url(pb::TypeURL(Rpc::AuthRequest()));
  // Field 1 announced with 100 bytes, then only part of the secret.
  seg.mutable_payload()->set_value(std::string("\x0a\x64", 2) + "basic:ann:secret-password");
  std::string body;
  ASSERT_TRUE(seg.SerializeToString(&body));
  ASSERT_FALSE(raw->SendFrame(body));
  auto err = raw->ReadAs<Rpc::Error>();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(err->code(), Rpc::Error::ERROR);
  EXPECT_TRUE(err->details().starts_with("error unmarshaling payload: ")) << err->details();
  // The connection goes on.
  EXPECT_EQ(Authenticate(*raw, "basic:ann:p:w").code, kOK);
  // Waits for the line before looking for the secret; otherwise the search could pass merely
  // because nothing had been logged yet.
  ASSERT_TRUE(s.f->logs().Await("error unmarshaling payload"));
  EXPECT_EQ(s.f->logs().All().find("secret-password"), std::string::npos);
}

// Every credential the command line resolves authenticates the protocol client under
// ProtobufAuthRequired; a made-up one does not.
// A put that the rank rule refuses is answered SUPERCEDED whether the entry it meets is still in
// the store's pending batch or committed, and the stored value stays the one answered OK.
TEST(AuthStepTest, APutOfLowerRankIsSupercededWhileTheHigherOneIsPending) {
  FixtureOptions o;
  o.prepare = [](const std::string& dir) {
    localaccounts::Accounts accounts;
    for (auto [login, rank] : {std::pair{"one", 1}, std::pair{"zero", 0}}) {
      localaccounts::Account& a = accounts.GetOrAdd(login);
      ASSERT_FALSE(a.SetPassword("pw"));
      a.Rank = rank;
    }
    ASSERT_FALSE(accounts.Write(dir + "/accounts.cfg"));
  };
  // Far more than the entries a case leaves pending, so the batch does not fill up before the test
  // calls CommitPending.
  o.edit = [](config::Config& c) { c.CacheMaxPending = 100; };
  o.service = [](pbservice::Config& pc) { pc.TestBuild = true; };
  auto f = MustStart(std::move(o));
  ASSERT_TRUE(f);
  auto rank1 = f->Client("basic:one:pw");
  auto rank0 = f->Client("basic:zero:pw");
  const auto put = [](pb::Conn& c, const std::string& key, mconc::TimePoint creation,
                      const std::string& value) {
    mio::BytesReader reader(value);
    return c.Put(mctx::Context::Background(), "ns", key, creation, value.size(), 1, reader);
  };
  // Failures are put in angle brackets, so they can never equal one of the stored values "first"
  // and "second".
  const auto get = [&](const std::string& key) -> std::string {
    auto got = rank1->Get(mctx::Context::Background(), "ns", key);
    if (!got) return "<" + got.error().Text() + ">";
    return mio::ReadAll(*got->body).value_or("<unreadable>");
  };
  struct Case {
    std::string name;
    bool committed;    // the rank-1 entry is committed before the second put
    pb::Conn* second;  // the newer put's client
    bool superceded;   // its answer
  };
  const Case cases[] = {
      {"rank 0 after a pending rank 1", false, rank0.get(), true},
      {"rank 0 after a committed rank 1", true, rank0.get(), true},
      {"rank 1 after a pending rank 1", false, rank1.get(), false},
      {"rank 1 after a committed rank 1", true, rank1.get(), false},
  };
  const mconc::TimePoint t0 = mconc::RealClock().Now();
  // Each case uses its name as the key and thus starts without an entry from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(put(*rank1, c.name, t0, "first"));
    if (c.committed) f->cache().CommitPending();
    // The second put is a second newer in every case, so its creation time never speaks against it
    // and a refusal can only come from the rank. With equal ranks the newer put wins.
    merrors::Error err = put(*c.second, c.name, t0 + 1s, "second");
    if (c.superceded) {
      EXPECT_TRUE(err == pb::ErrSuperceded) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    const std::string want = c.superceded ? "first" : "second";
    // Read before and after the commit, since a refused put could otherwise leave the right value
    // visible now and still replace it when the batch is written.
    EXPECT_EQ(get(c.name), want);
    f->cache().CommitPending();
    EXPECT_EQ(get(c.name), want);
  }
}

TEST(AuthStepTest, ResolvedCredentialsAuthenticateTheClient) {
  AuthSetup s([](config::Config& c) { c.ProtobufAuthRequired = true; });
  ASSERT_TRUE(s.f);
  Keys& k = Keys::Get();
  // The maker's services of one environment (HTTPS) and an agent's agent-token route.
  fakes::IdentityServiceFake login(true);
  fakes::AgentServiceFake agent(true);
  fakes::HTTPFake route;
  // The login service hands out "access-ann" and the identity service asked by the cache service
  // accepts it. The two fakes know nothing of each other, so the token text must be the same in
  // both places.
  login.AddUser("ann", "pw", "access-ann");
  s.identity.AcceptBearer("access-ann", "org-1");
  agent.AddProjectToken(
      "access-ann", "proj",
      "OrvixProtectedBearer:" + Token(k.agent_private, {{"exp", UnixNow() + 3600}, {"rank", 1}}));
  localaccounts::Account ann{.Login = "ann", .Rank = 6};
  auto agent_token = ann.NewJWT(k.agent_private, mtime::Time::FromUnix(UnixNow() + 3600, 0));
  ASSERT_TRUE(agent_token);
  route.Route("GET", "/api/agent-jwt", fakes::Reply{.headers = {{"X-Agent-Jwt", *agent_token}}});

  // The two HTTPS fakes present certificates of their own, so the resolving client has to be given
  // them as roots.
  auto roots = std::make_shared<mnet::CertPool>();
  roots->AppendPem(login.http().CertPem());
  roots->AppendPem(agent.http().CertPem());
  mhttp::ClientConfig cc{.Timeout = 10s};
  mauth::ResolveOptions options;
  options.environments = {{"production", {login.http().HostPort(), agent.http().HostPort()}}};
  options.verifying_client = mhttp::NewClient(std::nullopt, &cc, {.root_cas = roots});

  // The shape of the login and the endpoint select the credential. The password "p:w" belongs to
  // the local account and "pw" to the login service.
  struct Case {
    std::string name, login, endpoint, password;
  } cases[] = {
      {"basic", "ann", "", "p:w"},
      {"agent token", "ann", route.URL() + "/api/agent-jwt", "p:w"},
      {"access token", "/ann//", "", "pw"},
      {"protected bearer token", "/ann/proj/", "", "pw"},
  };
  for (const Case& c : cases) {
    auto credential = mauth::Resolve(
        c.login, c.endpoint, [&] { return merrors::Result<std::string>(c.password); }, nullptr,
        options);
    ASSERT_TRUE(credential) << c.name << ": " << credential.error().Text();
    auto client = s.f->Client(*credential);
    auto got = client->Get(mctx::Context::Background(), "ns", "k");
    ASSERT_FALSE(got) << c.name;
    // Not found is the wanted result: nothing was stored under the key, and a refused client would
    // get a different error.
    EXPECT_TRUE(merrors::Is(got.error(), pb::ErrKeyNotFound))
        << c.name << ": " << got.error().Text();
    client->Close();
  }
  // The counter-check: with a wrong password the same get must fail in another way, or the
  // not-found results above would prove nothing.
  auto client = s.f->Client("basic:ann:nope");
  auto got = client->Get(mctx::Context::Background(), "ns", "k");
  ASSERT_FALSE(got);
  EXPECT_FALSE(merrors::Is(got.error(), pb::ErrKeyNotFound));
  client->Close();
}

}  // namespace
}  // namespace vellicor::pbservicetest
