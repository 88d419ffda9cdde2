// SSE2 deblocking and brightness. One edge is eight lines; each of the ten sample positions
// of a line becomes one register of eight 16-bit lanes, so every line runs in its own lane
// and the mode choices of the reference become per-lane masks.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "postproc/postprocessing.h"

namespace quor {

namespace {

#include "utils/x86/transpose8x8.inc"

// Deblocks one 8-line edge per call and shifts the brightness of a plane 16 samples at a time. An
// edge function widens the samples to 16 bits, arranges them by position across the edge, runs the
// common line filter and packs s1...s8 back in place. The horizontal case reads positions straight
// from rows, while the vertical one transposes before and after. The paired variants are two
// single-edge calls in sequence.
inline __m128i load8b(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store8b(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// Larger minus smaller, so the result is non-negative and signed compares against it are valid.
inline __m128i absdiff(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }
inline __m128i abs16(__m128i a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
// mask ? a : b
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i x2(__m128i a) { return _mm_add_epi16(a, a); }
inline __m128i x4(__m128i a) { return _mm_slli_epi16(a, 2); }

// s[0..9] in 16-bit lanes; out[0..7] receive the new s1...s8.
void filter_lines(const __m128i* s, int quant, int dering, __m128i* out) {
  // Every comparison gives the same answer for quantizers beyond these bounds.
  quant = quant < -3 ? -3 : quant > 256 ? 256 : quant;
  // At -3 the dering threshold is -1, which any difference exceeds; at 256 the quantizer tests
  // pass for any pair of 8-bit samples. Values further out change nothing.
  const __m128i zero = _mm_setzero_si128();
  const __m128i q = _mm_set1_epi16(int16_t(quant));
  const __m128i two = _mm_set1_epi16(2);

  __m128i eq = zero;
  // Counts near-equal neighbours per lane. In 10 10 10 10 10 20 20 20 20 (s0...s8) seven of eight
  // pairs match, so a clean step between flat sides still counts as smooth.
  for (int k = 0; k < 8; k++) eq = _mm_sub_epi16(eq, _mm_cmpgt_epi16(two, absdiff(s[k], s[k + 1])));
  const __m128i smooth = _mm_cmpgt_epi16(eq, _mm_set1_epi16(5));

  const __m128i s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5], s6 = s[6], s7 = s[7], s8 = s[8];
  // One bit per byte, two per lane. It lets a whole mode be skipped when no lane needs it; the
  // result is the same either way.
  const int smooth_lanes = _mm_movemask_epi8(smooth);
  __m128i f[8], def[8];
  for (int k = 0; k < 8; k++) f[k] = def[k] = s[k + 1];
  if (smooth_lanes != 0) {
    // Smooth mode.
    __m128i mx = s[1], mn = s[1];
    // The range covers s1...s8, the samples that may be rewritten, and not s0 and s9.
    for (int k = 2; k <= 8; k++) {
      mx = _mm_max_epi16(mx, s[k]);
      mn = _mm_min_epi16(mn, s[k]);
    }
    const __m128i smooth_ok =
        _mm_and_si128(smooth, _mm_cmpgt_epi16(_mm_set1_epi16(int16_t(2 * quant)), _mm_sub_epi16(mx, mn)));
    // The test is strict, so a quantizer of 0 or less always repeats the inner sample.
    const __m128i p0 = select(_mm_cmpgt_epi16(q, absdiff(s[1], s[0])), s[0], s[1]);
    const __m128i p9 = select(_mm_cmpgt_epi16(q, absdiff(s[8], s[9])), s[9], s[8]);
    const __m128i eight = _mm_set1_epi16(8);
    f[0] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(x4(p0), x2(p0)), x4(s1)),
                         _mm_add_epi16(x2(_mm_add_epi16(s2, s3)), _mm_add_epi16(s4, s5)));
    f[1] = _mm_add_epi16(_mm_add_epi16(x4(_mm_add_epi16(p0, s2)), x2(_mm_add_epi16(s1, s3))),
                         _mm_add_epi16(x2(s4), _mm_add_epi16(s5, s6)));
    f[2] = _mm_add_epi16(_mm_add_epi16(x2(_mm_add_epi16(_mm_add_epi16(p0, s1), _mm_add_epi16(s2, s4))), x4(s3)),
                         _mm_add_epi16(x2(s5), _mm_add_epi16(s6, s7)));
    f[3] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p0, s1), x2(_mm_add_epi16(_mm_add_epi16(s2, s3), _mm_add_epi16(s5, s6)))),
                         _mm_add_epi16(x4(s4), _mm_add_epi16(s7, s8)));
    f[4] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s1, s2), x2(_mm_add_epi16(_mm_add_epi16(s3, s4), _mm_add_epi16(s6, s7)))),
                         _mm_add_epi16(x4(s5), _mm_add_epi16(s8, p9)));
    f[5] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s2, s3), x2(_mm_add_epi16(_mm_add_epi16(s4, s5), _mm_add_epi16(s7, s8)))),
                         _mm_add_epi16(x4(s6), x2(p9)));
    f[6] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s3, s4), x2(_mm_add_epi16(s5, s6))),
                         _mm_add_epi16(x4(_mm_add_epi16(s7, p9)), x2(s8)));
    f[7] = _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(s4, s5), x2(_mm_add_epi16(s6, s7))),
                         _mm_add_epi16(x4(s8), _mm_add_epi16(x4(p9), x2(p9))));
    // Adding 8 before the shift by 4 rounds to nearest; a flat line of value v gives (16 * v + 8)
    // >> 4 = v and is unchanged.
    for (int k = 0; k < 8; k++) f[k] = select(smooth_ok, _mm_srai_epi16(_mm_add_epi16(f[k], eight), 4), s[k + 1]);
  }
  if (smooth_lanes != 0xffff) {
    // Default mode: move s4 and s5 towards each other.
    const __m128i step30 = _mm_sub_epi16(s5, s4), step31 = _mm_sub_epi16(s3, s2), step32 = _mm_sub_epi16(s7, s6);
    const __m128i a30 = _mm_add_epi16(x2(_mm_sub_epi16(s3, s6)), _mm_add_epi16(x4(step30), step30));
    const __m128i a31 = _mm_add_epi16(x2(_mm_sub_epi16(s1, s4)), _mm_add_epi16(x4(step31), step31));
    const __m128i a32 = _mm_add_epi16(x2(_mm_sub_epi16(s5, s8)), _mm_add_epi16(x4(step32), step32));
    // The smallest of the three magnitudes is the activity taken as normal for the picture
    // content; the excess of the edge over it is what gets corrected.
    const __m128i m = _mm_min_epi16(abs16(a30), _mm_min_epi16(abs16(a31), abs16(a32)));
    // The minimum takes the sign of a30. If a30 is 0 the minimum is 0 as well, so that case needs
    // no handling of its own.
    const __m128i signed_m = select(_mm_cmpgt_epi16(a30, zero), m, _mm_sub_epi16(zero, m));
    const __m128i diff = _mm_sub_epi16(signed_m, a30);
    // Five eighths of the excess in the scale of a30, divided by 8 and rounded. With s3 = s4 = 10
    // and s5 = s6 = 20, a30 is 2 * -10 + 5 * 10 = 30; if the minimum is 0, diff is -30 and d is
    // (-150 + 32) >> 6 = -2.
    __m128i d = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(x4(diff), diff), _mm_set1_epi16(32)), 6);
    const __m128i t = _mm_sub_epi16(s4, s5);
    const __m128i limit = _mm_srai_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 15)), 1);
    // Continuing with s4 = 10 and s5 = 20, limit is -5, so d = -2 passes and the pair becomes 12
    // and 18. A d of the opposite sign to limit would become 0.
    d = _mm_min_epi16(_mm_max_epi16(d, _mm_min_epi16(limit, zero)), _mm_max_epi16(limit, zero));
    // A step of quant or more is taken as real picture detail and left alone.
    const __m128i near = _mm_cmpgt_epi16(q, absdiff(s4, s5));
    def[3] = select(near, _mm_sub_epi16(s4, d), s4);
    def[4] = select(near, _mm_add_epi16(s5, d), s5);

    if (dering) {
      const __m128i thr = _mm_set1_epi16(int16_t(quant + 2));
      __m128i r[10];
      __m128i seen = zero;
      for (int k = 0; k < 9; k++) {
        // Bit k covers the steps from s0-s1 up to s[k]-s[k+1].
        seen = _mm_or_si128(seen, _mm_cmpgt_epi16(absdiff(s[k], s[k + 1]), thr));
        r[k] = seen;
      }
      r[9] = r[8];
      for (int k = 1; k <= 8; k++) {
        const __m128i half = _mm_srai_epi16(_mm_add_epi16(s[k - 1], s[k]), 1);
        const __m128i quarter = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(s[k - 1], x2(s[k])), s[k + 1]), 2);
        // With the first strong step between s5 and s6, s1...s3 get the 1-2-1 average, s4 the mean
        // of s3 and s4, and s5...s8 stay as they were. The inputs come from s, so no filtered
        // value feeds the next position.
        def[k - 1] = select(r[k], s[k], select(r[k + 1], half, quarter));
      }
    }

  }
  // The modes are exclusive per lane, and the smooth mask decides, not smooth_ok.
  for (int k = 0; k < 8; k++) out[k] = select(smooth, f[k], def[k]);
}

}  // namespace

void deblock8x8_h_sse2(const PostprocState*, uint8_t* img, int stride, int quant, int dering) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s[10], out[8];
  // Interleaving with zero widens bytes to 16-bit lanes. The ten rows are loaded before the first
  // store, so filtering in place is sound.
  for (int k = 0; k < 10; k++) s[k] = _mm_unpacklo_epi8(load8b(img + (k - 5) * ptrdiff_t(stride)), zero);
  filter_lines(s, quant, dering, out);
  for (int k = 0; k < 8; k++) store8b(img + (k - 4) * ptrdiff_t(stride), _mm_packus_epi16(out[k], out[k]));
}

void deblock8x8_v_sse2(const PostprocState*, uint8_t* img, int stride, int quant, int dering) {
  const __m128i zero = _mm_setzero_si128();
  __m128i rows[8], s[10], out[8];
  uint16_t tail[8];  // samples s8 and s9 of each row
  for (int r = 0; r < 8; r++) {
    const uint8_t* p = img + r * ptrdiff_t(stride);
    // Bytes -5...2 are s0...s7; the two left over go through tail.
    rows[r] = _mm_unpacklo_epi8(load8b(p - 5), zero);
    std::memcpy(&tail[r], p + 3, 2);
  }
  transpose8x8(rows, s);
  const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail));
  s[8] = _mm_and_si128(t, _mm_set1_epi16(0xff));
  s[9] = _mm_srli_epi16(t, 8);
  filter_lines(s, quant, dering, out);
  // The filter output is ordered by position; transposing again gives one picture row per
  // register, stored from s1 at -4 up to s8 at 3.
  transpose8x8(out, rows);
  for (int r = 0; r < 8; r++) store8b(img + r * ptrdiff_t(stride) - 4, _mm_packus_epi16(rows[r], rows[r]));
}

// The first edge is written back before the second is read. This matches a version that loads both
// first as long as the edges share no lines.
void deblock8x8_h2_sse2(const PostprocState* tables, uint8_t* img0, uint8_t* img1, int stride, int quant,
                        int dering) {
  deblock8x8_h_sse2(tables, img0, stride, quant, dering);
  deblock8x8_h_sse2(tables, img1, stride, quant, dering);
}

void deblock8x8_v2_sse2(const PostprocState* tables, uint8_t* img0, uint8_t* img1, int stride, int quant,
                        int dering) {
  deblock8x8_v_sse2(tables, img0, stride, quant, dering);
  deblock8x8_v_sse2(tables, img1, stride, quant, dering);
}

void image_brightness_sse2(uint8_t* plane, int stride, int width, int height, int offset) {
  offset = offset < -255 ? -255 : offset > 255 ? 255 : offset;
  // The cast to int8_t keeps the bit pattern: 200 is stored as -56, which the unsigned saturating
  // add reads as 200 again.
  const __m128i up = _mm_set1_epi8(int8_t(offset > 0 ? offset : 0));
  const __m128i down = _mm_set1_epi8(int8_t(offset < 0 ? -offset : 0));
  for (int y = 0; y < height; y++) {
    uint8_t* p = plane + y * ptrdiff_t(stride);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
      v = _mm_subs_epu8(_mm_adds_epu8(v, up), down);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), v);
    }
    for (; x < width; x++) {
      const int v = p[x] + offset;
      p[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

}  // namespace quor
