/*
 * Assembles the agent's servers behind one listener and runs them with their background workers.
 * New only builds: the clients, two cache protocol instances, one or two HTTP service instances,
 * the optional workers and last the router, which takes the listener. Start then gives the router
 * and each worker a thread and a signal queue, and Stop ends the workers before the router. The
 * services and workers meet in the one cache, each through a view of it.
 */
#include "tests/oneport/one_port.h"

#include <signal.h>

#include "internal/auth/keys.h"
#include "internal/httpservice/service.h"
#include "internal/pbservice/endpoint.h"
#include "internal/pbservice/forwarder.h"
#include "internal/pbservice/retriever.h"
#include "internal/pbservice/service.h"
#include "internal/prefetcher/prefetcher.h"
#include "internal/protocolrouter/router.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "product/agent_http.h"
#include "product/product.h"

namespace vellicor::oneport {

namespace {

// The client of the version-control service as the agent builds it: base URL `TandrelURL`, the
// agent's credential on every attempt, traffic kind "upstream".
std::shared_ptr<mhttp::Client> TandrelClient(const config::Config& settings, i15n::I15N& instrm,
                                             const mctx::Context& agent) {
  auto bytes_out = instrm.Counter("upstream", "bytes_out");
  auto bytes_in = instrm.Counter("upstream", "bytes_in");
  mctx::Context ctx = mhttp::ContextWithURL(agent, settings.TandrelURL);
  // The callbacks hold their own copies of the counter handles and, further down, of the
  // credential, since they are called after this function's locals are gone.
  ctx = mhttp::ContextWithAddBytesOutFn(ctx, [bytes_out](double n) { bytes_out->Add(n); });
  ctx = mhttp::ContextWithAddBytesInFn(ctx, [bytes_in](double n) { bytes_in->Add(n); });
  ctx = mhttp::ContextWithHTTPLogger(ctx, instrm.HTTPLogger("upstream", "out"));
  ctx = mhttp::ContextWithLogger(ctx, instrm.Logger());
  ctx = mhttp::ContextWithAttemptHeaderFn(ctx, [auth = settings.AgentAuth] {
    mhttp::Header h;
    h.Set("Authorization", auth);
    return h;
  });
  const mhttp::ClientConfig cc = settings.NewTandrelClientConfig();
  return mhttp::NewClient(ctx, &cc);
}

}  // namespace

merrors::Result<std::unique_ptr<OnePort>> OnePort::New(
    std::string persist, std::shared_ptr<const config::Config> settings,
    std::shared_ptr<i15n::I15N> instrm, mcache::Cache* cache,
    std::shared_ptr<mnet::TcpListener> listener, mlog::Logger logger) {
  auto cert = settings->Certificate();
  if (!cert) return merrors::Fail(cert.error());
  auto hp = mnet::SplitHostPort(listener->Addr());
  if (!hp) return merrors::Fail(hp.error());
  const int64_t port = std::stoll(hp->second);

  const mctx::Context agent = product::WithAgentUniform(mctx::Context::Background());
  auto default_client = mhttp::NewClient(agent, nullptr);
  // With tandrel on, the proxy's client and the prefetcher that revision diffs feed.
  std::shared_ptr<mhttp::Client> tandrel_client;
  std::shared_ptr<prefetcher::Prefetcher> prefetcher;
  if (settings->TandrelEnabled) {
    tandrel_client = TandrelClient(*settings, *instrm, agent);
    prefetcher = prefetcher::NewStandardPrefetcher({.Instrm = instrm,
                                                    .Cache = httpservice::NewMCacheView(cache),
                                                    .TandrelClient = tandrel_client,
                                                    .AgentCfg = settings});
  }

  std::shared_ptr<pbservice::StandardPBService> pb[2];
  // false indexes as 0 and true as 1, so pb[0] is the plain instance and pb[1] the TLS one, the
  // order NewRouter is given them in. Both are built even without a certificate, whereas https
  // stays null then.
  for (bool tls : {false, true}) {
    pbservice::Config pc;
    pc.PersistPath = persist;
    pc.Instrm = instrm;
    pc.Cache = pbservice::NewMCacheView(cache);
    pc.TLS = tls;
    pc.Ports = {port};
    pc.AgentCfg = settings;
    pc.DefaultClient = default_client;
    pb[tls] = pbservice::NewStandardPBService(std::move(pc));
  }

  httpservice::Config hc;
  hc.PersistPath = persist;
  hc.Instrm = instrm;
  hc.Cache = httpservice::NewMCacheView(cache);
  hc.DefaultClient = default_client;
  hc.TandrelClient = tandrel_client;
  hc.Prefetcher = prefetcher;
  // Editors' tokens are checked against the settings' key, when they hold one.
  if (auto key = auth::ResolveJWTPublicKey(*settings)) hc.JWTPublicKey = [k = *key] { return k; };
  hc.TestBuild = product::TestBuild();
  hc.Ports = {port};
  // The plain instance redirects only when a certificate exists, which is also the condition for
  // building the TLS instance it redirects to.
  hc.RedirectHTTPToHTTPS = cert->has_value();
  hc.AgentCfg = settings;
  hc.Scheme = "http";
  auto http = httpservice::NewStandardHTTPService(hc);
  std::shared_ptr<httpservice::Standard> https;
  if (cert->has_value()) {
    // The same config builds both services and only the scheme differs, so a setting meant for
    // both belongs above the first build.
    hc.Scheme = "https";
    https = httpservice::NewStandardHTTPService(hc);
  }

  std::unique_ptr<OnePort> p(new OnePort());
  p->tls_ = cert->has_value();
  if (prefetcher) p->workers_.push_back(prefetcher);
  if (auto endpoints = pbservice::SplitEndpoints(settings->ProtobufForwardPuts);
      !endpoints.empty()) {
    p->workers_.push_back(pbservice::NewPutForwarder({.Instrm = instrm,
                                                      .Cache = pbservice::NewMCacheView(cache),
                                                      .Endpoints = std::move(endpoints),
                                                      .AgentCfg = settings}));
  }
  if (auto endpoints = pbservice::SplitEndpoints(settings->ProtobufRetrieveItems);
      !endpoints.empty()) {
    pbservice::ItemRetrieverConfig rc;
    rc.Instrm = instrm;
    rc.Cache = pbservice::NewMCacheView(cache);
    rc.Endpoints = std::move(endpoints);
    rc.AgentCfg = settings;
    p->workers_.push_back(pbservice::NewItemRetriever(std::move(rc)));
  }
  // Init runs before Start makes any thread, so a worker that cannot be set up makes New fail, and
  // Start needs no error result.
  for (auto& w : p->workers_) {
    if (auto err = w->Init()) return merrors::Fail(err);
  }
  p->router_ = protocolrouter::NewRouter(std::move(logger), std::move(listener), *cert, http, https,
                                         pb[0], pb[1]);
  return p;
}

// Destroying a std::thread that is still joinable ends the process, so an instance left running is
// stopped here and its error dropped. Without Start, or after Stop, running_ is not joinable and
// nothing happens.
OnePort::~OnePort() {
  if (running_.joinable()) Stop();
}

void OnePort::Start() {
  running_ = std::thread([this] { result_ = router_->Run(signals_); });
  for (auto& w : workers_) {
    worker_signals_.emplace_back(1);
    // Each thread takes its own copy of the queue, because worker_signals_ may reallocate as the
    // loop adds more. Stop sends on the element kept in the vector, so this relies on copies
    // sharing one queue.
    worker_threads_.emplace_back([w = w.get(), s = worker_signals_.back()] { w->Run(s); });
  }
}

// All workers are signalled before the first join, so they wind down side by side, and they are
// cleaned up before the router is told to stop. Call it once after Start: a second join on
// running_ would throw.
merrors::Error OnePort::Stop() {
  for (auto& s : worker_signals_) s.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  for (auto& t : worker_threads_) t.join();
  for (auto& w : workers_) w->Cleanup();
  worker_threads_.clear();
  signals_.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  running_.join();
  // The router's thread writes result_ without a lock; the join above is what allows reading it
  // here.
  return result_;
}

}  // namespace vellicor::oneport
