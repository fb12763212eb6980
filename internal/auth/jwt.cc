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

constexpr size_t kES256Half = 32;  // bytes of r and of s in an ES256 signature

// Token segments: the URL alphabet, padded or not. Decoded strictly, so that a segment has one
// spelling only and a token with altered stray bits is not the same token.
constexpr mbase64::DecodeOptions kTokenSegment{.url_alphabet = true, .strict = true};

bool IsP256(EVP_PKEY* pkey) {
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) return false;
  std::string_view n(name, len);
  return n == "prime256v1" || n == "P-256" || n == "secp256r1";
}

merrors::Error Invalid(std::string_view why) { return merrors::New(std::string(why)); }

// r||s (the token's form) to DER (OpenSSL's form).
std::optional<std::string> RawToDer(std::string_view raw) {
  if (raw.size() != 2 * kES256Half) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), kES256Half, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + kES256Half, kES256Half,
                        nullptr);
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
std::optional<std::string> DerToRaw(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  std::string out(2 * kES256Half, '\0');
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  bool ok =
      BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), kES256Half) > 0 &&
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + kES256Half, kES256Half) > 0;
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;
  return out;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool VerifySha256(EVP_PKEY* pkey, std::string_view data, std::string_view sig) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::optional<std::string> SignSha256(EVP_PKEY* pkey, std::string_view data) {
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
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
  if (key.IsRSA()) return "RS256";
  if (key.IsEC() && IsP256(key.pkey())) return "ES256";
  return {};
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
  const std::string_view want = AlgorithmFor(public_key);
  if (want.empty()) {
    return merrors::Fail(
        merrors::Errorf("key of type {} cannot verify tokens", public_key.TypeName()));
  }
  // The key decides the algorithm; the header only has to agree with it.
  if (alg != want) {
    return merrors::Fail(merrors::Errorf("signing method {} does not suit a key of type {}",
                                         mfmt::Quote(alg), public_key.TypeName()));
  }
  auto sig = mbase64::Decode(token.substr(dot2 + 1), kTokenSegment);
  if (!sig) return merrors::Fail(merrors::Wrap(sig.error(), "could not decode token signature"));
  std::string_view signed_part = token.substr(0, dot2);
  bool ok = false;
  if (want == "RS256") {
    ok = VerifySha256(public_key.pkey(), signed_part, *sig);
  } else if (auto der = RawToDer(*sig)) {
    ok = VerifySha256(public_key.pkey(), signed_part, *der);
  }
  if (!ok) return merrors::Fail(Invalid("signature is invalid"));
  return std::move(*claims);
}

Result<std::string> SignJWT(std::string_view claims_json, const Key& private_key) {
  const std::string_view alg = AlgorithmFor(private_key);
  if (!private_key.IsPrivate() || alg.empty()) {
    return merrors::Fail(
        merrors::Errorf("key of type {} cannot sign tokens", private_key.TypeName()));
  }
  std::string out = mbase64::EncodeRawURL(fmt::format("{{\"alg\":\"{}\",\"typ\":\"JWT\"}}", alg));
  out += '.';
  out += mbase64::EncodeRawURL(claims_json);
  auto sig = SignSha256(private_key.pkey(), out);
  if (sig && alg == "ES256") sig = DerToRaw(*sig);
  if (!sig) return merrors::Fail(merrors::New("could not sign the token"));
  out += '.';
  out += mbase64::EncodeRawURL(*sig);
  return out;
}

}  // namespace vellicor::auth
