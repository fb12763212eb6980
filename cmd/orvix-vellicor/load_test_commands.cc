// tool load-test-client: the load-test client, an HTTP service that runs load jobs on request.
#include <cstdio>
#include <memory>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "internal/loadtest/client.h"
#include "internal/loadtest/logger.h"
#include "pkg/merrors/error.h"
#include "pkg/mnet/tcp.h"
#include "pkg/pendingrollcall/server_worker.h"
#include "product/signal_generator.h"
#include "rollcall/director.h"
#include "rollcall/shutdown.h"

namespace vellicor::cmd {

namespace {

constexpr const char* kClientHelp = R"(
{{.Command}} <addr>

Runs a load testing client listening on <addr>, given as "[ip]:port": ":0" listens on all
addresses with a free port, ":12345" on all addresses with port 12345, and "127.0.0.1:12345" on
one address only.

A client is a simple HTTP server that accepts requests to launch load-testing jobs. Normally a
coordinator contacts one or more clients so that together they put load on one running cache
server.

A job can also be started ad hoc with any HTTP tool, for example a put job of two minutes:

    curl -N -d '{"job":"put","target":"127.0.0.1:8126","span":"2m"}' http://127.0.0.1:12345/job

The reply stays open while the job runs and prints its progress, one JSON line at a time:

    {"job_id":1,"msg":"launched put job","ts":"2020-04-30T11:13:39-07:00"}
    {"byte_count":91619328,"error_count":0,"job_id":1,"msg":"put job progress","put_count":22368,"success_count":22368,"ts":"2020-04-30T11:13:54-07:00"}
    {"job_id":1,"msg":"completed put job","ts":"2020-04-30T11:15:39-07:00"}

To use the coordinator, write a configuration with the defaults and documentation of every
setting, edit it, and run it:

    orvix-vellicor tool load-test --create loadtest.cfg
    orvix-vellicor tool load-test loadtest.cfg

The coordinator then logs the test's totals as it goes, for example:

    {"level":"info","ts":"2020-04-30T11:14:39.188-0700","msg":"put jobs progress","test_id":"loadtest_171c9a6e1b2","elapsed":60.000412,"put_job_count":1,"count":44736,"success_count":44736,"success_count_persec":745.59,"byte_count":183238656,"byte_count_persec":3053972.6,"error_count":0,"error_count_persec":0}
)";

int LoadTestClient(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  auto listener = mnet::Listen(c.Args[0]);
  if (!listener) errexit(listener.error());
  mlog::Logger logger = loadtest::NewLoadTestLogger(c.Bool("--debug"));
  auto client = loadtest::NewClient(
      logger, {.progress_interval = ProgramTimings().job_progress_interval.chrono()});
  auto director =
      rollcall::NewDirector(product::SignalGenerator(), rollcall::NewDefaultShutdownSignal());
  director->AddWorker("http", pendingrollcall::NewServerWorker(client, *listener));
  const std::vector<merrors::Error> errs = director->Execute();
  if (!errs.empty()) errexit(merrors::ErrSlice(errs).ToError());
  return 0;
}

}  // namespace

void RegisterLoadTestCommands(cli::Command& root) {
  Group(root, "tool")
      .Add(NewCommand("load-test-client", "Load testing client.", kClientHelp, LoadTestClient,
                      {{{"--debug"}, cli::OptionKind::kBool, "Enable debug output.", {"false"}}}));
}

}  // namespace vellicor::cmd
