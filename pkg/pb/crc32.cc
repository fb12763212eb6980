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

constexpr uint64_t kFold2048Lo = FoldConstant(2048 + 32);  // four 512-bit registers, 256 bytes
constexpr uint64_t kFold2048Hi = FoldConstant(2048 - 32);
constexpr uint64_t kFold512Lo = FoldConstant(512 + 32);  // four lanes, 64 bytes per step
constexpr uint64_t kFold512Hi = FoldConstant(512 - 32);
constexpr uint64_t kFold384Lo = FoldConstant(384 + 32);
constexpr uint64_t kFold384Hi = FoldConstant(384 - 32);
constexpr uint64_t kFold256Lo = FoldConstant(256 + 32);
constexpr uint64_t kFold256Hi = FoldConstant(256 - 32);
constexpr uint64_t kFold128Lo = FoldConstant(128 + 32);  // one lane, 16 bytes per step
constexpr uint64_t kFold128Hi = FoldConstant(128 - 32);
constexpr uint64_t kFold64 = FoldConstant(64);
constexpr uint64_t kPolyReflected = Reflect(kPoly, 33);
constexpr uint64_t kMu = BarrettMu();

// The same values as the published tables of this method, as a check on the derivation.
static_assert(kFold512Lo == 0x154442bd4 && kFold512Hi == 0x1c6e41596);
static_assert(kFold128Lo == 0x1751997d0 && kFold128Hi == 0x0ccaa009e);
static_assert(kFold64 == 0x163cd6124 && kPolyReflected == 0x1db710641 && kMu == 0x1f7011641);

// Below these many bytes the narrower method is as fast as setting up the wider folds.
constexpr size_t kMinFold128Bytes = 64;
constexpr size_t kMinFold512Bytes = 512;

uint32_t Table(uint32_t crc, const void* data, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), len));
}

#if defined(__x86_64__)

#define VELLICOR_CLMUL __attribute__((target("pclmul,sse4.1")))
#define VELLICOR_VPCLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

VELLICOR_CLMUL inline __m128i Load(const uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// lo * k_lo ^ hi * k_hi ^ next: one lane moved forward by the distance the constants name.
VELLICOR_CLMUL inline __m128i Fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds the remaining 16-byte blocks into `x0` (`len` a multiple of 16) and reduces it to the
// raw CRC state.
VELLICOR_CLMUL uint32_t Finish(__m128i x0, const uint8_t* p, size_t len) {
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  for (; len >= 16; p += 16, len -= 16) x0 = Fold(x0, k128, Load(p));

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

// The raw CRC state (no inversion) over `len` bytes, `len` >= 64 and a multiple of 16: four
// 128-bit lanes, 64 bytes per step.
VELLICOR_CLMUL uint32_t Fold128(uint32_t state, const uint8_t* p, size_t len) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  len -= 64;

  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  for (; len >= 64; p += 64, len -= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
  }

  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  x0 = Fold(x0, k128, x1);
  x0 = Fold(x0, k128, x2);
  x0 = Fold(x0, k128, x3);
  return Finish(x0, p, len);
}

VELLICOR_VPCLMUL inline __m512i Load512(const uint8_t* at) { return _mm512_loadu_si512(at); }

// Fold of all four 128-bit lanes of a 512-bit register at once.
VELLICOR_VPCLMUL inline __m512i Fold512(__m512i lanes, __m512i k, __m512i next) {
  const __m512i lo = _mm512_clmulepi64_epi128(lanes, k, 0x00);
  const __m512i hi = _mm512_clmulepi64_epi128(lanes, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // lo ^ hi ^ next
}

// As Fold128, `len` >= 256: four 512-bit registers, 256 bytes per step.
VELLICOR_VPCLMUL uint32_t Fold512(uint32_t state, const uint8_t* p, size_t len) {
  const __m512i init = _mm512_inserti32x4(_mm512_setzero_si512(),
                                          _mm_cvtsi32_si128(static_cast<int>(state)), 0);
  __m512i z0 = _mm512_xor_si512(Load512(p), init);
  __m512i z1 = Load512(p + 64);
  __m512i z2 = Load512(p + 128);
  __m512i z3 = Load512(p + 192);
  p += 256;
  len -= 256;

  const __m512i k2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold2048Hi, kFold2048Lo));
  for (; len >= 256; p += 256, len -= 256) {
    z0 = Fold512(z0, k2048, Load512(p));
    z1 = Fold512(z1, k2048, Load512(p + 64));
    z2 = Fold512(z2, k2048, Load512(p + 128));
    z3 = Fold512(z3, k2048, Load512(p + 192));
  }

  const __m512i k512 = _mm512_broadcast_i32x4(_mm_set_epi64x(kFold512Hi, kFold512Lo));
  z0 = Fold512(z0, k512, z1);
  z0 = Fold512(z0, k512, z2);
  z0 = Fold512(z0, k512, z3);
  // The four lanes onto the last: each moved forward by its distance from it.
  const __m512i to_last = _mm512_set_epi64(0, 0, kFold128Hi, kFold128Lo, kFold256Hi, kFold256Lo,
                                           kFold384Hi, kFold384Lo);
  const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(z0, to_last, 0x00),
                                         _mm512_clmulepi64_epi128(z0, to_last, 0x11));
  __m128i x0 = _mm_xor_si128(_mm512_extracti32x4_epi32(z0, 3),
                             _mm_xor_si128(_mm512_castsi512_si128(moved),
                                           _mm512_extracti32x4_epi32(moved, 1)));
  x0 = _mm_xor_si128(x0, _mm512_extracti32x4_epi32(moved, 2));
  return Finish(x0, p, len);
}

#undef VELLICOR_VPCLMUL
#undef VELLICOR_CLMUL

#endif

// The folds take whole 16-byte blocks; the tail goes through the table.
template <uint32_t (*F)(uint32_t, const uint8_t*, size_t)>
uint32_t Folded(uint32_t crc, const void* data, size_t len) {
  const size_t folded = len & ~size_t{15};
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~F(~crc, p, folded);
  return Table(crc, p + folded, len - folded);
}

Crc32Method Best() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq") &&
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    return Crc32Method::kFold512;
  }
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    return Crc32Method::kFold128;
  }
#endif
  return Crc32Method::kTable;
}

}  // namespace

Crc32Method Crc32BestMethod() {
  static const Crc32Method best = Best();
  return best;
}

bool Crc32Supports(Crc32Method method) {
  return static_cast<int>(method) >= static_cast<int>(Crc32BestMethod());
}

uint32_t Crc32UpdateWith(Crc32Method method, uint32_t crc, const void* data, size_t len) {
#if defined(__x86_64__)
  if (method == Crc32Method::kFold512 && len >= kMinFold512Bytes) {
    return Folded<Fold512>(crc, data, len);
  }
  if (method != Crc32Method::kTable && len >= kMinFold128Bytes) {
    return Folded<Fold128>(crc, data, len);
  }
#endif
  return Table(crc, data, len);
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
  return Crc32UpdateWith(Crc32BestMethod(), crc, data, len);
}

}  // namespace vellicor::pb
