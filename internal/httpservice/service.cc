/*
 * Runs one HTTP or HTTPS endpoint of the agent. The constructor fixes the route table and the
 * upstream chain; after that each request goes through ServeHTTP, which attaches its base URL,
 * sets the common reply headers, routes it and books its bytes and times. Access rules are wrapped
 * around the handlers when the rows are added, so a guarded handler runs only once the login check
 * has yielded the settings. The route that took a request is labelled by two internal request
 * headers, cleared before routing and read by the accounting afterwards. Serve, Shutdown and Close
 * meet in a server pointer and a stopped flag under one mutex, so a stop that comes before Serve
 * still holds.
 */
#include "internal/httpservice/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/auth/jwt.h"
#include "internal/config/config.h"
#include "internal/httpservice/abort.h"
#include "internal/httpservice/reply_writer.h"
#include "internal/httpservice/static_files.h"
#include "internal/httpservice/upstream.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/clock.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/request_logger.h"
#include "pkg/mhttp/server.h"
#include "pkg/mhttp/uniform.h"
#include "pkg/mnet/tcp.h"
#include "pkg/mpath/mfilepath/filepath.h"
#include "product/product.h"

namespace vellicor::httpservice {

namespace {

// Where the TLS instance, the only one whose routes learn and use storage origins, keeps them;
// none without a persist directory.
std::string StorageOriginsPath(const Config& c) {
  if (c.Scheme != "https" || c.PersistPath.empty() || !c.AgentCfg) return {};
  return mfilepath::JoinPath(mfilepath::JoinPath(c.PersistPath, c.AgentCfg->RuntimeDir),
                             std::string(product::ProductSlug()) + "-storage-origins.json");
}

// The key of the request's base URL in its context.
const char kBaseURLKey = 0;

// One list for both the preflight answer and the replies wrapped by GETWithCORS, so the two cannot
// disagree about a header.
constexpr std::string_view kCORSAllowHeaders =
    "Content-Type, Authorization, X-Namespace, X-Guid, X-Asset-Path, X-ArtifactIndex, X-Platform";

bool HasPort(const std::vector<int64_t>& ports, int64_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// Empty without ports, which URLHost takes as "write no port".
std::string FirstPort(const std::vector<int64_t>& ports) {
  return ports.empty() ? std::string() : fmt::to_string(ports.front());
}

// The base URL of a request that names no authority: on `host` at the first of `ports`.
std::shared_ptr<const std::string> BaseURL(const std::string& scheme, const std::string& host,
                                           const std::vector<int64_t>& ports) {
  return std::make_shared<const std::string>(scheme + "://" + URLHost(host, FirstPort(ports)));
}

// Negative spans become 0. Callers cast the result to uint64_t, where -1 would turn into an
// enormous duration.
int64_t Nanos(std::chrono::nanoseconds d) { return std::max<int64_t>(0, d.count()); }

// A null client stays null, so the client members may be null and their users have to check, as
// buildUpstream does.
std::shared_ptr<mhttp::Client> WithLogger(const std::shared_ptr<mhttp::Client>& client,
                                          const mlog::Logger& logger) {
  if (!client) return nullptr;
  return mhttp::NewContextualClient(mhttp::ContextWithLogger(client->DefaultContext(), logger),
                                    client);
}

}  // namespace

// A tag that only this file can create, because the type is complete only here. The constructor
// can then be public, as make_shared needs, while other code still has to go through
// NewStandardHTTPService.
struct Standard::Private {};

std::shared_ptr<Standard> NewStandardHTTPService(Config config) {
  return std::make_shared<Standard>(Standard::Private{}, std::move(config));
}

Standard::Standard(Private, Config c)
    : test_build_(c.TestBuild),
      master_shutdown_chan_(c.MasterShutdownChan),
      cpu_metrics_(c.CPUMetrics),
      persist_path_(c.PersistPath),
      instrm_(c.Instrm),
      agent_host_name_(c.AgentCfg->AgentHostName),
      logger_(c.Instrm->Logger().With(mlog::String("component", "httpservice"),
                                      mlog::Uint("subprocess_id", i15n::NewID()))),
      meta_in_http_logger_(c.Instrm->HTTPLogger("meta", "in")),
      proxied_http_logger_(c.Instrm->HTTPLogger("proxied", "")),
      in_http_logger_(c.Instrm->HTTPLogger("in", "")),
      out_http_logger_(c.Instrm->HTTPLogger("out", "")),
      cache_(c.Cache),
      prefetcher_(c.Prefetcher),
      default_client_(WithLogger(c.DefaultClient, logger_)),
      tandrel_client_(WithLogger(c.TandrelClient, logger_)),
      jwt_public_key_(c.JWTPublicKey ? c.JWTPublicKey : [] { return auth::Key(); }),
      users_uploader_(c.UsersUploader),
      local_jwt_private_key_(c.LocalJWTPrivateKey),
      config_update_(c.ConfigUpdate),
      restart_reasons_(c.RestartReasons),
      scheme_(c.Scheme),
      ports_(c.Ports),
      redirect_http_to_https_(c.RedirectHTTPToHTTPS),
      mem_log_queue_(c.MemLogQueue),
      agent_cfg_(c.AgentCfg),
      command_line_http_port_(c.CommandLineHTTPPort),
      up_time_((c.Clock ? *c.Clock : mconc::RealClock()).Now()),
      clock_(c.Clock ? *c.Clock : mconc::RealClock()),
      header_timeout_(c.HeaderTimeout),
      idle_timeout_(c.IdleTimeout),
      stall_timeout_(c.StallTimeout),
      storage_hosts_(StorageOriginsPath(c), clock_, logger_),
      login_throttle_(c.LoginThrottle ? c.LoginThrottle : std::make_shared<auth::LoginThrottle>()),
      cache_metrics_(mcache::NewMetrics(*c.Instrm, "http")),
      // Expiry is judged on real time, as the routes judge it.
      verified_tokens_(auth::VerifiedTokens::kDefaultCapacity, nullptr),
      parse_req_auth_info_([this](mhttp::Request& r, const auth::Key& key,
                                  const config::Config& settings, mhttp::Client* client) {
        // Called by ServeHTTP for each request, so the one verified_tokens_ is shared by all
        // request tasks.
        return auth::ParseReqAuthInfo(r, key, settings, client, &verified_tokens_, clock_);
      }) {
  // The metrics are looked up by name once; account then only goes through the kept handles.
  i15n::I15N& m = *instrm_;
  throughput_downstream_in_ = m.Throughput("downstream", "bytes_in_persec");
  throughput_downstream_out_ = m.Throughput("downstream", "bytes_out_persec");
  throughput_downstream_cached_out_ = m.Throughput("downstream", "cached_bytes_out_persec");
  throughput_upstream_in_ = m.Throughput("upstream", "bytes_in_persec");
  throughput_upstream_out_ = m.Throughput("upstream", "bytes_out_persec");
  metric_taps_ = m.Counter("tap", "successes");
  metric_taps_failed_ = m.Counter("tap", "failures");
  metric_requests_intercepted_ = m.Counter("requests", "intercepted");
  metric_downstream_bytes_in_ = m.Counter("downstream", "bytes_in");
  metric_downstream_bytes_out_ = m.Counter("downstream", "bytes_out");
  metric_downstream_cached_bytes_out_ = m.Counter("downstream", "cached_bytes_out");
  metric_upstream_bytes_in_ = m.Counter("upstream", "bytes_in");
  metric_upstream_bytes_out_ = m.Counter("upstream", "bytes_out");
  metric_meta_bytes_in_ = m.Counter("meta", "bytes_in");
  metric_meta_bytes_out_ = m.Counter("meta", "bytes_out");
  if (test_build_) {
    auto accounts = localaccounts::ReadAccounts(mfilepath::JoinPath(persist_path_, "accounts.cfg"));
    if (accounts) {
      // On failure local_accounts_ stays unset, and registerRoutes leaves out the rows that depend
      // on it; the rest of the service still starts.
      local_accounts_ = std::move(*accounts);
    } else {
      logger_.Error("could not load local accounts", mlog::Err(accounts.error()));
    }
    // Without a signing key the agent-token route refuses every login, right passwords too,
    // and says why only at debug level: say it once here, where it can be seen.
    const bool can_sign =
        local_jwt_private_key_.IsPrivate() && !auth::AlgorithmFor(local_jwt_private_key_).empty();
    // The scheme and account conditions are those under which registerRoutes adds the agent-token
    // route, so the warning appears only where that route exists.
    if (scheme_ == "https" && local_accounts_ && !local_accounts_->empty() && !can_sign) {
      logger_.Warn(
          "agent tokens cannot be signed: no local private key (set LocalJWTPublicKeyFile to "
          "\":https:\" or LocalJWTPrivateKeyFile); /api/agent-jwt answers every login with 401");
    }
  }
  // Provisional: Serve replaces it once the listener's address is known. Until then the host is
  // the configured name, which may be empty.
  base_url_ = BaseURL(scheme_, agent_host_name_, ports_);
  uniform_ = mhttp::UniformFromContext(default_client_ ? default_client_->DefaultContext()
                                                       : mctx::Context::Background());
  buildUpstream();
  // Has to follow the loading of the local accounts, since the table depends on whether there are
  // any.
  registerRoutes();
}

Standard::~Standard() {
  std::shared_ptr<mhttp::Server> server;
  {
    std::lock_guard lock(http_server_lock_);
    // Taken out under the lock but released outside it. A connection task that calls url() or
    // agentHostName() needs the same mutex, and waiting for that task with the lock held would
    // never end.
    server = std::move(http_server_);
  }
  // The server's destructor waits for its connection tasks, which call into this instance.
  server.reset();
}

// Returns a copy made under the lock, because Serve may be writing the string at the same time.
// Empty before Serve has published an address.
std::string Standard::url() const {
  std::lock_guard lock(http_server_lock_);
  return url_;
}

// The configured name at first, possibly empty; after Serve has started, the host that it settled
// on.
std::string Standard::agentHostName() const {
  std::lock_guard lock(http_server_lock_);
  return agent_host_name_;
}

// Without a Tandrel client the controller is still built, with an empty target, zero durations and
// a single attempt, so tandrel_upstream_ is set in either case.
void Standard::buildUpstream() {
  const mhttp::Client* tc = tandrel_client_.get();
  const std::string target = tc ? mhttp::URLFromContext(tc->DefaultContext()) : std::string();
  tandrel_upstream_ = newUpstreamController(
      target, tc ? tc->Timeout() : mtime::Duration(), tc ? tc->KeepAlive() : mtime::Duration(),
      tc && tc->InsecureSkipVerify(), tc && tc->AutoEnableHTTP2(), logger_);
  // The new layer wraps the transport the controller was created with and takes its place. A
  // second call on the same controller would put one such layer around another.
  tandrel_upstream_->setTransport(std::make_shared<upstreamTransport>(
      tandrel_upstream_->getTransport(), tc ? tc->Attempts() : 1,
      tc ? tc->Delay() : mtime::Duration(), logger_));
}

// Both addRoute forms end here, so the router and routes_ grow together and the recorded access
// rule belongs to a row that is really served.
void Standard::insertRoute(std::string_view method, std::string_view path, Access access,
                           Handle admitted) {
  if (merrors::Error err = router_.Handle(method, path, std::move(admitted))) {
    // The table is fixed in code; a bad row is a programming error.
    logger_.Error("invalid route", mlog::String("path", path), mlog::Err(err));
    std::abort();
  }
  // Kept so that the rules can be read back: the route access test walks this list and tries every
  // row against its rule.
  routes_.push_back(Route{std::string(method), std::string(path), access});
}

// An open row goes to the router as it is. Any other row is adapted to the login form, so there is
// one place where the check is made.
void Standard::addRoute(std::string_view method, std::string_view path, Access access, Handle h) {
  if (access == Access::kOpen) return insertRoute(method, path, access, std::move(h));
  // The lambda takes four parameters, so this call picks the LoginHandle overload and does not
  // recurse. The settings are dropped, since h has no parameter for them.
  addRoute(method, path, access,
           [h = std::move(h)](mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps,
                              config::Config&) { h(w, r, ps); });
}

void Standard::addRoute(std::string_view method, std::string_view path, Access access,
                        LoginHandle h) {
  if (access == Access::kOpen) {
    // The settings record comes from the login check, which an open row does not make.
    logger_.Error("open route with a login handler", mlog::String("path", path));
    std::abort();
  }
  // The rule is captured by value with the handler and applied on each request, before the handler
  // can write anything.
  insertRoute(method, path, access,
              [this, access, h = std::move(h)](mhttp::ResponseWriter& w, mhttp::Request& r,
                                               const Params& ps) {
                // The origin is judged before the credentials, so a page of another site is
                // refused even with a valid login. A request without an Origin header goes on to
                // the login check.
                if (access == Access::kDashboardLoginSameOrigin && refuseCrossOrigin(w, r)) {
                  return;
                }
                // An empty result means that the request was not admitted. Nothing is written here
                // in that case: the reply is left to the check itself.
                std::optional<config::Config> c = readSettingsAndAuthenticate(w, r);
                if (c) h(w, r, ps, *c);
              });
}

void Standard::registerRoutes() {
  // Turns a member function into a Handle. The closures hold a bare this, which is valid because
  // the router that keeps them is a member of the same instance.
  auto bind = [this](void (Standard::*fn)(mhttp::ResponseWriter&, mhttp::Request&, const Params&)) {
    return [this, fn](mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
      (this->*fn)(w, r, ps);
    };
  };
  // The same for handlers that take the settings record, which addRoute accepts on guarded rows
  // only.
  auto bindLogin = [this](void (Standard::*fn)(mhttp::ResponseWriter&, mhttp::Request&,
                                               const Params&, config::Config&)) {
    return [this, fn](mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps,
                      config::Config& c) { (this->*fn)(w, r, ps, c); };
  };
  constexpr Access kOpen = Access::kOpen;
  constexpr Access kLogin = Access::kDashboardLogin;
  constexpr Access kLoginSameOrigin = Access::kDashboardLoginSameOrigin;

  // Preflight answers of every path: the route table supplies "Allow" first.
  router_.global_options = [](mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
    // This header marks a CORS preflight. A plain OPTIONS request gets the 204 with "Allow" and no
    // CORS headers.
    if (r.header.Has("Access-Control-Request-Method")) {
      mhttp::Header& h = w.Header();
      // Copied from "Allow", so the answer follows the methods registered for the path and needs
      // no list of its own.
      h.Set("Access-Control-Allow-Methods", std::string(h.Get("Allow")));
      h.Set("Access-Control-Allow-Origin", "*");
      // In seconds: 1728000 / 86400 = 20 days.
      h.Set("Access-Control-Max-Age", "1728000");
      h.Set("Access-Control-Allow-Headers", kCORSAllowHeaders);
    }
    w.WriteHeader(204);
  };
  // Relies on updateURL having run, which ServeHTTP sees to before it routes.
  router_.location_base = [](const mhttp::Request& r) { return RequestBaseURL(r); };

  // The rows down to the first condition exist on every instance, whatever its scheme, and so are
  // answered over plain HTTP even when everything else is redirected.
  addRoute("GET", "/api/agent-health", kOpen, bind(&Standard::routeHealth));
  addRoute("GET", "/metrics", kOpen, bind(&Standard::routeMetrics));
  addRoute("GET", "/debug/pprof/*name", kOpen, RouteDebugPProfWith(clock_));
  addRoute("GET", "/experimental/get-asset-info", kOpen,
           GETWithCORS(bind(&Standard::routeGetAssetInfo)));
  addRoute("GET", "/experimental/get-artifact", kOpen,
           GETWithCORS(bind(&Standard::routeGetArtifact)));
  addRoute("GET", "/experimental/project-cache-check", kOpen,
           GETWithCORS(bind(&Standard::routeCheckProjectCache)));

  // Left out only on a plain HTTP instance that redirects; there these paths fall to the not-found
  // handler below, which sends the client to HTTPS.
  if (scheme_ == "https" || !redirect_http_to_https_) {
    addRoute("GET", "/", kOpen, [](mhttp::ResponseWriter& w, mhttp::Request&, const Params&) {
      w.Header().Set("Location", "/dashboard/");
      w.WriteHeader(302);
    });
    // The website's files are open; the browser asks for the login when a page calls a route
    // that needs it.
    addRoute("GET", "/dashboard/*filepath", kOpen, DashboardFiles(persist_path_));
    // Requests that change something also need the same origin, because a browser may attach a
    // stored login to a request that another site's page started. The GET rows need the login
    // only.
    addRoute("POST", "/restart", kLoginSameOrigin, bindLogin(&Standard::routeRestart));
    addRoute("GET", "/restart", kLogin, bind(&Standard::routeIsRestartNeeded));
    // Both methods of this path share one handler, so it has to tell them apart by the request's
    // method.
    addRoute("GET", "/api/config", kLogin, bindLogin(&Standard::routeConfig));
    addRoute("POST", "/api/config", kLoginSameOrigin, bindLogin(&Standard::routeConfig));
    addRoute("GET", "/api/logs", kLogin, bind(&Standard::routeLog));
    // Tells the website whether there are accounts, before any login.
    addRoute("GET", "/api/accounts", kOpen, bind(&Standard::routeAccounts));
  }
  if (scheme_ == "https" && test_build_ && local_accounts_ && !local_accounts_->empty()) {
    // Both judge credentials of their own kind: a local account's password, a bearer token.
    addRoute("GET", "/api/agent-jwt", kOpen, bind(&Standard::routeAgentJWT));
    addRoute("GET", "/api/v1/projects/:project_id/get_token", kOpen,
             bind(&Standard::routeGetToken));
  }

  // The flag is read while the table is built; changing it later neither adds nor removes rows.
  if (scheme_ == "https" && agent_cfg_->TandrelEnabled) {
    // The editors' traffic: the version-control service judges its credentials, and answers
    // from the cache need credentials valid for the project.
    addRoute("POST", "/api/projects/:project_id/uploads", kOpen, bind(&Standard::routeUploads));
    addRoute("GET", "/agent-download-sha256/:project_id/:sha256/*original_url", kOpen,
             bind(&Standard::routeAgentDownloadSHA256));
    addRoute("PUT", "/agent-upload/:project_id/:md5/*original_url", kOpen,
             bind(&Standard::routeAgentUpload));
    addRoute("GET", "/api/projects/:project_id/cache/source/:md5", kOpen,
             bind(&Standard::routeCacheSource));
    addRoute("GET", "/api/projects/:project_id/branches/:branch_id/revisions/:revision_id/diff",
             kOpen, bind(&Standard::routeDiff));
    addRoute("PUT", "/agent-upload-sha256/:project_id/:sha256/*original_url", kOpen,
             bind(&Standard::routeAgentUploadSHA256));
    addRoute("POST", "/api/projects/:project_id/git.git/info/lfs/objects/batch", kOpen,
             bind(&Standard::routeLFSBatch));
    // With this off, a known path asked with another method counts as not found and reaches
    // routeTandrel instead of getting a 405. A GET of /api/projects/7/uploads, which is registered
    // for POST only, is such a case.
    router_.handle_method_not_allowed = false;
    router_.not_found = bind(&Standard::routeTandrel);
  }

  if (scheme_ == "http" && redirect_http_to_https_) {
    router_.not_found = [this](mhttp::ResponseWriter& w, mhttp::Request& r, const Params&) {
      redirectToHTTPS(w, r);
    };
  }
}

void Standard::redirectToHTTPS(mhttp::ResponseWriter& w, mhttp::Request& r) {
  // The port goes into the Location as it came; anything but a port number could point the
  // client at another host.
  if (!mhttp::HostPortValid(r.host)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    w.WriteString("invalid port in Host header\n");
    return;
  }
  std::string host = r.host;
  if (!agent_host_name_.empty()) {
    std::string port = HostHeaderPort(r.host);
    // Applies only when the Host header names no port; a port given there is carried over
    // unchanged.
    if (port.empty() && !HasPort(ports_, 443)) port = FirstPort(ports_);
    host = URLHost(agent_host_name_, port);
  }
  std::string target = "https://" + host + (r.path.empty() ? "/" : r.path);
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", target);
  // HEAD gets the same content type as GET, but only GET gets the body.
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.method == "GET") {
    w.WriteString(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", target));
  }
}

// Settles the base URL before routing and keeps it in the request's context for RequestBaseURL.
// Most requests just share the instance's string, which saves building one each time.
void Standard::updateURL(mhttp::Request& r) const {
  // A request in absolute form names its own authority; the others carry only a path.
  std::shared_ptr<const std::string> base =
      !r.scheme.empty() && !r.host.empty()
          ? std::make_shared<const std::string>(scheme_ + "://" + r.host)
          : base_url_;
  r.scheme = scheme_;
  r.ctx = mctx::WithValue(r.ctx, &kBaseURLKey, std::move(base));
}

// Falls back to the request's own scheme and host when updateURL has not handled it, with "http"
// for an empty scheme.
std::string RequestBaseURL(const mhttp::Request& r) {
  using Base = std::shared_ptr<const std::string>;
  // The type asked for must be exactly the one updateURL stores, a shared pointer to a const
  // string. The pointer is never null there, hence the double dereference.
  if (const auto* base = r.ctx.Value<Base>(&kBaseURLKey)) return **base;
  return (r.scheme.empty() ? "http" : r.scheme) + "://" + r.host;
}

void Standard::ServeHTTP(mhttp::ResponseWriter& raw, mhttp::Request& r) {
  // Real time rather than clock_, to match account, which takes the end of the exchange from the
  // real clock.
  const mconc::TimePoint start = mconc::RealClock().Now();
  updateURL(r);
  uniform_->Request(r, "");
  // Read after uniform_ has handled the request, and handed to both writers so that they agree on
  // one id.
  const std::string id(r.header.Get(mhttp::kIDHeader));
  // Two writers are stacked: the handlers write to w, which counts bytes, and below it settled
  // keeps the status and the time of the header. account needs both.
  ReplyWriter settled(raw, id);
  std::unique_ptr<mhttp::CountingResponseWriter> w = uniform_->ResponseWriter(settled, id);

  // Fetched anew for each request, so a key that changes is used from the next request on.
  const auth::Key key = jwt_public_key_();
  // A failure here refuses nothing. The result only feeds the uploader; whether a request is
  // admitted is decided by the routes.
  auth::AuthResult parsed = parse_req_auth_info_(r, key, *agent_cfg_, default_client_.get());
  if (users_uploader_) {
    // Requests without usable credentials are sighted too, with no ids.
    users_uploader_->RecordAuthInfo(r.remote_addr, r.header.Get("X-Forwarded-For"),
                                    parsed.error ? auth::Info() : parsed.info);
  }
  // A client can send headers of these names too. Left in place, they would make account book the
  // exchange under the wrong stream or as cached.
  r.header.Del(kStreamHeader);
  r.header.Del(kCachedHeader);
  // Set before routing because headers must be in place when the handler sends its reply.
  mhttp::Header& h = w->Header();
  // No other site may frame the dashboard: a framed page would take clicks (Save, Restart)
  // meant for the framing one, and a click on our own origin passes the Origin check.
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  // A browser that has seen the agent over HTTPS comes back over HTTPS only.
  if (scheme_ == "https") h.Set("Strict-Transport-Security", "max-age=31536000");

  try {
    router_.ServeHTTP(*w, r);
  } catch (const ReplyAborted&) {
    // The server drops the connection; the exchange still counts.
    account(r, settled, *w, start);
    // Passed on after the accounting, because the server learns of the abort from this exception.
    throw;
  }
  account(r, settled, *w, start);
}

// Books one finished exchange. Meta traffic has its own counters; all other traffic counts as
// downstream, and proxied traffic as upstream too with the directions swapped. A proxied upload of
// 100 bytes with a reply of 40 adds 100 to downstream in and upstream out, and 40 to downstream
// out and upstream in.
void Standard::account(mhttp::Request& r, ReplyWriter& settled, mhttp::CountingResponseWriter& w,
                       mconc::TimePoint start) {
  const mconc::TimePoint now = mconc::RealClock().Now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // A reply whose header never went out took no body time.
  const mconc::TimePoint header_time = settled.header_time().value_or(now);
  // Splits the time at the reply header: started at 0 ms, header at 30 ms, finished at 100 ms
  // gives 30 ms to the header and 70 ms of body. Without a header it is 100 ms and 0.
  const uint64_t body_ns = static_cast<uint64_t>(Nanos(now - header_time));
  const auto to_header = std::chrono::nanoseconds(Nanos(header_time - start));

  const std::string stream = r.header.Take(kStreamHeader);
  const bool cached = r.header.Take(kCachedHeader) == "cached";

  const int64_t out = w.ByteCount();
  // A missing body, or one of another type, counts as 0 bytes.
  auto* body = dynamic_cast<mhttp::Body*>(r.body.get());
  const int64_t in = body ? body->ByteCount() : 0;

  std::vector<mlog::Field> fields;
  const mhttp::Logger* logger = in_http_logger_.get();
  if (stream == "meta") {
    metric_meta_bytes_in_->Add(static_cast<double>(in));
    metric_meta_bytes_out_->Add(static_cast<double>(out));
    logger = meta_in_http_logger_.get();
  } else {
    // Counters shared by every request task: a body-less request (most of them) adds nothing,
    // and leaving out the zero spares the contended update. Throughputs take the body time even
    // then.
    if (in > 0) metric_downstream_bytes_in_->Add(static_cast<double>(in));
    throughput_downstream_in_->Add(static_cast<uint64_t>(in), body_ns);
    const bool proxied = stream == "proxied";
    if (proxied) {
      if (in > 0) metric_upstream_bytes_out_->Add(static_cast<double>(in));
      throughput_upstream_out_->Add(static_cast<uint64_t>(in), body_ns);
    }
    // Cached bytes are a share of the downstream total, not an addition to it: they are added here
    // and again in the total below.
    if (cached) {
      metric_downstream_cached_bytes_out_->Add(static_cast<double>(out));
      throughput_downstream_cached_out_->Add(static_cast<uint64_t>(out), body_ns);
      fields.push_back(mlog::Bool("from_cache", true));
    }
    metric_downstream_bytes_out_->Add(static_cast<double>(out));
    throughput_downstream_out_->Add(static_cast<uint64_t>(out), body_ns);
    if (proxied) {
      metric_upstream_bytes_in_->Add(static_cast<double>(out));
      throughput_upstream_in_->Add(static_cast<uint64_t>(out), body_ns);
      logger = proxied_http_logger_.get();
    }
  }
  logger->LogFromServer(w, r, settled.status(), to_header, elapsed, merrors::Error(), fields);
}

merrors::Error Standard::Serve(std::shared_ptr<mnet::Listener> listener) {
  std::string host = agent_cfg_->LastUsedIP;
  if (host.empty()) {
    if (auto hp = mnet::SplitHostPort(listener->Addr())) host = hp->first;
  }
  // An address that listens everywhere names no host a client could use.
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  if (!agent_cfg_->AgentHostName.empty()) host = agent_cfg_->AgentHostName;
  // A default port counts only for its own scheme: 443 on the HTTP instance is still written out.
  const bool default_port =
      (scheme_ == "http" && HasPort(ports_, 80)) || (scheme_ == "https" && HasPort(ports_, 443));
  const std::string url = scheme_ + "://" + URLHost(host, default_port ? "" : FirstPort(ports_));

  mhttp::ServerOptions options;
  options.read_header_timeout = header_timeout_;
  options.idle_timeout = idle_timeout_;
  options.stall_timeout = stall_timeout_;
  options.logger = logger_;
  // The server refers to this instance, so it has to be gone before the instance is; the
  // destructor waits for that.
  auto server = std::make_shared<mhttp::Server>(*this, std::move(options));
  {
    std::lock_guard lock(http_server_lock_);
    // Checked under the same lock that publishes the server: either this sees the stop, or the
    // stopping call sees the server. The listener is closed here because no server has taken it
    // over.
    if (stopped_) {
      listener->Close();
      return mhttp::ErrServerClosed;
    }
    // Requests read these without the lock: they run on tasks the server starts after this.
    agent_host_name_ = host;
    base_url_ = BaseURL(scheme_, host, ports_);
    url_ = url;
    http_server_ = server;
  }
  logger_.Info(fmt::format("handling {} connections", scheme_), mlog::String("url", url));
  // Runs without the lock, which Shutdown and Close need while this call blocks. The local pointer
  // keeps the server alive for the whole call.
  merrors::Error err = server->Serve(std::move(listener));
  logger_.Info(fmt::format("no longer handling {} connections", scheme_));
  return err;
}

// The flag outlasts the call and is never cleared, so a stopped instance cannot be served again.
// Before Serve there is no server: the call succeeds and only leaves the flag for Serve to find.
merrors::Error Standard::Shutdown(const mctx::Context& ctx) {
  std::shared_ptr<mhttp::Server> server;
  {
    std::lock_guard lock(http_server_lock_);
    stopped_ = true;
    server = http_server_;
  }
  return server ? server->Shutdown(ctx) : merrors::Error();
}

merrors::Error Standard::Close() {
  std::shared_ptr<mhttp::Server> server;
  {
    std::lock_guard lock(http_server_lock_);
    stopped_ = true;
    // Copied under the lock and closed outside it, so that tasks still running can take the mutex,
    // just as in Shutdown.
    server = http_server_;
  }
  return server ? server->Close() : merrors::Error();
}

// The headers are set before h runs, since h may send the header with its first write. The
// preflight for these paths is answered by the router's global_options.
Handle GETWithCORS(Handle h) {
  return [h = std::move(h)](mhttp::ResponseWriter& w, mhttp::Request& r, const Params& ps) {
    mhttp::Header& hd = w.Header();
    hd.Set("Access-Control-Allow-Origin", "*");
    hd.Set("Access-Control-Allow-Methods", "GET");
    hd.Set("Access-Control-Allow-Headers", kCORSAllowHeaders);
    h(w, r, ps);
  };
}

// Joins a host and an optional port, with brackets around an IPv6 literal: "::1" and "8443" give
// "[::1]:8443", "agent" and "" give "agent". A colon is taken as the sign of IPv6, so the host
// must come without a port: "h:80" would become "[h:80]".
std::string URLHost(std::string_view host, std::string_view port) {
  std::string out = host.find(':') != std::string_view::npos && !host.starts_with('[')
                        ? "[" + std::string(host) + "]"
                        : std::string(host);
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

// The port as text, not checked to be a number, or empty if there is none: "h:8080" gives "8080",
// "[::1]:443" gives "443", "[::1]" and "::1" give "".
std::string HostHeaderPort(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') {
      return {};
    }
    // Skips the "]:". For "[::1]:" this is exactly the end of the string, where substr gives an
    // empty string and does not throw.
    return std::string(host.substr(close + 2));
  }
  const size_t colon = host.find(':');
  // More than one colon without brackets is a bare IPv6 literal, which names no port.
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    return {};
  }
  return std::string(host.substr(colon + 1));
}

}  // namespace vellicor::httpservice
