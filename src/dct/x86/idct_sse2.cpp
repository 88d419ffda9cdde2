// Inverse DCT, SSE2: row pass with pmaddwd on the row weights; column pass in 16-bit lanes when
// the row outputs are small enough for it to be exact, else in 32-bit lanes so that sums of
// large row outputs wrap exactly as in the reference.
#include <emmintrin.h>

#include "dct/idct.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

#include "dct/x86/idct_simd.inc"

struct RowTables {
  alignas(16) int16_t k[8][4][8];  // per row: weights for (x0,x2), (x1,x3), (x4,x6), (x5,x7)
  alignas(16) int32_t rounder[8][4];
};

constexpr RowTables make_row_tables() {
  RowTables t{};
  for (int r = 0; r < 8; ++r) {
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 8; ++i) t.k[r][j][i] = static_cast<int16_t>(row_weight(r, j, i));
    for (int i = 0; i < 4; ++i) t.rounder[r][i] = row_rounder(r);
  }
  return t;
}

constexpr RowTables kRow = make_row_tables();

// Keeps the low 16 bits of each 32-bit lane, as the reference's stores do.
inline __m128i pack_low16(__m128i lo, __m128i hi) {
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

inline __m128i idct_row(__m128i x, int r) {
  const __m128i* k = reinterpret_cast<const __m128i*>(kRow.k[r]);
  __m128i t = _mm_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));  // x0 x2 x1 x3
  t = _mm_shufflehi_epi16(t, _MM_SHUFFLE(3, 1, 2, 0));          // x4 x6 x5 x7
  const __m128i e02 = _mm_shuffle_epi32(t, 0x00), o13 = _mm_shuffle_epi32(t, 0x55);
  const __m128i e46 = _mm_shuffle_epi32(t, 0xaa), o57 = _mm_shuffle_epi32(t, 0xff);
  __m128i a = _mm_add_epi32(_mm_madd_epi16(e02, _mm_load_si128(k + 0)), _mm_madd_epi16(e46, _mm_load_si128(k + 2)));
  a = _mm_add_epi32(a, _mm_load_si128(reinterpret_cast<const __m128i*>(kRow.rounder[r])));
  const __m128i b = _mm_add_epi32(_mm_madd_epi16(o13, _mm_load_si128(k + 1)), _mm_madd_epi16(o57, _mm_load_si128(k + 3)));
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(a, b), 11);                              // y0 y1 y2 y3
  const __m128i hi = _mm_shuffle_epi32(_mm_srai_epi32(_mm_sub_epi32(a, b), 11), 0x1b);    // y4 y5 y6 y7
  return pack_low16(lo, hi);
}

// Low 32 bits of v * c for a 16-bit unsigned constant c, any 32-bit v.
inline __m128i mullo32_u16(__m128i v, __m128i c16) {
  const __m128i lo = _mm_mullo_epi16(v, c16);
  const __m128i hi = _mm_mulhi_epu16(v, c16);
  return _mm_add_epi32(lo, _mm_slli_epi32(hi, 16));
}

inline __m128i sqrt2_x2(__m128i v, __m128i c) { return _mm_slli_epi32(_mm_srai_epi32(mullo32_u16(v, c), 16), 1); }

// Column pass on four columns; pairs hold interleaved 16-bit inputs, summed with pmaddwd.

inline void columns(const __m128i pr[7], __m128i out[8]) {
  const __m128i plus = _mm_set1_epi32(0x00010001), minus = _mm_set1_epi32(static_cast<int32_t>(0xffff0001u));
  const __m128i s04 = _mm_madd_epi16(pr[0], plus), d04 = _mm_madd_epi16(pr[0], minus);
  const __m128i p17 = _mm_madd_epi16(pr[1], plus), m17 = _mm_madd_epi16(pr[2], minus);
  const __m128i p35 = _mm_madd_epi16(pr[3], plus), m35 = _mm_madd_epi16(pr[4], minus);
  const __m128i p26 = _mm_madd_epi16(pr[5], plus), m26 = _mm_madd_epi16(pr[6], minus);
  const __m128i c = _mm_set1_epi16(23170);
  const __m128i b0 = _mm_add_epi32(p17, p35), b3 = _mm_sub_epi32(m17, m35);
  const __m128i u = _mm_sub_epi32(p17, p35), w = _mm_add_epi32(m17, m35);
  const __m128i b1 = sqrt2_x2(_mm_add_epi32(u, w), c), b2 = sqrt2_x2(_mm_sub_epi32(u, w), c);
  const __m128i a0 = _mm_add_epi32(s04, p26), a3 = _mm_sub_epi32(s04, p26);
  const __m128i a1 = _mm_add_epi32(d04, m26), a2 = _mm_sub_epi32(d04, m26);
  out[0] = _mm_add_epi32(a0, b0);
  out[7] = _mm_sub_epi32(a0, b0);
  out[1] = _mm_add_epi32(a1, b1);
  out[6] = _mm_sub_epi32(a1, b1);
  out[2] = _mm_add_epi32(a2, b2);
  out[5] = _mm_sub_epi32(a2, b2);
  out[3] = _mm_add_epi32(a3, b3);
  out[4] = _mm_sub_epi32(a3, b3);
}


// (v >> 6) keeping its low 16 bits.
inline __m128i desc6(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 10), 16); }

}  // namespace

void idct_sse2(int16_t* block) {
  __m128i* b = reinterpret_cast<__m128i*>(block);
  __m128i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(b + i);
  // A row 0 holding only -4 is left as it is (its row pass gives zero and skips the store).
  const bool keep0 = _mm_movemask_epi8(_mm_cmpeq_epi16(r[0], _mm_setr_epi16(-4, 0, 0, 0, 0, 0, 0, 0))) == 0xffff;
  for (int i = 0; i < 8; ++i)
    if (i || !keep0) r[i] = idct_row(r[i], i);
  __m128i hi16 = r[0], lo16 = r[0];
  for (int i = 1; i < 8; ++i) {
    hi16 = _mm_max_epi16(hi16, r[i]);
    lo16 = _mm_min_epi16(lo16, r[i]);
  }
  const __m128i out_of_range = _mm_or_si128(_mm_cmpgt_epi16(hi16, _mm_set1_epi16(4095)),
                                            _mm_cmplt_epi16(lo16, _mm_set1_epi16(-4095)));
  if (!_mm_movemask_epi8(out_of_range)) {
    columns16(r, b);
    return;
  }

  const __m128i t1 = _mm_set1_epi16(13036), t2 = _mm_set1_epi16(27146), t3 = _mm_set1_epi16(43790 - 65536);
  const __m128i m1 = _mm_mulhi_epi16(r[1], t1), m7 = _mm_mulhi_epi16(r[7], t1);
  const __m128i m3 = _mm_add_epi16(_mm_mulhi_epi16(r[3], t3), r[3]);
  const __m128i m5 = _mm_add_epi16(_mm_mulhi_epi16(r[5], t3), r[5]);
  const __m128i m2 = _mm_mulhi_epi16(r[2], t2), m6 = _mm_mulhi_epi16(r[6], t2);
  // Pairs: (x0,x4) (x1,x7*t1) (x1*t1,x7) (x3,x5*t3) (x3*t3,x5) (x2,x6*t2) (x2*t2,x6).
  const __m128i pa[7][2] = {
      {_mm_unpacklo_epi16(r[0], r[4]), _mm_unpackhi_epi16(r[0], r[4])},
      {_mm_unpacklo_epi16(r[1], m7), _mm_unpackhi_epi16(r[1], m7)},
      {_mm_unpacklo_epi16(m1, r[7]), _mm_unpackhi_epi16(m1, r[7])},
      {_mm_unpacklo_epi16(r[3], m5), _mm_unpackhi_epi16(r[3], m5)},
      {_mm_unpacklo_epi16(m3, r[5]), _mm_unpackhi_epi16(m3, r[5])},
      {_mm_unpacklo_epi16(r[2], m6), _mm_unpackhi_epi16(r[2], m6)},
      {_mm_unpacklo_epi16(m2, r[6]), _mm_unpackhi_epi16(m2, r[6])},
  };
  __m128i plo[7], phi[7];
  for (int i = 0; i < 7; ++i) {
    plo[i] = pa[i][0];
    phi[i] = pa[i][1];
  }
  __m128i lo[8], hi[8];
  columns(plo, lo);
  columns(phi, hi);
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(b + i, _mm_packs_epi32(desc6(lo[i]), desc6(hi[i])));
}

// The two SSE2 kernels one after the other.
void idct_add_sse2(int16_t* block, uint8_t* dst, int stride) {
  idct_sse2(block);
  transfer_16to8add_sse2(dst, block, stride);
}

}  // namespace quor
