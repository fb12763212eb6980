// tool load-test: the load-test coordinator; tool load-test-client: the load-test client, an HTTP
// service that runs load jobs on request.
#include <cstdio>
#include <memory>

#include "cmd/orvix-vellicor/entry.h"
#include "cmd/orvix-vellicor/start_hook.h"
#include "cmd/orvix-vellicor/tree.h"
#include "internal/loadtest/client.h"
#include "internal/loadtest/coordinator.h"
#include "internal/loadtest/logger.h"
#include "internal/loadtest/test_config.h"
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

constexpr const char* kCoordinatorHelp = R"(
{{.Command}} <loadtest.cfg>

NOTE: This load test infrastructure does not [yet] support calculating,\
sending, or validating blob hashes.

Manages load-testing jobs that run on load-test-client instances, and gathers and reports their
results.

--create writes a new configuration with default values, as a starting point:

    orvix-vellicor tool load-test --create loadtest.cfg

After editing the list of clients, the target and the other settings, run:

    orvix-vellicor tool load-test loadtest.cfg

which launches the needed jobs on the clients, which make requests against the target. First the
put jobs store the test's items, then the get jobs read them back. The totals are logged every
minute and at the end of each phase, for example:

    {"level":"info","ts":"2020-04-30T12:57:29.188-0700","msg":"put jobs started","test_id":"loadtest_171ccab4743","put_job_count":1}
    {"level":"info","ts":"2020-04-30T12:58:29.188-0700","msg":"put jobs progress","test_id":"loadtest_171ccab4743","elapsed":60.000261,"put_job_count":1,"count":44736,"success_count":44736,"success_count_persec":745.59,"byte_count":183238656,"byte_count_persec":3053972.6,"error_count":0,"error_count_persec":0}
    {"level":"info","ts":"2020-04-30T12:59:03.514-0700","msg":"put jobs complete","test_id":"loadtest_171ccab4743","elapsed":94.326148,"put_job_count":1,"count":100000,"success_count":100000,"success_count_persec":1060.16,"byte_count":409600000,"byte_count_persec":4342341.9,"error_count":0,"error_count_persec":0}
    {"level":"info","ts":"2020-04-30T12:59:03.514-0700","msg":"get jobs started","test_id":"loadtest_171ccab4743"}
    {"level":"info","ts":"2020-04-30T13:00:03.515-0700","msg":"get jobs progress","test_id":"loadtest_171ccab4743","elapsed":60.000512,"get_job_count":2,"get_jobs_left":2,"count":143310,"success_count":143310,"success_count_persec":2388.48,"byte_count":587017760,"byte_count_persec":9783545.2,"missing_count":0,"missing_count_persec":0,"error_count":0,"error_count_persec":0}
    {"level":"info","ts":"2020-04-30T13:00:27.211-0700","msg":"get jobs complete","test_id":"loadtest_171ccab4743","elapsed":83.697027,"get_job_count":2,"count":200000,"success_count":200000,"success_count_persec":2389.57,"byte_count":819200000,"byte_count_persec":9787681.4,"missing_count":0,"missing_count_persec":0,"error_count":0,"error_count_persec":0}
)";

// The director's report of a worker that ends before any shutdown signal: how a finished test
// ends, so it is not an error of the command.
constexpr std::string_view kTestEnded = "loadtest process stopped unexpectedly";

int LoadTest(cli::Command& c) {
  if (c.Args.size() != 1) return 1;
  const std::string& path = c.Args[0];
  if (c.Bool("--create")) {
    errexit(loadtest::DefaultTestConfig().Save(path, /*overwrite=*/false));
    return 0;
  }
  mlog::Logger logger = loadtest::NewLoadTestLogger(c.Bool("--debug"));
  auto director =
      rollcall::NewDirector(product::SignalGenerator(), rollcall::NewDefaultShutdownSignal());
  director->AddWorker(
      "loadtest", loadtest::NewTest(
                      path, logger,
                      {.progress_interval = ProgramTimings().coordinator_progress_interval.chrono(),
                       .autoscale_interval = ProgramTimings().autoscale_interval.chrono()}));
  std::vector<merrors::Error> errs = director->Execute();
  if (errs.size() == 1 && errs[0].Text() == kTestEnded) errs.clear();
  if (!errs.empty()) errexit(merrors::ErrSlice(errs).ToError());
  return 0;
}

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
      .Add(NewDirectorCommand(
          "load-test", "Load testing coordinator.", kCoordinatorHelp, LoadTest,
          {{{"--debug"}, cli::OptionKind::kBool, "Output debug information.", {"false"}},
           {{"--create"},
            cli::OptionKind::kBool,
            "Create the config file with default values, if the file does not already exist.",
            {"false"}}}));
  Group(root, "tool")
      .Add(NewDirectorCommand(
          "load-test-client", "Load testing client.", kClientHelp, LoadTestClient,
          {{{"--debug"}, cli::OptionKind::kBool, "Enable debug output.", {"false"}}}));
}

}  // namespace vellicor::cmd
