/*
 * Turns each POST to /job into one load job and streams its events back as JSON lines. `routeJob`
 * decodes and checks the request, gives it an id, builds the put, get or delete job, sends the 200
 * and blocks in the job's `run` until it ends. The client's stop signal, or a progress line that
 * cannot be written, ends a job early: a small watcher task turns either into the job's own stop.
 * Refusals come before the 200 goes out, because after that the status can no longer change.
 */
#include "internal/loadtest/client.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/httpservice/service.h"
#include "internal/loadtest/item_sizes.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mfmt/value.h"
#include "pkg/mhttp/server.h"
#include "pkg/mjson/map.h"
#include "pkg/mjson/writer.h"

namespace vellicor::loadtest {

namespace {

// A job request is a few hundred bytes; anything past this is not one.
constexpr size_t kMaxJobBody = 1 << 20;

void Refuse(mhttp::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(400);
  w.WriteString(fmt::format("{}\n", text));
}

// A request without a body reads as an empty string, which the decoder then rejects like malformed
// text. End of input is the normal way out of the loop; other read errors go back to the caller.
merrors::Result<std::string> ReadBody(mhttp::Request& r) {
  std::string body;
  if (!r.body) return body;
  uint8_t buf[16384];
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) {
      if (merrors::Is(n.error(), merrors::ErrEOF)) return body;
      return merrors::Fail(n.error());
    }
    body.append(reinterpret_cast<const char*>(buf), *n);
    // Tested after the append, so the text held is at most one 16384-byte buffer over the limit. A
    // body of exactly 1048576 bytes still passes.
    if (body.size() > kMaxJobBody) return merrors::Fail(merrors::New("request body too large"));
  }
}

// The request's object with its keys sorted, as it appears in the log's "jmap".
std::string JmapText(const mjson::Map& jmap) {
  mjson::Writer w;
  // The decoded object keeps the request's own key order. Dumping it and parsing the text into a
  // plain `nlohmann::json`, whose objects are ordered by key, is what sorts it.
  w.Value(nlohmann::json::parse(jmap.json().dump()));
  return w.Take();
}

// Fires the event when the route returns, on every path.
struct FireOnReturn {
  mconc::Event event;
  ~FireOnReturn() { event.Set(); }
};

// The lines of one job's reply, written one at a time from the route's task: each a JSON object
// with "job_id" and "ts" added, flushed at once. A line that cannot be written is logged with the
// request (`jmap`, set once the job is built). After a progress line has failed, `failed` is set,
// which stops the job, and no further progress line is tried.
class ReplyLines {
 public:
  ReplyLines(mhttp::ResponseWriter& w, uint64_t id, std::string kind, const mlog::Logger& logger,
             mconc::Clock& clock)
      : w_(w), id_(id), kind_(std::move(kind)), logger_(logger), clock_(clock) {}

  // Takes the object by value because it adds two fields of its own, replacing any of the same
  // name. The flush is skipped when the write failed, so the first error is the one returned.
  merrors::Error Send(nlohmann::json object) {
    object["job_id"] = id_;
    object["ts"] = RFC3339Seconds(clock_.Now());
    mjson::Writer writer;
    writer.Value(object);
    std::string line = writer.Take();
    line += '\n';
    auto written = w_.WriteString(line);
    merrors::Error err = written ? w_.Flush() : written.error();
    if (err) {
      logger_.Error("error sending message", mlog::Uint("id", id_), mlog::Json("jmap", jmap));
    }
    return err;
  }
  // "<kind> job progress" with `counters` under their names.
  void Progress(std::initializer_list<std::pair<const char*, uint64_t>> counters) {
    if (failed.IsSet()) return;
    nlohmann::json line = {{"msg", kind_ + " job progress"}};
    for (const auto& [name, value] : counters) line[name] = value;
    if (Send(std::move(line))) failed.Set();
  }

  std::string jmap;
  mconc::Event failed;

 private:
  mhttp::ResponseWriter& w_;
  const uint64_t id_;
  const std::string kind_;
  const mlog::Logger& logger_;
  mconc::Clock& clock_;
};

// Writes the default into `jmap` when the key is absent. Only absence gets it: an explicit null is
// present and is refused as not being a list. An empty list passes the checks here and is left to
// `newItemSizes`.
merrors::Result<std::vector<int64_t>> ItemSizesOf(mjson::Map& jmap) {
  auto& json = jmap.json();
  if (!json.contains("item_sizes")) {
    json["item_sizes"] = nlohmann::ordered_json::array({"100% 4096-4096"});
  }
  const auto& value = json["item_sizes"];
  if (!value.is_array()) {
    return merrors::Fail(
        merrors::Errorf("not a list of interfaces; was a {}", mfmt::TypeName(value)));
  }
  std::vector<std::string> lines;
  for (const auto& element : value) {
    if (!element.is_string()) {
      return merrors::Fail(merrors::Errorf("not a list of strings; for example {} {}",
                                           mfmt::TypeName(element), mfmt::V(element)));
    }
    lines.push_back(element.get<std::string>());
  }
  return newItemSizes(lines);
}

}  // namespace

std::string RFC3339Seconds(mconc::TimePoint t) {
  // Floor rather than a cast, which would round times before 1970 towards zero: half a second
  // before the epoch becomes -1, not 0.
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The sign is split off first so that both parts stay positive. An offset of -25200 seconds
  // gives 420 minutes, printed as -07:00; 19800 gives 330, printed as +05:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// `clock_` is bound from `options_`, not from the parameter, which has been moved from by then.
// This relies on `options_` being declared before `clock_`.
Client::Client(mlog::Logger logger_in, ClientOptions options)
    : logger(std::move(logger_in)),
      options_(std::move(options)),
      clock_(options_.job_env.clock ? *options_.job_env.clock : mconc::RealClock()) {
  router.Handle("GET", "/debug/pprof/*name", httpservice::RouteDebugPProf);
  router.Handle("POST", "/job",
                [this](mhttp::ResponseWriter& w, mhttp::Request& r, const httpservice::Params& ps) {
                  routeJob(w, r, ps);
                });
}

Client::~Client() { Close(); }

std::shared_ptr<Client> NewClient(mlog::Logger logger, ClientOptions options) {
  return std::make_shared<Client>(std::move(logger), std::move(options));
}

merrors::Error Client::Serve(std::shared_ptr<mnet::Listener> listener) {
  {
    std::lock_guard lock(shutdownChanLock);
    // Created before the server accepts anything, so the first job finds it. A signal already
    // there is kept, since running jobs may hold it.
    if (!shutdownChan) shutdownChan.emplace();
  }
  // No time-outs: a job's reply stays open for as long as the job runs.
  auto server = std::make_shared<mhttp::Server>(*this, mhttp::ServerOptions{});
  {
    std::lock_guard lock(httpServerLock);
    httpServer = server;
  }
  logger.Info("load test client ready", mlog::String("addr", listener->Addr()));
  merrors::Error err = server->Serve(std::move(listener));
  fireShutdown();
  return err;
}

// The context is not consulted, so a deadline in it changes nothing.
merrors::Error Client::Shutdown(const mctx::Context&) { return Close(); }

merrors::Error Client::Close() {
  std::shared_ptr<mhttp::Server> server;
  {
    std::lock_guard lock(httpServerLock);
    // Copied out so that the server is closed without the lock held. The pointer stays set, so a
    // second `Close` closes the same server again.
    server = httpServer;
  }
  if (!server) return {};
  merrors::Error err = server->Close();
  fireShutdown();
  return err;
}

// Set comes before reset: jobs hold copies of the event, and dropping the client's copy alone
// would tell them nothing. Both `Serve` and `Close` call this; whichever comes second finds the
// signal gone and does nothing.
void Client::fireShutdown() {
  std::lock_guard lock(shutdownChanLock);
  if (shutdownChan) {
    shutdownChan->Set();
    shutdownChan.reset();
  }
}

void Client::ServeHTTP(mhttp::ResponseWriter& w, mhttp::Request& r) { router.ServeHTTP(w, r); }

void Client::routeJob(mhttp::ResponseWriter& w, mhttp::Request& r, const httpservice::Params&) {
  auto body = ReadBody(r);
  merrors::Result<mjson::Map> decoded =
      body ? mjson::Map::Decode(*body) : merrors::Result<mjson::Map>(merrors::Fail(body.error()));
  if (!decoded) {
    logger.Error("json decode error", mlog::Json("jmap", "null"), mlog::Err(decoded.error()));
    Refuse(w, "json decode error");
    return;
  }
  mjson::Map& jmap = *decoded;
  const auto kind_it = jmap.json().find("job");
  if (kind_it == jmap.json().end() || !kind_it->is_string()) {
    const merrors::Error err = merrors::New("\"job\" should be a string");
    logger.Error("error parsing job", mlog::Json("jmap", JmapText(jmap)), mlog::Err(err));
    Refuse(w, err.Text());
    return;
  }
  const std::string kind = kind_it->get<std::string>();
  if (kind != "get" && kind != "put" && kind != "delete") {
    logger.Error("unknown job type", mlog::Json("jmap", JmapText(jmap)));
    Refuse(w, fmt::format("unknown job type {}", mfmt::Quote(kind)));
    return;
  }

  // One error is threaded through the getters, so checking it once at the end is enough and the
  // reply names the first bad key.
  merrors::Error err;
  // The braces read the keys in this order, each getter handed the previous one's error.
  const jobSettings settings{
      .target = jmap.Str("target", "", err),
      .namespacePrefix = jmap.Str("namespace_prefix", "", err),
      .count = jmap.Int("count", 0, err),
      .span = jmap.Duration("span", mtime::Duration(), err).chrono(),
      .timeout = jmap.Duration("timeout", mtime::Duration(), err).chrono(),
      .concurrency = jmap.Int("concurrency", 0, err),
      .progressInterval = options_.progress_interval,
  };
  const bool loop = jmap.Bool("loop", false, err);
  // Cycling through keys 1..count has nothing to cycle through without a count.
  if (!err && kind == "get" && loop && settings.count <= 0)
    err = merrors::New("loop needs a positive count");
  if (err) {
    logger.Error("error parsing job", mlog::Json("jmap", JmapText(jmap)), mlog::Err(err));
    Refuse(w, err.Text());
    return;
  }

  mconc::Event client_stop;
  {
    std::lock_guard lock(shutdownChanLock);
    // Test and copy happen under the lock that also covers firing and clearing. So a request is
    // either refused or holds an event that the next shutdown will set.
    if (!shutdownChan) {
      logger.Error("already shutting down", mlog::Json("jmap", JmapText(jmap)));
      Refuse(w, "already shutting down");
      return;
    }
    client_stop = *shutdownChan;
  }

  // Taken before the item sizes are checked, so a put refused for them uses up a number.
  const uint64_t id = ++jobID;
  ReplyLines reply(w, id, kind, logger, clock_);

  StopSignal job_stop;
  // Declared ahead of the job objects, so it is destroyed after them and fires once they are gone,
  // early returns included.
  FireOnReturn job_done;
  // Selecting on `done` as well lets this task end when the job finishes by itself or is refused;
  // otherwise it would wait on for a shutdown. It may outlive the route, so it captures copies and
  // no references.
  mconc::Spawn(
      [client_stop, progress_failed = reply.failed, done = job_done.event, job_stop]() mutable {
        mconc::Select(mconc::On(client_stop), mconc::On(progress_failed), mconc::On(done));
        job_stop.Fire();
      });

  std::function<void()> run_job;
  JobEnv env = options_.job_env;
  std::unique_ptr<putJob> put;
  std::unique_ptr<getJob> get;
  std::unique_ptr<deleteJob> del;
  if (kind == "put") {
    auto sizes = ItemSizesOf(jmap);
    if (!sizes) {
      logger.Error("bad item_sizes", mlog::Json("jmap", JmapText(jmap)), mlog::Err(sizes.error()));
      Refuse(w, "bad item_sizes: " + sizes.error().Text());
      return;
    }
    put = newPutJob({.settings = settings,
                     .progress =
                         [&](uint64_t puts, uint64_t successes, uint64_t bytes, uint64_t errors) {
                           reply.Progress({{"put_count", puts},
                                           {"success_count", successes},
                                           {"byte_count", bytes},
                                           {"error_count", errors}});
                         },
                     .itemSizes = std::move(*sizes),
                     .errored =
                         [this](const std::string& ns, const std::string& key, int64_t size,
                                const merrors::Error& e) {
                           logger.Debug("put job error", mlog::String("namespace", ns),
                                        mlog::String("key", key), mlog::Int("size", size),
                                        mlog::Err(e));
                         }},
                    env);
    run_job = [&] { put->run(job_stop); };
  } else {
    auto errored = [this, what = kind + " job error"](const std::string& ns, const std::string& key,
                                                      const merrors::Error& e) {
      logger.Debug(what, mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(e));
    };
    if (kind == "get") {
      get = newGetJob({.settings = settings,
                       .loop = loop,
                       .progress =
                           [&](uint64_t gets, uint64_t successes, uint64_t bytes, uint64_t missing,
                               uint64_t errors) {
                             reply.Progress({{"get_count", gets},
                                             {"success_count", successes},
                                             {"byte_count", bytes},
                                             {"missing_count", missing},
                                             {"error_count", errors}});
                           },
                       .errored = errored},
                      env);
      run_job = [&] { get->run(job_stop); };
    } else {
      del = newDeleteJob({.settings = settings,
                          .progress =
                              [&](uint64_t deletes, uint64_t successes, uint64_t errors) {
                                reply.Progress({{"delete_count", deletes},
                                                {"success_count", successes},
                                                {"error_count", errors}});
                              },
                          .errored = errored},
                         env);
      run_job = [&] { del->run(job_stop); };
    }
  }
  // Taken after `ItemSizesOf`, so a put's default sizes are in the logged text, and before the
  // first `Send`, which logs it when a write fails.
  reply.jmap = JmapText(jmap);

  w.Header().Set("Transfer-Encoding", "chunked");
  w.WriteHeader(200);
  // If even the launch line cannot be written, the job is never run; returning still fires
  // `job_done` and frees the watcher.
  if (reply.Send({{"msg", "launched " + kind + " job"}})) return;
  logger.Info("launched " + kind + " job", mlog::Uint("id", id), mlog::Json("jmap", reply.jmap));
  run_job();
  logger.Info("completed " + kind + " job", mlog::Uint("id", id), mlog::Json("jmap", reply.jmap));
  // Tried even after a progress line has failed, since it bypasses `Progress`. Its error can be
  // dropped because `Send` has logged it.
  reply.Send({{"msg", "completed " + kind + " job"}});
}

}  // namespace vellicor::loadtest
