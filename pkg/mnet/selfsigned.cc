#include "pkg/mnet/selfsigned.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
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

// The subject alternative names, each entry built on its own so that no host text is ever read
// as part of the extension's configuration syntax.
Error AddAltNames(X509* x, const std::vector<std::string>& hosts) {
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(),
                                                                      GENERAL_NAMES_free);
  for (const std::string& h : hosts) {
    if (h.empty()) continue;
    GENERAL_NAME* gn = nullptr;
    if (IsIp(h)) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
      if (!ip) return SslError("IP address");
      gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size()));
      gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  if (sk_GENERAL_NAME_num(names.get()) == 0) return {};
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return SslError("subject alternative names");
  }
  return {};
}

Error WriteAllFd(int fd, const std::string& path, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return merrors::SysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Creates or truncates `path` with `mode` (less the umask) and writes `text`.
Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return merrors::SysError("open", path, errno);
  Error err = WriteAllFd(fd, path, text);
  if (::close(fd) != 0 && !err) err = merrors::SysError("close", path, errno);
  return err;
}

// Writes `text` into a new hidden file beside `path`, created with mode 0600, and renames it
// over `path`: whatever mode an existing file had, the private key never lands in it.
Error WritePrivateFile(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    tmp = fmt::format("{}.{}.{}", dir, base, r);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return merrors::SysError("open", tmp, errno);
  }
  if (fd < 0) return merrors::SysError("open", tmp, EEXIST);
  Error err = WriteAllFd(fd, tmp, text);
  if (!err && ::fsync(fd) != 0) err = merrors::SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = merrors::SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = merrors::SysError("rename", path, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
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
  // Any value below 2^128; DER keeps a leading zero byte where the top bit is set, so the
  // serial stays positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return merrors::Fail(SslError("serial"));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()),
                  std::chrono::duration_cast<std::chrono::seconds>(options.valid_for).count());
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Acme Co"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (Error e = AddExt(x.get(), NID_basic_constraints, "critical,CA:TRUE")) return merrors::Fail(e);
  if (Error e =
          AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign")) {
    return merrors::Fail(e);
  }
  if (Error e = AddExt(x.get(), NID_ext_key_usage, "serverAuth")) return merrors::Fail(e);
  if (Error e = AddAltNames(x.get(), options.hosts)) return merrors::Fail(e);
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
  return WritePrivateFile(dir + "/key.pem", pair->key_pem);
}

std::vector<std::string> SplitHosts(std::string_view text) {
  std::vector<std::string> hosts;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    if (!part.empty()) hosts.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return hosts;
}

SelfSignedOptions AgentCertificateOptions(std::string_view host_text) {
  SelfSignedOptions o;
  o.hosts = SplitHosts(host_text);
  o.key = KeyKind::kRsa2048;
  o.encoding = KeyEncoding::kTraditional;
  o.valid_for = std::chrono::hours(24 * 365);
  return o;
}

Error WriteAgentCertificate(std::string_view host_text, const std::string& cert_path,
                            const std::string& key_path, const WrittenLog& log) {
  auto pair = GenerateSelfSigned(AgentCertificateOptions(host_text));
  if (!pair) return pair.error();
  if (Error e = WriteFile(cert_path, pair->cert_pem, 0666)) return e;
  if (log) log("written cert.pem");
  if (Error e = WritePrivateFile(key_path, pair->key_pem)) return e;
  if (log) log("written key.pem");
  return {};
}

}  // namespace vellicor::mnet
