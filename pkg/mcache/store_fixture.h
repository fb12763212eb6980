// A store over a temporary directory for the tests of listings, asset records and eviction:
// entries are put with chosen times, retention and rank, and records can be read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fenwix/bucket.h"
#include "fenwix/tx.h"
#include "pkg/mcache/cache.h"
#include "pkg/mcache/keys.h"
#include "pkg/mcache/test_util.h"

namespace vellicor::mcache::testutil {

struct EntrySpec {
  int64_t creation_ns = 0;    // 0: one second after the previous put
  int64_t expiration_ns = 0;  // 0: never
  uint8_t retention = 0;
  uint8_t rank = 0;
};

class StoreFixture : public ::testing::Test {
 protected:
  // Batches are committed by CommitPending (or Cleanup), so that many puts share one
  // transaction; eviction thresholds are off unless a test sets them.
  Config MakeConfig() {
    Config c;
    c.Instrm = instrm_;
    c.OrgID = "org";
    c.Dir = dir_.path();
    c.DirSplit = 2;
    c.MaxPending = 1000000;
    c.MinFreeBytes = -1;
    c.EvictUntilFreeBytes = -1;
    c.Clock = &clock_;
    return c;
  }

  Cache& Start(Config c, Ops ops = {}) {
    auto r = Cache::New(std::move(c), std::move(ops));
    EXPECT_TRUE(r) << r.error().Text();
    cache_ = std::move(*r);
    // Each eviction is a transaction of its own; tests need no crash safety.
    cache_->db().NoSync = true;
    return *cache_;
  }
  Cache& Start() { return Start(MakeConfig()); }

  merrors::Error Put(std::string_view ns, std::string_view key, std::string_view content,
                     EntrySpec s = {}) {
    const int64_t creation = s.creation_ns != 0 ? s.creation_ns : (1700000000 + ++seq_) * kSec;
    const mtime::Time expiration = s.expiration_ns != 0 ? mtime::Time::FromUnix(0, s.expiration_ns)
                                                        : mtime::Time::FromUnix(0, 0);
    auto f = cache_->Create(ns, key, mtime::Time::FromUnix(0, creation), expiration, s.retention,
                            s.rank, static_cast<int64_t>(content.size()), nullptr, {}, 0);
    if (!f) return f.error();
    if (!content.empty()) {
      if (auto n = (*f)->Write(Bytes(content)); !n) return n.error();
    }
    return (*f)->Close();
  }

  // Puts, commits and moves the clock on, so that every entry gets its own access time.
  void MustPut(std::string_view ns, std::string_view key, std::string_view content,
               EntrySpec s = {}) {
    ASSERT_FALSE(Put(ns, key, content, s)) << ns << " " << key;
  }

  int64_t MetaCounter(std::string_view key) {
    int64_t v = 0;
    cache_->db().View([&](fenwix::Tx& tx) -> merrors::Error {
      v = *cache_->FenwixGetMetaInt64(tx, key);
      return {};
    });
    return v;
  }

  bool Tracked(std::string_view ns, std::string_view key) {
    auto r = cache_->FenwixEntry(ns, key);
    EXPECT_TRUE(r) << r.error().Text();
    return r && r->has_value();
  }

  static constexpr int64_t kSec = 1000000000;

  TempDir dir_;
  Lines lines_;
  std::shared_ptr<i15n::I15N> instrm_ = i15n::New("test", lines_.Logger(), "test", "", {});
  mconc::FakeClock clock_;
  std::unique_ptr<Cache> cache_;
  int64_t seq_ = 0;
};

}  // namespace vellicor::mcache::testutil
