#include "pkg/pb/crc32.h"

#include <isa-l/crc.h>
#include <zlib.h>

namespace vellicor::pb {
namespace {

// ISA-L's CRC replaced folding code of our own (PCLMULQDQ and AVX-512 VPCLMULQDQ intrinsics):
// measured by bench/pb on 64 KiB pieces on one AVX-512 machine, ISA-L ran at 37-49 GB/s where
// ours ran at 30-44 GB/s and zlib's table at 3.7-4.6 GB/s, so ISA-L was never slower.
//
// Without carry-less multiplication ISA-L would run its byte-wise table, slower than zlib's
// word-wise one, so there zlib computes it.
Crc32Method Best() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    return Crc32Method::kIsal;
  }
  return Crc32Method::kTable;
#elif defined(__aarch64__)
  return Crc32Method::kIsal;  // ISA-L picks its PMULL code where the processor has it
#else
  return Crc32Method::kTable;
#endif
}

// Chosen once, on first use (also from other files' static initialisers).
Crc32Method Chosen() {
  static const Crc32Method method = Best();
  return method;
}

uint32_t Isal(uint32_t crc, const void* data, size_t len) {
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), len);
}

uint32_t Table(uint32_t crc, const void* data, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

}  // namespace

Crc32Method Crc32BestMethod() { return Chosen(); }

bool Crc32Supports(Crc32Method method) {
  return method == Crc32Method::kTable || Chosen() == Crc32Method::kIsal;
}

uint32_t Crc32UpdateWith(Crc32Method method, uint32_t crc, const void* data, size_t len) {
  return method == Crc32Method::kIsal ? Isal(crc, data, len) : Table(crc, data, len);
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
  return Crc32UpdateWith(Chosen(), crc, data, len);
}

}  // namespace vellicor::pb
