// A writer's space is reserved a step ahead of the bytes that have arrived, never its whole
// declared size: a client that declares much and sends little cannot take the disk or make the
// store evict what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/i15n/i15n.h"
#include "pkg/mcache/store_fixture.h"
#include "rollcall/signal.h"

namespace vellicor::mcache {
namespace {

using merrors::Error;

constexpr int64_t kMiB = 1 << 20;

// A volume of `total` bytes under the store: committed files count with their length, writers'
// files with what was reserved or written in them, whichever is more. A reservation that would
// not fit fails as a full disk does.
class SmallVolume {
 public:
  explicit SmallVolume(int64_t total) : total_(total) {}

  void Install(Ops& ops, const std::string& dir) {
    dir_ = dir;
    ops.Preallocate = [this](UnderlyingFile& f, int64_t size) -> Error {
      std::lock_guard lock(mu_);
      const int64_t others = UsedLocked() - Held(f.Name());
      if (others + size > total_) return merrors::SysError("fallocate", f.Name(), ENOSPC);
      reserved_[f.Name()] = std::max(reserved_[f.Name()], size);
      return WithPlatformOps({}).Preallocate(f, size);
    };
    ops.DiskUsage = [this](const std::string&) -> merrors::Result<DiskUsageStats> {
      std::lock_guard lock(mu_);
      const int64_t used = UsedLocked();
      return DiskUsageStats{static_cast<uint64_t>(total_), static_cast<uint64_t>(total_ - used),
                            static_cast<uint64_t>(used)};
    };
  }

  // The most reserved in the file at `path`.
  int64_t Reserved(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = reserved_.find(path);
    return it == reserved_.end() ? 0 : it->second;
  }

 private:
  int64_t Held(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const int64_t length = ec ? 0 : static_cast<int64_t>(size);
    auto it = reserved_.find(path);
    return std::max(length, it == reserved_.end() ? 0 : it->second);
  }
  int64_t UsedLocked() {
    for (auto it = reserved_.begin(); it != reserved_.end();) {
      it = std::filesystem::exists(it->first) ? std::next(it) : reserved_.erase(it);
    }
    int64_t used = 0;
    for (const std::string& path : testutil::FilesUnder(dir_)) used += Held(path);
    return used;
  }

  const int64_t total_;
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, int64_t> reserved_;
};

class ReserveTest : public testutil::StoreFixture {
 protected:
  std::vector<std::string> WriterFiles() {
    std::vector<std::string> out;
    for (const std::string& path : testutil::FilesUnder(cache_->layout().LayerDir(kPendingLayer))) {
      const std::string name = path.substr(path.find_last_of('/') + 1);
      if (name.starts_with(".") && name != kMovesFileName) out.push_back(path);
    }
    return out;
  }
};

// On a 256 MiB volume holding 150 committed 1 MiB entries, three writers declare 100 MiB each,
// send 64 KiB and then nothing: each holds its bytes and one step, no eviction is asked for, and
// every committed entry stays. Reserving the declared sizes whole would have filled the volume
// and had the store evict everything it holds.
TEST_F(ReserveTest, StalledPutsHoldTheirBytesAndOneStepAndEvictNothing) {
  SmallVolume volume(256 * kMiB);
  Ops ops;
  volume.Install(ops, dir_.path());
  Config config = MakeConfig();
  config.MaxPending = 100;
  // The store's default eviction settings: a pass when less than 1 GiB is free, which this
  // volume always is; only writers' requests start one here, as the clock never moves.
  config.MinFreeBytes = 1073741824;
  config.EvictUntilFreeBytes = 5368709120;
  Cache& cache = Start(config, ops);
  ASSERT_TRUE(cache.preallocation_enabled());
  rollcall::SignalChan signals(1);
  std::thread loop([&] { cache.Run(signals); });
  const std::string mib(kMiB, 'e');
  for (int i = 0; i < 150; ++i) MustPut("ns", fmt::format("e{}", i), mib);
  cache.CommitPending();

  std::vector<std::unique_ptr<File>> stalled;
  const std::string piece(64 * 1024, 's');
  for (int i = 0; i < 3; ++i) {
    auto f =
        cache.Create("ns", fmt::format("stalled{}", i), mtime::Time::FromUnix(1800000000, i + 1),
                     mtime::Time(), 0, 0, 100 * kMiB, nullptr, {}, 0);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Write(testutil::Bytes(piece)));
    stalled.push_back(std::move(*f));
  }
  const auto files = WriterFiles();
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& path : files) {
    EXPECT_LE(volume.Reserved(path), static_cast<int64_t>(piece.size()) + Cache::kReserveStep)
        << path;
  }
  EXPECT_FALSE(cache.evict_chan().TryRecv());
  for (auto& f : stalled) f->Abandon();
  signals.Close();
  loop.join();
  for (int i = 0; i < 150; ++i) EXPECT_TRUE(Tracked("ns", fmt::format("e{}", i))) << i;
  EXPECT_EQ(cache.eviction_metrics().FilesEvicted->Read(), 0);
  EXPECT_EQ(lines_.All().find("not enough found to evict!"), std::string::npos);
  EXPECT_TRUE(WriterFiles().empty());
}

// The reservation follows the bytes as they arrive, a step ahead and never past the declared
// size, whether the size came with the create or later; the stored file holds exactly the bytes
// written.
TEST_F(ReserveTest, ReservationRunsOneStepAheadOfTheWrites) {
  struct Case {
    const char* name;
    bool size_later;  // created with an unknown size, told before the first write
  };
  const Case cases[] = {{"size at create", false}, {"size set later", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.reset();
    SmallVolume volume(int64_t{1} << 40);
    Ops ops;
    Config config = MakeConfig();
    config.Dir = dir_.path() + "/" + c.name;
    volume.Install(ops, config.Dir);
    Cache& cache = Start(config, ops);
    constexpr int64_t kSize = 20 * kMiB + 12345;
    auto f = cache.Create("ns", c.name, mtime::Time::FromUnix(1800000000, 0), mtime::Time(), 0, 0,
                          c.size_later ? -1 : kSize, nullptr, {}, 0);
    ASSERT_TRUE(f) << f.error().Text();
    if (c.size_later) {
      ASSERT_FALSE((*f)->SetExpectedSize(kSize));
    }
    const auto files = WriterFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(volume.Reserved(files[0]), Cache::kReserveStep);
    const std::string piece(300000, 'p');
    int64_t written = 0;
    while (written < kSize) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(piece.size(), kSize - written));
      ASSERT_TRUE((*f)->Write(testutil::Bytes(std::string_view(piece).substr(0, n))));
      written += static_cast<int64_t>(n);
      const int64_t reserved = volume.Reserved(files[0]);
      ASSERT_GE(reserved, written);
      ASSERT_LE(reserved, std::min(kSize, written + Cache::kReserveStep));
    }
    EXPECT_EQ(volume.Reserved(files[0]), kSize);
    ASSERT_FALSE((*f)->Close());
    cache.CommitPending();
    auto r = cache.OpenWithoutUpdatingAccessTime("ns", c.name);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->ExpectedSize(), kSize);
  }
}

}  // namespace
}  // namespace vellicor::mcache
