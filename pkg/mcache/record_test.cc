/*
 * Pins the byte form of records and string lists and the text form of index keys. One 199-byte
 * golden string and the record it stands for serve most of the record tests, which encode, decode,
 * shorten and alter them. Type ids are handed out by a TypeIds table at first use, so a test that
 * expects exact bytes starts from a fresh one. The last test builds keys from the same record and
 * splits keys back into their parts.
 */
#include "pkg/mcache/record.h"

#include <gtest/gtest.h>

#include "pkg/mcache/keys.h"

namespace vellicor::mcache {
namespace {

// Spaces are dropped before digits are paired, so adjoining literals need no space between them,
// as with the 00 and 10 that meet below.
std::string Hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Three messages, each led by its length: 6B is 107, so the record type fills bytes 0 to 107; 10
// is 16, so the Time type fills 108 to 124; 49 is 73, so the value fills 125 to 198. Tests below
// count from these starts.
const std::string kWorkedExample =
    Hex("6B 7F 03 01 01 07 64 62 45 6E 74 72 79 01 FF 80 00 01 07 01 08 43 72 65 61 74 69 6F 6E 01 "
        "FF 82 00 01 0A 45 78 70 69 72 61 74 69 6F 6E 01 FF 82 00 01 06 41 63 63 65 73 73 01 FF 82 "
        "00 01 09 52 65 74 65 6E 74 69 6F 6E 01 06 00 01 04 52 61 6E 6B 01 06 00 01 04 53 69 7A 65 "
        "01 04 00 01 08 42 6C 6F 62 48 61 73 68 01 06 00 00 00"
        "10 FF 81 05 01 01 04 54 69 6D 65 01 FF 82 00 00 00"
        "49 FF 80 01 0F 01 00 00 00 0E DD C3 B5 40 1D CD 65 00 01 E0 01 0F 01 00 00 00 0E 77 91 F7 "
        "00 00 00 00 00 01 E0 01 0F 01 00 00 00 0E DD C3 B5 43 00 00 00 00 01 E0 01 07 01 01 01 FD "
        "20 00 00 01 F8 11 22 33 44 55 66 77 88 00");

constexpr int kPlus8 = 8 * 3600;

DbEntry WorkedRecord() {
  DbEntry e;
  // 2024-05-01T12:00:00.5+08:00 is 2024-05-01T04:00:00.5Z.
  e.Creation = mtime::Time::FromUnix(1714536000, 500000000).In(kPlus8);
  // Unix second 0 differs from the zero Time, so this field is written out, although Expires is
  // false for both.
  e.Expiration = mtime::Time::FromUnix(0, 0).In(kPlus8);
  e.Access = mtime::Time::FromUnix(1714536003, 0).In(kPlus8);
  e.Retention = 7;
  e.Rank = 1;
  e.Size = 1048576;
  e.BlobHash = 0x1122334455667788ULL;
  return e;
}

TEST(RecordTest, WorkedExampleEncodesToItsBytes) {
  ASSERT_EQ(kWorkedExample.size(), 199u);
  TypeIds ids;
  EXPECT_EQ(EncodeDbEntry(WorkedRecord(), ids), kWorkedExample);
}

TEST(RecordTest, WorkedExampleDecodesToItsRecord) {
  auto e = DecodeDbEntry(kWorkedExample);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, WorkedRecord());
  EXPECT_EQ(e->Creation.Offset(), kPlus8);
}

TEST(RecordTest, DependencyListGolden) {
  TypeIds ids;
  const std::string bytes = EncodeStringList({"ab", "cd"}, ids);
  // In the second message 0A counts the ten bytes after it: FF 80 is id 64, 02 the number of
  // strings, and each string follows its own length.
  EXPECT_EQ(bytes, Hex("0B 7F 02 01 02 FF 80 00 01 0C 00 00 0A FF 80 00 02 02 61 62 02 63 64"));
  auto list = DecodeStringList(bytes);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<std::string>{"ab", "cd"}));
  auto empty = DecodeStringList(EncodeStringList({}, ids));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RecordTest, IdsDependOnFirstUseInTheProcess) {
  TypeIds ids;
  EncodeStringList({"x"}, ids);  // takes 64, so the record gets 65 and Time 66
  const std::string bytes = EncodeDbEntry(WorkedRecord(), ids);
  EXPECT_NE(bytes, kWorkedExample);
  // Decoding needs no TypeIds, because the bytes carry the type definitions with the ids they use.
  auto e = DecodeDbEntry(bytes);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, WorkedRecord());
}

TEST(RecordTest, ZeroFieldsAreLeftOut) {
  DbEntry e;
  e.Creation = mtime::Time::FromUnix(1714536000, 0);
  e.Access = mtime::Time::FromUnix(1714536001, 0);
  e.Size = 10;
  TypeIds ids;
  const std::string bytes = EncodeDbEntry(e, ids);
  // The value message: id 64, Creation (delta 1), Access (delta 2), Size (delta 3), end.
  const std::string value = bytes.substr(108 + 17);
  EXPECT_EQ(value[0], static_cast<char>(1 + 2 + 1 + 15 + 1 + 1 + 15 + 1 + 1 + 1));
  EXPECT_EQ(value.substr(1, 3), Hex("FF 80 01"));
  EXPECT_EQ(value.substr(4 + 16, 1), Hex("02"));
  // Size is field 5 and follows Access, field 2, hence delta 3; a signed 10 is stored doubled, as
  // 20 or hex 14.
  EXPECT_EQ(value.substr(37), Hex("03 14 00"));
  auto back = DecodeDbEntry(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Expiration, mtime::Time());
  EXPECT_TRUE(back->Creation.Equal(e.Creation));
  EXPECT_EQ(back->Size, 10);
}

TEST(RecordTest, TruncatedAndDamagedRecordsAreRefused) {
  // Cuts at 108 and 125 bytes end on a message boundary: what is there is whole, but the value is
  // absent, and that must fail too.
  for (size_t n = 0; n < kWorkedExample.size(); ++n) {
    EXPECT_FALSE(DecodeDbEntry(kWorkedExample.substr(0, n))) << "prefix of " << n << " bytes";
  }
  struct Case {
    const char* name;
    size_t offset;
    char value;
  };
  const Case cases[] = {
      {"time type made a record type", 108 + 3, 0x03},  // wire field 2 instead of 4
      {"size field as unsigned", kWorkedExample.find("Size") + 5, 0x06},  // type 3, not 2
      {"instant version 9", 108 + 17 + 5, 0x09},
      {"unsigned length 9 bytes", 108 + 17 + 64, static_cast<char>(0xF7)},
  };
  for (const Case& c : cases) {
    std::string bad = kWorkedExample;
    ASSERT_LT(c.offset, bad.size());
    bad[c.offset] = c.value;
    EXPECT_FALSE(DecodeDbEntry(bad)) << c.name;
  }
  EXPECT_FALSE(DecodeDbEntry(kWorkedExample + "x"));
  EXPECT_FALSE(DecodeStringList(kWorkedExample));
  EXPECT_FALSE(DecodeDbEntry(EncodeStringList({"ab"})));
}

TEST(RecordTest, UnknownFieldsAreSkipped) {
  // A record type with an extra text field "Note" between Rank and Size.
  TypeIds ids;
  std::string bytes = EncodeDbEntry(WorkedRecord(), ids);
  auto e = DecodeDbEntry(bytes);
  ASSERT_TRUE(e);
  // Rewrite: rename "Rank" to "Rnk" would shift lengths; instead rename "Size" to "Sizf",
  // which the decoder does not know: the value is skipped and Size stays 0.
  const size_t pos = bytes.find("Size");
  ASSERT_NE(pos, std::string::npos);
  bytes[pos + 3] = 'f';
  auto skipped = DecodeDbEntry(bytes);
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(skipped->Size, 0);
  // BlobHash comes after Size in the value, so it reads correctly only if the skip consumed
  // exactly the four bytes FD 20 00 00.
  EXPECT_EQ(skipped->BlobHash, WorkedRecord().BlobHash);
}

TEST(KeysTest, FormsOfIndexKeys) {
  DbEntry e = WorkedRecord();
  using namespace std::string_literals;
  EXPECT_EQ(CacheKey("ns", "k"), "ns\0k"s);
  EXPECT_EQ(ExpirationKey(e, "ns", "k"), "0000000000000000000\0ns\0k"s);
  // The NULs are joined as single characters because \0 followed by 001 in one literal would be
  // read as the octal escape \000 and then a 1.
  EXPECT_EQ(EvictionKey(e, "ns", "k"),
            "007"s + '\0' + "001" + '\0' + "1714536003000000000" + '\0' + "ns" + '\0' + "k");
  EXPECT_EQ(CreationKey(e.Creation, "k"), "1714536000500000000\0k"s);
  EXPECT_FALSE(Expires(e.Expiration));
  EXPECT_FALSE(Expires(mtime::Time()));
  EXPECT_TRUE(Expires(mtime::Time::FromUnix(0, 1)));
  // Only the first NUL separates; later ones belong to the key. Without a NUL both parts come back
  // empty.
  EXPECT_EQ(NamespaceKeyFromFenwixCacheKey("a\0b\0c"s), std::make_pair("a"s, "b\0c"s));
  EXPECT_EQ(NamespaceKeyFromFenwixCacheKey("abc"), std::make_pair(""s, ""s));
  auto kt = KeyTimestampFromCreationKey("0000000000000000005\0key"s);
  ASSERT_TRUE(kt);
  EXPECT_EQ(kt->Key, "key");
  EXPECT_EQ(kt->Timestamp.time_since_epoch().count(), 5);
  EXPECT_FALSE(KeyTimestampFromCreationKey("12x\0key"s));
  EXPECT_FALSE(KeyTimestampFromCreationKey("123"));
}

}  // namespace
}  // namespace vellicor::mcache
