// CRC-32 with the IEEE polynomial (reflected, initial and final value ~0): the checksum every
// value piece carries. On x86-64 processors with carry-less multiplication it folds 64 bytes per
// step (several GB/s); elsewhere it is zlib's table CRC. Both give the same value for every input.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellicor::pb {

// Continues the checksum `crc` (0 for none yet) over `len` bytes at `data`, as zlib's crc32 does:
// Crc32Update(Crc32Update(0, a), b) is the checksum of a followed by b.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t len);

// The checksum of `bytes`; 0 for no bytes.
inline uint32_t Crc32(std::string_view bytes) { return Crc32Update(0, bytes.data(), bytes.size()); }

// Whether Crc32Update uses the carry-less multiplication path on this processor.
bool Crc32IsAccelerated();

// zlib's table CRC, the reference and the fallback; exposed for tests and benchmarks.
uint32_t Crc32UpdateTable(uint32_t crc, const void* data, size_t len);

}  // namespace vellicor::pb
