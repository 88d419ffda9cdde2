// AVX2 deblocking of two edges at once and brightness. The two edges' lines fill the low and
// the high eight 16-bit lanes; the filter is the same lane-parallel form as the SSE2 one.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "postproc/postprocessing.h"

namespace quor {

namespace {

#include "utils/x86/transpose8x8.inc"

// Filters two block edges in one pass and shifts the brightness of a plane 32 samples at a time.
// The edge functions gather both edges into ten registers, one per sample position s0...s9, with
// the first edge in the low 128 bits and the second in the high; for vertical edges a
// transposition turns rows into positions and back. The shared line filter then picks a smooth or
// a default result per lane, so neighbouring lines may take different modes. No state survives a
// call, and the tables argument is not read.
inline __m128i load8b(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
// Eight samples at p0 and eight at p1 as sixteen 16-bit lanes.
inline __m256i load2x8(const uint8_t* p0, const uint8_t* p1) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load8b(p0), load8b(p1)));
}
// Lanes 0...7 to p0 and 8...15 to p1, as bytes.
inline void store2x8(uint8_t* p0, uint8_t* p1, __m256i v) {
  // The pack works within each 128-bit half, so the second edge's bytes land at the bottom of the
  // high half, not right after the first edge's. It also saturates to 0...255.
  const __m256i packed = _mm256_packus_epi16(v, v);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), _mm256_castsi256_si128(packed));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p1), _mm256_extracti128_si256(packed, 1));
}
inline __m256i absdiff(__m256i a, __m256i b) { return _mm256_sub_epi16(_mm256_max_epi16(a, b), _mm256_min_epi16(a, b)); }
inline __m256i abs16(__m256i a) { return _mm256_max_epi16(a, _mm256_sub_epi16(_mm256_setzero_si256(), a)); }
// mask ? a : b
inline __m256i select(__m256i mask, __m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_and_si256(mask, a), _mm256_andnot_si256(mask, b));
}
inline __m256i x2(__m256i a) { return _mm256_add_epi16(a, a); }
inline __m256i x4(__m256i a) { return _mm256_slli_epi16(a, 2); }

// s[0..9] in 16-bit lanes; out[0..7] receive the new s1...s8.
void filter_lines(const __m256i* s, int quant, int dering, __m256i* out) {
  // Every comparison gives the same answer for quantizers beyond these bounds.
  quant = quant < -3 ? -3 : quant > 256 ? 256 : quant;
  // The bounds above also keep the 16-bit casts exact: an unclamped quantizer of 16384 would make
  // 2 * quant wrap to a negative threshold.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i q = _mm256_set1_epi16(int16_t(quant));
  const __m256i two = _mm256_set1_epi16(2);

  __m256i eq = zero;
  // A true comparison is -1, so subtracting it counts the neighbouring pairs that differ by at
  // most 1. Eight pairs are tested, s0-s1 up to s7-s8; s8-s9 is left out.
  for (int k = 0; k < 8; k++) eq = _mm256_sub_epi16(eq, _mm256_cmpgt_epi16(two, absdiff(s[k], s[k + 1])));
  // Smooth needs at least six of the eight pairs.
  const __m256i smooth = _mm256_cmpgt_epi16(eq, _mm256_set1_epi16(5));

  const __m256i s1 = s[1], s2 = s[2], s3 = s[3], s4 = s[4], s5 = s[5], s6 = s[6], s7 = s[7], s8 = s[8];
  const int smooth_lanes = _mm256_movemask_epi8(smooth);
  __m256i f[8], def[8];
  // Both results start as the input, so a skipped mode still leaves defined values for the final
  // select.
  for (int k = 0; k < 8; k++) f[k] = def[k] = s[k + 1];
  if (smooth_lanes != 0) {
    // Smooth mode.
    __m256i mx = s[1], mn = s[1];
    for (int k = 2; k <= 8; k++) {
      mx = _mm256_max_epi16(mx, s[k]);
      mn = _mm256_min_epi16(mn, s[k]);
    }
    // A smooth lane is filtered if the range of s1...s8 stays below twice the quantizer: with
    // quant 4 a range of 7 passes and 8 does not. A lane that fails keeps its samples; it does not
    // fall back to the default mode.
    const __m256i smooth_ok =
        _mm256_and_si256(smooth, _mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(2 * quant)), _mm256_sub_epi16(mx, mn)));
    // The outer samples s0 and s9 take part if they are within quant of their neighbour; otherwise
    // s1 or s8 is repeated, which keeps a strong edge beyond the line from bleeding in.
    const __m256i p0 = select(_mm256_cmpgt_epi16(q, absdiff(s[1], s[0])), s[0], s[1]);
    const __m256i p9 = select(_mm256_cmpgt_epi16(q, absdiff(s[8], s[9])), s[9], s[8]);
    const __m256i eight = _mm256_set1_epi16(8);
    // Each output is a nine-tap window 1 1 2 2 4 2 2 1 1 centred on its sample, with p0 or p9
    // standing in for positions past the ends. For s1 four taps fall on p0, hence its weight 1 + 1
    // + 2 + 2 = 6. The weights add up to 16, so sums stay within 4080 and fit a lane.
    f[0] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(x4(p0), x2(p0)), x4(s1)),
                         _mm256_add_epi16(x2(_mm256_add_epi16(s2, s3)), _mm256_add_epi16(s4, s5)));
    f[1] = _mm256_add_epi16(_mm256_add_epi16(x4(_mm256_add_epi16(p0, s2)), x2(_mm256_add_epi16(s1, s3))),
                         _mm256_add_epi16(x2(s4), _mm256_add_epi16(s5, s6)));
    f[2] = _mm256_add_epi16(_mm256_add_epi16(x2(_mm256_add_epi16(_mm256_add_epi16(p0, s1), _mm256_add_epi16(s2, s4))), x4(s3)),
                         _mm256_add_epi16(x2(s5), _mm256_add_epi16(s6, s7)));
    f[3] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(p0, s1), x2(_mm256_add_epi16(_mm256_add_epi16(s2, s3), _mm256_add_epi16(s5, s6)))),
                         _mm256_add_epi16(x4(s4), _mm256_add_epi16(s7, s8)));
    f[4] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(s1, s2), x2(_mm256_add_epi16(_mm256_add_epi16(s3, s4), _mm256_add_epi16(s6, s7)))),
                         _mm256_add_epi16(x4(s5), _mm256_add_epi16(s8, p9)));
    f[5] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(s2, s3), x2(_mm256_add_epi16(_mm256_add_epi16(s4, s5), _mm256_add_epi16(s7, s8)))),
                         _mm256_add_epi16(x4(s6), x2(p9)));
    f[6] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(s3, s4), x2(_mm256_add_epi16(s5, s6))),
                         _mm256_add_epi16(x4(_mm256_add_epi16(s7, p9)), x2(s8)));
    f[7] = _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(s4, s5), x2(_mm256_add_epi16(s6, s7))),
                         _mm256_add_epi16(x4(s8), _mm256_add_epi16(x4(p9), x2(p9))));
    for (int k = 0; k < 8; k++) f[k] = select(smooth_ok, _mm256_srai_epi16(_mm256_add_epi16(f[k], eight), 4), s[k + 1]);
  }
  // The mask has 32 bits here, so all lanes smooth reads as -1.
  if (smooth_lanes != -1) {
    // Default mode: move s4 and s5 towards each other.
    const __m256i step30 = _mm256_sub_epi16(s5, s4), step31 = _mm256_sub_epi16(s3, s2), step32 = _mm256_sub_epi16(s7, s6);
    // This is 2 * s3 - 5 * s4 + 5 * s5 - 2 * s6, a measure of the step across the edge; a31 and
    // a32 apply the same weights inside the block on either side. The magnitude is at most 7 * 255
    // = 1785, so five times a difference of two such values of like sign still fits 16 bits.
    const __m256i a30 = _mm256_add_epi16(x2(_mm256_sub_epi16(s3, s6)), _mm256_add_epi16(x4(step30), step30));
    const __m256i a31 = _mm256_add_epi16(x2(_mm256_sub_epi16(s1, s4)), _mm256_add_epi16(x4(step31), step31));
    const __m256i a32 = _mm256_add_epi16(x2(_mm256_sub_epi16(s5, s8)), _mm256_add_epi16(x4(step32), step32));
    const __m256i m = _mm256_min_epi16(abs16(a30), _mm256_min_epi16(abs16(a31), abs16(a32)));
    const __m256i signed_m = select(_mm256_cmpgt_epi16(a30, zero), m, _mm256_sub_epi16(zero, m));
    const __m256i diff = _mm256_sub_epi16(signed_m, a30);
    __m256i d = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(x4(diff), diff), _mm256_set1_epi16(32)), 6);
    const __m256i t = _mm256_sub_epi16(s4, s5);
    // Adding the sign bit before the shift halves towards zero: -5 gives -2, not -3.
    const __m256i limit = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 15)), 1);
    // The correction lies between 0 and half the step, so s4 and s5 can meet but not cross.
    d = _mm256_min_epi16(_mm256_max_epi16(d, _mm256_min_epi16(limit, zero)), _mm256_max_epi16(limit, zero));
    const __m256i near = _mm256_cmpgt_epi16(q, absdiff(s4, s5));
    def[3] = select(near, _mm256_sub_epi16(s4, d), s4);
    def[4] = select(near, _mm256_add_epi16(s5, d), s5);

    if (dering) {
      const __m256i thr = _mm256_set1_epi16(int16_t(quant + 2));
      __m256i r[10];
      __m256i seen = zero;
      for (int k = 0; k < 9; k++) {
        // The flag accumulates from s0 onwards: once a step exceeds quant + 2, later positions
        // stay marked.
        seen = _mm256_or_si256(seen, _mm256_cmpgt_epi16(absdiff(s[k], s[k + 1]), thr));
        r[k] = seen;
      }
      // Repeating the last flag means that s8 never takes the two-sample average.
      r[9] = r[8];
      for (int k = 1; k <= 8; k++) {
        const __m256i half = _mm256_srai_epi16(_mm256_add_epi16(s[k - 1], s[k]), 1);
        const __m256i quarter = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(s[k - 1], x2(s[k])), s[k + 1]), 2);
        def[k - 1] = select(r[k], s[k], select(r[k + 1], half, quarter));
      }
    }

  }
  for (int k = 0; k < 8; k++) out[k] = select(smooth, f[k], def[k]);
}

}  // namespace

void deblock8x8_h2_avx2(const PostprocState*, uint8_t* img0, uint8_t* img1, int stride, int quant, int dering) {
  __m256i s[10], out[8];
  for (int k = 0; k < 10; k++) {
    // Index 5 is the row at img, the first one below the edge.
    const ptrdiff_t at = (k - 5) * ptrdiff_t(stride);
    s[k] = load2x8(img0 + at, img1 + at);
  }
  filter_lines(s, quant, dering, out);
  // Rows -4...3 are written; s0 and s9 are input only.
  for (int k = 0; k < 8; k++) {
    const ptrdiff_t at = (k - 4) * ptrdiff_t(stride);
    store2x8(img0 + at, img1 + at, out[k]);
  }
}

void deblock8x8_v2_avx2(const PostprocState*, uint8_t* img0, uint8_t* img1, int stride, int quant, int dering) {
  __m256i rows[8], s[10], out[8];
  uint16_t tail[16];  // samples s8 and s9 of each row, first edge then second
  for (int r = 0; r < 8; r++) {
    const ptrdiff_t at = r * ptrdiff_t(stride);
    rows[r] = load2x8(img0 + at - 5, img1 + at - 5);
    // The eight-byte load ends at s7. Fetching the last two samples separately keeps the read to
    // the ten samples of the line; in little-endian order s8 is the low byte and s9 the high one.
    std::memcpy(&tail[r], img0 + at + 3, 2);
    std::memcpy(&tail[r + 8], img1 + at + 3, 2);
  }
  transpose8x8(rows, s);
  const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail));
  s[8] = _mm256_and_si256(t, _mm256_set1_epi16(0xff));
  s[9] = _mm256_srli_epi16(t, 8);
  filter_lines(s, quant, dering, out);
  transpose8x8(out, rows);
  for (int r = 0; r < 8; r++) {
    const ptrdiff_t at = r * ptrdiff_t(stride) - 4;
    store2x8(img0 + at, img1 + at, rows[r]);
  }
}

void image_brightness_avx2(uint8_t* plane, int stride, int width, int height, int offset) {
  // Beyond 255 either way the whole plane is already 0 or 255, and the clamp makes the magnitude
  // fit a byte.
  offset = offset < -255 ? -255 : offset > 255 ? 255 : offset;
  const __m256i up = _mm256_set1_epi8(int8_t(offset > 0 ? offset : 0));
  const __m256i down = _mm256_set1_epi8(int8_t(offset < 0 ? -offset : 0));
  for (int y = 0; y < height; y++) {
    uint8_t* p = plane + y * ptrdiff_t(stride);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
      // At least one of up and down is zero, so a single saturating operation does the clipping:
      // 250 + 10 stops at 255, 5 - 10 at 0.
      v = _mm256_subs_epu8(_mm256_adds_epu8(v, up), down);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), v);
    }
    // The rest of the row goes sample by sample, so nothing at or past width is touched.
    for (; x < width; x++) {
      const int v = p[x] + offset;
      p[x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

}  // namespace quor
