// NEON forward and inverse DCT. Both row passes run on the transposed block (lane r is row r, so
// the inverse DCT's per-row weights are lane constants); all sums are formed in 32-bit lanes,
// wrapping exactly as the references' 32-bit arithmetic. The forward column pass needs 33 bits:
// its constants are split as 32768 * a + b and the two partial sums shifted apart.
#include <arm_neon.h>

#include "dct/fdct.h"
#include "dct/idct.h"
#include "dct/arm/transpose_neon.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {

// ---- inverse

// Lane r of weight k: T[k] of row r's table.
struct IdctLanes {
  // The weight index comes first and the row second, so one four-lane load picks up the same
  // weight for four neighbouring rows.
  int16_t t[7][8];
  // Added once per row before the row pass shifts right by 11; row r uses entry r.
  int32_t rounder[8];
};
constexpr IdctLanes make_idct_lanes() {
  const int32_t tabs[4][7] = {{22725, 21407, 19266, 16384, 12873, 8867, 4520},
                              {31521, 29692, 26722, 22725, 17855, 12299, 6270},
                              {29692, 27969, 25172, 21407, 16819, 11585, 5906},
                              {26722, 25172, 22654, 19266, 15137, 10426, 5315}};
  // Rows 0 and 4 share a table, as do 1 and 7, 2 and 6, and 3 and 5, so four tables serve eight
  // rows.
  const int which[8] = {0, 1, 2, 3, 0, 3, 2, 1};
  // Row 0's 65536 turns into 32 after the >> 11. The column pass adds input 0 unscaled to every
  // output, so that 32 is half a unit of its final >> 6. Rows 1 and 2 also exceed 2048, so even a
  // zero row there comes out as 1.
  const int32_t rounders[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};
  IdctLanes l{};
  for (int r = 0; r < 8; ++r) {
    // The largest weight, 31521, still fits a signed 16-bit lane, which the widening multiplies of
    // the row pass need.
    for (int k = 0; k < 7; ++k) l.t[k][r] = static_cast<int16_t>(tabs[which[r]][k]);
    l.rounder[r] = rounders[r];
  }
  return l;
}
constexpr IdctLanes kIdct = make_idct_lanes();

// Row pass of four rows (half 0: rows 0-3, half 1: rows 4-7); x[j] holds input j of the rows.
inline void idct_rows4(const int16x4_t x[8], int half, int16x4_t y[8]) {
  int16x4_t T[7];
  for (int k = 0; k < 7; ++k) T[k] = vld1_s16(kIdct.t[k] + 4 * half);
  // The rounder enters through e alone, yet reaches all eight outputs, because e is part of both e
  // + f and e - f.
  const int32x4_t e = vmlal_s16(vld1q_s32(kIdct.rounder + 4 * half), x[0], T[3]);
  const int32x4_t f = vmull_s16(x[4], T[3]);
  // The even half: inputs 2 and 6 use the same two weights, swapped and with one sign changed, to
  // give p and q.
  const int32x4_t p = vmlal_s16(vmull_s16(x[2], T[1]), x[6], T[5]);
  const int32x4_t q = vmlsl_s16(vmull_s16(x[2], T[5]), x[6], T[1]);
  const int32x4_t ef = vaddq_s32(e, f), emf = vsubq_s32(e, f);
  const int32x4_t a0 = vaddq_s32(ef, p), a3 = vsubq_s32(ef, p), a1 = vaddq_s32(emf, q), a2 = vsubq_s32(emf, q);
  // The odd half: each b is a different signed arrangement of T0, T2, T4 and T6 over inputs 1, 3,
  // 5 and 7. The signs are carried by the choice of vmlal or vmlsl, so the tables hold positive
  // values only.
  const int32x4_t b0 = vmlal_s16(vmlal_s16(vmlal_s16(vmull_s16(x[1], T[0]), x[3], T[2]), x[5], T[4]), x[7], T[6]);
  const int32x4_t b1 = vmlsl_s16(vmlsl_s16(vmlsl_s16(vmull_s16(x[1], T[2]), x[3], T[6]), x[5], T[0]), x[7], T[4]);
  const int32x4_t b2 = vmlal_s16(vmlal_s16(vmlsl_s16(vmull_s16(x[1], T[4]), x[3], T[0]), x[5], T[6]), x[7], T[2]);
  const int32x4_t b3 = vmlsl_s16(vmlal_s16(vmlsl_s16(vmull_s16(x[1], T[6]), x[3], T[4]), x[5], T[2]), x[7], T[0]);
  // Outputs j and 7 - j are the sum and difference of the same a and b. The narrowing shift keeps
  // the low 16 bits and does not saturate.
  y[0] = vshrn_n_s32(vaddq_s32(a0, b0), 11);
  y[7] = vshrn_n_s32(vsubq_s32(a0, b0), 11);
  y[1] = vshrn_n_s32(vaddq_s32(a1, b1), 11);
  y[6] = vshrn_n_s32(vsubq_s32(a1, b1), 11);
  y[2] = vshrn_n_s32(vaddq_s32(a2, b2), 11);
  y[5] = vshrn_n_s32(vsubq_s32(a2, b2), 11);
  y[3] = vshrn_n_s32(vaddq_s32(a3, b3), 11);
  y[4] = vshrn_n_s32(vsubq_s32(a3, b3), 11);
}

// For v within 16 bits and the constants used here (at most 43790) the product stays below 2^31,
// so nothing wraps. 43790 is too large for a signed 16-bit lane, hence the 32-bit multiply.
inline int32x4_t mulhi16(int32x4_t v, int32_t c) { return vshrq_n_s32(vmulq_n_s32(v, c), 16); }
// The reference's (v * 23170 modulo 2^32) >> 16, doubled.
inline int32x4_t sqrt2_x2(int32x4_t v) { return vshlq_n_s32(vshrq_n_s32(vmulq_n_s32(v, 23170), 16), 1); }

// Column pass of four columns; x[k] holds row k's outputs.
inline void idct_columns4(const int32x4_t x[8], int16x4_t out[8]) {
  // Each odd input pair is combined with one multiply per term, the other term being taken
  // unscaled; the even pair 2 and 6 below follows the same pattern.
  const int32x4_t p17 = vaddq_s32(x[1], mulhi16(x[7], 13036)), m17 = vsubq_s32(mulhi16(x[1], 13036), x[7]);
  const int32x4_t p35 = vaddq_s32(x[3], mulhi16(x[5], 43790)), m35 = vsubq_s32(mulhi16(x[3], 43790), x[5]);
  const int32x4_t b0 = vaddq_s32(p17, p35), b3 = vsubq_s32(m17, m35);
  const int32x4_t u = vsubq_s32(p17, p35), w = vaddq_s32(m17, m35);
  const int32x4_t b1 = sqrt2_x2(vaddq_s32(u, w)), b2 = sqrt2_x2(vsubq_s32(u, w));
  const int32x4_t p26 = vaddq_s32(x[2], mulhi16(x[6], 27146)), m26 = vsubq_s32(mulhi16(x[2], 27146), x[6]);
  const int32x4_t s04 = vaddq_s32(x[0], x[4]), d04 = vsubq_s32(x[0], x[4]);
  const int32x4_t a0 = vaddq_s32(s04, p26), a3 = vsubq_s32(s04, p26);
  const int32x4_t a1 = vaddq_s32(d04, m26), a2 = vsubq_s32(d04, m26);
  // No rounding constant is added here: it already arrived in row 0 from the row pass. Changing
  // row 0's rounder would therefore bias every output.
  out[0] = vshrn_n_s32(vaddq_s32(a0, b0), 6);
  out[7] = vshrn_n_s32(vsubq_s32(a0, b0), 6);
  out[1] = vshrn_n_s32(vaddq_s32(a1, b1), 6);
  out[6] = vshrn_n_s32(vsubq_s32(a1, b1), 6);
  out[2] = vshrn_n_s32(vaddq_s32(a2, b2), 6);
  out[5] = vshrn_n_s32(vsubq_s32(a2, b2), 6);
  out[3] = vshrn_n_s32(vaddq_s32(a3, b3), 6);
  out[4] = vshrn_n_s32(vsubq_s32(a3, b3), 6);
}

// The block after both passes, rows in m[].
inline void idct_block(const int16_t* block, int16x8_t m[8]) {
  for (int i = 0; i < 8; ++i) m[i] = vld1q_s16(block + 8 * i);
  // A row 0 holding only -4 is left as it is (its row pass gives zero and skips the store).
  const int16x8_t only_minus4 = {-4, 0, 0, 0, 0, 0, 0, 0};
  // The comparison gives all ones in each matching lane, so the minimum over lanes is nonzero only
  // when all eight match. With -4 alone, -4 * 16384 + 65536 is exactly 0.
  const bool keep0 = vminvq_u16(vceqq_s16(m[0], only_minus4)) != 0;
  // Must be copied before the transpose overwrites m[0].
  const int16x8_t row0 = m[0];
  // Now m[j] holds input j of every row, its low half for rows 0-3 and its high half for rows 4-7,
  // matching the half argument below.
  transpose8(m);
  int16x4_t x[8], ylo[8], yhi[8];
  for (int i = 0; i < 8; ++i) x[i] = vget_low_s16(m[i]);
  idct_rows4(x, 0, ylo);
  for (int i = 0; i < 8; ++i) x[i] = vget_high_s16(m[i]);
  idct_rows4(x, 1, yhi);
  for (int i = 0; i < 8; ++i) m[i] = vcombine_s16(ylo[i], yhi[i]);
  transpose8(m);
  // Only after the second transpose is m[0] row 0 again; the column pass then sees the -4 instead
  // of the computed zeros.
  if (keep0) m[0] = row0;
  int32x4_t c[8];
  int16x4_t lo[8], hi[8];
  // Sign extension to 32 bits leaves the column sums room beyond the 16-bit range.
  for (int i = 0; i < 8; ++i) c[i] = vmovl_s16(vget_low_s16(m[i]));
  idct_columns4(c, lo);
  for (int i = 0; i < 8; ++i) c[i] = vmovl_high_s16(m[i]);
  idct_columns4(c, hi);
  for (int i = 0; i < 8; ++i) m[i] = vcombine_s16(lo[i], hi[i]);
}

// ---- forward

struct Split15 {
  int32_t a, b;
};
constexpr Split15 split15(int32_t c) {
  // Adding 16384 rounds a to nearest, so b stays within -16384..16383. For 90901, a = 107285 >> 15
  // = 3 and b = 90901 - 98304 = -7403; for -85627, a = -3 and b = 12677.
  const int32_t a = (c + 16384) >> 15;
  return {a, c - a * 32768};
}

// (sum of c_i * v_i + 2^20) >> 21 for sums of up to 33 bits: ((B + 2^20) >> 15) + A) >> 6 with
// A = sum a_i v_i and B = sum b_i v_i, each within 32 bits.
template <int32_t C0, int32_t C1, int32_t C2, int32_t C3>
inline int16x4_t fdct_col_out(int32x4_t v0, int32x4_t v1, int32x4_t v2, int32x4_t v3) {
  constexpr Split15 s0 = split15(C0), s1 = split15(C1), s2 = split15(C2), s3 = split15(C3);
  // The rounding term goes into the b sum only, before its shift. Dropping the low 15 bits first
  // loses nothing, because the a sum is a whole number of 32768s and cannot affect them.
  int32x4_t b = vmlaq_n_s32(vdupq_n_s32(1 << 20), v0, s0.b);
  b = vmlaq_n_s32(b, v1, s1.b);
  int32x4_t a = vmulq_n_s32(v0, s0.a);
  a = vmlaq_n_s32(a, v1, s1.a);
  // Two-term callers pass zero for C2 and C3, and v2 and v3 are then ignored.
  if constexpr (C2 != 0 || C3 != 0) {
    b = vmlaq_n_s32(vmlaq_n_s32(b, v2, s2.b), v3, s3.b);
    a = vmlaq_n_s32(vmlaq_n_s32(a, v2, s2.a), v3, s3.a);
  }
  return vshrn_n_s32(vaddq_s32(vshrq_n_s32(b, 15), a), 6);
}

// Row pass of four rows (lanes), x[j] input j; the reference's expressions in 32 bits.
inline void fdct_rows4(const int32x4_t x[8], int16x4_t y[8]) {
  const int32x4_t s07 = vaddq_s32(x[0], x[7]), d07 = vsubq_s32(x[0], x[7]);
  const int32x4_t s16 = vaddq_s32(x[1], x[6]), d16 = vsubq_s32(x[1], x[6]);
  const int32x4_t s25 = vaddq_s32(x[2], x[5]), d25 = vsubq_s32(x[2], x[5]);
  const int32x4_t s34 = vaddq_s32(x[3], x[4]), d34 = vsubq_s32(x[3], x[4]);
  const int32x4_t e0 = vaddq_s32(s07, s34), e3 = vsubq_s32(s07, s34);
  const int32x4_t e1 = vaddq_s32(s16, s25), e2 = vsubq_s32(s16, s25);
  // The factor 4 keeps two extra bits for the column pass. A flat block of 255 gives 8160 here;
  // the column pass sums eight of those to 65280, and (65280 + 15) >> 5 = 2040, which is 8 * 255.
  y[0] = vmovn_s32(vshlq_n_s32(vaddq_s32(e0, e1), 2));
  y[4] = vmovn_s32(vshlq_n_s32(vsubq_s32(e0, e1), 2));
  const int32x4_t round = vdupq_n_s32(8192);
  // The shared product carries the rounding term for both y[2] and y[6].
  const int32x4_t z = vmlaq_n_s32(round, vaddq_s32(e2, e3), 35468);
  y[2] = vshrn_n_s32(vmlaq_n_s32(z, e3, 50159), 14);
  y[6] = vshrn_n_s32(vmlsq_n_s32(z, e2, 121095), 14);
  const int32x4_t za = vaddq_s32(d34, d07), zb = vaddq_s32(d25, d16);
  const int32x4_t zc = vaddq_s32(d34, d16), zd = vaddq_s32(d25, d07);
  const int32x4_t z5 = vmlaq_n_s32(round, vaddq_s32(zc, zd), 77062);
  // P and Q are shifted before being added to the other halves, and must stay so. Two halves of
  // exactly 0.5 each round to 1 and sum to 2, while one shift of their combined sum would give 1.
  const int32x4_t P = vshrq_n_s32(vmlsq_n_s32(z5, zc, 128553), 14);
  const int32x4_t Q = vshrq_n_s32(vmlsq_n_s32(z5, zd, 25571), 14);
  // A serves outputs 7 and 1, B serves 5 and 3; each has its own rounding term, separate from the
  // one inside z5.
  const int32x4_t A = vmlsq_n_s32(round, za, 58981), B = vmlsq_n_s32(round, zb, 167963);
  y[7] = vmovn_s32(vaddq_s32(P, vshrq_n_s32(vmlaq_n_s32(A, d34, 19571), 14)));
  y[5] = vmovn_s32(vaddq_s32(Q, vshrq_n_s32(vmlaq_n_s32(B, d25, 134553), 14)));
  y[3] = vmovn_s32(vaddq_s32(P, vshrq_n_s32(vmlaq_n_s32(B, d16, 201373), 14)));
  y[1] = vmovn_s32(vaddq_s32(Q, vshrq_n_s32(vmlaq_n_s32(A, d07, 98391), 14)));
}

// Column pass of four columns, x[k] row k.
inline void fdct_columns4(const int32x4_t x[8], int16x4_t y[8]) {
  const int32x4_t s07 = vaddq_s32(x[0], x[7]), d07 = vsubq_s32(x[0], x[7]);
  const int32x4_t s16 = vaddq_s32(x[1], x[6]), d16 = vsubq_s32(x[1], x[6]);
  const int32x4_t s25 = vaddq_s32(x[2], x[5]), d25 = vsubq_s32(x[2], x[5]);
  const int32x4_t s34 = vaddq_s32(x[3], x[4]), d34 = vsubq_s32(x[3], x[4]);
  const int32x4_t e0 = vaddq_s32(s07, s34), e3 = vsubq_s32(s07, s34);
  const int32x4_t e1 = vaddq_s32(s16, s25), e2 = vsubq_s32(s16, s25);
  // With 15 rather than 16 an exact half rounds down: a sum of 16 gives 31 >> 5 = 0, and 17 gives
  // 1.
  const int32x4_t fifteen = vdupq_n_s32(15);
  y[0] = vshrn_n_s32(vaddq_s32(vaddq_s32(e0, e1), fifteen), 5);
  y[4] = vshrn_n_s32(vaddq_s32(vsubq_s32(e0, e1), fifteen), 5);
  // e2 and e3 are repeated only to fill the unused third and fourth arguments.
  y[2] = fdct_col_out<35468, 85627, 0, 0>(e2, e3, e2, e3);
  y[6] = fdct_col_out<-85627, 35468, 0, 0>(e2, e3, e2, e3);
  // These weights are the reference's factored products multiplied out per difference. For d07 in
  // output 1: 77062 - 25571 - 58981 + 98391 = 90901. Integer sums make both forms equal before the
  // shift, so a changed constant must be carried through all four rows.
  y[1] = fdct_col_out<90901, 77062, 51491, 18081>(d07, d16, d25, d34);
  y[3] = fdct_col_out<77062, -18081, -90901, -51491>(d07, d16, d25, d34);
  y[5] = fdct_col_out<51491, -90901, 18081, 77062>(d07, d16, d25, d34);
  y[7] = fdct_col_out<18081, -51491, 77062, -90901>(d07, d16, d25, d34);
}

}  // namespace

void idct_neon(int16_t* block) {
  int16x8_t m[8];
  idct_block(block, m);
  for (int i = 0; i < 8; ++i) vst1q_s16(block + 8 * i, m[i]);
}

// Reads and writes eight bytes in each of eight rows, stride bytes apart; block itself is only
// read.
void idct_add_neon(int16_t* block, uint8_t* dst, int stride) {
  int16x8_t m[8];
  idct_block(block, m);
  for (int i = 0; i < 8; ++i, dst += stride) {
    const uint16x8_t sum = vaddw_u8(vreinterpretq_u16_s16(m[i]), vld1_u8(dst));  // 16-bit, wrapping
    // Reading the sum as signed lets the narrowing clamp at both ends: 250 + 10 becomes 255, and 5
    // - 9 becomes 0.
    vst1_u8(dst, vqmovun_s16(vreinterpretq_s16_u16(sum)));
  }
}

void fdct_neon(int16_t* block) {
  int16x8_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = vld1q_s16(block + 8 * i);
  // The row pass needs input j of all rows in one register. The transpose after it restores row
  // order, which is what the column pass takes and produces, so the result is stored without a
  // third transpose.
  transpose8(m);
  int32x4_t x[8];
  int16x4_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) x[i] = vmovl_s16(vget_low_s16(m[i]));
  fdct_rows4(x, lo);
  for (int i = 0; i < 8; ++i) x[i] = vmovl_high_s16(m[i]);
  fdct_rows4(x, hi);
  for (int i = 0; i < 8; ++i) m[i] = vcombine_s16(lo[i], hi[i]);
  transpose8(m);
  for (int i = 0; i < 8; ++i) x[i] = vmovl_s16(vget_low_s16(m[i]));
  fdct_columns4(x, lo);
  for (int i = 0; i < 8; ++i) x[i] = vmovl_high_s16(m[i]);
  fdct_columns4(x, hi);
  for (int i = 0; i < 8; ++i) vst1q_s16(block + 8 * i, vcombine_s16(lo[i], hi[i]));
}

}  // namespace quor
