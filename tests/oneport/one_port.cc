#include "tests/oneport/one_port.h"

#include <signal.h>

#include "internal/httpservice/service.h"
#include "internal/pbservice/service.h"
#include "internal/protocolrouter/router.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mhttp/client.h"
#include "pkg/mhttp/request_context.h"
#include "pkg/mhttp/uniform.h"
#include "product/product.h"

namespace vellicor::oneport {

merrors::Result<std::unique_ptr<OnePort>> OnePort::New(
    std::string persist, std::shared_ptr<const config::Config> settings,
    std::shared_ptr<i15n::I15N> instrm, mcache::Cache* cache,
    std::shared_ptr<mnet::TcpListener> listener, mlog::Logger logger) {
  auto cert = settings->Certificate();
  if (!cert) return merrors::Fail(cert.error());
  auto hp = mnet::SplitHostPort(listener->Addr());
  if (!hp) return merrors::Fail(hp.error());
  const int64_t port = std::stoll(hp->second);

  auto default_client = mhttp::NewClient(
      mhttp::ContextWithUniform(mctx::Context::Background(),
                                mhttp::AgentUniform({.version_header = product::GraffitiHeader(),
                                                     .version = std::string(product::Version()),
                                                     .user_agent = product::UserAgent()})),
      nullptr);

  std::shared_ptr<pbservice::StandardPBService> pb[2];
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
  hc.TestBuild = product::TestBuild();
  hc.Ports = {port};
  hc.RedirectHTTPToHTTPS = cert->has_value();
  hc.AgentCfg = settings;
  hc.Scheme = "http";
  auto http = httpservice::NewStandardHTTPService(hc);
  std::shared_ptr<httpservice::Standard> https;
  if (cert->has_value()) {
    hc.Scheme = "https";
    https = httpservice::NewStandardHTTPService(hc);
  }

  std::unique_ptr<OnePort> p(new OnePort());
  p->tls_ = cert->has_value();
  p->router_ = protocolrouter::NewRouter(std::move(logger), std::move(listener), *cert, http, https,
                                         pb[0], pb[1]);
  return p;
}

OnePort::~OnePort() {
  if (running_.joinable()) Stop();
}

void OnePort::Start() {
  running_ = std::thread([this] { result_ = router_->Run(signals_); });
}

merrors::Error OnePort::Stop() {
  signals_.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  running_.join();
  return result_;
}

}  // namespace vellicor::oneport
