// The prefetcher: fetches the files that revision-diff replies announce into the cache before
// the editor asks for them.
//
// `Prefetch` queues a download path (/api/projects/<project>/cache/source/<md5>?<query>) and
// waits while the queue (`PrefetchMaxPending`) is full. `Run` starts `PrefetchConcurrency`
// workers that take paths from the queue, skip files already stored or being stored, and fetch
// the rest through the Tandrel client (which follows the service's redirect to storage) into an
// entry that the store keeps only when the content's MD5 matches. `Run` ends on the first
// signal; paths still queued are dropped.
//
// Thread-safety: Prefetch may be called from any number of tasks; the workers share only the
// queue and counters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/httpservice/cache.h"
#include "internal/httpservice/service.h"
#include "pkg/mconc/chan.h"
#include "pkg/mconc/clock.h"
#include "rollcall/worker.h"

namespace vellicor::prefetcher {

// The header by which the service tells a prefetch from an editor's download.
inline constexpr std::string_view prefetchHeader = "X-Prefetch";

struct Config {
  std::shared_ptr<i15n::I15N> Instrm;
  std::shared_ptr<httpservice::httpserviceCache> Cache;
  // Base URL of the service, the agent's own "Authorization" as its attempt headers, kind
  // "upstream".
  std::shared_ptr<mhttp::Client> TandrelClient;
  std::shared_ptr<const config::Config> AgentCfg;
  // Waits between attempts; null: the real clock.
  mconc::Clock* Clock = nullptr;
};

class Prefetcher : public rollcall::Worker, public httpservice::Prefetcher {};

std::shared_ptr<Prefetcher> NewStandardPrefetcher(Config config);

}  // namespace vellicor::prefetcher
