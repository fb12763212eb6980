/*
 * Sets up and checks what a push or pull between cache servers leaves behind. Tests store an item
 * at one end, run the copy through a client that gathers its replies, then compare both ends byte
 * for byte and record for record. Scripted remotes stand in for the far side when a copy must
 * stall or list a fixed key. StalledPush combines these into a push held open on its own task.
 */
#include "tests/pbservice/replication_util.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/mconc/spawn.h"
#include "pkg/mio/read_all.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/crc32.h"

namespace vellicor::pbservicetest {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The product's low byte repeats every 256 bytes, so the shift adds the number of the 64 KiB
  // piece: byte 0 is 0, byte 65536 is 1. The pattern recurs after 256 pieces, 16 MiB.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 16));
  return s;
}

// A failed ASSERT returns from this function only; the calling test goes on without the entry. An
// empty value skips the write but is still committed by the close.
void StoreItem(mcache::Cache& cache, const Item& item) {
  auto w = cache.Create(item.ns, item.key, item.creation, mtime::Time(), 0, 0,
                        static_cast<int64_t>(item.value.size()), nullptr, nullptr, item.blob_hash);
  ASSERT_TRUE(w) << w.error().Text();
  if (!item.value.empty()) {
    ASSERT_TRUE((*w)->Write(Bytes(item.value)));
  }
  ASSERT_FALSE((*w)->Close());
}

// Failures come back as text, so a comparison with the expected bytes fails and shows the cause.
std::string Content(mcache::Cache& cache, const std::string& ns, const std::string& key) {
  auto file = cache.OpenWithoutUpdatingAccessTime(ns, key);
  if (!file) return "open: " + file.error().Text();
  auto out = mio::ReadAll(**file);
  (*file)->Close();
  return out ? *out : "read: " + out.error().Text();
}

void ExpectSameEntry(mcache::Cache& from, mcache::Cache& to, const Item& item) {
  SCOPED_TRACE(item.ns + "/" + item.key);
  EXPECT_EQ(Content(to, item.ns, item.key), item.value);
  auto a = from.FenwixEntry(item.ns, item.key);
  auto b = to.FenwixEntry(item.ns, item.key);
  // Two checks: the lookup may fail, or succeed with no record. Either would make the dereferences
  // below invalid.
  ASSERT_TRUE(a && *a) << "source record";
  ASSERT_TRUE(b && *b) << "copied record";
  EXPECT_TRUE((*a)->Creation.Equal((*b)->Creation))
      << (*a)->Creation.String() << " vs " << (*b)->Creation.String();
  EXPECT_EQ((*a)->BlobHash, (*b)->BlobHash);
  EXPECT_EQ((*b)->Size, static_cast<int64_t>(item.value.size()));
}

// The callback appends to a local without a lock, so it relies on Push making its calls one at a
// time and before it returns.
std::vector<Reply> CollectPush(pb::Conn& client, const std::string& destination) {
  std::vector<Reply> out;
  client.Push(mctx::Context::Background(), destination,
              [&](const std::string& detail, merrors::Error err) {
                out.push_back({detail, std::move(err)});
              });
  return out;
}

std::vector<Reply> CollectPull(pb::Conn& client, const std::vector<std::string>& endpoints) {
  std::vector<Reply> out;
  client.Pull(mctx::Context::Background(), endpoints,
              [&](const std::string& detail, merrors::Error err) {
                out.push_back({detail, std::move(err)});
              });
  return out;
}

std::vector<Reply> Push(Fixture& f, const std::string& destination) {
  auto client = f.Client();
  return CollectPush(*client, destination);
}

std::vector<Reply> Pull(Fixture& f, const std::vector<std::string>& endpoints) {
  auto client = f.Client();
  return CollectPull(*client, endpoints);
}

bool AwaitEvent(const mconc::Event& ev) { return ev.WaitFor(std::chrono::seconds(20)); }

// The cache comes first because it supplies the server's handler, and learns its server only after
// the start. On failure `server` stays null, which callers must check.
MemoryServer StartMemoryServer() {
  MemoryServer m;
  m.cache = std::make_unique<pbfake::MemoryCache>();
  auto server = pbfake::FakeServer::Start({}, m.cache->AsHandler());
  EXPECT_TRUE(server) << server.error().Text();
  if (!server) return m;
  m.server = std::move(*server);
  m.cache->set_server(m.server.get());
  return m;
}

std::unique_ptr<pbfake::FakeServer> OneKeyRemote(
    std::function<void(pbfake::Session&, uint32_t id)> get) {
  auto server = pbfake::FakeServer::Start({}, [get](pbfake::Session& s, const Rpc::Segment& seg) {
    if (seg.payload().Is<CacheServer::KeysSinceRequest>()) {
      CacheServer::KeysSinceRequest req;
      seg.payload().UnpackTo(&req);
      CacheServer::KeysSinceResponse resp;
      // Only the first request, with an empty marker, gets the key. The next gets an empty page,
      // which ends the listing.
      if (req.marker().empty()) {
        resp.add_keys("k");
        resp.add_timestampnses(1700000000000000000LL);
      }
      s.Send(seg.id(), resp);
    } else if (seg.payload().Is<CacheServer::GetRequest>()) {
      get(s, seg.id());
    }
  });
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// `size` must exceed 65536 to stall: with 100000, 34464 bytes never come. The checksum matches the
// piece sent.
std::unique_ptr<pbfake::FakeServer> StalledValueRemote(int64_t size) {
  return OneKeyRemote([size](pbfake::Session& s, uint32_t id) {
    CacheServer::GetResponse resp;
    resp.set_size(size);
    resp.set_value(std::string(65536, 'x'));
    resp.set_checksum(pb::Crc32(resp.value()));
    s.Send(id, resp, true);
  });
}

bool StalledPush::Start() {
  dest = StartMemoryServer();
  if (!dest.server) return false;
  dest.cache->Ignore("CacheServer.PutRequest");
  src =
      MustStart({.clock = &clock, .service = [](pbservice::Config& c) { c.PushWorkerCount = 1; }});
  if (!src) return false;
  StoreItem(src->cache(), {"ns", "k", "value", 1});
  client_ = src->Client();
  // Set only once the task is certain to start; after an earlier return the destructor would
  // otherwise wait for an event nobody sets.
  running_ = true;
  mconc::Spawn([this] {
    replies_ = CollectPush(*client_, dest.server->Addr());
    // Set last, so whoever sees the event finds the replies complete.
    done_.Set();
  });
  // The probe, then the put.
  const bool put = dest.server->AwaitReceived(2);
  EXPECT_TRUE(put) << "the destination never got the put";
  return put;
}

// Waits up to 20 seconds, drops the connections to make the push fail, then waits up to 20 more.
StalledPush::~StalledPush() {
  if (!running_) return;
  if (AwaitEvent(done_)) return;
  dest.server->DropAll();
  if (AwaitEvent(done_)) return;
  // The task still uses this object: going on would free what it touches.
  ADD_FAILURE() << "the push outlived its destination's connections";
  std::abort();
}

}  // namespace vellicor::pbservicetest
