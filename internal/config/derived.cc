// Settings derived from a record: certificate files, the cache store's and the outbound clients'
// settings, and the dashboard addresses.

#include <array>

#include "fmt/format.h"
#include "internal/config/atomic_file.h"
#include "internal/config/client_family.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::config {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding; line breaks are skipped.
merrors::Result<std::string> DecodeBase64(std::string_view in) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  std::string out;
  uint32_t group = 0;
  int count = 0;    // sextets in the current group
  int padding = 0;  // "=" seen
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    auto illegal = [&] { return merrors::Errorf("illegal base64 data at input byte {}", i); };
    if (c == '=') {
      if (count < 2) return merrors::Fail(illegal());
      ++padding;
      ++count;
      if (count == 4) {
        if (padding == 1) {
          out.push_back(static_cast<char>(group >> 10));
          out.push_back(static_cast<char>((group >> 2) & 0xff));
        } else {
          out.push_back(static_cast<char>(group >> 4));
        }
        count = 0;
      }
      continue;
    }
    if (padding > 0 || value[c] < 0) return merrors::Fail(illegal());
    group = (count == 0 ? 0 : group << 6) | static_cast<uint32_t>(value[c]);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>((group >> 8) & 0xff));
      out.push_back(static_cast<char>(group & 0xff));
      count = 0;
    }
  }
  if (count != 0)
    return merrors::Fail(merrors::Errorf("illegal base64 data at input byte {}", in.size()));
  return out;
}

// One PEM block: 64 base64 characters a line.
std::string EncodePem(std::string_view type, std::string_view der) {
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(der[i])) << 16;
    if (i + 1 < der.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(der[i + 1])) << 8;
    if (i + 2 < der.size()) n |= static_cast<unsigned char>(der[i + 2]);
    b64.push_back(kBase64Alphabet[(n >> 18) & 63]);
    b64.push_back(kBase64Alphabet[(n >> 12) & 63]);
    b64.push_back(i + 1 < der.size() ? kBase64Alphabet[(n >> 6) & 63] : '=');
    b64.push_back(i + 2 < der.size() ? kBase64Alphabet[n & 63] : '=');
  }
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

}  // namespace

bool Config::HasCertificate() const {
  if (CertPEM == kPlainHTTPOkay) return !KeyPEM.empty();
  return !CertPEM.empty() || !KeyPEM.empty();
}

merrors::Result<std::optional<mnet::Certificate>> Config::Certificate() const {
  if (CertPEM == kPlainHTTPOkay) return std::nullopt;
  if (CertPEM.empty() && KeyPEM.empty()) return std::nullopt;
  if (CertPEM.empty()) return merrors::Fail(merrors::New("KeyPEM set but CertPEM not set"));
  if (KeyPEM.empty()) return merrors::Fail(merrors::New("CertPEM set but KeyPEM not set"));
  auto pair = mnet::Certificate::LoadFiles(JoinPath(CertPEM), JoinPath(KeyPEM));
  if (!pair) {
    return merrors::Fail(merrors::WithCause(
        fmt::format("could not load key pair specified in {}, CertPEM: {}, KeyPEM: {}: {}",
                    mfmt::Quote(path_), mfmt::Quote(CertPEM), mfmt::Quote(KeyPEM),
                    pair.error().Text()),
        pair.error()));
  }
  return std::optional<mnet::Certificate>(std::move(*pair));
}

merrors::Error Config::SaveBase64Certificate(const std::vector<std::string>& certificates,
                                             std::string_view key) {
  if (certificates.empty() || key.empty()) return merrors::New("certificate or certKey is empty");
  // Everything is decoded before anything is written, so a bad key cannot leave a new
  // certificate beside the old key.
  std::string cert_pem;
  for (const std::string& cert : certificates) {
    auto der = DecodeBase64(cert);
    if (!der) return der.error();
    cert_pem += EncodePem("CERTIFICATE", *der);
  }
  auto key_der = DecodeBase64(key);
  if (!key_der) return key_der.error();
  std::string key_pem = EncodePem("PRIVATE KEY", *key_der);

  // The plain-serving marker names no file; a certificate arriving replaces it.
  if (CertPEM.empty() || CertPEM == kPlainHTTPOkay) CertPEM = kDefaultCertFile;
  if (KeyPEM.empty()) KeyPEM = kDefaultKeyFile;

  // Both files are complete on disk before either replaces its predecessor.
  // Others may read the certificate, but only the agent writes it.
  auto cert_tmp = internal::TempFile::Create(JoinPath(CertPEM), 0644);
  if (!cert_tmp) return cert_tmp.error();
  auto key_tmp = internal::TempFile::Create(JoinPath(KeyPEM), 0600);
  if (!key_tmp) return key_tmp.error();
  if (auto err = cert_tmp->Write(cert_pem)) return err;
  if (auto err = cert_tmp->SyncAndClose()) return err;
  if (auto err = key_tmp->Write(key_pem)) return err;
  if (auto err = key_tmp->SyncAndClose()) return err;
  if (auto err = key_tmp->Commit()) return err;
  return cert_tmp->Commit();
}

MCacheSettings Config::NewMCacheConfig(std::shared_ptr<i15n::I15N> instrumentation) const {
  MCacheSettings s;
  s.Instrm = std::move(instrumentation);
  s.OrgID = OrgID;
  s.Dir = JoinPath(CacheDir);
  s.DirSplit = CacheDirSplit;
  s.BlobHashRequired = ProtobufBlobHashRequired;
  s.BlobHashValidateWrites = ProtobufBlobHashValidatePuts;
  s.MinFreeBytes = CacheMinFreeBytes;
  s.MinFreePercent = CacheMinFreePercent;
  s.EvictUntilFreeBytes = CacheEvictUntilFreeBytes;
  s.EvictUntilFreePercent = CacheEvictUntilFreePercent;
  s.MaxUsedBytes = CacheMaxUsedBytes;
  s.MaxUsedPercent = CacheMaxUsedPercent;
  s.EvictUntilUsedBytes = CacheEvictUntilUsedBytes;
  s.EvictUntilUsedPercent = CacheEvictUntilUsedPercent;
  s.MaxPending = CacheMaxPending;
  s.NoAccessTimes = CacheNoAccessTimes;
  s.MonitorInterval = CacheMonitorInterval;
  s.CommittedChanSize = ProtobufForwardPutsQueue;
  return s;
}

ClientConfig Config::NewServiceClientConfig() const {
  return internal::kServiceFamily.Build(*this);
}

ClientConfig Config::NewDefaultClientConfig() const {
  return internal::kDefaultHTTPFamily.Build(*this);
}

ClientConfig Config::NewTandrelClientConfig() const {
  return internal::kTandrelFamily.Build(*this);
}

std::vector<std::string> Config::DashboardURLs(int64_t port) const {
  const bool tls = HasCertificate();
  const std::string scheme = tls ? "https://" : "http://";
  const std::string first = !AgentHostName.empty() ? AgentHostName
                            : !LastUsedIP.empty()  ? LastUsedIP
                                                   : "127.0.0.1";
  const std::string second = !LastUsedIP.empty() ? LastUsedIP : first;
  if (port == 0) port = LastUsedHTTPPort;
  if (port == 0) port = LastUsedProtobufPort;
  if (port == 0) port = tls ? 443 : 80;
  const bool default_port = port == (tls ? 443 : 80);
  auto address = [&](const std::string& host) {
    return scheme + host + (default_port ? "" : fmt::format(":{}", port)) + "/dashboard/";
  };
  std::vector<std::string> urls{address(first)};
  if (std::string other = address(second); other != urls.front()) urls.push_back(other);
  return urls;
}

}  // namespace vellicor::config
