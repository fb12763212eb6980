// vellicor_test_server: the agent's servers on one port over a cache store in a persist
// directory, for tests that need a server process of its own: the cache protocol and the HTTP
// service, plain and, when the settings there name a certificate, over TLS (tests/oneport).
//
//   vellicor_test_server --persist DIR [--listen 127.0.0.1:0]
//
// Prints "READY <port>" once it accepts connections. SIGTERM or SIGINT stops it gracefully:
// open connections finish their requests, then the store is cleaned up and it exits 0.
#include <stdio.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mcache/cache.h"
#include "pkg/mconc/arenas.h"
#include "pkg/mctx/context.h"
#include "pkg/mlog/logger.h"
#include "pkg/mnet/tcp.h"
#include "product/product.h"
#include "rollcall/signal.h"
#include "tests/oneport/one_port.h"
#include "tests/testchild/stop_signals.h"

namespace vellicor {
namespace {

int Fail(const std::string& what) {
  fprintf(stderr, "vellicor_test_server: %s\n", what.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  std::string persist;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--persist" || arg == "--listen") && i + 1 < argc) {
      (arg == "--persist" ? persist : listen) = argv[++i];
    } else {
      return Fail("usage: vellicor_test_server --persist DIR [--listen HOST:PORT]");
    }
  }
  if (persist.empty()) return Fail("--persist is required");
  mconc::LimitAllocatorArenas();  // as the agent process does

  // Every thread started from here on inherits the blocked set; this one waits for the stop.
  const sigset_t stop = vellicor::testchild::BlockStopSignals();

  mlog::Logger logger(mlog::NewWriterSink(mlog::StderrOutput(),
                                          std::make_shared<mlog::LevelSwitch>(mlog::Level::kInfo)));
  auto settings = config::GetConfigAs(persist, product::DefaultFileName(), false);
  if (!settings) return Fail(settings.error().Text());
  auto agent_cfg = std::make_shared<const config::Config>(*settings);
  auto instrm = i15n::New("ksv_agent", logger, agent_cfg->EnvironmentType, "", {});

  auto store = mcache::Cache::New(agent_cfg->NewMCacheConfig(instrm));
  if (!store) return Fail(store.error().Text());
  std::unique_ptr<mcache::Cache> cache = std::move(*store);
  if (auto err = cache->Init()) return Fail(err.Text());
  rollcall::SignalChan cache_signals(1);
  std::thread cache_thread([&] { cache->Run(cache_signals); });

  auto listener = mnet::Listen(listen);
  if (!listener) return Fail(listener.error().Text());
  auto hp = mnet::SplitHostPort((*listener)->Addr());
  if (!hp) return Fail(hp.error().Text());

  auto servers = oneport::OnePort::New(persist, agent_cfg, instrm, cache.get(), *listener, logger);
  if (!servers) return Fail(servers.error().Text());
  (*servers)->Start();

  printf("READY %s\n", hp->second.c_str());
  fflush(stdout);

  vellicor::testchild::WaitStopSignal(stop);
  merrors::Error serve_err = (*servers)->Stop();
  servers->reset();
  cache_signals.Send(std::make_shared<rollcall::DefaultSignal>(SIGINT));
  cache_thread.join();
  if (auto err = cache->Cleanup()) return Fail(err.Text());
  if (serve_err) return Fail(serve_err.Text());
  return 0;
}

}  // namespace
}  // namespace vellicor

int main(int argc, char** argv) { return vellicor::Main(argc, argv); }
