// Standard: one instance of the agent's HTTP service, plain ("http") or behind TLS ("https").
//
// The agent builds both instances from one Config (the second with Scheme "https"); the protocol
// router hands each of them connections already split off the shared port (and, for "https",
// already decrypted), so an instance never opens a socket nor speaks TLS itself.
//
// Every request passes through ServeHTTP: its URL gets the instance's scheme and a host, the
// version header and a request id are set on it and on its reply, its credentials are parsed
// once (routes read the cached outcome), a present users uploader records the sighting, the
// internal marker headers are stripped, and the route table answers. Afterwards the request's
// bytes are accounted and logged by the traffic kind that the handler marked on the request
// with kStreamHeader ("meta", "proxied") and kCachedHeader ("cached").
//
// Routes depend on the scheme and on RedirectHTTPToHTTPS: with a certificate the plain instance
// serves health, metrics and the experimental routes and redirects everything else to HTTPS;
// otherwise unmatched requests get 404.
//
// Lifecycle: built once; Serve runs once, settling the agent host name and `url` before it
// serves; Shutdown (graceful) and Close (immediate) act on the server Serve built. A stop that
// comes before Serve has built its server makes a later Serve return ErrServerClosed at once.
//
// Thread-safety: ServeHTTP runs on many connections at once; after Serve has settled the host
// name and URL nothing changes but the server handle, guarded by a mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/auth/keys.h"
#include "internal/auth/login_throttle.h"
#include "internal/auth/verified_tokens.h"
#include "internal/httpservice/cache.h"
#include "internal/httpservice/path_router.h"
#include "internal/httpservice/storage_hosts.h"
#include "internal/localaccounts/accounts.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/clock.h"
#include "pkg/mctx/context.h"
#include "pkg/merrors/error.h"
#include "pkg/mhttp/message.h"
#include "pkg/mlog/logger.h"
#include "pkg/pendingrollcall/server.h"
#include "rollcall/signal.h"

namespace vellicor::config {
class Config;
}  // namespace vellicor::config
namespace vellicor::i15n {
class Counter;
class I15N;
class Throughput;
}  // namespace vellicor::i15n
namespace vellicor::mhttp {
class Client;
class CountingResponseWriter;
class Logger;
class Server;
class Uniform;
}  // namespace vellicor::mhttp
namespace vellicor::queue {
class RingQueue;
}  // namespace vellicor::queue
namespace vellicor::resourcemonitor {
class ResourceMetrics;
}  // namespace vellicor::resourcemonitor

namespace vellicor::httpservice {

class ReplyWriter;
class routeCacheSourceTap;
class routeDiffTap;
class upstreamController;
struct TransferRoute;

// The request headers by which handlers mark a request's traffic kind; they never leave the agent.
// Spelled as the header keeps them, so that each look-up matches on equal bytes.
inline constexpr std::string_view kStreamHeader = "X-Ksva-Stream";
inline constexpr std::string_view kCachedHeader = "X-Ksva-Cached";

// Queues download paths to fetch ahead of need.
class Prefetcher {
 public:
  virtual ~Prefetcher() = default;
  virtual void Prefetch(std::string_view path) = 0;
};

// Records who used the agent: the remote address, the first "X-Forwarded-For" value and the
// identity of the request's credentials (with empty ids when they did not parse). Called on
// every request task at once.
class UsersUploader {
 public:
  virtual ~UsersUploader() = default;
  virtual void RecordAuthInfo(std::string_view remote_addr, std::string_view forwarded_for,
                              const auth::Info& info) = 0;
};

using ConfigUpdateFn =
    std::function<merrors::Error(std::function<void(config::Config&)>, std::string)>;

// The construction record of one instance.
struct Config {
  rollcall::SignalChan MasterShutdownChan{1};
  std::shared_ptr<resourcemonitor::ResourceMetrics> CPUMetrics;
  std::string PersistPath;
  std::shared_ptr<i15n::I15N> Instrm;  // required
  std::shared_ptr<httpserviceCache> Cache;
  std::shared_ptr<httpservice::Prefetcher> Prefetcher;
  // Traffic kind "meta"; its default context carries the agent's uniform.
  std::shared_ptr<mhttp::Client> DefaultClient;
  std::shared_ptr<mhttp::Client> TandrelClient;
  std::function<auth::Key()> JWTPublicKey;
  std::shared_ptr<httpservice::UsersUploader> UsersUploader;
  auth::Key LocalJWTPrivateKey;
  bool TestBuild = false;
  ConfigUpdateFn ConfigUpdate;
  std::function<std::vector<std::string>()> RestartReasons;
  std::string Scheme = "http";
  std::vector<int64_t> Ports;  // the shared listener's ports, in opening order; never empty
  bool RedirectHTTPToHTTPS = false;
  std::shared_ptr<queue::RingQueue> MemLogQueue;
  // The running settings, fixed while the process runs; required.
  std::shared_ptr<const config::Config> AgentCfg;
  // The port that the agent's command line gave (--http-port): every save of the settings puts
  // it back in place of the saved HTTPPort, so a settings update cannot change that port.
  std::optional<int64_t> CommandLineHTTPPort;
  // The time of token expiries and of CPU profiles, and the retry sleeps of routes that fetch from
  // storage themselves; the real clock when null. Must outlive the
  // instance.
  mconc::Clock* Clock = nullptr;
  // Time for each request header, the time a kept-alive connection may stay idle, and the
  // longest a request body or reply may stall; zero: no limit.
  mconc::Duration HeaderTimeout{0};
  mconc::Duration IdleTimeout{0};
  mconc::Duration StallTimeout{0};
  // Failed logins by source, shared with the agent's other logins; null: one of the instance's
  // own.
  std::shared_ptr<auth::LoginThrottle> LoginThrottle;
};

using ParseReqAuthInfoFn = std::function<auth::AuthResult(mhttp::Request&, const auth::Key&,
                                                          const config::Config&, mhttp::Client*)>;

// Who may call a route. Every row of the route table states it, and the service applies it
// before the row's handler runs; no handler checks its caller itself.
enum class Access {
  // Anyone. A route that answers from credentials of its own kind (the token routes, answers
  // from the cache for a project) judges those itself.
  kOpen,
  // A dashboard login: HTTP Basic against the dashboard accounts file, or the legacy password
  // while that holds no account. Else 401 with the challenge (429 while logins are throttled),
  // or 500 when the settings file or the accounts file cannot be read.
  kDashboardLogin,
  // As kDashboardLogin, and first a request whose "Origin" names another site than its Host
  // gets 403: a page elsewhere must not use the browser's remembered login to change the agent.
  kDashboardLoginSameOrigin,
};

// One row of the route table as the instance registered it.
struct Route {
  std::string method;
  std::string path;
  Access access;
};

// The handler of a row that asks for a dashboard login, given the settings file as the check
// read it (an account login has cleared the legacy password in it).
using LoginHandle =
    std::function<void(mhttp::ResponseWriter&, mhttp::Request&, const Params&, config::Config&)>;

class Standard : public pendingrollcall::Server, public mhttp::Handler {
 public:
  ~Standard() override;

  // Settles the agent host name and `url`, then serves HTTP on `listener` until Shutdown or
  // Close; returns the server's terminating error.
  merrors::Error Serve(std::shared_ptr<mnet::Listener> listener) override;
  // Graceful stop: stops accepting and waits for the requests in flight (or `ctx`).
  merrors::Error Shutdown(const mctx::Context& ctx) override;
  merrors::Error Close() override;

  void ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) override;

  // The instance's base URL ("https://host[:port]"); empty before Serve.
  std::string url() const;
  std::string agentHostName() const;
  const mlog::Logger& logger() const { return logger_; }
  const PathRouter& router() const { return router_; }
  // The rows of the route table in registration order, each with its access rule.
  const std::vector<Route>& routes() const { return routes_; }
  // The proxy chain that routeTandrel forwards through.
  const std::shared_ptr<upstreamController>& tandrelUpstream() const { return tandrel_upstream_; }
  // Test builds: the accounts of "accounts.cfg" in the persist directory; none when the file
  // could not be read, and always none in other builds.
  const std::optional<localaccounts::Accounts>& localAccounts() const { return local_accounts_; }

  // Request handlers of the route table.
  void routeHealth(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeMetrics(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // The proxy: everything the TLS instance's table does not take, when tandrel is on.
  void routeTandrel(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // Storage transfers through the agent, copied into the cache as they pass.
  void routeAgentDownloadSHA256(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeAgentUpload(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeAgentUploadSHA256(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // Source downloads: from the cache for valid credentials, else through the proxy with a tap
  // that stores the file and follows the service's redirect to storage itself.
  void routeCacheSource(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // The upload-API and large-file batch replies, with their storage links turned into links of
  // the agent's transfer routes.
  void routeUploads(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeLFSBatch(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // Revision diffs pass unchanged; the files a 200 reply lists as added go to the prefetcher.
  void routeDiff(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // Serves one cached copy (status 200, "Etag" of the hash) and closes `file`; a copy that
  // fails to read after the header went out aborts the reply.
  void routeCacheSourceWriteFile(mhttp::ResponseWriter& w, mcache::File& file,
                                 std::string_view hash);
  // The credential rule for answering from the cache of `project_id`; a failure is logged at
  // debug.
  bool validateAuth(mhttp::Request& r, std::string_view project_id);

  // Dashboard authentication (HTTP Basic against the dashboard accounts file, or the legacy
  // password while that holds no account), the check of Access::kDashboardLogin. Gives true
  // when the caller may go on; false when a reply (401, 429 or 500) has been written. May clear
  // DashboardPassword in `c` (an account login erases the legacy password).
  bool isAuthenticatedWith(config::Config& c, mhttp::ResponseWriter& w, mhttp::Request& r);
  static bool handleUnauthorized(mhttp::ResponseWriter& w);
  void routeAccounts(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeAgentJWT(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeGetToken(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);

  // Administration routes: the saved settings, restart reasons and restart, the log. Their rows
  // ask for a dashboard login; `c` is the settings file as the check read it.
  struct AdminReply {
    std::string message;
    std::vector<std::string> restartReasons;  // restartRequired is whether there are any
  };
  void routeConfig(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps,
                   config::Config& c);
  void handleGetConfig(config::Config& c, mhttp::ResponseWriter& w, mhttp::Request& r);
  void handleUpdateConfig(config::Config& c, mhttp::ResponseWriter& w, mhttp::Request& r);
  // {"message","restartReasons","restartRequired"} and a newline; marks the request "meta"
  // unless `meta` is false.
  void sendResponseBody(const AdminReply& reply, int status, mhttp::ResponseWriter& w,
                        mhttp::Request& r, bool meta = true);
  void routeRestart(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps,
                    config::Config& c);
  void routeIsRestartNeeded(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeLog(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  // Port 0 and the shared listener's own ports without a test; any other port when it is free.
  merrors::Result<bool> canAgentRestartAtPort(int64_t port) const;

  // Experimental cache-query routes over the asset records.
  void routeCheckProjectCache(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeGetArtifact(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
  void routeGetAssetInfo(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);

  struct Private;
  Standard(Private, Config config);

 private:
  friend struct StandardTestPeer;
  friend class routeCacheSourceTap;
  friend class routeDiffTap;

  void buildUpstream();
  // The request to storage for `url`, read once; refused (403, or 500 without a default client,
  // both written) when it does not read as a URL or names an origin the service did not hand out.
  std::optional<mhttp::Request> transferTarget(mhttp::ResponseWriter& w, const mhttp::Request& r,
                                               const TransferRoute& route, const std::string& url);
  // Sends `req` (from transferTarget) with `upload` as its body and relays the reply.
  void forwardToStorage(mhttp::ResponseWriter& w, mhttp::Request& r, const TransferRoute& route,
                        mhttp::Request req, mhttp::BodyPtr upload,
                        std::unique_ptr<mcache::File> entry);
  // Whether and how long a login of `login` from the request's address stays refused; none
  // when it may be tried.
  std::optional<auth::LoginThrottle::Refusal> loginBlocked(const mhttp::Request& r,
                                                           std::string_view login) const;
  // Counts a refused login of `login` from the request's address (one warning when that blocks
  // the address or the login).
  void countFailedLogin(const mhttp::Request& r, std::string_view login);
  // 403 with a text and one warning: `route` was asked to reach a storage host that no reply of
  // the service named.
  void refuseTransferTarget(mhttp::ResponseWriter& w, const mhttp::Request& r,
                            const TransferRoute& route, std::string_view target_host);
  void routeUpload(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps,
                   const TransferRoute& route, std::string_view hash_param,
                   std::unique_ptr<mcache::Hasher> (*new_hasher)());
  void registerRoutes();
  // Adds a row of the route table; `h` runs only for callers that `access` admits.
  void addRoute(std::string_view method, std::string_view path, Access access, Handle h);
  void addRoute(std::string_view method, std::string_view path, Access access, LoginHandle h);
  // Records the row and hands `admitted`, which applies the row's rule itself, to the router.
  void insertRoute(std::string_view method, std::string_view path, Access access, Handle admitted);
  // A request whose "Origin" names another site than its Host is answered 403 (true).
  bool refuseCrossOrigin(mhttp::ResponseWriter& w, mhttp::Request& r);
  // The settings file, read now and passed through the Basic check; none when a reply was
  // written.
  std::optional<config::Config> readSettingsAndAuthenticate(mhttp::ResponseWriter& w,
                                                            mhttp::Request& r);
  std::vector<std::string> currentRestartReasons() const;
  // The settings file, read now; none when it cannot be read, and a 500 reply has been written.
  std::optional<config::Config> readSettings(mhttp::ResponseWriter& w);
  // The dashboard accounts of `c`'s persist directory; none when they cannot be read, and a 500
  // reply with the error's text has been written.
  std::optional<localaccounts::Accounts> readDashboardAccounts(const config::Config& c,
                                                               mhttp::ResponseWriter& w);
  void updateURL(mhttp::Request& r) const;
  void redirectToHTTPS(mhttp::ResponseWriter& w, mhttp::Request& r);
  void account(mhttp::Request& r, ReplyWriter& settled, mhttp::CountingResponseWriter& w,
               mconc::TimePoint start);

  const bool test_build_;
  rollcall::SignalChan master_shutdown_chan_;
  const std::shared_ptr<resourcemonitor::ResourceMetrics> cpu_metrics_;
  const std::string persist_path_;
  const std::shared_ptr<i15n::I15N> instrm_;
  // Set once by Serve, before the server starts; read by requests afterwards.
  std::string agent_host_name_;
  const mlog::Logger logger_;
  std::shared_ptr<const mhttp::Logger> meta_in_http_logger_;
  std::shared_ptr<const mhttp::Logger> proxied_http_logger_;
  std::shared_ptr<const mhttp::Logger> in_http_logger_;
  std::shared_ptr<const mhttp::Logger> out_http_logger_;
  const std::shared_ptr<httpserviceCache> cache_;
  const std::shared_ptr<httpservice::Prefetcher> prefetcher_;
  std::shared_ptr<mhttp::Client> default_client_;
  std::shared_ptr<mhttp::Client> tandrel_client_;
  std::function<auth::Key()> jwt_public_key_;
  const std::shared_ptr<httpservice::UsersUploader> users_uploader_;
  std::optional<localaccounts::Accounts> local_accounts_;
  const auth::Key local_jwt_private_key_;
  const ConfigUpdateFn config_update_;
  const std::function<std::vector<std::string>()> restart_reasons_;
  const std::string scheme_;
  const std::vector<int64_t> ports_;
  const bool redirect_http_to_https_;
  const std::shared_ptr<queue::RingQueue> mem_log_queue_;
  const std::shared_ptr<const config::Config> agent_cfg_;
  const std::optional<int64_t> command_line_http_port_;
  const mconc::TimePoint up_time_;  // on clock_
  mconc::Clock& clock_;
  const mconc::Duration header_timeout_;
  const mconc::Duration idle_timeout_;
  const mconc::Duration stall_timeout_;
  PathRouter router_;
  std::vector<Route> routes_;
  std::shared_ptr<upstreamController> tandrel_upstream_;
  // Taught by the replies that hand out storage links; consulted by the transfer routes. Kept
  // in the runtime directory by the TLS instance.
  StorageHosts storage_hosts_;
  // Failed logins of the dashboard and of the agent-token route (and of whatever else shares
  // it), by source.
  const std::shared_ptr<auth::LoginThrottle> login_throttle_;
  // Set once by Serve, with agent_host_name_.
  std::string url_;
  // The base URL of requests that name no authority of their own: the scheme, the agent host
  // name and the first port. Made with agent_host_name_, so that requests share it.
  std::shared_ptr<const std::string> base_url_;
  std::shared_ptr<const mhttp::Uniform> uniform_;

  // Guards http_server_ and stopped_, and agent_host_name_ and url_ while Serve sets them; leaf
  // lock.
  mutable std::mutex http_server_lock_;
  std::shared_ptr<mhttp::Server> http_server_;
  bool stopped_ = false;

  std::shared_ptr<i15n::Throughput> throughput_downstream_in_;
  std::shared_ptr<i15n::Throughput> throughput_downstream_out_;
  std::shared_ptr<i15n::Throughput> throughput_downstream_cached_out_;
  std::shared_ptr<i15n::Throughput> throughput_upstream_in_;
  std::shared_ptr<i15n::Throughput> throughput_upstream_out_;
  mcache::Metrics cache_metrics_;
  std::shared_ptr<i15n::Counter> metric_taps_;
  std::shared_ptr<i15n::Counter> metric_taps_failed_;
  std::shared_ptr<i15n::Counter> metric_requests_intercepted_;
  std::shared_ptr<i15n::Counter> metric_downstream_bytes_in_;
  std::shared_ptr<i15n::Counter> metric_downstream_bytes_out_;
  std::shared_ptr<i15n::Counter> metric_downstream_cached_bytes_out_;
  std::shared_ptr<i15n::Counter> metric_upstream_bytes_in_;
  std::shared_ptr<i15n::Counter> metric_upstream_bytes_out_;
  std::shared_ptr<i15n::Counter> metric_meta_bytes_in_;
  std::shared_ptr<i15n::Counter> metric_meta_bytes_out_;
  // Tokens whose signature this instance has checked: an editor's token is verified once, not
  // with every request it sends.
  auth::VerifiedTokens verified_tokens_;
  ParseReqAuthInfoFn parse_req_auth_info_;
};

std::shared_ptr<Standard> NewStandardHTTPService(Config config);

// Whether nothing accepts TCP connections on port `port` of "localhost"; false with the error
// "port %d is used by another process" when something does.
merrors::Result<bool> isPortFree(int64_t port);

// Sets the three CORS headers of the experimental routes, then calls `h`.
Handle GETWithCORS(Handle h);

// GET /debug/pprof/*name: the index page (empty name), "cmdline", "profile" (CPU samples for the
// query's "seconds", 30 by default), "symbol", and the named profiles of pkg/mpprof with the
// query's "debug"; "trace" answers 501 and other names 404 "Unknown profile". Uses no service
// state, so any server may mount it. RouteDebugPProfWith times profiles on `clock`.
void RouteDebugPProf(mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps);
Handle RouteDebugPProfWith(mconc::Clock& clock);

// "scheme://host" of a request as ServeHTTP settled it: the instance's scheme and the request's
// own authority when it came in absolute form, else the agent host name with the first port.
std::string RequestBaseURL(const mhttp::Request& r);

// A URL's authority from a host and a port: an IPv6 literal in brackets, ":port" unless `port`
// is empty.
std::string URLHost(std::string_view host, std::string_view port = {});
// The port of a Host header value ("h:8443", "[::1]:8443"), "" when it carries none.
std::string HostHeaderPort(std::string_view host);
// The host of a Host header value without its port and brackets ("h", "::1").
std::string HostHeaderHost(std::string_view host);

}  // namespace vellicor::httpservice
