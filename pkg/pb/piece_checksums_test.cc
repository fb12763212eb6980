/*
 * Checks that the record made from a value gives back the same piece checksums whatever the sizes
 * of the Adds, and that Parse returns nothing for a record that was altered or belongs to another
 * value. The expected sums come from cutting the whole value directly, apart from the streaming
 * code under test. PieceBytes supplies the values, and their sizes sit around multiples of the
 * piece size, where pieces open and close.
 */
#include "pkg/pb/piece_checksums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/pb/crc32.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {
namespace {

constexpr size_t kSumPiece = kMaxSegmentValueSize;

// The shifted term changes from one 65536-byte piece to the next; without it the pattern repeats
// every 256 bytes and whole pieces would all share one checksum, hiding a mix-up in their order.
std::string PieceBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 16));
  return s;
}

// The checksums of the pieces a get sends of `value`.
std::vector<uint32_t> ExpectedSums(const std::string& value) {
  std::vector<uint32_t> out;
  size_t at = 0;
  // The body runs once even for an empty value, which has one empty piece; a value of exactly two
  // pieces stops after two.
  do {
    out.push_back(Crc32(std::string_view(value).substr(at, kSumPiece)));
    at += kSumPiece;
  } while (at < value.size());
  return out;
}

TEST(PieceChecksumsTest, RecordGivesEveryPiecesChecksumHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    size_t size;
    size_t step;        // bytes per Add
    bool give_checked;  // each Add with its bytes' checksum
  };
  // With steps of 10000, the seventh Add covers 60000 to 70000 and crosses the piece end at 65536,
  // so its given checksum cannot be used as it is.
  const Case cases[] = {
      {"empty", 0, 1, false},
      {"one byte", 1, 1, true},
      {"whole pieces, checked", 3 * kSumPiece, kSumPiece, true},
      {"whole pieces and a short one, checked", 3 * kSumPiece + 17, kSumPiece, true},
      {"whole pieces, unchecked", 2 * kSumPiece + 5, kSumPiece, false},
      {"pieces that straddle, checked", 5 * kSumPiece + 1, 10000, true},
      {"pieces larger than a get's, unchecked", 4 * kSumPiece + 3, 3 * kSumPiece / 2, false},
      {"larger than a get's, checked", 4 * kSumPiece + 3, 3 * kSumPiece / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = PieceBytes(c.size);
    PieceChecksums sums;
    for (size_t at = 0; at < value.size(); at += c.step) {
      const std::string_view bytes = std::string_view(value).substr(at, c.step);
      sums.Add(bytes, c.give_checked ? std::optional<uint32_t>(Crc32(bytes)) : std::nullopt);
    }
    const std::string record = sums.Record(c.size, 42);
    EXPECT_EQ(PieceChecksums::Parse(record, c.size, 42), ExpectedSums(value));
  }
}

TEST(PieceChecksumsTest, RecordThatIsNotTheValuesWholeIsNotTrusted) {
  const std::string value = PieceBytes(3 * kSumPiece + 9);
  PieceChecksums sums;
  sums.Add(value);
  const std::string record = sums.Record(value.size(), 7);
  ASSERT_EQ(PieceChecksums::Parse(record, value.size(), 7), ExpectedSums(value));

  struct Case {
    const char* name;
    std::string record;
    uint64_t size;
    uint64_t blob_hash;
  };
  std::string flipped = record;
  // Byte 30 lies in the first checksum, which starts at 28, so the header still matches and the
  // closing CRC-32 has to catch the change.
  flipped[30] ^= 1;
  std::string longer = record + "x";
  // One byte more or less than three pieces and 9 bytes still makes four pieces, so the record's
  // length fits and the stored size must refuse it.
  const Case cases[] = {
      {"another size", record, value.size() + 1, 7},
      {"another size, as many pieces", record, value.size() - 1, 7},
      {"another blob hash", record, value.size(), 8},
      {"a changed byte", flipped, value.size(), 7},
      {"cut short", record.substr(0, record.size() - 4), value.size(), 7},
      {"a byte too many", longer, value.size(), 7},
      {"nothing kept", "", value.size(), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PieceChecksums::Parse(c.record, c.size, c.blob_hash).empty());
  }
}

TEST(PieceChecksumsTest, NoRecordForBytesShortOfTheSize) {
  PieceChecksums sums;
  sums.Add(PieceBytes(100));
  EXPECT_TRUE(sums.Record(101, 0).empty());
}

}  // namespace
}  // namespace vellicor::pb
