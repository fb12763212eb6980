#include "tests/fakes/agent_service/agent_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/mhttp/client.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mio/bytes_reader.h"
#include "tests/fakes/agent_service/pki.h"

namespace vellicor::fakes::agentsvc {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kOrgPath = "/api/v1/orgs/fake-org/vellicors/fake-agent-id";

struct Got {
  int status = 0;
  std::string body;
  mhttp::Header header;
  bool body_whole = false;  // the body ended at its end, not with an error
};

// A request as the agent sends it: version header, User-Agent and a fresh request id, unless
// `headers` sets one of them (an empty value removes it).
Got Send(const std::string& url, const std::string& method, const std::string& target,
         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  static std::shared_ptr<mhttp::Client> client = [] {
    mhttp::ClientConfig cc{.Attempts = 1, .Timeout = std::chrono::seconds(10)};
    return mhttp::NewClient(std::nullopt, &cc);
  }();
  auto req = mhttp::NewRequest(method, url + target,
                               body.empty() ? nullptr : std::make_shared<mio::BytesReader>(body));
  EXPECT_TRUE(req) << target;
  if (!req) return {};
  req->content_length = static_cast<int64_t>(body.size());
  req->header.Set("X-Pellimar-Vellicor", "1.2.3");
  req->header.Set("User-Agent", "Pellimar Vellicor 1.2.3");
  req->header.Set("X-Request-Id", mhttp::NewRequestID());
  for (const auto& [name, value] : headers) {
    if (value.empty()) {
      req->header.Del(name);
    } else {
      req->header.Set(name, value);
    }
  }
  auto resp = client->Do(std::move(*req));
  EXPECT_TRUE(resp) << target << ": " << (resp ? "" : resp.error().Text());
  if (!resp) return {};
  Got g{resp->status_code, "", resp->header};
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n) {
      g.body_whole = merrors::Is(n.error(), merrors::ErrEOF);
      break;
    }
    g.body.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  resp->body->Close();
  return g;
}

Got Authed(FakeAgentService& f, const std::string& method, const std::string& target,
           const std::string& credential = "fake-org-token-1", std::string body = "") {
  return Send(f.URL(), method, target, {{"Authorization", credential}}, std::move(body));
}

std::string Problems(const std::vector<Violation>& vs) {
  std::string out;
  for (const Violation& v : vs) out += v.JSONLine() + "\n";
  return out;
}

std::string Decode(const std::string& b64) {
  std::string out;
  EXPECT_TRUE(pki::DecodeBase64(b64, out)) << b64;
  return out;
}

// Verifies a DER leaf against a PEM CA for `host` (a name or an address); "" when it verifies.
std::string VerifyLeaf(const std::string& leaf_der, const std::string& ca_pem,
                       const std::string& host) {
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())), X509_free);
  if (!leaf) return "leaf does not parse";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_pem.data(), -1), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!ca) return "CA does not parse";
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }
  return "";
}

TEST(AgentServiceFakeTest, EnrolmentWalkHandsOutIdsCredentialAndAVerifiableCertificate) {
  FakeAgentService f;
  f.SetInvite("INV1");
  Got reg = Send(f.URL(), "PUT", "/api/v1/vellicor/register",
                 {{"Authorization", "OrvixInviteToken INV1"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  const json r = json::parse(reg.body);
  EXPECT_EQ(r, (json{{"uuid", "fake-agent-id"},
                     {"agent_name", "fake-agent"},
                     {"org_id", "fake-org"},
                     {"org_token", "fake-org-token-1"}}));
  EXPECT_EQ(Send(f.URL(), "PUT", "/api/v1/vellicor/register",
                 {{"Authorization", "OrvixInviteToken other"}})
                .status,
            401);

  Got cfg = Authed(f, "GET", std::string(kOrgPath) + "/configuration");
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  const json c = json::parse(cfg.body);
  EXPECT_EQ(c["org_token"], "fake-org-token-1");
  EXPECT_EQ(c["jwt_public_key"], f.TokenPublicKeyText());
  EXPECT_EQ(c["enabled"], true);

  Got cert = Authed(f, "GET", std::string(kOrgPath) + "/certificate");
  ASSERT_EQ(cert.status, 200) << cert.body;
  const json k = json::parse(cert.body);
  ASSERT_EQ(k["certificate_bytes"].size(), 1u);
  const std::string leaf = Decode(k["certificate_bytes"][0]);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    EXPECT_EQ(VerifyLeaf(leaf, f.CAPem(), host), "") << host;
  }
  EXPECT_NE(VerifyLeaf(leaf, f.CAPem(), "example.com"), "");
  FakeAgentService own({.fresh_keys = true});
  EXPECT_NE(VerifyLeaf(leaf, own.CAPem(), "localhost"), "");
  EXPECT_EQ(Authed(f, "GET", "/api/v1/vellicor/jwt_public_key").body,
            json({{"jwt_public_key", f.TokenPublicKeyText()}}).dump());
  EXPECT_THAT(Problems(f.Violations()), IsEmpty());
  EXPECT_EQ(f.Count(Route::kRegister), 2u);
  EXPECT_EQ(f.Count(Route::kCertificate), 1u);
}

TEST(AgentServiceFakeTest, LeafKeyGoesOutInTheFormAskedAndMatchesTheCertificate) {
  struct Case {
    LeafKey kind;
    bool pkcs8;       // the DER parses as PKCS #8
    int evp_type;     // the key type inside
    const char* pem;  // the PEM label of LeafKeyPem
  } cases[] = {
      {LeafKey::kPkcs8, true, EVP_PKEY_RSA, "-----BEGIN PRIVATE KEY-----"},
      {LeafKey::kPkcs1, false, EVP_PKEY_RSA, "-----BEGIN RSA PRIVATE KEY-----"},
      {LeafKey::kSec1, false, EVP_PKEY_EC, "-----BEGIN EC PRIVATE KEY-----"},
  };
  FakeAgentService f;
  f.SetChainWithCA(true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.kind));
    f.SetLeafKey(tc.kind);
    const json k = json::parse(Authed(f, "GET", std::string(kOrgPath) + "/certificate").body);
    const std::string der = Decode(k["csr_private_key"]);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_EQ(p8 != nullptr, tc.pkcs8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        tc.pkcs8 ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))
                 : d2i_PrivateKey(tc.evp_type, nullptr, &p, static_cast<long>(der.size())),
        EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), tc.evp_type);
    ASSERT_EQ(k["certificate_bytes"].size(), 2u);
    const std::string leaf = Decode(k["certificate_bytes"][0]);
    p = reinterpret_cast<const unsigned char*>(leaf.data());
    std::unique_ptr<X509, decltype(&X509_free)> x(
        d2i_X509(nullptr, &p, static_cast<long>(leaf.size())), X509_free);
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_check_private_key(x.get(), key.get()), 1);
    EXPECT_EQ(VerifyLeaf(leaf, f.CAPem(), "localhost"), "");
    EXPECT_EQ(Decode(k["certificate_bytes"][1]).substr(0, 1), "\x30");
    EXPECT_THAT(f.LeafKeyPem(), HasSubstr(tc.pem));
  }
}

TEST(AgentServiceFakeTest, ProgrammedRunsAnswerInOrder) {
  const std::string config = std::string(kOrgPath) + "/configuration";
  const std::string metrics = std::string(kOrgPath) + "/metrics";
  struct Step {
    std::string method, target, credential;
    int status;
    std::function<void(FakeAgentService&)> then = nullptr;  // runs after the step
  };
  struct Case {
    const char* name;
    std::function<void(FakeAgentService&)> program;
    std::vector<Step> steps;
  } cases[] = {
      {"two 503 then the built reply",
       [](FakeAgentService& f) { f.Fail(Route::kConfiguration, 2, 503); },
       {{"GET", config, "fake-org-token-1", 503},
        {"GET", config, "fake-org-token-1", 503},
        {"GET", config, "fake-org-token-1", 200},
        {"GET", config, "fake-org-token-1", 200}}},
      {"401 until the credential is T2",
       [](FakeAgentService& f) {
         f.RequireCredential(Route::kMetrics, "T2");
         f.SetOrgToken("T2");
       },
       {{"POST", metrics, "fake-org-token-1", 401},
        {"POST", metrics, "T2", 200},
        {"GET", config, "fake-org-token-1", 200}}},
      {"the script runs before the credential check",
       [](FakeAgentService& f) { f.Script(Route::kMetrics, {Reply{.status = 204}}); },
       {{"POST", metrics, "nobody", 204}, {"POST", metrics, "nobody", 401}}},
      {"a fixed reply after the script, until cleared",
       [](FakeAgentService& f) {
         f.Fail(Route::kAgentInfo, 1, 502);
         f.SetReply(Route::kAgentInfo, Reply{.status = 500, .body = "down"});
       },
       {{"PUT", std::string(kOrgPath), "fake-org-token-1", 502},
        {"PUT", std::string(kOrgPath), "fake-org-token-1", 500,
         [](FakeAgentService& f) { f.SetReply(Route::kAgentInfo, std::nullopt); }},
        {"PUT", std::string(kOrgPath), "fake-org-token-1", 200},
        {"PUT", std::string(kOrgPath), "nobody", 401}}},
      {"another agent's path is not found",
       [](FakeAgentService&) {},
       {{"GET", "/api/v1/orgs/fake-org/vellicors/other/configuration", "fake-org-token-1", 404}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAgentService f;
    tc.program(f);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& s = tc.steps[i];
      EXPECT_EQ(Authed(f, s.method, s.target, s.credential).status, s.status) << "step " << i;
      if (s.then) s.then(f);
    }
    const auto recs = f.Requests();
    ASSERT_EQ(recs.size(), tc.steps.size());
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].status, tc.steps[i].status);
  }
}

TEST(AgentServiceFakeTest, ConcurrentRequestsUseEachScriptedReplyOnceAndNumberRecordsUniquely) {
  FakeAgentService f;
  constexpr int kThreads = 4, kEach = 10, kFailures = 15;
  f.Fail(Route::kLogs, kFailures, 503);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f] {
      for (int i = 0; i < kEach; ++i) Authed(f, "POST", std::string(kOrgPath) + "/logs");
    });
  }
  for (auto& t : threads) t.join();
  const auto recs = f.Requests();
  ASSERT_EQ(recs.size(), size_t{kThreads * kEach});
  int failed = 0;
  std::set<int64_t> numbers;
  for (const Record& r : recs) {
    failed += r.status == 503;
    numbers.insert(r.n);
  }
  EXPECT_EQ(failed, kFailures);
  EXPECT_EQ(numbers.size(), recs.size());
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
  EXPECT_THAT(Problems(f.Violations()), IsEmpty());
}

TEST(AgentServiceFakeTest, CutRepliesEndTheBodyEarly) {
  FakeAgentService f;
  const std::string download = std::string(kOrgPath) + "/download?target_os=linux";
  f.SetDownload("0123456789");
  Got whole = Authed(f, "GET", download);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_TRUE(whole.body_whole);
  f.CutReplies(Route::kDownload, 4);
  Got cut = Authed(f, "GET", download);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "0123");
  EXPECT_FALSE(cut.body_whole);
  EXPECT_EQ(Send(f.URL(), "POST", "/_fake/route/download", {}, R"({"cut_after":null})").status,
            200);
  EXPECT_TRUE(Authed(f, "GET", download).body_whole);
}

TEST(AgentServiceFakeTest, HeaderChecksNameEachMiss) {
  const std::string info = std::string(kOrgPath);
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string problem;  // "" for none
  } cases[] = {
      {"as the agent sends it", "PUT", info, {}, ""},
      {"no version header",
       "PUT",
       info,
       {{"X-Pellimar-Vellicor", ""}},
       "missing X-Pellimar-Vellicor"},
      {"wrong version", "PUT", info, {{"X-Pellimar-Vellicor", "1.2.4"}}, "is \"1.2.4\""},
      {"no User-Agent", "PUT", info, {{"User-Agent", ""}}, "missing User-Agent"},
      {"foreign User-Agent", "PUT", info, {{"User-Agent", "curl/8"}}, "User-Agent is \"curl/8\""},
      {"no request id", "PUT", info, {{"X-Request-Id", ""}}, "missing X-Request-Id"},
      {"request id not a UUID", "PUT", info, {{"X-Request-Id", "r1"}}, "is not a UUID"},
      {"wrong method", "POST", info, {}, "agent_info takes PUT"},
      {"unknown route", "GET", "/api/v1/nothing", {}, "no such route"},
      {"download without the target", "GET", info + "/download", {}, "download query is \"\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeAgentService f({.expect_version = "1.2.3"});
    auto headers = tc.headers;
    headers.emplace_back("Authorization", "fake-org-token-1");
    Send(f.URL(), tc.method, tc.target, headers);
    const auto vs = f.Violations();
    if (tc.problem.empty()) {
      EXPECT_THAT(Problems(vs), IsEmpty());
    } else {
      ASSERT_EQ(vs.size(), 1u) << Problems(vs);
      EXPECT_THAT(vs[0].problem, HasSubstr(tc.problem));
      EXPECT_EQ(vs[0].n, 1);
    }
  }
}

TEST(AgentServiceFakeTest, ARequestIdUsedTwiceIsAViolationOnTheSecondUse) {
  FakeAgentService f;
  const std::string id = mhttp::NewRequestID();
  for (int i = 0; i < 2; ++i) {
    Send(f.URL(), "PUT", std::string(kOrgPath),
         {{"Authorization", "fake-org-token-1"}, {"X-Request-Id", id}});
  }
  const auto vs = f.Violations();
  ASSERT_EQ(vs.size(), 1u) << Problems(vs);
  EXPECT_EQ(vs[0].n, 2);
  EXPECT_THAT(vs[0].problem, HasSubstr("was used before"));
}

TEST(AgentServiceFakeTest, RecordsAreOneJSONLineEachAlsoInTheRecordFile) {
  const std::string file = ::testing::TempDir() + "agent_service_records.jsonl";
  std::filesystem::remove(file);
  FakeAgentService f({.record_file = file});
  Authed(f, "POST", std::string(kOrgPath) + "/logs", "fake-org-token-1", "line one\n");
  Authed(f, "POST", std::string(kOrgPath) + "/metrics", "fake-org-token-1",
         std::string("\xff\xfe bytes", 8));
  const auto lines = f.RecordLines();
  ASSERT_EQ(lines.size(), 2u);
  const json a = json::parse(lines[0]);
  EXPECT_EQ(a["n"], 1);
  EXPECT_EQ(a["route"], "logs");
  EXPECT_EQ(a["method"], "POST");
  EXPECT_EQ(a["target"], std::string(kOrgPath) + "/logs");
  EXPECT_EQ(a["headers"]["Authorization"], "fake-org-token-1");
  EXPECT_EQ(a["headers"]["Host"], "127.0.0.1:" + f.Port());
  EXPECT_EQ(a["body"], "line one\n");
  EXPECT_EQ(a["status"], 200);
  const json b = json::parse(lines[1]);
  EXPECT_FALSE(b.contains("body"));
  EXPECT_EQ(Decode(b["body_base64"]), std::string("\xff\xfe bytes", 8));
  std::ifstream in(file);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1, lines[0]);
  EXPECT_EQ(l2, lines[1]);
  EXPECT_FALSE(std::getline(in, l3));
  std::filesystem::remove(file);
}

TEST(AgentServiceFakeTest, ControlRoutesProgramAndReadWithoutBeingRecorded) {
  FakeAgentService f;
  const std::string config = std::string(kOrgPath) + "/configuration";
  struct Case {
    std::string target, body;
    int status;
  } controls[] = {
      {"/_fake/route/configuration", R"({"fail":{"count":1,"status":503}})", 200},
      {"/_fake/route/metrics", R"({"credential":"T2"})", 200},
      {"/_fake/state",
       R"({"org_token":"T2","configuration":{"latest_version":"9.9.9",)"
       R"("latest_version_sha256":"ab","enabled":null},"download":"EXE"})",
       200},
      {"/_fake/route/nothing", "{}", 404},
      {"/_fake/route/logs", R"({"script":[{"status":"x"}]})", 400},
      {"/_fake/state", R"({"org_id":7})", 400},
      {"/_fake/state", "not json", 400},
  };
  for (const Case& c : controls) {
    EXPECT_EQ(Send(f.URL(), "POST", c.target, {}, c.body).status, c.status) << c.target;
  }
  EXPECT_EQ(Authed(f, "GET", config).status, 503);
  const json cfg = json::parse(Authed(f, "GET", config).body);
  EXPECT_EQ(cfg["org_token"], "T2");
  EXPECT_EQ(cfg["latest_version"], "9.9.9");
  EXPECT_EQ(cfg["latest_version_sha256"], "ab");
  EXPECT_FALSE(cfg.contains("enabled"));
  EXPECT_EQ(Authed(f, "POST", std::string(kOrgPath) + "/metrics").status, 401);
  EXPECT_EQ(Authed(f, "POST", std::string(kOrgPath) + "/metrics", "T2").status, 200);
  EXPECT_EQ(Authed(f, "GET", std::string(kOrgPath) + "/download?target_os=linux", "T2").body,
            "EXE");

  Got recs = Send(f.URL(), "GET", "/_fake/requests?route=metrics");
  std::istringstream in(recs.body);
  std::vector<int> statuses;
  for (std::string line; std::getline(in, line);) statuses.push_back(json::parse(line)["status"]);
  EXPECT_EQ(statuses, (std::vector<int>{401, 200}));
  EXPECT_EQ(f.Requests().size(), 5u);  // the control requests are not among them
  EXPECT_EQ(Send(f.URL(), "GET", "/_fake/ca.pem").body, f.CAPem());
  EXPECT_EQ(Send(f.URL(), "GET", "/_fake/token-key.pem").body, f.TokenPrivateKeyPem());
  EXPECT_EQ(Send(f.URL(), "GET", "/_fake/violations").body, "");
  EXPECT_EQ(Send(f.URL(), "POST", "/_fake/clear").status, 200);
  EXPECT_THAT(f.Requests(), IsEmpty());
}

TEST(AgentServiceFakeTest, SignedTokensVerifyWithTheServedPublicKey) {
  FakeAgentService f;
  const std::string token = f.SignToken({{"project_id", "p"}, {"exp", 4102444800}});
  const size_t dot = token.rfind('.');
  ASSERT_NE(dot, std::string::npos);
  std::string sig = token.substr(dot + 1);
  for (char& ch : sig) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  const std::string der = Decode(f.TokenPublicKeyText());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
  ASSERT_TRUE(pub);
  const std::string raw = Decode(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw.data()),
                             raw.size(), reinterpret_cast<const unsigned char*>(token.data()), dot),
            1);
}

TEST(AgentServiceFakeTest, BinaryWritesItsFilesServesAndStopsOnSIGTERM) {
  const std::string dir = ::testing::TempDir() + "fake-agent-service-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string port_file = dir + "/port", record = dir + "/record.jsonl", ca = dir + "/ca.pem";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VELLICOR_FAKE_AGENT_SERVICE, VELLICOR_FAKE_AGENT_SERVICE, "--port-file",
          port_file.c_str(), "--record", record.c_str(), "--ca-file", ca.c_str(), "--invite",
          "INV1", nullptr);
    _exit(127);
  }
  std::string port;
  // Bounded wait for the child's start (the port file appears last).
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    std::ifstream in(port_file);
    std::getline(in, port);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!port.empty()) {
    const std::string url = "http://127.0.0.1:" + port;
    EXPECT_EQ(
        Send(url, "PUT", "/api/v1/vellicor/register", {{"Authorization", "OrvixInviteToken INV1"}})
            .status,
        200);
    const std::string ca_served = Send(url, "GET", "/_fake/ca.pem").body;
    std::ifstream in(ca);
    std::stringstream ca_file;
    ca_file << in.rdbuf();
    EXPECT_EQ(ca_file.str(), ca_served);
    std::ifstream rec(record);
    std::string line;
    std::getline(rec, line);
    EXPECT_THAT(line, HasSubstr("\"Authorization\":\"OrvixInviteToken INV1\""));
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(port.empty()) << "no port file";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellicor::fakes::agentsvc
