// CRC-32 with the IEEE polynomial (reflected, initial and final value ~0): the checksum every
// value piece carries. Where the processor has carry-less multiplication it is ISA-L's
// (crc32_gzip_refl, well above 10 GB/s); elsewhere, where ISA-L would fall back to a byte-wise
// table, it is zlib's table CRC. Every method gives the same value for every input.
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

// The ways to compute it, fastest first. kIsal is ISA-L's folding CRC (carry-less
// multiplication, chosen by ISA-L for the processor), kTable is zlib's table CRC, which runs
// everywhere.
enum class Crc32Method { kIsal, kTable };
// The fastest method this processor runs; Crc32Update uses it.
Crc32Method Crc32BestMethod();
// Whether this processor runs `method` fast enough to be chosen (kTable always).
bool Crc32Supports(Crc32Method method);
// Crc32Update by the given method; for tests and benchmarks.
uint32_t Crc32UpdateWith(Crc32Method method, uint32_t crc, const void* data, size_t len);

}  // namespace vellicor::pb
