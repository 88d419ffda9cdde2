// The derived lookup tables of the macroblock layer, computed from the code tables by constant
// evaluation, so that nothing is built at start-up.
#include "bitstream/mbcoding_tables.h"

#include <cstddef>

#include "bitstream/vlc_codes.h"

namespace quor {

namespace {

using detail::Table;

template <std::size_t N>
constexpr void fill(CodeLookup (&table)[N], int bits, uint32_t code, int len, int value) {
  const int free_bits = bits - len;
  const uint32_t first = code << free_bits;
  for (uint32_t i = 0; i < (1u << free_bits); ++i) table[first + i] = {static_cast<int8_t>(value), uint8_t(len)};
}

// coeff_VLC: direct codes, then the shortest applicable escape for the rest.
constexpr Table<CoeffVLC[2][2][64][64]> make_coeff_VLC() {
  Table<CoeffVLC[2][2][64][64]> t{};
  auto& vlc = t.v;
  bool direct_code[2][2][64][64]{};  // [intra][last][level][run]: the table has the event
  const auto has_code = [&](int intra, int last, int level, int run) {
    return level > 0 && level < 64 && run >= 0 && run < 64 && direct_code[intra][last][level][run];
  };
  for (auto& a : vlc)
    for (auto& b : a)
      for (auto& c : b)
        for (auto& e : c) e = {0, 128};
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra]) {
      vlc[intra][c.last][c.level][c.run] = {c.code, c.len};
      direct_code[intra][c.last][c.level][c.run] = true;
    }
  for (int intra = 0; intra < 2; ++intra)
    for (int last = 0; last < 2; ++last)
      for (int run = 0; run < 64; ++run)
        for (int level = 1; level < 64; ++level) {
          if (direct_code[intra][last][level][run]) continue;
          CoeffVLC& e = vlc[intra][last][level][run];
          const int lmax = max_level[intra][last][run];
          const int l2 = level - lmax;
          if (lmax > 0 && has_code(intra, last, l2, run)) {
            const CoeffVLC& d = vlc[intra][last][l2][run];
            e = {((kCoeffEscape.code << 1) << d.len) | d.code, uint8_t(kCoeffEscape.len + 1 + d.len)};
            continue;
          }
          const int r3 = run - max_run[intra][last][level] - 1;
          if (max_level[intra][last][0] >= level && has_code(intra, last, level, r3)) {
            const CoeffVLC& d = vlc[intra][last][level][r3];
            e = {(((kCoeffEscape.code << 2) | 2) << d.len) | d.code, uint8_t(kCoeffEscape.len + 2 + d.len)};
          }
        }
  return t;
}

// DCT3D: every 12-bit prefix that starts a code.
constexpr Table<CoeffEvent[2][4096]> make_DCT3D() {
  Table<CoeffEvent[2][4096]> t{};
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra]) {
      const uint32_t first = uint32_t(c.code) << (12 - c.len);
      for (uint32_t i = 0; i < (1u << (12 - c.len)); ++i) t.v[intra][first + i] = {c.len, c.last, c.run, c.level};
    }
  return t;
}

// DCT3D_events: the first event when its code and sign lie in the 12 bits, and a second one
// behind it under the same condition when the first is not the block's last.
constexpr Table<CoeffEvents[2][4096]> make_DCT3D_events(const CoeffEvent (&dct3d)[2][4096]) {
  Table<CoeffEvents[2][4096]> t{};
  for (int intra = 0; intra < 2; ++intra)
    for (uint32_t i = 0; i < 4096; ++i) {
      CoeffEvents& x = t.v[intra][i];
      const CoeffEvent& a = dct3d[intra][i];
      if (!a.level || a.len > 11) continue;
      const int used = a.len + 1;
      const bool neg = (i >> (11 - a.len)) & 1;
      const int level = neg ? -a.level : a.level;
      x = pack_events(used, a.last, a.run, 0, level, level);
      if (a.last) continue;
      const uint32_t rest = (i << used) & 0xfff;
      const CoeffEvent& b = dct3d[intra][rest];
      if (!b.level || b.len + 1 > 12 - used) continue;
      const int level_b = (rest >> (11 - b.len)) & 1 ? -b.level : b.level;
      x = pack_events(used + b.len + 1, b.last, a.run, 1 + b.run, level, level_b);
    }
  return t;
}

constexpr Table<int16_t[32][64]> make_h263_inter_levels() {
  Table<int16_t[32][64]> t{};
  for (int q = 1; q < 32; ++q)
    for (int level = -32; level < 32; ++level) {
      const int a = 2 * q * (level < 0 ? -level : level) + ((q & 1) ? q : q - 1);
      t.v[q][32 + level] = static_cast<int16_t>(level == 0 ? 0 : level < 0 ? -a : a);
    }
  return t;
}

// Header codes.
template <std::size_t N>
constexpr Table<CodeLookup[N]> make_mcbpc(const VLC (&tab)[5][4], int bits, int first_mode) {
  Table<CodeLookup[N]> t{};
  for (int mode = first_mode; mode <= 4; ++mode)
    for (int cbpc = 0; cbpc < 4; ++cbpc) fill(t.v, bits, tab[mode][cbpc].code, tab[mode][cbpc].len, mode | cbpc << 4);
  return t;
}

constexpr Table<CodeLookup[64]> make_cbpy() {
  Table<CodeLookup[64]> t{};
  for (int v = 0; v < 16; ++v) fill(t.v, 6, quor_cbpy_tab[v].code, quor_cbpy_tab[v].len, v);
  return t;
}

// Motion codes: the 12 bits after the leading 0 of every non-zero motion_code, looked up as
// >= 512 by the top 4 bits, 128..511 by the top 10, below 128 by all 12, then merged.
constexpr Table<CodeLookup[4096]> make_mv() {
  CodeLookup tab0[16]{};
  CodeLookup tab1[128]{};
  CodeLookup tab2[128]{};
  for (int mc = -32; mc <= 32; ++mc) {
    if (mc == 0) continue;
    const VLC& v = mb_motion_table[mc + 32];
    const int len = v.len - 1;  // without the leading 0
    const uint32_t first = v.code << (12 - len);
    for (uint32_t i = first; i < first + (1u << (12 - len)); ++i) {
      if (i >= 512)
        tab0[i >> 8] = {static_cast<int8_t>(mc), uint8_t(len)};
      else if (i >= 128)
        tab1[i >> 2] = {static_cast<int8_t>(mc), uint8_t(len)};
      else
        tab2[i] = {static_cast<int8_t>(mc), uint8_t(len)};
    }
  }
  Table<CodeLookup[4096]> t{};
  for (uint32_t i = 0; i < 4096; ++i) t.v[i] = i >= 512 ? tab0[i >> 8] : i >= 128 ? tab1[i >> 2] : tab2[i];
  return t;
}

}  // namespace

namespace detail {
constexpr Table<CoeffVLC[2][2][64][64]> kCoeffVLC = make_coeff_VLC();
constexpr Table<CoeffEvent[2][4096]> kDCT3D = make_DCT3D();
constexpr Table<CoeffEvents[2][4096]> kDCT3DEvents = make_DCT3D_events(kDCT3D.v);
constexpr Table<int16_t[32][64]> kH263InterLevels = make_h263_inter_levels();
constexpr Table<CodeLookup[64]> kMcbpcIntra = make_mcbpc<64>(mcbpc_intra_tab, 6, 3);
constexpr Table<CodeLookup[512]> kMcbpcInter = make_mcbpc<512>(mcbpc_inter_tab, 9, 0);
constexpr Table<CodeLookup[64]> kCbpy = make_cbpy();
constexpr Table<CodeLookup[4096]> kMv = make_mv();
}  // namespace detail

}  // namespace quor
