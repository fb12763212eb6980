/*
 * Turns page images into values and back. PageView reads elements in place and checks offsets
 * taken from the page against the view's length before following them, raising an InternalError on
 * a mismatch. Meta is decoded without judgement and then checked by Validate, while WritePage
 * refuses page numbers beyond the high-water mark and computes a new checksum. Fnv1a64 protects
 * the small meta and seal records; SealHash is the faster hash for whole pages.
 */
#include "fenwix/format.h"

#include <fmt/format.h>

namespace vellicor::fenwix {

// The first matching bit wins, so 0x03 is named "branch". Unknown flags print with at least two
// hex digits.
std::string PageType(uint16_t flags) {
  if (flags & kBranchPageFlag) return "branch";
  if (flags & kLeafPageFlag) return "leaf";
  if (flags & kMetaPageFlag) return "meta";
  if (flags & kFreelistPageFlag) return "freelist";
  return fmt::format("unknown<{:02x}>", flags);
}

void PageView::OutOfBounds(size_t i) const {
  Fatal(fmt::format("page {}: element {} lies outside the page", id(), i));
}

// A stored pos counts from the element's own header, not from the page. Leaf element 1 starts at
// byte 32; with pos 20, ksize 3 and vsize 5 its data ends at 60. The 32-bit fields are held in 64
// bits so that a damaged page cannot make the sum wrap below len_.
uint64_t PageView::ElemEnd(size_t i) const {
  uint64_t elem = kPageHeaderSize + kElementSize * i;
  if (elem + kElementSize > len_) OutOfBounds(i);
  const uint8_t* e = data_ + elem;
  uint64_t pos, ksize, vsize = 0;
  if (IsLeaf()) {
    pos = Load<uint32_t>(e + 4);
    ksize = Load<uint32_t>(e + 8);
    vsize = Load<uint32_t>(e + 12);
  } else {
    pos = Load<uint32_t>(e);
    ksize = Load<uint32_t>(e + 4);
  }
  uint64_t end = elem + pos + ksize + vsize;
  if (end > len_) OutOfBounds(i);
  return end;
}

size_t PageView::LowerBound(std::string_view key, bool* exact) const {
  const size_t n = count();
  const uint64_t elems_end = kPageHeaderSize + kElementSize * n;
  // One check covers the whole element array, so the probes below need to check only their keys.
  if (n > 0 && elems_end > len_) OutOfBounds(n - 1);
  // The probes jump about the element array, each waiting for its element before it can find
  // the key it compares: asking for all of the array's cache lines at once lets those loads
  // overlap, so a probe waits only for its key.
  for (uint64_t off = kPageHeaderSize; off < elems_end; off += 64) {
    __builtin_prefetch(data_ + off);
  }
  // pos and ksize sit at bytes 4 and 8 of a leaf element, 0 and 4 of a branch element.
  const size_t pos_at = IsLeaf() ? 4 : 0;
  // Byte order of two keys is the order of their first eight bytes read as big-endian numbers
  // whenever those differ, which decides nearly every probe without a call to compare.
  const bool long_key = key.size() >= 8;
  // Loaded only when the key has eight bytes, since a shorter one would be read past its end.
  const uint64_t want =
      long_key ? __builtin_bswap64(Load<uint64_t>(reinterpret_cast<const uint8_t*>(key.data())))
               : 0;
  size_t lo = 0, hi = n;
  // Starts nonzero for the case where no probe moves hi, when the answer is n and nothing matched.
  int hi_cmp = 1;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint64_t elem = kPageHeaderSize + kElementSize * mid;
    const uint64_t start = elem + Load<uint32_t>(data_ + elem + pos_at);
    const uint64_t ksize = Load<uint32_t>(data_ + elem + pos_at + 4);
    if (start + ksize > len_) OutOfBounds(mid);
    int cmp;
    // If either key is shorter than eight bytes, have takes the value of want, which sends the
    // probe to the full compare below.
    const uint64_t have =
        long_key && ksize >= 8 ? __builtin_bswap64(Load<uint64_t>(data_ + start)) : want;
    if (have != want) {
      cmp = have < want ? -1 : 1;
    } else {
      // Also reached when the first eight bytes agree, as for "aaaaaaaa" and "aaaaaaaab", where
      // length decides. The compare treats bytes as unsigned, which matches the big-endian number
      // order.
      cmp = std::string_view(reinterpret_cast<const char*>(data_ + start), ksize).compare(key);
    }
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      hi_cmp = cmp;
    }
  }
  // The answer, when inside the page, is the last probe that moved hi down.
  *exact = lo < n && hi_cmp == 0;
  return lo;
}

// The returned views point into the page's own bytes, so they must not outlive them. The value
// starts directly after the key. The index is checked against the page's length, not against
// count().
LeafElem PageView::Leaf(size_t i) const {
  uint64_t elem = kPageHeaderSize + kElementSize * i;
  if (elem + kElementSize > len_) OutOfBounds(i);
  const uint8_t* e = data_ + elem;
  uint64_t pos = Load<uint32_t>(e + 4), ksize = Load<uint32_t>(e + 8),
           vsize = Load<uint32_t>(e + 12);
  if (elem + pos + ksize + vsize > len_) OutOfBounds(i);
  const char* k = reinterpret_cast<const char*>(e + pos);
  return {Load<uint32_t>(e), std::string_view(k, ksize), std::string_view(k + ksize, vsize)};
}

BranchElem PageView::Branch(size_t i) const {
  uint64_t elem = kPageHeaderSize + kElementSize * i;
  if (elem + kElementSize > len_) OutOfBounds(i);
  const uint8_t* e = data_ + elem;
  uint64_t pos = Load<uint32_t>(e), ksize = Load<uint32_t>(e + 4);
  if (elem + pos + ksize > len_) OutOfBounds(i);
  return {std::string_view(reinterpret_cast<const char*>(e + pos), ksize), Load<uint64_t>(e + 8)};
}

void PageView::FastCheck(pgid_t want) const {
  if (id() != want) {
    AssertFailed(fmt::format("Page expected to be: {}, but self identifies as {}", want, id()));
  }
  uint16_t f = flags();
  // Compares for equality, so a page with two type bits set is refused here although PageType
  // would still name it.
  if (f != kBranchPageFlag && f != kLeafPageFlag && f != kMetaPageFlag && f != kFreelistPageFlag) {
    AssertFailed(fmt::format("page {}: has unexpected type/flags: {:x}", id(), f));
  }
}

uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

// The incoming h seeds the lanes, so a caller chains pages by passing each result into the next
// call, and the order of the pages matters.
uint64_t SealHash(uint64_t h, const uint8_t* p, size_t n) {
  // Four independent multiply-rotate lanes over 8-byte words: several gigabytes a second, so
  // checking a seal at open costs little next to reading its pages.
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
  uint64_t lane[4] = {h + k1 + k2, h + k2, h, h - k1};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      lane[j] = std::rotl(lane[j] + Load<uint64_t>(p + i + 8 * j) * k2, 31) * k1;
    }
  }
  uint64_t out = std::rotl(lane[0], 1) + std::rotl(lane[1], 7) + std::rotl(lane[2], 12) +
                 std::rotl(lane[3], 18);
  // Takes the bytes left after the 32-byte rounds: for n = 40, one round and then 8 single bytes.
  for (; i < n; ++i) out = (out ^ p[i]) * 0x100000001B3ull;
  out ^= n;
  out ^= out >> 33;
  out *= k2;
  out ^= out >> 29;
  out *= k1;
  out ^= out >> 32;
  return out;
}

size_t Seal::MaxRuns(uint32_t page_size) {
  // The fixed part is 80 + 24 + 8 = 112 bytes, so a 4096-byte page holds 3984 / 16 = 249 runs. The
  // comparison below keeps the unsigned subtraction from wrapping on a tiny page.
  const size_t fixed = kSealOffset + kSealHeaderSize + 8;
  return page_size > fixed ? (page_size - fixed) / kSealRunSize : 0;
}

Seal::Found Seal::Decode(const uint8_t* page, uint32_t page_size, Seal* out) {
  const uint8_t* s = page + kSealOffset;
  if (Load<uint32_t>(s) != kSealMagic) return Found::kNone;
  const uint32_t n = Load<uint32_t>(s + 4);
  // Must come before the sum is read, because n decides where the sum lies and an unchecked value
  // would point past the page.
  if (n > MaxRuns(page_size)) return Found::kDamaged;
  const uint8_t* end = s + kSealHeaderSize + size_t{n} * kSealRunSize;
  if (Load<uint64_t>(end) != Fnv1a64(s, static_cast<size_t>(end - s))) return Found::kDamaged;
  // From here the seal has passed its sum; on the earlier returns *out is left untouched.
  out->txid = Load<uint64_t>(s + 8);
  out->hash = Load<uint64_t>(s + 16);
  out->runs.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = s + kSealHeaderSize + size_t{i} * kSealRunSize;
    out->runs[i] = {Load<uint64_t>(r), Load<uint64_t>(r + 8)};
  }
  return Found::kSound;
}

Meta Meta::Decode(const uint8_t* r) {
  Meta m;
  m.magic = Load<uint32_t>(r);
  m.version = Load<uint32_t>(r + 4);
  m.page_size = Load<uint32_t>(r + 8);
  m.flags = Load<uint32_t>(r + 12);
  m.root = BucketHeader::Decode(r + 16);
  m.freelist = Load<uint64_t>(r + 32);
  m.pgid = Load<uint64_t>(r + 40);
  m.txid = Load<uint64_t>(r + 48);
  m.checksum = Load<uint64_t>(r + 56);
  return m;
}

void Meta::Encode(uint8_t* r) const {
  Store(r, magic);
  Store(r + 4, version);
  Store(r + 8, page_size);
  Store(r + 12, flags);
  root.Encode(r + 16);
  Store(r + 32, freelist);
  Store(r + 40, pgid);
  Store(r + 48, txid);
  Store(r + 56, checksum);
}

uint64_t Meta::Sum64() const {
  uint8_t rec[kMetaRecordSize];
  Encode(rec);
  // Hashes the first 56 bytes only, so the result does not depend on the checksum field at bytes
  // 56 to 63.
  return Fnv1a64(rec, 56);
}

Error Meta::Validate() const {
  // The order decides which error is reported: a damaged magic also breaks the sum but comes back
  // as ErrInvalid.
  if (magic != kMagic) return ErrInvalid;
  if (version != kVersion) return ErrVersionMismatch;
  if (checksum != Sum64()) return ErrChecksum;
  return Error();
}

void Meta::WritePage(uint8_t* page) const {
  // The mark is exclusive: with pgid 4, root 3 passes and root 4 raises.
  if (root.root >= pgid) {
    Fatal(fmt::format("root bucket pgid ({}) above high water mark ({})", root.root, pgid));
  }
  // The no-freelist marker is the largest 64-bit value, so it needs its own exemption from the
  // limit.
  if (freelist >= pgid && freelist != kPgidNoFreelist) {
    Fatal(fmt::format("freelist pgid ({}) above high water mark ({})", freelist, pgid));
  }
  SetPageHeader(page, txid & 1, kMetaPageFlag, 0, 0);
  // Works on a copy, so this object's checksum field is neither used nor changed.
  Meta m = *this;
  m.checksum = m.Sum64();
  m.Encode(page + kPageHeaderSize);
}

}  // namespace vellicor::fenwix
