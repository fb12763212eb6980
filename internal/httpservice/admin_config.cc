// The administration routes of the dashboard: the saved settings (read and change), the restart
// reasons and the restart itself, and the agent's log.
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpservice/body_io.h"
#include "internal/httpservice/service.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/os_ops.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "pkg/mstrings/strings.h"
#include "pkg/queue/ring.h"
#include "product/product.h"
#include "product/signal_generator.h"

namespace vellicor::httpservice {
namespace {

constexpr size_t kMaxConfigBody = 1 << 20;
constexpr std::string_view kMemOnlyInfoLogLine =
    R"({"msg":"These logs are only since the last restart as the vellicor is running with )"
    R"(--log-stdout enabled. Older logs will be available if stdout logging is being )"
    R"(persisted via some other method, such as docker logging stdout."})";

// Origin and Host name one site when their authorities are equal without regard to case; a
// request port that is the scheme's default may be left out on either side.
std::string WithoutDefaultPort(std::string host, std::string_view scheme) {
  const std::string_view default_port = scheme == "https" ? ":443" : ":80";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  return mstrings::ToLower(host);
}

// The JSON reader's message names the error's position and kind and then quotes the token it
// had read, which may be the whole body; the reply and the log keep at most the token's last
// kMaxExcerpt bytes, the ones next to the error.
constexpr size_t kMaxExcerpt = 64;

std::string ShortDecodeError(std::string_view text) {
  static constexpr std::string_view kLastRead = "; last read: '";
  const size_t at = text.find(kLastRead);
  if (at == std::string_view::npos) return std::string(text);
  const size_t from = at + kLastRead.size();
  std::string_view token = text.substr(from);
  if (token.ends_with('\'')) token.remove_suffix(1);
  if (token.size() <= kMaxExcerpt) return std::string(text);
  size_t start = token.size() - kMaxExcerpt;
  // Not in the middle of a UTF-8 sequence.
  while (start < token.size() && (static_cast<unsigned char>(token[start]) & 0xC0) == 0x80) {
    ++start;
  }
  return fmt::format("{}...{}'", text.substr(0, from), token.substr(start));
}

}  // namespace

bool Standard::refuseCrossOrigin(mhttp::ResponseWriter& w, mhttp::Request& r) {
  const std::string_view origin = r.header.Get("Origin");
  if (origin.empty()) return false;
  const size_t sep = origin.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme(origin.substr(0, sep));
    const std::string authority(origin.substr(sep + 3));
    if (authority.find('/') == std::string::npos &&
        WithoutDefaultPort(authority, scheme) == WithoutDefaultPort(r.host, scheme)) {
      return false;
    }
  }
  logger_.Warn("cross-origin request refused", mlog::String("origin", origin),
               mlog::String("path", r.path));
  sendResponseBody(AdminReply{.message = fmt::format("origin {} may not change this agent",
                                                     mfmt::Quote(origin))},
                   403, w, r, false);
  return true;
}

void Standard::sendResponseBody(const AdminReply& reply, int status, mhttp::ResponseWriter& w,
                                mhttp::Request& r, bool meta) {
  mjson::Writer json;
  json.BeginObject().Key("message").String(reply.message).Key("restartReasons");
  if (reply.restartReasons.empty()) {
    json.Null();
  } else {
    json.BeginArray();
    for (const std::string& reason : reply.restartReasons) json.String(reason);
    json.EndArray();
  }
  json.Key("restartRequired").Bool(!reply.restartReasons.empty()).EndObject();
  WriteJSONReply(w, status, json.Take());
  if (meta) r.header.Set(kStreamHeader, "meta");
}

std::vector<std::string> Standard::currentRestartReasons() const {
  return restart_reasons_ ? restart_reasons_() : std::vector<std::string>();
}

std::optional<config::Config> Standard::readSettings(mhttp::ResponseWriter& w) {
  auto c = config::GetConfigAs(persist_path_, product::DefaultFileName(), false);
  if (c) return std::move(*c);
  logger_.Error("Could not access configuration", mlog::Err(c.error()));
  w.WriteHeader(500);
  return std::nullopt;
}

std::optional<config::Config> Standard::readSettingsAndAuthenticate(mhttp::ResponseWriter& w,
                                                                    mhttp::Request& r) {
  std::optional<config::Config> c = readSettings(w);
  if (!c || !isAuthenticatedWith(*c, w, r)) return std::nullopt;
  return c;
}

void Standard::routeConfig(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&,
                           config::Config& c) {
  if (r.method == "POST") {
    handleUpdateConfig(c, w, r);
  } else {
    handleGetConfig(c, w, r);
  }
}

void Standard::handleGetConfig(config::Config& c, mhttp::ResponseWriter& w, mhttp::Request& r) {
  config::Config shown = c.Clone();
  shown.CacheDir = mfilepath::JoinPath(c.PersistPath(), c.CacheDir);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(shown.CacheDir, ec);
  if (!ec) shown.CacheDir = abs.lexically_normal().string();
  // The proxies' user information (a password, often) shows as in the support report.
  shown.HTTPProxy = config::RedactProxyURL(shown.HTTPProxy);
  shown.HTTPSProxy = config::RedactProxyURL(shown.HTTPSProxy);
  constexpr std::array<std::string_view, 1> kHidden = {"AgentAuth"};
  WriteJSONReply(w, 200, config::SettingsObjectJSON(shown, kHidden));
  r.header.Set(kStreamHeader, "meta");
}

void Standard::handleUpdateConfig(config::Config& c, mhttp::ResponseWriter& w, mhttp::Request& r) {
  auto body = ReadBodyUpTo(r, kMaxConfigBody);
  if (!body) {
    logger_.Error(body.error().Text());
    sendResponseBody(AdminReply{.message = body.error().Text()}, 400, w, r);
    return;
  }
  // The checks look at the posted keys over the file as it was read; the update then applies
  // only the posted keys to the saved record, so that what was saved meanwhile (a credential, a
  // key or a certificate from a configuration pull) stays.
  config::Config merged = c.Clone();
  // The settings file reads an empty file as the defaults; an update needs its object.
  merrors::Error decoded = mstrings::TrimSpace(*body).empty()
                               ? merrors::New("the body holds no JSON object of settings")
                               : config::DecodeSettings(merged, *body);
  if (decoded) {
    const std::string why = ShortDecodeError(decoded.Text());
    logger_.Error("Unmarshal error", mlog::String("error", why));
    sendResponseBody(AdminReply{.message = why}, 400, w, r);
    return;
  }
  config::KeepRedactedProxies(merged, c);
  // What config set refuses is refused here with the same message; a value the next read brings
  // in range is saved as sent.
  if (merrors::Error err = config::CheckChangedUsable(c, merged)) {
    logger_.Error("validation error", mlog::Err(err));
    sendResponseBody(AdminReply{.message = err.Text()}, 400, w, r);
    return;
  }
  if (command_line_http_port_ && merged.HTTPPort != c.HTTPPort &&
      merged.HTTPPort != *command_line_http_port_) {
    merrors::Error err = merrors::Errorf(
        "port {} cannot take effect: this agent was started with --http-port {}, and the "
        "command line's port wins over the saved setting",
        merged.HTTPPort, *command_line_http_port_);
    logger_.Error("validation error", mlog::Err(err));
    sendResponseBody(AdminReply{err.Text(), currentRestartReasons()}, 409, w, r);
    return;
  }
  if (auto ok = canAgentRestartAtPort(merged.HTTPPort); !ok || !*ok) {
    merrors::Error err =
        ok ? merrors::Errorf("port {} is used by another process", merged.HTTPPort) : ok.error();
    logger_.Error("validation error", mlog::Err(err));
    sendResponseBody(AdminReply{err.Text(), currentRestartReasons()}, 409, w, r);
    return;
  }
  if (merged.CacheDir != c.CacheDir) {
    const std::string dir = mfilepath::JoinPath(c.PersistPath(), merged.CacheDir);
    // A directory that exists keeps its mode (it may be any directory of the system); missing
    // ones are made as the store makes its own.
    if (merrors::Error err = mcache::WithPlatformOps({}).OsMkdirAll(dir, mcache::kDirMode)) {
      logger_.Error("New Cache dir cannot be created.", mlog::Err(err));
      sendResponseBody(AdminReply{err.Text(), currentRestartReasons()}, 409, w, r);
      return;
    }
  }
  if (config_update_) {
    const std::string posted = std::move(*body);
    merrors::Error err = config_update_(
        [&posted](config::Config& saved) {
          // The same text decoded onto the same kinds of settings cannot fail here.
          const config::Config before = saved.Clone();
          (void)config::DecodeSettings(saved, posted);
          // A proxy sent back as GET showed it keeps what is saved.
          config::KeepRedactedProxies(saved, before);
        },
        "");
    if (err) {
      logger_.Error("configuration update error", mlog::Err(err));
      sendResponseBody(AdminReply{err.Text(), currentRestartReasons()}, 500, w, r);
      return;
    }
  }
  sendResponseBody(AdminReply{"", currentRestartReasons()}, 200, w, r);
}

void Standard::routeRestart(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&,
                            config::Config& c) {
  auto ok = canAgentRestartAtPort(c.HTTPPort);
  if (!ok || !*ok) {
    merrors::Error err =
        ok ? merrors::Errorf("port {} is used by another process", c.HTTPPort) : ok.error();
    logger_.Error("Port conflict.", mlog::Err(err));
    sendResponseBody(
        AdminReply{fmt::format("Cannot restart. Port {} is used by another process", c.HTTPPort),
                   currentRestartReasons()},
        500, w, r);
    return;
  }
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
  // The reply goes out before the send, which may wait for the agent to take the signal.
  (void)w.Flush();
  r.header.Set(kStreamHeader, "meta");
  master_shutdown_chan_.Send(product::SignalGenerator().SignalGraceful());
}

void Standard::routeIsRestartNeeded(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  sendResponseBody(AdminReply{"", currentRestartReasons()}, 200, w, r);
}

merrors::Result<bool> Standard::canAgentRestartAtPort(int64_t port) const {
  if (port == 0 || std::find(ports_.begin(), ports_.end(), port) != ports_.end()) return true;
  return isPortFree(port);
}

merrors::Result<bool> isPortFree(int64_t port) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string service = fmt::to_string(port);
  if (int rc = ::getaddrinfo("localhost", service.c_str(), &hints, &found); rc != 0) {
    return merrors::Fail(merrors::Errorf("lookup localhost: {}", ::gai_strerror(rc)));
  }
  // The first IPv4 address, as a resolver that prefers IPv4 gives it; else the first one.
  const struct addrinfo* pick = found;
  for (const struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char host[NI_MAXHOST] = {};
  const int rc = pick ? ::getnameinfo(pick->ai_addr, pick->ai_addrlen, host, sizeof host, nullptr,
                                      0, NI_NUMERICHOST)
                      : EAI_NONAME;
  ::freeaddrinfo(found);
  if (rc != 0) return merrors::Fail(merrors::Errorf("lookup localhost: {}", ::gai_strerror(rc)));
  auto conn = mnet::Dial(mnet::JoinHostPort(host, service), std::chrono::seconds(5));
  if (!conn) return true;
  if (merrors::Error err = (*conn)->Close()) return merrors::Fail(err);
  return merrors::Fail(merrors::Errorf("port {} is used by another process", port));
}

void Standard::routeLog(mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
  w.Header().Set("Content-Type", "text/plain");
  if (mem_log_queue_) {
    w.WriteHeader(200);
    w.WriteString(std::string(kMemOnlyInfoLogLine) + "\n");
    queue::RingWriterFunc lines([&w](std::string_view line) -> merrors::Result<size_t> {
      return w.WriteString(std::string(line) + "\n");
    });
    mem_log_queue_->Messages(lines, false);
    r.header.Set(kStreamHeader, "meta");
    return;
  }
  const std::string path = mfilepath::Join({mfilepath::JoinPath(persist_path_, agent_cfg_->LogDir),
                                            std::string(product::ProductSlug()) + ".log"});
  auto file = OpenFileReader(path);
  if (!file) {
    logger_.Error("Could not retrieve log", mlog::Err(file.error()));
    sendResponseBody(AdminReply{.message = file.error().Text()}, 500, w, r);
    return;
  }
  w.WriteHeader(200);
  (void)CopyStream(w, **file);
  r.header.Set(kStreamHeader, "meta");
}

}  // namespace vellicor::httpservice
