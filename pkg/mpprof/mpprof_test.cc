/*
 * Tests the profiles against the running test process itself, so expectations are about form and
 * relations and seldom about exact values. The CPU profile sleeps on a fake clock that the test
 * advances, while its samples depend on real CPU time. Threads that a test starts are joined
 * before it reads what they wrote or returns.
 */
#include "pkg/mpprof/mpprof.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <memory>
#include <regex>
#include <thread>

namespace vellicor::mpprof {
namespace {

TEST(Mpprof, CmdlineIsTheArgumentsSeparatedByNul) {
  auto text = Cmdline();
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_FALSE(text->empty());
  EXPECT_NE(text->back(), '\0');
  EXPECT_NE(text->substr(0, text->find('\0')).find("mpprof_test"), std::string::npos);
}

TEST(Mpprof, SymbolsNameTheAddressesOfLoadedCode) {
  const auto address = reinterpret_cast<uintptr_t>(&::abort);
  // The third query mixes good and bad words: "zz" is not hexadecimal and address 0 lies in no
  // loaded object, so both are dropped without an error. Upper-case digits are accepted and
  // printed in lower case.
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {
      {"", "num_symbols: 1\n"},
      {fmt::format("0x{:x}", address), fmt::format("num_symbols: 1\n0x{:x} abort\n", address)},
      {fmt::format("{:x}+zz+0x0+0x{:X}", address, address),
       fmt::format("num_symbols: 1\n0x{0:x} abort\n0x{0:x} abort\n", address)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Symbols(c.query), c.body);
  }
  // Code of the executable itself is named by its object and offset when it exports nothing.
  const std::string own = SymbolName(reinterpret_cast<uintptr_t>(&Symbols));
  EXPECT_FALSE(own.empty());
}

TEST(Mpprof, CPUProfileRunsOneAtATimeAndFoldsStacks) {
  mconc::FakeClock clock;
  merrors::Result<std::string> result;
  std::thread profiling([&] { result = CPUProfile(clock, std::chrono::seconds(2)); });
  // CPUProfile marks itself busy before it sleeps, so once its timer is waiting the second call is
  // sure to find the mark. That call returns at once; if it slept, this thread could not advance
  // the clock.
  ASSERT_TRUE(clock.AwaitTimers(1));
  auto second = CPUProfile(clock, std::chrono::seconds(1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(merrors::Is(second.error(), ErrBusy));
  // Some CPU time for the timer to sample, bounded.
  volatile uint64_t sink = 0;
  // The profiling timer counts CPU time used by the process, which the fake clock does not move,
  // so real work is needed to get samples.
  for (uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i * i;
  clock.Advance(std::chrono::seconds(2));
  profiling.join();
  ASSERT_TRUE(result) << result.error().Text();
  // Blanks inside frame names are replaced by "_", so the one blank in a line separates the stack
  // from its count. An empty profile passes too, as the loop then has nothing to check.
  const std::regex line(R"([^ \n]+ [1-9][0-9]*)");
  size_t pos = 0;
  while (pos < result->size()) {
    const size_t end = result->find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(result->substr(pos, end - pos), line))
        << result->substr(pos, end - pos);
    pos = end + 1;
  }
  // Once it has ended, the next profile may run.
  std::thread again([&] { result = CPUProfile(clock, std::chrono::milliseconds(10)); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(std::chrono::milliseconds(10));
  again.join();
  EXPECT_TRUE(result) << result.error().Text();
}

TEST(Mpprof, NamedProfiles) {
  std::vector<std::string> names;
  for (const Profile& p : Profiles()) {
    names.push_back(p.name);
    EXPECT_GT(p.count, 0) << p.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"heap", "threads"}));

  auto heap = WriteProfile("heap", 1);
  ASSERT_TRUE(heap) << heap.error().Text();
  EXPECT_TRUE(heap->starts_with("<malloc version=")) << *heap;

  std::promise<void> done;
  // Blocks until the promise is set, so this thread is alive in both the summary and the listing.
  std::thread extra([f = done.get_future()]() mutable { f.wait(); });
  auto summary = WriteProfile("threads", 0);
  auto listed = WriteProfile("threads", 1);
  done.set_value();
  extra.join();
  ASSERT_TRUE(summary && listed);
  EXPECT_TRUE(std::regex_match(*summary, std::regex("threads profile: total [0-9]+\n")))
      << *summary;
  const size_t threads = std::stoul(summary->substr(summary->rfind(' ') + 1));
  size_t lines = 0;
  // The leading newline keeps the match to line starts; the first thread line follows the header's
  // newline, and the header itself does not count.
  for (size_t p = listed->find("\nthread "); p != std::string::npos;
       p = listed->find("\nthread ", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, threads);

  auto unknown = WriteProfile("nosuch", 1);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(merrors::Is(unknown.error(), ErrUnknownProfile));
}

// Read from the allocator the process uses, the sanitizer's in those builds: a block taken
// shows in the count, and giving it back takes it out.
TEST(Mpprof, HeapBytesInUseFollowsTheAllocator) {
  // 8 MiB, large enough to stand out from small allocations made meanwhile. The check after the
  // release asks for a drop of only half of it, which leaves 4 MiB of slack.
  constexpr int64_t kBlock = 8 << 20;
  const int64_t before = HeapBytesInUse();
  auto block = std::make_unique<char[]>(kBlock);
  asm volatile("" : : "g"(block.get()) : "memory");  // the block is taken, not left out
  const int64_t held = HeapBytesInUse();
  EXPECT_GE(held - before, kBlock);
  block.reset();
  EXPECT_LE(HeapBytesInUse(), held - kBlock / 2);
}

}  // namespace
}  // namespace vellicor::mpprof
