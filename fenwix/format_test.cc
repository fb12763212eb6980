/*
 * Tests the file format from both directions. Files written by the engine are compared byte for
 * byte with images built from literal numbers, and hand-built or damaged images are given to
 * DB::Open, PageView and Freelist to see what they accept, choose or refuse. Tests that open a
 * database use a fresh temporary directory for each case, so no file carries over. The page and
 * free-list tests work on memory buffers alone.
 */
#include "fenwix/format.h"

#include <gtest/gtest.h>

#include "fenwix/db.h"
#include "fenwix/freelist.h"
#include "fenwix/test_util.h"
#include "fenwix/tx.h"

namespace vellicor::fenwix {
namespace {

using testing::ImageBuilder;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr uint32_t kP = 4096;

Options WithPageSize(uint32_t p, bool read_only = false) {
  Options o;
  o.PageSize = p;
  o.ReadOnly = read_only;
  return o;
}

// The first four pages of a new file, from the format tables.
ImageBuilder NewFileImage(uint32_t p) {
  // Both metas name page 3 as root, page 2 as free list and 4 as high-water mark; they differ in
  // page id and txid, 0 and 1. The root is an empty leaf and the free list holds no ids.
  ImageBuilder b(p, 4);
  b.MetaPage(0, 3, 0, 2, 4, 0);
  b.MetaPage(1, 3, 0, 2, 4, 1);
  b.Header(2, 2, 0x10, 0, 0);
  b.Header(3, 3, 0x02, 0, 0);
  return b;
}

// Bytes beyond the expected image are not looked at. The size check comes first so that the loop
// stays inside the file. A failed ASSERT here leaves only this helper, and the calling test goes
// on.
void ExpectPrefix(const std::vector<uint8_t>& file, const std::vector<uint8_t>& want) {
  ASSERT_GE(file.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(file[i], want[i]) << "byte " << i << " (page " << i / kP << ", offset " << i % kP
                                << ")";
  }
}

TEST(FormatGolden, NewFileImageAndFirstEmptyCommits) {
  // Both page sizes must give a 32768-byte file, which is 32 pages of 1024 bytes but 8 pages of
  // 4096.
  for (uint32_t p : {1024u, 4096u}) {
    TempDir dir;
    std::string path = dir.File("db");
    Options o = WithPageSize(p);
    auto db = DB::Open(path, 0600, &o);
    ASSERT_TRUE(db) << db.error().Text();
    std::vector<uint8_t> file = ReadAll(path);
    EXPECT_EQ(file.size(), 32768u) << "the first mapping sets the length";
    ImageBuilder img = NewFileImage(p);
    ExpectPrefix(file, img.bytes());
    // The rest of the file, from page 4 on, must be zero.
    for (size_t i = img.bytes().size(); i < file.size(); ++i) ASSERT_EQ(file[i], 0) << i;

    // Commit txid 2: page 2 (old free list) pending, new free list at the high-water mark 4.
    ASSERT_FALSE((*db)->Update([](Tx&) { return Error(); }));
    ImageBuilder one(p, 5);
    // Starts from the previous expected image, so pages the commit should leave alone are compared
    // too. The resize adds page 4 as zeros.
    one.bytes() = img.bytes();
    one.bytes().resize(5 * p);
    // Txid 2 is even, so it goes to meta page 0, and page 1 keeps txid 1. Writing the free list to
    // page 4 raises the high-water mark to 5.
    one.MetaPage(0, 3, 0, 4, 5, 2);
    one.Header(4, 4, 0x10, 1, 0);
    one.U64(4 * p + 16, 2);
    ExpectPrefix(ReadAll(path), one.bytes());

    // Commit txid 3: page 2 was released and is reused; page 4 becomes pending and listed.
    ASSERT_FALSE((*db)->Update([](Tx&) { return Error(); }));
    ImageBuilder two(p, 5);
    two.bytes() = one.bytes();
    // Txid 3 is odd and goes to meta page 1. The free list moves back to page 2, so the high-water
    // mark stays at 5, and page 4 keeps its old bytes although it is now listed.
    two.MetaPage(1, 3, 0, 2, 5, 3);
    two.Header(2, 2, 0x10, 1, 0);
    two.U64(2 * p + 16, 4);
    ExpectPrefix(ReadAll(path), two.bytes());
    ASSERT_FALSE((*db)->Close());
  }
}

// The damage is applied after the checksum was computed and the checksum is not renewed, so a case
// with a bad magic or version also has a wrong sum. The error expected therefore depends on the
// order of the checks in Meta::Validate.
enum class Damage { kNone, kMagic, kVersion, kTxidByte, kChecksum };

TEST(FormatMeta, ChoiceTable) {
  struct Case {
    const char* name;
    uint64_t tx0, tx1;
    Damage d0, d1;
    uint64_t want_txid;  // 0 with want_err set means the open fails
    Error want_err;
  };
  // The valid meta with the higher txid is expected to win, and a damaged one gives way to the
  // other even if it is newer. With both damaged, the open reports the error of page 0.
  const Case cases[] = {
      {"newer page 1", 4, 5, Damage::kNone, Damage::kNone, 5, {}},
      {"newer page 0", 6, 5, Damage::kNone, Damage::kNone, 6, {}},
      {"tie goes to page 0", 7, 7, Damage::kNone, Damage::kNone, 7, {}},
      {"newer has bad magic", 4, 5, Damage::kNone, Damage::kMagic, 4, {}},
      {"newer has bad version", 4, 5, Damage::kNone, Damage::kVersion, 4, {}},
      {"newer has changed txid", 6, 5, Damage::kTxidByte, Damage::kNone, 5, {}},
      {"newer has bad checksum", 6, 5, Damage::kChecksum, Damage::kNone, 5, {}},
      {"both bad magic", 4, 5, Damage::kMagic, Damage::kMagic, 0, ErrInvalid},
      {"both bad checksum", 4, 5, Damage::kChecksum, Damage::kChecksum, 0, ErrChecksum},
      {"page 0 error wins", 4, 5, Damage::kVersion, Damage::kChecksum, 0, ErrVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ImageBuilder b(kP, 4);
    b.MetaPage(0, 3, 0, 2, 4, c.tx0);
    b.MetaPage(1, 3, 0, 2, 4, c.tx1);
    b.Header(2, 2, 0x10, 0, 0);
    b.Header(3, 3, 0x02, 0, 0);
    auto damage = [&](uint64_t page, Damage d) {
      // Start of the meta record, after the 16-byte page header; the version lies at 4, the txid
      // at 48 and the checksum at 56.
      size_t r = page * kP + 16;
      switch (d) {
        case Damage::kNone:
          break;
        case Damage::kMagic:
          b.U32(r, 0xDEADBEEF);
          break;
        case Damage::kVersion:
          b.U32(r + 4, 3);
          break;
        case Damage::kTxidByte:
          // Turns txid 6 into 70, which is still above the other page's 5, so only the checksum
          // can keep this page from being chosen.
          b.bytes()[r + 48] ^= 0x40;
          break;
        case Damage::kChecksum:
          b.bytes()[r + 56] ^= 0x01;
          break;
      }
    };
    damage(0, c.d0);
    damage(1, c.d1);
    WriteAll(dir.File("db"), b.bytes());
    Options o = WithPageSize(0, /*read_only=*/true);
    auto db = DB::Open(dir.File("db"), 0600, &o);
    if (c.want_err) {
      ASSERT_FALSE(db);
      EXPECT_TRUE(merrors::Is(db.error(), c.want_err)) << db.error().Text();
      continue;
    }
    ASSERT_TRUE(db) << db.error().Text();
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx);
    // A read transaction carries the txid of the meta it started from, which shows which one the
    // open chose.
    EXPECT_EQ((*tx)->ID(), c.want_txid);
  }
}

TEST(FormatMeta, PageSizeFoundAtSecondMeta) {
  TempDir dir;
  ImageBuilder b(1024, 4);
  // With page 0's magic cleared below and no page size in the options, the size has to come from
  // the second meta, at byte 1024. Its txid 1 then confirms that this meta is in use.
  b.MetaPage(0, 3, 0, 2, 4, 0);
  b.MetaPage(1, 3, 0, 2, 4, 1);
  b.Header(2, 2, 0x10, 0, 0);
  b.Header(3, 3, 0x02, 0, 0);
  b.U32(16, 0);  // page 0's magic
  b.bytes().resize(8 * 1024);
  WriteAll(dir.File("db"), b.bytes());
  Options o;
  o.ReadOnly = true;
  auto db = DB::Open(dir.File("db"), 0600, &o);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ((*db)->page_size(), 1024u);
  auto tx = (*db)->Begin(false);
  EXPECT_EQ((*tx)->ID(), 1u);
}

TEST(FormatMeta, SmallAndTruncatedFiles) {
  struct Case {
    size_t size;
    bool one_valid_meta;
    std::string want;
  };
  // The first two files hold only zeros and so have no magic. The third has one valid meta but is
  // a single page long, which must give a different error.
  const Case cases[] = {
      {1, false, "invalid database"},
      {2048, false, "invalid database"},
      {4096, true, "file size too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    ImageBuilder b(kP, 1);
    if (c.one_valid_meta) b.MetaPage(0, 3, 0, 2, 4, 0);
    b.bytes().resize(c.size);
    WriteAll(dir.File("db"), b.bytes());
    auto db = DB::Open(dir.File("db"), 0600, nullptr);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Text(), c.want);
  }
}

TEST(FormatPage, TypeNames) {
  EXPECT_EQ(PageType(0x01), "branch");
  EXPECT_EQ(PageType(0x02), "leaf");
  EXPECT_EQ(PageType(0x04), "meta");
  EXPECT_EQ(PageType(0x10), "freelist");
  EXPECT_EQ(PageType(0x03), "branch");
  EXPECT_EQ(PageType(0x00), "unknown<00>");
  // 0x120 sets bits 0x100 and 0x20, neither of them a known type, and shows that two digits are a
  // minimum width and not a limit.
  EXPECT_EQ(PageType(0x120), "unknown<120>");
}

TEST(FormatPage, ElementsOutsideThePageAreRefused) {
  std::vector<uint8_t> page(64, 0);
  SetPageHeader(page.data(), 9, kLeafPageFlag, 2, 0);
  // Element 0 starts at byte 16, so its key covers bytes 48 to 55 and the value would end at 56 +
  // 100 = 156 in a 64-byte page. Element 3 would have its header at byte 64, just past the end.
  // The last check asks for page 8 while the header says 9.
  Store<uint32_t>(page.data() + 16 + 4, 32);    // pos of element 0: byte 48
  Store<uint32_t>(page.data() + 16 + 8, 8);     // ksize
  Store<uint32_t>(page.data() + 16 + 12, 100);  // vsize reaches past the end
  PageView v(page.data(), page.size());
  EXPECT_THROW(v.Leaf(0), InternalError);
  EXPECT_THROW(v.Leaf(3), InternalError);  // element header past the end
  EXPECT_THROW(v.FastCheck(8), InternalError);
}

// The search inside one page image, on a leaf and a branch, with keys shorter than eight bytes
// and keys that share their first eight bytes (where the search falls back to a full compare).
TEST(FormatPage, LowerBoundFindsTheFirstKeyNotBelow) {
  struct Probe {
    std::string_view key;
    size_t index;
    bool exact;
  };
  // All keys of the first set are shorter than eight bytes, so even the ten-byte probes take the
  // full compare. In the second set, "aaaaaaab" differs from its neighbours at the eighth byte and
  // is decided by the number, while "aaaaaaaa" and "aaaaaaaab" need the full compare.
  const struct {
    std::vector<std::string> keys;
    std::vector<Probe> probes;
  } sets[] = {
      {{"b", "bb", "d", "fff"},
       {{"a", 0, false},
        {"b", 0, true},
        {"ba", 1, false},
        {"bb", 1, true},
        {"c", 2, false},
        {"fff", 3, true},
        {"ff", 3, false},
        {"g", 4, false},
        {"aaaaaaaaaa", 0, false},
        {"ffffffffff", 4, false}}},
      {{"aaaaaaaa", "aaaaaaaab", "aaaaaaab", "abcdefghij"},
       {{"aaaaaaa", 0, false},
        {"aaaaaaaa", 0, true},
        {"aaaaaaaaa", 1, false},
        {"aaaaaaaab", 1, true},
        {"aaaaaaab", 2, true},
        {"aaaaaaac", 3, false},
        {"abcdefghij", 3, true},
        {"abcdefghik", 4, false},
        {"b", 4, false}}},
  };
  for (const auto& set : sets) {
    for (const uint16_t flags : {kLeafPageFlag, kBranchPageFlag}) {
      SCOPED_TRACE(PageType(flags) + " of " + set.keys.front());
      const std::vector<std::string>& keys = set.keys;
      ImageBuilder b(kP, 1);
      b.Header(0, 0, flags, static_cast<uint16_t>(keys.size()), 0);
      size_t data = 16 + 16 * keys.size();
      for (size_t i = 0; i < keys.size(); ++i) {
        // Converts a page offset into one counted from element i's header. For the first set as a
        // leaf, data starts at 80, so element 0 gets 80 - 16 = 64; its key and value take two
        // bytes, and element 1 gets 82 - 32 = 50.
        const uint32_t pos = static_cast<uint32_t>(data - (16 + 16 * i));
        const uint32_t ksize = static_cast<uint32_t>(keys[i].size());
        if (flags == kLeafPageFlag) {
          b.LeafElement(0, i, 0, pos, ksize, 1);
        } else {
          b.BranchElement(0, i, pos, ksize, 10 + i);
        }
        b.Bytes(data, keys[i]);
        // A leaf has a one-byte value after each key, left as zero; a branch has keys only.
        data += ksize + (flags == kLeafPageFlag ? 1 : 0);
      }
      PageView v(b.bytes().data(), kP);
      for (const Probe& c : set.probes) {
        // Starts as the opposite of the expected answer, so a search that never sets it fails the
        // test.
        bool exact = !c.exact;
        EXPECT_EQ(v.LowerBound(c.key, &exact), c.index) << c.key;
        EXPECT_EQ(exact, c.exact) << c.key;
      }
    }
  }
  // A key that reaches past the page is refused, not read.
  std::vector<uint8_t> page(64, 0);
  SetPageHeader(page.data(), 9, kLeafPageFlag, 1, 0);
  Store<uint32_t>(page.data() + 16 + 4, 16);  // key at byte 48
  Store<uint32_t>(page.data() + 16 + 8, 40);  // ksize past the end
  bool exact;
  // The element starts at byte 16, so pos 16 puts the key at byte 32, and 32 + 40 = 72 is past the
  // 64-byte page.
  EXPECT_THROW(PageView(page.data(), page.size()).LowerBound("k", &exact), InternalError);
  // So is an element array longer than the page.
  SetPageHeader(page.data(), 9, kBranchPageFlag, 9, 0);
  // Nine elements need 16 + 9 * 16 = 160 bytes, so the search must refuse before its first probe.
  EXPECT_THROW(PageView(page.data(), page.size()).LowerBound("k", &exact), InternalError);
}

TEST(FormatFreelist, EncodingAtCountBoundaries) {
  // 65534 is the largest count the 16-bit header field holds directly. From 65535 on, the field is
  // 0xFFFF and the real count takes an extra 8-byte word before the ids, so the size goes from
  // 524288 bytes at 65534 to 524304 at 65535.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(n);
    auto fl = Freelist::New("array");
    std::vector<pgid_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = 2 + 2 * i;
    fl->ReadIDs(ids);
    size_t want_size = 16 + 8 * n + (n >= 65535 ? 8 : 0);
    EXPECT_EQ(fl->Size(), want_size);
    // The 64 spare bytes must still be zero after Write, which catches a write beyond Size().
    std::vector<uint8_t> img(want_size + 64, 0);
    fl->Write(img.data());
    EXPECT_EQ(Load<uint16_t>(img.data() + 8), 0x10);
    size_t first = 16;
    if (n < 65535) {
      EXPECT_EQ(Load<uint16_t>(img.data() + 10), n);
    } else {
      EXPECT_EQ(Load<uint16_t>(img.data() + 10), 0xFFFF);
      EXPECT_EQ(Load<uint64_t>(img.data() + 16), n);
      first = 24;
    }
    // Samples the ids at their byte positions; the full list is compared after the read back.
    for (size_t i = 0; i < n; i += 4097)
      EXPECT_EQ(Load<uint64_t>(img.data() + first + 8 * i), ids[i]);
    for (size_t i = first + 8 * n; i < img.size(); ++i) ASSERT_EQ(img[i], 0);
    auto back = Freelist::New("array");
    // The view is 64 bytes longer than the list, so Read must take the number of ids from the page
    // and not from the length.
    back->Read(PageView(img.data(), img.size()));
    EXPECT_EQ(back->GetFreePageIDs(), ids);
  }
}

TEST(FormatFreelist, ReadRefusesDamage) {
  std::vector<uint8_t> img(64, 0);
  SetPageHeader(img.data(), 5, kLeafPageFlag, 0, 0);
  auto fl = Freelist::New("array");
  try {
    fl->Read(PageView(img.data(), img.size()));
    // Reached only if Read returns without throwing.
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.error().Text(), "invalid freelist page: 5, page type is leaf");
  }
  SetPageHeader(img.data(), 5, kFreelistPageFlag, 0xFFFF, 0);
  // 2^63 is one more than a signed 64-bit integer can hold.
  Store<uint64_t>(img.data() + 16, uint64_t{1} << 63);
  try {
    fl->Read(PageView(img.data(), img.size()));
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_EQ(e.error().Text(), "leading element count 9223372036854775808 overflows int");
  }
  // A hundred ids need 16 + 800 = 816 bytes, and the view has 64.
  SetPageHeader(img.data(), 5, kFreelistPageFlag, 100, 0);  // more ids than the page holds
  EXPECT_THROW(fl->Read(PageView(img.data(), img.size())), InternalError);
}

}  // namespace
}  // namespace vellicor::fenwix
