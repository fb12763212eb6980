/*
 * Cuts a value's bytes into get-sized pieces as they stream in and packs the pieces' CRC-32s into
 * a record that checks itself. Add must see the bytes in order from offset 0; it moves a filled
 * piece's sum to done_ and keeps the unfinished one open. Record and Parse use the same fixed
 * offsets, so a layout change has to be made in both.
 */
#include "pkg/pb/piece_checksums.h"

#include <algorithm>
#include <cstring>

#include "pkg/pb/crc32.h"
#include "pkg/pb/wire.h"

namespace vellicor::pb {

namespace {

// "VPC" and the layout's version; then the piece size, the value's size and blob hash, the
// number of pieces and their checksums, all little-endian, and last the CRC-32 of all before it.
constexpr char kMagic[4] = {'V', 'P', 'C', '1'};
constexpr size_t kHeadSize = sizeof(kMagic) + 4 + 8 + 8 + 4;

template <class T>
void Put(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

template <class T>
T Get(std::string_view in, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= static_cast<T>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  }
  return v;
}

// An empty value still counts as one piece; 65536 bytes make one and 65537 make two.
uint64_t PieceCount(uint64_t size) {
  return size == 0 ? 1 : (size + kMaxSegmentValueSize - 1) / kMaxSegmentValueSize;
}

}  // namespace

void PieceChecksums::Add(std::string_view bytes, std::optional<uint32_t> checked) {
  added_ += bytes.size();
  // A ready checksum fits only where a piece begins and no piece ends inside the bytes; otherwise
  // they are summed again below. One for a short run becomes the open sum, which later bytes
  // continue.
  if (checked && open_len_ == 0 && bytes.size() <= kMaxSegmentValueSize) {
    open_crc_ = *checked;
    open_len_ = bytes.size();
    bytes = {};
  }
  for (;;) {
    // Tested before the empty check, so that a full piece taken by the shortcut above is closed
    // too.
    if (open_len_ == kMaxSegmentValueSize) {
      done_.push_back(open_crc_);
      open_crc_ = 0;
      open_len_ = 0;
    }
    if (bytes.empty()) return;
    const size_t take = std::min(bytes.size(), kMaxSegmentValueSize - open_len_);
    open_crc_ = Crc32Update(open_crc_, bytes.data(), take);
    open_len_ += take;
    bytes.remove_prefix(take);
  }
}

std::string PieceChecksums::Record(uint64_t size, uint64_t blob_hash) const {
  if (added_ != size) return {};
  std::string out(kMagic, sizeof(kMagic));
  Put<uint32_t>(out, kMaxSegmentValueSize);
  Put<uint64_t>(out, size);
  Put<uint64_t>(out, blob_hash);
  Put<uint32_t>(out, static_cast<uint32_t>(PieceCount(size)));
  for (uint32_t crc : done_) Put<uint32_t>(out, crc);
  // The last piece is short (or the value's only, empty one).
  if (open_len_ > 0 || done_.empty()) Put<uint32_t>(out, open_crc_);
  Put<uint32_t>(out, Crc32(out));
  return out;
}

std::vector<uint32_t> PieceChecksums::Parse(std::string_view record, uint64_t size,
                                            uint64_t blob_hash) {
  const uint64_t count = PieceCount(size);
  // The length is compared first: it keeps the reads at fixed offsets inside the record.
  if (record.size() != kHeadSize + 4 * count + 4 ||
      std::memcmp(record.data(), kMagic, sizeof(kMagic)) != 0 ||
      Get<uint32_t>(record, 4) != kMaxSegmentValueSize || Get<uint64_t>(record, 8) != size ||
      Get<uint64_t>(record, 16) != blob_hash || Get<uint32_t>(record, 24) != count ||
      Get<uint32_t>(record, record.size() - 4) != Crc32(record.substr(0, record.size() - 4))) {
    return {};
  }
  std::vector<uint32_t> crcs(count);
  for (uint64_t i = 0; i < count; ++i) crcs[i] = Get<uint32_t>(record, kHeadSize + 4 * i);
  return crcs;
}

}  // namespace vellicor::pb
