// Self-signed certificates for tests and first-run setups: a fresh key and a certificate valid
// for the given host names and IP addresses, usable both as a server certificate and as the
// root a client trusts.
#pragma once

#include <string>
#include <vector>

#include "pkg/mnet/conn.h"

namespace vellicor::mnet {

enum class KeyKind { kEcdsaP256, kRsa2048 };
// kPkcs8 writes "PRIVATE KEY"; kTraditional writes "RSA PRIVATE KEY" (PKCS #1) or
// "EC PRIVATE KEY" (SEC1) by the key's kind.
enum class KeyEncoding { kPkcs8, kTraditional };

struct SelfSignedOptions {
  // Names and addresses the certificate is valid for; the first is also its common name.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  KeyKind key = KeyKind::kEcdsaP256;
  KeyEncoding encoding = KeyEncoding::kPkcs8;
  Duration valid_for = std::chrono::hours(24 * 365);
};

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

Result<PemPair> GenerateSelfSigned(const SelfSignedOptions& options = {});
// Writes <dir>/cert.pem and <dir>/key.pem (the key readable by the owner only).
Error WriteSelfSigned(const std::string& dir, const SelfSignedOptions& options = {});

}  // namespace vellicor::mnet
