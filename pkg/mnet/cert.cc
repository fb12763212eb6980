/*
 * Turns PEM text into the OpenSSL certificates and private key that TLS needs. A certificate and
 * its key go through FromPem: both texts are split into PEM blocks, decoded from DER and accepted
 * only if the key belongs to the first certificate. LoadFiles just reads the two files first, and
 * root certificates take the same certificate parser on their way into a pool. Parsed objects are
 * held by shared_ptrs that call OpenSSL's free functions, and OpenSSL's per-thread error queue is
 * cleared after failures so that later calls do not pick up stale errors.
 */
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "pkg/mnet/tls.h"

namespace vellicor::mnet {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's bytes in place, so `text` must outlive it.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// One PEM block: its type line ("CERTIFICATE") and decoded bytes.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> der;
};

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  BioPtr bio = MemBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back({name, std::vector<uint8_t>(data, data + len)});
    // PEM_read_bio allocates all three for the caller; the block above holds copies, so they can
    // go.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input shows up as a "no start line" error
  return blocks;
}

std::shared_ptr<X509> OwnX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

// Keeps the order of the input and skips other block types, so a file that also holds a key is
// accepted. One bad certificate fails the whole input. A successful result is never empty, which
// FromPem relies on when it takes the front.
Result<std::vector<std::shared_ptr<X509>>> ParseCertificates(std::string_view pem,
                                                             std::string_view what) {
  std::vector<std::shared_ptr<X509>> certs;
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.type != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = b.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (!x) {
      ERR_clear_error();
      return merrors::Fail(merrors::Errorf("tls: a certificate in {} does not parse", what));
    }
    certs.push_back(OwnX509(x));
  }
  if (certs.empty()) {
    return merrors::Fail(merrors::Errorf("tls: no \"CERTIFICATE\" PEM block in {}", what));
  }
  return certs;
}

// The DER of a private key in any of its encodings (PKCS #8, PKCS #1, SEC1), whatever the PEM
// label says: the key files the agent service issues label every encoding "PRIVATE KEY".
EVP_PKEY* DecodePrivateKeyDer(const std::vector<uint8_t>& der) {
  EVP_PKEY* pkey = nullptr;
  // The nulls after "DER" leave the structure and key type open, which is what lets one call take
  // every encoding.
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", nullptr, nullptr, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = der.data();
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  // Bytes left over after the key also count as failure.
  if (ok != 1 || left != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// The first block with a key label decides: if it does not decode, later ones are not tried.
Result<std::shared_ptr<EVP_PKEY>> ParseKey(std::string_view pem) {
  for (const PemBlock& b : PemBlocks(pem)) {
    if (b.type != "RSA PRIVATE KEY" && b.type != "EC PRIVATE KEY" && b.type != "PRIVATE KEY") {
      continue;
    }
    EVP_PKEY* key = DecodePrivateKeyDer(b.der);
    // Runs on success too, since trying several formats may leave errors behind.
    ERR_clear_error();
    if (!key)
      return merrors::Fail(merrors::Errorf("tls: the private key ({}) does not parse", b.type));
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  }
  return merrors::Fail(merrors::New("tls: no PEM block in key input"));
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return merrors::Fail(merrors::SysError("open", path, errno));
  std::ostringstream ss;
  // An empty file sets the stream's fail bit but still yields an empty string, which the parsers
  // then reject.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<Certificate> Certificate::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = ParseCertificates(cert_pem, "certificate input");
  if (!chain) return merrors::Fail(chain.error());
  auto key = ParseKey(key_pem);
  if (!key) return merrors::Fail(key.error());
  // The leaf must therefore come first in the certificate text.
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return merrors::Fail(merrors::New("tls: the private key is not the certificate's"));
  }
  Certificate c;
  c.chain_ = std::move(*chain);
  c.key_ = std::move(*key);
  return c;
}

Result<Certificate> Certificate::LoadFiles(const std::string& cert_file,
                                           const std::string& key_file) {
  auto cert = ReadWholeFile(cert_file);
  if (!cert) return merrors::Fail(cert.error());
  auto key = ReadWholeFile(key_file);
  if (!key) return merrors::Fail(key.error());
  return FromPem(*cert, *key);
}

// The pointer stays owned by the chain; callers must not free it.
X509* Certificate::leaf() const { return chain_.empty() ? nullptr : chain_.front().get(); }

Error CertPool::AppendPem(std::string_view pem) {
  auto certs = ParseCertificates(pem, "root certificates");
  if (!certs) return certs.error();
  // Reached only once the whole text has parsed, so a failure leaves the pool unchanged.
  // Duplicates are not filtered.
  certs_.insert(certs_.end(), certs->begin(), certs->end());
  return {};
}

}  // namespace vellicor::mnet
