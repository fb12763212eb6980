// Token keys: the public keys that verify tokens and the private keys that sign them.
//
// A Key is an opaque, immutable handle on an OpenSSL key whose kind decides its use: an RSA or
// ECDSA public key verifies (RS256 / ES256), an RSA or ECDSA private key signs. Copies share the
// key; a Key may be used from any number of threads. A default-constructed Key is "none".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/merrors/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vellicor::config {
class Config;
}

namespace vellicor::auth {

using merrors::Error;
using merrors::Result;

enum class KeyKind { kNone, kRSAPublic, kECPublic, kRSAPrivate, kECPrivate };

class Key {
 public:
  Key() = default;
  // Takes ownership of `pkey` (which may hold a private key); `kind` says how it is used.
  Key(EVP_PKEY* pkey, KeyKind kind);

  explicit operator bool() const { return kind_ != KeyKind::kNone; }
  KeyKind kind() const { return kind_; }
  bool IsPrivate() const { return kind_ == KeyKind::kRSAPrivate || kind_ == KeyKind::kECPrivate; }
  bool IsRSA() const { return kind_ == KeyKind::kRSAPublic || kind_ == KeyKind::kRSAPrivate; }
  bool IsEC() const { return kind_ == KeyKind::kECPublic || kind_ == KeyKind::kECPrivate; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

  // The key's type name in messages: "*rsa.PublicKey", "*ecdsa.PrivateKey", "<nil>" for none.
  std::string TypeName() const;
  // The public half of a private key (a public key is its own); none when there is none.
  Key Public() const;

 private:
  std::shared_ptr<EVP_PKEY> pkey_;
  KeyKind kind_ = KeyKind::kNone;
};

// The first PEM block of the file at `path`, parsed as an RSA private key (PKCS #1), else as an
// EC private key (SEC 1), else as PKCS #8 holding either; the block's label is not examined.
// Errors: "LoadKeyPEM(%q): %w", "LoadKeyPEM(%q): pem.Decode failed".
Result<Key> LoadKeyPEM(const std::string& path);

// The public key of the first certificate (first PEM block) in the file at `path`. Errors:
// "LoadCertPEMPublicKey(%q): %w", "... pem.Decode failed", "... x509.ParseCertificate failed: %w".
Result<Key> LoadCertPEMPublicKey(const std::string& path);

// Standard base64 (padded) of an RSA public key in PKCS #1 DER form. Line breaks anywhere in the
// text are ignored; the text must otherwise be valid as the content of a JSON string.
Result<Key> ParsePublicKeyText(std::string_view text);

// The key that verifies the maker's tokens, from JWTPublicKeyFile (a name ending in ".pem" holds
// a certificate, any other the key text) or JWTPublicKey. Neither set: no key and no error.
Result<Key> ResolveJWTPublicKey(const config::Config& settings);

// The key pair of the agent's own tokens (test builds only; otherwise none and no error), from
// LocalJWTPublicKeyFile (a certificate, or ":https:" for the TLS key pair under KeyPEM) and
// LocalJWTPrivateKeyFile, each joined to the persist directory. Returns whatever loaded together
// with the first load error.
struct LocalKeys {
  Key public_key;
  Key private_key;
  Error error;
};
LocalKeys ResolveLocalJWTKeys(const config::Config& settings);

namespace internal {
// ResolveLocalJWTKeys without the test-build gate.
LocalKeys LoadLocalJWTKeys(const config::Config& settings);
}  // namespace internal

}  // namespace vellicor::auth
