// Integer forward DCT (Loeffler-Ligtenberg-Moschytz factorisation), 16 fraction bits in
// the constants, two extra bits of precision carried from the row pass to the column pass.
#include "dct/fdct.h"

namespace quor {

namespace {
constexpr int32_t FIX_0_298 = 19571, FIX_0_390 = 25571, FIX_0_541 = 35468, FIX_0_765 = 50159,
                  FIX_0_899 = 58981, FIX_1_175 = 77062, FIX_1_501 = 98391, FIX_1_847 = 121095,
                  FIX_1_961 = 128553, FIX_2_053 = 134553, FIX_2_562 = 167963, FIX_3_072 = 201373;
}  // namespace

void fdct_int32(int16_t* block) {
  // Rows: each odd output is the sum of two halves rounded and shifted on their own.
  for (int r = 0; r < 8; ++r) {
    int16_t* p = block + 8 * r;
    const int32_t s07 = p[0] + p[7], d07 = p[0] - p[7], s16 = p[1] + p[6], d16 = p[1] - p[6];
    const int32_t s25 = p[2] + p[5], d25 = p[2] - p[5], s34 = p[3] + p[4], d34 = p[3] - p[4];
    const int32_t e0 = s07 + s34, e3 = s07 - s34, e1 = s16 + s25, e2 = s16 - s25;
    p[0] = static_cast<int16_t>((e0 + e1) * 4);
    p[4] = static_cast<int16_t>((e0 - e1) * 4);
    const int32_t z = (e2 + e3) * FIX_0_541 + 8192;
    p[2] = static_cast<int16_t>((z + e3 * FIX_0_765) >> 14);
    p[6] = static_cast<int16_t>((z - e2 * FIX_1_847) >> 14);
    const int32_t za = d34 + d07, zb = d25 + d16, zc = d34 + d16, zd = d25 + d07;
    const int32_t z5 = (zc + zd) * FIX_1_175 + 8192;
    const int32_t P = z5 - zc * FIX_1_961, Q = z5 - zd * FIX_0_390;
    const int32_t A = 8192 - za * FIX_0_899, B = 8192 - zb * FIX_2_562;
    p[7] = static_cast<int16_t>((P >> 14) + ((A + d34 * FIX_0_298) >> 14));
    p[5] = static_cast<int16_t>((Q >> 14) + ((B + d25 * FIX_2_053) >> 14));
    p[3] = static_cast<int16_t>((P >> 14) + ((B + d16 * FIX_3_072) >> 14));
    p[1] = static_cast<int16_t>((Q >> 14) + ((A + d07 * FIX_1_501) >> 14));
  }
  // Columns: full sums, one shift removing the extra precision and the constants' scale.
  // The sums reach 2^21 times the output, past 32 bits for coefficients of 1024 and more
  // (residual blocks), so they are formed in 64 bits.
  for (int c = 0; c < 8; ++c) {
    int16_t* p = block + c;
    const int64_t s07 = p[0] + p[56], d07 = p[0] - p[56], s16 = p[8] + p[48], d16 = p[8] - p[48];
    const int64_t s25 = p[16] + p[40], d25 = p[16] - p[40], s34 = p[24] + p[32], d34 = p[24] - p[32];
    const int64_t e0 = s07 + s34, e3 = s07 - s34, e1 = s16 + s25, e2 = s16 - s25;
    p[0] = static_cast<int16_t>((e0 + e1 + 15) >> 5);
    p[32] = static_cast<int16_t>((e0 - e1 + 15) >> 5);
    const int64_t z = (e2 + e3) * FIX_0_541 + 1048576;
    p[16] = static_cast<int16_t>((z + e3 * FIX_0_765) >> 21);
    p[48] = static_cast<int16_t>((z - e2 * FIX_1_847) >> 21);
    const int64_t za = d34 + d07, zb = d25 + d16, zc = d34 + d16, zd = d25 + d07;
    const int64_t z5 = (zc + zd) * FIX_1_175 + 1048576;
    p[56] = static_cast<int16_t>((z5 - zc * FIX_1_961 - za * FIX_0_899 + d34 * FIX_0_298) >> 21);
    p[40] = static_cast<int16_t>((z5 - zd * FIX_0_390 - zb * FIX_2_562 + d25 * FIX_2_053) >> 21);
    p[24] = static_cast<int16_t>((z5 - zc * FIX_1_961 - zb * FIX_2_562 + d16 * FIX_3_072) >> 21);
    p[8] = static_cast<int16_t>((z5 - zd * FIX_0_390 - za * FIX_0_899 + d07 * FIX_1_501) >> 21);
  }
}

void fdct2_int32(int16_t* a, int16_t* b) {
  fdct_int32(a);
  fdct_int32(b);
}

}  // namespace quor
