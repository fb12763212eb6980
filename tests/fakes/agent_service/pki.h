// The fake agent service's key material: a test CA, leaves it signs, and RSA token keys, made
// with OpenSSL at start. Failures throw std::runtime_error (a fake that cannot make its keys is
// of no use to any test).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace vellicor::fakes::agentsvc::pki {

// A key or certificate in its two encodings.
struct Encoded {
  std::string pem;
  std::string der;
};

struct Authority {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  Encoded cert_enc;
};

enum class KeyForm { kPkcs8RSA, kPkcs1RSA, kSec1EC };

struct LeafPair {
  Encoded cert;
  Encoded key;  // in the form asked for
};

// A self-signed CA (EC P-256), valid from an hour ago for ten years.
Authority NewAuthority(std::string_view common_name);
// A server leaf for `hosts` (names as DNS, addresses as IP subject names), signed by `ca`.
LeafPair NewLeaf(const Authority& ca, const std::vector<std::string>& hosts, KeyForm form);

struct TokenKeys {
  std::shared_ptr<EVP_PKEY> key;
  std::string public_text;  // standard base64 of the PKCS #1 DER public key
  std::string private_pem;  // PKCS #8
};
TokenKeys NewTokenKeys();

// An RS256 token: base64url(header).base64url(payload).base64url(signature).
std::string SignRS256(EVP_PKEY* key, std::string_view payload_json);

std::string Base64(std::string_view bytes);
std::string Base64URL(std::string_view bytes);
// Standard base64 (padding optional) into `out`; false on bad input.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace vellicor::fakes::agentsvc::pki
