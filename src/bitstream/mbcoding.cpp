// Macroblock-layer writers and readers.
#include "bitstream/mbcoding.h"

#include <cstdlib>
#include <cstring>

namespace quor {

// Indexed [intra][last][level magnitude][run]. The entries hold the code without its sign bit,
// which put_event appends. A length of 128 means that neither a direct code nor a short escape
// exists, which leaves the fixed-length escape.
CoeffVLC coeff_VLC[2][2][64][64];
// Indexed [intra][next 12 bits]. Level 0 marks a prefix that starts no table code, and the escape
// prefix is handled before or apart from such entries.
CoeffEvent DCT3D[2][4096];
// Same index as DCT3D. As read_events unpacks it: bits 0-3 total length, bit 4 last, bits 5 and 6
// the two signs, bits 7-12 first run, bits 13-19 step to the second event, bits 20-24 and 25 up
// the two magnitudes. Zero means that nothing is precomputed for this prefix.
CoeffEvents DCT3D_events[2][4096];

namespace {

// Reader lookups: value and code length by a fixed-width peek (length 0: no code).
struct Lookup {
  int8_t value;
  uint8_t len;
};
Lookup mcbpc_intra_table[64];   // next 6 bits
Lookup mcbpc_inter_table[512];  // next 9 bits
Lookup cbpy_table[64];          // next 6 bits
// motion_code by the 12 bits after a leading 0: >= 512 by the top 4 bits, 128..511 by the
// top 10, below 128 by all 12.
Lookup TMNMVtab0[16];
// Indexed by the 12 bits shifted right by 2, so only entries 32..127 are reached.
Lookup TMNMVtab1[128];
Lookup TMNMVtab2[128];
Lookup mv_table[4096];  // the three above merged: motion_code by all 12 bits

// Writes the entry at every index that begins with the code, whatever the free low bits are. With
// bits 6, code 1 and len 3 there are 3 free bits, so entries 8..15 are filled. len must not exceed
// bits.
void fill(Lookup* table, int bits, uint32_t code, int len, int value) {
  const int free_bits = bits - len;
  const uint32_t first = code << free_bits;
  for (uint32_t i = 0; i < (1u << free_bits); ++i) table[first + i] = {static_cast<int8_t>(value), uint8_t(len)};
}

// Kept apart from coeff_VLC because that table also receives escape codes while it is being built.
// An escape must wrap a direct code, since the readers undo only one escape per event.
bool direct_code[2][2][64][64];  // [intra][last][level][run]: the table has the event

// The range checks matter: the callers pass a level or run after a subtraction, which can be zero
// or negative.
bool has_code(int intra, int last, int level, int run) {
  return level > 0 && level < 64 && run >= 0 && run < 64 && direct_code[intra][last][level][run];
}

bool g_tables_built = false;

}  // namespace

// Must run before any coefficient is written or any table-driven reader is used. Later calls
// return at once. The order inside matters: escapes need all direct codes, and DCT3D_events needs
// a finished DCT3D.
void init_vlc_tables() {
  if (g_tables_built) return;

  // coeff_VLC: direct codes, then the shortest applicable escape for the rest.
  for (auto& a : coeff_VLC)
    for (auto& b : a)
      for (auto& c : b)
        for (auto& e : c) e = {0, 128};
  // This pass must cover the whole table before the next one, which looks up direct codes at
  // smaller levels and runs.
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
          // Level escape: the escape code, a 0 bit, then the direct code of the level reduced by
          // the largest table level for this run. With lmax 12, level 15 is sent as the code of
          // level 3, and get_coeff adds the 12 back.
          const int lmax = max_level[intra][last][run];
          const int l2 = level - lmax;
          if (lmax > 0 && has_code(intra, last, l2, run)) {
            const CoeffVLC& d = coeff_VLC[intra][last][l2][run];
            e = {((kCoeffEscape.code << 1) << d.len) | d.code, uint8_t(kCoeffEscape.len + 1 + d.len)};
            continue;
          }
          // Run escape, tried only when the level escape does not fit: the escape code, bits 10,
          // then the code of the run reduced by max_run + 1. With a max_run of 10, run 12 is sent
          // as run 1. The test on run 0 keeps out levels above the largest one the table has
          // there.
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
      // Left-aligns the code in 12 bits and covers every continuation. A 3-bit code fills 512
      // entries, a 12-bit code exactly one.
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
      // A 12-bit code has its sign in the 13th bit, outside the index, so its entry stays 0 and
      // read_events takes its slower path.
      if (!a.level || a.len > 11) continue;
      const int used = a.len + 1;
      // The sign is the bit right behind the code: for a 3-bit code in bits 11..9 it is bit 8,
      // which is 11 - 3.
      const bool neg = (i >> (11 - a.len)) & 1;
      // A lone event is entered twice with a step of 0, so the reader can store two events without
      // asking whether there is a second; both stores hit the same position with the same value.
      x = pack_events(used, a.last, neg, neg, a.run, 0, a.level, a.level);
      if (a.last) continue;
      // The shift brings zeros in at the bottom that are not stream bits. The length test below
      // rejects any second event that would depend on them. With 3 bits used, 9 real bits remain,
      // so a second code may have at most 8 bits plus its sign.
      const uint32_t rest = (i << used) & 0xfff;
      const CoeffEvent& b = DCT3D[intra][rest];
      if (!b.level || b.len + 1 > 12 - used) continue;
      // The last flag now comes from the second event. The step is 1 + run because the position
      // must first move past the coefficient just stored. The total length is at most 12 and so
      // fits its 4 bits.
      x = pack_events(used + b.len + 1, b.last, neg, (rest >> (11 - b.len)) & 1, a.run, 1 + b.run, a.level, b.level);
    }

  // Header codes.
  for (auto& e : mcbpc_intra_table) e = {0, 0};
  for (auto& e : mcbpc_inter_table) e = {0, 0};
  for (auto& e : cbpy_table) e = {0, 0};
  // The value packs the mode in the low bits and the chroma pattern from bit 4: mode 4 with cbpc 3
  // gives 52. Readers split it with & 7 and >> 4. Only modes 3 and 4 have intra codes here.
  for (int mode = 3; mode <= 4; ++mode)
    for (int cbpc = 0; cbpc < 4; ++cbpc)
      fill(mcbpc_intra_table, 6, mcbpc_intra_tab[mode][cbpc].code, mcbpc_intra_tab[mode][cbpc].len, mode | cbpc << 4);
  for (int mode = 0; mode <= 4; ++mode)
    for (int cbpc = 0; cbpc < 4; ++cbpc)
      fill(mcbpc_inter_table, 9, mcbpc_inter_tab[mode][cbpc].code, mcbpc_inter_tab[mode][cbpc].len, mode | cbpc << 4);
  // The stored value is the pattern as intra macroblocks use it; get_cbpy complements it for inter
  // ones.
  for (int v = 0; v < 16; ++v) fill(cbpy_table, 6, quor_cbpy_tab[v].code, quor_cbpy_tab[v].len, v);

  // Motion codes: the 12 bits after the leading 0 of every non-zero motion_code.
  for (auto& e : TMNMVtab0) e = {0, 0};
  for (auto& e : TMNMVtab1) e = {0, 0};
  for (auto& e : TMNMVtab2) e = {0, 0};
  // motion_code 0 is the single bit 1, which get_mv tests before any lookup, so it has no entry
  // here.
  for (int mc = -32; mc <= 32; ++mc) {
    if (mc == 0) continue;
    const VLC& v = mb_motion_table[mc + 32];
    const int len = v.len - 1;  // without the leading 0
    // Dropping the leading 0 shortens the length but leaves the numeric code unchanged, so v.code
    // can be shifted as it is.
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

  // Merging lets get_mv do one lookup with no branch on the size of the prefix. Prefixes without a
  // code keep length 0.
  for (uint32_t i = 0; i < 4096; ++i)
    mv_table[i] = i >= 512 ? TMNMVtab0[i >> 8] : i >= 128 ? TMNMVtab1[i >> 2] : TMNMVtab2[i];

  g_tables_built = true;
}

// ---- writers ------------------------------------------------------------------------------

namespace {

// Uses the table code when there is one and otherwise the 30-bit escape. Magnitudes of 64 and up
// lie outside the table and go straight to the escape, whose 12-bit field holds -2048..2047.
inline void put_event(Bitstream* bs, int intra, int last, int run, int level) {
  const int a = level < 0 ? -level : level;
  if (a < 64) {
    const CoeffVLC& e = coeff_VLC[intra][last][a][run];
    if (e.len != 128) {
      BitstreamPutBits(bs, (e.code << 1) | (level < 0 ? 1u : 0u), e.len + 1);
      return;
    }
  }
  // Fixed-length escape: 0000011 11 last run(6) 1 level(12) 1.
  const uint32_t head = (kCoeffEscape.code << 2) | 3;
  // 9 bits of prefix, 1 of last and 6 of run make 16; the next write adds marker, level and
  // marker, 14 more. The level is in two's complement, so -5 goes out as 0xffb. get_coeff reads
  // the same layout.
  BitstreamPutBits(bs, (head << 7) | (uint32_t(last) << 6) | uint32_t(run), 16);
  BitstreamPutBits(bs, (1u << 13) | ((uint32_t(level) & 0xfff) << 1) | 1u, 14);
}

// Has to take the same choices as put_event, or the CalcBits functions would disagree with what is
// written. 30 is the 16 + 14 bits of the fixed-length escape.
inline int event_bits(int intra, int last, int run, int level) {
  const int a = level < 0 ? -level : level;
  if (a < 64) {
    const CoeffVLC& e = coeff_VLC[intra][last][a][run];
    if (e.len != 128) return e.len + 1;
  }
  return 30;
}

template <bool kWrite>
int code_block(Bitstream* bs, const int16_t* qcoeff, const uint16_t* scan, int intra) {
  // Each event is held back until the next non-zero level shows up, because only then is it known
  // not to be the last. Levels 5, 0, 0, -1 followed by zeros give (last 0, run 0, 5) and (last 1,
  // run 2, -1). Trailing zeros cost nothing. An all-zero block writes nothing, although a reader
  // expects at least one event, so such a block must not be marked in cbp.
  int bits = 0;
  // Intra blocks start at scan position 1 because their DC is written separately by CodeIntraDC.
  int i = intra ? 1 : 0;
  int run = 0;
  int prev_run = 0, prev_level = 0;
  bool have_prev = false;
  for (; i < 64; ++i) {
    const int level = qcoeff[scan[i]];
    if (!level) {
      ++run;
      continue;
    }
    if (have_prev) {
      if constexpr (kWrite) put_event(bs, intra, 0, prev_run, prev_level);
      bits += event_bits(intra, 0, prev_run, prev_level);
    }
    prev_run = run;
    prev_level = level;
    have_prev = true;
    run = 0;
  }
  if (have_prev) {
    if constexpr (kWrite) put_event(bs, intra, 1, prev_run, prev_level);
    bits += event_bits(intra, 1, prev_run, prev_level);
  }
  return bits;
}

// The alternate scan flag overrides the prediction direction. A direction outside 0..2 falls back
// to scan 0, which keeps the index within the table.
inline const uint16_t* intra_scan(const FrameState* frame, const Macroblock* mb, int block) {
  if (frame->vop_flags & QUOR_VOP_ALT_SCAN) return scan_tables[SCAN_ALT_VERTICAL];
  const int dir = mb->ac_direction[block];
  return scan_tables[dir >= 0 && dir <= 2 ? dir : 0];
}

inline const uint16_t* inter_scan(const FrameState* frame) {
  return scan_tables[(frame->vop_flags & QUOR_VOP_ALT_SCAN) ? SCAN_ALT_VERTICAL : SCAN_ZIGZAG];
}

inline void put_vlc(Bitstream* bs, const VLC& v) { BitstreamPutBits(bs, v.code, v.len); }

// The coefficients of the inter blocks that cbp marks as coded.
inline void code_inter_blocks(Bitstream* bs, const FrameState* frame, const int16_t* qcoeff, int cbp) {
  // Block 0 is the top bit of the six: cbp 100001 in binary codes blocks 0 and 5.
  const uint16_t* scan = inter_scan(frame);
  for (int i = 0; i < 6; ++i)
    if (cbp & (32 >> i)) CodeCoeffInter(bs, qcoeff + i * 64, scan);
}

// The bits of a macroblock's vectors (mv_start to tex_start) and of its texture (to the
// current write position).
inline void count_bits(FrameState* stats, const Bitstream* bs, uint64_t mv_start, uint64_t tex_start) {
  if (!stats) return;
  stats->vector_bits += static_cast<int32_t>(tex_start - mv_start);
  stats->texture_bits += static_cast<int32_t>(BitstreamWritePos(bs) - tex_start);
}

}  // namespace

// Splits the vector difference into a motion code and f_code - 1 residual bits. With f_code 3, -6
// gives a = 5, r = 1 and code -2; get_mv rebuilds (1 << 2) + 1 + 1 = 6 and negates it.
void CodeVector(Bitstream* bs, int32_t value, int32_t f_code) {
  const int scale = 1 << (f_code - 1);
  const int high = 32 * scale - 1, low = -32 * scale, range = 64 * scale;
  // Brings the value into the range of f_code by one step of the full range, which
  // wrap_vector_component undoes on the sum. With f_code 2, 70 becomes 70 - 128 = -58. Only one
  // step is made, so the input may lie at most one range outside.
  if (value < low) value += range;
  if (value > high) value -= range;
  if (value == 0) {
    BitstreamPutBit(bs, 1);
    return;
  }
  const int a = (value < 0 ? -value : value) - 1;
  const int r = a & (scale - 1);
  int code = (a >> (f_code - 1)) + 1;
  if (value < 0) code = -code;
  put_vlc(bs, mb_motion_table[code + 32]);
  if (f_code > 1) BitstreamPutBits(bs, uint32_t(r), f_code - 1);
}

// Same wrap and split as CodeVector; keep the two in step. The sign is not applied to the code,
// which relies on both signs of a motion code having equal length. The bit for a zero difference
// is the whole cost, without residual.
int CodeVector_CalcBits(int32_t value, int32_t f_code) {
  const int scale = 1 << (f_code - 1);
  const int high = 32 * scale - 1, low = -32 * scale, range = 64 * scale;
  if (value < low) value += range;
  if (value > high) value -= range;
  if (value == 0) return 1;
  const int a = (value < 0 ? -value : value) - 1;
  const int code = (a >> (f_code - 1)) + 1;
  return mb_motion_table[code + 32].len + f_code - 1;
}

void CodeCoeffIntra(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan) {
  code_block<true>(bs, qcoeff, scan, 1);
}
void CodeCoeffInter(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan) {
  code_block<true>(bs, qcoeff, scan, 0);
}
int CodeCoeffIntra_CalcBits(const int16_t qcoeff[64], const uint16_t* scan) {
  return code_block<false>(nullptr, qcoeff, scan, 1);
}
int CodeCoeffInter_CalcBits(const int16_t qcoeff[64], const uint16_t* scan) {
  return code_block<false>(nullptr, qcoeff, scan, 0);
}

// The clamp keeps the index within 0..510. One table entry holds the size code together with the
// value bits. Values up to 255 need at most 8 bits, so the marker that get_intra_dc skips for
// larger sizes is not needed here.
void CodeIntraDC(Bitstream* bs, int block, int32_t dc) {
  if (dc < -255) dc = -255;
  if (dc > 255) dc = 255;
  put_vlc(bs, block < 4 ? dcy_tab[dc + 255] : dcc_tab[dc + 255]);
}

// A macroblock with mcsel set in an S-VOP sends no vector, and neither do intra ones. The count
// must agree with the flags MBCodingHeader writes and with nvec in MBReadHeader, or the reader
// loses its place.
int MBVectorCount(const FrameState* frame, const Macroblock* mb) {
  const int mode = mb->mode;
  const bool mcsel = frame->coding_type == VOP_TYPE_S && (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) &&
                     mb->mcsel;
  const bool one_vector = (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) && !mcsel;
  const bool field_pred = (frame->vol_flags & QUOR_VOL_INTERLACED) && one_vector && mb->field_prediction;
  return mode == QUOR_MODE_INTER4V ? 4 : field_pred ? 2 : one_vector ? 1 : 0;
}

// Writes everything up to the vectors for a coded macroblock. It does not handle the not-coded
// modes: a mode outside 0..4 is written as mode 0 outside I-VOPs.
void MBCodingHeader(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs) {
  // Clears the chroma bits and both chroma DC values in the caller's data, not in copies, because
  // MBCodingBlocks reads them again later. That is why the header has to be written first.
  if (frame->vop_flags & QUOR_VOP_LUMA_ONLY) {
    mb->cbp &= ~3;
    qcoeff[4 * 64] = 0;
    qcoeff[5 * 64] = 0;
  }
  const int mode = mb->mode;
  const bool intra = mode == QUOR_MODE_INTRA || mode == QUOR_MODE_INTRA_Q;
  const bool interlaced = (frame->vol_flags & QUOR_VOL_INTERLACED) != 0;
  const int cbp = mb->cbp & 63;
  const int cbpc = cbp & 3;

  if (frame->coding_type == VOP_TYPE_I) {
    put_vlc(bs, mcbpc_intra_tab[mode == QUOR_MODE_INTRA_Q ? 4 : 3][cbpc]);
  } else {
    BitstreamPutBit(bs, 0);  // coded
    put_vlc(bs, mcbpc_inter_tab[mode >= 0 && mode <= 4 ? mode : 0][cbpc]);
  }
  const bool has_mcsel = frame->coding_type == VOP_TYPE_S && (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q);
  const bool mcsel = has_mcsel && mb->mcsel;
  if (has_mcsel) BitstreamPutBit(bs, mcsel);
  // There is one prediction flag per macroblock, and it is taken from the direction of block 0
  // alone.
  if (intra) BitstreamPutBit(bs, mb->ac_direction[0] != 0);
  // The luma pattern is complemented for inter macroblocks: with all four blocks coded, an inter
  // one uses index 0 and an intra one index 15.
  put_vlc(bs, quor_cbpy_tab[intra ? cbp >> 2 : 15 - (cbp >> 2)]);
  if (mode == QUOR_MODE_INTER_Q || mode == QUOR_MODE_INTRA_Q) {
    int dq = mb->quant_change;
    // The limit keeps the index into iDQtab within 0..4.
    dq = dq < -2 ? -2 : dq > 2 ? 2 : dq;
    BitstreamPutBits(bs, iDQtab[dq + 2], 2);
  }
  const bool one_vector = (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) && !mcsel;
  const bool field_pred = interlaced && one_vector && mb->field_prediction;
  if (interlaced) {
    // An inter macroblock without coded blocks has no transform type to send. The reader tests the
    // same condition, so both must change together.
    if (intra || cbp) BitstreamPutBit(bs, mb->dct_type);
    if (one_vector) {
      BitstreamPutBit(bs, field_pred);
      if (field_pred) {
        BitstreamPutBit(bs, mb->top_field_ref);
        BitstreamPutBit(bs, mb->bottom_field_ref);
      }
    }
  }
}

// Writes the prepared differences, x before y. stats may be null, and then only the counting is
// skipped.
void MBCodingVectors(const FrameState* frame, const Macroblock* mb, Bitstream* bs, FrameState* stats) {
  const uint64_t start = BitstreamWritePos(bs);
  const int nvec = MBVectorCount(frame, mb);
  for (int k = 0; k < nvec; ++k) {
    CodeVector(bs, mb->vector_diffs[k].x, frame->fcode);
    CodeVector(bs, mb->vector_diffs[k].y, frame->fcode);
  }
  if (stats) stats->vector_bits += static_cast<int32_t>(BitstreamWritePos(bs) - start);
}

void MBCodingBlocks(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], Bitstream* bs,
                    FrameState* stats) {
  const uint64_t start = BitstreamWritePos(bs);
  const int cbp = mb->cbp & 63;
  if (mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q) {
    for (int i = 0; i < 6; ++i) {
      // The DC is written for all six blocks, also where the cbp bit is clear; that bit covers
      // only the coefficients behind it.
      CodeIntraDC(bs, i, qcoeff[i * 64]);
      if (cbp & (32 >> i)) CodeCoeffIntra(bs, qcoeff + i * 64, intra_scan(frame, mb, i));
    }
  } else {
    code_inter_blocks(bs, frame, qcoeff, cbp);
  }
  if (stats) stats->texture_bits += static_cast<int32_t>(BitstreamWritePos(bs) - start);
}

void MBCoding(const FrameState* frame, Macroblock* mb, int16_t qcoeff[6 * 64], Bitstream* bs, FrameState* stats) {
  // The header comes first for two reasons: the stream needs that order, and in luma-only mode it
  // changes the cbp and coefficients that the block writer uses.
  MBCodingHeader(frame, mb, qcoeff, bs);
  MBCodingVectors(frame, mb, bs, stats);
  MBCodingBlocks(frame, mb, qcoeff, bs, stats);
}

void MBCodingBVOP(const FrameState* frame, const Macroblock* mb, const int16_t qcoeff[6 * 64], int32_t fcode,
                  int32_t bcode, Bitstream* bs, FrameState* stats) {
  const int mode = mb->mode;
  // Writes no bit at all, so the reading side must know from elsewhere that this macroblock is
  // absent and must not call MBReadHeaderBVOP for it.
  if (mode == QUOR_MODE_NOT_CODED) return;
  if (mode == QUOR_MODE_DIRECT_SKIPPED) {
    // A skipped macroblock is this single 1 bit; every other one starts with 0.
    BitstreamPutBit(bs, 1);
    return;
  }
  const int cbp = mb->cbp & 63;
  const bool interlaced = (frame->vol_flags & QUOR_VOL_INTERLACED) != 0;
  // Modes outside 0..3 are written as direct, which also keeps the table index in range.
  const int m = mode >= 0 && mode <= 3 ? mode : QUOR_MODE_DIRECT;
  BitstreamPutBit(bs, 0);
  // This flag has inverted sense: 1 says that no pattern follows and cbp is zero.
  BitstreamPutBit(bs, cbp == 0);
  put_vlc(bs, bvop_mb_type_tab[m]);
  if (cbp) BitstreamPutBits(bs, uint32_t(cbp), 6);
  if (m != QUOR_MODE_DIRECT && cbp) BitstreamPutBit(bs, 0);  // no quantizer change
  if (interlaced) {
    if (cbp) BitstreamPutBit(bs, mb->dct_type);
    if (m != QUOR_MODE_DIRECT) BitstreamPutBit(bs, 0);  // frame prediction
  }

  const uint64_t mv_start = BitstreamWritePos(bs);
  // The meaning of a slot depends on the mode. Interpolate keeps the forward difference in slot 1
  // and the backward one in slot 0 but sends forward first; the one-direction modes use slot 0 for
  // either. Direct uses slot 3 and always f_code 1.
  switch (m) {
    case QUOR_MODE_DIRECT:
      CodeVector(bs, mb->vector_diffs[3].x, 1);
      CodeVector(bs, mb->vector_diffs[3].y, 1);
      break;
    case QUOR_MODE_INTERPOLATE:
      CodeVector(bs, mb->vector_diffs[1].x, fcode);
      CodeVector(bs, mb->vector_diffs[1].y, fcode);
      CodeVector(bs, mb->vector_diffs[0].x, bcode);
      CodeVector(bs, mb->vector_diffs[0].y, bcode);
      break;
    case QUOR_MODE_BACKWARD:
      CodeVector(bs, mb->vector_diffs[0].x, bcode);
      CodeVector(bs, mb->vector_diffs[0].y, bcode);
      break;
    default:
      CodeVector(bs, mb->vector_diffs[0].x, fcode);
      CodeVector(bs, mb->vector_diffs[0].y, fcode);
      break;
  }
  const uint64_t tex_start = BitstreamWritePos(bs);
  code_inter_blocks(bs, frame, qcoeff, cbp);
  count_bits(stats, bs, mv_start, tex_start);
}

// ---- readers ------------------------------------------------------------------------------

int get_mcbpc_intra(Bitstream* bs) {
  // An unmatched prefix returns VLC_ERROR and consumes nothing, as in the two readers below.
  const Lookup& e = mcbpc_intra_table[BitstreamShowBits(bs, 6)];
  if (!e.len) return VLC_ERROR;
  BitstreamSkip(bs, e.len);
  return e.value;
}

int get_mcbpc_inter(Bitstream* bs) {
  const Lookup& e = mcbpc_inter_table[BitstreamShowBits(bs, 9)];
  if (!e.len) return VLC_ERROR;
  BitstreamSkip(bs, e.len);
  return e.value;
}

int get_cbpy(Bitstream* bs, int intra) {
  const Lookup& e = cbpy_table[BitstreamShowBits(bs, 6)];
  if (!e.len) return VLC_ERROR;
  BitstreamSkip(bs, e.len);
  // Undoes the complement of MBCodingHeader: table value 0 means all four luma blocks coded when
  // the macroblock is inter.
  return intra ? e.value : 15 - e.value;
}

int get_mv(Bitstream* bs, int f_code, int32_t* diff) {
  // The upper limit bounds the residual to 6 bits, so at most 1 + 12 + 6 = 19 bits are taken from
  // a cache that holds at least 32. On failure *diff is left unwritten.
  if (f_code < 1 || f_code > 7) return VLC_ERROR;
  // The cache holds at least 32 bits: the leading bit, the code (up to 12 bits after it) and
  // the residual (up to 6) are all in it.
  const uint64_t c = bs->cache;
  if (c >> 63) {
    BitstreamSkip(bs, 1);
    *diff = 0;
    return 0;
  }
  // Bit 63 is the leading 0, so bits 62..51 are the 12 bits that index the table.
  const Lookup e = mv_table[(c >> 51) & 0xfff];
  if (!e.len) {
    BitstreamSkip(bs, 1);
    return VLC_ERROR;
  }
  const int code = e.value;
  const int used = 1 + e.len;
  const int shift = f_code - 1;
  // Shifts out the code and takes the top bits as the residual. f_code 1 has none and needs its
  // own case, because a shift by 64 is undefined.
  const int r = shift ? static_cast<int>((c << used) >> (64 - shift)) : 0;
  BitstreamSkip(bs, used + shift);
  // Inverse of the split in CodeVector: code -2 with f_code 3 and residual 1 gives 4 + 1 + 1 = 6,
  // returned as -6.
  const int a = (((code < 0 ? -code : code) - 1) << shift) + r + 1;
  *diff = code < 0 ? -a : a;
  return 0;
}

// Applied to a prediction plus a difference. It makes a single step: with f_code 1 the range is
// -32..31, and 40 becomes -24.
int32_t wrap_vector_component(int32_t v, int f_code) {
  const int scale = 1 << (f_code - 1);
  if (v < -32 * scale) v += 64 * scale;
  if (v > 32 * scale - 1) v -= 64 * scale;
  return v;
}

int get_dc_size_lum(Bitstream* bs) {
  // The longer size codes are zeros ended by a 1. At each step code holds the next i bits, so it
  // equals 1 exactly when the code is i bits long: 00001 matches at i = 5 and gives size 6.
  // Shorter codes come from the 3-bit table.
  uint32_t code = BitstreamShowBits(bs, 11);
  for (int i = 11; i > 3; --i) {
    if (code == 1) {
      BitstreamSkip(bs, i);
      return i + 1;
    }
    code >>= 1;
  }
  const uint8_t* e = dc_lum_tab[BitstreamShowBits(bs, 3)];
  if (!e[1]) return VLC_ERROR;
  BitstreamSkip(bs, e[1]);
  return e[0];
}

int get_dc_size_chrom(Bitstream* bs) {
  // Same search as for luma, but here the code length is the size itself: 001 is size 3.
  uint32_t code = BitstreamShowBits(bs, 12);
  for (int i = 12; i > 2; --i) {
    if (code == 1) {
      BitstreamSkip(bs, i);
      return i;
    }
    code >>= 1;
  }
  // The remaining codes are 11, 10 and 01 for sizes 0, 1 and 2; 00 at this point is no code.
  const int two = static_cast<int>(BitstreamShowBits(bs, 2));
  if (!two) return VLC_ERROR;
  BitstreamSkip(bs, 2);
  return 3 - two;
}

int32_t get_dc_dif(Bitstream* bs, int size) {
  if (size <= 0) return 0;
  const int32_t code = static_cast<int32_t>(BitstreamGetBits(bs, size));
  // A leading 0 marks a negative value, sent with its bits inverted. For size 3, 110 is 6, while
  // 010 is 2 and gives -(2 ^ 7) = -5. Size 0 reads no bits and means a difference of 0.
  if ((code >> (size - 1)) == 0) return -(code ^ ((1 << size) - 1));
  return code;
}

int get_intra_dc(Bitstream* bs, int block, int32_t* dc) {
  const int size = block < 4 ? get_dc_size_lum(bs) : get_dc_size_chrom(bs);
  if (size < 0) return VLC_ERROR;
  *dc = get_dc_dif(bs, size);
  // The marker bit is skipped without being checked.
  if (size > 8) BitstreamSkip(bs, 1);  // marker
  return 0;
}

int get_coeff(Bitstream* bs, int* run, int* last, int intra) {
  intra = intra ? 1 : 0;
  int mode = 0;  // 0 direct, 1 level escape, 2 run escape
  // Undoes the three escapes of init_vlc_tables and put_event. The returned level is signed. An
  // invalid code is reported as run 64, which no real event can have because run fields end at 63.
  if (BitstreamShowBits(bs, 7) == kCoeffEscape.code) {
    BitstreamSkip(bs, 7);
    if (BitstreamShowBits(bs, 2) == 3) {
      BitstreamSkip(bs, 2);
      const uint32_t v = BitstreamGetBits(bs, 21);  // last(1) run(6) marker level(12) marker
      *last = static_cast<int>(v >> 20);
      *run = static_cast<int>((v >> 14) & 63);
      const int level = static_cast<int>((v >> 1) & 0xfff);
      // Sign-extends the 12-bit field: 0xffb is 4091 and becomes -5. A level of 0 can arrive this
      // way, so callers must accept it.
      return level >= 2048 ? level - 4096 : level;
    }
    if (BitstreamGetBit(bs) == 0) {
      mode = 1;
    } else {
      // The first bit of the pair was 1 and 11 is ruled out above, so this skips the 0 of the run
      // escape.
      BitstreamSkip(bs, 1);
      mode = 2;
    }
  }
  // One peek covers the code and its sign bit (codes are at most 12 bits).
  const uint32_t bits = BitstreamShowBits(bs, 13);
  const CoeffEvent& e = DCT3D[intra][bits >> 1];
  if (!e.level) {
    *run = 64;
    *last = 1;
    return 0;
  }
  // In the 13-bit peek the sign follows the code, at bit 12 - len.
  const int negative = static_cast<int>((bits >> (12 - e.len)) & 1);
  BitstreamSkip(bs, e.len + 1);
  int level = e.level;
  int r = e.run;
  // The table event's own run and level select the amount added back, so the lookup must use them
  // before either is changed. This mirrors the reductions made when the escapes were built.
  if (mode == 1) level += max_level[intra][e.last][r];
  else if (mode == 2) r += max_run[intra][e.last][level] + 1;
  *run = r;
  *last = e.last;
  return negative ? -level : level;
}

namespace {

// The reader's cache kept in locals across the events of one block; synced back to the
// reader around the rare escaped or invalid codes and at the end.
struct LocalBits {
  // Unread bits are left-aligned, with bits counting the valid ones; ptr is the next byte not yet
  // counted.
  uint64_t cache;
  int bits;
  const uint8_t* ptr;
  const uint8_t* end;
  explicit LocalBits(const Bitstream* bs) : cache(bs->cache), bits(bs->cache_bits), ptr(bs->rptr), end(bs->rend) {}
  void store(Bitstream* bs) const {
    bs->cache = cache;
    bs->cache_bits = bits;
    bs->rptr = ptr;
  }
};

// Consumes n (1..32) bits and keeps at least 32 in the cache, like BitstreamSkip. Away from
// the end of the input the cache is topped up to 56..63 bits every time: no data-dependent
// branch.
inline void local_skip(LocalBits& r, Bitstream* bs, int n) {
  // n must be at least 1 so that the shift by r.bits further down stays below 64.
  r.cache <<= n;
  r.bits -= n;
  if (r.end - r.ptr >= 8) [[likely]] {
    uint64_t v;
    std::memcpy(&v, r.ptr, 8);
    // Puts new bytes right below the valid bits, but only whole bytes are counted. With 37 bits
    // left, 26 >> 3 = 3 bytes are taken and the count becomes 61, which is 37 | 56. Bits beyond
    // the count are ORed in again next time with equal values.
    r.cache |= __builtin_bswap64(v) >> r.bits;
    r.ptr += (63 - r.bits) >> 3;
    r.bits |= 56;
    return;
  }
  if (r.bits >= 32) return;
  // Fewer than 8 bytes are left, so an 8-byte load would pass the end. bs_refill works on the
  // Bitstream, hence the copy out and back.
  r.store(bs);
  bs_refill(bs);
  r = LocalBits(bs);
}

// Events of one block from scan position p. Codes found in DCT3D are taken with one peek
// (code and sign); escapes and invalid prefixes go through get_coeff. store(pos, magnitude,
// negative) handles table events, whose magnitude is at most 27; store_any(pos, level) the rest.
// stored, when given, receives a bit per block position written.
template <bool kMask, class Fast, class Any>
inline int read_events(Bitstream* bs, int16_t* block, const uint16_t* s, int p, int intra, Fast store,
                       Any store_any, uint64_t* stored) {
  // Returns 0 once the last event is stored, and VLC_ERROR for an invalid code, a run past
  // position 63 or input read beyond its end. Only coded positions are written, so the caller must
  // supply a zeroed block. Coefficients stored before an error remain.
  LocalBits r(bs);
  const CoeffEvent* tab = DCT3D[intra];
  const CoeffEvents* events = DCT3D_events[intra];
  uint64_t mask = 0;
  for (;;) {
    // One or two events with one peek; the bits go only after the checks, so that a run past
    // the block stops at the same place as event by event. A single event is stored twice.
    // An inner loop of its own, without calls: its values stay in registers.
    bool left_block = false;
    for (CoeffEvents x; (x = events[r.cache >> 52]) & 15;) {
      p += (x >> 7) & 63;
      if (p > 63) {
        // The first event already leaves the block, so only its own length is consumed, taken from
        // DCT3D because x holds the length of the pair.
        local_skip(r, bs, tab[r.cache >> 52].len + 1);
        left_block = true;
        break;
      }
      int pos = s[p];
      block[pos] = static_cast<int16_t>(store(pos, int(x >> 20) & 31, int(x >> 5) & 1));
      if constexpr (kMask) mask |= uint64_t(1) << pos;
      // Zero for a single event, which makes the second store repeat the first one.
      p += int(x >> 13) & 127;
      if (p > 63) {
        local_skip(r, bs, int(x & 15));
        left_block = true;
        break;
      }
      pos = s[p];
      block[pos] = static_cast<int16_t>(store(pos, int(x >> 25), int(x >> 6) & 1));
      if constexpr (kMask) mask |= uint64_t(1) << pos;
      ++p;
      local_skip(r, bs, int(x & 15));
      // The flag belongs to the second event of a pair; a pair is never built behind a last event.
      if (x & 16) {
        r.store(bs);
        if constexpr (kMask) *stored = mask;
        return BitstreamOverread(bs) ? VLC_ERROR : 0;
      }
    }
    if (left_block) break;
    // Reached when DCT3D_events has no entry: either a valid 12-bit code, whose sign is the 13th
    // bit, or an escape or invalid prefix with level 0.
    const CoeffEvent e = tab[r.cache >> 52];
    if (e.level) {
      const int neg = static_cast<int>(r.cache >> (63 - e.len)) & 1;
      local_skip(r, bs, e.len + 1);
      p += e.run;
      if (p > 63) break;
      const int pos = s[p];
      block[pos] = static_cast<int16_t>(store(pos, e.level, neg));
      if constexpr (kMask) mask |= uint64_t(1) << pos;
      ++p;
      if (e.last) {
        r.store(bs);
        if constexpr (kMask) *stored = mask;
        return BitstreamOverread(bs) ? VLC_ERROR : 0;
      }
    } else {
      int run, last;
      // get_coeff works on the Bitstream, so the local cache is written back before the call and
      // loaded again after it.
      r.store(bs);
      const int level = get_coeff(bs, &run, &last, intra);
      r = LocalBits(bs);
      if (run == 64) break;
      p += run;
      if (p > 63) break;
      const int pos = s[p];
      block[pos] = static_cast<int16_t>(store_any(pos, level));
      if constexpr (kMask) mask |= uint64_t(1) << pos;
      ++p;
      if (last) {
        // No write-back is needed here, since bs was current after get_coeff and nothing has been
        // consumed since.
        if constexpr (kMask) *stored = mask;
        return BitstreamOverread(bs) ? VLC_ERROR : 0;
      }
    }
  }
  r.store(bs);
  // The mask is handed over on failure too, so the caller can tell which positions were written.
  if constexpr (kMask) *stored = mask;
  return VLC_ERROR;
}

// The positions are only gathered when the caller asks for them.
template <class Fast, class Any>
inline int read_events(Bitstream* bs, int16_t* block, const uint16_t* s, int p, int intra, Fast store,
                       Any store_any, uint64_t* stored) {
  // Picking the variant once per block keeps the mask update out of the event loop when nobody
  // wants it.
  return stored ? read_events<true>(bs, block, s, p, intra, store, store_any, stored)
                : read_events<false>(bs, block, s, p, intra, store, store_any, stored);
}

// With neg 1 this is ~v + 1, so 5 becomes -6 + 1 = -5; with neg 0 the value is unchanged. It
// avoids a branch on the sign.
inline int apply_sign(int v, int neg) { return (v ^ -neg) + neg; }

}  // namespace

int get_intra_block(Bitstream* bs, int16_t block[64], int scan, int first, uint64_t* stored) {
  // first is the starting scan position: 1 leaves position 0 alone for a DC read separately, 0
  // reads it as an ordinary event.
  if (scan < 0 || scan > 2 || first < 0 || first > 63) return VLC_ERROR;
  return read_events(
      bs, block, scan_tables[scan], first, 1, [](int, int a, int neg) { return apply_sign(a, neg); },
      [](int, int level) { return level; }, stored);
}

int get_inter_block_h263(Bitstream* bs, int16_t block[64], int scan, int quant, uint64_t* stored) {
  if (scan < 0 || scan > 2) return VLC_ERROR;
  // The magnitude is quant * (2 * level + 1), less 1 when quant is even. Level 2 gives 20 + 5 = 25
  // for quant 5 and 16 + 3 = 19 for quant 4.
  const int q2 = 2 * quant;
  const int add = (quant & 1) ? quant : quant - 1;
  // Table magnitudes are at most 12 for inter codes: 2*31*12 + 31 needs no saturation.
  return read_events(
      bs, block, scan_tables[scan], 0, 0, [=](int, int a, int neg) { return apply_sign(q2 * a + add, neg); },
      [=](int, int level) {
        // Escaped levels can be large and need the limits -2048..2047. They can also be 0, which
        // must stay 0 and not pick up add.
        int v = 0;
        if (level > 0) {
          v = q2 * level + add;
          if (v > 2047) v = 2047;
        } else if (level < 0) {
          v = q2 * -level + add;
          v = v > 2048 ? -2048 : -v;
        }
        return v;
      },
      stored);
}

int get_inter_block_mpeg(Bitstream* bs, int16_t block[64], int scan, int quant, const uint16_t* inter_matrix,
                         uint64_t* stored) {
  if (scan < 0 || scan > 2) return VLC_ERROR;
  auto dequant = [=](int pos, int level) {
    int v = 0;
    if (level) {
      const int a = level < 0 ? -level : level;
      // The matrix is indexed by block position, not by scan order. Level 1 with weight 16 and
      // quant 4 gives 3 * 16 * 4 >> 4 = 12. The shift is done on the magnitude, so both signs
      // round toward zero.
      v = ((2 * a + 1) * int(inter_matrix[pos]) * quant) >> 4;
      if (level < 0) v = v > 2048 ? -2048 : -v;
      else if (v > 2047) v = 2047;
    }
    return v;
  };
  // Gathered even if the caller passes no pointer, as the parity step may add position 63.
  uint64_t mask = 0;
  const int r = read_events(
      bs, block, scan_tables[scan], 0, 0, [&](int pos, int a, int neg) { return dequant(pos, neg ? -a : a); },
      dequant, &mask);
  // A broken block is returned as far as it was read, without the parity step.
  if (r < 0) {
    if (stored) *stored = mask;
    return r;
  }
  uint32_t parity = 0;
  // The XOR of the low bits is the parity of the sum over all 64 values, so leftovers in a block
  // that was not zeroed would change the result. An even sum flips the low bit of the last
  // coefficient: a lone 12 makes block[63] equal 1.
  for (int i = 0; i < 64; ++i) parity ^= uint32_t(block[i]);
  if (!(parity & 1)) {
    block[63] ^= 1;
    mask |= uint64_t(1) << 63;
  }
  if (stored) *stored = mask;
  return r;
}

int check_resync_marker(const Bitstream* bs, int extra) {
  // An aligned position still carries a full byte of stuffing, hence 8 and not 0.
  int k = BitstreamBitsToByteAlign(bs);
  if (!k) k = 8;
  const int total = k + 17 + extra;
  if (extra < 0 || total > 32) return 0;
  // Only peeks. With 3 bits to alignment and extra 0 it looks at 20 bits: the top 3 must equal the
  // stuffing pattern for that length and the lower 17 must be sixteen zeros and a 1. Totals above
  // 32 bits report no marker.
  const uint32_t bits = BitstreamShowBits(bs, total);
  if ((bits >> (17 + extra)) != stuffing_codes[k - 1]) return 0;
  return (bits & ((1u << (17 + extra)) - 1)) == 1;
}

namespace {
inline int read_vector(Bitstream* bs, int f_code, Vector* v) {
  if (get_mv(bs, f_code, &v->x) || get_mv(bs, f_code, &v->y)) return VLC_ERROR;
  return 0;
}
}  // namespace

int MBReadHeader(Bitstream* bs, const MBLayerParams& p, Macroblock* mb, int* ac_pred) {
  int mcbpc;
  // Clears what the branches below may leave unread, so nothing from an earlier macroblock
  // remains. mb->quant is not reset: the caller must set it beforehand because the change is added
  // to it.
  for (auto& d : mb->vector_diffs) d = {0, 0};
  mb->mcsel = 0;
  mb->dct_type = 0;
  mb->field_prediction = 0;
  *ac_pred = 0;
  if (p.coding_type == VOP_TYPE_I) {
    while (BitstreamShowBits(bs, 9) == kMcbpcIntraStuffing.code) BitstreamSkip(bs, 9);
    mcbpc = get_mcbpc_intra(bs);
  } else {
    while (BitstreamShowBits(bs, 10) == kMcbpcInterStuffing.code) BitstreamSkip(bs, 10);
    // The stuffing peek above includes this bit, which is why it is 10 bits wide here and 9 in
    // I-VOPs. A 1 ends the macroblock, with no further header or vectors.
    if (BitstreamGetBit(bs)) {
      mb->mode = p.coding_type == VOP_TYPE_S ? QUOR_MODE_NOT_CODED_GMC : QUOR_MODE_NOT_CODED;
      mb->mcsel = p.coding_type == VOP_TYPE_S;
      mb->cbp = 0;
      return BitstreamOverread(bs) ? VLC_ERROR : 0;
    }
    mcbpc = get_mcbpc_inter(bs);
  }
  if (mcbpc < 0) return VLC_ERROR;
  const int mode = mcbpc & 7;
  const int cbpc = mcbpc >> 4;
  mb->mode = mode;
  const bool intra = mode == QUOR_MODE_INTRA || mode == QUOR_MODE_INTRA_Q;
  if (p.coding_type == VOP_TYPE_S && (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q))
    mb->mcsel = static_cast<int32_t>(BitstreamGetBit(bs));
  if (intra) *ac_pred = static_cast<int>(BitstreamGetBit(bs));
  const int cbpy = get_cbpy(bs, intra);
  if (cbpy < 0) return VLC_ERROR;
  // Luma pattern in bits 5..2, chroma in bits 1..0: cbpy 15 with cbpc 1 gives 61.
  mb->cbp = (cbpy << 2) | cbpc;
  if (mode == QUOR_MODE_INTER_Q || mode == QUOR_MODE_INTRA_Q)
    mb->quant = clamp_quant(mb->quant + dquant_table[BitstreamGetBits(bs, 2)]);
  const bool one_vector = (mode == QUOR_MODE_INTER || mode == QUOR_MODE_INTER_Q) && !mb->mcsel;
  if (p.interlacing) {
    if (intra || mb->cbp) mb->dct_type = static_cast<int32_t>(BitstreamGetBit(bs));
    if (one_vector) {
      mb->field_prediction = static_cast<int32_t>(BitstreamGetBit(bs));
      if (mb->field_prediction) {
        mb->top_field_ref = static_cast<int32_t>(BitstreamGetBit(bs));
        mb->bottom_field_ref = static_cast<int32_t>(BitstreamGetBit(bs));
      }
    }
  }
  // These are differences; the prediction still has to be added and the sum wrapped.
  const int nvec = mode == QUOR_MODE_INTER4V ? 4 : !one_vector ? 0 : mb->field_prediction ? 2 : 1;
  for (int k = 0; k < nvec; ++k)
    if (read_vector(bs, p.fcode, &mb->vector_diffs[k])) return VLC_ERROR;
  return BitstreamOverread(bs) ? VLC_ERROR : 0;
}

int MBReadHeaderBVOP(Bitstream* bs, const MBLayerParams& p, Macroblock* mb) {
  for (auto& d : mb->vector_diffs) d = {0, 0};
  mb->dct_type = 0;
  mb->field_prediction = 0;
  mb->mcsel = 0;
  if (BitstreamGetBit(bs)) {
    mb->mode = QUOR_MODE_DIRECT_SKIPPED;
    mb->cbp = 0;
    return BitstreamOverread(bs) ? VLC_ERROR : 0;
  }
  const bool no_cbp = BitstreamGetBit(bs) != 0;
  int mode = -1;
  // The number of zeros before the 1 is the mode, so the order of the mode constants must match
  // the codes. Four zeros are an error.
  for (int i = 0; i < 4; ++i)
    if (BitstreamGetBit(bs)) {
      mode = i;  // 1 direct, 01 interpolate, 001 backward, 0001 forward
      break;
    }
  if (mode < 0) return VLC_ERROR;
  mb->mode = mode;
  mb->cbp = no_cbp ? 0 : static_cast<int32_t>(BitstreamGetBits(bs, 6));
  // One bit says whether the quantizer changes and a second one gives the direction: 11 adds 2 and
  // 10 subtracts 2. Direct macroblocks and those without coded blocks have neither bit.
  if (mode != QUOR_MODE_DIRECT && mb->cbp && BitstreamGetBit(bs))
    mb->quant = clamp_quant(mb->quant + (BitstreamGetBit(bs) ? 2 : -2));
  if (p.interlacing) {
    if (mb->cbp) mb->dct_type = static_cast<int32_t>(BitstreamGetBit(bs));
    if (mode != QUOR_MODE_DIRECT) {
      mb->field_prediction = static_cast<int32_t>(BitstreamGetBit(bs));
      if (mb->field_prediction) {
        // Forward references come before backward ones in the stream. For a backward-only
        // macroblock the backward pair is stored in both sets of fields.
        if (mode != QUOR_MODE_BACKWARD) {
          mb->top_field_ref = static_cast<int32_t>(BitstreamGetBit(bs));
          mb->bottom_field_ref = static_cast<int32_t>(BitstreamGetBit(bs));
        }
        if (mode != QUOR_MODE_FORWARD) {
          const int top = static_cast<int>(BitstreamGetBit(bs));
          const int bottom = static_cast<int>(BitstreamGetBit(bs));
          if (mode == QUOR_MODE_BACKWARD) {
            mb->top_field_ref = top;
            mb->bottom_field_ref = bottom;
          }
          mb->b_top_field_ref = top;
          mb->b_bottom_field_ref = bottom;
        }
      }
    }
  }
  const bool field = mb->field_prediction != 0;
  int err = 0;
  // Interpolate puts forward vectors in slots 1 and 3 and backward ones in 0 and 2, while the
  // one-direction modes use 0 and 2 for either. The second slot of a pair is read only with field
  // prediction. Forward is read first, and reading stops at the first error.
  switch (mode) {
    case QUOR_MODE_DIRECT:
      err = read_vector(bs, 1, &mb->vector_diffs[3]);
      break;
    case QUOR_MODE_INTERPOLATE:
      err = read_vector(bs, p.fcode, &mb->vector_diffs[1]);
      if (!err && field) err = read_vector(bs, p.fcode, &mb->vector_diffs[3]);
      if (!err) err = read_vector(bs, p.bcode, &mb->vector_diffs[0]);
      if (!err && field) err = read_vector(bs, p.bcode, &mb->vector_diffs[2]);
      break;
    default: {
      const int f = mode == QUOR_MODE_BACKWARD ? p.bcode : p.fcode;
      err = read_vector(bs, f, &mb->vector_diffs[0]);
      if (!err && field) err = read_vector(bs, f, &mb->vector_diffs[2]);
      break;
    }
  }
  if (err) return VLC_ERROR;
  return BitstreamOverread(bs) ? VLC_ERROR : 0;
}

namespace {
constexpr uint32_t kDcMarker = 0x6B001;      // 19 bits
constexpr uint32_t kMotionMarker = 0x1F001;  // 17 bits

int read_intra_dcs(Bitstream* bs, DpInfo* info) {
  for (int b = 0; b < 6; b++) {
    int32_t dc;
    if (get_intra_dc(bs, b, &dc) < 0) return VLC_ERROR;
    info->dc[b] = int16_t(dc);
  }
  return 0;
}
}  // namespace

int MBReadPartitionA(Bitstream* bs, const MBLayerParams& p, int dc_threshold, int* quant, Macroblock* mb,
                     DpInfo* info) {
  // Reads one macroblock's share of the first partition. kPartitionEnd means that the marker is
  // next and still unread, ready for MBReadPartitionMarker. *quant is the running quantizer
  // carried from one macroblock to the next.
  mb->mcsel = 0;
  mb->field_prediction = 0;
  mb->dct_type = 0;
  info->ac_pred = 0;
  if (p.coding_type == VOP_TYPE_I) {
    skip_mcbpc_stuffing(bs, 9);
    if (BitstreamShowBits(bs, 19) == kDcMarker) return kPartitionEnd;
    const int mcbpc = get_mcbpc_intra(bs);
    if (mcbpc < 0) return VLC_ERROR;
    mb->mode = (mcbpc & 7) == QUOR_MODE_INTRA_Q ? QUOR_MODE_INTRA_Q : QUOR_MODE_INTRA;
    // Only the chroma bits are known yet; MBReadPartitionB ORs the luma bits in above them.
    mb->cbp = (mcbpc >> 4) & 3;
    if (mb->mode == QUOR_MODE_INTRA_Q) *quant = clamp_quant(*quant + dquant_table[BitstreamGetBits(bs, 2)]);
    mb->quant = *quant;
    // The DC values are in this partition only while the quantizer, after any change, is below the
    // threshold.
    return *quant < dc_threshold ? read_intra_dcs(bs, info) : 0;
  }
  if (BitstreamShowBits(bs, 17) == kMotionMarker) return kPartitionEnd;
  skip_mcbpc_stuffing(bs, 10);
  // Tested again because stuffing may stand between the last macroblock and the marker.
  if (BitstreamShowBits(bs, 17) == kMotionMarker) return kPartitionEnd;
  mb->quant = *quant;
  if (BitstreamGetBit(bs)) {
    mb->mode = p.coding_type == VOP_TYPE_S ? QUOR_MODE_NOT_CODED_GMC : QUOR_MODE_NOT_CODED;
    mb->cbp = 0;
    return 0;
  }
  const int mcbpc = get_mcbpc_inter(bs);
  if (mcbpc < 0 || (mcbpc & 7) > QUOR_MODE_INTRA_Q) return VLC_ERROR;
  mb->mode = mcbpc & 7;
  mb->cbp = (mcbpc >> 4) & 3;
  // Relies on the intra modes being the highest ones. They have no vectors, and in these VOPs
  // their DC values and quantizer change follow in the second partition.
  if (mb->mode >= QUOR_MODE_INTRA) return 0;
  if (p.coding_type == VOP_TYPE_S && mb->mode != QUOR_MODE_INTER4V) mb->mcsel = int32_t(BitstreamGetBit(bs));
  if (mb->mcsel) return 0;
  const int n = mb->mode == QUOR_MODE_INTER4V ? 4 : 1;
  for (int k = 0; k < n; k++)
    if (read_vector(bs, p.fcode, &mb->vector_diffs[k])) return VLC_ERROR;
  return 0;
}

// Consumes the marker, unlike the peeks in MBReadPartitionA, and fails if other bits are found.
int MBReadPartitionMarker(Bitstream* bs, const MBLayerParams& p) {
  const bool intra_vop = p.coding_type == VOP_TYPE_I;
  return BitstreamGetBits(bs, intra_vop ? 19 : 17) == (intra_vop ? kDcMarker : kMotionMarker) ? 0 : VLC_ERROR;
}

int MBReadPartitionB(Bitstream* bs, const MBLayerParams& p, int dc_threshold, int* quant, Macroblock* mb,
                     DpInfo* info) {
  // In I-VOPs the quantizer change and any early DC values were read in the first partition, so
  // only the prediction flag and luma pattern remain.
  if (p.coding_type == VOP_TYPE_I) {
    info->ac_pred = int32_t(BitstreamGetBit(bs));
    const int cbpy = get_cbpy(bs, 1);
    if (cbpy < 0) return VLC_ERROR;
    // An OR, so it needs the cbp left by MBReadPartitionA and must run once per macroblock.
    mb->cbp |= cbpy << 2;
    return 0;
  }
  // Such macroblocks have no bits in this partition but still take the running quantizer.
  if (mb->mode == QUOR_MODE_NOT_CODED || mb->mode == QUOR_MODE_NOT_CODED_GMC) {
    mb->quant = *quant;
    return 0;
  }
  const bool intra = mb->mode >= QUOR_MODE_INTRA;
  if (intra) info->ac_pred = int32_t(BitstreamGetBit(bs));
  const int cbpy = get_cbpy(bs, intra ? 1 : 0);
  if (cbpy < 0) return VLC_ERROR;
  mb->cbp |= cbpy << 2;
  if (mb->mode == QUOR_MODE_INTER_Q || mb->mode == QUOR_MODE_INTRA_Q)
    *quant = clamp_quant(*quant + dquant_table[BitstreamGetBits(bs, 2)]);
  mb->quant = *quant;
  // The threshold test comes after the quantizer change, so it uses the updated value, as the
  // I-VOP branch of MBReadPartitionA does.
  return intra && *quant < dc_threshold ? read_intra_dcs(bs, info) : 0;
}

}  // namespace quor
