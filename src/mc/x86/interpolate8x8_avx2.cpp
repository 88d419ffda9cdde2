// AVX2 bidirectional prediction of 16x16 blocks: the four-sample sums of a row fill one
// register of 16-bit lanes, each source row's sums made once for two output rows.
#include <immintrin.h>

#include <array>
#include <utility>

#include "mc/interpolate8x8.h"

namespace quor {

namespace {

inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// s(x) + s(x + 1) of a row of 16.
inline __m256i row_sums(const uint8_t* p) {
  return _mm256_add_epi16(_mm256_cvtepu8_epi16(load16(p)), _mm256_cvtepu8_epi16(load16(p + 1)));
}

// Rows of the half-sample prediction with rounding type 0 at phase P (see InterpolateBidirFn).
template <int P>
struct RowPredictor {
  const uint8_t* s;
  int stride;
  __m128i up;       // the row above (P 1)
  __m256i up_sums;  // its sums (P 3)
  RowPredictor(const uint8_t* src, int st) : s(src), stride(st) {
    if constexpr (P == 1) up = load16(s);
    if constexpr (P == 3) up_sums = row_sums(s);
  }
  __m128i next() {
    __m128i r;
    if constexpr (P == 0) {
      r = load16(s);
    } else if constexpr (P == 1) {
      const __m128i down = load16(s + stride);
      r = _mm_avg_epu8(up, down);
      up = down;
    } else if constexpr (P == 2) {
      r = _mm_avg_epu8(load16(s), load16(s + 1));
    } else {
      const __m256i down = row_sums(s + stride);
      const __m256i v =
          _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(up_sums, down), _mm256_set1_epi16(2)), 2);
      r = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      up_sums = down;
    }
    s += stride;
    return r;
  }
};

template <int PF, int PB>
void bidir16(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride) {
  RowPredictor<PF> f(fwd, stride);
  RowPredictor<PB> b(bwd, stride);
  for (int y = 0; y < 16; ++y, dst += stride)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_avg_epu8(f.next(), b.next()));
}

using BidirBlockFn = void(uint8_t*, const uint8_t*, const uint8_t*, int);

template <int... I>
constexpr auto bidir_table(std::integer_sequence<int, I...>) {
  return std::array<BidirBlockFn*, 16>{{&bidir16<(I & 3), (I >> 2)>...}};
}
constexpr auto kBidir16 = bidir_table(std::make_integer_sequence<int, 16>{});

}  // namespace

void interpolate16x16_bidir_avx2(uint8_t* dst, const uint8_t* fwd, const uint8_t* bwd, int stride, int phases) {
  kBidir16[phases & 15](dst, fwd, bwd, stride);
}

}  // namespace quor
