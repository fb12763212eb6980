/*
 * Computes MD5 and SHA-256 digests behind the store's hasher interface, with one class that is
 * told the algorithm at construction. Bytes written go into a single running OpenSSL context,
 * which the object owns and frees; a reset starts it again with the same algorithm.
 */
#include "internal/httpservice/digest_hasher.h"

#include <openssl/evp.h>

namespace vellicor::httpservice {

namespace {

class EVPHasher : public mcache::Hasher {
 public:
  explicit EVPHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~EVPHasher() override { EVP_MD_CTX_free(ctx_); }

  void Write(std::span<const uint8_t> bytes) override {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
  }
  std::string Sum(std::string prefix) override {
    // Finishing a copy leaves the running digest open for more bytes.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(copy, out, &n);
    EVP_MD_CTX_free(copy);
    // Appends the raw digest, not hex: n is 16 bytes for MD5 and 32 for SHA-256.
    prefix.append(reinterpret_cast<const char*>(out), n);
    return prefix;
  }
  void Reset() override { EVP_DigestInit_ex(ctx_, md_, nullptr); }
  int Size() const override { return EVP_MD_get_size(md_); }
  int BlockSize() const override { return EVP_MD_get_block_size(md_); }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<mcache::Hasher> NewMD5Hasher() { return std::make_unique<EVPHasher>(EVP_md5()); }

std::unique_ptr<mcache::Hasher> NewSHA256Hasher() {
  return std::make_unique<EVPHasher>(EVP_sha256());
}

}  // namespace vellicor::httpservice
