// What the benchmark's peers and floors rest on: the processors a child is started on, and the
// batch floor's count of flushed files.
#include "bench/kelp/peers.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>

#include "bench/kelp/process.h"

namespace vellicor::kelpbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ParseCpuListTest, ReadsWhatTasksetTakes) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> cpus;
  } cases[] = {
      {"4", true, {4}},
      {"4-7", true, {4, 5, 6, 7}},
      {"4,6,9-10", true, {4, 6, 9, 10}},
      {"3-3", true, {3}},
      {"", false, {}},
      {"7-4", false, {}},
      {"-4", false, {}},
      {"4-", false, {}},
      {"4,,5", false, {}},
      {"a", false, {}},
      {"4x", false, {}},
      {"99999", false, {}},
  };
  for (const Case& c : cases) {
    cpu_set_t set;
    EXPECT_EQ(ParseCpuList(c.text, &set), c.ok) << c.text;
    if (!c.ok) continue;
    std::vector<int> got;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) got.push_back(cpu);
    }
    EXPECT_EQ(got, c.cpus) << c.text;
  }
}

// The processors a child reports for itself in /proc.
std::string ChildCpus(Child& child) {
  EXPECT_TRUE(
      child.Start({"grep", "Cpus_allowed_list", "/proc/self/status"}, Child::Output::kPipe));
  std::string out;
  EXPECT_TRUE(child.ReadAll(&out, 10s));
  child.Wait(10s);
  const size_t tab = out.find_first_of("\t ", out.find(':'));
  return out.substr(out.find_first_not_of("\t ", tab),
                    out.find('\n') - out.find_first_not_of("\t ", tab));
}

TEST(ChildTest, RunsOnTheProcessorsItIsGiven) {
  cpu_set_t own;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) last = cpu;
  }
  ASSERT_GE(last, 0);
  Child pinned;
  pinned.RunOn(std::to_string(last));
  EXPECT_EQ(ChildCpus(pinned), std::to_string(last));
  // Without a list the child keeps this process's processors.
  Child inherits;
  const std::string cpus = ChildCpus(inherits);
  EXPECT_EQ(CPU_COUNT(&own) > 1, cpus.find_first_of(",-") != std::string::npos) << cpus;
  Child refused;
  refused.RunOn("7-4");
  EXPECT_FALSE(refused.Start({"true"}, Child::Output::kNull));
}

TEST(DiskBatchFloorTest, CountsEveryFileOnceItsBatchIsFlushed) {
  const fs::path dir = fs::path(::testing::TempDir()) / "batch-floor";
  fs::remove_all(dir);
  // More files than one batch and than the writers may keep waiting, a last batch short.
  const BatchFlush flush{.batch = 10, .max_waiting = 16, .flush_threads = 4};
  auto figure = DiskBatchFloor(dir.string(), 4096, 3, flush, 60s, 57);
  ASSERT_TRUE(figure) << figure.error().Text();
  EXPECT_EQ(figure->files, 57u);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(e.file_size(), 4096u);
      EXPECT_TRUE(e.path().filename().string().starts_with("f-")) << e.path();
    }
  }
  EXPECT_EQ(files, 57u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vellicor::kelpbench
