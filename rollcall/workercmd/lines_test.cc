#include "rollcall/workercmd/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vellicor::rollcall::workercmd {
namespace {

TEST(CopyLinesTest, SplitsLongLinesInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string long_line(200 * 1024, 'x');
  std::thread writer([&] {
    const std::string all = "a\n\nbb\n" + long_line + "\ndone";
    (void)!::write(fds[1], all.data(), all.size());
    ::close(fds[1]);
  });
  std::vector<size_t> sizes;
  std::vector<std::string> shorts;
  CopyLines(
      fds[0],
      [&](std::string_view l) {
        sizes.push_back(l.size());
        if (l.size() < 10) shorts.emplace_back(l);
      },
      nullptr);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 0, 2, 65536, 65536, 65536, 8192, 4}));
  EXPECT_EQ(shorts, (std::vector<std::string>{"a", "", "bb", "done"}));
}

// A writer that keeps its end open (a grandchild of the child, say) must not hold the reader
// once it has been told to stop: what was written still comes out.
TEST(CopyLinesTest, StopsOnAQuietPipeWhoseWriterStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "first\nunfinished";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  mconc::Event stop;
  stop.Set();
  std::vector<std::string> got;
  CopyLines(
      fds[0], [&](std::string_view l) { got.emplace_back(l); }, &stop);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "unfinished"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Nor a writer that never pauses: a stopped reader gives up on it, so whoever waits for the
// reader (a worker ending after its child) is not held for as long as a grandchild writes.
TEST(CopyLinesTest, StopsOnAPipeThatNeverFallsQuiet) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::atomic<bool> done = false, writer_gave_out = false;
  std::thread writer([&] {
    // Far more writes than the reader takes in before it gives up.
    for (int64_t i = 0; i < 50'000'000 && !done; ++i) {
      if (::write(fds[1], "line\n", 5) < 0 && errno != EAGAIN) break;
    }
    writer_gave_out = !done;
  });
  mconc::Event stop;
  stop.Set();
  size_t lines = 0;
  CopyLines(
      fds[0], [&](std::string_view) { ++lines; }, &stop);
  EXPECT_FALSE(writer_gave_out) << "the reader ended only with the writer";
  done = true;
  writer.join();
  EXPECT_GT(lines, 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vellicor::rollcall::workercmd
