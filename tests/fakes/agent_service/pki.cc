/*
 * Generates keys, X.509 certificates and RS256 tokens with OpenSSL, and holds the base64 helpers
 * they need. NewAuthority comes first, because NewLeaf signs with the authority's key and copies
 * its issuer name and key identifier. Both fill a certificate through NewCert and AddExt, sign it,
 * and only then encode it. Token keys are independent of the CA: NewTokenKeys makes the RSA pair
 * and SignRS256 signs with such a key. Checked OpenSSL failures go through Fail, which turns the
 * library's error queue into an exception.
 */
#include "tests/fakes/agent_service/pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vellicor::fakes::agentsvc::pki {

namespace {

[[noreturn]] void Fail(std::string_view what) {
  // This text stays when OpenSSL has queued no error. Otherwise the oldest queued error replaces
  // it, and the rest are cleared so that a later failure does not report them.
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("fake agent service keys: " + std::string(what) + ": " + buf);
}

std::shared_ptr<EVP_PKEY> NewKey(bool rsa) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA bit count as a size_t, so a plain int literal
  // here would be undefined behaviour.
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) Fail("key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before the caller's BioPtr frees it.
  return std::string(data, static_cast<size_t>(len));
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
BioPtr MemBio() { return BioPtr(BIO_new(BIO_s_mem()), BIO_free); }

Encoded EncodeCert(X509* x) {
  Encoded e;
  BioPtr bio = MemBio();
  if (PEM_write_bio_X509(bio.get(), x) != 1) Fail("certificate PEM");
  e.pem = BioText(bio.get());
  // Given a null pointer, the i2d functions allocate the output themselves, and the caller must
  // release it with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) Fail("certificate DER");
  e.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return e;
}

// Wraps the key in a PKCS #8 structure before encoding, since i2d_PrivateKey would write the bare
// PKCS #1 or SEC 1 form instead.
std::string Pkcs8DER(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  if (!p8) Fail("PKCS #8");
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) Fail("PKCS #8 DER");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Encoded EncodeKey(EVP_PKEY* key, bool pkcs8) {
  Encoded e;
  BioPtr bio = MemBio();
  const int ok =
      pkcs8 ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
            : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr);
  if (ok != 1) Fail("key PEM");
  e.pem = BioText(bio.get());
  if (pkcs8) {
    e.der = Pkcs8DER(key);
  } else {
    // i2d_PrivateKey writes the key's own form: PKCS #1 for RSA, SEC 1 for EC.
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(key, &der);
    if (n <= 0) Fail("key DER");
    e.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  return e;
}

// Adds one extension from its OpenSSL config text. The context supplies the certificates that
// "hash" and "keyid" are computed from, so the public key of `x` must already be set, and for
// "keyid" the issuer must already carry its subject key identifier. X509_add_ext stores a copy,
// which is why `ext` is freed here.
void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) Fail("extension " + value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

std::unique_ptr<X509, decltype(&X509_free)> NewCert(EVP_PKEY* key, std::string_view cn,
                                                    long valid_seconds) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) Fail("X509_new");
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^127, so its DER form is at most 16 bytes and
  // needs no leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Backdating by an hour lets a verifier whose clock runs slightly behind accept the new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), valid_seconds);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn_text(cn);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn_text.c_str()), -1, -1, 0);
  return x;
}

bool IsIP(const std::string& host) {
  // Sized for an IPv6 address, the larger of the two results; the parsed bytes themselves are not
  // used.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Authority NewAuthority(std::string_view common_name) {
  Authority a;
  a.key = NewKey(false);
  auto x = NewCert(a.key.get(), common_name, 10L * 365 * 24 * 3600);
  // Issuer and subject are the same name, and the certificate is its own issuer in the AddExt
  // calls below, which makes it self-signed.
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  AddExt(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(x.get(), x.get(), NID_subject_key_identifier, "hash");
  // The signature covers the names, dates, key and extensions, so it comes after all of them and
  // before the encoding.
  if (X509_sign(x.get(), a.key.get(), EVP_sha256()) == 0) Fail("CA signature");
  a.cert_enc = EncodeCert(x.get());
  a.cert = std::shared_ptr<X509>(x.release(), X509_free);
  return a;
}

// Builds a leaf in one of three key forms: kSec1EC gets a P-256 key, the other two get RSA. With
// no hosts, the common name falls back to "localhost" and no subject alternative name is added.
LeafPair NewLeaf(const Authority& ca, const std::vector<std::string>& hosts, KeyForm form) {
  std::shared_ptr<EVP_PKEY> key = NewKey(form != KeyForm::kSec1EC);
  auto x = NewCert(key.get(), hosts.empty() ? "localhost" : hosts.front(), 365L * 24 * 3600);
  X509_set_issuer_name(x.get(), X509_get_subject_name(ca.cert.get()));
  std::string san;
  for (const std::string& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIP(h) ? "IP:" : "DNS:") + h;
  }
  AddExt(x.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(x.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  // "always" makes this fail if the CA has no key identifier to copy, so it relies on the one
  // NewAuthority adds.
  AddExt(x.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(x.get(), ca.cert.get(), NID_subject_alt_name, san);
  if (X509_sign(x.get(), ca.key.get(), EVP_sha256()) == 0) Fail("leaf signature");
  // Only kPkcs8RSA asks for PKCS #8; the other two forms take EncodeKey's traditional branch,
  // where the key type decides between PKCS #1 and SEC 1.
  return LeafPair{EncodeCert(x.get()), EncodeKey(key.get(), form == KeyForm::kPkcs8RSA)};
}

TokenKeys NewTokenKeys() {
  TokenKeys t;
  t.key = NewKey(true);
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(t.key.get(), &der);
  if (n <= 0) Fail("token public key DER");
  t.public_text = Base64(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  t.private_pem = EncodeKey(t.key.get(), true).pem;
  return t;
}

// Signs the encoded header and payload joined by a dot. The key must be RSA to match the fixed
// header; OpenSSL's default RSA padding for signing, PKCS #1 v1.5, is the one RS256 calls for.
std::string SignRS256(EVP_PKEY* key, std::string_view payload_json) {
  const std::string input =
      Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(payload_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // With a null output, EVP_DigestSign only reports the largest signature size. The second call
  // writes the signature and sets the real length: 256 bytes for a 2048-bit key, or 342 base64url
  // characters.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    Fail("token signature");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     input.size()) != 1) {
    Fail("token signature");
  }
  sig.resize(len);
  return input + "." + Base64URL(sig);
}

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL that its result does not count, hence the extra
  // byte. One input byte needs 5 bytes of room and leaves 4 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64URL(std::string_view bytes) {
  std::string out = Base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Restores missing padding, decodes, then drops the bytes that the padding stood for. "TQ" becomes
// "TQ==", decodes to 3 bytes and is cut by two to the single byte "M". On false, `out` holds
// leftover buffer contents, not a result.
bool DecodeBase64(std::string_view text, std::string& out) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  out.assign(padded.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = padded.size(); i > 0 && padded[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  return true;
}

}  // namespace vellicor::fakes::agentsvc::pki
