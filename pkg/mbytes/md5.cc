#include "pkg/mbytes/md5.h"

#include <openssl/evp.h>

namespace vellicor::mbytes {

namespace {

// The digest's implementation, fetched once: one named by its built-in handle is looked up again
// under the library's process-wide lock on every use, and every store lookup takes two digests.
const EVP_MD* MD5() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

}  // namespace

std::string MD5String(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot EVP digest; MD5 is always present in the default provider.
  EVP_Digest(text.data(), text.size(), digest, &len, MD5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace vellicor::mbytes
