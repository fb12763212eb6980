#include "pkg/mnet/selfsigned.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <memory>

namespace vellicor::mnet {

namespace {

Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return merrors::Errorf("self-signed certificate: {}: {}", what, buf);
}

bool IsIp(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Error AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SslError("extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return merrors::SysError("open", path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return merrors::SysError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return merrors::SysError("close", path, errno);
  return {};
}

}  // namespace

Result<PemPair> GenerateSelfSigned(const SelfSignedOptions& options) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      options.key == KeyKind::kRsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
      EVP_PKEY_free);
  if (!key) return merrors::Fail(SslError("key"));
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(options.valid_for).count());
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn = options.hosts.empty() ? "localhost" : options.hosts.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  std::string san;
  for (const std::string& h : options.hosts) {
    if (!san.empty()) san += ",";
    san += (IsIp(h) ? "IP:" : "DNS:") + h;
  }
  if (Error e = AddExt(x.get(), NID_basic_constraints, "critical,CA:TRUE")) return merrors::Fail(e);
  if (Error e =
          AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign")) {
    return merrors::Fail(e);
  }
  if (Error e = AddExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth")) {
    return merrors::Fail(e);
  }
  if (!san.empty()) {
    if (Error e = AddExt(x.get(), NID_subject_alt_name, san)) return merrors::Fail(e);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return merrors::Fail(SslError("sign"));

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), x.get());
  int ok = options.encoding == KeyEncoding::kPkcs8
               ? PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                          nullptr)
               : PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr);
  if (ok != 1) return merrors::Fail(SslError("key encoding"));
  return PemPair{BioText(cert_bio.get()), BioText(key_bio.get())};
}

Error WriteSelfSigned(const std::string& dir, const SelfSignedOptions& options) {
  auto pair = GenerateSelfSigned(options);
  if (!pair) return pair.error();
  if (Error e = WriteFile(dir + "/cert.pem", pair->cert_pem, 0644)) return e;
  return WriteFile(dir + "/key.pem", pair->key_pem, 0600);
}

}  // namespace vellicor::mnet
