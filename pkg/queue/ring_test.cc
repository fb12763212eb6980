/*
 * Checks order, clearing, resuming and resizing of the line ring, and the mean of the number ring.
 * `Collect` stands in for a writer and can fail one chosen call; `Read` wraps it to return the
 * lines and, on request, the count that Messages reported. Small rings of three to five slots make
 * wrapping easy to trace by hand.
 */
#include "pkg/queue/ring.h"

#include <gtest/gtest.h>

namespace vellicor::queue {
namespace {

// Collects lines; fails the write numbered `fail_at` (1-based) when set.
struct Collect : RingWriter {
  std::vector<std::string> lines;
  int fail_at = 0;
  int calls = 0;
  merrors::Result<size_t> WriteString(std::string_view text) override {
    // Calls are counted before the comparison, so the first is number 1 and a `fail_at` of 0 never
    // matches. A failed line isn't collected.
    if (++calls == fail_at) return merrors::Fail(merrors::New("broken pipe"));
    lines.emplace_back(text);
    return text.size();
  }
};

std::vector<std::string> Read(RingQueue& q, bool clear, int* count = nullptr) {
  Collect c;
  int n = q.Messages(c, clear);
  if (count) *count = n;
  return c.lines;
}

using Lines = std::vector<std::string>;

TEST(StringRingQueue, KeepsNewestInOrder) {
  StringRingQueue q(3);
  // The fourth line wraps to slot 0 and replaces "a"; the position is then 1, so reading goes b,
  // c, d.
  for (const char* l : {"a", "b", "c", "d"}) q.Add(l);
  int n = 0;
  EXPECT_EQ(Read(q, false, &n), (Lines{"b", "c", "d"}));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Read(q, false), (Lines{"b", "c", "d"}));  // reading without clearing keeps them
}

TEST(StringRingQueue, ClearingReadEmptiesRing) {
  StringRingQueue q(3);
  for (const char* l : {"a", "b", "c"}) q.Add(l);
  int n = 0;
  EXPECT_EQ(Read(q, true, &n), (Lines{"a", "b", "c"}));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Read(q, true, &n), Lines{});
  EXPECT_EQ(n, 0);
  q.Add("e");
  EXPECT_EQ(Read(q, false), (Lines{"e"}));
}

// The lines fill slots 0 to 2. The first read empties slot 0, fails on slot 1 and leaves the
// position there, so the second read begins with "b".
TEST(StringRingQueue, FailedWriteResumesAtFailedLine) {
  StringRingQueue q(4);
  for (const char* l : {"a", "b", "c"}) q.Add(l);
  Collect failing;
  failing.fail_at = 2;
  EXPECT_EQ(q.Messages(failing, true), 1);
  EXPECT_EQ(failing.lines, (Lines{"a"}));
  int n = 0;
  EXPECT_EQ(Read(q, true, &n), (Lines{"b", "c"}));
  EXPECT_EQ(n, 2);
  q.Add("d");
  EXPECT_EQ(Read(q, false), (Lines{"d"}));
}

// The count is of lines offered, not accepted: the write of "a" fails, yet Messages returns 3 and
// goes on to "b" and "c".
TEST(StringRingQueue, WriterErrorsIgnoredWithoutClearing) {
  StringRingQueue q(3);
  for (const char* l : {"a", "b", "c"}) q.Add(l);
  Collect failing;
  failing.fail_at = 1;
  EXPECT_EQ(q.Messages(failing, false), 3);
  EXPECT_EQ(failing.lines, (Lines{"b", "c"}));
}

// The limit is inclusive: 65537 bytes are dropped, 65536 are kept.
TEST(StringRingQueue, LineLengthLimit) {
  StringRingQueue q(3);
  q.Add(std::string(65537, 'x'));
  EXPECT_EQ(Read(q, false), Lines{});
  q.Add(std::string(65536, 'y'));
  EXPECT_EQ(Read(q, false), Lines{std::string(65536, 'y')});
}

TEST(StringRingQueue, SetSize) {
  struct Case {
    int size;
    Lines after;       // lines right after the resize
    int fill;          // further lines "n0".."n<fill-1>" added
    Lines head_after;  // the first lines of a read after filling
  };
  const Case cases[] = {
      {0, {"a", "b", "c"}, 97, {"a", "b", "c", "n0"}},  // 100 slots: 97 new lines overwrite none
      {0, {"a", "b", "c"}, 98, {"b", "c", "n0"}},       // the 98th overwrites the oldest
      {2, {"b", "c"}, 0, {"b", "c"}},
      {3, {"a", "b", "c"}, 1, {"b", "c", "n0"}},
      {5, {"a", "b", "c"}, 2, {"a", "b", "c", "n0", "n1"}},
  };
  for (const Case& c : cases) {
    StringRingQueue q(3);
    for (const char* l : {"a", "b", "c"}) q.Add(l);
    q.SetSize(c.size);
    EXPECT_EQ(Read(q, false), c.after) << c.size;
    for (int i = 0; i < c.fill; ++i) q.Add("n" + std::to_string(i));
    Lines got = Read(q, false);
    // Cuts the read to the expected head, since the 100-slot cases hold far more lines. Taking the
    // minimum avoids padding a short read with empty strings.
    got.resize(std::min(got.size(), c.head_after.size()));
    EXPECT_EQ(got, c.head_after) << c.size << " " << c.fill;
  }
}

// Five adds leave d, e, c with position 2. Growing opens two slots before "c", which f and g fill.
// Shrinking to 2 then drops c, d and e.
TEST(StringRingQueue, GrowAfterWrapKeepsOrder) {
  StringRingQueue q(3);
  for (const char* l : {"a", "b", "c", "d", "e"}) q.Add(l);  // position in the middle
  q.SetSize(5);
  q.Add("f");
  q.Add("g");
  EXPECT_EQ(Read(q, false), (Lines{"c", "d", "e", "f", "g"}));
  q.SetSize(2);
  EXPECT_EQ(Read(q, false), (Lines{"f", "g"}));
}

TEST(Float64RingQueue, AveragesLastLimitSamples) {
  Float64RingQueue q(100);
  EXPECT_EQ(q.Average(), 0);
  q.Add(10);
  q.Add(20);
  EXPECT_DOUBLE_EQ(q.Average(), 15);
  Float64RingQueue r(100);
  // The last 50 of the 150 samples overwrite the 50 values of 1000, leaving only 2s.
  for (int i = 0; i < 150; ++i) r.Add(i < 50 ? 1000 : 2);
  EXPECT_DOUBLE_EQ(r.Average(), 2);
}

TEST(Float64RingQueue, LimitBelowOneStillHoldsSamples) {
  Float64RingQueue q(0);
  q.Add(4);
  EXPECT_DOUBLE_EQ(q.Average(), 4);
}

}  // namespace
}  // namespace vellicor::queue
