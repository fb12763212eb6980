// tool cert gen|use: points the settings at a TLS certificate and key, generating a self-signed
// pair with gen, and records the host name the certificate serves.
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cmd/orvix-vellicor/cache_client.h"
#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/options.h"
#include "cmd/orvix-vellicor/tree.h"
#include "fmt/format.h"
#include "internal/config/config.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mnet/selfsigned.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::cmd {

namespace {

bool Resolves(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const bool any = found != nullptr;
  ::freeaddrinfo(found);
  return any;
}

// A comma-separated host text names something when each of its non-empty parts resolves; a text
// with no part names nothing. (A list as a whole is no host name the resolver knows.)
bool HostTextResolves(const std::string& text) {
  const std::vector<std::string> hosts = mnet::SplitHosts(text);
  if (hosts.empty()) return false;
  for (const auto& h : hosts) {
    if (!Resolves(h)) return false;
  }
  return true;
}

// `path` made absolute: joined to the persist directory when relative, and to the working
// directory when that is relative too.
std::string AbsolutePath(const std::string& persist, const std::string& path) {
  std::string joined = mfilepath::JoinPath(persist, path);
  if (mfilepath::IsAbs(joined)) return joined;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) errexit(merrors::SysError("getwd", "", errno));
  return mfilepath::JoinPath(cwd, joined);
}

// "YYYY/MM/DD hh:mm:ss <line>" in local time on standard error.
void LogLine(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  PrintErr(fmt::format("{} {}\n", stamp, line));
}

int Cert(cli::Command& c) {
  if (c.Args.size() != 4) return 1;
  const std::string persist = PersistOption(c);
  auto cfg = config::GetConfigAs(persist, product::DefaultFileName(), /*dry_run=*/false);
  if (!cfg) errexit(cfg.error());
  const std::string& host = c.Args[1];
  if (HostTextResolves(host)) {
    cfg->AgentHostName = host;
  } else {
    PrintErr(fmt::format("Warning: Ignoring unresolvable hostname: {}\n", host));
  }
  cfg->CertPEM = AbsolutePath(persist, c.Args[2]);
  cfg->KeyPEM = AbsolutePath(persist, c.Args[3]);
  cfg->LastUsedHTTPPort = 0;
  const std::string& verb = c.Args[0];
  if (verb == "gen") {
    errexit(mnet::WriteAgentCertificate(cfg->AgentHostName, cfg->CertPEM, cfg->KeyPEM, LogLine));
  } else if (verb != "use") {
    PrintErr(fmt::format("Unknown cert subcommand {}\n", mfmt::Quote(verb)));
    std::fflush(stdout);
    std::exit(1);
  }
  errexit(cfg->Save());
  return 0;
}

}  // namespace

void RegisterCertCommand(cli::Command& root) {
  Group(root, "tool")
      .Add(NewCommand("cert", "TLS certificate commands.",
                      ClientHelp("{ gen | use } <hostname> <cert.pem> <key.pem>",
                                 "Generate or use a TLS certificate."),
                      Cert, PersistOptions()));
}

}  // namespace vellicor::cmd
