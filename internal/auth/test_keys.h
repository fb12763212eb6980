// Key material for this package's tests: fresh key pairs, their certificates and files.
#pragma once

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/mbase64/base64.h"
#include "pkg/mnet/selfsigned.h"

namespace vellicor::auth::testing {

// A scratch directory removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "auth_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// A self-signed certificate and its private key in the traditional PEM forms.
inline mnet::PemPair NewPair(mnet::KeyKind kind) {
  mnet::SelfSignedOptions o;
  o.key = kind;
  o.encoding = mnet::KeyEncoding::kTraditional;
  return *mnet::GenerateSelfSigned(o);
}

// Standard base64 of the RSA public key of `key` in PKCS #1 DER form.
inline std::string PublicKeyText(const Key& key) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key.pkey(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                         "DER", "type-specific", nullptr);
  unsigned char* der = nullptr;
  size_t len = 0;
  OSSL_ENCODER_to_data(ectx, &der, &len);
  OSSL_ENCODER_CTX_free(ectx);
  std::string out = mbase64::EncodeStd(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return out;
}

// A token whose header says HS256 and whose HMAC key is `secret`.
inline std::string HS256Token(std::string_view claims, std::string_view secret) {
  std::string signed_part =
      mbase64::EncodeRawURL(R"({"alg":"HS256","typ":"JWT"})") + "." + mbase64::EncodeRawURL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
       &mac_len);
  return signed_part + "." +
         mbase64::EncodeRawURL(std::string_view(reinterpret_cast<char*>(mac), mac_len));
}

}  // namespace vellicor::auth::testing
