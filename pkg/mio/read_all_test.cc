/*
 * Feeds ReadAll from a reader that serves small pieces and counts its calls. A table covers
 * endings, failures and limits, and a separate test checks that no read follows once the limit is
 * reached.
 */
#include "pkg/mio/read_all.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellicor::mio {
namespace {

// Serves `data` in reads of at most `piece` bytes, then `end` (EOF unless set); counts reads.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, size_t piece, merrors::Error end = {})
      : data_(std::move(data)), piece_(piece), end_(std::move(end)) {}
  merrors::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    // Reached only when the data is used up, so a scripted failure strikes on the read after the
    // last byte.
    if (at_ == data_.size()) return merrors::Fail(end_ ? end_ : merrors::ErrEOF);
    const size_t n = std::min({piece_, buf.size(), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t piece_;
  merrors::Error end_;
  size_t at_ = 0;
};

TEST(ReadAllTest, Cases) {
  const std::string big(200000, 'b');  // more than one internal buffer
  const merrors::Error boom = merrors::New("boom");
  struct Case {
    std::string name, data;
    size_t piece;
    merrors::Error end;
    size_t limit;
    std::string want;
    bool fails;
  };
  // With limit 5 and pieces of 4, the second read is offered one byte and the result is "abcde".
  // With limit 6 over six bytes, three reads of 2 meet the limit, so the read that would return
  // boom is not made.
  const Case cases[] = {
      {"empty", "", 4, {}, SIZE_MAX, "", false},
      {"pieces", "abcdefghij", 3, {}, SIZE_MAX, "abcdefghij", false},
      {"larger than the buffer", big, SIZE_MAX, {}, SIZE_MAX, big, false},
      {"limit inside a piece", "abcdefghij", 4, {}, 5, "abcde", false},
      {"limit at the end", "abc", 4, {}, 3, "abc", false},
      {"limit zero", "abc", 4, {}, 0, "", false},
      {"failing read", "abcdef", 2, boom, SIZE_MAX, "", true},
      {"failure after the limit is never read", "abcdef", 2, boom, 6, "abcdef", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader r(c.data, c.piece, c.end);
    auto got = ReadAll(r, c.limit);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), boom);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadAllTest, StopsAskingOnceTheLimitIsIn) {
  PieceReader r("abcdefghij", 2);
  ASSERT_EQ(*ReadAll(r, 4), "abcd");
  // Two reads of 2 bytes reach the limit of 4; a needless third would show here.
  EXPECT_EQ(r.reads, 2);
}

}  // namespace
}  // namespace vellicor::mio
