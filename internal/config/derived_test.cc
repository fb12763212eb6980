#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/config/config.h"
#include "internal/config/test_dir.h"

namespace vellicor::config {
namespace {

using testing::TestDir;

// A self-signed certificate and its private key made by the openssl tool, as PEM files in `dir`.
void MakePair(const TestDir& dir, const std::string& cert, const std::string& key,
              const std::string& cn) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 2 -subj /CN=" +
      cn + " -keyout '" + dir / key + "' -out '" + dir / cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The base64 body of a PEM file's first block, as the agent service sends it.
std::string PemBody(const std::string& pem) {
  std::string body;
  std::istringstream in(pem);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("-----END")) break;
    if (!line.starts_with("-----")) body += line;
  }
  return body;
}

struct Fixture {
  TestDir dir;
  Config c;
  Fixture() {
    c = DefaultConfig();
    c.PretendPath(dir / "pellimar-vellicor.cfg");
    MakePair(dir, "a.crt", "a.key", "a");
    MakePair(dir, "b.crt", "b.key", "b");
  }
};

TEST(CertificateTest, StateTable) {
  Fixture f;
  struct Case {
    std::string cert, key;
    bool has;
    bool loaded;
    std::string error;  // prefix; empty for none
  };
  const Case kCases[] = {
      {"", "", false, false, ""},
      {"plain-http-okay", "", false, false, ""},
      {"plain-http-okay", "a.key", true, false, ""},
      {"", "a.key", true, false, "KeyPEM set but CertPEM not set"},
      {"a.crt", "", true, false, "CertPEM set but KeyPEM not set"},
      {"a.crt", "a.key", true, true, ""},
      {f.dir / "b.crt", f.dir / "b.key", true, true, ""},
      {"a.crt", "b.key", true, false,
       "could not load key pair specified in \"" + f.dir / "pellimar-vellicor.cfg" +
           "\", CertPEM: \"a.crt\", KeyPEM: \"b.key\": "},
      {"missing.crt", "a.key", true, false, "could not load key pair specified in"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.cert + " / " + tc.key);
    Config c = f.c;
    c.CertPEM = tc.cert;
    c.KeyPEM = tc.key;
    EXPECT_EQ(c.HasCertificate(), tc.has);
    auto cert = c.Certificate();
    if (!tc.error.empty()) {
      ASSERT_FALSE(cert);
      EXPECT_TRUE(cert.error().Text().starts_with(tc.error)) << cert.error().Text();
      continue;
    }
    ASSERT_TRUE(cert) << cert.error().Text();
    EXPECT_EQ(cert->has_value(), tc.loaded);
  }
}

TEST(SaveBase64CertificateTest, WritesBothFilesAsPEM) {
  Fixture f;
  const std::string a = f.dir.Read("a.crt"), b = f.dir.Read("b.crt");
  ASSERT_FALSE(f.c.SaveBase64Certificate({PemBody(a), PemBody(b)}, PemBody(f.dir.Read("a.key"))));
  EXPECT_EQ(f.c.CertPEM, "cert.pem");
  EXPECT_EQ(f.c.KeyPEM, "key.pem");
  // Two CERTIFICATE blocks in the order given, 64 characters a line, as the tool writes them.
  EXPECT_EQ(f.dir.Read("cert.pem"), a + b);
  EXPECT_EQ(f.dir.Read("key.pem"), f.dir.Read("a.key"));
  // Exact modes whatever the umask: the certificate readable by all, writable by the agent only.
  EXPECT_EQ(f.dir.Mode("cert.pem"), 0644u);
  EXPECT_EQ(f.dir.Mode("key.pem"), 0600u);
  auto cert = f.c.Certificate();
  ASSERT_TRUE(cert) << cert.error().Text();
  ASSERT_TRUE(cert->has_value());
  EXPECT_EQ((*cert)->chain().size(), 2u);

  // Replacing the pair leaves no temporary file behind and keeps configured names.
  f.c.CertPEM = "tls/my.crt";
  std::filesystem::create_directory(f.dir / "tls");
  ASSERT_FALSE(f.c.SaveBase64Certificate({PemBody(b)}, PemBody(f.dir.Read("b.key"))));
  EXPECT_EQ(f.dir.Read("tls/my.crt"), b);
  EXPECT_EQ(f.dir.Mode("tls/my.crt"), 0644u);
  EXPECT_EQ(f.dir.Mode("key.pem"), 0600u);
  EXPECT_EQ(f.dir.Read("key.pem"), f.dir.Read("b.key"));
  EXPECT_EQ(f.dir.List("tls"), std::set<std::string>{"my.crt"});
  EXPECT_EQ(f.dir.List(), (std::set<std::string>{"a.crt", "a.key", "b.crt", "b.key", "cert.pem",
                                                 "key.pem", "tls"}));
}

TEST(SaveBase64CertificateTest, LongBase64WithLineBreaksAndPadding) {
  Fixture f;
  // DER of 1 and 2 bytes exercise both padding forms; the text may carry line breaks.
  ASSERT_FALSE(f.c.SaveBase64Certificate({"AQ==", "AQI=", "AQID\nBA==\r\n"}, "AAAA"));
  EXPECT_EQ(f.dir.Read("cert.pem"),
            "-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nAQI=\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nAQIDBA==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(f.dir.Read("key.pem"),
            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
}

TEST(SaveBase64CertificateTest, ErrorsWriteNothing) {
  const std::string kPlain = "plain-http-okay";
  struct Case {
    std::vector<std::string> certs;
    std::string key;
    std::string error;
  };
  const Case kCases[] = {
      {{}, "AAAA", "certificate or certKey is empty"},
      {{"AAAA"}, "", "certificate or certKey is empty"},
      {{"AAAA", "AA*A"}, "AAAA", "illegal base64 data at input byte 2"},
      {{"AAA"}, "AAAA", "illegal base64 data at input byte 3"},
      {{"A==="}, "AAAA", "illegal base64 data at input byte 1"},
      {{"AA==AA=="}, "AAAA", "illegal base64 data at input byte 4"},
      // A bad key no longer leaves a new certificate beside the old key.
      {{"AAAA"}, "not base64!", "illegal base64 data at input byte 3"},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.error);
    TestDir dir;
    Config c = DefaultConfig();
    c.PretendPath(dir / "x.cfg");
    EXPECT_EQ(c.SaveBase64Certificate(tc.certs, tc.key).Text(), tc.error);
    EXPECT_TRUE(dir.List().empty());
    EXPECT_EQ(c.CertPEM, "");
    EXPECT_EQ(c.KeyPEM, "");
  }
}

TEST(SaveBase64CertificateTest, ReplacesThePlainServingMarker) {
  TestDir dir;
  Config c = DefaultConfig();
  c.PretendPath(dir / "x.cfg");
  c.CertPEM = "plain-http-okay";
  ASSERT_FALSE(c.SaveBase64Certificate({"AAAA"}, "AAAA"));
  EXPECT_EQ(c.CertPEM, "cert.pem");
  EXPECT_TRUE(dir.Exists("cert.pem"));
}

TEST(DashboardURLsTest, Table) {
  struct Case {
    std::string_view name;
    std::string host, last_ip, cert, key;
    int64_t http, protobuf, port;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"nothing set", "", "", "", "", 0, 0, 0, {"http://127.0.0.1/dashboard/"}},
      {"plain marker", "", "", "plain-http-okay", "", 0, 0, 0, {"http://127.0.0.1/dashboard/"}},
      {"host and other ip, tls, last http port",
       "agent.example",
       "10.0.0.5",
       "c.pem",
       "k.pem",
       8443,
       0,
       0,
       {"https://agent.example:8443/dashboard/", "https://10.0.0.5:8443/dashboard/"}},
      {"tls default port", "", "", "c.pem", "k.pem", 0, 0, 0, {"https://127.0.0.1/dashboard/"}},
      {"tls on port 80", "", "", "c.pem", "", 0, 0, 80, {"https://127.0.0.1:80/dashboard/"}},
      {"last ip only", "", "10.0.0.5", "", "", 0, 0, 0, {"http://10.0.0.5/dashboard/"}},
      {"host equals ip", "10.0.0.5", "10.0.0.5", "", "", 0, 0, 0, {"http://10.0.0.5/dashboard/"}},
      {"protobuf port when no http port",
       "",
       "",
       "",
       "",
       0,
       10080,
       0,
       {"http://127.0.0.1:10080/dashboard/"}},
      {"http port before protobuf port",
       "",
       "",
       "",
       "",
       8080,
       10080,
       0,
       {"http://127.0.0.1:8080/dashboard/"}},
      {"explicit port wins", "h", "", "", "", 8080, 10080, 9000, {"http://h:9000/dashboard/"}},
      {"explicit default port", "h", "", "", "", 8080, 0, 80, {"http://h/dashboard/"}},
  };
  for (const Case& tc : kCases) {
    Config c = DefaultConfig();
    c.AgentHostName = tc.host;
    c.LastUsedIP = tc.last_ip;
    c.CertPEM = tc.cert;
    c.KeyPEM = tc.key;
    c.LastUsedHTTPPort = tc.http;
    c.LastUsedProtobufPort = tc.protobuf;
    EXPECT_EQ(c.DashboardURLs(tc.port), tc.want) << tc.name;
  }
}

TEST(NewMCacheConfigTest, FieldsComeFromTheirSettings) {
  Config c = DefaultConfig();
  c.PretendPath("/srv/p/pellimar-vellicor.cfg");
  c.OrgID = "org";
  c.CacheDirSplit = 3;
  c.ProtobufBlobHashRequired = true;
  c.ProtobufBlobHashValidatePuts = true;
  c.CacheMinFreeBytes = 1;
  c.CacheMinFreePercent = 2;
  c.CacheEvictUntilFreeBytes = 3;
  c.CacheEvictUntilFreePercent = 4;
  c.CacheMaxUsedBytes = 5;
  c.CacheMaxUsedPercent = 6;
  c.CacheEvictUntilUsedBytes = 7;
  c.CacheEvictUntilUsedPercent = 8;
  c.CacheMaxPending = 9;
  c.CacheNoAccessTimes = true;
  c.CacheMonitorInterval = mtime::kMinute * 3;
  c.ProtobufForwardPutsQueue = 11;
  // The object is only handed on, so an alias of any owner stands in for it.
  auto owner = std::make_shared<int>(0);
  std::shared_ptr<i15n::I15N> instrumentation(owner, reinterpret_cast<i15n::I15N*>(owner.get()));
  MCacheSettings s = c.NewMCacheConfig(instrumentation);
  EXPECT_EQ(s.Instrm, instrumentation);
  EXPECT_EQ(s.OrgID, "org");
  EXPECT_EQ(s.Dir, "/srv/p");
  EXPECT_EQ(s.DirSplit, 3);
  EXPECT_TRUE(s.BlobHashRequired);
  EXPECT_TRUE(s.BlobHashValidateWrites);
  EXPECT_EQ(std::vector<int64_t>({s.MinFreeBytes, s.MinFreePercent, s.EvictUntilFreeBytes,
                                  s.EvictUntilFreePercent, s.MaxUsedBytes, s.MaxUsedPercent,
                                  s.EvictUntilUsedBytes, s.EvictUntilUsedPercent, s.MaxPending}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(s.NoAccessTimes);
  EXPECT_EQ(s.MonitorInterval, mtime::kMinute * 3);
  EXPECT_EQ(s.CommittedChanSize, 11);
  EXPECT_EQ(s.DiscardNamespace, "");
  EXPECT_FALSE(s.DiskUsage);
  EXPECT_EQ(s.Clock, nullptr);

  c.CacheDir = "cache";
  EXPECT_EQ(c.NewMCacheConfig(nullptr).Dir, "/srv/p/cache");
  c.CacheDir = "/data//cache/../c2/";
  EXPECT_EQ(c.NewMCacheConfig(nullptr).Dir, "/data/c2");
}

TEST(ClientConfigTest, EachFamily) {
  Config c = DefaultConfig();
  int64_t n = 1;
  // Distinct values everywhere, so a field taken from the wrong family shows.
  for (const char* prefix : {"DefaultHTTP", "KSVService", "Tandrel"}) {
    for (const Setting& s : Settings()) {
      if (!s.name.starts_with(prefix) || s.name.ends_with("URL")) continue;
      std::visit(
          [&](auto Config::*m) {
            using T = std::remove_cvref_t<decltype(c.*m)>;
            if constexpr (std::is_same_v<T, int64_t>) c.*m = n;
            if constexpr (std::is_same_v<T, Duration>) c.*m = mtime::Duration(n);
            if constexpr (std::is_same_v<T, bool>) c.*m = n % 2 == 0;
          },
          s.field);
      ++n;
    }
  }
  struct Case {
    ClientConfig got;
    std::string prefix;
  };
  const Case kCases[] = {{c.NewDefaultClientConfig(), "DefaultHTTP"},
                         {c.NewServiceClientConfig(), "KSVService"},
                         {c.NewTandrelClientConfig(), "Tandrel"}};
  for (const Case& tc : kCases) {
    auto text = [&](std::string_view field) {
      return ValueText(c, *FindSetting(tc.prefix + std::string(field)));
    };
    EXPECT_EQ(tc.got.Delay.String(), text("Delay")) << tc.prefix;
    EXPECT_EQ(std::to_string(tc.got.Attempts), text("Attempts")) << tc.prefix;
    EXPECT_EQ(tc.got.Timeout.String(), text("Timeout")) << tc.prefix;
    EXPECT_EQ(tc.got.KeepAlive.String(), text("KeepAlive")) << tc.prefix;
    EXPECT_EQ(tc.got.InsecureSkipVerify ? "true" : "false", text("InsecureSkipVerify"))
        << tc.prefix;
    EXPECT_EQ(tc.got.AutoEnableHTTP2 ? "true" : "false", text("AutoEnableHTTP2")) << tc.prefix;
    EXPECT_EQ(std::to_string(tc.got.ChunkSize), text("ChunkSize")) << tc.prefix;
  }
}

}  // namespace
}  // namespace vellicor::config
