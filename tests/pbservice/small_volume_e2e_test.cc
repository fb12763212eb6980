// vellicor_test_server on a small volume of its own: a 256 MiB tmpfs mounted in a mount
// namespace made for the server, so that a reservation fails as on a full disk. The test reads
// the server's files through /proc/<pid>/root. Skipped where no such namespace can be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/mcache/hasher.h"
#include "pkg/pb/CacheServer/cacheserver.pb.h"
#include "pkg/pb/conn.h"
#include "pkg/pb/crc32.h"
#include "product/product.h"
#include "tests/pbservice/fixture.h"
#include "tests/testchild/child.h"
#include "tests/testchild/served.h"

namespace vellicor::pbservicetest {
namespace {

using namespace std::chrono_literals;
using testchild::Child;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr int64_t kMiB = 1 << 20;

// Mounts a tmpfs of `$2` at `$1` in the new namespace, writes the settings `$3` into the file
// `$4` there and runs the server `$5` on it.
constexpr const char* kMountAndServe =
    "mount -t tmpfs -o size=\"$2\" tmpfs \"$1\" && printf '%s' \"$3\" > \"$1/$4\" && "
    "exec \"$5\" --persist \"$1\" --listen 127.0.0.1:0";

// Whether this process may mount a tmpfs in a mount namespace of its own.
bool CanMountTmpfs(const std::string& dir) {
  if (::geteuid() != 0 || ::access(kUnshare, X_OK) != 0) return false;
  Child probe;
  if (!probe.Start({.args = {kUnshare, "--mount", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh", dir}})) {
    return false;
  }
  const int status = probe.Wait(20s);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The writers' temporary files in the server's pending layer and the bytes each has allocated.
std::vector<std::pair<int64_t, int64_t>> WriterFiles(const std::string& pending) {
  std::vector<std::pair<int64_t, int64_t>> out;  // (length, allocated)
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(pending, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    struct stat st;
    // ".<md5 of the key>.<number>"; the pending layer holds other files of the store's too.
    if (!name.starts_with(".") || name.find('.', 1) == std::string::npos ||
        ::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    out.emplace_back(st.st_size, int64_t{st.st_blocks} * 512);
  }
  return out;
}

// On a 256 MiB volume holding 150 committed 1 MiB entries, three clients each declare a put of
// 100 MiB, send 64 KiB and then nothing. Each of their files holds its bytes and at most one
// reservation step, no committed entry is evicted for them, and the server goes on storing
// puts that fit; a put declaring more than the volume holds is refused at once.
TEST(TestServerSmallVolumeE2E, StalledPutsDeclaringMuchEvictNoCommittedEntry) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string volume = dir.path() + "/volume";
  std::filesystem::create_directories(volume);
  if (!CanMountTmpfs(volume)) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";

  product::Init();
  // Only the writers' reservations could start an eviction within the test: the free-space
  // rule (at least 1 GiB free) asks a volume this small for a pass at every scheduled check,
  // and the first one comes after at least 90 % of the monitor's period.
  const std::string settings = R"({"CacheMonitorInterval":"1h0m0s"})";
  Child child;
  ASSERT_TRUE(
      child.Start({.args = {kUnshare, "--mount", "/bin/sh", "-c", kMountAndServe, "sh", volume,
                            "256m", settings, product::DefaultFileName(), VELLICOR_TEST_SERVER},
                   .pipe_out = true}));
  const std::string ready = child.ReadLine();
  ASSERT_TRUE(ready.starts_with("READY ")) << ready;
  const std::string addr = "127.0.0.1:" + ready.substr(6);
  // The server's view of its volume.
  const std::string pending =
      "/proc/" + std::to_string(child.pid()) + "/root" + volume + "/cachedbpending";
  const mctx::Context ctx = mctx::Context::Background();
  auto client = pb::NewStandardConn(addr, {});

  std::string mib(kMiB, '\0');
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i * 31 + i / 1000);
  const uint64_t mib_hash = mcache::ModifiedXXH64(mib);
  auto put = [&](const std::string& key) {
    StringReader in(mib);
    return client->Put(ctx, "ns", key, mconc::RealClock().Now(), mib.size(), mib_hash, in);
  };
  constexpr int kEntries = 150;
  for (int i = 0; i < kEntries; ++i) ASSERT_FALSE(put("e" + std::to_string(i))) << i;
  auto listed = [&] {
    auto keys = client->KeysSince(ctx, "ns", "", mconc::TimePoint{}, 1000);
    return keys ? keys->size() : size_t{0};
  };
  testchild::WaitUntil([&] { return listed() >= kEntries; });
  ASSERT_EQ(listed(), static_cast<size_t>(kEntries));

  const std::string piece(64 * 1024, 's');
  std::vector<std::unique_ptr<RawClient>> stalled;
  auto begin_put = [&](RawClient& raw, const std::string& key, int64_t size) {
    CacheServer::PutRequest req;
    req.set_nspace("ns");
    req.set_key(key);
    req.set_size(static_cast<uint64_t>(size));
    req.set_blobhash(1);
    req.set_value(piece);
    req.set_checksum(pb::Crc32(piece));
    return raw.Send(7, req, true);
  };
  for (int i = 0; i < 3; ++i) {
    auto raw = RawClient::Connect(addr, false);
    ASSERT_TRUE(raw) << raw.error().Text();
    ASSERT_FALSE(begin_put(**raw, "stalled" + std::to_string(i), 100 * kMiB));
    stalled.push_back(std::move(*raw));
  }
  // Each put has written its first piece.
  auto writers = WriterFiles(pending);
  testchild::WaitUntil([&] {
    writers = WriterFiles(pending);
    int ready_files = 0;
    for (const auto& [length, allocated] : writers) {
      ready_files += length >= static_cast<int64_t>(piece.size()) ? 1 : 0;
    }
    return ready_files == 3;
  });
  ASSERT_EQ(writers.size(), 3u);
  for (const auto& [length, allocated] : writers) {
    EXPECT_EQ(length, static_cast<int64_t>(piece.size()));
    EXPECT_LE(allocated, static_cast<int64_t>(piece.size()) + 8 * kMiB);
  }

  // More than the volume could ever hold: refused before a byte is stored.
  {
    auto raw = RawClient::Connect(addr, false);
    ASSERT_TRUE(raw) << raw.error().Text();
    ASSERT_FALSE(begin_put(**raw, "huge", 300 * kMiB));
    uint32_t id = 0;
    auto reply = (*raw)->ReadAs<CacheServer::PutResponse>(&id);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(reply->code(), CacheServer::PutResponse::ERROR);
  }
  // What fits beside the stalled puts is stored.
  ASSERT_FALSE(put("after"));
  testchild::WaitUntil([&] { return listed() >= kEntries + 1; });
  EXPECT_EQ(listed(), static_cast<size_t>(kEntries + 1));
  for (int i = 0; i < kEntries; ++i) {
    auto head = client->Head(ctx, "ns", "e" + std::to_string(i));
    EXPECT_TRUE(head) << i << ": " << head.error().Text();
  }

  for (auto& raw : stalled) raw->Close();
  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  const int status = child.Wait(20s);
  ASSERT_NE(status, -1) << "the server did not stop";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellicor::pbservicetest
