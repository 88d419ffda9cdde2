// Accurate inverse DCT, AVX2: the row pass on two rows per register; the column pass holds a row
// result as its high and low parts of columns 0..3 in the low lane and those of columns 4..7 in
// the high lane, so that the high parts' and the low parts' sums come out as whole rows.
#include <immintrin.h>

#include "dct/idct.h"

namespace quor {

namespace {

struct Weights {
  alignas(32) int16_t row[4][16];  // pairs (x0,x2), (x4,x6), (x1,x3), (x5,x7): outputs 0..3, twice
  int32_t col[4][4];               // [pair][output], one pair per 32-bit value
};

constexpr int16_t pair_weight(int pair, int n, int which) {
  const int32_t(&w)[4][4] = pair < 2 ? idct_accurate_even : idct_accurate_odd;
  return static_cast<int16_t>(w[n][2 * (pair & 1) + which]);
}

constexpr Weights make_weights() {
  Weights t{};
  for (int p = 0; p < 4; ++p)
    for (int n = 0; n < 4; ++n) {
      for (int lane = 0; lane < 2; ++lane) {
        t.row[p][8 * lane + 2 * n] = pair_weight(p, n, 0);
        t.row[p][8 * lane + 2 * n + 1] = pair_weight(p, n, 1);
      }
      t.col[p][n] = static_cast<int32_t>(static_cast<uint16_t>(pair_weight(p, n, 0)) |
                                         (static_cast<uint32_t>(static_cast<uint16_t>(pair_weight(p, n, 1))) << 16));
    }
  return t;
}

constexpr Weights kWeights = make_weights();

inline __m256i load(const int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }

// Row pass of two rows (one per lane): the high then the low parts of columns 0..3 (c03) and of
// columns 4..7 (c47), a row per lane.
inline void row_pass(__m256i x, __m256i* c03, __m256i* c47) {
  const Weights& k = kWeights;
  __m256i t = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
  t = _mm256_shufflehi_epi16(t, _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i e02 = _mm256_shuffle_epi32(t, 0x00), o13 = _mm256_shuffle_epi32(t, 0x55);
  const __m256i e46 = _mm256_shuffle_epi32(t, 0xaa), o57 = _mm256_shuffle_epi32(t, 0xff);
  const __m256i e = _mm256_add_epi32(_mm256_madd_epi16(e02, load(k.row[0])), _mm256_madd_epi16(e46, load(k.row[1])));
  const __m256i o = _mm256_add_epi32(_mm256_madd_epi16(o13, load(k.row[2])), _mm256_madd_epi16(o57, load(k.row[3])));
  const __m256i w03 = _mm256_add_epi32(e, o);
  const __m256i w47 = _mm256_shuffle_epi32(_mm256_sub_epi32(e, o), 0x1b);
  const __m256i mask = _mm256_set1_epi32(0x3fff);
  *c03 = _mm256_packs_epi32(_mm256_srai_epi32(w03, 14), _mm256_and_si256(w03, mask));
  *c47 = _mm256_packs_epi32(_mm256_srai_epi32(w47, 14), _mm256_and_si256(w47, mask));
}

// The output rows as 32-bit values, columns 0..7 across the register, from the input rows two
// per register. kHalf: rows 4..7 are zero; their high and low parts are zero too, so leaving
// out their row pass and their column products is exact.
template <bool kHalf>
[[gnu::always_inline]] inline void transform_rows(const __m256i* x, __m256i y[8]) {
  const Weights& k = kWeights;
  __m256i v[8];  // row r: high and low parts of columns 0..3, then of columns 4..7
  for (int r = 0; r < 8; r += 2) {
    if (kHalf && r >= 4) {
      v[r] = v[r + 1] = _mm256_setzero_si256();
      continue;
    }
    __m256i c03, c47;
    row_pass(x[r / 2], &c03, &c47);
    v[r] = _mm256_permute2x128_si256(c03, c47, 0x20);
    v[r + 1] = _mm256_permute2x128_si256(c03, c47, 0x31);
  }
  // Low words: high parts (a), high words: low parts (b), of rows (0, 2), (4, 6), (1, 3), (5, 7).
  const __m256i pa[4] = {_mm256_unpacklo_epi16(v[0], v[2]), _mm256_unpacklo_epi16(v[4], v[6]),
                         _mm256_unpacklo_epi16(v[1], v[3]), _mm256_unpacklo_epi16(v[5], v[7])};
  const __m256i pb[4] = {_mm256_unpackhi_epi16(v[0], v[2]), _mm256_unpackhi_epi16(v[4], v[6]),
                         _mm256_unpackhi_epi16(v[1], v[3]), _mm256_unpackhi_epi16(v[5], v[7])};
  const __m256i round = _mm256_set1_epi32(32768);
  // s = (a << 14) + b, a the high parts' sums, b the low parts'.
  auto finish = [&](__m256i a, __m256i b) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a, _mm256_srai_epi32(b, 14)), round), 16);
  };
  for (int n = 0; n < 4; ++n) {
    const __m256i c0 = _mm256_set1_epi32(k.col[0][n]), c2 = _mm256_set1_epi32(k.col[2][n]);
    __m256i ea = _mm256_madd_epi16(pa[0], c0), oa = _mm256_madd_epi16(pa[2], c2);
    __m256i eb = _mm256_madd_epi16(pb[0], c0), ob = _mm256_madd_epi16(pb[2], c2);
    if constexpr (!kHalf) {
      const __m256i c1 = _mm256_set1_epi32(k.col[1][n]), c3 = _mm256_set1_epi32(k.col[3][n]);
      ea = _mm256_add_epi32(ea, _mm256_madd_epi16(pa[1], c1));
      oa = _mm256_add_epi32(oa, _mm256_madd_epi16(pa[3], c3));
      eb = _mm256_add_epi32(eb, _mm256_madd_epi16(pb[1], c1));
      ob = _mm256_add_epi32(ob, _mm256_madd_epi16(pb[3], c3));
    }
    y[n] = finish(_mm256_add_epi32(ea, oa), _mm256_add_epi32(eb, ob));
    y[7 - n] = finish(_mm256_sub_epi32(ea, oa), _mm256_sub_epi32(eb, ob));
  }
}

// Quantized blocks of smooth pictures often stop after their first four rows. One test only: a
// finer split of the sparse blocks mispredicts more than it saves.
[[gnu::always_inline]] inline void transform(const int16_t* block, __m256i y[8]) {
  __m256i x[4];
  for (int r = 0; r < 4; ++r) x[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 16 * r));
  const __m256i low = _mm256_or_si256(x[2], x[3]);
  if (_mm256_testz_si256(low, low))
    transform_rows<true>(x, y);
  else
    transform_rows<false>(x, y);
}

// Rows r and r + 1 as 16-bit values, one row per lane.
inline __m256i rows16(const __m256i y[8], int r) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(y[r], y[r + 1]), 0xd8);
}

}  // namespace

void idct_accurate_avx2(int16_t* block) {
  __m256i y[8];
  transform(block, y);
  for (int r = 0; r < 8; r += 2) _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * r), rows16(y, r));
}

void idct_accurate_add_avx2(int16_t* block, uint8_t* dst, int stride) {
  __m256i y[8];
  transform(block, y);
  for (int r = 0; r < 8; r += 2) {
    uint8_t* d0 = dst + r * stride;
    uint8_t* d1 = d0 + stride;
    const __m128i p = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d0)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d1)));
    const __m256i sum = _mm256_add_epi16(_mm256_cvtepu8_epi16(p), rows16(y, r));
    const __m128i out = _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm_unpackhi_epi64(out, out));
  }
}

}  // namespace quor
