/*
 * Checks the loading of keys, the signing and verifying of tokens, the reading of claims into an
 * `Info`, the per-request cache and the memory of verified tokens. The tests share one set of
 * generated keys and one set of claims, which a test copies and alters before signing, so a case
 * differs from a good token only in what it names. Verification runs against real RSA and ECDSA
 * keys, and expiry is driven by a fake clock that starts at the second the base claims expire. No
 * test passes a client, so bearer checks appear here only as refusals.
 */
#include "internal/auth/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/jwt.h"
#include "internal/auth/test_keys.h"
#include "internal/auth/verified_tokens.h"
#include "internal/config/config.h"
#include "pkg/mconc/clock.h"
#include "product/product.h"

namespace vellicor::auth {
namespace {

using testing::NewPair;
using testing::TempDir;

// One RSA and one ECDSA key pair, with their certificates on disk, for the whole suite.
class Keys {
 public:
  // Built at the first call and kept for the process, since generating key pairs is slow. Tests
  // may add files to `dir` but must not change the keys, which later tests rely on.
  static Keys& Get() {
    static Keys k;
    return k;
  }
  // Declared first, so it exists before the constructor writes into it and outlives the members
  // after it.
  TempDir dir;
  std::string rsa_cert, rsa_key, ec_cert, ec_key;  // file paths
  // `other_rsa_private` has no public half here: it signs tokens of the right algorithm that
  // `rsa_public` must still refuse.
  Key rsa_private, rsa_public, ec_private, ec_public, other_rsa_private;
  // Kept as text because tests relabel the key's PEM and use the certificate's PEM as an HMAC
  // secret.
  mnet::PemPair rsa_pem;

 private:
  // The public keys are read from the certificates and not derived from the private keys, so a
  // signature that verifies also shows that the certificate path yields the matching key.
  Keys() {
    rsa_pem = NewPair(mnet::KeyKind::kRsa2048);
    auto ec = NewPair(mnet::KeyKind::kEcdsaP256);
    rsa_cert = dir.Write("rsa-cert.pem", rsa_pem.cert_pem);
    rsa_key = dir.Write("rsa-key.pem", rsa_pem.key_pem);
    ec_cert = dir.Write("ec-cert.pem", ec.cert_pem);
    ec_key = dir.Write("ec-key.pem", ec.key_pem);
    rsa_private = *LoadKeyPEM(rsa_key);
    rsa_public = *LoadCertPEMPublicKey(rsa_cert);
    ec_private = *LoadKeyPEM(ec_key);
    ec_public = *LoadCertPEMPublicKey(ec_cert);
    other_rsa_private =
        *LoadKeyPEM(dir.Write("other.pem", NewPair(mnet::KeyKind::kRsa2048).key_pem));
  }
};

// A failed signing marks the test as failed but returns "", so the caller goes on with an empty
// token instead of reading a missing value.
std::string Sign(const Key& key, const nlohmann::json& claims) {
  auto t = SignJWT(claims.dump(), key);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// Returned by value, so a test may change its copy. `scope`, `email` and `aud` have no field in
// `Info`; they are there to show that extra claims do no harm.
nlohmann::json BaseClaims() {
  return {{"name", "agent-7"},   {"org_id", "org-1"}, {"project_id", "proj-2"},
          {"user_id", "user-3"}, {"rank", 3},         {"exp", 1700000000},
          {"scope", "ignored"},  {"email", "a@b.c"},  {"aud", "someone-else"}};
}

// Shared and constant: a test that needs other settings copies this first. `OrgID` equals the base
// claims' "org_id", so a foreign organisation has to be set on purpose.
const config::Config& Settings() {
  static const config::Config c = [] {
    config::Config s = config::DefaultConfig();
    s.OrgID = "org-1";
    return s;
  }();
  return c;
}

TEST(KeysTest, LoadKeyPEMKindsAndErrors) {
  Keys& k = Keys::Get();
  EXPECT_EQ(k.rsa_private.kind(), KeyKind::kRSAPrivate);
  EXPECT_EQ(k.ec_private.kind(), KeyKind::kECPrivate);
  EXPECT_EQ(k.rsa_public.kind(), KeyKind::kRSAPublic);
  EXPECT_EQ(k.ec_public.kind(), KeyKind::kECPublic);
  EXPECT_EQ(k.ec_private.Public().kind(), KeyKind::kECPublic);

  const std::string missing = k.dir.path() + "/missing.pem";
  auto r = LoadKeyPEM(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "LoadKeyPEM(\"" + missing + "\"): open " + missing + ": no such file or directory");
  // The cause must survive the added prefix, so that callers can test for a missing file without
  // comparing texts.
  EXPECT_TRUE(merrors::Is(r.error(), merrors::ErrNotExist));

  const std::string not_pem = k.dir.Write("not.pem", "hello\n");
  EXPECT_EQ(LoadKeyPEM(not_pem).error().Text(),
            "LoadKeyPEM(\"" + not_pem + "\"): pem.Decode failed");
  // A certificate is no private key, whatever its label says.
  auto cert_as_key = LoadKeyPEM(k.rsa_cert);
  // The certificate is well-formed PEM, so decoding passes and the refusal comes from the key
  // parser. Its wording after "x509:" is left open.
  ASSERT_FALSE(cert_as_key);
  EXPECT_TRUE(cert_as_key.error().Text().starts_with("LoadKeyPEM(\"" + k.rsa_cert + "\"): x509:"));
  // The label is not examined: a PKCS #1 key under another label still loads.
  std::string relabelled = k.rsa_pem.key_pem;
  for (std::string_view from : {"RSA PRIVATE KEY"}) {
    // Searches from the start each time and ends when no label is left, which works because the
    // replacement does not contain the text searched for. The BEGIN and END lines must both
    // change, or the PEM block would no longer match itself.
    for (size_t p; (p = relabelled.find(from)) != std::string::npos;)
      relabelled.replace(p, from.size(), "SOME KEY");
  }
  EXPECT_EQ(LoadKeyPEM(k.dir.Write("relabelled.pem", relabelled))->kind(), KeyKind::kRSAPrivate);
  // PKCS #8 of either kind loads too, as the agent service's key files hold it.
  for (auto [kind, want] : {std::pair{mnet::KeyKind::kRsa2048, KeyKind::kRSAPrivate},
                            std::pair{mnet::KeyKind::kEcdsaP256, KeyKind::kECPrivate}}) {
    // PKCS #8 uses one label for RSA and ECDSA keys alike, so the kind has to come from the key's
    // content.
    auto pair = mnet::GenerateSelfSigned({.key = kind, .encoding = mnet::KeyEncoding::kPkcs8});
    ASSERT_TRUE(pair.has_value());
    auto key = LoadKeyPEM(k.dir.Write("pkcs8.pem", pair->key_pem));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(key->kind(), want);
  }
}

TEST(KeysTest, LoadCertPEMPublicKeyErrors) {
  Keys& k = Keys::Get();
  // "AAAA" is valid base64 for three zero bytes: PEM decoding succeeds and the failure falls in
  // certificate parsing. The empty file below fails one step earlier, with the other text.
  const std::string bad =
      k.dir.Write("bad-cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto r = LoadCertPEMPublicKey(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("LoadCertPEMPublicKey(\"" + bad +
                                           "\"): x509.ParseCertificate failed: "));
  EXPECT_EQ(LoadCertPEMPublicKey(k.dir.Write("empty.pem", "")).error().Text(),
            "LoadCertPEMPublicKey(\"" + k.dir.path() + "/empty.pem\"): pem.Decode failed");
}

TEST(KeysTest, PublicKeyTextIgnoresLineBreaks) {
  Keys& k = Keys::Get();
  const std::string text = testing::PublicKeyText(k.rsa_public);
  std::string folded;
  // Cuts the text into lines of 64 characters, the last one shorter: 150 characters would give
  // lines of 64, 64 and 22, each closed by CR LF.
  for (size_t i = 0; i < text.size(); i += 64) folded += text.substr(i, 64) + "\r\n";
  for (const std::string& t : {text, text + "\n", text + "\r\n", folded}) {
    auto key = ParsePublicKeyText(t);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(key->kind(), KeyKind::kRSAPublic);
    // The parsed key verifies what the private key signed.
    EXPECT_TRUE(VerifyJWT(Sign(k.rsa_private, BaseClaims()), *key));
  }
  EXPECT_FALSE(ParsePublicKeyText("not base64!"));
  // Dropping exactly four characters keeps the base64 groups whole, so it is the key inside that
  // ends too soon, not the encoding.
  EXPECT_FALSE(ParsePublicKeyText(text.substr(0, text.size() - 4)));  // a cut key
  EXPECT_FALSE(ParsePublicKeyText("a\"b"));                           // breaks the JSON string
}

// Shows which setting wins. A configured file is used even when the key text is junk, and a
// missing file is an error even when the key text is good: there is no falling back. With neither
// set the result is a success that holds no key. Only a lower-case ".pem" file is read as a
// certificate here; the ".PEM" one is read as key text.
TEST(KeysTest, ResolveJWTPublicKey) {
  Keys& k = Keys::Get();
  const std::string text = testing::PublicKeyText(k.rsa_public);
  const std::string upper = k.dir.Write("key-text.PEM", text + "\n");
  // An empty `error_prefix` means success is expected; `want` is compared only then.
  struct Case {
    std::string name, key_text, key_file;
    KeyKind want;
    std::string error_prefix;
  } cases[] = {
      {"both empty", "", "", KeyKind::kNone, ""},
      {"key text", text, "", KeyKind::kRSAPublic, ""},
      {"certificate file", "junk", k.ec_cert, KeyKind::kECPublic, ""},
      {"upper-case suffix is key text", "", upper, KeyKind::kRSAPublic, ""},
      {"missing file", text, k.dir.path() + "/nope", KeyKind::kNone,
       "could not open configured JWTPublicKeyFile: open "},
      {"bad text", "@@@@", "", KeyKind::kNone, "illegal base64 data"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no key setting carries over from the one before.
    config::Config s = Settings();
    s.JWTPublicKey = c.key_text;
    s.JWTPublicKeyFile = c.key_file;
    auto r = ResolveJWTPublicKey(s);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->kind(), c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix))
          << c.name << ": " << r.error().Text();
    }
  }
}

TEST(KeysTest, LocalJWTKeys) {
  Keys& k = Keys::Get();
  config::Config s = Settings();
  // Only the directory part matters: relative key names below are looked up beside this path. The
  // test writes no file there.
  s.PretendPath(k.dir.path() + "/" + product::DefaultFileName());

  // This special value takes the pair from the HTTPS key: naming `KeyPEM` alone yields both the
  // private and the public key.
  s.LocalJWTPublicKeyFile = ":https:";
  s.KeyPEM = "ec-key.pem";  // relative to the persist directory
  LocalKeys https = internal::LoadLocalJWTKeys(s);
  ASSERT_FALSE(https.error) << https.error.Text();
  EXPECT_EQ(https.private_key.kind(), KeyKind::kECPrivate);
  EXPECT_EQ(https.public_key.kind(), KeyKind::kECPublic);
  // The kinds alone would also fit two unrelated keys; a signature that verifies proves that the
  // two belong together.
  auto token = SignJWT(BaseClaims().dump(), https.private_key);
  EXPECT_TRUE(VerifyJWT(*token, https.public_key));

  // `LocalJWTPublicKeyFile` still asks for the HTTPS key, so an empty `KeyPEM` is an error and not
  // merely an absent key.
  s.KeyPEM = "";
  EXPECT_EQ(internal::LoadLocalJWTKeys(s).error.Text(), "no private key to load from https");

  s.LocalJWTPublicKeyFile = "rsa-cert.pem";
  s.LocalJWTPrivateKeyFile = k.rsa_key;  // absolute stays as it is
  LocalKeys files = internal::LoadLocalJWTKeys(s);
  EXPECT_FALSE(files.error);
  EXPECT_EQ(files.public_key.kind(), KeyKind::kRSAPublic);
  EXPECT_EQ(files.private_key.kind(), KeyKind::kRSAPrivate);

  // The first failure is reported even though the private key loads after it.
  s.LocalJWTPublicKeyFile = "missing-cert.pem";
  // A failed public key does not stop the private one from loading, so a caller must look at
  // `error` and not only at whether a key is present.
  LocalKeys half = internal::LoadLocalJWTKeys(s);
  EXPECT_TRUE(half.error.Text().starts_with("LoadCertPEMPublicKey(")) << half.error.Text();
  EXPECT_FALSE(half.public_key);
  EXPECT_EQ(half.private_key.kind(), KeyKind::kRSAPrivate);

  // Outside test builds the local keys are switched off. `s` still names a missing certificate, so
  // the empty error shows that the settings are not even tried.
  if (!product::TestBuild()) {
    LocalKeys off = ResolveLocalJWTKeys(s);
    EXPECT_FALSE(off.public_key || off.private_key || off.error);
  }
}

TEST(JwtTest, AlgorithmComesFromTheKey) {
  Keys& k = Keys::Get();
  const std::string claims = BaseClaims().dump();
  const std::string rs = *SignJWT(claims, k.rsa_private);
  const std::string es = *SignJWT(claims, k.ec_private);
  EXPECT_TRUE(VerifyJWT(rs, k.rsa_public));
  EXPECT_TRUE(VerifyJWT(es, k.ec_public));
  // Each token fails under the other kind of key, and under another key of its kind.
  EXPECT_FALSE(VerifyJWT(rs, k.ec_public));
  EXPECT_FALSE(VerifyJWT(es, k.rsa_public));
  // Same algorithm, wrong key: this refusal can come only from the signature check, not from a
  // mismatch of kinds.
  EXPECT_FALSE(VerifyJWT(*SignJWT(claims, k.other_rsa_private), k.rsa_public));
  // Public keys cannot sign.
  EXPECT_FALSE(SignJWT(claims, k.rsa_public));
}

// Every way a token may claim to be valid without the key's signature.
TEST(JwtTest, ForgeriesAreRefused) {
  Keys& k = Keys::Get();
  const std::string claims = BaseClaims().dump();
  const std::string good = *SignJWT(claims, k.rsa_private);
  // Everything before the last dot: of "h.p.s" this keeps "h.p", the part that the signature
  // covers.
  const std::string head_payload = good.substr(0, good.rfind('.'));
  unsigned char* der = nullptr;
  // Given a null pointer, `i2d_PUBKEY` allocates the buffer itself and returns its length. The
  // bytes are copied into `pub_der` before `OPENSSL_free`, which must release what OpenSSL
  // allocated.
  int der_len = i2d_PUBKEY(k.rsa_public.pkey(), &der);
  const std::string pub_der(reinterpret_cast<char*>(der), der_len);
  OPENSSL_free(der);
  // Puts a new payload between the old header and the old signature: "h.p.s" becomes "h.X.s". The
  // `+ 1` keeps the first dot, and the last `substr` starts at the second.
  const std::string forged_payload =
      good.substr(0, good.find('.') + 1) +
      mbase64::EncodeRawURL(R"({"name":"admin","rank":255,"exp":1})") +
      good.substr(good.rfind('.'));
  // The HS256 cases sign with bytes that anyone holding the public key has; they would verify if
  // the algorithm were taken from the token's header. The "alg none" token ends in a dot, so it
  // still has three segments, the last one empty.
  struct Case {
    std::string name, token;
  } cases[] = {
      {"HS256 keyed with the public key PEM", testing::HS256Token(claims, k.rsa_pem.cert_pem)},
      {"HS256 keyed with the public key DER", testing::HS256Token(claims, pub_der)},
      {"HS256 keyed with the key text",
       testing::HS256Token(claims, testing::PublicKeyText(k.rsa_public))},
      {"alg none",
       mbase64::EncodeRawURL(R"({"alg":"none"})") + "." + mbase64::EncodeRawURL(claims) + "."},
      {"payload changed", forged_payload},
      {"signature cut", head_payload + ".AAAA"},
      {"two segments", head_payload},
      {"four segments", good + ".x"},
  };
  for (const Case& c : cases) {
    // The common prefix shows that each token is refused at verification, before its claims are
    // used.
    AuthResult r = ParseAuthInfo("Token " + c.token, k.rsa_public, Settings(), nullptr);
    EXPECT_TRUE(r.error.Text().starts_with("auth could not parse jwt: "))
        << c.name << ": " << r.error.Text();
  }
}

TEST(ParseAuthInfoTest, TokenClaims) {
  Keys& k = Keys::Get();
  // The defaults describe the unpatched base claims, so a case spells out only what it changes. An
  // absent "rank" gives 0, while an absent "exp" is an error. Ranks outside 0 to 255 are refused
  // instead of wrapping, which would turn 256 into 0 and -1 into 255; a fraction is cut, not
  // rounded, so 7.9 gives 7.
  struct Case {
    std::string name;
    nlohmann::json patch;  // merged into BaseClaims; null members are removed
    std::string scheme = "Token";
    std::string error;  // exact text, "" for success
    uint8_t rank = 3;
    int64_t exp_unix = 1700000000;
    // Compared exactly, which is sound for the numeric case because 1700000000.5 has an exact
    // binary value and so gives 500000000 nanoseconds.
    int exp_nsec = 0;
    // A numeric "exp" gives a time in the machine's own zone, so its offset cannot be fixed here.
    // A text keeps the offset it was written with: "+02:00" gives 7200 seconds.
    int exp_offset = -1;  // -1: local
  } cases[] = {
      {"all claims", {}},
      {"scheme in any case", {}, "TOKEN"},
      {"protected bearer", {}, "OrvixProtectedBearer"},
      {"expired long ago still parses", {{"exp", 1000}}, "Token", "", 3, 1000},
      {"fractional exp", {{"exp", 1700000000.5}}, "Token", "", 3, 1700000000, 500000000},
      {"exp text UTC", {{"exp", "2023-11-14T22:13:20Z"}}, "Token", "", 3, 1700000000, 0, 0},
      {"exp text offset",
       {{"exp", "2023-11-15T00:13:20+02:00"}},
       "Token",
       "",
       3,
       1700000000,
       0,
       7200},
      {"exp text nanoseconds",
       {{"exp", "2023-11-14T22:13:20.000000123Z"}},
       "Token",
       "",
       3,
       1700000000,
       123,
       0},
      {"exp text bad",
       {{"exp", "14 Nov 2023"}},
       "Token",
       "auth could not parse time \"exp\":\"14 Nov 2023\" after trying multiple formats "
       "[]string{\"YYYY-MM-DDThh:mm:ssZ\", \"YYYY-MM-DDThh:mm:ss+hh:mm\", "
       "\"YYYY-MM-DDThh:mm:ss.fffffffffZ\", \"YYYY-MM-DDThh:mm:ss.fffffffff+hh:mm\"}"},
      {"exp absent", {{"exp", nullptr}}, "Token", "unknown \"exp\" type: <nil>"},
      {"exp bool", {{"exp", true}}, "Token", "unknown \"exp\" type: bool"},
      {"rank absent", {{"rank", nullptr}}, "Token", "", 0},
      {"rank 0", {{"rank", 0}}, "Token", "", 0},
      {"rank 255", {{"rank", 255}}, "Token", "", 255},
      {"rank fraction", {{"rank", 7.9}}, "Token", "", 7},
      {"rank 256", {{"rank", 256}}, "Token", "\"rank\" out of range 0 to 255: 256"},
      {"rank -1", {{"rank", -1}}, "Token", "\"rank\" out of range 0 to 255: -1"},
      {"rank 1e10", {{"rank", 1e10}}, "Token", "\"rank\" out of range 0 to 255: 1e+10"},
      {"rank text", {{"rank", "3"}}, "Token", "unknown \"rank\" type: string"},
  };
  for (const Case& c : cases) {
    nlohmann::json claims = BaseClaims();
    for (auto& [key, value] : c.patch.items()) {
      // JSON null in a patch stands for removal, so these cases test an absent claim and not one
      // that is present with the value null.
      if (value.is_null()) {
        claims.erase(key);
      } else {
        claims[key] = value;
      }
    }
    // The two spaces after the scheme and the one at the end are deliberate: each case also shows
    // that blanks around the credential are dropped.
    AuthResult r = ParseAuthInfo(c.scheme + "  " + Sign(k.rsa_private, claims) + " ", k.rsa_public,
                                 Settings(), nullptr);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error.Text(), c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(r.error) << c.name << ": " << r.error.Text();
    EXPECT_EQ(r.info.AgentID, "agent-7") << c.name;
    EXPECT_EQ(r.info.OrgID, "org-1") << c.name;
    EXPECT_EQ(r.info.ProjectID, "proj-2") << c.name;
    EXPECT_EQ(r.info.UserID, "user-3") << c.name;
    EXPECT_EQ(r.info.Rank, c.rank) << c.name;
    EXPECT_EQ(r.info.Expires.Unix(), c.exp_unix) << c.name;
    EXPECT_EQ(r.info.Expires.Nanosecond(), c.exp_nsec) << c.name;
    if (c.exp_offset >= 0) {
      EXPECT_EQ(r.info.Expires.Offset(), c.exp_offset) << c.name;
    }
  }
}

// Parsing reports what the token says; whether it fits this agent (organisation, audience,
// expiry) is the caller's comparison.
TEST(ParseAuthInfoTest, ForeignOrganisationAndAudienceAreReported) {
  Keys& k = Keys::Get();
  nlohmann::json claims = BaseClaims();
  // A number on purpose: it is reported as the text "42" rather than refused.
  claims["org_id"] = 42;
  claims["aud"] = "another-service";
  AuthResult r =
      ParseAuthInfo("Token " + Sign(k.ec_private, claims), k.ec_public, Settings(), nullptr);
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.info.OrgID, "42");
  EXPECT_NE(r.info.OrgID, Settings().OrgID);
}

// A value without a space has no scheme to split off and is an unknown format; with a space, an
// unknown scheme is an unknown type, named in lower case. "Bearer" is refused here because the
// client is null, and the last case pairs a good token with an empty key.
TEST(ParseAuthInfoTest, Schemes) {
  Keys& k = Keys::Get();
  const std::string token = Sign(k.rsa_private, BaseClaims());
  struct Case {
    std::string value;
    Key key;
    std::string error;
  } cases[] = {
      {"Token" + token, k.rsa_public, "unknown auth format: \"Token" + token + "\""},
      {"", k.rsa_public, "unknown auth format: \"\""},
      {"Basic dTpw", k.rsa_public, "unknown auth type: \"basic\""},
      {"OrvixInviteToken abc", k.rsa_public, "cannot validate \"orvixinvitetoken\" tokens"},
      {"Bearer abc", k.rsa_public, "cannot validate \"Bearer\" tokens"},
      {"Token " + token, Key(), "auth could not parse jwt: no key to verify the token with"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAuthInfo(c.value, c.key, Settings(), nullptr).error.Text(), c.error) << c.value;
  }
}

TEST(ParseReqAuthInfoTest, ParsesOncePerRequest) {
  Keys& k = Keys::Get();
  mhttp::Request req;
  req.header.Set("Authorization", "Token " + Sign(k.rsa_private, BaseClaims()));
  AuthResult first = ParseReqAuthInfo(req, k.rsa_public, Settings(), nullptr);
  ASSERT_FALSE(first.error);
  // Later calls return the stored outcome, whatever the header or key now say.
  req.header.Set("Authorization", "garbage");
  // Both the header and the key would now make a fresh parse fail, so a success can only be the
  // stored outcome.
  AuthResult second = ParseReqAuthInfo(req, Key(), Settings(), nullptr);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.info, first.info);

  mhttp::Request failing;  // no header: an unknown format, cached like a success
  AuthResult f1 = ParseReqAuthInfo(failing, k.rsa_public, Settings(), nullptr);
  EXPECT_EQ(f1.error.Text(), "unknown auth format: \"\"");
  failing.header.Set("Authorization", "Token " + Sign(k.rsa_private, BaseClaims()));
  // The header is good by now; getting the old error back shows that a failure is kept for the
  // request just as a success is.
  EXPECT_EQ(ParseReqAuthInfo(failing, k.rsa_public, Settings(), nullptr).error, f1.error);
}

// A remembered token is found by its whole text under the key that verified it, while it has
// not expired; anything else is verified afresh. An entry planted with an identity the token does
// not carry shows which way an outcome came.
TEST(VerifiedTokensTest, FoundOnlyByWholeTextKeyAndTime) {
  Keys& k = Keys::Get();
  nlohmann::json claims = BaseClaims();
  // The token outlives the longest advance below, 61 seconds, so in the last case only the planted
  // entry has expired.
  claims["exp"] = 1700000000 + 3600;
  const std::string token = Sign(k.rsa_private, claims);
  nlohmann::json other_claims = claims;
  other_claims["user_id"] = "user-9";
  const std::string other = Sign(k.rsa_private, other_claims);
  Info planted;
  planted.AgentID = "planted";
  planted.Expires = mtime::Time::FromUnix(1700000000 + 60, 0);
  // The key material is equal but the key was loaded separately. The case that uses it expects a
  // fresh verification, so replacing a key drops what was remembered under the old one, even if
  // the content is the same.
  const Key reloaded = *LoadCertPEMPublicKey(k.rsa_cert);  // the same key material, anew

  struct Case {
    std::string name;
    std::string credential;
    // Null stands for an empty key, which must fail although the token is remembered under
    // another.
    const Key* key;
    mconc::Duration advance;
    std::string agent;  // expected AgentID; "" for an error
  } cases[] = {
      {"same token and key", token, &k.rsa_public, {}, "planted"},
      {"another token", other, &k.rsa_public, {}, "agent-7"},
      {"remembered text is a prefix", token + "A", &k.rsa_public, {}, ""},
      {"a prefix of the remembered text", token.substr(0, token.size() - 1), &k.rsa_public, {}, ""},
      {"the remembered text's ending after other bytes",
       "f" + token.substr(1),
       &k.rsa_public,
       {},
       ""},
      {"same text, another key", token, &k.ec_public, {}, ""},
      {"same text, the key replaced", token, &reloaded, {}, "agent-7"},
      {"no key", token, nullptr, {}, ""},
      {"entry expired", token, &k.rsa_public, std::chrono::seconds(61), "agent-7"},
  };
  for (const Case& c : cases) {
    mconc::FakeClock clock;  // starts at Unix 1700000000
    // Clock and store are new for each case, so neither an earlier advance nor an entry added by a
    // parse reaches the next one.
    VerifiedTokens tokens(16, &clock);
    // Stored before the clock moves, since an entry already past its expiry would not be kept.
    tokens.Remember(token, k.rsa_public, planted);
    clock.Advance(c.advance);
    const Key none;
    const Key& key = c.key != nullptr ? *c.key : none;
    AuthResult r = ParseAuthInfo("Token " + c.credential, key, Settings(), nullptr, &tokens);
    if (c.agent.empty()) {
      EXPECT_TRUE(r.error) << c.name;
    } else {
      ASSERT_FALSE(r.error) << c.name << ": " << r.error.Text();
      EXPECT_EQ(r.info.AgentID, c.agent) << c.name;
      // A result that did not come from the planted entry must equal, field by field, what a parse
      // without the store returns.
      if (c.agent != "planted") {
        EXPECT_EQ(r.info, ParseAuthInfo("Token " + c.credential, key, Settings(), nullptr).info)
            << c.name;
      }
    }
  }
}

TEST(VerifiedTokensTest, RemembersOnlyWhatVerifiedAndIsCurrent) {
  Keys& k = Keys::Get();
  mconc::FakeClock clock;
  nlohmann::json claims = BaseClaims();
  claims["exp"] = 1700000000 + 3600;
  const std::string token = Sign(k.rsa_private, claims);
  nlohmann::json bad_rank = claims;
  bad_rank["rank"] = 256;
  nlohmann::json expired = claims;
  expired["exp"] = 1700000000 - 1;
  // Has the same claims as `token` but is signed by the wrong key, so only the signature sets it
  // apart.
  const std::string forged = Sign(k.other_rsa_private, claims);

  // Three reasons not to remember a token: a wrong signature, a good signature over a claim that
  // cannot be read, and a good token that expired one second before the clock's present. The last
  // one parses without error and is still not stored.
  VerifiedTokens tokens(64, &clock);
  for (const std::string& t :
       {forged, Sign(k.rsa_private, bad_rank), Sign(k.rsa_private, expired)}) {
    ParseAuthInfo("Token " + t, k.rsa_public, Settings(), nullptr, &tokens);
    // The repeat would be answered from the store if the first call had wrongly left an entry.
    ParseAuthInfo("Token " + t, k.rsa_public, Settings(), nullptr, &tokens);
  }
  EXPECT_EQ(tokens.Size(), 0u);
  EXPECT_TRUE(ParseAuthInfo("Token " + forged, k.rsa_public, Settings(), nullptr, &tokens).error);

  AuthResult first = ParseAuthInfo("Token " + token, k.rsa_public, Settings(), nullptr, &tokens);
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(tokens.Size(), 1u);
  ASSERT_TRUE(tokens.Find(token, k.rsa_public));
  EXPECT_EQ(*tokens.Find(token, k.rsa_public), first.info);
  // Past the token's expiry the entry goes, and a new verification does not bring it back.
  clock.Advance(std::chrono::seconds(3600));
  // The clock now stands exactly at the token's expiry, 1700000000 + 3600, so an entry counts as
  // expired from that second on and not only after it.
  EXPECT_FALSE(tokens.Find(token, k.rsa_public));
  // Parsing still succeeds, because it reports `Expires` without comparing it with the present;
  // only the store refuses the token.
  EXPECT_EQ(ParseAuthInfo("Token " + token, k.rsa_public, Settings(), nullptr, &tokens).info,
            first.info);
  EXPECT_EQ(tokens.Size(), 0u);
}

TEST(VerifiedTokensTest, BoundedByItsCapacity) {
  Keys& k = Keys::Get();
  mconc::FakeClock clock;
  VerifiedTokens tokens(32, &clock);
  Info info;
  info.Expires = mtime::Time::FromUnix(1700000000 + 3600, 0);
  // `Remember` takes any text: these are not tokens at all, as verifying is left to its caller.
  for (int i = 0; i < 500; ++i) tokens.Remember("token-" + std::to_string(i), k.rsa_public, info);
  EXPECT_LE(tokens.Size(), 32u);
  // The lower bound shows that making room does not empty the store: after 500 insertions at least
  // half of the capacity is still in use, and the newest entry is among it.
  EXPECT_GE(tokens.Size(), 16u);
  EXPECT_TRUE(tokens.Find("token-499", k.rsa_public));
}

}  // namespace
}  // namespace vellicor::auth
