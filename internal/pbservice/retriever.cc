#include "internal/pbservice/retriever.h"

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "pkg/i15n/i15n.h"
#include "pkg/mconc/spawn.h"
#include "pkg/mconc/select.h"
#include "pkg/mconc/waitgroup.h"
#include "pkg/mfmt/quote.h"
#include "pkg/mjson/writer.h"
#include "pkg/mtime/jitter.h"

namespace vellicor::pbservice {
namespace {

constexpr int64_t kDefaultConcurrency = 100;
constexpr int64_t kDefaultPageSize = 1000;
constexpr mconc::Duration kDefaultRequestTimeout = std::chrono::seconds(60);
constexpr mconc::Duration kFirstPassLimit = std::chrono::seconds(60);
constexpr size_t kCopyBuffer = 64 * 1024;

}  // namespace

std::string RetrieverRecordKey(std::string_view host, std::string_view ns) {
  return "item_retriever:" + mfmt::Quote(host) + ":" + mfmt::Quote(ns);
}

ItemRetriever::ItemRetriever(ItemRetrieverConfig config)
    : instrm_(std::move(config.Instrm)),
      logger_(instrm_->Logger().With(mlog::String("component", "item retriever"))),
      cache_(std::move(config.Cache)),
      endpoints_(std::move(config.Endpoints)),
      agent_cfg_(std::move(config.AgentCfg)),
      request_timeout_(config.RequestTimeout),
      list_namespaces_count_(config.ListNamespacesCount),
      keys_since_count_(config.KeysSinceCount),
      callback_(std::move(config.Callback)),
      pull_delay_(config.PullDelay),
      clock_(config.Clock ? config.Clock : &mconc::RealClock()) {
  metric_list_namespaces_ = instrm_->Counter("protobuf", "retriever_list_namespaces");
  metric_keys_since_ = instrm_->Counter("protobuf", "retriever_keys_since");
  metric_gets_ = instrm_->Counter("protobuf", "retriever_items");
  metric_bytes_ = instrm_->Counter("protobuf", "retriever_bytes");
  metric_supercededs_ = instrm_->Counter("protobuf", "retriever_supercededs");
  metric_errors_ = instrm_->Counter("protobuf", "retriever_errors");
}

std::unique_ptr<ItemRetriever> NewItemRetriever(ItemRetrieverConfig config) {
  return std::make_unique<ItemRetriever>(std::move(config));
}

merrors::Error ItemRetriever::Init() {
  for (const std::string& text : endpoints_) {
    auto e = parseProtobufEndpoint(text);
    if (!e) {
      logger_.Error("skipping endpoint", mlog::String("endpoint", text), mlog::Err(e.error()));
      continue;
    }
    if (!addr_to_conn_.contains(e->host)) addr_to_conn_[e->host] = NewReplicationConn(e->host, e->tls);
    addr_to_namespaces_[e->host].push_back(e->namespace_);
  }
  interval_ = agent_cfg_->ProtobufRetrieveItemsInterval;
  concurrency_ = agent_cfg_->ProtobufRetrieveItemsConcurrency;
  if (concurrency_ == 0) concurrency_ = kDefaultConcurrency;
  if (concurrency_ < 0) concurrency_ = 1;
  if (request_timeout_.Nanoseconds() <= 0) request_timeout_ = kDefaultRequestTimeout;
  if (list_namespaces_count_ <= 0) list_namespaces_count_ = kDefaultPageSize;
  if (keys_since_count_ <= 0) keys_since_count_ = kDefaultPageSize;
  addr_namespace_key_timestamp_chan_ = mconc::Chan<WorkItem>(static_cast<size_t>(2 * concurrency_));
  return {};
}

void ItemRetriever::CloseConnections() {
  for (auto& [addr, conn] : addr_to_conn_) conn->Close();
}

bool ItemRetriever::Wait(mconc::Duration d) {
  return mconc::Select(mconc::On(stop_), mconc::After(*clock_, d)) == 1;
}

void ItemRetriever::RunTasks(const std::function<void()>& pass, bool drain) {
  mconc::WaitGroup items;
  for (int64_t i = 0; i < concurrency_; ++i) {
    items.Add(1);
    mconc::Spawn([this, &items] {
      for (;;) {
        std::optional<WorkItem> item;
        if (mconc::Select(mconc::On(stop_), mconc::Recv(addr_namespace_key_timestamp_chan_, item)) ==
                0 ||
            !item) {
          break;
        }
        retrieve(item->addr, item->ns, item->keyTimestamp.Key, item->keyTimestamp.Timestamp);
      }
      items.Done();
    });
  }
  pass();
  if (drain) addr_namespace_key_timestamp_chan_.Close();
  items.Wait();
}

merrors::Error ItemRetriever::Run(rollcall::SignalChan signals) {
  stop_ = mconc::Event();
  mconc::WaitGroup pass_task;
  pass_task.Add(1);
  mconc::Spawn([this, &pass_task] {
    RunTasks(
        [this] {
          bool go_on = interval_ > kFirstPassLimit ? Wait(mtime::Jitter(kFirstPassLimit))
                                                   : Wait(mtime::Jitter(interval_));
          while (go_on) {
            retrievalPass();
            go_on = Wait(mtime::Jitter(interval_));
          }
        },
        false);
    pass_task.Done();
  });
  signals.Recv();
  stop_.Set();
  pass_task.Wait();
  return {};
}

merrors::Error ItemRetriever::RunOnce(rollcall::SignalChan) {
  stop_ = mconc::Event();
  RunTasks([this] { retrievalPass(); }, true);
  stop_.Set();
  return {};
}

void ItemRetriever::Report(const std::string& addr, const std::string& ns, const std::string& key,
                           mconc::TimePoint timestamp, bool superceded, int64_t item_bytes,
                           const merrors::Error& err) {
  if (callback_) callback_(addr, ns, key, timestamp, superceded, item_bytes, err);
}

void ItemRetriever::retrievalPass() {
  for (const auto& [addr, namespaces] : addr_to_namespaces_) {
    for (const std::string& ns : namespaces) {
      if (!ns.empty()) {
        if (stop_.IsSet()) return;
        retrievalPassFor(addr, ns);
        continue;
      }
      std::string marker;
      for (;;) {
        if (stop_.IsSet()) return;
        auto [ctx, cancel] =
            mctx::WithTimeout(mctx::Context::Background(), request_timeout_, *clock_);
        auto page = addr_to_conn_.at(addr)->ListNamespaces(
            ctx, marker, static_cast<uint32_t>(list_namespaces_count_));
        cancel();
        metric_list_namespaces_->Add(1);
        if (!page) {
          metric_errors_->Add(1);
          logger_.Error("unable to list namespaces", mlog::String("addr", addr),
                        mlog::Err(page.error()));
          Report(addr, "", "", kRetrieverZeroTime, false, 0, page.error());
          break;
        }
        if (page->empty()) break;
        for (const std::string& name : *page) {
          if (stop_.IsSet()) return;
          retrievalPassFor(addr, name);
        }
        marker = page->back();
      }
    }
  }
}

void ItemRetriever::retrievalPassFor(const std::string& addr, const std::string& ns) {
  const std::string record_key = RetrieverRecordKey(addr, ns);
  pb::KeyTimestamp point{"", kRetrieverZeroTime};
  auto& known = addr_to_namespace_to_last_key_timestamp_[addr];
  if (auto it = known.find(ns); it != known.end()) {
    point = it->second;
  } else if (auto stored = cache_->Meta(record_key)) {
    try {
      const nlohmann::json j = nlohmann::json::parse(*stored);
      point.Key = j.at("Key").get<std::string>();
      point.Timestamp =
          mconc::TimePoint(std::chrono::nanoseconds(j.at("Timestamp").get<int64_t>()));
    } catch (const nlohmann::json::exception& e) {
      point = {"", kRetrieverZeroTime};
      metric_errors_->Add(1);
      logger_.Error("unable to retrieve MetaJSON", mlog::String("key", record_key),
                    mlog::Err(merrors::New(e.what())));
    }
  } else if (!merrors::Is(stored.error(), merrors::ErrNotExist)) {
    metric_errors_->Add(1);
    logger_.Error("unable to retrieve MetaJSON", mlog::String("key", record_key),
                  mlog::Err(stored.error()));
  }

  pb::Conn& conn = *addr_to_conn_.at(addr);
  while (!stop_.IsSet()) {
    auto [ctx, cancel] = mctx::WithTimeout(mctx::Context::Background(), request_timeout_, *clock_);
    auto page =
        conn.KeysSince(ctx, ns, point.Key, point.Timestamp, static_cast<uint32_t>(keys_since_count_));
    cancel();
    metric_keys_since_->Add(1);
    if (!page) {
      metric_errors_->Add(1);
      logger_.Error("unable to request new keys since", mlog::String("addr", addr),
                    mlog::String("namespace", ns), mlog::Time("timestamp", point.Timestamp),
                    mlog::Err(page.error()));
      Report(addr, "", "", kRetrieverZeroTime, false, 0, page.error());
      break;
    }
    if (page->empty()) break;
    bool stopped = false;
    for (pb::KeyTimestamp& kt : *page) {
      WorkItem item{addr, ns, kt};
      if (mconc::Select(mconc::Send(addr_namespace_key_timestamp_chan_, item), mconc::On(stop_)) == 1) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    point = page->back();
  }

  known[ns] = point;
  mjson::Writer w;
  w.BeginObject()
      .Key("Key")
      .String(point.Key)
      .Key("Timestamp")
      .Int(point.Timestamp.time_since_epoch().count())
      .EndObject();
  if (merrors::Error err = cache_->SetMeta(record_key, w.Take())) {
    metric_errors_->Add(1);
    logger_.Error("unable to save MetaJSON", mlog::String("key", record_key), mlog::Err(err));
  }
}

void ItemRetriever::retrieve(const std::string& addr, const std::string& ns, const std::string& key,
                             mconc::TimePoint remote) {
  if (pull_delay_.Nanoseconds() > 0) Wait(pull_delay_);
  if (auto local = cache_->OpenWithoutUpdatingAccessTime(ns, key)) {
    const bool superceded = (*local)->Creation().ToTimePoint() >= remote;
    (*local)->Close();
    if (superceded) {
      metric_supercededs_->Add(1);
      Report(addr, ns, key, remote, true, 0, {});
      return;
    }
  } else if (!merrors::Is(local.error(), merrors::ErrNotExist)) {
    metric_errors_->Add(1);
    logger_.Error("unexpected error while querying local cache database",
                  mlog::String("namespace", ns), mlog::String("key", key),
                  mlog::Err(local.error()));
  }

  // The request time-out bounds the get's reply; after that, the copy may go on as long as
  // bytes keep coming.
  StallGuard guard(*clock_, request_timeout_, kStallLimit);
  auto got = addr_to_conn_.at(addr)->Get(guard.ctx(), ns, key);
  metric_gets_->Add(1);
  if (!got) {
    const merrors::Error err = guard.Explain(got.error());
    metric_errors_->Add(1);
    logger_.Error("error retrieving content for mirroring", mlog::String("addr", addr),
                  mlog::String("namespace", ns), mlog::String("key", key), mlog::Err(err));
    Report(addr, ns, key, remote, false, 0, err);
    return;
  }
  guard.Touch();
  const int64_t size = static_cast<int64_t>(got->size);
  auto fields = [&](std::vector<mlog::Field> more) {
    std::vector<mlog::Field> f{mlog::String("addr", addr), mlog::String("namespace", ns),
                               mlog::String("key", key), mlog::Int("size", size)};
    for (auto& m : more) f.push_back(std::move(m));
    return f;
  };
  auto file = cache_->Create(ns, key,
                             {.creation = mtime::Time::FromTimePoint(remote),
                              .expiration = mtime::Time(),
                              .retention = 0,
                              .rank = 0,
                              .size = size,
                              .blob_hash = got->blob_hash},
                             nullptr, nullptr);
  if (!file) {
    metric_errors_->Add(1);
    got->body->Close();
    logger_.LogFields(mlog::Level::kError, "error creating new local item for mirroring",
                      fields({mlog::Err(file.error())}));
    Report(addr, ns, key, remote, false, 0, file.error());
    return;
  }

  int64_t copied = 0;
  merrors::Error copy_err;
  std::string buf(kCopyBuffer, '\0');
  const std::span<uint8_t> span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  for (;;) {
    auto n = got->body->Read(span);
    if (!n) {
      if (!merrors::Is(n.error(), merrors::ErrEOF)) copy_err = guard.Explain(n.error());
      break;
    }
    guard.Touch();
    auto w = (*file)->Write(span.first(*n));
    if (!w) {
      copy_err = w.error();
      break;
    }
    copied += static_cast<int64_t>(*w);
  }
  metric_bytes_->Add(static_cast<double>(copied));
  if (copy_err) {
    metric_errors_->Add(1);
    got->body->Close();
    // Nothing of a copy that broke off is kept, even when its bytes happen to add up.
    (*file)->Abandon();
    logger_.LogFields(mlog::Level::kError, "error copying content for mirroring",
                      fields({mlog::Err(copy_err)}));
    Report(addr, ns, key, remote, false, copied, copy_err);
    return;
  }
  got->body->Close();
  if (merrors::Error err = (*file)->Close()) {
    metric_errors_->Add(1);
    logger_.LogFields(mlog::Level::kError,
                      "error with final close while copying content for mirroring",
                      fields({mlog::Err(err)}));
    Report(addr, ns, key, remote, false, copied, err);
    return;
  }
  if (copied == size) {
    Report(addr, ns, key, remote, false, copied, {});
    return;
  }
  metric_errors_->Add(1);
  logger_.LogFields(mlog::Level::kError,
                    "error with final size while copying content for mirroring",
                    fields({mlog::Int("written_size", copied)}));
  Report(addr, ns, key, remote, false, copied,
         merrors::Errorf("error with final size while copying namespace {} key {} for mirroring "
                         "with host {}: {} != {}",
                         mfmt::Quote(ns), mfmt::Quote(key), mfmt::Quote(addr), copied, size));
}

}  // namespace vellicor::pbservice
