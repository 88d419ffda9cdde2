// Accurate inverse DCT, SSE2: the row pass on one row at a time with pmaddwd on weight pairs,
// the column pass on four columns at a time on the high and the low parts of the row results.
#include <emmintrin.h>

#include "dct/idct.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

struct Weights {
  // Row pass: for pairs (x0,x2), (x4,x6), (x1,x3), (x5,x7), the weights of outputs 0..3.
  alignas(16) int16_t row[4][8];
  // Column pass: the same weights, one pair per 32-bit lane, [pair][output].
  alignas(16) int32_t col[4][4];
};

constexpr int16_t pair_weight(int pair, int n, int which) {
  const int32_t(&w)[4][4] = pair < 2 ? idct_accurate_even : idct_accurate_odd;
  return static_cast<int16_t>(w[n][2 * (pair & 1) + which]);
}

constexpr Weights make_weights() {
  Weights t{};
  for (int p = 0; p < 4; ++p)
    for (int n = 0; n < 4; ++n) {
      t.row[p][2 * n] = pair_weight(p, n, 0);
      t.row[p][2 * n + 1] = pair_weight(p, n, 1);
      t.col[p][n] = static_cast<int32_t>(static_cast<uint16_t>(pair_weight(p, n, 0)) |
                                         (static_cast<uint32_t>(static_cast<uint16_t>(pair_weight(p, n, 1))) << 16));
    }
  return t;
}

constexpr Weights kWeights = make_weights();

inline __m128i load(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// Row pass of one row: its high and low parts.
inline void row_pass(__m128i x, const Weights& k, __m128i* hi, __m128i* lo) {
  __m128i t = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));  // x0 x2 x1 x3
  t = _mm_shufflehi_epi16(t, _MM_SHUFFLE(3, 1, 2, 0));          // x4 x6 x5 x7
  const __m128i e02 = _mm_shuffle_epi32(t, 0x00), o13 = _mm_shuffle_epi32(t, 0x55);
  const __m128i e46 = _mm_shuffle_epi32(t, 0xaa), o57 = _mm_shuffle_epi32(t, 0xff);
  const __m128i e = _mm_add_epi32(_mm_madd_epi16(e02, load(k.row[0])), _mm_madd_epi16(e46, load(k.row[1])));
  const __m128i o = _mm_add_epi32(_mm_madd_epi16(o13, load(k.row[2])), _mm_madd_epi16(o57, load(k.row[3])));
  const __m128i w03 = _mm_add_epi32(e, o);
  const __m128i w47 = _mm_shuffle_epi32(_mm_sub_epi32(e, o), 0x1b);
  const __m128i mask = _mm_set1_epi32(0x3fff);
  *hi = _mm_packs_epi32(_mm_srai_epi32(w03, 14), _mm_srai_epi32(w47, 14));
  *lo = _mm_packs_epi32(_mm_and_si128(w03, mask), _mm_and_si128(w47, mask));
}

// Column pass of four columns of one part: pairs hold (v0,v2), (v4,v6), (v1,v3), (v5,v7).
inline void col_pass(const __m128i pr[4], const Weights& k, __m128i out[8]) {
  for (int n = 0; n < 4; ++n) {
    const __m128i e = _mm_add_epi32(_mm_madd_epi16(pr[0], _mm_set1_epi32(k.col[0][n])),
                                    _mm_madd_epi16(pr[1], _mm_set1_epi32(k.col[1][n])));
    const __m128i o = _mm_add_epi32(_mm_madd_epi16(pr[2], _mm_set1_epi32(k.col[2][n])),
                                    _mm_madd_epi16(pr[3], _mm_set1_epi32(k.col[3][n])));
    out[n] = _mm_add_epi32(e, o);
    out[7 - n] = _mm_sub_epi32(e, o);
  }
}

// The eight output rows, from the high and low parts of the row results.
inline void transform(const int16_t* block, __m128i y[8]) {
  const Weights& k = kWeights;
  __m128i h[8], l[8];
  for (int r = 0; r < 8; ++r) row_pass(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + r), k, &h[r], &l[r]);
  __m128i a[2][8], b[2][8];
  const __m128i* parts[2] = {h, l};
  for (int part = 0; part < 2; ++part) {
    const __m128i* v = parts[part];
    const __m128i plo[4] = {_mm_unpacklo_epi16(v[0], v[2]), _mm_unpacklo_epi16(v[4], v[6]),
                            _mm_unpacklo_epi16(v[1], v[3]), _mm_unpacklo_epi16(v[5], v[7])};
    const __m128i phi[4] = {_mm_unpackhi_epi16(v[0], v[2]), _mm_unpackhi_epi16(v[4], v[6]),
                            _mm_unpackhi_epi16(v[1], v[3]), _mm_unpackhi_epi16(v[5], v[7])};
    col_pass(plo, k, part == 0 ? a[0] : b[0]);
    col_pass(phi, k, part == 0 ? a[1] : b[1]);
  }
  const __m128i round = _mm_set1_epi32(32768);
  for (int r = 0; r < 8; ++r) {
    const __m128i y03 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a[0][r], _mm_srai_epi32(b[0][r], 14)), round), 16);
    const __m128i y47 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(a[1][r], _mm_srai_epi32(b[1][r], 14)), round), 16);
    y[r] = _mm_packs_epi32(y03, y47);  // each is within 16 bits already
  }
}

}  // namespace

void idct_accurate_sse2(int16_t* block) {
  __m128i y[8];
  transform(block, y);
  for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(block) + r, y[r]);
}

void idct_accurate_add_sse2(int16_t* block, uint8_t* dst, int stride) {
  __m128i y[8];
  transform(block, y);
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r) {
    uint8_t* d = dst + r * stride;
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(_mm_add_epi16(p, y[r]), zero));
  }
}

}  // namespace quor
