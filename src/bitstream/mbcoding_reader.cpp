// Macroblock-layer readers.
#include "bitstream/mbcoding.h"

#include <bit>
#include <cstring>
#include <type_traits>

#include "bitstream/mbcoding_tables.h"

namespace quor {

int get_mcbpc_intra(Bitstream* bs) {
  const CodeLookup& e = mcbpc_intra_table[BitstreamShowBits(bs, 6)];
  if (!e.len) return VLC_ERROR;
  BitstreamSkip(bs, e.len);
  return e.value;
}

int get_mcbpc_inter(Bitstream* bs) {
  const CodeLookup& e = mcbpc_inter_table[BitstreamShowBits(bs, 9)];
  if (!e.len) return VLC_ERROR;
  BitstreamSkip(bs, e.len);
  return e.value;
}

int get_cbpy(Bitstream* bs, int intra) {
  const CodeLookup& e = cbpy_table[BitstreamShowBits(bs, 6)];
  if (!e.len) return VLC_ERROR;
  BitstreamSkip(bs, e.len);
  return intra ? e.value : 15 - e.value;
}

namespace {
// Inside the header readers without a call: a macroblock reads up to eight of them.
[[gnu::always_inline]] inline int read_mv(Bitstream* bs, int f_code, int32_t* diff) {
  if (f_code < 1 || f_code > 7) return VLC_ERROR;
  // The cache holds at least 32 bits: the leading bit, the code (up to 12 bits after it) and
  // the residual (up to 6) are all in it.
  const uint64_t c = bs->cache;
  if (c >> 63) {
    BitstreamSkip(bs, 1);
    *diff = 0;
    return 0;
  }
  const CodeLookup e = mv_table[(c >> 51) & 0xfff];
  if (!e.len) {
    BitstreamSkip(bs, 1);
    return VLC_ERROR;
  }
  const int code = e.value;
  const int used = 1 + e.len;
  const int shift = f_code - 1;
  const int r = shift ? static_cast<int>((c << used) >> (64 - shift)) : 0;
  BitstreamSkip(bs, used + shift);
  const int a = (((code < 0 ? -code : code) - 1) << shift) + r + 1;
  *diff = code < 0 ? -a : a;
  return 0;
}
}  // namespace

int get_mv(Bitstream* bs, int f_code, int32_t* diff) { return read_mv(bs, f_code, diff); }

// Sizes above 4 (luminance) or 2 (chrominance) are a run of zeros and a one: counted by clz.
int get_dc_size_lum(Bitstream* bs) {
  const uint32_t code = BitstreamShowBits(bs, 11);
  if (code < (1u << 8)) {  // 000 starts sizes 5..12: z zeros, then a one, for size z + 2
    if (!code) return VLC_ERROR;
    const int zeros = std::countl_zero(code) - 21;
    BitstreamSkip(bs, zeros + 1);
    return zeros + 2;
  }
  const uint8_t* e = dc_lum_tab[code >> 8];
  BitstreamSkip(bs, e[1]);
  return e[0];
}

int get_dc_size_chrom(Bitstream* bs) {
  const uint32_t code = BitstreamShowBits(bs, 12);
  if (code < (1u << 10)) {  // 00 starts sizes 3..12: z zeros, then a one, for size z + 1
    if (!code) return VLC_ERROR;
    const int zeros = std::countl_zero(code) - 20;
    BitstreamSkip(bs, zeros + 1);
    return zeros + 1;
  }
  BitstreamSkip(bs, 2);
  return 3 - int(code >> 10);
}

int32_t get_dc_dif(Bitstream* bs, int size) {
  if (size <= 0) return 0;
  const int32_t code = static_cast<int32_t>(BitstreamGetBits(bs, size));
  if ((code >> (size - 1)) == 0) return -(code ^ ((1 << size) - 1));
  return code;
}

int get_intra_dc(Bitstream* bs, int block, int32_t* dc) {
  const int size = block < 4 ? get_dc_size_lum(bs) : get_dc_size_chrom(bs);
  if (size < 0) return VLC_ERROR;
  *dc = get_dc_dif(bs, size);
  if (size > 8) BitstreamSkip(bs, 1);  // marker
  return 0;
}

int get_coeff(Bitstream* bs, int* run, int* last, int intra) {
  intra = intra ? 1 : 0;
  int mode = 0;  // 0 direct, 1 level escape, 2 run escape
  if (BitstreamShowBits(bs, 7) == kCoeffEscape.code) {
    BitstreamSkip(bs, 7);
    if (BitstreamShowBits(bs, 2) == 3) {
      BitstreamSkip(bs, 2);
      const uint32_t v = BitstreamGetBits(bs, 21);  // last(1) run(6) marker level(12) marker
      *last = static_cast<int>(v >> 20);
      *run = static_cast<int>((v >> 14) & 63);
      const int level = static_cast<int>((v >> 1) & 0xfff);
      return level >= 2048 ? level - 4096 : level;
    }
    if (BitstreamGetBit(bs) == 0) {
      mode = 1;
    } else {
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
  const int negative = static_cast<int>((bits >> (12 - e.len)) & 1);
  BitstreamSkip(bs, e.len + 1);
  int level = e.level;
  int r = e.run;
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
  uint64_t cache;
  int bits;
  const uint8_t* ptr;
  intptr_t last8;  // the end of the input less 8, as an integer: one compare per refill
  explicit LocalBits(const Bitstream* bs)
      : cache(bs->cache), bits(bs->cache_bits), ptr(bs->rptr), last8(reinterpret_cast<intptr_t>(bs->rend) - 8) {}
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
  r.cache <<= n;
  r.bits -= n;
  if (reinterpret_cast<intptr_t>(r.ptr) <= r.last8) [[likely]] {
    uint64_t v;
    std::memcpy(&v, r.ptr, 8);
    r.cache |= __builtin_bswap64(v) >> r.bits;
    r.ptr += (63 - r.bits) >> 3;
    r.bits |= 56;
    return;
  }
  if (r.bits >= 32) return;
  r.store(bs);
  bs_refill(bs);
  r = LocalBits(bs);
}

// Events of one block from scan position p. Codes found in DCT3D are taken with one peek
// (code and sign); escapes and invalid prefixes go through get_coeff. store(pos, level) handles
// table events, whose magnitude is at most 27; store_any(pos, level) the rest.
// stored, when given, receives a bit per block position written.
template <bool kMask, class Fast, class Any>
inline int read_events(Bitstream* bs, int16_t* block, const uint16_t* s, int first, int intra, Fast store,
                       Any store_any, uint64_t* stored) {
  LocalBits r(bs);
  uint32_t p = uint32_t(first);  // unsigned: its sums index without a sign extension
  const CoeffEvent* tab = DCT3D[intra];
  const CoeffEvents* events = DCT3D_events[intra];
  uint64_t mask = 0;
  for (;;) {
    // One or two events with one peek; the bits go only after the checks, so that a run past
    // the block stops at the same place as event by event. A single event is stored twice.
    // An inner loop of its own, without calls: its values stay in registers. An entry takes at
    // most 12 bits and a refill leaves at least 56 away from the end of the input, so every
    // second entry only shifts the cache (and refills only when it runs low, near the end).
    bool left_block = false;
    // 0: go on; 1: the events left the block; 2: the block's last event was stored.
    auto take = [&](CoeffEvents x, auto refill) -> int {
      const uint32_t p1 = p + ((x >> 7) & 63), p2 = p1 + ((x >> 13) & 127);
      if (p2 > 63) [[unlikely]] {  // one check for both events while they stay in the block
        if (p1 > 63) {
          local_skip(r, bs, tab[r.cache >> 52].len + 1);
          return 1;
        }
        const int pos = s[p1];
        block[pos] = static_cast<int16_t>(store(pos, events_level0(x)));
        if constexpr (kMask) mask |= uint64_t(1) << pos;
        local_skip(r, bs, int(x & 15));
        return 1;
      }
      const int pos1 = s[p1], pos2 = s[p2];
      block[pos1] = static_cast<int16_t>(store(pos1, events_level0(x)));
      block[pos2] = static_cast<int16_t>(store(pos2, events_level1(x)));
      if constexpr (kMask) mask |= uint64_t(1) << pos1 | uint64_t(1) << pos2;
      p = p2 + 1;
      if constexpr (decltype(refill)::value) {
        local_skip(r, bs, int(x & 15));
      } else {
        r.cache <<= int(x & 15);
        r.bits -= int(x & 15);
        if (r.bits < 32) [[unlikely]] local_skip(r, bs, 0);
      }
      return (x & 16) ? 2 : 0;
    };
    for (;;) {
      CoeffEvents x = events[r.cache >> 52];
      if (!(x & 15)) break;
      int t = take(x, std::true_type{});
      if (t == 0) {
        x = events[r.cache >> 52];
        if (!(x & 15)) break;
        t = take(x, std::false_type{});
      }
      if (t == 0) continue;
      if (t == 1) {
        left_block = true;
        break;
      }
      r.store(bs);
      if constexpr (kMask) *stored = mask;
      return BitstreamOverread(bs) ? VLC_ERROR : 0;
    }
    if (left_block) break;
    const CoeffEvent e = tab[r.cache >> 52];
    if (e.level) {
      const int neg = static_cast<int>(r.cache >> (63 - e.len)) & 1;
      local_skip(r, bs, e.len + 1);
      p += e.run;
      if (p > 63) break;
      const int pos = s[p];
      block[pos] = static_cast<int16_t>(store(pos, neg ? -e.level : e.level));
      if constexpr (kMask) mask |= uint64_t(1) << pos;
      ++p;
      if (e.last) {
        r.store(bs);
        if constexpr (kMask) *stored = mask;
        return BitstreamOverread(bs) ? VLC_ERROR : 0;
      }
    } else {
      int run, last;
      r.store(bs);
      const int level = get_coeff(bs, &run, &last, intra);
      r = LocalBits(bs);
      if (run == 64) break;
      p += uint32_t(run);
      if (p > 63) break;
      const int pos = s[p];
      block[pos] = static_cast<int16_t>(store_any(pos, level));
      if constexpr (kMask) mask |= uint64_t(1) << pos;
      ++p;
      if (last) {
        if constexpr (kMask) *stored = mask;
        return BitstreamOverread(bs) ? VLC_ERROR : 0;
      }
    }
  }
  r.store(bs);
  if constexpr (kMask) *stored = mask;
  return VLC_ERROR;
}

// The positions are only gathered when the caller asks for them.
template <class Fast, class Any>
inline int read_events(Bitstream* bs, int16_t* block, const uint16_t* s, int p, int intra, Fast store,
                       Any store_any, uint64_t* stored) {
  return stored ? read_events<true>(bs, block, s, p, intra, store, store_any, stored)
                : read_events<false>(bs, block, s, p, intra, store, store_any, stored);
}

}  // namespace

int get_intra_block(Bitstream* bs, int16_t block[64], int scan, int first, uint64_t* stored) {
  if (scan < 0 || scan > 2 || first < 0 || first > 63) return VLC_ERROR;
  return read_events(
      bs, block, scan_tables[scan], first, 1, [](int, int level) { return level; },
      [](int, int level) { return level; }, stored);
}

int get_inter_block_h263(Bitstream* bs, int16_t block[64], int scan, int quant, uint64_t* stored) {
  if (scan < 0 || scan > 2) return VLC_ERROR;
  const int q2 = 2 * quant;
  const int add = (quant & 1) ? quant : quant - 1;
  auto any = [=](int, int level) {
    int v = 0;
    if (level > 0) {
      v = q2 * level + add;
      if (v > 2047) v = 2047;
    } else if (level < 0) {
      v = q2 * -level + add;
      v = v > 2048 ? -2048 : -v;
    }
    return v;
  };
  // Table levels (magnitudes at most 12 for inter codes) by one lookup for a valid quantizer.
  if (quant >= 1 && quant <= 31) {
    const int16_t* dq = h263_inter_levels[quant] + 32;
    return read_events(bs, block, scan_tables[scan], 0, 0, [=](int, int level) { return int(dq[level]); }, any,
                       stored);
  }
  return read_events(
      bs, block, scan_tables[scan], 0, 0, [=](int, int level) { return q2 * level + (level < 0 ? -add : add); },
      any, stored);
}

int get_inter_block_mpeg(Bitstream* bs, int16_t block[64], int scan, int quant, const uint16_t* inter_matrix,
                         uint64_t* stored) {
  if (scan < 0 || scan > 2) return VLC_ERROR;
  auto dequant = [=](int pos, int level) {
    int v = 0;
    if (level) {
      const int a = level < 0 ? -level : level;
      v = ((2 * a + 1) * int(inter_matrix[pos]) * quant) >> 4;
      if (level < 0) v = v > 2048 ? -2048 : -v;
      else if (v > 2047) v = 2047;
    }
    return v;
  };
  uint64_t mask = 0;
  const int r = read_events(
      bs, block, scan_tables[scan], 0, 0, dequant,
      dequant, &mask);
  if (r < 0) {
    if (stored) *stored = mask;
    return r;
  }
  uint32_t parity = 0;
  for (int i = 0; i < 64; ++i) parity ^= uint32_t(block[i]);
  if (!(parity & 1)) {
    block[63] ^= 1;
    mask |= uint64_t(1) << 63;
  }
  if (stored) *stored = mask;
  return r;
}

namespace {
inline int read_vector(Bitstream* bs, int f_code, Vector* v) {
  if (read_mv(bs, f_code, &v->x) || read_mv(bs, f_code, &v->y)) return VLC_ERROR;
  return 0;
}
}  // namespace

int MBReadHeader(Bitstream* bs, const MBLayerParams& p, Macroblock* mb, int* ac_pred) {
  int mcbpc;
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
  for (int i = 0; i < 4; ++i)
    if (BitstreamGetBit(bs)) {
      mode = i;  // 1 direct, 01 interpolate, 001 backward, 0001 forward
      break;
    }
  if (mode < 0) return VLC_ERROR;
  mb->mode = mode;
  mb->cbp = no_cbp ? 0 : static_cast<int32_t>(BitstreamGetBits(bs, 6));
  if (mode != QUOR_MODE_DIRECT && mb->cbp && BitstreamGetBit(bs))
    mb->quant = clamp_quant(mb->quant + (BitstreamGetBit(bs) ? 2 : -2));
  if (p.interlacing) {
    if (mb->cbp) mb->dct_type = static_cast<int32_t>(BitstreamGetBit(bs));
    if (mode != QUOR_MODE_DIRECT) {
      mb->field_prediction = static_cast<int32_t>(BitstreamGetBit(bs));
      if (mb->field_prediction) {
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
    mb->cbp = (mcbpc >> 4) & 3;
    if (mb->mode == QUOR_MODE_INTRA_Q) *quant = clamp_quant(*quant + dquant_table[BitstreamGetBits(bs, 2)]);
    mb->quant = *quant;
    return *quant < dc_threshold ? read_intra_dcs(bs, info) : 0;
  }
  if (BitstreamShowBits(bs, 17) == kMotionMarker) return kPartitionEnd;
  skip_mcbpc_stuffing(bs, 10);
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
  if (mb->mode >= QUOR_MODE_INTRA) return 0;
  if (p.coding_type == VOP_TYPE_S && mb->mode != QUOR_MODE_INTER4V) mb->mcsel = int32_t(BitstreamGetBit(bs));
  if (mb->mcsel) return 0;
  const int n = mb->mode == QUOR_MODE_INTER4V ? 4 : 1;
  for (int k = 0; k < n; k++)
    if (read_vector(bs, p.fcode, &mb->vector_diffs[k])) return VLC_ERROR;
  return 0;
}

int MBReadPartitionMarker(Bitstream* bs, const MBLayerParams& p) {
  const bool intra_vop = p.coding_type == VOP_TYPE_I;
  return BitstreamGetBits(bs, intra_vop ? 19 : 17) == (intra_vop ? kDcMarker : kMotionMarker) ? 0 : VLC_ERROR;
}

int MBReadPartitionB(Bitstream* bs, const MBLayerParams& p, int dc_threshold, int* quant, Macroblock* mb,
                     DpInfo* info) {
  if (p.coding_type == VOP_TYPE_I) {
    info->ac_pred = int32_t(BitstreamGetBit(bs));
    const int cbpy = get_cbpy(bs, 1);
    if (cbpy < 0) return VLC_ERROR;
    mb->cbp |= cbpy << 2;
    return 0;
  }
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
  return intra && *quant < dc_threshold ? read_intra_dcs(bs, info) : 0;
}

}  // namespace quor
