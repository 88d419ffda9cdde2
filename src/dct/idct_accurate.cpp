// Accurate integer inverse DCT: both passes are sums of products with the cosine weights of the
// orthonormal transform in 15 fraction bits. The row pass is kept whole (no rounding); the
// column pass takes each row result as a high part (bits 14 and up) and a low part (bits 0..13),
// so that every sum fits 32 bits, and rounds once at the end. For inputs of -2048..2048 the
// result is the exact product of the two weight matrices with the block, rounded to nearest;
// elsewhere the arithmetic wraps (and the high parts saturate to 16 bits) in the same way in
// every variant.
#include "dct/idct.h"

#include <algorithm>

#include "utils/mem_transfer.h"

namespace quor {

namespace {

// Sums wrap as 32-bit lanes do.
inline int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t wsub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

// sum over k of w[k] * v[k], the products exact, the sums wrapping; n = 4.
inline int32_t dot4(const int32_t* v, const int32_t* w) {
  return wadd(wadd(v[0] * w[0], v[1] * w[1]), wadd(v[2] * w[2], v[3] * w[3]));
}

// One 8-point transform: out[n] and out[7 - n] from even inputs e = (v0, v2, v4, v6) and odd
// inputs o = (v1, v3, v5, v7).
inline void transform8(const int32_t e[4], const int32_t o[4], int32_t out[8]) {
  for (int n = 0; n < 4; ++n) {
    const int32_t even = dot4(e, idct_accurate_even[n]), odd = dot4(o, idct_accurate_odd[n]);
    out[n] = wadd(even, odd);
    out[7 - n] = wsub(even, odd);
  }
}

}  // namespace

void idct_accurate_c(int16_t* block) {
  int16_t hi[64], lo[64];
  for (int r = 0; r < 8; ++r) {
    const int16_t* x = block + 8 * r;
    const int32_t e[4] = {x[0], x[2], x[4], x[6]}, o[4] = {x[1], x[3], x[5], x[7]};
    int32_t w[8];
    transform8(e, o, w);
    for (int c = 0; c < 8; ++c) {
      hi[8 * r + c] = static_cast<int16_t>(std::clamp(w[c] >> 14, -32768, 32767));
      lo[8 * r + c] = static_cast<int16_t>(w[c] & 0x3fff);
    }
  }
  for (int c = 0; c < 8; ++c) {
    int32_t a[8], b[8];
    {
      const int32_t e[4] = {hi[c], hi[16 + c], hi[32 + c], hi[48 + c]}, o[4] = {hi[8 + c], hi[24 + c], hi[40 + c], hi[56 + c]};
      transform8(e, o, a);
    }
    {
      const int32_t e[4] = {lo[c], lo[16 + c], lo[32 + c], lo[48 + c]}, o[4] = {lo[8 + c], lo[24 + c], lo[40 + c], lo[56 + c]};
      transform8(e, o, b);
    }
    // (a * 2^14 + b + 2^29) >> 30 without leaving 32 bits: floor(floor(x / 2^14) / 2^16).
    for (int r = 0; r < 8; ++r) block[8 * r + c] = static_cast<int16_t>(wadd(wadd(a[r], b[r] >> 14), 32768) >> 16);
  }
}

void idct_accurate_add_c(int16_t* block, uint8_t* dst, int stride) {
  idct_accurate_c(block);
  transfer_16to8add_c(dst, block, stride);
}

}  // namespace quor
