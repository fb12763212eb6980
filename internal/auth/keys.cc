/*
 * Turns key files and configured key texts into Key handles for verifying and signing tokens. A
 * PEM file is read whole, its first block is taken out as DER, and that is decoded as a private
 * key or as a certificate whose public key is kept; a configured key text goes through JSON
 * unescaping and base64 instead. The Resolve functions choose the source from the settings and
 * hand it to these loaders. Raw OpenSSL handles either pass into a Key, which then owns them, or
 * are freed on the failing branch.
 */
#include "internal/auth/keys.h"

#include <openssl/bio.h>
#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/quote.h"
#include "product/product.h"

namespace vellicor::auth {

// A null handle makes the kind kNone whatever the caller passed, so a Key that tests true has a
// handle behind it. Callers rely on this to pass on the result of a failed OpenSSL call unchecked.
// The last copy to go frees the handle.
Key::Key(EVP_PKEY* pkey, KeyKind kind)
    : pkey_(pkey, EVP_PKEY_free), kind_(pkey ? kind : KeyKind::kNone) {}

std::string Key::TypeName() const {
  switch (kind_) {
    case KeyKind::kRSAPublic:
      return "*rsa.PublicKey";
    case KeyKind::kECPublic:
      return "*ecdsa.PublicKey";
    case KeyKind::kRSAPrivate:
      return "*rsa.PrivateKey";
    case KeyKind::kECPrivate:
      return "*ecdsa.PrivateKey";
    case KeyKind::kNone:
      break;
  }
  return "<nil>";
}

Key Key::Public() const {
  // A public key, or none, is returned as a copy sharing the handle. A private key is written out
  // as public key DER and read back, which gives a separate handle without the private part.
  if (!IsPrivate()) return *this;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pkey_.get(), &der);
  if (n <= 0) return Key();
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, n);
  OPENSSL_free(der);
  return Key(pub, IsRSA() ? KeyKind::kRSAPublic : KeyKind::kECPublic);
}

namespace {

// The text of OpenSSL's most recent error (and clears the queue).
std::string SslErrorText(std::string_view fallback) {
  // Takes the oldest entry of this thread's queue. The rest is dropped, so that it cannot be
  // reported for a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// `opened` (when given) tells an open failure from a read failure.
Result<std::string> ReadWholeFile(const std::string& path, bool* opened = nullptr) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (opened != nullptr) *opened = f != nullptr;
  if (f == nullptr) return merrors::Fail(merrors::SysError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short read means the end of the file or an error, and ferror tells which. errno is saved
    // before fclose, which may change it. A file of exactly 16384 bytes fills the first read and
    // ends on a second one of 0 bytes.
    if (n < sizeof buf) {
      int err = std::ferror(f) ? errno : 0;
      std::fclose(f);
      if (err != 0) return merrors::Fail(merrors::SysError("read", path, err));
      return data;
    }
  }
}

// The bytes of the first PEM block of `text`, or nothing when there is none.
std::optional<std::string> FirstPemBlock(std::string_view text) {
  // The BIO reads the caller's bytes in place, so text must stay valid until it is freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // Finding no block leaves an error in OpenSSL's queue. It is cleared because the caller reports
  // the failure in its own words.
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

// Decodes DER of one exact structure ("type-specific": PKCS #1 for RSA, SEC 1 for EC;
// "PrivateKeyInfo": PKCS #8) of one key type (null: any); trailing bytes are refused.
EVP_PKEY* DecodeDer(std::string_view der, const char* key_type, int selection,
                    const char* structure = "type-specific") {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, selection, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  ERR_clear_error();
  // The decoder lowers left by what it consumed, so a nonzero rest means trailing bytes. A key may
  // have been decoded even then and has to be freed; freeing null does nothing.
  if (ok != 1 || left != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// Takes over pkey on every path: it ends up in the returned Key or is freed. An Ed25519 key, for
// example, lands in the default branch.
Result<Key> PublicKeyOf(EVP_PKEY* pkey) {
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
      return Key(pkey, KeyKind::kRSAPublic);
    case EVP_PKEY_EC:
      return Key(pkey, KeyKind::kECPublic);
    default:
      EVP_PKEY_free(pkey);
      return merrors::Fail(merrors::New("x509: the key is neither RSA nor EC"));
  }
}

}  // namespace

Result<Key> LoadKeyPEM(const std::string& path) {
  const std::string q = mfmt::Quote(path);
  auto data = ReadWholeFile(path);
  if (!data) return merrors::Fail(merrors::Wrapf(data.error(), "LoadKeyPEM({})", q));
  auto der = FirstPemBlock(*data);
  if (!der) return merrors::Fail(merrors::Errorf("LoadKeyPEM({}): pem.Decode failed", q));
  // Each attempt accepts one structure and gives null for the others, so a mismatch just leads to
  // the next attempt.
  if (EVP_PKEY* rsa = DecodeDer(*der, "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR)) {
    return Key(rsa, KeyKind::kRSAPrivate);
  }
  if (EVP_PKEY* ec = DecodeDer(*der, "EC", OSSL_KEYMGMT_SELECT_KEYPAIR)) {
    return Key(ec, KeyKind::kECPrivate);
  }
  // PKCS #8, as the agent service's key files carry it (under any label).
  if (EVP_PKEY* any = DecodeDer(*der, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo")) {
    // PKCS #8 names its own algorithm, so the kind is read from the decoded key. A key of another
    // type is freed and falls through to the common error below.
    switch (EVP_PKEY_get_base_id(any)) {
      case EVP_PKEY_RSA:
        return Key(any, KeyKind::kRSAPrivate);
      case EVP_PKEY_EC:
        return Key(any, KeyKind::kECPrivate);
      default:
        EVP_PKEY_free(any);
    }
  }
  return merrors::Fail(
      merrors::WithCause(fmt::format("LoadKeyPEM({}): x509: no RSA, EC or PKCS #8 private key", q),
                         merrors::New("x509: no RSA, EC or PKCS #8 private key")));
}

Result<Key> LoadCertPEMPublicKey(const std::string& path) {
  const std::string q = mfmt::Quote(path);
  auto data = ReadWholeFile(path);
  if (!data) return merrors::Fail(merrors::Wrapf(data.error(), "LoadCertPEMPublicKey({})", q));
  auto der = FirstPemBlock(*data);
  if (!der) {
    return merrors::Fail(merrors::Errorf("LoadCertPEMPublicKey({}): pem.Decode failed", q));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  if (cert == nullptr) {
    // The text has to be fetched right after the failed parse, before another OpenSSL call can
    // alter the error queue.
    merrors::Error cause = merrors::New("x509: " + SslErrorText("malformed certificate"));
    return merrors::Fail(
        merrors::Wrapf(cause, "LoadCertPEMPublicKey({}): x509.ParseCertificate failed", q));
  }
  // Returns a reference of its own, so the key outlives the certificate freed on the next line.
  EVP_PKEY* pkey = X509_get_pubkey(cert);
  X509_free(cert);
  if (pkey == nullptr) {
    return merrors::Fail(merrors::Wrapf(merrors::New("x509: the key is neither RSA nor EC"),
                                        "LoadCertPEMPublicKey({}): x509.ParseCertificate failed",
                                        q));
  }
  return PublicKeyOf(pkey);
}

Result<Key> ParsePublicKeyText(std::string_view text) {
  // Key texts are often pasted with a line break at the end (or folded); line breaks are not
  // part of the encoding, but a raw one would make the JSON string below invalid.
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') cleaned += c;
  }
  std::string b64;
  try {
    // Parsing the text as a JSON string resolves its escapes: \/ becomes / and an escaped \n
    // becomes a real line break, which the decoder below then skips. Text that breaks the JSON
    // throws and is returned as an error.
    nlohmann::json j = nlohmann::json::parse("{\"jwt_public_key\":\"" + cleaned + "\"}");
    b64 = j.at("jwt_public_key").get<std::string>();
  } catch (const std::exception& e) {
    return merrors::Fail(merrors::New(e.what()));
  }
  // Strict as token segments are: one key, one text.
  auto der =
      mbase64::Decode(b64, {.skip_line_breaks = true, .padding_required = true, .strict = true});
  if (!der) return merrors::Fail(der.error());
  // Only the bare PKCS #1 form passes; an EC key is refused here, though a certificate file may
  // supply one.
  EVP_PKEY* pkey = DecodeDer(*der, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  if (pkey == nullptr) {
    return merrors::Fail(merrors::New("x509: not a PKCS #1 RSA public key"));
  }
  return Key(pkey, KeyKind::kRSAPublic);
}

Result<Key> ResolveJWTPublicKey(const config::Config& settings) {
  const std::string& file = settings.JWTPublicKeyFile;
  // A file setting wins over the inline key text, and its name alone decides how it is read. The
  // path is used as given, without JoinPath, unlike the local key files.
  if (file.ends_with(".pem")) return LoadCertPEMPublicKey(file);
  std::string text = settings.JWTPublicKey;
  if (!file.empty()) {
    bool opened = false;
    auto data = ReadWholeFile(file, &opened);
    if (!data) {
      return merrors::Fail(
          merrors::Wrap(data.error(), opened ? "read error from JWTPublicKeyFile"
                                             : "could not open configured JWTPublicKeyFile"));
    }
    text = std::move(*data);
  }
  // An empty file counts as no key, just as unset settings do. A file with only a line break is
  // not empty and goes on to the parser.
  if (text.empty()) return Key();
  return ParsePublicKeyText(text);
}

LocalKeys ResolveLocalJWTKeys(const config::Config& settings) {
  if (!product::TestBuild()) return LocalKeys();
  return internal::LoadLocalJWTKeys(settings);
}

LocalKeys internal::LoadLocalJWTKeys(const config::Config& settings) {
  LocalKeys out;
  // Both halves come from the one private key file, and each path out of this branch returns, so
  // LocalJWTPrivateKeyFile is not consulted.
  if (settings.LocalJWTPublicKeyFile == ":https:") {
    if (settings.KeyPEM.empty()) {
      out.error = merrors::New("no private key to load from https");
      return out;
    }
    auto priv = LoadKeyPEM(settings.JoinPath(settings.KeyPEM));
    if (!priv) {
      out.error = priv.error();
      return out;
    }
    out.private_key = *priv;
    out.public_key = priv->Public();
    // The private key stays in the result even when its public half could not be derived.
    if (!out.public_key) out.error = merrors::New("no public key to load from https");
    return out;
  }
  if (!settings.LocalJWTPublicKeyFile.empty()) {
    auto pub = LoadCertPEMPublicKey(settings.JoinPath(settings.LocalJWTPublicKeyFile));
    if (pub) {
      out.public_key = *pub;
    } else {
      // Recorded rather than returned, so that the private key below still gets its chance to
      // load.
      out.error = pub.error();
    }
  }
  if (!out.private_key && !settings.LocalJWTPrivateKeyFile.empty()) {
    auto priv = LoadKeyPEM(settings.JoinPath(settings.LocalJWTPrivateKeyFile));
    if (priv) {
      out.private_key = *priv;
    } else if (!out.error) {
      out.error = priv.error();
    }
  }
  return out;
}

}  // namespace vellicor::auth
