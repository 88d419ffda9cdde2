// SSE2 distortion kernels. psadbw gives exact byte SADs; squared errors use pmaddwd, which is
// exact modulo 2^32 like the references' 32-bit sums.
#include <emmintrin.h>

#include "pixel/sad.h"

namespace quor {

namespace {
inline __m128i load16b(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Reads exactly 8 bytes and clears the upper half, so 8-wide kernels do not touch memory right of
// the block.
inline __m128i load8b(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Two 8-byte rows in one register.
inline __m128i load2x8(const uint8_t* p, int stride) {
  return _mm_unpacklo_epi64(load8b(p), load8b(p + stride));
}
// Adds the two partial sums that psadbw leaves in the 64-bit halves. A 32-bit addition is enough,
// as the block sums here stay far below 2^32.
inline uint32_t hsum_sad(__m128i v) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 8))));
}
// Adds four 32-bit lanes modulo 2^32: for 1, 2, 3, 4 the first step leaves 4 and 6 in the low
// lanes, the second 10 in the lowest.
inline uint32_t hsum_epi32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
}  // namespace

// The limit is ignored and the full sum returned. Even rows go to acc0 and odd rows to acc1, which
// keeps the two chains of additions independent.
uint32_t sad16_sse2(const uint8_t* cur, const uint8_t* ref, int stride, uint32_t /*best*/) {
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
  for (int r = 0; r < 16; r += 2) {
    acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(load16b(cur), load16b(ref)));
    acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(load16b(cur + stride), load16b(ref + stride)));
    cur += 2 * stride;
    ref += 2 * stride;
  }
  return hsum_sad(_mm_add_epi64(acc0, acc1));
}

uint32_t sad8_sse2(const uint8_t* cur, const uint8_t* ref, int stride) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2) {
    // One psadbw handles two rows, one in each half; the halves are merged only in hsum_sad.
    acc = _mm_add_epi64(acc, _mm_sad_epu8(load2x8(cur, stride), load2x8(ref, stride)));
    cur += 2 * stride;
    ref += 2 * stride;
  }
  return hsum_sad(acc);
}

uint32_t sad16bi_sse2(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 16; ++r) {
    __m128i p = _mm_avg_epu8(load16b(ref1), load16b(ref2));  // (a + b + 1) >> 1
    acc = _mm_add_epi64(acc, _mm_sad_epu8(load16b(cur), p));
    cur += stride;
    ref1 += stride;
    ref2 += stride;
  }
  return hsum_sad(acc);
}

uint32_t sad8bi_sse2(const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 8; r += 2) {
    // pavgb rounds halves up like sadbi, so results agree bit for bit with the reference. Both
    // references must be paired by row in the same way as cur.
    __m128i p = _mm_avg_epu8(load2x8(ref1, stride), load2x8(ref2, stride));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(load2x8(cur, stride), p));
    cur += 2 * stride;
    ref1 += 2 * stride;
    ref2 += 2 * stride;
  }
  return hsum_sad(acc);
}

uint32_t dev16_sse2(const uint8_t* cur, int stride) {
  const __m128i zero = _mm_setzero_si128();
  // Two passes are needed because the mean depends on all 256 samples; keeping the rows saves
  // loading them twice.
  __m128i rows[16];
  __m128i acc = zero;
  for (int r = 0; r < 16; ++r) {
    rows[r] = load16b(cur + r * stride);
    acc = _mm_add_epi64(acc, _mm_sad_epu8(rows[r], zero));
  }
  // The same truncated mean as dev16_c, at most 255. The cast changes only the type: the byte
  // pattern is what the unsigned SAD reads.
  const __m128i mean = _mm_set1_epi8(static_cast<char>(hsum_sad(acc) >> 8));
  __m128i dev = zero;
  for (int r = 0; r < 16; ++r) dev = _mm_add_epi64(dev, _mm_sad_epu8(rows[r], mean));
  return hsum_sad(dev);
}

uint32_t sad16v_sse2(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]) {
  // psadbw keeps the left and right 8 columns apart in its two halves.
  __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
  for (int r = 0; r < 8; ++r)
    top = _mm_add_epi64(top, _mm_sad_epu8(load16b(cur + r * stride), load16b(ref + r * stride)));
  for (int r = 8; r < 16; ++r)
    bottom = _mm_add_epi64(bottom, _mm_sad_epu8(load16b(cur + r * stride), load16b(ref + r * stride)));
  // The low half holds columns 0-7 and the high half columns 8-15, so the four stores follow the
  // order of sad16v_c. A quadrant is at most 64 * 255 = 16320, well within 32 bits.
  sad[0] = _mm_cvtsi128_si32(top);
  sad[1] = _mm_cvtsi128_si32(_mm_srli_si128(top, 8));
  sad[2] = _mm_cvtsi128_si32(bottom);
  sad[3] = _mm_cvtsi128_si32(_mm_srli_si128(bottom, 8));
  return static_cast<uint32_t>(sad[0] + sad[1] + sad[2] + sad[3]);
}

uint32_t sad32v_sse2(const uint8_t* cur, const uint8_t* ref, int stride, int32_t sad[4]) {
  // One register per 16-column half and 16-row half; psadbw's two halves are added at the end.
  for (int h = 0; h < 2; ++h) {
    __m128i left = _mm_setzero_si128(), right = _mm_setzero_si128();
    // The second round starts 16 rows down and fills sad[2] and sad[3].
    const uint8_t* c = cur + 16 * h * stride;
    const uint8_t* r = ref + 16 * h * stride;
    for (int y = 0; y < 16; ++y, c += stride, r += stride) {
      left = _mm_add_epi64(left, _mm_sad_epu8(load16b(c), load16b(r)));
      right = _mm_add_epi64(right, _mm_sad_epu8(load16b(c + 16), load16b(r + 16)));
    }
    // Each register belongs to a single quadrant, so its two halves can be folded; afterwards the
    // low 32 bits hold that quadrant's SAD.
    left = _mm_add_epi64(left, _mm_srli_si128(left, 8));
    right = _mm_add_epi64(right, _mm_srli_si128(right, 8));
    sad[2 * h] = _mm_cvtsi128_si32(left);
    sad[2 * h + 1] = _mm_cvtsi128_si32(right);
  }
  return static_cast<uint32_t>(sad[0] + sad[1] + sad[2] + sad[3]);
}

uint32_t sse8_16bit_sse2(const int16_t* a, const int16_t* b, int stride) {
  // (a - b)^2 = a^2 + b^2 - 2ab, each pmaddwd exact modulo 2^32 for every 16-bit input.
  __m128i acc = _mm_setzero_si128();
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(b);
  for (int r = 0; r < 8; ++r) {
    __m128i x = load16b(pa + r * stride), y = load16b(pb + r * stride);
    // Interleaving puts each pair x, y side by side, so one pmaddwd on it gives x^2 + y^2.
    // Subtracting in 16 bits first would wrap for inputs such as 32767 and -1.
    __m128i lo = _mm_unpacklo_epi16(x, y), hi = _mm_unpackhi_epi16(x, y);
    // 0xb1 swaps x and y within each pair, so that multiplying by the swapped copy gives xy + yx =
    // 2xy.
    __m128i lo_sw = _mm_shufflelo_epi16(_mm_shufflehi_epi16(lo, 0xb1), 0xb1);
    __m128i hi_sw = _mm_shufflelo_epi16(_mm_shufflehi_epi16(hi, 0xb1), 0xb1);
    __m128i sq = _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
    __m128i cross = _mm_add_epi32(_mm_madd_epi16(lo, lo_sw), _mm_madd_epi16(hi, hi_sw));
    // For x = 5 and y = 3 this is 34 - 30 = 4. Wrapping in the separate sums cancels out, since
    // everything is taken modulo 2^32.
    acc = _mm_add_epi32(acc, _mm_sub_epi32(sq, cross));
  }
  return hsum_epi32(acc);
}

uint32_t sse8_8bit_sse2(const uint8_t* a, const uint8_t* b, int stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int r = 0; r < 8; r += 2) {
    __m128i x = load2x8(a + r * stride, stride), y = load2x8(b + r * stride, stride);
    // Widened to 16 bits before subtracting, because byte differences span -255 to 255. Two
    // squares then reach at most 130050 per 32-bit lane.
    __m128i dlo = _mm_sub_epi16(_mm_unpacklo_epi8(x, zero), _mm_unpacklo_epi8(y, zero));
    __m128i dhi = _mm_sub_epi16(_mm_unpackhi_epi8(x, zero), _mm_unpackhi_epi8(y, zero));
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(dlo, dlo), _mm_madd_epi16(dhi, dhi)));
  }
  return hsum_epi32(acc);
}

uint32_t sseh8_16bit_sse2(const int16_t* a, const int16_t* b, uint16_t mask) {
  const __m128i m = _mm_set1_epi16(static_cast<int16_t>(mask));
  const __m128i k32 = _mm_set1_epi32(32);
  // The bias moves 0...65535 into the signed range that packs_epi32 saturates to, and bias16 moves
  // it back: 70000 becomes 37232, is clamped to 32767 and ends as 65535.
  const __m128i bias = _mm_set1_epi32(0x8000);
  const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  __m128i acc = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // |a - b| * 16 modulo 2^16: max - min is the exact difference modulo 2^16.
    __m128i d = _mm_slli_epi16(_mm_sub_epi16(_mm_max_epi16(x, y), _mm_min_epi16(x, y)), 4);
    // t = min((inv * mask + 32) >> 7, 65535), from the 32-bit product.
    __m128i inv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Inv_iMask_Coeff + i));
    // Low and high halves of the unsigned product, interleaved below into full 32-bit values. The
    // high half must be the unsigned form, as mask may exceed 32767.
    __m128i plo = _mm_mullo_epi16(inv, m), phi = _mm_mulhi_epu16(inv, m);
    __m128i t0 = _mm_srli_epi32(_mm_add_epi32(_mm_unpacklo_epi16(plo, phi), k32), 7);
    __m128i t1 = _mm_srli_epi32(_mm_add_epi32(_mm_unpackhi_epi16(plo, phi), k32), 7);
    // Unsigned saturation to 16 bits through the signed pack.
    __m128i t = _mm_add_epi16(_mm_packs_epi32(_mm_sub_epi32(t0, bias), _mm_sub_epi32(t1, bias)), bias16);
    // Saturating subtraction gives 0 when d is below t, the same as the comparison in
    // sseh8_16bit_c.
    __m128i e = _mm_subs_epu16(d, t);
    // e + round stays below 2^16 since d <= 65520.
    e = _mm_add_epi16(e, _mm_loadu_si128(reinterpret_cast<const __m128i*>(iCSF_Round + i)));
    // The high half of the product is the >> 16 of the reference.
    __m128i v = _mm_mulhi_epu16(e, _mm_loadu_si128(reinterpret_cast<const __m128i*>(iCSF_Coeff + i)));
    // v can exceed 32767, which pmaddwd would read as negative, so the square is built from its
    // unsigned low and high halves.
    __m128i slo = _mm_mullo_epi16(v, v), shi = _mm_mulhi_epu16(v, v);
    acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_unpacklo_epi16(slo, shi), _mm_unpackhi_epi16(slo, shi)));
  }
  return hsum_epi32(acc);
}


uint32_t coeff8_energy_sse2(const int16_t* dct) {
  // w = (x * mask) >> 12, the same as ((x * 16) * mask) >> 16; |x| <= 2048 keeps w in 16 bits.
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < 8; k += 2) {
    // Two neighbouring coefficient rows are weighted first, as a 2x2 group spans both.
    __m128i w[2];
    for (int h = 0; h < 2; ++h) {
      const int i = 8 * (k + h);
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dct + i));
      __m128i mk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iMask_Coeff + i));
      // A signed high half is right here because the coefficients are signed and no entry of
      // iMask_Coeff exceeds 32767.
      __m128i plo = _mm_mullo_epi16(x, mk), phi = _mm_mulhi_epi16(x, mk);
      // The arithmetic shift rounds towards minus infinity, as the reference does; a logical shift
      // would break negative coefficients.
      __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(plo, phi), 12);
      __m128i p1 = _mm_srai_epi32(_mm_unpackhi_epi16(plo, phi), 12);
      // Values lie within -16384...16383 for the stated input range, so the pack does not
      // saturate.
      w[h] = _mm_packs_epi32(p0, p1);
    }
    // pmaddwd pairs columns 2j and 2j+1; adding the next row completes each 2x2 group.
    __m128i groups = _mm_add_epi32(_mm_madd_epi16(w[0], w[0]), _mm_madd_epi16(w[1], w[1]));
    // Shifted per group before adding, to keep the reference's truncation. Shifting the final
    // total instead would give larger results.
    acc = _mm_add_epi32(acc, _mm_srli_epi32(groups, 3));
  }
  return hsum_epi32(acc);
}

uint32_t blocksum8_sse2(const uint8_t* cur, int stride, uint16_t sums[4], uint32_t squares[4]) {
  const __m128i zero = _mm_setzero_si128();
  uint32_t total = 0;
  for (int half = 0; half < 2; ++half) {
    __m128i colsum = zero, sq = zero;
    for (int r = 0; r < 4; ++r) {
      // half picks rows 0-3 or 4-7. The samples are widened to 16 bits, so that four rows add up
      // to at most 1020 per column.
      __m128i x = _mm_unpacklo_epi8(load8b(cur + (4 * half + r) * stride), zero);
      colsum = _mm_add_epi16(colsum, x);
      sq = _mm_add_epi32(sq, _mm_madd_epi16(x, x));  // lanes: columns 0-1, 2-3, 4-5, 6-7
    }
    // Multiplying by 1 adds neighbouring columns into 32-bit lanes, matching the layout of sq.
    __m128i pair = _mm_madd_epi16(colsum, _mm_set1_epi16(1));
    __m128i s = _mm_add_epi32(pair, _mm_shuffle_epi32(pair, 0xb1));  // lanes 0 and 2: quadrant sums
    __m128i q = _mm_add_epi32(sq, _mm_shuffle_epi32(sq, 0xb1));
    const uint32_t s0 = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    // Shifting by 8 bytes brings lane 2, the sum of columns 4-7, to the bottom. Lane 0 holds
    // columns 0-3.
    const uint32_t s1 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
    sums[2 * half] = static_cast<uint16_t>(s0);
    sums[2 * half + 1] = static_cast<uint16_t>(s1);
    squares[2 * half] = static_cast<uint32_t>(_mm_cvtsi128_si32(q));
    squares[2 * half + 1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(q, 8)));
    total += s0 + s1;
  }
  return total;
}

}  // namespace quor
