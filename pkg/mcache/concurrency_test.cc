// Puts, deletes, gets and batch commits of the same few keys from several threads: a get after
// a put's close reads that put's bytes or a newer put's, never an older one's, and every handle
// serves the bytes of the version whose blob hash it reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/mcache/cache.h"
#include "pkg/mcache/test_util.h"

namespace vellicor::mcache {
namespace {

using testutil::Bytes;

constexpr int kKeys = 3;
constexpr int kPutters = 4;
constexpr int kPutsEach = 150;
using testutil::kBaseSec;

// Version `v` of a key: its number first, then filler, `size` bytes in all.
std::string Content(int64_t v) {
  std::string s = fmt::format("v{:010d}:", v);
  s.resize(static_cast<size_t>(16 + v % 700), static_cast<char>('a' + v % 26));
  return s;
}

int64_t VersionOf(const std::string& content) {
  if (content.size() < 12 || content[0] != 'v') return -1;
  const int64_t v = std::stoll(content.substr(1, 10));
  return Content(v) == content ? v : -1;
}

TEST(CacheConcurrencyTest, AcknowledgedPutsReadBackTheirOwnOrNewerBytes) {
  for (int64_t max_pending : {0, 8}) {
    SCOPED_TRACE(max_pending);
    testutil::TempDir dir;
    testutil::Lines lines;
    mconc::FakeClock clock;
    Config c;
    c.Instrm = i15n::New("test", lines.Logger(), "test", "", {});
    c.OrgID = "org";
    c.Dir = dir.path();
    c.MaxPending = max_pending;
    c.MinFreeBytes = -1;
    c.EvictUntilFreeBytes = -1;
    c.Clock = &clock;
    auto made = Cache::New(c);
    ASSERT_TRUE(made) << made.error().Text();
    Cache& cache = **made;
    cache.db().NoSync = true;

    std::atomic<int64_t> next_version{1};
    // Per key: raised once as a delete begins and once as it ends, so odd while one runs.
    std::atomic<uint64_t> deletes[kKeys] = {};
    std::atomic<int> putters_left{kPutters};
    std::atomic<int> violations{0}, reads{0};
    auto key_name = [](int k) { return "k" + std::to_string(k); };

    // Reads the key; -2 for a miss, -1 for bytes of no version or not of the reported hash.
    auto read = [&](int k) -> int64_t {
      auto f = cache.Open("ns", key_name(k));
      if (!f) return merrors::Is(f.error(), merrors::ErrNotExist) ? -2 : -1;
      auto content = testutil::ReadAll(**f);
      auto hash = (*f)->BlobHash();
      (*f)->Close();
      ++reads;
      if (!content || !hash || *hash != ModifiedXXH64(*content)) return -1;
      return VersionOf(*content);
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < kPutters; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPutsEach; ++i) {
          const int k = (p + i) % kKeys;
          const uint64_t deletes_before = deletes[k].load();
          const int64_t v = next_version.fetch_add(1);
          const std::string content = Content(v);
          auto f = cache.Create("ns", key_name(k), mtime::Time::FromUnix(kBaseSec, v),
                                mtime::Time(), 0, 0, static_cast<int64_t>(content.size()), nullptr,
                                {}, ModifiedXXH64(content));
          if (!f) continue;  // refused: a newer version is already recorded
          if (!(*f)->Write(Bytes(content)) || (*f)->Close()) {
            ++violations;
            continue;
          }
          const int64_t seen = read(k);
          // An older version may follow only a delete of the newer ones.
          const bool deleted = deletes_before % 2 == 1 || deletes[k].load() != deletes_before;
          if (seen == -1 || (!deleted && seen < v)) {
            ADD_FAILURE() << "put " << v << " of " << key_name(k) << " read back " << seen
                          << " with MaxPending " << max_pending;
            ++violations;
          }
        }
        --putters_left;
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; putters_left > 0 && i < 100000; ++i) {
        if (read(i % kKeys) == -1) ++violations;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; putters_left > 0 && i < 2000; ++i) {
        const int k = i % kKeys;
        ++deletes[k];
        cache.Delete("ns", key_name(k), 0);
        ++deletes[k];
        std::this_thread::yield();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; putters_left > 0 && i < 100000; ++i) {
        cache.CommitPending();
        std::this_thread::yield();
      }
    });
    for (auto& t : threads) t.join();
    cache.CommitPending();
    EXPECT_EQ(violations.load(), 0) << lines.All().substr(0, 3000);
    EXPECT_GT(reads.load(), 0);
    const auto problems = testutil::TrackingProblems(cache, true);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_FALSE(cache.Cleanup());
  }
}

}  // namespace
}  // namespace vellicor::mcache
