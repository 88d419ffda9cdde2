// Integer inverse DCT: a row pass with per-row weights and rounders (descaled by 11 bits),
// then a column pass on tangent factors (descaled by 6 bits).
#include "dct/idct.h"

#include "utils/mem_transfer.h"

namespace quor {

const int32_t idct_tab04[7] = {22725, 21407, 19266, 16384, 12873, 8867, 4520};
const int32_t idct_tab17[7] = {31521, 29692, 26722, 22725, 17855, 12299, 6270};
const int32_t idct_tab26[7] = {29692, 27969, 25172, 21407, 16819, 11585, 5906};
const int32_t idct_tab35[7] = {26722, 25172, 22654, 19266, 15137, 10426, 5315};
// Rows 1 and 7, 2 and 6, and 3 and 5 share a table, as do rows 0 and 4; the rounders below differ
// even within such a pair.
const int32_t* const idct_row_tables[8] = {idct_tab04, idct_tab17, idct_tab26, idct_tab35,
                                           idct_tab04, idct_tab35, idct_tab26, idct_tab17};
// Row 0's 65536 is the column pass's final rounding term (32 << 11).
const int32_t idct_row_rounders[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};

// Forms an even half a0..a3 from x0, x2, x4, x6 and an odd half b0..b3 from x1, x3, x5, x7. Output
// i is a + b and output 7 - i is a - b, so the rounder, added to the a terms, reaches both.
int Idct_Row(int16_t* x, const int32_t* T, int32_t r) {
  const int32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    // With only x0 present, all eight outputs equal this value. In row 0, x0 = 8 gives (65536 +
    // 16384 * 8) >> 11 = 96, while x0 = -4 gives 0 and leaves the -4 in memory, which the SIMD
    // versions reproduce.
    const int32_t v = (r + T[3] * x0) >> 11;
    if (v == 0) return 0;
    for (int i = 0; i < 8; ++i) x[i] = static_cast<int16_t>(v);
    return 1;
  }
  const int32_t t04p = T[3] * (x0 + x4), t04m = T[3] * (x0 - x4);
  const int32_t a0 = r + t04p + T[1] * x2 + T[5] * x6;
  const int32_t a3 = r + t04p - T[1] * x2 - T[5] * x6;
  const int32_t a1 = r + t04m + T[5] * x2 - T[1] * x6;
  const int32_t a2 = r + t04m - T[5] * x2 + T[1] * x6;
  const int32_t b0 = T[0] * x1 + T[2] * x3 + T[4] * x5 + T[6] * x7;
  const int32_t b1 = T[2] * x1 - T[6] * x3 - T[0] * x5 - T[4] * x7;
  const int32_t b2 = T[4] * x1 - T[0] * x3 + T[6] * x5 + T[2] * x7;
  const int32_t b3 = T[6] * x1 - T[4] * x3 + T[2] * x5 - T[0] * x7;
  x[0] = static_cast<int16_t>((a0 + b0) >> 11);
  x[7] = static_cast<int16_t>((a0 - b0) >> 11);
  x[1] = static_cast<int16_t>((a1 + b1) >> 11);
  x[6] = static_cast<int16_t>((a1 - b1) >> 11);
  x[2] = static_cast<int16_t>((a2 + b2) >> 11);
  x[5] = static_cast<int16_t>((a2 - b2) >> 11);
  x[3] = static_cast<int16_t>((a3 + b3) >> 11);
  x[4] = static_cast<int16_t>((a3 - b3) >> 11);
  return 1;
}

namespace {

constexpr int32_t kTan1 = 13036, kTan2 = 27146, kTan3 = 43790, kSqrt2 = 23170;

// Row outputs are 16-bit but their sums can pass 2^31 / 23170: wrap as 32-bit hardware does.
inline int32_t mul_sqrt2(int32_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) * static_cast<uint32_t>(kSqrt2)) >> 16;
}

// rows: how many leading rows may be non-zero (3, 4 or 8); the others hold zeros.
inline void idct_column(int16_t* p, int rows) {
  const int32_t x0 = p[0], x1 = p[8], x2 = p[16];
  const int32_t x3 = rows > 3 ? p[24] : 0;
  int32_t x4 = 0, x5 = 0, x6 = 0, x7 = 0;
  if (rows > 4) {
    x4 = p[32];
    x5 = p[40];
    x6 = p[48];
    x7 = p[56];
  }
  // Each tangent product is shifted down on its own before it is added, so the truncation is per
  // product; the SIMD paths match this with a 16-bit high multiply.
  const int32_t p17 = x1 + ((x7 * kTan1) >> 16), m17 = ((x1 * kTan1) >> 16) - x7;
  const int32_t p35 = x3 + ((x5 * kTan3) >> 16), m35 = ((x3 * kTan3) >> 16) - x5;
  const int32_t b0 = p17 + p35, b3 = m17 - m35;
  const int32_t u = p17 - p35, w = m17 + m35;
  // 23170 / 65536 is about 0.354, so doubling after the shift scales by about 0.707 and leaves an
  // even number: 100 gives 35, then 70. Doubling before the shift would change the low bit.
  const int32_t b1 = mul_sqrt2(u + w) * 2, b2 = mul_sqrt2(u - w) * 2;
  const int32_t p26 = x2 + ((x6 * kTan2) >> 16), m26 = ((x2 * kTan2) >> 16) - x6;
  const int32_t a0 = x0 + x4 + p26, a3 = x0 + x4 - p26, a1 = x0 - x4 + m26, a2 = x0 - x4 - m26;
  p[0] = static_cast<int16_t>((a0 + b0) >> 6);
  p[56] = static_cast<int16_t>((a0 - b0) >> 6);
  p[8] = static_cast<int16_t>((a1 + b1) >> 6);
  p[48] = static_cast<int16_t>((a1 - b1) >> 6);
  p[16] = static_cast<int16_t>((a2 + b2) >> 6);
  p[40] = static_cast<int16_t>((a2 - b2) >> 6);
  p[24] = static_cast<int16_t>((a3 + b3) >> 6);
  p[32] = static_cast<int16_t>((a3 - b3) >> 6);
}

}  // namespace

void idct_int32(int16_t* block) {
  int used[8];
  // An all-zero row 1 or 2 still turns into ones, since 3597 >> 11 and 2260 >> 11 are both 1, so
  // the column pass must read at least three rows. All-zero rows 3 to 7 stay zero because their
  // rounders are below 2048.
  for (int r = 0; r < 8; ++r) used[r] = Idct_Row(block + 8 * r, idct_row_tables[r], idct_row_rounders[r]);
  // Rows that reported zero hold zeros (row 0's -4 case is never dropped).
  const int rows = (used[4] | used[5] | used[6] | used[7]) ? 8 : used[3] ? 4 : 3;
  for (int c = 0; c < 8; ++c) idct_column(block + c, rows);
}

void idct_add_c(int16_t* block, uint8_t* dst, int stride) {
  idct_int32(block);
  transfer_16to8add_c(dst, block, stride);
}

}  // namespace quor
