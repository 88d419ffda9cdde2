// Reversible code table and its writer and readers (forward and backward).
#include "bitstream/rvlc.h"

#include <array>

namespace quor {

// Code (without the sign bit), length, then (last, run, level) in intra and in inter blocks.
// Codes starting with 0 hold three zeros, those starting with 1 two ones, and one more bit
// follows: read from either end they take the same form.
constexpr RvlcEntry rvlc_table[kRvlcCodes] = {
    {0x0006,  3, 0,  0,  1, 0,  0,  1},
    {0x0007,  3, 0,  0,  2, 0,  1,  1},
    {0x0001,  4, 0,  1,  1, 0,  0,  2},
    {0x000a,  4, 0,  0,  3, 0,  2,  1},
    {0x000b,  4, 1,  0,  1, 1,  0,  1},
    {0x0004,  5, 0,  2,  1, 0,  0,  3},
    {0x0005,  5, 0,  3,  1, 0,  3,  1},
    {0x0008,  5, 0,  1,  2, 0,  4,  1},
    {0x0009,  5, 0,  0,  4, 0,  5,  1},
    {0x0012,  5, 1,  1,  1, 1,  1,  1},
    {0x0013,  5, 1,  2,  1, 1,  2,  1},
    {0x000c,  6, 0,  4,  1, 0,  1,  2},
    {0x000d,  6, 0,  5,  1, 0,  6,  1},
    {0x0014,  6, 0,  0,  5, 0,  7,  1},
    {0x0015,  6, 0,  0,  6, 0,  8,  1},
    {0x0018,  6, 1,  3,  1, 1,  3,  1},
    {0x0019,  6, 1,  4,  1, 1,  4,  1},
    {0x0022,  6, 1,  5,  1, 1,  5,  1},
    {0x0023,  6, 1,  6,  1, 1,  6,  1},
    {0x001c,  7, 0,  6,  1, 0,  0,  4},
    {0x001d,  7, 0,  7,  1, 0,  2,  2},
    {0x002c,  7, 0,  2,  2, 0,  9,  1},
    {0x002d,  7, 0,  1,  3, 0, 10,  1},
    {0x0034,  7, 0,  0,  7, 0, 11,  1},
    {0x0035,  7, 1,  7,  1, 1,  7,  1},
    {0x0038,  7, 1,  8,  1, 1,  8,  1},
    {0x0039,  7, 1,  9,  1, 1,  9,  1},
    {0x0042,  7, 1, 10,  1, 1, 10,  1},
    {0x0043,  7, 1, 11,  1, 1, 11,  1},
    {0x003c,  8, 0,  8,  1, 0,  0,  5},
    {0x003d,  8, 0,  9,  1, 0,  0,  6},
    {0x005c,  8, 0,  3,  2, 0,  1,  3},
    {0x005d,  8, 0,  4,  2, 0,  3,  2},
    {0x006c,  8, 0,  1,  4, 0,  4,  2},
    {0x006d,  8, 0,  1,  5, 0, 12,  1},
    {0x0074,  8, 0,  0,  8, 0, 13,  1},
    {0x0075,  8, 0,  0,  9, 0, 14,  1},
    {0x0078,  8, 1,  0,  2, 1,  0,  2},
    {0x0079,  8, 1, 12,  1, 1, 12,  1},
    {0x0082,  8, 1, 13,  1, 1, 13,  1},
    {0x0083,  8, 1, 14,  1, 1, 14,  1},
    {0x007c,  9, 0, 10,  1, 0,  0,  7},
    {0x007d,  9, 0,  5,  2, 0,  1,  4},
    {0x00bc,  9, 0,  2,  3, 0,  2,  3},
    {0x00bd,  9, 0,  3,  3, 0,  5,  2},
    {0x00dc,  9, 0,  1,  6, 0, 15,  1},
    {0x00dd,  9, 0,  0, 10, 0, 16,  1},
    {0x00ec,  9, 0,  0, 11, 0, 17,  1},
    {0x00ed,  9, 1,  1,  2, 1,  1,  2},
    {0x00f4,  9, 1, 15,  1, 1, 15,  1},
    {0x00f5,  9, 1, 16,  1, 1, 16,  1},
    {0x00f8,  9, 1, 17,  1, 1, 17,  1},
    {0x00f9,  9, 1, 18,  1, 1, 18,  1},
    {0x0102,  9, 1, 19,  1, 1, 19,  1},
    {0x0103,  9, 1, 20,  1, 1, 20,  1},
    {0x00fc, 10, 0, 11,  1, 0,  0,  8},
    {0x00fd, 10, 0, 12,  1, 0,  0,  9},
    {0x017c, 10, 0,  6,  2, 0,  1,  5},
    {0x017d, 10, 0,  7,  2, 0,  3,  3},
    {0x01bc, 10, 0,  8,  2, 0,  6,  2},
    {0x01bd, 10, 0,  4,  3, 0,  7,  2},
    {0x01dc, 10, 0,  2,  4, 0,  8,  2},
    {0x01dd, 10, 0,  1,  7, 0,  9,  2},
    {0x01ec, 10, 0,  0, 12, 0, 18,  1},
    {0x01ed, 10, 0,  0, 13, 0, 19,  1},
    {0x01f4, 10, 0,  0, 14, 0, 20,  1},
    {0x01f5, 10, 1, 21,  1, 1, 21,  1},
    {0x01f8, 10, 1, 22,  1, 1, 22,  1},
    {0x01f9, 10, 1, 23,  1, 1, 23,  1},
    {0x0202, 10, 1, 24,  1, 1, 24,  1},
    {0x0203, 10, 1, 25,  1, 1, 25,  1},
    {0x01fc, 11, 0, 13,  1, 0,  0, 10},
    {0x01fd, 11, 0,  9,  2, 0,  0, 11},
    {0x02fc, 11, 0,  5,  3, 0,  1,  6},
    {0x02fd, 11, 0,  6,  3, 0,  2,  4},
    {0x037c, 11, 0,  7,  3, 0,  4,  3},
    {0x037d, 11, 0,  3,  4, 0,  5,  3},
    {0x03bc, 11, 0,  2,  5, 0, 10,  2},
    {0x03bd, 11, 0,  2,  6, 0, 21,  1},
    {0x03dc, 11, 0,  1,  8, 0, 22,  1},
    {0x03dd, 11, 0,  1,  9, 0, 23,  1},
    {0x03ec, 11, 0,  0, 15, 0, 24,  1},
    {0x03ed, 11, 0,  0, 16, 0, 25,  1},
    {0x03f4, 11, 0,  0, 17, 0, 26,  1},
    {0x03f5, 11, 1,  0,  3, 1,  0,  3},
    {0x03f8, 11, 1,  2,  2, 1,  2,  2},
    {0x03f9, 11, 1, 26,  1, 1, 26,  1},
    {0x0402, 11, 1, 27,  1, 1, 27,  1},
    {0x0403, 11, 1, 28,  1, 1, 28,  1},
    {0x03fc, 12, 0, 10,  2, 0,  0, 12},
    {0x03fd, 12, 0,  4,  4, 0,  1,  7},
    {0x05fc, 12, 0,  5,  4, 0,  2,  5},
    {0x05fd, 12, 0,  6,  4, 0,  3,  4},
    {0x06fc, 12, 0,  3,  5, 0,  6,  3},
    {0x06fd, 12, 0,  4,  5, 0,  7,  3},
    {0x077c, 12, 0,  1, 10, 0, 11,  2},
    {0x077d, 12, 0,  0, 18, 0, 27,  1},
    {0x07bc, 12, 0,  0, 19, 0, 28,  1},
    {0x07bd, 12, 0,  0, 22, 0, 29,  1},
    {0x07dc, 12, 1,  1,  3, 1,  1,  3},
    {0x07dd, 12, 1,  3,  2, 1,  3,  2},
    {0x07ec, 12, 1,  4,  2, 1,  4,  2},
    {0x07ed, 12, 1, 29,  1, 1, 29,  1},
    {0x07f4, 12, 1, 30,  1, 1, 30,  1},
    {0x07f5, 12, 1, 31,  1, 1, 31,  1},
    {0x07f8, 12, 1, 32,  1, 1, 32,  1},
    {0x07f9, 12, 1, 33,  1, 1, 33,  1},
    {0x0802, 12, 1, 34,  1, 1, 34,  1},
    {0x0803, 12, 1, 35,  1, 1, 35,  1},
    {0x07fc, 13, 0, 14,  1, 0,  0, 13},
    {0x07fd, 13, 0, 15,  1, 0,  0, 14},
    {0x0bfc, 13, 0, 11,  2, 0,  0, 15},
    {0x0bfd, 13, 0,  8,  3, 0,  0, 16},
    {0x0dfc, 13, 0,  9,  3, 0,  1,  8},
    {0x0dfd, 13, 0,  7,  4, 0,  3,  5},
    {0x0efc, 13, 0,  3,  6, 0,  4,  4},
    {0x0efd, 13, 0,  2,  7, 0,  5,  4},
    {0x0f7c, 13, 0,  2,  8, 0,  8,  3},
    {0x0f7d, 13, 0,  2,  9, 0, 12,  2},
    {0x0fbc, 13, 0,  1, 11, 0, 30,  1},
    {0x0fbd, 13, 0,  0, 20, 0, 31,  1},
    {0x0fdc, 13, 0,  0, 21, 0, 32,  1},
    {0x0fdd, 13, 0,  0, 23, 0, 33,  1},
    {0x0fec, 13, 1,  0,  4, 1,  0,  4},
    {0x0fed, 13, 1,  5,  2, 1,  5,  2},
    {0x0ff4, 13, 1,  6,  2, 1,  6,  2},
    {0x0ff5, 13, 1,  7,  2, 1,  7,  2},
    {0x0ff8, 13, 1,  8,  2, 1,  8,  2},
    {0x0ff9, 13, 1,  9,  2, 1,  9,  2},
    {0x1002, 13, 1, 36,  1, 1, 36,  1},
    {0x1003, 13, 1, 37,  1, 1, 37,  1},
    {0x0ffc, 14, 0, 16,  1, 0,  0, 17},
    {0x0ffd, 14, 0, 17,  1, 0,  0, 18},
    {0x17fc, 14, 0, 18,  1, 0,  1,  9},
    {0x17fd, 14, 0,  8,  4, 0,  1, 10},
    {0x1bfc, 14, 0,  5,  5, 0,  2,  6},
    {0x1bfd, 14, 0,  4,  6, 0,  2,  7},
    {0x1dfc, 14, 0,  5,  6, 0,  3,  6},
    {0x1dfd, 14, 0,  3,  7, 0,  6,  4},
    {0x1efc, 14, 0,  3,  8, 0,  9,  3},
    {0x1efd, 14, 0,  2, 10, 0, 13,  2},
    {0x1f7c, 14, 0,  2, 11, 0, 14,  2},
    {0x1f7d, 14, 0,  1, 12, 0, 15,  2},
    {0x1fbc, 14, 0,  1, 13, 0, 16,  2},
    {0x1fbd, 14, 0,  0, 24, 0, 34,  1},
    {0x1fdc, 14, 0,  0, 25, 0, 35,  1},
    {0x1fdd, 14, 0,  0, 26, 0, 36,  1},
    {0x1fec, 14, 1,  0,  5, 1,  0,  5},
    {0x1fed, 14, 1,  1,  4, 1,  1,  4},
    {0x1ff4, 14, 1, 10,  2, 1, 10,  2},
    {0x1ff5, 14, 1, 11,  2, 1, 11,  2},
    {0x1ff8, 14, 1, 12,  2, 1, 12,  2},
    {0x1ff9, 14, 1, 38,  1, 1, 38,  1},
    {0x2002, 14, 1, 39,  1, 1, 39,  1},
    {0x2003, 14, 1, 40,  1, 1, 40,  1},
    {0x1ffc, 15, 0,  0, 27, 0,  0, 19},
    {0x1ffd, 15, 0,  3,  9, 0,  3,  7},
    {0x2ffc, 15, 0,  6,  5, 0,  4,  5},
    {0x2ffd, 15, 0,  7,  5, 0,  7,  4},
    {0x37fc, 15, 0,  9,  4, 0, 17,  2},
    {0x37fd, 15, 0, 12,  2, 0, 37,  1},
    {0x3bfc, 15, 0, 19,  1, 0, 38,  1},
    {0x3bfd, 15, 1,  1,  5, 1,  1,  5},
    {0x3dfc, 15, 1,  2,  3, 1,  2,  3},
    {0x3dfd, 15, 1, 13,  2, 1, 13,  2},
    {0x3efc, 15, 1, 41,  1, 1, 41,  1},
    {0x3efd, 15, 1, 42,  1, 1, 42,  1},
    {0x3f7c, 15, 1, 43,  1, 1, 43,  1},
    {0x3f7d, 15, 1, 44,  1, 1, 44,  1},
};

namespace {

// Both limits lie above everything in rvlc_table, whose largest run is 44 and largest level 27. An
// event at or past a limit therefore has no code. A new table entry must stay below both limits.
constexpr int kMaxRun = 64, kMaxLevel = 32;

// Both tables store index + 1 so that zero-filled slots mean no code. With 169 codes the largest
// stored value is 169, which fits a byte; more than 255 codes would need a wider type.
struct Lookup {
  // Table index + 1 of (intra, last, run, level); 0: no code (escape).
  uint8_t event[2][2][kMaxRun][kMaxLevel] = {};
  // Table index + 1 by code | 1 << length.
  uint8_t code[1 << 16] = {};
};

// Inverts rvlc_table in both directions: event to entry for the writer, code to entry for the
// readers. It reads nothing but that constant table, so the result is the same whether it is built
// at compile time or at start-up.
constexpr Lookup make_lookup() {
  Lookup l;
  for (int i = 0; i < kRvlcCodes; ++i) {
    const RvlcEntry& e = rvlc_table[i];
    // One code serves two events, so each entry is filed twice under the same number. The third
    // entry, 0x0001, is run 1 level 1 in intra blocks but run 0 level 2 in inter blocks, and both
    // slots receive 3.
    l.event[1][e.intra_last][e.intra_run][e.intra_level] = uint8_t(i + 1);
    l.event[0][e.inter_last][e.inter_run][e.inter_level] = uint8_t(i + 1);
    // The added one bit above the code keeps its length in the index, as leading zeros would
    // otherwise be lost: 0x0006 of 3 bits goes to slot 14, 0x0001 of 4 bits to slot 17. The
    // longest codes have 15 bits, so the index stays below 1 << 16.
    l.code[e.code | (1u << e.len)] = uint8_t(i + 1);
  }
  return l;
}
// clang stops evaluating a constant expression this long: the table may be filled at start-up.
const Lookup kLookup = make_lookup();

// Takes the magnitude of the level, not the signed value, and last as 0 or 1. Only the upper
// bounds are checked here, so run and level must not be negative.
inline const RvlcEntry* find_event(bool intra, int last, int run, int level) {
  if (run >= kMaxRun || level >= kMaxLevel) return nullptr;
  const int i = kLookup.event[intra ? 1 : 0][last][run][level];
  return i ? &rvlc_table[i - 1] : nullptr;
}

}  // namespace

// Writes the table code with the sign as its final bit, or the 30-bit escape. Level must not be 0,
// since both readers return 0 to say that no event was read, and run must fit the escape's 6 bits.
void CodeEventReversible(Bitstream* bs, bool intra, int last, int run, int level) {
  const uint32_t sign = level < 0 ? 1 : 0;
  int a = level < 0 ? -level : level;
  if (const RvlcEntry* e = find_event(intra, last, run, a)) {
    // For level -1, run 0, last 0 the entry is 110, so the four bits 1101 are written.
    BitstreamPutBits(bs, (uint32_t(e->code) << 1) | sign, e->len + 1);
    return;
  }
  // The escape has 11 bits for the level. A larger magnitude would run into the marker bit above
  // it, so it is limited to 2047 and the reader gets that value instead.
  if (a > 2047) a = 2047;
  // Escape: 0000 1 last run(6) 1 level(11) 1 0000 sign.
  BitstreamPutBits(bs, (1u << 7) | (uint32_t(last) << 6) | uint32_t(run), 12);
  // Bit 16 and bit 4 are the markers around the level, and the low four bits stay zero. Level 40
  // gives 65536 + 1280 + 16 = 0x10510. With the 12 bits before and the sign after, this makes
  // kRvlcEscapeTotal.
  BitstreamPutBits(bs, (1u << 16) | (uint32_t(a) << 5) | (1u << 4), 17);
  BitstreamPutBit(bs, sign);
}

namespace {

// Length of the code whose bits come from next(): the form of a code settles it.
template <typename Next>
inline int read_code(Next next, uint32_t* code) {
  // The first bit decides which value is counted: a code ends one bit after its second one, or
  // after its third zero. For 1010 the count is complete at the third bit, and the fourth is the
  // free bit. The escape 0000 has the same form, so it needs no special case here.
  uint32_t c = next();
  const uint32_t first = c;
  int count = 1, len = 1;
  const int need = first ? 2 : 3;
  while (count < need) {
    // Bounds the loop on damaged data, such as a one followed by a long row of zeros. The bits
    // read so far stay consumed.
    if (len >= 16) return -1;
    const uint32_t b = next();
    c = (c << 1) | b;
    ++len;
    if (b == first) ++count;
  }
  c = (c << 1) | next();
  *code = c;
  // The length includes the free bit but not the sign, which the caller still has to read. It can
  // reach 17, beyond the longest table code, so callers check it before using it as an index.
  return len + 1;
}

}  // namespace

// Gives the cost of an event without writing it, and must choose between code and escape just as
// CodeEventReversible does. Intra run 0, last 0 costs 4 bits at level 1 and 30 at level 28, which
// has no code. Limiting the level to 2047 does not change the length.
int rvlc_event_bits(bool intra, int last, int run, int level) {
  const int a = level < 0 ? -level : level;
  if (const RvlcEntry* e = find_event(intra, last, run, a)) return e->len + 1;
  return kRvlcEscapeTotal;
}

// Each event is held back until the next nonzero level or the end of the block, because only then
// is its last flag known. Inter levels 5, 0, 0, -1 in scan order, then zeros, become (last 0, run
// 0, level 5) and (last 1, run 2, level -1). A block without nonzero levels writes nothing, not
// even an end mark.
void CodeCoeffReversible(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan, bool intra) {
  int i = intra ? 1 : 0, run = 0, prev_run = 0, prev_level = 0;
  bool have_prev = false;
  for (; i < 64; ++i) {
    const int level = qcoeff[scan[i]];
    if (!level) {
      ++run;
      continue;
    }
    if (have_prev) CodeEventReversible(bs, intra, 0, prev_run, prev_level);
    prev_run = run;
    prev_level = level;
    have_prev = true;
    run = 0;
  }
  // Zeros after the final nonzero level are counted in run but never written, as the last flag
  // implies them.
  if (have_prev) CodeEventReversible(bs, intra, 1, prev_run, prev_level);
}

int get_coeff_reversible(Bitstream* bs, int* run, int* last, bool intra) {
  uint32_t code = 0;
  const int len = read_code([bs] { return BitstreamGetBit(bs); }, &code);
  if (len < 0) return 0;
  // The escape is no entry of rvlc_table, so it must be recognised before the lookup, which would
  // refuse it.
  if (len == kRvlcEscapeBits && code == kRvlcEscape) {
    const uint32_t head = BitstreamGetBits(bs, 8);  // 1 last run
    const uint32_t tail = BitstreamGetBits(bs, 17);  // 1 level 1 0000
    const uint32_t sign = BitstreamGetBit(bs);
    // The mask keeps the two markers and the four closing zeros and skips the level in bits 5 to
    // 15. A wrong marker shows that the bits are damaged or out of step, so the event is refused.
    if (!(head & 0x80) || (tail & 0x1001F) != 0x10010) return 0;
    *last = int(head >> 6) & 1;
    *run = int(head & 63);
    const int level = int(tail >> 5) & 2047;
    // A zero level cannot be told from the failure result, so it counts as an invalid code.
    if (level == 0) return 0;
    return sign ? -level : level;
  }
  // Adds the same length bit as make_lookup. The length test comes first because 16 or more would
  // index past the table.
  const int i = len <= 15 ? kLookup.code[code | (1u << len)] : 0;
  if (!i) return 0;
  const RvlcEntry& e = rvlc_table[i - 1];
  *last = intra ? e.intra_last : e.inter_last;
  *run = intra ? e.intra_run : e.inter_run;
  const int level = intra ? e.intra_level : e.inter_level;
  return BitstreamGetBit(bs) ? -level : level;
}

int get_coeff_reversible_backward(ReverseBits* rb, int* run, int* last, bool intra) {
  // Read from the end: the sign, then the code from its last bit to its first.
  if (!rb->more(2)) return 0;
  // The sign was written last, so it comes first here. It must be kept until the level is known.
  const uint32_t sign = rb->get();
  // The bit before the sign is the one that follows the counted bits in the forward form, so it is
  // not part of the count below.
  const uint32_t free_bit = rb->get();
  uint32_t core = 0;
  // The code reversed is the free bit followed by the core reversed; reversing back gives the
  // core in stream order, which the form of its first bit ends.
  uint32_t c = rb->get();
  const uint32_t first = c;
  int count = 1, len = 1;
  const int need = first ? 2 : 3;
  while (count < need) {
    if (len >= 15 || !rb->more(1)) return 0;
    const uint32_t b = rb->get();
    // For 0110100 the free bit is 0 and the core arrives as 0, 1, 0, 1, 1, 0. Placing each bit one
    // position higher rebuilds 011010, and appending the free bit gives 0x34 with length 7, the
    // same key the forward reader uses.
    c |= b << len;  // bit k from the end is bit k of the core in stream order
    ++len;
    if (b == first) ++count;
  }
  core = c;
  const uint32_t code = (core << 1) | free_bit;
  const int n = len + 1;
  // The four zeros that close an escape, read after the sign, look just like the four that open
  // it, so one test serves both directions.
  if (n == kRvlcEscapeBits && code == kRvlcEscape) {
    // Backward: 1 level(11) 1 run(6) last 1, then the leading 0000.
    if (!rb->more(25)) return 0;
    if (rb->get() != 1) return 0;
    uint32_t level = 0;
    // Fields were written with their highest bit first, so backward the lowest bit arrives first
    // and bit k goes to position k. The run below is rebuilt the same way.
    for (int k = 0; k < 11; ++k) level |= rb->get() << k;
    if (rb->get() != 1) return 0;
    uint32_t r = 0;
    for (int k = 0; k < 6; ++k) r |= rb->get() << k;
    const uint32_t l = rb->get();
    if (rb->get() != 1) return 0;
    // The opening zeros belong to this event and must be consumed too, so that the next backward
    // read starts at the sign of the event before it.
    for (int k = 0; k < 4; ++k)
      if (rb->get() != 0) return 0;
    if (level == 0) return 0;
    *last = int(l);
    *run = int(r);
    return sign ? -int(level) : int(level);
  }
  // The core can reach 15 bits, making n 16 with the free bit, which is outside the lookup table.
  const int i = n <= 15 ? kLookup.code[code | (1u << n)] : 0;
  if (!i) return 0;
  const RvlcEntry& e = rvlc_table[i - 1];
  *last = intra ? e.intra_last : e.inter_last;
  *run = intra ? e.intra_run : e.inter_run;
  const int level = intra ? e.intra_level : e.inter_level;
  return sign ? -level : level;
}

}  // namespace quor
