// NEON block transfers. Differences of bytes are exact in 16-bit lanes; the reconstruction's
// 16-bit sum wraps like the reference's, and the saturating narrow is its clip to 0..255.
#include <arm_neon.h>

#include "utils/mem_transfer.h"

namespace quor {

namespace {
// The unsigned subtraction wraps, and reading it as signed restores the value: 3 - 10 gives 65529,
// which is -7.
inline int16x8_t diff(uint8x8_t a, uint8x8_t b) { return vreinterpretq_s16_u16(vsubl_u8(a, b)); }
}  // namespace

// dst is packed, eight values a row; only the byte side steps by stride.
void transfer_8to16copy_neon(int16_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; ++r, src += stride) vst1q_s16(dst + 8 * r, vreinterpretq_s16_u16(vmovl_u8(vld1_u8(src))));
}

void transfer_16to8copy_neon(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; ++r, dst += stride) vst1_u8(dst, vqmovun_s16(vld1q_s16(src + 8 * r)));
}

// Leaves the residual in dct and the prediction in cur, the state in which transfer_16to8add_neon
// can add a decoded residual to cur. The difference must be taken before cur is overwritten.
void transfer_8to16sub_neon(int16_t* dct, uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; ++r, cur += stride, ref += stride) {
    const uint8x8_t p = vld1_u8(ref);
    vst1q_s16(dct + 8 * r, diff(vld1_u8(cur), p));
    vst1_u8(cur, p);
  }
}

// Same residual as transfer_8to16sub_neon, but cur keeps its samples.
void transfer_8to16subro_neon(int16_t* dct, const uint8_t* cur, const uint8_t* ref, int stride) {
  for (int r = 0; r < 8; ++r, cur += stride, ref += stride) vst1q_s16(dct + 8 * r, diff(vld1_u8(cur), vld1_u8(ref)));
}

void transfer_8to16sub2_neon(int16_t* dct, uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2, int stride) {
  for (int r = 0; r < 8; ++r, cur += stride, ref1 += stride, ref2 += stride) {
    // The average rounds halves up: 10 and 13 give 12. This same p is both subtracted and stored
    // in cur, so residual and prediction agree.
    const uint8x8_t p = vrhadd_u8(vld1_u8(ref1), vld1_u8(ref2));
    vst1q_s16(dct + 8 * r, diff(vld1_u8(cur), p));
    vst1_u8(cur, p);
  }
}

// Residual against the rounded average of both references, with cur left untouched; all three
// pictures share one stride.
void transfer_8to16sub2ro_neon(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                               int stride) {
  for (int r = 0; r < 8; ++r, cur += stride, ref1 += stride, ref2 += stride)
    vst1q_s16(dct + 8 * r, diff(vld1_u8(cur), vrhadd_u8(vld1_u8(ref1), vld1_u8(ref2))));
}

void transfer_16to8add_neon(uint8_t* dst, const int16_t* src, int stride) {
  for (int r = 0; r < 8; ++r, dst += stride) {
    // Adding in unsigned lanes gives the same bits as a signed addition, so negative residuals
    // work: 3 + (-10) reads back as -7 and is stored as 0, while 250 + 20 = 270 is stored as 255.
    const uint16x8_t sum = vaddw_u8(vreinterpretq_u16_s16(vld1q_s16(src + 8 * r)), vld1_u8(dst));
    vst1_u8(dst, vqmovun_s16(vreinterpretq_s16_u16(sum)));
  }
}

void transfer8x8_copy_neon(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 8; ++r, dst += stride, src += stride) vst1_u8(dst, vld1_u8(src));
}

// Eight bytes wide but only four rows, so the lower half of an 8x8 block at dst stays as it was.
void transfer8x4_copy_neon(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 4; ++r, dst += stride, src += stride) vst1_u8(dst, vld1_u8(src));
}

// Each row fills one full 16-byte register, so both pointers need 16 accessible bytes on every one
// of the 16 rows.
void transfer16x16_copy_neon(uint8_t* dst, const uint8_t* src, int stride) {
  for (int r = 0; r < 16; ++r, dst += stride, src += stride) vst1q_u8(dst, vld1q_u8(src));
}

}  // namespace quor
