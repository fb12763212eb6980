// Self-signed certificates: a fresh key and a certificate valid for the given host names and IP
// addresses, usable both as a server certificate and as the root a client trusts. One profile
// serves every caller (the certificate command, the installer and tests): subject organisation
// "Acme Co", a random serial below 2^128, valid from the moment of generation, key usages digital
// signature, key encipherment and certificate signing, server authentication, basic constraints
// with CA set, signed with SHA-256; each host that reads as an IP address is an IP entry, every
// other one a DNS name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/mnet/conn.h"

namespace vellicor::mnet {

enum class KeyKind { kEcdsaP256, kRsa2048 };
// kPkcs8 writes "PRIVATE KEY"; kTraditional writes "RSA PRIVATE KEY" (PKCS #1) or
// "EC PRIVATE KEY" (SEC1) by the key's kind.
enum class KeyEncoding { kPkcs8, kTraditional };

struct SelfSignedOptions {
  // Names and addresses the certificate is valid for; empty ones are left out.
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

// The parts of a comma-separated host text, empty parts left out ("a,,b" gives a and b): an
// empty DNS name is not allowed in a certificate and TLS libraries refuse one.
std::vector<std::string> SplitHosts(std::string_view text);

// The agent's own certificate for `host_text` (comma-separated): a 2048-bit RSA key written as
// "RSA PRIVATE KEY" (PKCS #1), valid for 365 days.
SelfSignedOptions AgentCertificateOptions(std::string_view host_text);

// Receives one log line (no line end) after each file is written; may be empty.
using WrittenLog = std::function<void(std::string_view line)>;

// Generates the agent's certificate for `host_text` and writes it to `cert_path` (created or
// truncated, mode 0666 less the umask) and its key to `key_path`. The key goes into a new file
// beside the target, created with mode 0600, which is renamed into place, so a key file that
// existed with wider permissions never holds the new key. After each file `log` gets
// "written cert.pem" or "written key.pem". Nothing is written when generation fails.
Error WriteAgentCertificate(std::string_view host_text, const std::string& cert_path,
                            const std::string& key_path, const WrittenLog& log = {});

}  // namespace vellicor::mnet
