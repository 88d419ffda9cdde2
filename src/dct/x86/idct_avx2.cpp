// Inverse DCT, AVX2: the row pass on two rows per register, the column pass on all eight
// columns at once, in 16-bit lanes when the row outputs allow it exactly, else in 32-bit lanes
// (exact wrap-around, as in the reference).
#include <immintrin.h>

#include "dct/idct.h"

namespace quor {

namespace {

#include "dct/x86/idct_simd.inc"

// Index p serves rows 2p and 2p + 1: the lower eight weights and lower four rounders belong to the
// even row, the upper ones to the odd row. The aligned loads in idct_rows depend on the 32-byte
// alignment.
struct RowTables {
  alignas(32) int16_t k[4][4][16];  // row pair, weights for (x0,x2) (x1,x3) (x4,x6) (x5,x7)
  alignas(32) int32_t rounder[4][8];
};

constexpr RowTables make_row_tables() {
  RowTables t{};
  for (int r = 0; r < 8; ++r) {
    // Row 5, for example, lands in pair 2 at weights 8..15 and rounders 4..7.
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 8; ++i) t.k[r / 2][j][(r & 1) * 8 + i] = static_cast<int16_t>(row_weight(r, j, i));
    for (int i = 0; i < 4; ++i) t.rounder[r / 2][(r & 1) * 4 + i] = row_rounder(r);
  }
  return t;
}

constexpr RowTables kRow = make_row_tables();

// Rows 2p and 2p+1.
inline __m256i idct_rows(__m256i x, int p) {
  const __m256i* k = reinterpret_cast<const __m256i*>(kRow.k[p]);
  // Reorders each row to x0 x2 x1 x3 x4 x6 x5 x7, so that every 32-bit lane holds an input pair.
  // Each pair is then repeated across its 128-bit half, and one madd yields its share of four
  // sums.
  __m256i t = _mm256_shufflelo_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
  t = _mm256_shufflehi_epi16(t, _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i e02 = _mm256_shuffle_epi32(t, 0x00), o13 = _mm256_shuffle_epi32(t, 0x55);
  const __m256i e46 = _mm256_shuffle_epi32(t, 0xaa), o57 = _mm256_shuffle_epi32(t, 0xff);
  __m256i a = _mm256_add_epi32(_mm256_madd_epi16(e02, _mm256_load_si256(k + 0)),
                               _mm256_madd_epi16(e46, _mm256_load_si256(k + 2)));
  a = _mm256_add_epi32(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(kRow.rounder[p])));
  const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(o13, _mm256_load_si256(k + 1)),
                                     _mm256_madd_epi16(o57, _mm256_load_si256(k + 3)));
  __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(a, b), 11);
  // The differences a - b come out as y7 y6 y5 y4; 0x1b reverses them within each row.
  __m256i hi = _mm256_shuffle_epi32(_mm256_srai_epi32(_mm256_sub_epi32(a, b), 11), 0x1b);
  // Shifting up and back keeps the low 16 bits, so the pack cannot saturate and values wrap like
  // the reference's int16_t casts: 40000 becomes -25536, not 32767.
  lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16);
  hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16);
  return _mm256_packs_epi32(lo, hi);
}

// Takes bits 6..21 of v as a signed 16-bit value, which is v >> 6 wrapped to 16 bits: 98 << 10 is
// 100352, and >> 16 gives 1.
inline __m256i desc6(__m256i v) { return _mm256_srai_epi32(_mm256_slli_epi32(v, 10), 16); }

// dst += rows (16-bit sums, clipped to 0..255), as transfer_16to8add.
inline void add_rows(const __m128i rows[8], uint8_t* dst, int stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i, dst += stride) {
    const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero);
    // The 16-bit sum wraps, then the unsigned pack clips it: a pixel of 250 plus 10 makes 260 and
    // is stored as 255.
    const __m128i v = _mm_add_epi16(d, rows[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
  }
}

// The transform; kAdd: the result goes onto the pixels at dst instead of back into block.
template <bool kAdd>
inline void idct_avx2_to(int16_t* block, uint8_t* dst, int stride) {
  __m256i* b = reinterpret_cast<__m256i*>(block);
  __m256i r01 = _mm256_loadu_si256(b + 0), r23 = _mm256_loadu_si256(b + 1);
  __m256i r45 = _mm256_loadu_si256(b + 2), r67 = _mm256_loadu_si256(b + 3);
  const __m128i row0 = _mm256_castsi256_si128(r01);
  // Idct_Row leaves a row 0 of just -4 untouched, but the vector row pass would turn it into
  // zeros. The saved input is therefore put back into the lower half, while row 1 in the upper
  // half keeps its computed result.
  const bool keep0 = _mm_movemask_epi8(_mm_cmpeq_epi16(row0, _mm_setr_epi16(-4, 0, 0, 0, 0, 0, 0, 0))) == 0xffff;
  r01 = idct_rows(r01, 0);
  if (keep0) r01 = _mm256_inserti128_si256(r01, row0, 0);
  r23 = idct_rows(r23, 1);
  r45 = idct_rows(r45, 2);
  r67 = idct_rows(r67, 3);

  // The OR of the magnitudes has a bit in 0xf000 exactly when some magnitude is 4096 or more. The
  // absolute value of -32768 stays 0x8000, so that case is caught too.
  const __m256i big = _mm256_or_si256(_mm256_or_si256(_mm256_abs_epi16(r01), _mm256_abs_epi16(r23)),
                                      _mm256_or_si256(_mm256_abs_epi16(r45), _mm256_abs_epi16(r67)));
  if (_mm256_testz_si256(big, _mm256_set1_epi16(static_cast<int16_t>(0xf000)))) {  // all within -4095..4095
    const __m128i x[8] = {_mm256_castsi256_si128(r01), _mm256_extracti128_si256(r01, 1),
                          _mm256_castsi256_si128(r23), _mm256_extracti128_si256(r23, 1),
                          _mm256_castsi256_si128(r45), _mm256_extracti128_si256(r45, 1),
                          _mm256_castsi256_si128(r67), _mm256_extracti128_si256(r67, 1)};
    if constexpr (kAdd) {
      __m128i rows[8];
      columns16(x, rows);
      // block is not written on this path, whereas the 32-bit path stores the result there first,
      // so its contents after an add depend on the data.
      add_rows(rows, dst, stride);
    } else {
      columns16(x, reinterpret_cast<__m128i*>(block));
    }
    return;
  }

  // 16-bit products (x * c) >> 16; 43790 is taken as c - 65536 plus x.
  const __m256i k23 = _mm256_setr_epi16(27146, 27146, 27146, 27146, 27146, 27146, 27146, 27146, 43790 - 65536,
                                        43790 - 65536, 43790 - 65536, 43790 - 65536, 43790 - 65536, 43790 - 65536,
                                        43790 - 65536, 43790 - 65536);
  const __m256i k67 = _mm256_setr_epi16(27146, 27146, 27146, 27146, 27146, 27146, 27146, 27146, 13036, 13036,
                                        13036, 13036, 13036, 13036, 13036, 13036);
  const __m128i t1c = _mm_set1_epi16(13036), t3c = _mm_set1_epi16(43790 - 65536);
  const __m256i m23 = _mm256_mulhi_epi16(r23, k23);  // x2*t2 | x3*t3 - x3
  const __m256i m67 = _mm256_mulhi_epi16(r67, k67);  // x6*t2 | x7*t1
  const __m128i r1 = _mm256_extracti128_si256(r01, 1), r3 = _mm256_extracti128_si256(r23, 1);
  const __m128i r5 = _mm256_extracti128_si256(r45, 1), r7 = _mm256_extracti128_si256(r67, 1);
  const __m128i m1 = _mm_mulhi_epi16(r1, t1c);
  // Adding x back undoes the 65536 taken off the constant, with the same floor. For x = 1000 the
  // high product is -332, and -332 + 1000 = 668, equal to (1000 * 43790) >> 16.
  const __m128i m3 = _mm_add_epi16(_mm256_extracti128_si256(m23, 1), r3);
  const __m128i m5 = _mm_add_epi16(_mm_mulhi_epi16(r5, t3c), r5);

  // The products fit 16 bits and are made there; the sums that follow can exceed 16 bits, so
  // everything is sign-extended before the first butterfly.
  const __m256i x0 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(r01)), x1 = _mm256_cvtepi16_epi32(r1);
  const __m256i x2 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(r23)), x3 = _mm256_cvtepi16_epi32(r3);
  const __m256i x4 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(r45)), x5 = _mm256_cvtepi16_epi32(r5);
  const __m256i x6 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(r67)), x7 = _mm256_cvtepi16_epi32(r7);
  const __m256i tx1 = _mm256_cvtepi16_epi32(m1), tx3 = _mm256_cvtepi16_epi32(m3);
  const __m256i tx5 = _mm256_cvtepi16_epi32(m5), tx7 = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(m67, 1));
  const __m256i tx2 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(m23));
  const __m256i tx6 = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(m67));

  const __m256i p17 = _mm256_add_epi32(x1, tx7), m17 = _mm256_sub_epi32(tx1, x7);
  const __m256i p35 = _mm256_add_epi32(x3, tx5), m35 = _mm256_sub_epi32(tx3, x5);
  const __m256i b0 = _mm256_add_epi32(p17, p35), b3 = _mm256_sub_epi32(m17, m35);
  const __m256i u = _mm256_sub_epi32(p17, p35), w = _mm256_add_epi32(m17, m35);
  const __m256i c = _mm256_set1_epi32(23170);
  // mullo keeps the low 32 bits, the same wrap as the unsigned multiply in mul_sqrt2; the doubling
  // comes after the shift here too.
  const __m256i b1 = _mm256_slli_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(_mm256_add_epi32(u, w), c), 16), 1);
  const __m256i b2 = _mm256_slli_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(u, w), c), 16), 1);
  const __m256i p26 = _mm256_add_epi32(x2, tx6), m26 = _mm256_sub_epi32(tx2, x6);
  const __m256i s04 = _mm256_add_epi32(x0, x4), d04 = _mm256_sub_epi32(x0, x4);
  const __m256i a0 = _mm256_add_epi32(s04, p26), a3 = _mm256_sub_epi32(s04, p26);
  const __m256i a1 = _mm256_add_epi32(d04, m26), a2 = _mm256_sub_epi32(d04, m26);
  const __m256i y0 = desc6(_mm256_add_epi32(a0, b0)), y7 = desc6(_mm256_sub_epi32(a0, b0));
  const __m256i y1 = desc6(_mm256_add_epi32(a1, b1)), y6 = desc6(_mm256_sub_epi32(a1, b1));
  const __m256i y2 = desc6(_mm256_add_epi32(a2, b2)), y5 = desc6(_mm256_sub_epi32(a2, b2));
  const __m256i y3 = desc6(_mm256_add_epi32(a3, b3)), y4 = desc6(_mm256_sub_epi32(a3, b3));
  // packs works within 128-bit halves and leaves the order y0 low, y1 low, y0 high, y1 high. 0xd8
  // swaps the middle two quadwords, so each row is contiguous again.
  _mm256_storeu_si256(b + 0, _mm256_permute4x64_epi64(_mm256_packs_epi32(y0, y1), 0xd8));
  _mm256_storeu_si256(b + 1, _mm256_permute4x64_epi64(_mm256_packs_epi32(y2, y3), 0xd8));
  _mm256_storeu_si256(b + 2, _mm256_permute4x64_epi64(_mm256_packs_epi32(y4, y5), 0xd8));
  _mm256_storeu_si256(b + 3, _mm256_permute4x64_epi64(_mm256_packs_epi32(y6, y7), 0xd8));
  if constexpr (kAdd) {  // rare: row outputs beyond +-4095
    __m128i rows[8];
    // Reads back the rows stored just above, so those stores have to come first.
    for (int i = 0; i < 8; ++i) rows[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + i);
    add_rows(rows, dst, stride);
  }
}

}  // namespace

// With kAdd false the add_rows calls are discarded at compile time, so the null dst and zero
// stride are not used.
void idct_avx2(int16_t* block) { idct_avx2_to<false>(block, nullptr, 0); }
void idct_add_avx2(int16_t* block, uint8_t* dst, int stride) { idct_avx2_to<true>(block, dst, stride); }

}  // namespace quor
