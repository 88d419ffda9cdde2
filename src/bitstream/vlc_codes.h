// Variable-length code tables and scan orders of the MPEG-4 visual macroblock layer.
//
// Codes are stored right-aligned with their length; sign bits that follow a magnitude code are
// not part of the stored code.
#pragma once
#include <cstdint>

namespace quor {

struct VLC {
  uint32_t code;
  uint8_t len;
};

// One entry of a TCOEF table: code (sign excluded) for (last, run, level > 0).
struct CoeffCode {
  uint16_t code;
  uint8_t len;
  uint8_t last;
  uint8_t run;
  uint8_t level;
};

inline constexpr int kCoeffCodes = 102;

// TCOEF escape prefix (both tables).
inline constexpr VLC kCoeffEscape = {0x3, 7};

// coeff_tab[0]: inter TCOEF, coeff_tab[1]: intra TCOEF.
inline constexpr CoeffCode coeff_tab[2][kCoeffCodes] = {
    {
        // inter, last 0
        {0x2, 2, 0, 0, 1}, {0xf, 4, 0, 0, 2}, {0x15, 6, 0, 0, 3}, {0x17, 7, 0, 0, 4},
        {0x1f, 8, 0, 0, 5}, {0x25, 9, 0, 0, 6}, {0x24, 9, 0, 0, 7}, {0x21, 10, 0, 0, 8},
        {0x20, 10, 0, 0, 9}, {0x7, 11, 0, 0, 10}, {0x6, 11, 0, 0, 11}, {0x20, 11, 0, 0, 12},
        {0x6, 3, 0, 1, 1}, {0x14, 6, 0, 1, 2}, {0x1e, 8, 0, 1, 3}, {0xf, 10, 0, 1, 4},
        {0x21, 11, 0, 1, 5}, {0x50, 12, 0, 1, 6},
        {0xe, 4, 0, 2, 1}, {0x1d, 8, 0, 2, 2}, {0xe, 10, 0, 2, 3}, {0x51, 12, 0, 2, 4},
        {0xd, 5, 0, 3, 1}, {0x23, 9, 0, 3, 2}, {0xd, 10, 0, 3, 3},
        {0xc, 5, 0, 4, 1}, {0x22, 9, 0, 4, 2}, {0x52, 12, 0, 4, 3},
        {0xb, 5, 0, 5, 1}, {0xc, 10, 0, 5, 2}, {0x53, 12, 0, 5, 3},
        {0x13, 6, 0, 6, 1}, {0xb, 10, 0, 6, 2}, {0x54, 12, 0, 6, 3},
        {0x12, 6, 0, 7, 1}, {0xa, 10, 0, 7, 2},
        {0x11, 6, 0, 8, 1}, {0x9, 10, 0, 8, 2},
        {0x10, 6, 0, 9, 1}, {0x8, 10, 0, 9, 2},
        {0x16, 7, 0, 10, 1}, {0x55, 12, 0, 10, 2},
        {0x15, 7, 0, 11, 1}, {0x14, 7, 0, 12, 1}, {0x1c, 8, 0, 13, 1}, {0x1b, 8, 0, 14, 1},
        {0x21, 9, 0, 15, 1}, {0x20, 9, 0, 16, 1}, {0x1f, 9, 0, 17, 1}, {0x1e, 9, 0, 18, 1},
        {0x1d, 9, 0, 19, 1}, {0x1c, 9, 0, 20, 1}, {0x1b, 9, 0, 21, 1}, {0x1a, 9, 0, 22, 1},
        {0x22, 11, 0, 23, 1}, {0x23, 11, 0, 24, 1}, {0x56, 12, 0, 25, 1}, {0x57, 12, 0, 26, 1},
        // inter, last 1
        {0x7, 4, 1, 0, 1}, {0x19, 9, 1, 0, 2}, {0x5, 11, 1, 0, 3},
        {0xf, 6, 1, 1, 1}, {0x4, 11, 1, 1, 2},
        {0xe, 6, 1, 2, 1}, {0xd, 6, 1, 3, 1}, {0xc, 6, 1, 4, 1}, {0x13, 7, 1, 5, 1},
        {0x12, 7, 1, 6, 1}, {0x11, 7, 1, 7, 1}, {0x10, 7, 1, 8, 1}, {0x1a, 8, 1, 9, 1},
        {0x19, 8, 1, 10, 1}, {0x18, 8, 1, 11, 1}, {0x17, 8, 1, 12, 1}, {0x16, 8, 1, 13, 1},
        {0x15, 8, 1, 14, 1}, {0x14, 8, 1, 15, 1}, {0x13, 8, 1, 16, 1}, {0x18, 9, 1, 17, 1},
        {0x17, 9, 1, 18, 1}, {0x16, 9, 1, 19, 1}, {0x15, 9, 1, 20, 1}, {0x14, 9, 1, 21, 1},
        {0x13, 9, 1, 22, 1}, {0x12, 9, 1, 23, 1}, {0x11, 9, 1, 24, 1}, {0x7, 10, 1, 25, 1},
        {0x6, 10, 1, 26, 1}, {0x5, 10, 1, 27, 1}, {0x4, 10, 1, 28, 1}, {0x24, 11, 1, 29, 1},
        {0x25, 11, 1, 30, 1}, {0x26, 11, 1, 31, 1}, {0x27, 11, 1, 32, 1}, {0x58, 12, 1, 33, 1},
        {0x59, 12, 1, 34, 1}, {0x5a, 12, 1, 35, 1}, {0x5b, 12, 1, 36, 1}, {0x5c, 12, 1, 37, 1},
        {0x5d, 12, 1, 38, 1}, {0x5e, 12, 1, 39, 1}, {0x5f, 12, 1, 40, 1},
    },
    {
        // intra, last 0
        {0x2, 2, 0, 0, 1}, {0x6, 3, 0, 0, 2}, {0xf, 4, 0, 0, 3}, {0xd, 5, 0, 0, 4},
        {0xc, 5, 0, 0, 5}, {0x15, 6, 0, 0, 6}, {0x13, 6, 0, 0, 7}, {0x12, 6, 0, 0, 8},
        {0x17, 7, 0, 0, 9}, {0x1f, 8, 0, 0, 10}, {0x1e, 8, 0, 0, 11}, {0x1d, 8, 0, 0, 12},
        {0x25, 9, 0, 0, 13}, {0x24, 9, 0, 0, 14}, {0x23, 9, 0, 0, 15}, {0x21, 9, 0, 0, 16},
        {0x21, 10, 0, 0, 17}, {0x20, 10, 0, 0, 18}, {0xf, 10, 0, 0, 19}, {0xe, 10, 0, 0, 20},
        {0x7, 11, 0, 0, 21}, {0x6, 11, 0, 0, 22}, {0x20, 11, 0, 0, 23}, {0x21, 11, 0, 0, 24},
        {0x50, 12, 0, 0, 25}, {0x51, 12, 0, 0, 26}, {0x52, 12, 0, 0, 27},
        {0xe, 4, 0, 1, 1}, {0x14, 6, 0, 1, 2}, {0x16, 7, 0, 1, 3}, {0x1c, 8, 0, 1, 4},
        {0x20, 9, 0, 1, 5}, {0x1f, 9, 0, 1, 6}, {0xd, 10, 0, 1, 7}, {0x22, 11, 0, 1, 8},
        {0x53, 12, 0, 1, 9}, {0x55, 12, 0, 1, 10},
        {0xb, 5, 0, 2, 1}, {0x15, 7, 0, 2, 2}, {0x1e, 9, 0, 2, 3}, {0xc, 10, 0, 2, 4},
        {0x56, 12, 0, 2, 5},
        {0x11, 6, 0, 3, 1}, {0x1b, 8, 0, 3, 2}, {0x1d, 9, 0, 3, 3}, {0xb, 10, 0, 3, 4},
        {0x10, 6, 0, 4, 1}, {0x22, 9, 0, 4, 2}, {0xa, 10, 0, 4, 3},
        {0xd, 6, 0, 5, 1}, {0x1c, 9, 0, 5, 2}, {0x8, 10, 0, 5, 3},
        {0x12, 7, 0, 6, 1}, {0x1b, 9, 0, 6, 2}, {0x54, 12, 0, 6, 3},
        {0x14, 7, 0, 7, 1}, {0x1a, 9, 0, 7, 2}, {0x57, 12, 0, 7, 3},
        {0x19, 8, 0, 8, 1}, {0x9, 10, 0, 8, 2},
        {0x18, 8, 0, 9, 1}, {0x23, 11, 0, 9, 2},
        {0x17, 8, 0, 10, 1}, {0x19, 9, 0, 11, 1}, {0x18, 9, 0, 12, 1}, {0x7, 10, 0, 13, 1},
        {0x58, 12, 0, 14, 1},
        // intra, last 1
        {0x7, 4, 1, 0, 1}, {0xc, 6, 1, 0, 2}, {0x16, 8, 1, 0, 3}, {0x17, 9, 1, 0, 4},
        {0x6, 10, 1, 0, 5}, {0x5, 11, 1, 0, 6}, {0x4, 11, 1, 0, 7}, {0x59, 12, 1, 0, 8},
        {0xf, 6, 1, 1, 1}, {0x16, 9, 1, 1, 2}, {0x5, 10, 1, 1, 3},
        {0xe, 6, 1, 2, 1}, {0x4, 10, 1, 2, 2},
        {0x11, 7, 1, 3, 1}, {0x24, 11, 1, 3, 2},
        {0x10, 7, 1, 4, 1}, {0x25, 11, 1, 4, 2},
        {0x13, 7, 1, 5, 1}, {0x5a, 12, 1, 5, 2},
        {0x15, 8, 1, 6, 1}, {0x5b, 12, 1, 6, 2},
        {0x14, 8, 1, 7, 1}, {0x13, 8, 1, 8, 1}, {0x1a, 8, 1, 9, 1}, {0x15, 9, 1, 10, 1},
        {0x14, 9, 1, 11, 1}, {0x13, 9, 1, 12, 1}, {0x12, 9, 1, 13, 1}, {0x11, 9, 1, 14, 1},
        {0x26, 11, 1, 15, 1}, {0x27, 11, 1, 16, 1}, {0x5c, 12, 1, 17, 1}, {0x5d, 12, 1, 18, 1},
        {0x5e, 12, 1, 19, 1}, {0x5f, 12, 1, 20, 1},
    },
};

namespace detail {
struct EscapeLimits {
  uint8_t v[2][2][64];  // [intra][last][index]
};
// LMAX(intra, last, run): the largest level with a code of its own.
constexpr EscapeLimits make_max_level() {
  EscapeLimits t{};
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra])
      if (c.level > t.v[intra][c.last][c.run]) t.v[intra][c.last][c.run] = c.level;
  return t;
}
// RMAX(intra, last, level): the longest run with a code of its own.
constexpr EscapeLimits make_max_run() {
  EscapeLimits t{};
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra])
      if (c.run > t.v[intra][c.last][c.level]) t.v[intra][c.last][c.level] = c.run;
  return t;
}
inline constexpr EscapeLimits kMaxLevel = make_max_level();
inline constexpr EscapeLimits kMaxRun = make_max_run();
}  // namespace detail

// max_level[intra][last][run], max_run[intra][last][level] (0 where the table has no code).
inline constexpr const uint8_t (&max_level)[2][2][64] = detail::kMaxLevel.v;
inline constexpr const uint8_t (&max_run)[2][2][64] = detail::kMaxRun.v;

// MCBPC of I-VOPs, [mode][cbpc]; only modes 3 (intra) and 4 (intra + dquant) exist.
inline constexpr VLC mcbpc_intra_tab[5][4] = {
    {}, {}, {}, {{1, 1}, {1, 3}, {2, 3}, {3, 3}}, {{1, 4}, {1, 6}, {2, 6}, {3, 6}},
};
inline constexpr VLC kMcbpcIntraStuffing = {1, 9};

// MCBPC of P- and S-VOPs, [mode][cbpc].
inline constexpr VLC mcbpc_inter_tab[5][4] = {
    {{1, 1}, {3, 4}, {2, 4}, {5, 6}},
    {{3, 3}, {7, 7}, {6, 7}, {5, 9}},
    {{2, 3}, {5, 7}, {4, 7}, {5, 8}},
    {{3, 5}, {4, 8}, {3, 8}, {3, 7}},
    {{4, 6}, {4, 9}, {3, 9}, {2, 9}},
};
inline constexpr VLC kMcbpcInterStuffing = {1, 9};

// CBPY by the intra value of the pattern (bit 3 = block 0); inter patterns are coded as 15 - cbpy.
inline constexpr VLC quor_cbpy_tab[16] = {
    {3, 4}, {5, 5}, {4, 5}, {9, 4}, {3, 5}, {7, 4}, {2, 6}, {11, 4},
    {2, 5}, {3, 6}, {5, 4}, {10, 4}, {4, 4}, {8, 4}, {6, 4}, {3, 2},
};

// motion_code -32..32 (index motion_code + 32), sign bit included.
inline constexpr VLC mb_motion_table[65] = {
    {0x5, 13}, {0x7, 13}, {0x5, 12}, {0x7, 12}, {0x9, 12}, {0xb, 12}, {0xd, 12}, {0xf, 12},
    {0x9, 11}, {0xb, 11}, {0xd, 11}, {0xf, 11}, {0x11, 11}, {0x13, 11}, {0x15, 11}, {0x17, 11},
    {0x19, 11}, {0x1b, 11}, {0x1d, 11}, {0x1f, 11}, {0x21, 11}, {0x23, 11}, {0x13, 10}, {0x15, 10},
    {0x17, 10}, {0x7, 8}, {0x9, 8}, {0xb, 8}, {0x7, 7}, {0x3, 5}, {0x3, 4}, {0x3, 3},
    {0x1, 1},
    {0x2, 3}, {0x2, 4}, {0x2, 5}, {0x6, 7}, {0xa, 8}, {0x8, 8}, {0x6, 8}, {0x16, 10},
    {0x14, 10}, {0x12, 10}, {0x22, 11}, {0x20, 11}, {0x1e, 11}, {0x1c, 11}, {0x1a, 11}, {0x18, 11},
    {0x16, 11}, {0x14, 11}, {0x12, 11}, {0x10, 11}, {0xe, 11}, {0xc, 11}, {0xa, 11}, {0x8, 11},
    {0xe, 12}, {0xc, 12}, {0xa, 12}, {0x8, 12}, {0x6, 12}, {0x4, 12}, {0x6, 13}, {0x4, 13},
};

// dct_dc_size codes for sizes 0..12.
inline constexpr VLC dc_size_lum_tab[13] = {
    {3, 3}, {3, 2}, {2, 2}, {2, 3}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11},
};
inline constexpr VLC dc_size_chrom_tab[13] = {
    {3, 2}, {2, 2}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}, {1, 11}, {1, 12},
};

// Luminance dct_dc_size by the next 3 bits (sizes 0..4; the prefix 000 is read by counting).
inline constexpr uint8_t dc_lum_tab[8][2] = {  // {size, length}
    {0, 0}, {4, 3}, {3, 3}, {0, 3}, {2, 2}, {2, 2}, {1, 2}, {1, 2},
};

// dct_dc_size codes for the luminance and chrominance differentials -255..255 (size code then
// the differential bits), index differential + 255.
namespace detail {
struct DcTab {
  VLC v[511];
};
constexpr DcTab make_dc_tab(const VLC* sizes) {
  DcTab t{};
  for (int d = -255; d <= 255; ++d) {
    const int a = d < 0 ? -d : d;
    int size = 0;
    while ((1 << size) <= a) ++size;
    const uint32_t bits = d >= 0 ? uint32_t(d) : uint32_t(d + (1 << size) - 1);
    t.v[d + 255] = {(sizes[size].code << size) | bits, uint8_t(sizes[size].len + size)};
  }
  return t;
}
inline constexpr DcTab kDcy = make_dc_tab(dc_size_lum_tab);
inline constexpr DcTab kDcc = make_dc_tab(dc_size_chrom_tab);
}  // namespace detail
inline constexpr const VLC (&dcy_tab)[511] = detail::kDcy.v;
inline constexpr const VLC (&dcc_tab)[511] = detail::kDcc.v;

// Writer dquant codes by change + 2 (only -2, -1, +1, +2 exist).
inline constexpr uint8_t iDQtab[5] = {1, 0, 0, 2, 3};
// Reader dquant changes by code.
inline constexpr int8_t dquant_table[4] = {-1, -2, 1, 2};

// dmv_length class codes of the sprite trajectory, classes 0..14.
inline constexpr VLC sprite_trajectory_len[15] = {
    {0x0, 2}, {0x2, 3}, {0x3, 3}, {0x4, 3}, {0x5, 3}, {0x6, 3}, {0xe, 4}, {0x1e, 5},
    {0x3e, 6}, {0x7e, 7}, {0xfe, 8}, {0x1fe, 9}, {0x3fe, 10}, {0x7fe, 11}, {0xffe, 12},
};

// B-VOP mb_type by mode (direct, interpolate, backward, forward).
inline constexpr VLC bvop_mb_type_tab[4] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}};

// Scan orders: 0 zigzag, 1 alternate horizontal, 2 alternate vertical (raster positions).
inline constexpr uint16_t scan_tables[3][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,  5,  6,  7,  15, 14, 13, 12, 19, 18, 24, 25,
     32, 33, 26, 27, 20, 21, 22, 23, 28, 29, 30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37,
     38, 39, 44, 45, 46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63},
};

}  // namespace quor
