// The byte layout of the database file: page header, meta record, free-list page and the leaf
// and branch element arrays. Everything is little-endian and is read and written with memcpy,
// never by casting into the mapping, because inline bucket images sit at unaligned offsets.
//
// PageView carries the number of bytes that may be read from the page's first byte; every
// element access is checked against it, so a damaged page raises an InternalError instead of a
// read outside the mapping.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/errors.h"

namespace vellicor::fenwix {

static_assert(std::endian::native == std::endian::little, "little-endian host expected");

using pgid_t = uint64_t;
using txid_t = uint64_t;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaRecordSize = 64;
inline constexpr pgid_t kPgidNoFreelist = ~uint64_t{0};
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFF;
inline constexpr size_t kMaxAllocSize = 0x7FFFFFFF;
inline constexpr uint16_t kFreelistCountEscape = 0xFFFF;
inline constexpr size_t kMaxElementsPerPage = 0xFFFE;

template <class T>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A bucket record {root, sequence}: the meta's root field and a child bucket value's header.
struct BucketHeader {
  pgid_t root = 0;
  uint64_t sequence = 0;
  static BucketHeader Decode(const uint8_t* p) {
    return {Load<uint64_t>(p), Load<uint64_t>(p + 8)};
  }
  void Encode(uint8_t* p) const {
    Store(p, root);
    Store(p + 8, sequence);
  }
};

// Page header fields at the start of a writable image.
inline void SetPageHeader(uint8_t* p, pgid_t id, uint16_t flags, uint16_t count,
                          uint32_t overflow) {
  Store(p, id);
  Store(p + 8, flags);
  Store(p + 10, count);
  Store(p + 12, overflow);
}

// The kind name of a page's flags: "branch", "leaf", "meta", "freelist" or "unknown<xx>".
std::string PageType(uint16_t flags);

struct LeafElem {
  uint32_t flags;
  std::string_view key;
  std::string_view value;
};
struct BranchElem {
  std::string_view key;
  pgid_t pgid;
};

// A read-only view of one page image (which may span overflow pages).
class PageView {
 public:
  PageView() = default;
  PageView(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  explicit operator bool() const { return data_ != nullptr; }
  const uint8_t* data() const { return data_; }
  size_t len() const { return len_; }

  pgid_t id() const { return Load<uint64_t>(data_); }
  uint16_t flags() const { return Load<uint16_t>(data_ + 8); }
  uint16_t count() const { return Load<uint16_t>(data_ + 10); }
  uint32_t overflow() const { return Load<uint32_t>(data_ + 12); }
  bool IsLeaf() const { return (flags() & kLeafPageFlag) != 0; }
  bool IsBranch() const { return (flags() & kBranchPageFlag) != 0; }

  LeafElem Leaf(size_t i) const;
  BranchElem Branch(size_t i) const;
  // Bytes from the page start to the end of element i's data (key and value).
  uint64_t ElemEnd(size_t i) const;
  // The index of the first element whose key is not less than key (count() when there is
  // none), with *exact set when that element's key equals key. Only the keys it compares are
  // read, each checked against the page's bounds.
  size_t LowerBound(std::string_view key, bool* exact) const;

  // Raises the "self identifies as" / "unexpected type/flags" integrity failures.
  void FastCheck(pgid_t id) const;

 private:
  [[noreturn]] void OutOfBounds(size_t i) const;

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// The meta record at byte 16 of a meta page.
struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  BucketHeader root;
  pgid_t freelist = 0;
  pgid_t pgid = 0;
  txid_t txid = 0;
  uint64_t checksum = 0;

  static Meta Decode(const uint8_t* rec);
  void Encode(uint8_t* rec) const;
  // FNV-1a 64 over record bytes 0..55.
  uint64_t Sum64() const;
  // Nil, ErrInvalid, ErrVersionMismatch or ErrChecksum.
  Error Validate() const;
  // Fills a zeroed page buffer of at least 16+64 bytes as meta page txid&1 with a fresh
  // checksum; raises the high-water-mark integrity failures first.
  void WritePage(uint8_t* page) const;
};

uint64_t Fnv1a64(const uint8_t* p, size_t n);

// A run of consecutive pages that one commit wrote.
struct SealRun {
  pgid_t start = 0;
  uint64_t pages = 0;
  bool operator==(const SealRun&) const = default;
};

// The seal of a commit, which one-flush commits of earlier versions wrote on the meta page
// right after the meta record, where the page is otherwise zero: the runs of pages the commit
// wrote and a hash of their bytes in that order. Those commits wrote their pages and their meta
// page under one flush, so a power cut could leave the new meta without all of its pages; the
// hash tells such a meta apart, and opening the file takes the previous meta instead, whose
// pages the commit never overwrote. Commits no longer write seals (they flush their pages
// before writing the meta page); a meta page without one is trusted as it is.
//
// Layout at page offset 80: u32 magic, u32 run count n, u64 txid, u64 hash, n × {u64 start,
// u64 pages}, then u64 FNV-1a of everything from the magic to the last run.
inline constexpr uint32_t kSealMagic = 0x5EA1C0A1;
inline constexpr size_t kSealOffset = kPageHeaderSize + kMetaRecordSize;
inline constexpr size_t kSealHeaderSize = 24;
inline constexpr size_t kSealRunSize = 16;

struct Seal {
  txid_t txid = 0;
  uint64_t hash = 0;
  std::vector<SealRun> runs;

  enum class Found { kNone, kDamaged, kSound };
  // How many runs fit on a meta page of page_size bytes.
  static size_t MaxRuns(uint32_t page_size);
  // kNone without the magic; kDamaged when the magic is there but the rest does not hold
  // together (a torn write of the meta page); kSound with *out filled.
  static Found Decode(const uint8_t* page, uint32_t page_size, Seal* out);
};

// The seal's hash with one more page image folded in (n a multiple of 8 for full speed).
uint64_t SealHash(uint64_t h, const uint8_t* p, size_t n);

}  // namespace vellicor::fenwix
