// The CRC-32 of every piece of a value as a get sends it (kMaxSegmentValueSize bytes from offset
// 0, the last one shorter), worked out once while the value is stored and kept beside it, so that
// a get can send the stored bytes without reading them. A piece damaged on the disk then still
// goes out with the checksum of what was stored, and the client refuses it.
//
// The kept record names the value it was made for (its size and blob hash) and carries its own
// CRC-32: a record that does not match the value it is found beside, or is damaged, is not
// trusted, and the checksums are then worked out from the bytes as they are read.
// Not thread-safe; pure otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellicor::pb {

class PieceChecksums {
 public:
  // Takes the value's next bytes. `checked`, when given, is the CRC-32 of exactly these bytes
  // that the caller has already compared with them: a piece that arrives whole costs no second
  // pass.
  void Add(std::string_view bytes, std::optional<uint32_t> checked = std::nullopt);

  // The record to keep beside a value of `size` bytes and `blob_hash`, once every byte has been
  // added; empty when the bytes added were not `size` in all.
  std::string Record(uint64_t size, uint64_t blob_hash) const;

  // The checksums of a record kept for a value of `size` bytes and `blob_hash`, one per piece;
  // empty when `record` is not such a record whole.
  static std::vector<uint32_t> Parse(std::string_view record, uint64_t size, uint64_t blob_hash);

 private:
  std::vector<uint32_t> done_;  // of the whole pieces so far
  uint32_t open_crc_ = 0;       // of the bytes of the piece begun
  size_t open_len_ = 0;
  uint64_t added_ = 0;
};

}  // namespace vellicor::pb
