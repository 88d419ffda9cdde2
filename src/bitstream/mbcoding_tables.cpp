// The derived lookup tables of the macroblock layer, built once from the code tables.
#include "bitstream/mbcoding_tables.h"

#include "bitstream/vlc_codes.h"

namespace quor {

CoeffVLC coeff_VLC[2][2][64][64];
CoeffEvent DCT3D[2][4096];
CoeffEvents DCT3D_events[2][4096];
int16_t h263_inter_levels[32][64];

CodeLookup mcbpc_intra_table[64];
CodeLookup mcbpc_inter_table[512];
CodeLookup cbpy_table[64];
CodeLookup mv_table[4096];

namespace {

// motion_code by the 12 bits after a leading 0: >= 512 by the top 4 bits, 128..511 by the
// top 10, below 128 by all 12; merged into mv_table.
CodeLookup TMNMVtab0[16];
CodeLookup TMNMVtab1[128];
CodeLookup TMNMVtab2[128];

void fill(CodeLookup* table, int bits, uint32_t code, int len, int value) {
  const int free_bits = bits - len;
  const uint32_t first = code << free_bits;
  for (uint32_t i = 0; i < (1u << free_bits); ++i) table[first + i] = {static_cast<int8_t>(value), uint8_t(len)};
}

bool direct_code[2][2][64][64];  // [intra][last][level][run]: the table has the event

bool has_code(int intra, int last, int level, int run) {
  return level > 0 && level < 64 && run >= 0 && run < 64 && direct_code[intra][last][level][run];
}

bool g_tables_built = false;

}  // namespace

void init_vlc_tables() {
  if (g_tables_built) return;

  // coeff_VLC: direct codes, then the shortest applicable escape for the rest.
  for (auto& a : coeff_VLC)
    for (auto& b : a)
      for (auto& c : b)
        for (auto& e : c) e = {0, 128};
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra]) {
      coeff_VLC[intra][c.last][c.level][c.run] = {c.code, c.len};
      direct_code[intra][c.last][c.level][c.run] = true;
    }
  for (int intra = 0; intra < 2; ++intra)
    for (int last = 0; last < 2; ++last)
      for (int run = 0; run < 64; ++run)
        for (int level = 1; level < 64; ++level) {
          CoeffVLC& e = coeff_VLC[intra][last][level][run];
          if (direct_code[intra][last][level][run]) continue;
          const int lmax = max_level[intra][last][run];
          const int l2 = level - lmax;
          if (lmax > 0 && has_code(intra, last, l2, run)) {
            const CoeffVLC& d = coeff_VLC[intra][last][l2][run];
            e = {((kCoeffEscape.code << 1) << d.len) | d.code, uint8_t(kCoeffEscape.len + 1 + d.len)};
            continue;
          }
          const int r3 = run - max_run[intra][last][level] - 1;
          if (max_level[intra][last][0] >= level && has_code(intra, last, level, r3)) {
            const CoeffVLC& d = coeff_VLC[intra][last][level][r3];
            e = {(((kCoeffEscape.code << 2) | 2) << d.len) | d.code, uint8_t(kCoeffEscape.len + 2 + d.len)};
          }
        }

  // DCT3D: every 12-bit prefix that starts a code.
  for (auto& t : DCT3D)
    for (auto& e : t) e = {0, 0, 0, 0};
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra]) {
      const uint32_t first = uint32_t(c.code) << (12 - c.len);
      for (uint32_t i = 0; i < (1u << (12 - c.len)); ++i) DCT3D[intra][first + i] = {c.len, c.last, c.run, c.level};
    }
  // DCT3D_events: the first event when its code and sign lie in the 12 bits, and a second one
  // behind it under the same condition when the first is not the block's last.
  for (int intra = 0; intra < 2; ++intra)
    for (uint32_t i = 0; i < 4096; ++i) {
      CoeffEvents& x = DCT3D_events[intra][i];
      x = 0;
      const CoeffEvent& a = DCT3D[intra][i];
      if (!a.level || a.len > 11) continue;
      const int used = a.len + 1;
      const bool neg = (i >> (11 - a.len)) & 1;
      const int level = neg ? -a.level : a.level;
      x = pack_events(used, a.last, a.run, 0, level, level);
      if (a.last) continue;
      const uint32_t rest = (i << used) & 0xfff;
      const CoeffEvent& b = DCT3D[intra][rest];
      if (!b.level || b.len + 1 > 12 - used) continue;
      const int level_b = (rest >> (11 - b.len)) & 1 ? -b.level : b.level;
      x = pack_events(used + b.len + 1, b.last, a.run, 1 + b.run, level, level_b);
    }

  for (int q = 1; q < 32; ++q)
    for (int level = -32; level < 32; ++level) {
      const int a = 2 * q * (level < 0 ? -level : level) + ((q & 1) ? q : q - 1);
      h263_inter_levels[q][32 + level] = static_cast<int16_t>(level == 0 ? 0 : level < 0 ? -a : a);
    }

  // Header codes.
  for (auto& e : mcbpc_intra_table) e = {0, 0};
  for (auto& e : mcbpc_inter_table) e = {0, 0};
  for (auto& e : cbpy_table) e = {0, 0};
  for (int mode = 3; mode <= 4; ++mode)
    for (int cbpc = 0; cbpc < 4; ++cbpc)
      fill(mcbpc_intra_table, 6, mcbpc_intra_tab[mode][cbpc].code, mcbpc_intra_tab[mode][cbpc].len, mode | cbpc << 4);
  for (int mode = 0; mode <= 4; ++mode)
    for (int cbpc = 0; cbpc < 4; ++cbpc)
      fill(mcbpc_inter_table, 9, mcbpc_inter_tab[mode][cbpc].code, mcbpc_inter_tab[mode][cbpc].len, mode | cbpc << 4);
  for (int v = 0; v < 16; ++v) fill(cbpy_table, 6, quor_cbpy_tab[v].code, quor_cbpy_tab[v].len, v);

  // Motion codes: the 12 bits after the leading 0 of every non-zero motion_code.
  for (auto& e : TMNMVtab0) e = {0, 0};
  for (auto& e : TMNMVtab1) e = {0, 0};
  for (auto& e : TMNMVtab2) e = {0, 0};
  for (int mc = -32; mc <= 32; ++mc) {
    if (mc == 0) continue;
    const VLC& v = mb_motion_table[mc + 32];
    const int len = v.len - 1;  // without the leading 0
    const uint32_t first = v.code << (12 - len);
    for (uint32_t i = first; i < first + (1u << (12 - len)); ++i) {
      if (i >= 512)
        TMNMVtab0[i >> 8] = {static_cast<int8_t>(mc), uint8_t(len)};
      else if (i >= 128)
        TMNMVtab1[i >> 2] = {static_cast<int8_t>(mc), uint8_t(len)};
      else
        TMNMVtab2[i] = {static_cast<int8_t>(mc), uint8_t(len)};
    }
  }

  for (uint32_t i = 0; i < 4096; ++i)
    mv_table[i] = i >= 512 ? TMNMVtab0[i >> 8] : i >= 128 ? TMNMVtab1[i >> 2] : TMNMVtab2[i];

  g_tables_built = true;
}

}  // namespace quor
