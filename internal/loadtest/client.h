// Client: the load-test client, a small HTTP service that runs load jobs on request.
//
// POST /job takes one JSON object naming a job ("put", "get" or "delete") and its settings, and
// answers 200 with a chunked reply that stays open while the job runs, one JSON line per event:
// launched, progress every interval, completed. Lines have their keys sorted and carry "job_id"
// and "ts" (RFC 3339, whole seconds). A refused request gets 400 and one line of plain text.
// GET /debug/pprof/*name serves the process's profiles.
//
// The client's stop signal exists while it serves: `Serve` creates it, and the end of `Serve`,
// `Shutdown` or `Close` fires and clears it, which stops every running job at once; a job
// request that arrives while there is none is refused "already shutting down". The stop signal
// is read, created, fired and cleared only under `shutdownChanLock`.
//
// Thread-safety: every operation may be called from any thread; any number of jobs run at once,
// each in its request's own task.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "internal/httpservice/path_router.h"
#include "internal/loadtest/jobs.h"
#include "pkg/mconc/event.h"
#include "pkg/mhttp/message.h"
#include "pkg/mlog/logger.h"
#include "pkg/pendingrollcall/server.h"

namespace vellicor::mhttp {
class Server;
}

namespace vellicor::loadtest {

struct ClientOptions {
  // Between a job's progress lines; 0: the job's own default (15 seconds).
  Duration progress_interval{0};
  // What jobs run on; its clock also stamps the reply lines.
  JobEnv job_env;
};

class Client : public mhttp::Handler, public pendingrollcall::Server {
 public:
  Client(mlog::Logger logger, ClientOptions options);
  ~Client() override;

  // Serves `listener` until the server is closed; see the file comment.
  merrors::Error Serve(std::shared_ptr<mnet::Listener> listener) override;
  // Both close the server at once (jobs are not waited for; the fired stop signal ends them).
  merrors::Error Shutdown(const mctx::Context& ctx) override;
  merrors::Error Close() override;

  void ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) override;
  void routeJob(mhttp::ResponseWriter& w, mhttp::Request& r, const httpservice::Params& ps);

 private:
  // Fires and clears the stop signal, if there is one: every running job stops.
  void fireShutdown();

  const mlog::Logger logger;
  const ClientOptions options_;
  mconc::Clock& clock_;
  std::mutex shutdownChanLock;  // guards shutdownChan; nothing is locked under it
  std::optional<mconc::Event> shutdownChan;
  httpservice::PathRouter router;
  std::mutex httpServerLock;  // guards httpServer; nothing is locked under it
  std::shared_ptr<mhttp::Server> httpServer;
  std::atomic<uint64_t> jobID{0};
};

std::shared_ptr<Client> NewClient(mlog::Logger logger, ClientOptions options = {});

// `t` in RFC 3339 local time with whole seconds: 2020-04-30T11:13:39-07:00, "Z" for UTC.
std::string RFC3339Seconds(mconc::TimePoint t);

}  // namespace vellicor::loadtest
