#include "internal/pbservice/forwarder.h"

#include <limits>
#include <mutex>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mbase64/base64.h"
#include "pkg/mcache/keys.h"
#include "pkg/mconc/go.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/waitgroup.h"

namespace vellicor::pbservice {

PutForwarder::PutForwarder(PutForwarderConfig config)
    : instrm_(std::move(config.Instrm)),
      logger_(instrm_->Logger().With(mlog::String("component", "put forwarder"))),
      cache_(std::move(config.Cache)),
      endpoints_(std::move(config.Endpoints)),
      agent_cfg_(std::move(config.AgentCfg)),
      clock_(config.Clock ? config.Clock : &mconc::RealClock()) {
  metricPuts_ = instrm_->Counter("protobuf", "forwarder_puts");
  metricBytes_ = instrm_->Counter("protobuf", "forwarder_bytes");
  metricSupercededs_ = instrm_->Counter("protobuf", "forwarder_supercededs");
  metricErrors_ = instrm_->Counter("protobuf", "forwarder_errors");
}

std::unique_ptr<PutForwarder> NewPutForwarder(PutForwarderConfig config) {
  return std::make_unique<PutForwarder>(std::move(config));
}

merrors::Error PutForwarder::Init() {
  errorRateLimit_ = agent_cfg_->ProtobufForwardPutsErrorRateLimit;
  errorRateInterval_ = agent_cfg_->ProtobufForwardPutsErrorRateInterval;
  errorRatePunishment_ = agent_cfg_->ProtobufForwardPutsErrorRatePunishment;
  if (errorRateLimit_ == 0) {
    errorRateLimit_ = 60;
    errorRateInterval_ = std::chrono::seconds(60);
    errorRatePunishment_ = std::chrono::hours(1);
  } else if (errorRateLimit_ < 0) {
    errorRateLimit_ = std::numeric_limits<int64_t>::max();
    errorRateInterval_ = std::chrono::seconds(1);
    errorRatePunishment_ = mtime::Duration();
  }
  concurrency_ = agent_cfg_->ProtobufForwardPutsConcurrency;
  if (concurrency_ == 0) concurrency_ = 100;
  if (concurrency_ < 0) concurrency_ = 1;

  for (const std::string& text : endpoints_) {
    auto e = parseProtobufEndpoint(text);
    if (!e) {
      logger_.Error("skipping endpoint", mlog::String("endpoint", text), mlog::Err(e.error()));
      continue;
    }
    if (!addrToConn_.contains(e->host)) {
      addrToConn_[e->host] = NewReplicationConn(e->host, e->tls);
      addrToErrorRateLimiter_[e->host] = mtime::NewRateLimiter(
          errorRateLimit_, errorRateInterval_, [clock = clock_] { return clock->Now(); });
    }
    namespaceToAddrs_[e->namespace_].push_back(e->host);
  }
  return {};
}

merrors::Error PutForwarder::Run(rollcall::SignalChan signals) {
  const mconc::Event stop;
  const mconc::Chan<std::string> committed = cache_->CommittedChan();
  mconc::WaitGroup tasks;
  for (int64_t i = 0; i < concurrency_; ++i) {
    tasks.Add(1);
    mconc::Go([&] {
      for (;;) {
        std::optional<std::string> cache_key;
        if (mconc::Select(mconc::Recv(committed, cache_key), mconc::On(stop)) == 1) break;
        if (!cache_key) break;  // the store has closed its queue
        auto [ns, key] = mcache::NamespaceKeyFromFenwixCacheKey(*cache_key);
        if (ns.empty() || key.empty()) {
          logger_.Warn("got a strange cacheKey from cache's CommittedChan",
                       mlog::String("cacheKey", mbase64::EncodeStd(*cache_key)),
                       mlog::String("namespace", ns), mlog::String("key", key));
          continue;
        }
        forward(ns, key);
      }
      tasks.Done();
    });
  }
  signals.Recv();
  stop.Set();
  tasks.Wait();
  return {};
}

bool PutForwarder::Punished(const std::string& host) {
  mconc::TimePoint until;
  {
    std::shared_lock lock(addrToPunishedLock_);
    auto it = addrToPunished_.find(host);
    if (it == addrToPunished_.end()) return false;
    until = it->second;
  }
  if (until >= clock_->Now()) return true;
  std::unique_lock lock(addrToPunishedLock_);
  auto it = addrToPunished_.find(host);
  if (it != addrToPunished_.end() && it->second == until) addrToPunished_.erase(it);
  return false;
}

void PutForwarder::Punish(const std::string& host) {
  const mconc::TimePoint until = clock_->Now() + errorRatePunishment_.chrono();
  std::unique_lock lock(addrToPunishedLock_);
  addrToPunished_[host] = until;
}

void PutForwarder::forward(const std::string& ns, const std::string& key) {
  const mlog::Logger logger = logger_.With(mlog::String("namespace", ns), mlog::String("key", key));
  std::vector<const std::string*> targets;
  for (const std::string& n : {ns, std::string()}) {
    auto it = namespaceToAddrs_.find(n);
    if (it == namespaceToAddrs_.end()) continue;
    for (const std::string& host : it->second) targets.push_back(&host);
  }
  for (const std::string* host : targets) {
    if (Punished(*host)) continue;
    auto file = cache_->Open(ns, key);
    if (!file) {
      if (!merrors::Is(file.error(), merrors::ErrNotExist)) {
        logger.Error("error opening cache file", mlog::Err(file.error()));
      }
      return;
    }
    uint64_t blob_hash = 0;
    if (auto bh = (*file)->BlobHash()) {
      blob_hash = *bh;
    } else {
      logger.Warn("could not obtain blob hash");
    }
    pb::Conn& conn = *addrToConn_.at(*host);
    const merrors::Error err = PutEntry(conn, *clock_, **file, ns, key, blob_hash, [&](size_t n) {
      metricBytes_->Add(static_cast<double>(n));
    });
    if (merrors::Is(err, pb::ErrSuperceded)) {
      metricSupercededs_->Add(1);
    } else if (err) {
      if (!addrToErrorRateLimiter_.at(*host)->Allow()) Punish(*host);
      metricErrors_->Add(1);
      logger.Warn("error forwarding", mlog::String("destination", conn.Addr()), mlog::Err(err));
      conn.Close();
    }
    (*file)->Close();
    metricPuts_->Add(1);
  }
}

}  // namespace vellicor::pbservice
