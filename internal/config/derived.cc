// Settings derived from a record: certificate files, the cache store's and the outbound clients'
// settings, and the dashboard addresses.

#include <array>

#include "fmt/format.h"
#include "internal/config/atomic_file.h"
#include "internal/config/client_family.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mfmt/quote.h"

namespace vellicor::config {
namespace {

// Certificate and key texts as the server hands them out: standard base64 with padding, line
// breaks passed over.
constexpr mbase64::DecodeOptions kCertificateText{.skip_line_breaks = true,
                                                  .padding_required = true};

// One PEM block: 64 base64 characters a line.
std::string EncodePem(std::string_view type, std::string_view der) {
  const std::string b64 = mbase64::EncodeStd(der);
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
    auto der = mbase64::Decode(cert, kCertificateText);
    if (!der) return der.error();
    cert_pem += EncodePem("CERTIFICATE", *der);
  }
  auto key_der = mbase64::Decode(key, kCertificateText);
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
