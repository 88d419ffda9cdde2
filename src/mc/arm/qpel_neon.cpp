// NEON quarter-sample passes. The eight-tap sums (-1, 3, -6, 20, 20, -6, 3, -1) lie in
// -3570 ... 11730 and are formed in 16-bit lanes. Horizontal passes build the eight shifted
// windows of a row, with the mirrored samples at both ends, by table lookups from the row's
// N + 1 samples (nothing beyond them is read); vertical passes take 16 or 8 columns at a time
// and leave the columns after the last group to the reference.
#include <arm_neon.h>

#include <utility>

#include "mc/qpel.h"

namespace quor {

namespace {

enum Avg { kPlain, kAvrg, kAvrgUp };

// clip255((sum + 16 - rounding) >> 5) of s(i - 3) ... s(i + 4) given as w[0..7].
inline uint8x8_t filter8(const uint8x8_t w[8], int16x8_t bias) {
  int16x8_t s = vsubq_s16(bias, vreinterpretq_s16_u16(vaddl_u8(w[0], w[7])));
  s = vmlaq_n_s16(s, vreinterpretq_s16_u16(vaddl_u8(w[3], w[4])), 20);
  s = vmlsq_n_s16(s, vreinterpretq_s16_u16(vaddl_u8(w[2], w[5])), 6);
  s = vmlaq_n_s16(s, vreinterpretq_s16_u16(vaddl_u8(w[1], w[6])), 3);
  return vqshrun_n_s16(s, 5);
}

template <Avg kAvg, bool kAdd>
inline uint8x8_t finish(uint8x8_t r, uint8x8_t own, uint8x8_t next, const uint8_t* d, int rounding) {
  if (kAvg == kAvrg) r = rounding ? vhadd_u8(own, r) : vrhadd_u8(own, r);
  if (kAvg == kAvrgUp) r = rounding ? vhadd_u8(next, r) : vrhadd_u8(next, r);
  if (kAdd) r = vrhadd_u8(vld1_u8(d), r);
  return r;
}

// Window k, lane i: sample e(i + k) of the mirrored line e(m) = s(m - 3), as indices into the
// table {s(0..N-1), s(N) repeated}, where s(j) is at index j.
template <int N>
struct Windows {
  uint8_t idx[8][16];
};
template <int N>
constexpr Windows<N> make_windows() {
  Windows<N> w{};
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 16; ++i) {
      int j = i + k - 3;  // sample index before mirroring
      if (j < 0) j = -1 - j;
      if (j > N) j = 2 * N + 1 - j;
      if (j < 0) j = 0;  // lanes past N outputs (8 wide) are not used
      w.idx[k][i] = static_cast<uint8_t>(j);
    }
  return w;
}
constexpr Windows<16> kWin16 = make_windows<16>();
constexpr Windows<8> kWin8 = make_windows<8>();

template <Avg kAvg, bool kAdd>
void h_pass16(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  const int16x8_t bias = vdupq_n_s16(static_cast<int16_t>(16 - rounding));
  uint8x16_t idx[8];
  for (int k = 0; k < 8; ++k) idx[k] = vld1q_u8(kWin16.idx[k]);
  for (int32_t line = 0; line < count; ++line, src += stride, dst += stride) {
    const uint8x16x2_t table = {{vld1q_u8(src), vld1q_dup_u8(src + 16)}};
    uint8x16_t w[8];
    for (int k = 0; k < 8; ++k) w[k] = vqtbl2q_u8(table, idx[k]);
    uint8x8_t lo[8], hi[8];
    for (int k = 0; k < 8; ++k) {
      lo[k] = vget_low_u8(w[k]);
      hi[k] = vget_high_u8(w[k]);
    }
    vst1_u8(dst, finish<kAvg, kAdd>(filter8(lo, bias), lo[3], lo[4], dst, rounding));
    vst1_u8(dst + 8, finish<kAvg, kAdd>(filter8(hi, bias), hi[3], hi[4], dst + 8, rounding));
  }
}

template <Avg kAvg, bool kAdd>
void h_pass8(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  const int16x8_t bias = vdupq_n_s16(static_cast<int16_t>(16 - rounding));
  uint8x8_t idx[8];
  for (int k = 0; k < 8; ++k) idx[k] = vld1_u8(kWin8.idx[k]);
  for (int32_t line = 0; line < count; ++line, src += stride, dst += stride) {
    const uint8x16_t table = vcombine_u8(vld1_u8(src), vld1_dup_u8(src + 8));
    uint8x8_t w[8];
    for (int k = 0; k < 8; ++k) w[k] = vqtbl1_u8(table, idx[k]);
    vst1_u8(dst, finish<kAvg, kAdd>(filter8(w, bias), w[3], w[4], dst, rounding));
  }
}

// Row of the mirrored column for output i, tap k: s(i + k - 3) with s(-1..-3) = s(0..2) and
// s(N+1..N+3) = s(N..N-2).
constexpr int mirrored(int N, int i, int k) {
  const int j = i + k - 3;
  return j < 0 ? -1 - j : j > N ? 2 * N + 1 - j : j;
}

inline uint8x16_t finish16(uint8x16_t r, uint8x16_t own, uint8x16_t next, const uint8_t* d, int rounding, Avg avg,
                           bool add) {
  if (avg == kAvrg) r = rounding ? vhaddq_u8(own, r) : vrhaddq_u8(own, r);
  if (avg == kAvrgUp) r = rounding ? vhaddq_u8(next, r) : vrhaddq_u8(next, r);
  if (add) r = vrhaddq_u8(vld1q_u8(d), r);
  return r;
}

// Output rows I... of a vertical pass over 16 (or 8) columns whose source rows 0 ... N are in
// row[]: unrolled at compile time, so that the mirrored taps are plain registers.
template <int N, int kLanes, Avg kAvg, bool kAdd, int... I>
inline void v_outputs(uint8_t* dst, int32_t stride, const uint8x16_t* row, int16x8_t bias, int rounding,
                      std::integer_sequence<int, I...>) {
  auto one = [&](auto ic) {
    constexpr int i = decltype(ic)::value;
    uint8_t* d = dst + i * stride;
    constexpr int m[8] = {mirrored(N, i, 0), mirrored(N, i, 1), mirrored(N, i, 2), mirrored(N, i, 3),
                          mirrored(N, i, 4), mirrored(N, i, 5), mirrored(N, i, 6), mirrored(N, i, 7)};
    const uint8x8_t lo[8] = {vget_low_u8(row[m[0]]), vget_low_u8(row[m[1]]), vget_low_u8(row[m[2]]),
                             vget_low_u8(row[m[3]]), vget_low_u8(row[m[4]]), vget_low_u8(row[m[5]]),
                             vget_low_u8(row[m[6]]), vget_low_u8(row[m[7]])};
    if constexpr (kLanes == 8) {
      vst1_u8(d, finish<kAvg, kAdd>(filter8(lo, bias), lo[3], lo[4], d, rounding));
    } else {
      const uint8x8_t hi[8] = {vget_high_u8(row[m[0]]), vget_high_u8(row[m[1]]), vget_high_u8(row[m[2]]),
                               vget_high_u8(row[m[3]]), vget_high_u8(row[m[4]]), vget_high_u8(row[m[5]]),
                               vget_high_u8(row[m[6]]), vget_high_u8(row[m[7]])};
      const uint8x16_t r = vcombine_u8(filter8(lo, bias), filter8(hi, bias));
      vst1q_u8(d, finish16(r, row[m[3]], row[m[4]], d, rounding, kAvg, kAdd));
    }
  };
  (one(std::integral_constant<int, I>{}), ...);
}

template <int N, int kLanes, Avg kAvg, bool kAdd>
void v_columns(uint8_t* dst, const uint8_t* src, int32_t stride, int16x8_t bias, int rounding) {
  uint8x16_t row[N + 1];
  for (int j = 0; j <= N; ++j)
    row[j] = kLanes == 16 ? vld1q_u8(src + j * stride) : vcombine_u8(vld1_u8(src + j * stride), vdup_n_u8(0));
  v_outputs<N, kLanes, kAvg, kAdd>(dst, stride, row, bias, rounding, std::make_integer_sequence<int, N>{});
}

template <int N, Avg kAvg, bool kAdd, QpelPassFn* kRef>
void v_pass(uint8_t* dst, const uint8_t* src, int32_t count, int32_t stride, int32_t rounding) {
  const int16x8_t bias = vdupq_n_s16(static_cast<int16_t>(16 - rounding));
  int32_t line = 0;
  for (; line + 16 <= count; line += 16) v_columns<N, 16, kAvg, kAdd>(dst + line, src + line, stride, bias, rounding);
  for (; line + 8 <= count; line += 8) v_columns<N, 8, kAvg, kAdd>(dst + line, src + line, stride, bias, rounding);
  if (line < count) kRef(dst + line, src + line, count - line, stride, rounding);
}

}  // namespace

#define QUOR_NEON_H(name, n, avg)                                                        \
  void name##_neon(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) {     \
    h_pass##n<avg, false>(d, s, c, st, r);                                               \
  }                                                                                      \
  void name##_Add_neon(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) { \
    h_pass##n<avg, true>(d, s, c, st, r);                                                \
  }
#define QUOR_NEON_V(name, n, avg)                                                        \
  void name##_neon(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) {     \
    v_pass<n, avg, false, name##_C>(d, s, c, st, r);                                     \
  }                                                                                      \
  void name##_Add_neon(uint8_t* d, const uint8_t* s, int32_t c, int32_t st, int32_t r) { \
    v_pass<n, avg, true, name##_Add_C>(d, s, c, st, r);                                  \
  }

QUOR_NEON_H(H_Pass_16, 16, kPlain)
QUOR_NEON_H(H_Pass_Avrg_16, 16, kAvrg)
QUOR_NEON_H(H_Pass_Avrg_Up_16, 16, kAvrgUp)
QUOR_NEON_H(H_Pass_8, 8, kPlain)
QUOR_NEON_H(H_Pass_Avrg_8, 8, kAvrg)
QUOR_NEON_H(H_Pass_Avrg_Up_8, 8, kAvrgUp)
QUOR_NEON_V(V_Pass_16, 16, kPlain)
QUOR_NEON_V(V_Pass_Avrg_16, 16, kAvrg)
QUOR_NEON_V(V_Pass_Avrg_Up_16, 16, kAvrgUp)
QUOR_NEON_V(V_Pass_8, 8, kPlain)
QUOR_NEON_V(V_Pass_Avrg_8, 8, kAvrg)
QUOR_NEON_V(V_Pass_Avrg_Up_8, 8, kAvrgUp)
#undef QUOR_NEON_H
#undef QUOR_NEON_V

}  // namespace quor
