#include "pkg/pb/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vellicor::pb {
namespace {

// The folding constants are x^n mod P for the IEEE polynomial P = 0x104C11DB7, in the
// bit-reflected form the reflected CRC works in (32 bits reversed, then shifted left by one so
// that a carry-less product lands where the next 128-bit lane expects it). Folding a 128-bit lane
// forward by D bits multiplies its low half by x^(D+32) and its high half by x^(D-32).
constexpr uint64_t kPoly = 0x104C11DB7;

constexpr uint32_t XPowModP(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32) r ^= kPoly;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint64_t Reflect(uint64_t x, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) {
    if ((x >> i) & 1) r |= uint64_t{1} << (bits - 1 - i);
  }
  return r;
}

constexpr uint64_t FoldConstant(int n) { return Reflect(XPowModP(n), 32) << 1; }

// floor(x^64 / P), the Barrett reduction's multiplier, reflected over its 33 bits.
constexpr uint64_t BarrettMu() {
  unsigned __int128 rem = static_cast<unsigned __int128>(1) << 64;
  uint64_t q = 0;
  for (int i = 64; i >= 32; --i) {
    if ((rem >> i) & 1) {
      q |= uint64_t{1} << (i - 32);
      rem ^= static_cast<unsigned __int128>(kPoly) << (i - 32);
    }
  }
  return Reflect(q, 33);
}

constexpr uint64_t kFold512Lo = FoldConstant(512 + 32);  // four lanes, 64 bytes per step
constexpr uint64_t kFold512Hi = FoldConstant(512 - 32);
constexpr uint64_t kFold128Lo = FoldConstant(128 + 32);  // one lane, 16 bytes per step
constexpr uint64_t kFold128Hi = FoldConstant(128 - 32);
constexpr uint64_t kFold64 = FoldConstant(64);
constexpr uint64_t kPolyReflected = Reflect(kPoly, 33);
constexpr uint64_t kMu = BarrettMu();

// The same values as the published tables of this method, as a check on the derivation.
static_assert(kFold512Lo == 0x154442bd4 && kFold512Hi == 0x1c6e41596);
static_assert(kFold128Lo == 0x1751997d0 && kFold128Hi == 0x0ccaa009e);
static_assert(kFold64 == 0x163cd6124 && kPolyReflected == 0x1db710641 && kMu == 0x1f7011641);

// Below this many bytes the table is as fast as setting up the folds.
constexpr size_t kMinFoldBytes = 64;

#if defined(__x86_64__)

#define VELLICOR_CLMUL __attribute__((target("pclmul,sse4.1")))

VELLICOR_CLMUL inline __m128i Load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// lo * k_lo ^ hi * k_hi ^ next: one lane moved forward by the distance the constants name.
VELLICOR_CLMUL inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The raw CRC state (no inversion) over `len` bytes, `len` >= 64 and a multiple of 16.
VELLICOR_CLMUL uint32_t FoldClmul(uint32_t state, const uint8_t* p, size_t len) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  len -= 64;

  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  while (len >= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
    p += 64;
    len -= 64;
  }

  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  x0 = Fold(x0, k128, x1);
  x0 = Fold(x0, k128, x2);
  x0 = Fold(x0, k128, x3);
  while (len >= 16) {
    x0 = Fold(x0, k128, Load(p));
    p += 16;
    len -= 16;
  }

  // 128 bits to 64: the low half times x^96 onto the high half.
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k128, 0x10), _mm_srli_si128(x0, 8));
  // 64 bits to 32 more: the low 32 bits times x^64 onto the rest.
  const __m128i k64 = _mm_set_epi64x(0, kFold64);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k64, 0x00),
                     _mm_srli_si128(x0, 4));
  // Barrett reduction of the remaining 64 bits to the 32-bit remainder.
  const __m128i poly = _mm_set_epi64x(kMu, kPolyReflected);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

#undef VELLICOR_CLMUL

bool HasClmul() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }

#endif

}  // namespace

uint32_t Crc32UpdateTable(uint32_t crc, const void* data, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

bool Crc32IsAccelerated() {
#if defined(__x86_64__)
  static const bool accelerated = HasClmul();
  return accelerated;
#else
  return false;
#endif
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
#if defined(__x86_64__)
  if (len >= kMinFoldBytes && Crc32IsAccelerated()) {
    const size_t folded = len & ~size_t{15};
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~FoldClmul(~crc, p, folded);
    return Crc32UpdateTable(crc, p + folded, len - folded);
  }
#endif
  return Crc32UpdateTable(crc, data, len);
}

}  // namespace vellicor::pb
