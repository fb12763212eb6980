// The one source that makes vellicor_test_agent out of the agent's sources: before the command
// line runs it takes the agent's timings from VELLICOR_TEST_TIMINGS ("name=value,..."), says so
// on standard error at warn, and refuses to start on a name or value it does not know.
#include <cstdio>
#include <cstdlib>

#include "cmd/orvix-vellicor/start_hook.h"
#include "pkg/mlog/logger.h"

namespace vellicor::cmd {
namespace {

void ApplyTestTimings() {
  const char* text = std::getenv("VELLICOR_TEST_TIMINGS");
  if (text == nullptr || *text == '\0') return;
  mlog::Logger log(
      mlog::NewWriterSink(mlog::StderrOutput(), std::make_shared<mlog::LevelSwitch>()));
  auto timings = agent::ParseTimings(text);
  if (!timings) {
    log.Error("VELLICOR_TEST_TIMINGS refused", mlog::Err(timings.error()));
    std::exit(1);
  }
  ProgramTimings() = *timings;
  log.Warn("test timings in effect", mlog::String("VELLICOR_TEST_TIMINGS", text),
           mlog::Duration("first_delay", timings->first_delay.chrono()),
           mlog::Duration("graceful_deadline", timings->graceful_deadline.chrono()),
           mlog::Duration("immediate_deadline", timings->immediate_deadline.chrono()),
           mlog::Duration("supervisor_tick", timings->supervisor_tick.chrono()),
           mlog::Duration("maintenance_interval", timings->maintenance_interval.chrono()),
           mlog::String("plexon_url", timings->plexon_url),
           mlog::String("statsd_addr", timings->statsd_addr),
           mlog::Duration("job_progress_interval", timings->job_progress_interval.chrono()),
           mlog::Duration("coordinator_progress_interval",
                          timings->coordinator_progress_interval.chrono()),
           mlog::Duration("autoscale_interval", timings->autoscale_interval.chrono()),
           mlog::Duration("client_preamble_timeout", timings->client_preamble_timeout.chrono()),
           mlog::Duration("client_reply_timeout", timings->client_reply_timeout.chrono()),
           mlog::Bool("fixed_ports", timings->fixed_ports));
}

const bool registered = (TestStartHook() = &ApplyTestTimings, true);

}  // namespace
}  // namespace vellicor::cmd
