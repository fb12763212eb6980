#include "pkg/mnet/selfsigned.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vellicor::mnet {
namespace {

namespace fs = std::filesystem;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// The subject alternative names as "DNS:name" and "IP:address", in order.
std::vector<std::string> AltNames(X509* x) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      const ASN1_IA5STRING* s = gn->d.dNSName;
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         size_t(ASN1_STRING_length(s))));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      char buf[64] = "";
      if (ASN1_STRING_length(ip) == 4) {
        const unsigned char* b = ASN1_STRING_get0_data(ip);
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      } else {
        std::snprintf(buf, sizeof buf, "ipv6/%d", ASN1_STRING_length(ip));
      }
      out.push_back(std::string("IP:") + buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(SelfSignedTest, SplitHostsLeavesEmptyPartsOut) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {",", {}},
      {"a,,b", {"a", "b"}},
      {",a,", {"a"}},
      {"127.0.0.1,localhost", {"127.0.0.1", "localhost"}},
      {" a", {" a"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(SplitHosts(tc.text), tc.want) << tc.text;
}

TEST(SelfSignedTest, AgentCertificateProfile) {
  struct Case {
    std::string hosts;
    std::vector<std::string> want_names;
  } cases[] = {
      {"127.0.0.1,localhost", {"IP:127.0.0.1", "DNS:localhost"}},
      {"10.1.2.3", {"IP:10.1.2.3"}},
      {"a.example,,b.example", {"DNS:a.example", "DNS:b.example"}},
      {"::1", {"IP:ipv6/16"}},
      {"", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.hosts);
    const time_t before = std::time(nullptr);
    auto pair = GenerateSelfSigned(AgentCertificateOptions(tc.hosts));
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    EXPECT_TRUE(pair->key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    X509Ptr x = ParseCert(pair->cert_pem);
    ASSERT_TRUE(x);
    EXPECT_EQ(AltNames(x.get()), tc.want_names);

    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);

    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(x.get()), subject, sizeof subject);
    EXPECT_STREQ(subject, "/O=Acme Co");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
    EXPECT_EQ(X509_verify(x.get(), pub), 1);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    EXPECT_LE(BN_num_bits(serial), 128);
    EXPECT_FALSE(BN_is_negative(serial));
    BN_free(serial);

    int days = 0, secs = 0;
    ASSERT_EQ(
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(secs, 0);
    // Valid from the moment it was made: not back-dated.
    time_t just_before = before - 1, just_after = std::time(nullptr) + 1;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x.get()), &just_before), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(x.get()), &just_after), -1);

    EXPECT_EQ(X509_get_key_usage(x.get()),
              uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t(XKU_SSL_SERVER));
    EXPECT_EQ(X509_check_ca(x.get()), 1);
  }
}

TEST(SelfSignedTest, SerialsDiffer) {
  auto a = GenerateSelfSigned();
  auto b = GenerateSelfSigned();
  ASSERT_TRUE(a && b);
  X509Ptr xa = ParseCert(a->cert_pem), xb = ParseCert(b->cert_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class WriteAgentCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("selfsigned_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_umask_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

// A key file that was readable by everyone is replaced by one only its owner reads; the
// certificate takes the umask; nothing else is left in the directory.
TEST_F(WriteAgentCertificateTest, KeyReplacesAWiderFile) {
  const fs::path cert = dir_ / "c.pem", key = dir_ / "k.pem";
  std::ofstream(key) << "old key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  std::vector<std::string> lines;
  ASSERT_FALSE(WriteAgentCertificate("127.0.0.1", cert, key,
                                     [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"written cert.pem", "written key.pem"}));
  EXPECT_EQ(ModeOf(key), mode_t(0600));
  EXPECT_EQ(ModeOf(cert), mode_t(0640));
  const std::string key_pem = Slurp(key);
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << key_pem;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);

  // The two files belong together.
  X509Ptr x = ParseCert(Slurp(cert));
  ASSERT_TRUE(x);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  EXPECT_EQ(X509_check_private_key(x.get(), pkey.get()), 1);
}

// A key that cannot be placed leaves no temporary file and logs no key line.
TEST_F(WriteAgentCertificateTest, KeyInAMissingDirectory) {
  std::vector<std::string> lines;
  merrors::Error err = WriteAgentCertificate("localhost", dir_ / "c.pem", dir_ / "gone" / "k.pem",
                                             [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("gone"), std::string::npos) << err.Text();
  EXPECT_EQ(lines, std::vector<std::string>{"written cert.pem"});
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

}  // namespace
}  // namespace vellicor::mnet
