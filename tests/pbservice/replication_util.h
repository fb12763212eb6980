// Helpers of the replication tests: entries with known bytes, creation times and blob hashes,
// the replies of a push or pull, and an in-memory destination server.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/mcache/cache.h"
#include "pkg/mconc/clock.h"
#include "pkg/mconc/event.h"
#include "pkg/pb/conn.h"
#include "tests/pbfake/fake_server.h"
#include "tests/pbservice/fixture.h"

namespace vellicor::pbservicetest {

// Bytes that differ from piece to piece, so that a misplaced piece shows.
std::string Pattern(size_t n);

// The creation time every stored test entry has unless it says otherwise.
inline const mtime::Time kItemCreation = mtime::Time::FromUnix(1700000000, 123456789);

struct Item {
  std::string ns;
  std::string key;
  std::string value;
  uint64_t blob_hash = 0;
  mtime::Time creation = kItemCreation;
};

// Stores the item as a committed entry (the store commits at once in the fixtures).
void StoreItem(mcache::Cache& cache, const Item& item);
// `to` holds the item with the same bytes, creation time and blob hash as `from`.
void ExpectSameEntry(mcache::Cache& from, mcache::Cache& to, const Item& item);
// The stored bytes, or "open: <error>".
std::string Content(mcache::Cache& cache, const std::string& ns, const std::string& key);

// One reply of a push or pull as the client reports it.
struct Reply {
  std::string detail;
  merrors::Error err;
};
std::vector<Reply> CollectPush(pb::Conn& client, const std::string& destination);
std::vector<Reply> CollectPull(pb::Conn& client, const std::vector<std::string>& endpoints);
// A push or pull through a client of `f`.
std::vector<Reply> Push(Fixture& f, const std::string& destination);
std::vector<Reply> Pull(Fixture& f, const std::vector<std::string>& endpoints);

// Waits (bounded, real time) for the event.
bool AwaitEvent(const mconc::Event& ev);

// A scripted in-memory cache server.
struct MemoryServer {
  std::unique_ptr<pbfake::MemoryCache> cache;
  std::unique_ptr<pbfake::FakeServer> server;
};
MemoryServer StartMemoryServer();

// A remote that lists one key, "k" of the namespace asked for, and answers its get as `get` says
// (the get's segment id given); nullptr when it did not start.
std::unique_ptr<pbfake::FakeServer> OneKeyRemote(
    std::function<void(pbfake::Session&, uint32_t id)> get);
// A one-key remote whose get sends the first 64 KiB piece of a `size`-byte value, then nothing.
std::unique_ptr<pbfake::FakeServer> StalledValueRemote(int64_t size);

// A push under way with one worker and one stored entry, ns/k of 5 bytes, whose put the
// destination took and never answers; the source's clock, a fake one, has not moved. Start
// returns once the destination holds the probe and the put. The push runs on a task of its own;
// the destructor waits for it, dropping the destination's connections if it goes on.
class StalledPush {
 public:
  StalledPush() = default;
  ~StalledPush();
  StalledPush(const StalledPush&) = delete;
  StalledPush& operator=(const StalledPush&) = delete;

  // False (with the failure reported) when a server did not start or the put never came.
  bool Start();
  // Set when the push has ended; replies() then holds every reply.
  const mconc::Event& done() const { return done_; }
  const std::vector<Reply>& replies() const { return replies_; }

  MemoryServer dest;
  mconc::FakeClock clock;
  std::unique_ptr<Fixture> src;

 private:
  std::unique_ptr<pb::Conn> client_;
  std::vector<Reply> replies_;
  mconc::Event done_;
  bool running_ = false;
};

// Holds every local open (without access time) until the test lets it go, so that the test
// moves the clock between two items of a push or pull.
class GatedStore : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;

  merrors::Result<std::unique_ptr<mcache::File>> OpenWithoutUpdatingAccessTime(
      std::string_view ns, std::string_view key) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0; });
    --released_;
    --waiting_;
    lock.unlock();
    return ForwardingCache::OpenWithoutUpdatingAccessTime(ns, key);
  }
  // Waits (bounded) until an open waits that has not been let go yet.
  bool AwaitWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > released_; });
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int released_ = 0;
};

}  // namespace vellicor::pbservicetest
