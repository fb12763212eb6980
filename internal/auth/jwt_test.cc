// Signing methods of the RSA and ECDSA families, each verified only under a key of its own kind
// and curve.
#include "internal/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "internal/auth/test_keys.h"
#include "pkg/mbase64/base64.h"

namespace vellicor::auth {
namespace {

// Each call makes a new key pair, so a test has to keep the Key it signs with and take the
// verifying half from that one. The Key owns the generated handle.
Key ECPrivate(const char* curve) { return Key(EVP_EC_gen(curve), KeyKind::kECPrivate); }

Key RSAPrivate() {
  // The directory has to outlive only the load, since LoadKeyPEM reads the whole file into memory
  // before it returns.
  testing::TempDir dir;
  return *LoadKeyPEM(dir.Write("k.pem", testing::NewPair(mnet::KeyKind::kRsa2048).key_pem));
}

// A token whose header names `alg`, signed with `key` over `md`; ECDSA signatures in the
// token's r||s form with `half` bytes each.
std::string SignAs(std::string_view alg, const EVP_MD* md, size_t half, const Key& key) {
  // Built by hand because SignJWT takes the method from the key and so could not produce a header
  // that disagrees with it.
  std::string out = mbase64::EncodeRawURL(fmt::format(R"({{"alg":"{}","typ":"JWT"}})", alg)) + "." +
                    mbase64::EncodeRawURL(R"({"rank":1})");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.pkey());
  // With no output buffer this call only reports the largest size the signature may have; the
  // second call writes it and sets the real length. A DER-coded ECDSA signature can come out
  // shorter, hence the resize below.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()),
                 out.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(out.data()), out.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  // RSA signatures go into the token as they are. For ECDSA the DER form is split into r and s,
  // each left-padded with zeros to half bytes: with half 32, r fills bytes 0 to 31 and s bytes 32
  // to 63.
  if (half != 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string raw(2 * half, '\0');
    auto* r = reinterpret_cast<unsigned char*>(raw.data());
    BN_bn2binpad(ECDSA_SIG_get0_r(es), r, static_cast<int>(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(es), r + half, static_cast<int>(half));
    ECDSA_SIG_free(es);
    sig = raw;
  }
  return out + "." + mbase64::EncodeRawURL(sig);
}

TEST(JwtTest, FamiliesAndCurves) {
  const Key rsa = RSAPrivate();
  const Key p256 = ECPrivate("P-256");
  const Key p384 = ECPrivate("P-384");
  const Key p521 = ECPrivate("P-521");
  // Most refused rows carry a genuine signature and fail on the header's name alone. The ES384
  // header under a P-256 key, for one, is signed by that very key over SHA-384, but the curve
  // admits only ES256. The RS384 header over SHA-256 has a permitted name and fails later, at the
  // signature check.
  struct Case {
    std::string name, token;
    Key verifier;
    bool ok;
  } cases[] = {
      {"RS256", SignAs("RS256", EVP_sha256(), 0, rsa), rsa.Public(), true},
      {"RS384", SignAs("RS384", EVP_sha384(), 0, rsa), rsa.Public(), true},
      {"RS512", SignAs("RS512", EVP_sha512(), 0, rsa), rsa.Public(), true},
      {"RS384 header over a SHA-256 signature", SignAs("RS384", EVP_sha256(), 0, rsa), rsa.Public(),
       false},
      {"ES256 on P-256", SignAs("ES256", EVP_sha256(), 32, p256), p256.Public(), true},
      {"ES384 on P-384", SignAs("ES384", EVP_sha384(), 48, p384), p384.Public(), true},
      {"ES512 on P-521", SignAs("ES512", EVP_sha512(), 66, p521), p521.Public(), true},
      {"ES384 header under a P-256 key", SignAs("ES384", EVP_sha384(), 32, p256), p256.Public(),
       false},
      {"ES256 header under a P-384 key", SignAs("ES256", EVP_sha256(), 48, p384), p384.Public(),
       false},
      {"ES512 header under a P-384 key", SignAs("ES512", EVP_sha512(), 48, p384), p384.Public(),
       false},
      {"RS256 header under an ECDSA key", SignAs("RS256", EVP_sha256(), 0, rsa), p256.Public(),
       false},
      {"ES256 header under an RSA key", SignAs("ES256", EVP_sha256(), 32, p256), rsa.Public(),
       false},
      {"PS256 under an RSA key", SignAs("PS256", EVP_sha256(), 0, rsa), rsa.Public(), false},
  };
  for (const Case& c : cases) {
    auto claims = VerifyJWT(c.token, c.verifier);
    EXPECT_EQ(claims.has_value(), c.ok) << c.name << ": " << (claims ? "" : claims.error().Text());
  }
}

TEST(JwtTest, SigningMethodFollowsTheKey) {
  struct Case {
    Key key;
    std::string alg;
  } cases[] = {{RSAPrivate(), "RS256"},
               {ECPrivate("P-256"), "ES256"},
               {ECPrivate("P-384"), "ES384"},
               {ECPrivate("P-521"), "ES512"}};
  // A round trip for each kind of key: sign with the private key, read the header, then verify
  // with the public half.
  for (const Case& c : cases) {
    EXPECT_EQ(AlgorithmFor(c.key), c.alg);
    auto token = SignJWT(R"({"rank":2})", c.key);
    ASSERT_TRUE(token) << c.alg;
    // Only the part before the first dot is decoded, which is the header.
    auto header = mbase64::Decode(token->substr(0, token->find('.')), {.url_alphabet = true});
    // Compares the exact text, so the order of the members and the lack of spaces count as well.
    EXPECT_EQ(*header, R"({"alg":")" + c.alg + R"(","typ":"JWT"})");
    auto claims = VerifyJWT(*token, c.key.Public());
    ASSERT_TRUE(claims) << c.alg << ": " << claims.error().Text();
    EXPECT_EQ((*claims)["rank"], 2);
  }
}

}  // namespace
}  // namespace vellicor::auth
