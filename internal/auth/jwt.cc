#include "internal/auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::auth {

namespace {

// Token segments: the URL alphabet, padded or not. Decoded strictly, so that a segment has one
// spelling only and a token with altered stray bits is not the same token.
constexpr mbase64::DecodeOptions kTokenSegment{.url_alphabet = true, .strict = true};

// A signing method: its header name, digest and, for ECDSA, the bytes of each of r and s.
struct Method {
  std::string_view alg;
  const EVP_MD* (*digest)();
  size_t ec_half = 0;  // 0 for RSA
};

constexpr Method kRSAMethods[] = {
    {"RS256", EVP_sha256}, {"RS384", EVP_sha384}, {"RS512", EVP_sha512}};

// The ECDSA method of a curve: each curve has exactly one.
const Method* ECMethodFor(EVP_PKEY* pkey) {
  static constexpr struct {
    std::string_view names[3];
    Method method;
  } kCurves[] = {
      {{"prime256v1", "P-256", "secp256r1"}, {"ES256", EVP_sha256, 32}},
      {{"secp384r1", "P-384", ""}, {"ES384", EVP_sha384, 48}},
      {{"secp521r1", "P-521", ""}, {"ES512", EVP_sha512, 66}},
  };
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) return nullptr;
  const std::string_view n(name, len);
  for (const auto& c : kCurves) {
    for (std::string_view known : c.names) {
      if (!known.empty() && n == known) return &c.method;
    }
  }
  return nullptr;
}

// The method a key signs with: RS256 for RSA, the curve's own for ECDSA.
const Method* SigningMethodFor(const Key& key) {
  if (key.IsRSA()) return &kRSAMethods[0];
  if (key.IsEC()) return ECMethodFor(key.pkey());
  return nullptr;
}

// The method a token naming `alg` is verified with under `key`, or null when `alg` does not
// belong to the key: any RSA method for an RSA key, only its curve's method for an ECDSA key.
const Method* VerifyingMethodFor(const Key& key, std::string_view alg) {
  if (key.IsRSA()) {
    for (const Method& m : kRSAMethods) {
      if (m.alg == alg) return &m;
    }
    return nullptr;
  }
  const Method* m = key.IsEC() ? ECMethodFor(key.pkey()) : nullptr;
  return m != nullptr && m->alg == alg ? m : nullptr;
}

merrors::Error Invalid(std::string_view why) { return merrors::New(std::string(why)); }

// r||s (the token's form) to DER (OpenSSL's form).
std::optional<std::string> RawToDer(std::string_view raw, size_t half) {
  if (raw.size() != 2 * half) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// DER to r||s, each half left-padded to 32 bytes.
std::optional<std::string> DerToRaw(std::string_view der, size_t half) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  std::string out(2 * half, '\0');
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  const int n = static_cast<int>(half);
  bool ok = BN_bn2binpad(r, bytes, n) > 0 && BN_bn2binpad(s, bytes + half, n) > 0;
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;
  return out;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool VerifyDigest(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data, std::string_view sig) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<std::string> SignDigest(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  sig.resize(len);
  return sig;
}

Result<nlohmann::json> DecodeJSONSegment(std::string_view segment, std::string_view what) {
  auto bytes = mbase64::Decode(segment, kTokenSegment);
  if (!bytes) return merrors::Fail(merrors::Wrapf(bytes.error(), "could not decode {}", what));
  nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return merrors::Fail(merrors::Errorf("{} is not a JSON object", what));
  }
  return j;
}

}  // namespace

std::string_view AlgorithmFor(const Key& key) {
  const Method* m = SigningMethodFor(key);
  return m != nullptr ? m->alg : std::string_view();
}

Result<nlohmann::json> VerifyJWT(std::string_view token, const Key& public_key) {
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
  if (dot2 == token.npos || token.find('.', dot2 + 1) != token.npos) {
    return merrors::Fail(Invalid("token contains an invalid number of segments"));
  }
  auto header = DecodeJSONSegment(token.substr(0, dot1), "token header");
  if (!header) return merrors::Fail(header.error());
  auto claims = DecodeJSONSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "token claims");
  if (!claims) return merrors::Fail(claims.error());
  auto alg_it = header->find("alg");
  std::string alg =
      alg_it != header->end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  if (!public_key) return merrors::Fail(Invalid("no key to verify the token with"));
  if (SigningMethodFor(public_key) == nullptr) {
    return merrors::Fail(
        merrors::Errorf("key of type {} cannot verify tokens", public_key.TypeName()));
  }
  // The key decides the family (and for ECDSA its curve the one method); the header only has to
  // name a method of it.
  const Method* method = VerifyingMethodFor(public_key, alg);
  if (method == nullptr) {
    return merrors::Fail(merrors::Errorf("signing method {} does not suit a key of type {}",
                                         mfmt::Quote(alg), public_key.TypeName()));
  }
  auto sig = mbase64::Decode(token.substr(dot2 + 1), kTokenSegment);
  if (!sig) return merrors::Fail(merrors::Wrap(sig.error(), "could not decode token signature"));
  std::string_view signed_part = token.substr(0, dot2);
  bool ok = false;
  if (method->ec_half == 0) {
    ok = VerifyDigest(public_key.pkey(), method->digest(), signed_part, *sig);
  } else if (auto der = RawToDer(*sig, method->ec_half)) {
    ok = VerifyDigest(public_key.pkey(), method->digest(), signed_part, *der);
  }
  if (!ok) return merrors::Fail(Invalid("signature is invalid"));
  return std::move(*claims);
}

Result<std::string> SignJWT(std::string_view claims_json, const Key& private_key) {
  const Method* method = SigningMethodFor(private_key);
  if (!private_key.IsPrivate() || method == nullptr) {
    return merrors::Fail(
        merrors::Errorf("key of type {} cannot sign tokens", private_key.TypeName()));
  }
  std::string out =
      mbase64::EncodeRawURL(fmt::format("{{\"alg\":\"{}\",\"typ\":\"JWT\"}}", method->alg));
  out += '.';
  out += mbase64::EncodeRawURL(claims_json);
  auto sig = SignDigest(private_key.pkey(), method->digest(), out);
  if (sig && method->ec_half != 0) sig = DerToRaw(*sig, method->ec_half);
  if (!sig) return merrors::Fail(merrors::New("could not sign the token"));
  out += '.';
  out += mbase64::EncodeRawURL(*sig);
  return out;
}

}  // namespace vellicor::auth
