/*
 * Tests the macroblock layer mostly by writing codes into a memory buffer, reading them back and
 * comparing values, bit positions and bit counts. The fixture holds one writer and one reader over
 * the same buffer, and a test goes through start_write, its writes, start_read and then its reads,
 * in that order. The first tests check the code tables on which the writer and the readers both
 * rely, the next ones single events, blocks and whole macroblocks. The last ones feed the readers
 * random, truncated and invalid data, where they must stop with an error at a known place.
 */
#include "bitstream/mbcoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bitstream/bitstream.h"
#include "bitstream/cbp.h"
#include "bitstream/mbcoding_tables.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace quor {
namespace {

// Holds the buffer with its writer and reader. The reader points into buf_, so a new start_write
// clears the bytes it was reading: finish with one stream before starting the next.
class MbCoding : public ::testing::Test {
 protected:
  // Runs once per suite, before its first test, and sets up the kernels for the features found on
  // this CPU. MbRoundTrip inherits it.
  static void SetUpTestSuite() { init_kernels(detect_cpu_flags()); }

  void start_write() {
    buf_.assign(1 << 16, 0);
    BitstreamInitWriter(&w_, buf_.data(), buf_.size());
  }
  // Flushes the writer and attaches the reader to what was written.
  size_t start_read() {
    // Kept in bits because the length below is rounded up to whole bytes. Six bits written give
    // bits_ 6 and n 1, and only bits_ can show that a reader stopped at the exact end.
    bits_ = BitstreamWritePos(&w_);
    const size_t n = BitstreamLength(&w_);
    EXPECT_FALSE(w_.overflow);
    BitstreamInit(&r_, buf_.data(), n);
    return n;
  }

  std::vector<uint8_t> buf_;
  Bitstream w_, r_;
  uint64_t bits_ = 0;
};

// ---- code tables --------------------------------------------------------------------------

struct NamedTable {
  std::string name;
  std::vector<VLC> codes;
};

// Joins the tables with the stuffing or escape code that can stand at the same place in the
// stream, since a reader must tell those apart from the ordinary entries too.
std::vector<NamedTable> all_tables() {
  std::vector<NamedTable> t;
  NamedTable mi{"mcbpc intra", {kMcbpcIntraStuffing}};
  // Only rows 3 and 4 are taken, the same two that HeaderCodesRoundTrip writes for intra; the
  // inter table uses rows 0 to 4.
  for (int m = 3; m <= 4; ++m)
    for (int c = 0; c < 4; ++c) mi.codes.push_back(mcbpc_intra_tab[m][c]);
  t.push_back(mi);
  NamedTable mp{"mcbpc inter", {kMcbpcInterStuffing}};
  for (int m = 0; m <= 4; ++m)
    for (int c = 0; c < 4; ++c) mp.codes.push_back(mcbpc_inter_tab[m][c]);
  t.push_back(mp);
  t.push_back({"cbpy", {std::begin(quor_cbpy_tab), std::end(quor_cbpy_tab)}});
  t.push_back({"motion", {std::begin(mb_motion_table), std::end(mb_motion_table)}});
  t.push_back({"dc size lum", {std::begin(dc_size_lum_tab), std::end(dc_size_lum_tab)}});
  t.push_back({"dc size chrom", {std::begin(dc_size_chrom_tab), std::end(dc_size_chrom_tab)}});
  t.push_back({"sprite class", {std::begin(sprite_trajectory_len), std::end(sprite_trajectory_len)}});
  t.push_back({"b mb_type", {std::begin(bvop_mb_type_tab), std::end(bvop_mb_type_tab)}});
  for (int intra = 0; intra < 2; ++intra) {
    NamedTable c{intra ? "tcoef intra" : "tcoef inter", {kCoeffEscape}};
    // The stored codes leave out the sign bit that follows them in the stream, so the prefix test
    // works on the bare codes.
    for (const CoeffCode& e : coeff_tab[intra]) c.codes.push_back({e.code, e.len});
    t.push_back(c);
  }
  return t;
}

TEST_F(MbCoding, EveryCodeTableIsPrefixFree) {
  for (const NamedTable& t : all_tables()) {
    for (size_t i = 0; i < t.codes.size(); ++i) {
      const VLC a = t.codes[i];
      // A code of length 0 would be a prefix of everything, and a code with bits above its length
      // could not match any shifted value below, which would hide a conflict.
      ASSERT_GT(a.len, 0) << t.name;
      ASSERT_LT(a.code, 1u << a.len) << t.name << " entry " << i;
      for (size_t j = 0; j < t.codes.size(); ++j) {
        if (i == j) continue;
        const VLC b = t.codes[j];
        // Only a code at least as long as a can begin with it; the other direction is tested when
        // i and j change places. For a = 1 (one bit) and b = 0011 the shift is 3 and leaves 0, so
        // there is no conflict. Equal lengths shift by 0, which catches duplicates as well.
        if (b.len < a.len) continue;
        EXPECT_NE(b.code >> (b.len - a.len), a.code) << t.name << ": entry " << i << " is a prefix of " << j;
      }
    }
  }
}

TEST_F(MbCoding, TcoefTablesHoldEachEventOnceAndShareOneCodeSet) {
  for (int intra = 0; intra < 2; ++intra) {
    // Indexed by last, run and level, so a second code for the same event is found when its cell
    // is already set.
    bool seen[2][64][64] = {};
    for (const CoeffCode& c : coeff_tab[intra]) {
      ASSERT_LT(c.run, 64);
      ASSERT_GE(c.level, 1);
      EXPECT_FALSE(seen[c.last][c.run][c.level]) << intra << " " << int(c.last) << " " << int(c.run);
      seen[c.last][c.run][c.level] = true;
    }
    // Levels 1..LMAX exist for every run, runs 0..RMAX for every level: the escapes rely on it.
    for (int last = 0; last < 2; ++last)
      for (int run = 0; run < 64; ++run)
        for (int level = 1; level <= max_level[intra][last][run]; ++level)
          EXPECT_TRUE(seen[last][run][level]) << intra << " " << last << " " << run << " " << level;
  }
  // Both tables use the same bit patterns for different events. Each inter code must occur exactly
  // once in the intra table, with the same length.
  for (const CoeffCode& a : coeff_tab[0]) {
    int matches = 0;
    for (const CoeffCode& b : coeff_tab[1]) matches += a.code == b.code && a.len == b.len;
    EXPECT_EQ(matches, 1) << std::hex << a.code << " len " << int(a.len);
  }
}

TEST_F(MbCoding, EscapeLimitsAreTheStandardOnes) {
  // Each row gives the largest level that has a code of its own for the runs from..to; lmax 0
  // means that no level has one. The row {0, 0, 1, 1, 6} says that inter, not last, run 1 has
  // codes up to level 6. For each pair of intra and last the rows cover runs 0 to 63 without a
  // gap.
  struct Run {
    int intra, last, from, to, lmax;
  } runs[] = {
      {0, 0, 0, 0, 12}, {0, 0, 1, 1, 6},  {0, 0, 2, 2, 4},   {0, 0, 3, 6, 3},  {0, 0, 7, 10, 2},
      {0, 0, 11, 26, 1}, {0, 0, 27, 63, 0}, {0, 1, 0, 0, 3},   {0, 1, 1, 1, 2},  {0, 1, 2, 40, 1},
      {0, 1, 41, 63, 0}, {1, 0, 0, 0, 27}, {1, 0, 1, 1, 10},  {1, 0, 2, 2, 5},  {1, 0, 3, 3, 4},
      {1, 0, 4, 7, 3},  {1, 0, 8, 9, 2},  {1, 0, 10, 14, 1}, {1, 0, 15, 63, 0}, {1, 1, 0, 0, 8},
      {1, 1, 1, 1, 3},  {1, 1, 2, 6, 2},  {1, 1, 7, 20, 1},  {1, 1, 21, 63, 0},
  };
  for (const Run& r : runs)
    for (int run = r.from; run <= r.to; ++run)
      EXPECT_EQ(max_level[r.intra][r.last][run], r.lmax) << r.intra << " " << r.last << " run " << run;
  // The same limits seen from the level: rmax is the largest run with a code for it. The two lists
  // must agree: inter, not last, level 2 has rmax 10 here, and above the runs 7 to 10 have lmax 2
  // while run 11 drops to 1.
  struct Level {
    int intra, last, level, rmax;
  } levels[] = {
      {0, 0, 1, 26}, {0, 0, 2, 10}, {0, 0, 3, 6},  {0, 0, 4, 2},  {0, 0, 5, 1},  {0, 0, 6, 1},
      {0, 0, 7, 0},  {0, 0, 12, 0}, {0, 1, 1, 40}, {0, 1, 2, 1},  {0, 1, 3, 0},  {1, 0, 1, 14},
      {1, 0, 2, 9},  {1, 0, 3, 7},  {1, 0, 4, 3},  {1, 0, 5, 2},  {1, 0, 6, 1},  {1, 0, 10, 1},
      {1, 0, 11, 0}, {1, 0, 27, 0}, {1, 1, 1, 20}, {1, 1, 2, 6},  {1, 1, 3, 1},  {1, 1, 4, 0},
      {1, 1, 8, 0},
  };
  for (const Level& l : levels)
    EXPECT_EQ(max_run[l.intra][l.last][l.level], l.rmax) << l.intra << " " << l.last << " level " << l.level;
}

TEST_F(MbCoding, EveryTcoefEntryRoundTripsWithItsLength) {
  for (int intra = 0; intra < 2; ++intra)
    for (const CoeffCode& c : coeff_tab[intra])
      for (int sign = 0; sign < 2; ++sign) {
        // The writer's table holds the code itself.
        const CoeffVLC& e = coeff_VLC[intra][c.last][c.level][c.run];
        ASSERT_EQ(e.code, c.code);
        ASSERT_EQ(e.len, c.len);
        start_write();
        // The sign goes in as the lowest bit, right after the code, 1 for negative. The nine-bit
        // code 000010011 with a positive level becomes 0000100110 in ten bits.
        BitstreamPutBits(&w_, (uint32_t(c.code) << 1) | uint32_t(sign), c.len + 1);
        BitstreamPutBits(&w_, 0xffffffffu, 32);  // anything may follow
        start_read();
        int run = -1, last = -1;
        const int level = get_coeff(&r_, &run, &last, intra);
        EXPECT_EQ(level, sign ? -c.level : c.level) << intra << " " << std::hex << c.code;
        EXPECT_EQ(run, c.run);
        EXPECT_EQ(last, c.last);
        // The ones written after the event must stay unread, so the reader may consume only the
        // code and its sign.
        EXPECT_EQ(BitstreamPos(&r_), uint64_t(c.len + 1));
      }
}

TEST_F(MbCoding, HeaderCodesRoundTrip) {
  for (int m = 3; m <= 4; ++m)
    for (int c = 0; c < 4; ++c) {
      start_write();
      BitstreamPutBits(&w_, mcbpc_intra_tab[m][c].code, mcbpc_intra_tab[m][c].len);
      start_read();
      // The result packs two values: the mode in the low four bits and the chroma pattern from bit
      // 4 up. Mode 4 with pattern 3 gives 4 | 48 = 52.
      EXPECT_EQ(get_mcbpc_intra(&r_), m | c << 4);
      EXPECT_EQ(BitstreamPos(&r_), mcbpc_intra_tab[m][c].len);
    }
  for (int m = 0; m <= 4; ++m)
    for (int c = 0; c < 4; ++c) {
      start_write();
      BitstreamPutBits(&w_, mcbpc_inter_tab[m][c].code, mcbpc_inter_tab[m][c].len);
      start_read();
      EXPECT_EQ(get_mcbpc_inter(&r_), m | c << 4);
      EXPECT_EQ(BitstreamPos(&r_), mcbpc_inter_tab[m][c].len);
    }
  for (int v = 0; v < 16; ++v)
    for (int intra = 0; intra < 2; ++intra) {
      start_write();
      // One table serves both kinds of macroblock. Intra uses the pattern as the index, inter its
      // complement, so inter pattern 15 takes entry 0 and pattern 0 takes entry 15.
      const VLC code = quor_cbpy_tab[intra ? v : 15 - v];
      BitstreamPutBits(&w_, code.code, code.len);
      start_read();
      EXPECT_EQ(get_cbpy(&r_, intra), v);
      EXPECT_EQ(BitstreamPos(&r_), code.len);
    }
  // Every intra DC differential the writer can produce, luminance and chrominance.
  for (int block : {0, 4})
    for (int dc = -255; dc <= 255; ++dc) {
      start_write();
      // Block 0 stands for luminance and block 4 for chrominance. The range matches dcy_tab and
      // dcc_tab, which are indexed by the differential plus 255, so -255 is entry 0 and 255 is
      // entry 510.
      CodeIntraDC(&w_, block, dc);
      start_read();
      int32_t got = 0;
      ASSERT_EQ(get_intra_dc(&r_, block, &got), 0);
      EXPECT_EQ(got, dc);
      EXPECT_EQ(BitstreamPos(&r_), bits_);
    }
  // Sizes 9..12 only come from other encoders: size code, bits, marker.
  for (int block : {0, 5})
    for (int size = 9; size <= 12; ++size)
      for (int32_t dc : {(1 << (size - 1)), -((1 << size) - 1)}) {
        start_write();
        const VLC s = block < 4 ? dc_size_lum_tab[size] : dc_size_chrom_tab[size];
        BitstreamPutBits(&w_, s.code, s.len);
        // Negative values are written as dc + 2^size - 1, which leaves their top bit 0, while
        // positive ones have it set. The two values tried are the smallest positive and the lowest
        // negative of the size: for size 9, 256 is written as 256 and -511 as 0.
        BitstreamPutBits(&w_, dc > 0 ? uint32_t(dc) : uint32_t(dc + (1 << size) - 1), size);
        BitstreamPutBit(&w_, 1);
        start_read();
        int32_t got = 0;
        ASSERT_EQ(get_intra_dc(&r_, block, &got), 0);
        EXPECT_EQ(got, dc) << size;
        EXPECT_EQ(BitstreamPos(&r_), bits_);
      }
  EXPECT_EQ(dcy_tab[255].code, 3u);  // differential 0: size 0 alone
  EXPECT_EQ(dcy_tab[255].len, 3);
  EXPECT_EQ(dcc_tab[255 - 3].code, 0b0100u);  // -3: size 2 (01), bits 00
  EXPECT_EQ(dcc_tab[255 - 3].len, 4);
}

TEST_F(MbCoding, MotionVectorDifferencesRoundTripForEveryFcode) {
  for (int f = 1; f <= 7; ++f) {
    // The scale doubles with each f_code. For f 3, s is 4 and the loop below runs through -128 to
    // 127.
    const int s = 1 << (f - 1);
    start_write();
    uint64_t expect_bits = 0;
    for (int v = -32 * s; v < 32 * s; ++v) {
      CodeVector(&w_, v, f);
      expect_bits += uint64_t(CodeVector_CalcBits(v, f));
    }
    // Values outside the range are wrapped by 64 * s before coding.
    CodeVector(&w_, 32 * s, f);
    // The wrapped range has 64 * s values, so one step past either end comes out at the other.
    // With f_code 2, s is 2: 64 is read back as -64 and -65 as 63.
    CodeVector(&w_, -32 * s - 1, f);
    start_read();
    for (int v = -32 * s; v < 32 * s; ++v) {
      // A start value outside the range of every f_code tested, so a reader that left it untouched
      // would be noticed.
      int32_t d = 12345;
      ASSERT_EQ(get_mv(&r_, f, &d), 0);
      ASSERT_EQ(d, v) << "f_code " << f;
    }
    // This must stand before the two wrapped values are read, since expect_bits does not count
    // them.
    EXPECT_EQ(BitstreamPos(&r_), expect_bits);
    int32_t d;
    ASSERT_EQ(get_mv(&r_, f, &d), 0);
    EXPECT_EQ(d, -32 * s);
    ASSERT_EQ(get_mv(&r_, f, &d), 0);
    EXPECT_EQ(d, 32 * s - 1);
    EXPECT_EQ(wrap_vector_component(32 * s, f), -32 * s);
    EXPECT_EQ(wrap_vector_component(-32 * s - 1, f), 32 * s - 1);
    EXPECT_EQ(wrap_vector_component(32 * s - 1, f), 32 * s - 1);
  }
  // Zero is the single bit 1; with f_code 2, -3 is motion_code -2 (0011) and residual 0.
  start_write();
  CodeVector(&w_, 0, 1);
  CodeVector(&w_, -3, 2);
  start_read();
  // One bit for the zero vector, then four bits of motion code and one of residual for -3: 1 0011
  // 0.
  EXPECT_EQ(bits_, 6u);
  EXPECT_EQ(BitstreamShowBits(&r_, 6), 0b100110u);
}

// ---- coefficient events --------------------------------------------------------------------

// Reads the raw events of one block into levels (scan order positions).
int read_levels(Bitstream* bs, int16_t* levels, const uint16_t* scan, int intra) {
  // Intra blocks start at scan position 1, because their DC is coded apart and is not an event.
  int p = intra ? 1 : 0, last = 0;
  do {
    int run;
    const int level = get_coeff(bs, &run, &last, intra);
    // get_coeff reports an invalid code through a run of 64, a value no real event can have; the
    // level alone would not show it.
    if (run == 64) return -1;
    p += run;
    // Tested before the store, because scan has 64 entries. The increment after the store makes
    // the next run count from the position behind this level, so after a level at 63 even a run of
    // 0 is refused.
    if (p > 63) return -1;
    levels[scan[p++]] = static_cast<int16_t>(level);
  } while (!last);
  return 0;
}

// Writes the single event (last 1, run, level) of a block and returns the bits and the first
// 9 bits after it.
struct Written {
  uint64_t bits;
  // The escape code takes seven bits and up to two more select its form. Shifted right by 2, this
  // leaves the escape alone; shifted by 1, the escape and the first form bit.
  uint32_t head9;
};

// An event without a code of its own has three ways out after the escape. A 0 is followed by the
// code of the level less lmax, and 10 by the code of the run less rmax + 1. After 11 come last,
// run and level in fixed fields, 30 bits in total. The test places events on both sides of the
// points where the writer must change from one form to the next.
TEST_F(MbCoding, EscapeFormsAtTheirLimits) {
  const uint16_t* zz = scan_tables[SCAN_ZIGZAG];
  auto write_event = [&](int intra, int run, int level) {
    int16_t block[64] = {};
    block[zz[run + intra]] = static_cast<int16_t>(level);  // single event: last = 1
    start_write();
    if (intra) CodeCoeffIntra(&w_, block, zz);
    else CodeCoeffInter(&w_, block, zz);
    start_read();
    // Peeked before anything is read, and peeking does not move the reader, so read_levels still
    // starts at the first bit.
    Written wr{bits_, BitstreamShowBits(&r_, 9)};
    int16_t back[64] = {};
    EXPECT_EQ(read_levels(&r_, back, zz, intra), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], block[i]) << "intra " << intra << " run " << run << " level " << level;
    EXPECT_EQ(BitstreamPos(&r_), bits_);
    EXPECT_EQ(uint64_t(intra ? CodeCoeffIntra_CalcBits(block, zz) : CodeCoeffInter_CalcBits(block, zz)), bits_);
    return wr;
  };
  const int last = 1;
  for (int intra = 0; intra < 2; ++intra) {
    // In an intra block position 0 belongs to the DC, so an event of run r lands on r + 1 and the
    // longest run is 62.
    const int max_r = 63 - intra;
    for (int run = 0; run <= max_r; ++run) {
      const int lmax = max_level[intra][last][run];
      for (int sign : {1, -1}) {
        // The largest level in the table is coded directly, one more by the level escape: its
        // remainder of 1 has a code at the same run. For inter run 0, lmax is 3, so level 4
        // becomes escape, 0 and the code of level 1.
        if (lmax) {
          const Written direct = write_event(intra, run, sign * lmax);
          EXPECT_NE(direct.head9 >> 2, kCoeffEscape.code);
          const Written form2 = write_event(intra, run, sign * (lmax + 1));  // escape + 0
          EXPECT_EQ(form2.head9 >> 1, kCoeffEscape.code << 1) << intra << " run " << run;
        } else {
          // No code at this run: a level-1 event takes the run escape when a shorter run fits.
          const Written form3 = write_event(intra, run, sign);
          // The run escape stores the run less rmax + 1, so it works only if that shorter run has
          // a code. For intra, rmax is 20: run 41 leaves 20, which has one, and run 42 leaves 21,
          // which has none and needs the 30-bit form.
          const int r3 = run - max_run[intra][last][1] - 1;
          if (r3 >= 0 && max_level[intra][last][r3] >= 1)
            EXPECT_EQ(form3.head9, (kCoeffEscape.code << 2) | 2) << intra << " run " << run;
          else
            EXPECT_EQ(form3.bits, 30u);
        }
      }
    }
    // At run 0 the run escape cannot apply, and the level escape reaches only twice lmax, which is
    // 16 for intra and 6 for inter. All five levels lie beyond that, and -2048 is the lowest that
    // fits into 12 bits.
    for (int level : {2047, -2047, -2048, 200, 1000})
      EXPECT_EQ(write_event(intra, 0, level).bits, 30u) << level;
  }
  // Inter (last 1, run 63, level 1): escape, 10, then the code of (last 1, run 22, level 1).
  const Written a = write_event(0, 63, 1);
  EXPECT_EQ(a.head9, (kCoeffEscape.code << 2) | 2);
  EXPECT_EQ(a.bits, 7u + 2 + 9 + 1);  // (1, 22, 1) is 0000 1001 1 + sign
  // Inter (last 0, run 0, level 13): escape, 0, then the code of (last 0, run 0, level 1).
  int16_t block[64] = {};
  // The level escape subtracts lmax, which is 12 here, so 13 is sent as the code of level 1. The
  // second coefficient is there so that the first event is not the last one.
  block[0] = 13;
  block[1] = 1;
  start_write();
  CodeCoeffInter(&w_, block, zz);
  start_read();
  EXPECT_EQ(BitstreamGetBits(&r_, 8), uint32_t(kCoeffEscape.code << 1));
  EXPECT_EQ(BitstreamGetBits(&r_, 3), 0b100u);  // 10 and the sign
  // Intra 200 and inter 40 at run 0 take the fixed-length form.
  EXPECT_EQ(write_event(1, 0, 200).bits, 30u);
  EXPECT_EQ(write_event(0, 0, 40).bits, 30u);
  // A level beyond 12 bits is written modulo 4096.
  {
    int16_t b[64] = {};
    b[0] = 2048;
    start_write();
    CodeCoeffInter(&w_, b, zz);
    start_read();
    int run, l;
    // The twelve bits of 2048 are 1000 0000 0000, which read as a signed value is -2048.
    EXPECT_EQ(get_coeff(&r_, &run, &l, 0), -2048);
  }
}

// Random blocks go through the writers, the count functions and the readers under all three scans.
// The densities and level limits are chosen so that runs are long in some cases and levels large
// in others, which mixes direct codes with escapes.
TEST_F(MbCoding, BlocksRoundTripAndBitCountsMatchTheWriter) {
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    int density_percent;
    int max_level;
  } cases[] = {{"sparse small", 10, 3}, {"dense small", 70, 2}, {"sparse large", 8, 2047}, {"medium", 30, 40},
               {"full", 100, 100}};
  for (const Case& c : cases)
    for (int intra = 0; intra < 2; ++intra)
      for (int scan = 0; scan < 3; ++scan)
        for (int iter = 0; iter < 40; ++iter) {
          int16_t block[64] = {};
          for (int i = 0; i < 64; ++i)
            if (int(rng() % 100) < c.density_percent) {
              int v = int(rng() % c.max_level) + 1;
              block[i] = static_cast<int16_t>(rng() & 1 ? -v : v);
            }
          // An empty block would have no event to carry the last flag that ends the reader's loop.
          // As this is the final scan position, the last event also has to land exactly on 63.
          block[scan_tables[scan][63]] = 1;  // every block has an event
          if (intra) block[0] = 0;           // DC is coded apart
          const uint16_t* s = scan_tables[scan];
          start_write();
          if (intra) CodeCoeffIntra(&w_, block, s);
          else CodeCoeffInter(&w_, block, s);
          start_read();
          const int counted = intra ? CodeCoeffIntra_CalcBits(block, s) : CodeCoeffInter_CalcBits(block, s);
          ASSERT_EQ(uint64_t(counted), bits_) << c.name;
          int16_t back[64] = {};
          // Intra levels come back unscaled from get_intra_block, so it can be compared directly.
          // The inter block readers dequantize, so inter blocks are read event by event instead.
          if (intra) {
            ASSERT_EQ(get_intra_block(&r_, back, scan, 1), 0) << c.name;
          }
          else ASSERT_EQ(read_levels(&r_, back, s, 0), 0) << c.name;
          for (int i = 0; i < 64; ++i) ASSERT_EQ(back[i], block[i]) << c.name << " pos " << i;
          ASSERT_EQ(BitstreamPos(&r_), bits_);
        }
  // An intra block whose only AC level is at position 63 counts that one event; none counts 0.
  int16_t only63[64] = {};
  only63[0] = 100;
  only63[63] = 1;
  // The DC of 100 must not count. Run 62 less 21 leaves 41, which has no code, so the event costs
  // 30 bits.
  EXPECT_EQ(CodeCoeffIntra_CalcBits(only63, scan_tables[SCAN_ZIGZAG]), 30);  // run 62: fixed escape
  only63[63] = 0;
  EXPECT_EQ(CodeCoeffIntra_CalcBits(only63, scan_tables[SCAN_ZIGZAG]), 0);
}

TEST_F(MbCoding, InterReadersDequantize) {
  const uint16_t* zz = scan_tables[SCAN_ZIGZAG];
  // The positions are raster positions, not scan positions; the writer applies the zigzag scan to
  // the block.
  auto write = [&](std::initializer_list<std::pair<int, int>> pos_level) {
    int16_t block[64] = {};
    for (auto [p, l] : pos_level) block[p] = static_cast<int16_t>(l);
    start_write();
    CodeCoeffInter(&w_, block, zz);
    start_read();
  };
  // The expected value is 2 * quant * |level| plus quant when quant is odd, or plus quant - 1 when
  // it is even, with the sign put back and the result limited to -2048..2047. Quantizer 4 with
  // level 1 gives 8 + 3 = 11; quantizer 3 with level -2 gives -(12 + 3) = -15.
  struct H263 {
    int quant, level, expect;
  } h263[] = {{3, 1, 9}, {3, -2, -15}, {4, 1, 11}, {4, -1, -11}, {1, 1, 3}, {31, 2047, 2047}, {31, -2047, -2048},
              {2, 500, 2001}};
  for (const H263& c : h263) {
    write({{9, c.level}});
    int16_t out[64] = {};
    ASSERT_EQ(get_inter_block_h263(&r_, out, SCAN_ZIGZAG, c.quant), 0);
    EXPECT_EQ(out[9], c.expect) << c.quant << " " << c.level;
  }
  uint16_t flat16[64];
  // A weight of 16 cancels the shift by 4, so the expected values reduce to (2 * |level| + 1) *
  // quant with the sign of the level.
  for (auto& w : flat16) w = 16;
  struct Mpeg {
    int quant, level, expect0, expect63;
  } mpeg[] = {
      {2, 1, 6, 1},    // (3*2*16)>>4 = 6, even sum: bit 0 of position 63 flips
      {2, -1, -6, 1},  // -6 is even too
      {1, 1, 3, 0},    // odd sum: nothing changes
      {31, 2047, 2047, 0},  // saturated, odd
  };
  for (const Mpeg& c : mpeg) {
    write({{0, c.level}});
    int16_t out[64] = {};
    ASSERT_EQ(get_inter_block_mpeg(&r_, out, SCAN_ZIGZAG, c.quant, flat16), 0);
    EXPECT_EQ(out[0], c.expect0) << c.quant << " " << c.level;
    EXPECT_EQ(out[63], c.expect63) << c.quant << " " << c.level;
  }
  // The weight is the one of the raster position the level lands on.
  uint16_t ramp[64];
  for (int i = 0; i < 64; ++i) ramp[i] = uint16_t(8 + i);
  write({{zz[2], 2}});  // zigzag position 2 is raster 8
  int16_t out[64] = {};
  ASSERT_EQ(get_inter_block_mpeg(&r_, out, SCAN_ZIGZAG, 4, ramp), 0);
  // Raster position 8 has weight 16, so the result is 20. Taking the weight at scan index 2
  // instead would use 10 and give 12.
  EXPECT_EQ(out[8], (5 * 16 * 4) >> 4);
}

// ---- whole macroblocks ---------------------------------------------------------------------

struct MbCase {
  // Becomes the name of the gtest instance, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  int coding_type;  // 0 I, 1 P, 2 B, 3 S
  int mode;
  int cbp;           // -1 random
  int interlaced;
  // Has an effect only together with interlaced.
  int field_prediction;
  int mcsel;
  int ac_pred;  // directions for intra: 0 none, else random 1/2
  // Range codes of the forward and the backward vectors; a value f allows differences from -32 *
  // 2^(f-1) up to one less than the positive limit.
  int fcode, bcode;
  int stuffing;  // MCBPC stuffing codes before the macroblock
};

// Adds the case parameter to the buffers and helpers of MbCoding.
class MbRoundTrip : public MbCoding, public ::testing::WithParamInterface<MbCase> {};

// Builds a random macroblock that fits the case, writes it, and checks the writer's statistics
// against the count functions. It then reads the header, the vector differences and the six blocks
// in stream order and compares them with what went in. The final position check shows that nothing
// was left over or read twice.
TEST_P(MbRoundTrip, ReadsBackExactly) {
  const MbCase& c = GetParam();
  // The seed depends on the case alone, so a failing case repeats the same macroblocks.
  std::mt19937 rng(unsigned(c.mode * 131 + c.coding_type * 7 + c.interlaced + c.fcode));
  for (int iter = 0; iter < 30; ++iter) {
    FrameState frame{};
    frame.coding_type = c.coding_type;
    frame.fcode = c.fcode;
    frame.bcode = c.bcode;
    frame.vol_flags = c.interlaced ? QUOR_VOL_INTERLACED : 0;
    frame.vop_flags = (iter % 3 == 2) ? QUOR_VOP_ALT_SCAN : 0;
    Macroblock mb{};
    mb.mode = c.mode;
    mb.quant = 10;
    // A B-frame macroblock with its own vectors changes the quantizer by -2, 0 or 2.
    const bool own_vectors = c.coding_type == 2 && (c.mode == QUOR_MODE_FORWARD || c.mode == QUOR_MODE_BACKWARD ||
                                                    c.mode == QUOR_MODE_INTERPOLATE);
    if (own_vectors)
      mb.quant_change = 2 * (int(rng() % 3) - 1);
    else if (c.coding_type != 2 && (c.mode == QUOR_MODE_INTER_Q || c.mode == QUOR_MODE_INTRA_Q))
      mb.quant_change = int(rng() % 2 + 1) * (rng() & 1 ? -1 : 1);
    else
      mb.quant_change = 0;
    mb.mcsel = c.mcsel;
    mb.dct_type = int(rng() & 1);
    mb.field_prediction = c.field_prediction;
    mb.top_field_ref = int(rng() & 1);
    mb.bottom_field_ref = int(rng() & 1);
    const bool intra = c.coding_type != 2 && (c.mode == QUOR_MODE_INTRA || c.mode == QUOR_MODE_INTRA_Q);
    // Direct mode codes its difference with f_code 1 whatever the picture uses, so its values must
    // stay within -32..31 even though B_direct has fcode 3.
    const int fc = c.coding_type == 2 && c.mode == QUOR_MODE_DIRECT ? 1 : c.fcode;
    const int range = 32 << (fc - 1);
    for (auto& d : mb.vector_diffs) d = {int(rng() % (2 * range)) - range, int(rng() % (2 * range)) - range};
    // An interpolated macroblock has its backward difference in slot 0 and the forward one in slot
    // 1, so slot 0 needs the range of bcode. In B_interpolate that is -256..255, against -64..63
    // for slot 1.
    if (c.coding_type == 2 && c.mode == QUOR_MODE_INTERPOLATE) {
      const int br = 32 << (c.bcode - 1);
      mb.vector_diffs[0] = {int(rng() % (2 * br)) - br, int(rng() % (2 * br)) - br};
    }
    for (int i = 0; i < 6; ++i) mb.ac_direction[i] = c.ac_pred ? int(rng() % 2) + 1 : 0;

    int16_t q[6 * 64] = {};
    int cbp = c.cbp >= 0 ? c.cbp : int(rng() % 64);
    for (int b = 0; b < 6; ++b) {
      // Limited to -255..255, because the DC tables used for counting below have an entry for just
      // these 511 values.
      if (intra) q[b * 64] = static_cast<int16_t>(int(rng() % 511) - 255);
      // Block 0 is the highest of the six bits and block 5 the lowest, so a pattern of 60 means
      // the four luminance blocks.
      if (!(cbp & (32 >> b))) continue;
      const int n = int(rng() % 12) + 1;
      for (int k = 0; k < n; ++k) {
        // Positions 1 to 63 only, and the values are not zero, so a block whose bit is set really
        // has an AC level even if a later pass overwrites an earlier one. One value in ten may
        // reach 300, which brings in the escapes.
        const int pos = int(rng() % 63) + 1;
        const int v = rng() % 10 == 0 ? int(rng() % 300) + 1 : int(rng() % 4) + 1;
        q[b * 64 + pos] = static_cast<int16_t>(rng() & 1 ? v : -v);
      }
    }
    // Outside intra, position 0 is an ordinary coefficient, so about half of the coded blocks get
    // one there and start with run 0.
    if (!intra)
      for (int b = 0; b < 6; ++b)
        if ((cbp & (32 >> b)) && rng() % 2) q[b * 64] = 5;
    mb.cbp = cbp;

    start_write();
    for (int s = 0; s < c.stuffing; ++s) {
      if (c.coding_type == 0) BitstreamPutBits(&w_, kMcbpcIntraStuffing.code, kMcbpcIntraStuffing.len);
      else BitstreamPutBits(&w_, 1, 10);  // not_coded 0 + stuffing
    }
    FrameState stats{};
    // Taken after the stuffing, so mb_bits covers the macroblock alone.
    const uint64_t header_start = BitstreamWritePos(&w_);
    if (c.coding_type == 2) MBCodingBVOP(&frame, &mb, q, c.fcode, c.bcode, &w_, &stats);
    else MBCoding(&frame, &mb, q, &w_, &stats);
    const uint64_t mb_bits = BitstreamWritePos(&w_) - header_start;
    start_read();

    // Bit counts: vector bits and texture bits as the count functions give them.
    int vec_bits = 0, tex_bits = 0;
    const uint16_t* inter_scan = scan_tables[(frame.vop_flags & QUOR_VOP_ALT_SCAN) ? 2 : 0];
    for (int b = 0; b < 6; ++b) {
      if (intra) {
        // The DC counts as texture and is written for every intra block, even when its pattern bit
        // is clear.
        tex_bits += (b < 4 ? dcy_tab : dcc_tab)[q[b * 64] + 255].len;
        // The alternate scan of the picture overrides the scan chosen by the prediction direction.
        // The reader below has to pick its scan by the same rule.
        const uint16_t* s = scan_tables[(frame.vop_flags & QUOR_VOP_ALT_SCAN) ? 2 : mb.ac_direction[b]];
        if (cbp & (32 >> b)) tex_bits += CodeCoeffIntra_CalcBits(q + b * 64, s);
      } else if (cbp & (32 >> b)) {
        tex_bits += CodeCoeffInter_CalcBits(q + b * 64, inter_scan);
      }
    }
    if (c.coding_type == 2) {
      if (c.mode == QUOR_MODE_DIRECT_SKIPPED) tex_bits = 0;
      if (c.mode == QUOR_MODE_DIRECT)
        vec_bits = CodeVector_CalcBits(mb.vector_diffs[3].x, 1) + CodeVector_CalcBits(mb.vector_diffs[3].y, 1);
      else if (c.mode != QUOR_MODE_DIRECT_SKIPPED) {
        const int f = c.mode == QUOR_MODE_BACKWARD ? c.bcode : c.fcode;
        vec_bits = CodeVector_CalcBits(mb.vector_diffs[0].x, c.mode == QUOR_MODE_INTERPOLATE ? c.bcode : f) +
                   CodeVector_CalcBits(mb.vector_diffs[0].y, c.mode == QUOR_MODE_INTERPOLATE ? c.bcode : f);
        if (c.mode == QUOR_MODE_INTERPOLATE)
          vec_bits += CodeVector_CalcBits(mb.vector_diffs[1].x, c.fcode) + CodeVector_CalcBits(mb.vector_diffs[1].y, c.fcode);
      }
    } else {
      // Read from left to right, the first match decides: four vectors for INTER4V, none for intra
      // or global motion, two for field prediction in an interlaced picture, otherwise one.
      const int nvec = c.mode == QUOR_MODE_INTER4V ? 4 : intra || c.mcsel ? 0 : c.field_prediction && c.interlaced ? 2 : 1;
      for (int k = 0; k < nvec; ++k)
        vec_bits += CodeVector_CalcBits(mb.vector_diffs[k].x, c.fcode) + CodeVector_CalcBits(mb.vector_diffs[k].y, c.fcode);
    }
    EXPECT_EQ(stats.vector_bits, vec_bits) << c.name;
    EXPECT_EQ(stats.texture_bits, tex_bits) << c.name;
    // What remains of mb_bits is header, which neither statistic includes.
    EXPECT_LE(uint64_t(vec_bits + tex_bits), mb_bits);

    MBLayerParams p{c.coding_type, c.fcode, c.bcode, c.interlaced};
    Macroblock got{};
    // The stream carries only a change of the quantizer, so the reader must start from the same
    // value as the writer.
    got.quant = 10;
    int ac_pred = -1;
    const int err = c.coding_type == 2 ? MBReadHeaderBVOP(&r_, p, &got) : MBReadHeader(&r_, p, &got, &ac_pred);
    ASSERT_EQ(err, 0) << c.name;
    ASSERT_EQ(got.mode, c.mode) << c.name;
    // A skipped macroblock ends with its header: there are no vectors, no pattern and no blocks to
    // compare.
    if (c.mode == QUOR_MODE_DIRECT_SKIPPED && c.coding_type == 2) {
      EXPECT_EQ(BitstreamPos(&r_), bits_);
      continue;
    }
    ASSERT_EQ(got.cbp, cbp) << c.name;
    // A B-frame macroblock without residual carries no change.
    const int expect_quant = c.coding_type == 2 && cbp == 0 ? 10 : 10 + mb.quant_change;
    EXPECT_EQ(got.quant, expect_quant) << c.name;
    if (c.coding_type != 2) {
      EXPECT_EQ(got.mcsel, c.mcsel) << c.name;
    }
    if (intra) {
      // The stream has one flag for the whole macroblock. Comparing with block 0 is enough, since
      // the six directions are either all zero or all set.
      EXPECT_EQ(ac_pred, mb.ac_direction[0] != 0) << c.name;
    }
    // The DCT type is sent only when the picture is interlaced and there is something to
    // transform, so in other cases the reader's value says nothing about the writer's.
    if (c.interlaced && (intra || cbp)) {
      EXPECT_EQ(got.dct_type, mb.dct_type) << c.name;
    }
    const bool field = c.interlaced && c.field_prediction;
    if (field) {
      EXPECT_EQ(got.field_prediction, 1);
      EXPECT_EQ(got.top_field_ref, mb.top_field_ref);
      EXPECT_EQ(got.bottom_field_ref, mb.bottom_field_ref);
    }
    // Vector differences in the layout the writer used.
    int slots[4] = {};
    int nslots = 0;
    if (c.coding_type == 2) {
      // Direct mode keeps its single difference in slot 3, apart from the slots of the other
      // modes.
      if (c.mode == QUOR_MODE_DIRECT) slots[nslots++] = 3;
      else if (c.mode == QUOR_MODE_INTERPOLATE) slots[nslots++] = 0, slots[nslots++] = 1;
      else slots[nslots++] = 0;
    } else if (c.mode == QUOR_MODE_INTER4V) {
      for (int k = 0; k < 4; ++k) slots[nslots++] = k;
    } else if (!intra && !c.mcsel) {
      slots[nslots++] = 0;
      if (field) slots[nslots++] = 1;
    }
    for (int k = 0; k < nslots; ++k) {
      const int s = slots[k];
      EXPECT_EQ(got.vector_diffs[s].x, mb.vector_diffs[s].x) << c.name << " slot " << s;
      EXPECT_EQ(got.vector_diffs[s].y, mb.vector_diffs[s].y) << c.name << " slot " << s;
    }
    for (int b = 0; b < 6; ++b) {
      int16_t back[64] = {};
      // DC and AC of a block follow each other directly, so the DC must be read first to bring the
      // reader to the events.
      if (intra) {
        int32_t dc;
        ASSERT_EQ(get_intra_dc(&r_, b, &dc), 0);
        back[0] = static_cast<int16_t>(dc);
        const int scan = (frame.vop_flags & QUOR_VOP_ALT_SCAN) ? 2 : mb.ac_direction[b];
        if (cbp & (32 >> b)) {
          ASSERT_EQ(get_intra_block(&r_, back, scan, 1), 0);
        }
      } else if (cbp & (32 >> b)) {
        ASSERT_EQ(read_levels(&r_, back, inter_scan, 0), 0);
      }
      for (int i = 0; i < 64; ++i)
        if (intra || (cbp & (32 >> b))) {
          ASSERT_EQ(back[i], q[b * 64 + i]) << c.name << " block " << b << " pos " << i;
        }
    }
    EXPECT_EQ(BitstreamPos(&r_), bits_) << c.name;
    EXPECT_FALSE(BitstreamOverread(&r_));
  }
}

// The values follow the field order of MbCase. P_inter_f5_stuffed is a P picture with a random
// pattern, no interlacing, fcode 5, bcode 1 and one stuffing code before each macroblock.
INSTANTIATE_TEST_SUITE_P(
    Modes, MbRoundTrip,
    ::testing::Values(MbCase{"I_intra", 0, QUOR_MODE_INTRA, -1, 0, 0, 0, 0, 1, 1, 0},
                      MbCase{"I_intra_acpred", 0, QUOR_MODE_INTRA, -1, 0, 0, 0, 1, 1, 1, 0},
                      MbCase{"I_intra_q_stuffed", 0, QUOR_MODE_INTRA_Q, -1, 0, 0, 0, 1, 1, 1, 2},
                      MbCase{"I_intra_nocbp", 0, QUOR_MODE_INTRA, 0, 0, 0, 0, 0, 1, 1, 0},
                      MbCase{"I_interlaced", 0, QUOR_MODE_INTRA, -1, 1, 0, 0, 1, 1, 1, 0},
                      MbCase{"P_inter", 1, QUOR_MODE_INTER, -1, 0, 0, 0, 0, 1, 1, 0},
                      MbCase{"P_inter_f5_stuffed", 1, QUOR_MODE_INTER, -1, 0, 0, 0, 0, 5, 1, 1},
                      MbCase{"P_inter_nocbp", 1, QUOR_MODE_INTER, 0, 0, 0, 0, 0, 2, 1, 0},
                      MbCase{"P_inter_q", 1, QUOR_MODE_INTER_Q, 63, 0, 0, 0, 0, 3, 1, 0},
                      MbCase{"P_4mv", 1, QUOR_MODE_INTER4V, -1, 0, 0, 0, 0, 7, 1, 0},
                      MbCase{"P_intra", 1, QUOR_MODE_INTRA, -1, 0, 0, 0, 1, 2, 1, 0},
                      MbCase{"P_intra_q", 1, QUOR_MODE_INTRA_Q, -1, 0, 0, 0, 0, 2, 1, 0},
                      MbCase{"P_field_dct", 1, QUOR_MODE_INTER, -1, 1, 0, 0, 0, 2, 1, 0},
                      MbCase{"P_field_prediction", 1, QUOR_MODE_INTER_Q, -1, 1, 1, 0, 0, 3, 1, 0},
                      MbCase{"P_field_4mv", 1, QUOR_MODE_INTER4V, -1, 1, 0, 0, 0, 1, 1, 0},
                      MbCase{"S_gmc", 3, QUOR_MODE_INTER, -1, 0, 0, 1, 0, 2, 1, 0},
                      MbCase{"S_gmc_q", 3, QUOR_MODE_INTER_Q, -1, 0, 0, 1, 0, 2, 1, 0},
                      MbCase{"S_local", 3, QUOR_MODE_INTER, -1, 0, 0, 0, 0, 2, 1, 0},
                      MbCase{"S_intra", 3, QUOR_MODE_INTRA, -1, 0, 0, 0, 1, 2, 1, 0},
                      MbCase{"B_direct", 2, QUOR_MODE_DIRECT, -1, 0, 0, 0, 0, 3, 2, 0},
                      MbCase{"B_direct_nocbp", 2, QUOR_MODE_DIRECT, 0, 0, 0, 0, 0, 3, 2, 0},
                      MbCase{"B_interpolate", 2, QUOR_MODE_INTERPOLATE, -1, 0, 0, 0, 0, 2, 4, 0},
                      MbCase{"B_backward", 2, QUOR_MODE_BACKWARD, -1, 0, 0, 0, 0, 1, 3, 0},
                      MbCase{"B_forward", 2, QUOR_MODE_FORWARD, -1, 0, 0, 0, 0, 6, 1, 0},
                      MbCase{"B_forward_nocbp", 2, QUOR_MODE_FORWARD, 0, 0, 0, 0, 0, 1, 1, 0},
                      MbCase{"B_interlaced", 2, QUOR_MODE_INTERPOLATE, -1, 1, 0, 0, 0, 2, 2, 0},
                      MbCase{"B_skipped", 2, QUOR_MODE_DIRECT_SKIPPED, 0, 0, 0, 0, 0, 1, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MbCoding, NotCodedMacroblocksAndGreyscale) {
  start_write();
  BitstreamPutBit(&w_, 1);
  BitstreamPutBit(&w_, 1);
  start_read();
  Macroblock mb{};
  int ac;
  ASSERT_EQ(MBReadHeader(&r_, MBLayerParams{1, 1, 1, 0}, &mb, &ac), 0);
  EXPECT_EQ(mb.mode, QUOR_MODE_NOT_CODED);
  // The second 1 bit means the same in an S picture, but the macroblock then counts as global
  // motion and mcsel is set.
  ASSERT_EQ(MBReadHeader(&r_, MBLayerParams{3, 1, 1, 0}, &mb, &ac), 0);
  EXPECT_EQ(mb.mode, QUOR_MODE_NOT_CODED_GMC);
  EXPECT_EQ(mb.mcsel, 1);

  // Greyscale frames code no chroma: cbp and chroma DC are cleared before writing.
  FrameState frame{};
  frame.coding_type = 0;
  frame.vop_flags = QUOR_VOP_LUMA_ONLY;
  Macroblock m{};
  m.mode = QUOR_MODE_INTRA;
  m.cbp = 63;
  int16_t q[6 * 64] = {};
  for (int b = 0; b < 6; ++b) q[b * 64] = 7, q[b * 64 + 1] = 1;
  start_write();
  MBCoding(&frame, &m, q, &w_, nullptr);
  // 63 less the two lowest bits, those of the chroma blocks 4 and 5. The writer changes the
  // caller's macroblock and coefficients, not a copy.
  EXPECT_EQ(m.cbp, 60);
  EXPECT_EQ(q[4 * 64], 0);
  EXPECT_EQ(q[5 * 64], 0);
  start_read();
  Macroblock got{};
  ASSERT_EQ(MBReadHeader(&r_, MBLayerParams{0, 1, 1, 0}, &got, &ac), 0);
  EXPECT_EQ(got.cbp, 60);
}

TEST_F(MbCoding, DquantChangesAreClipped) {
  struct Case {
    int quant, change, expect;
  } cases[] = {{10, -2, 8}, {10, -1, 9}, {10, 1, 11}, {10, 2, 12}, {1, -2, 1}, {2, -2, 1}, {31, 2, 31}, {30, 2, 31}};
  for (const Case& c : cases) {
    FrameState frame{};
    frame.coding_type = 1;
    frame.fcode = 1;
    Macroblock mb{};
    mb.mode = QUOR_MODE_INTER_Q;
    mb.quant_change = c.change;
    int16_t q[6 * 64] = {};
    start_write();
    MBCoding(&frame, &mb, q, &w_, nullptr);
    start_read();
    Macroblock got{};
    // The writer's own quantizer stays 0, so only the change travels in the stream. The reader
    // adds it to this value and limits the result to 1..31: 30 + 2 gives 31 and 1 - 2 gives 1.
    got.quant = c.quant;
    int ac;
    ASSERT_EQ(MBReadHeader(&r_, MBLayerParams{1, 1, 1, 0}, &got, &ac), 0);
    EXPECT_EQ(got.quant, c.expect) << c.quant << " " << c.change;
  }
  // B-VOP dbquant: 0 keeps, 10 lowers by 2, 11 raises by 2.
  for (auto [code, len, expect] : {std::tuple{0u, 1, 10}, std::tuple{2u, 2, 8}, std::tuple{3u, 2, 12}}) {
    start_write();
    BitstreamPutBits(&w_, 0b000001, 6);  // modb 00, mb_type 0001 forward
    // The pattern must not be zero, because a B macroblock without residual carries no quantizer
    // change. The block it announces is not written, as only the header is read.
    BitstreamPutBits(&w_, 1, 6);          // cbpb
    BitstreamPutBits(&w_, code, len);
    // Each component of the difference is the single bit 1.
    BitstreamPutBits(&w_, 0b11, 2);       // zero vector
    start_read();
    Macroblock got{};
    got.quant = 10;
    ASSERT_EQ(MBReadHeaderBVOP(&r_, MBLayerParams{2, 1, 1, 0}, &got), 0);
    EXPECT_EQ(got.mode, QUOR_MODE_FORWARD);
    EXPECT_EQ(got.quant, expect);
    EXPECT_EQ(BitstreamPos(&r_), bits_);
  }
}

TEST_F(MbCoding, BFieldPredictionReadsTheReferenceBitsOfEachDirection) {
  // Interpolated, field prediction: two forward and two backward reference bits, then the
  // forward top and bottom differences, then the backward ones.
  start_write();
  BitstreamPutBits(&w_, 0b0101, 4);  // modb 0, cbp zero 1, mb_type 01
  BitstreamPutBit(&w_, 1);           // field_prediction
  BitstreamPutBits(&w_, 0b1001, 4);  // forward top 1, bottom 0; backward top 0, bottom 1
  // Pairs of x and y in stream order: forward top, forward bottom, backward top, backward bottom.
  // The values differ so that a swapped slot or component shows.
  const int diffs[8] = {1, -1, 2, -2, 3, -3, 4, -4};
  for (int d : diffs) CodeVector(&w_, d, 2);
  start_read();
  Macroblock got{};
  ASSERT_EQ(MBReadHeaderBVOP(&r_, MBLayerParams{2, 2, 2, 1}, &got), 0);
  EXPECT_EQ(got.mode, QUOR_MODE_INTERPOLATE);
  EXPECT_EQ(got.field_prediction, 1);
  EXPECT_EQ(got.top_field_ref, 1);
  EXPECT_EQ(got.bottom_field_ref, 0);
  // Forward differences land in the odd slots and backward ones in the even slots, with the top
  // field in 0 and 1 and the bottom field in 2 and 3.
  EXPECT_EQ(got.vector_diffs[1].x, 1);  // forward top
  EXPECT_EQ(got.vector_diffs[3].y, -2);  // forward bottom
  EXPECT_EQ(got.vector_diffs[0].x, 3);  // backward top
  EXPECT_EQ(got.vector_diffs[2].y, -4);  // backward bottom
  EXPECT_EQ(BitstreamPos(&r_), bits_);
}

// ---- resync marker and sprite trajectory ----------------------------------------------------

TEST_F(MbCoding, ResyncMarkerNeedsStuffingAndTheExactZeroRun) {
  // The lead covers each bit position twice, in the first and in the second byte. The extra value
  // lengthens the zero run that the marker needs, from 16 to 22.
  for (int lead = 0; lead < 16; ++lead)
    for (int extra = 0; extra <= 6; ++extra) {
      struct Variant {
        bool good_stuffing;
        int zeros;
        bool expect;
      } variants[] = {{true, 16 + extra, true}, {false, 16 + extra, false}, {true, 15 + extra, false}};
      for (const Variant& v : variants) {
        start_write();
        BitstreamPutBits(&w_, 0x5a5a, lead);
        // The stuffing fills up to the next byte boundary and takes a whole byte when the position
        // is already aligned: lead 5 gives 3 bits, lead 8 gives 8.
        const int k = 8 - (lead & 7);
        // Flipping the last bit spoils the stuffing while its length, and so the place of the
        // zeros, stays the same.
        BitstreamPutBits(&w_, v.good_stuffing ? stuffing_codes[k - 1] : stuffing_codes[k - 1] ^ 1u, k);
        BitstreamPutBits(&w_, 0, v.zeros);
        BitstreamPutBit(&w_, 1);
        BitstreamPutBits(&w_, 0xffff, 16);
        start_read();
        BitstreamSkip(&r_, lead);
        EXPECT_EQ(check_resync_marker(&r_, extra), v.expect ? 1 : 0) << lead << " " << extra << " " << v.zeros;
        // The check only looks ahead; the position must not move whether it finds a marker or not.
        EXPECT_EQ(BitstreamPos(&r_), uint64_t(lead));
      }
    }
}

// ---- bad input ---------------------------------------------------------------------------

// Reads macroblocks of one picture the way a decoder loop would; returns the number read
// before the first error (or max_mbs).
int read_picture(Bitstream* bs, const MBLayerParams& p, int max_mbs) {
  for (int i = 0; i < max_mbs; ++i) {
    Macroblock mb{};
    mb.quant = 5;
    int ac = 0;
    const int err = p.coding_type == 2 ? MBReadHeaderBVOP(bs, p, &mb) : MBReadHeader(bs, p, &mb, &ac);
    if (err) return i;
    // These macroblocks consist of their header alone, so there are no blocks to read.
    if (mb.mode == QUOR_MODE_NOT_CODED || mb.mode == QUOR_MODE_NOT_CODED_GMC) continue;
    const bool intra = p.coding_type != 2 && (mb.mode == QUOR_MODE_INTRA || mb.mode == QUOR_MODE_INTRA_Q);
    for (int b = 0; b < 6; ++b) {
      int16_t block[64] = {};
      int e = 0;
      if (intra) {
        int32_t dc;
        e = get_intra_dc(bs, b, &dc);
        // The block number picks the scan, so one macroblock goes through all three.
        if (!e && (mb.cbp & (32 >> b))) e = get_intra_block(bs, block, b % 3, 1);
      } else if (mb.cbp & (32 >> b)) {
        // Odd and even blocks use different readers, so both dequantizers meet the same kind of
        // bad data. The scan table only stands in as 64 weights; the values that come out are not
        // looked at.
        e = (b & 1) ? get_inter_block_h263(bs, block, b % 3, mb.quant)
                    : get_inter_block_mpeg(bs, block, b % 3, mb.quant, scan_tables[0]);
      }
      if (e) return i;
    }
    // Past the end the reader delivers zeros, so a macroblock can seem complete although part of
    // it was missing. This turns that into an error.
    if (BitstreamOverread(bs)) return i;
  }
  return max_mbs;
}

TEST_F(MbCoding, RandomBytesEndWithAnErrorOrInBounds) {
  std::mt19937 rng(99);
  int errors = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const size_t n = rng() % 48;
    std::vector<uint8_t> data(n);  // exactly sized, so the sanitizer sees any overrun
    // At least a quarter of the bytes are zero, which gives long zero runs that random bytes alone
    // would seldom contain.
    for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const MBLayerParams p{int(iter % 4), int(rng() % 7) + 1, int(rng() % 7) + 1, int(iter / 4 % 2)};
    Bitstream bs;
    BitstreamInit(&bs, data.empty() ? nullptr : data.data(), n);
    // The largest input is 47 bytes, or 376 bits. Even if every macroblock took a single bit, 400
    // of them could not fit, so each case has to end early.
    const int got = read_picture(&bs, p, 400);
    errors += got < 400;
  }
  EXPECT_EQ(errors, 3000);  // the zeros past the end never form a picture
  // Zeros alone are no code of any table.
  Bitstream z;
  BitstreamInit(&z, nullptr, 0);
  int32_t v;
  int run, last;
  EXPECT_EQ(get_mv(&z, 1, &v), VLC_ERROR);
  EXPECT_EQ(get_mcbpc_intra(&z), VLC_ERROR);
  EXPECT_EQ(get_mcbpc_inter(&z), VLC_ERROR);
  EXPECT_EQ(get_cbpy(&z, 1), VLC_ERROR);
  EXPECT_EQ(get_dc_size_lum(&z), VLC_ERROR);
  EXPECT_EQ(get_dc_size_chrom(&z), VLC_ERROR);
  // Here the error shows only in run; the returned level is 0.
  EXPECT_EQ(get_coeff(&z, &run, &last, 0), 0);
  EXPECT_EQ(run, 64);
  int16_t block[64];
  EXPECT_EQ(get_intra_block(&z, block, 0, 1), VLC_ERROR);
  EXPECT_EQ(get_intra_block(&z, block, 3, 1), VLC_ERROR);  // no such scan
}

// Every 13-bit pattern: the size readers take the code of the table that starts it, with its
// length, or give VLC_ERROR (consuming nothing) when none does.
TEST_F(MbCoding, DcSizeReadersFollowTheTablesForEveryPrefix) {
  for (int chroma = 0; chroma < 2; ++chroma)
    for (uint32_t bits = 0; bits < (1u << 13); ++bits) {
      const VLC* tab = chroma ? dc_size_chrom_tab : dc_size_lum_tab;
      // The table is free of prefixes, so at most one size matches. Without a match want_len stays
      // 0, which is how the test demands that nothing is consumed.
      int want = VLC_ERROR, want_len = 0;
      for (int size = 0; size < 13; ++size)
        if ((bits >> (13 - tab[size].len)) == tab[size].code) want = size, want_len = tab[size].len;
      // Puts the 13 bits at the very start of the stream: the upper eight fill the first byte and
      // the lower five the top of the second. The pattern 1 gives the bytes 0 and 8.
      const uint8_t data[4] = {uint8_t(bits >> 5), uint8_t(bits << 3), 0xff, 0xff};
      Bitstream bs;
      BitstreamInit(&bs, data, sizeof data);
      const int got = chroma ? get_dc_size_chrom(&bs) : get_dc_size_lum(&bs);
      ASSERT_EQ(got, want) << (chroma ? "chroma " : "luma ") << bits;
      ASSERT_EQ(BitstreamPos(&bs), uint64_t(want_len)) << (chroma ? "chroma " : "luma ") << bits;
    }
}

TEST_F(MbCoding, EventsPastTheBlockEndAreErrors) {
  // Two level-1 events of run 40: the second would land beyond position 63.
  start_write();
  for (int k = 0; k < 2; ++k) {
    // Escape and 11, then last and run in seven bits, then a marker, twelve bits of level and
    // another marker. The first event lands on position 40; the second starts at 41 and would
    // reach 81.
    BitstreamPutBits(&w_, (kCoeffEscape.code << 2) | 3, 9);
    BitstreamPutBits(&w_, (uint32_t(k) << 6) | 40, 7);
    BitstreamPutBits(&w_, (1u << 13) | (1u << 1) | 1u, 14);
  }
  start_read();
  int16_t block[64] = {};
  EXPECT_EQ(get_inter_block_h263(&r_, block, 0, 4), VLC_ERROR);
  // A nested escape is no code.
  start_write();
  BitstreamPutBits(&w_, kCoeffEscape.code << 1, 8);
  // After the escape and a 0 the reader expects an ordinary code of the table, and the escape is
  // not one.
  BitstreamPutBits(&w_, kCoeffEscape.code, 7);
  BitstreamPutBits(&w_, 0xfff, 12);
  start_read();
  int run, last;
  get_coeff(&r_, &run, &last, 1);
  EXPECT_EQ(run, 64);
}

// The block readers take up to two table events per peek; event by event through get_coeff
// they must store the same values at the same places and stop at the same bit, also when a
// run leaves the block, a code is invalid or the input ends inside the block.
TEST_F(MbCoding, BlockReadersMatchEventByEventReading) {
  // Here first is the scan position where the events begin. For inter readers a quant of 0 means
  // that the quantizer changes from case to case.
  struct Reader {
    const char* name;
    int intra, first, scan, quant;
  } readers[] = {{"intra from 0", 1, 0, SCAN_ZIGZAG, 0},   {"intra from 1", 1, 1, SCAN_ALT_HORIZONTAL, 0},
                 {"intra alt vertical", 1, 1, SCAN_ALT_VERTICAL, 0}, {"inter q1", 0, 0, SCAN_ZIGZAG, 1},
                 {"inter q4", 0, 0, SCAN_ALT_VERTICAL, 4},  {"inter q31", 0, 0, SCAN_ZIGZAG, 31},
                 {"inter, every quantizer in turn", 0, 0, SCAN_ALT_HORIZONTAL, 0}};
  // A separate model of the inter dequantization. Level 0 has to stay 0, since the fixed-length
  // form can carry it and the formula would otherwise add the odd or even offset.
  auto dequant = [](int level, int quant) {
    if (!level) return 0;
    const int v = 2 * quant * (level < 0 ? -level : level) + ((quant & 1) ? quant : quant - 1);
    return level > 0 ? (v > 2047 ? 2047 : v) : (v > 2048 ? -2048 : -v);
  };
  std::mt19937 rng(18);
  int endings[3] = {};  // complete blocks, errors inside the data, input ended
  for (int iter = 0; iter < 7000; ++iter) {
    const Reader& rd = readers[iter % 7];
    // Moves on after each round of the seven readers, so the last reader goes through 1 to 31
    // again and again.
    const int quant = rd.intra || rd.quant ? rd.quant : 1 + (iter / 7) % 31;
    // Mostly short codes: bits with a one more often than a zero give short events and pairs.
    const size_t n = 1 + rng() % 40;
    std::vector<uint8_t> data(n);
    // Mostly ones, some cases with more zeros: escapes and invalid codes.
    const int ones = (iter % 5 ? 50 : 25) + int(rng() % 40);
    for (auto& b : data) {
      int v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 1) | (int(rng() % 100) < ones);
      b = static_cast<uint8_t>(v);
    }
    const size_t skip = rng() % 8;
    // Three readers over the same bytes: fast also collects the positions, plain does not, and
    // slow goes through get_coeff to give the expected result.
    Bitstream fast, plain, slow;
    BitstreamInit(&fast, data.data(), n);
    BitstreamInit(&plain, data.data(), n);
    BitstreamInit(&slow, data.data(), n);
    BitstreamSkip(&fast, int(skip));
    BitstreamSkip(&plain, int(skip));
    BitstreamSkip(&slow, int(skip));

    int16_t got[64] = {};
    uint64_t got_mask = 0;
    const int r = rd.intra ? get_intra_block(&fast, got, rd.scan, rd.first, &got_mask)
                           : get_inter_block_h263(&fast, got, rd.scan, quant, &got_mask);
    // The decoder's calls gather no positions: a loop of their own.
    int16_t got_plain[64] = {};
    const int r_plain = rd.intra ? get_intra_block(&plain, got_plain, rd.scan, rd.first)
                                 : get_inter_block_h263(&plain, got_plain, rd.scan, quant);

    int16_t want[64] = {};
    uint64_t want_mask = 0;
    // Starts as the error, so leaving the loop by an invalid code or an overlong run needs no
    // assignment. Values stored before the error stay in want, and the block readers must have
    // stored the same ones.
    int want_r = VLC_ERROR;
    for (int p = rd.first;;) {
      int run, last;
      const int level = get_coeff(&slow, &run, &last, rd.intra);
      if (run == 64) break;
      p += run;
      if (p > 63) break;
      const int pos = scan_tables[rd.scan][p++];
      want[pos] = static_cast<int16_t>(rd.intra ? level : dequant(level, quant));
      // The bit is that of the raster position, and it is set even when the stored value is 0.
      want_mask |= uint64_t(1) << pos;
      if (last) {
        // A last event that was completed by the zeros past the end does not count as a block.
        want_r = BitstreamOverread(&slow) ? VLC_ERROR : 0;
        break;
      }
    }
    SCOPED_TRACE(std::string(rd.name) + " case " + std::to_string(iter) + " quantizer " + std::to_string(quant));
    ASSERT_EQ(r, want_r);
    // The position must agree after errors as well, not only after complete blocks.
    ASSERT_EQ(BitstreamPos(&fast), BitstreamPos(&slow));
    ASSERT_EQ(got_mask, want_mask);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], want[i]) << "position " << i;
    ASSERT_EQ(r_plain, want_r);
    ASSERT_EQ(BitstreamPos(&plain), BitstreamPos(&slow));
    // The reader's cache holds at least 32 bits afterwards: what follows the block is intact.
    ASSERT_EQ(BitstreamShowBits(&fast, 32), BitstreamShowBits(&slow, 32));
    ASSERT_EQ(BitstreamShowBits(&plain, 32), BitstreamShowBits(&slow, 32));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(got_plain[i], want[i]) << "position " << i << " (no positions asked)";
    endings[r == 0 ? 0 : BitstreamOverread(&slow) ? 2 : 1]++;
  }
  // Every way a block ends came up many times.
  for (int e : endings) EXPECT_GT(e, 100) << endings[0] << " " << endings[1] << " " << endings[2];
}

TEST_F(MbCoding, TruncatedMacroblocksAreErrors) {
  std::mt19937 rng(5);
  for (int type : {0, 1, 2}) {
    FrameState frame{};
    frame.coding_type = type;
    frame.fcode = 2;
    frame.bcode = 2;
    start_write();
    const int count = 6;
    for (int i = 0; i < count; ++i) {
      Macroblock mb{};
      mb.mode = type == 0 ? int32_t(QUOR_MODE_INTRA) : type == 1 ? int32_t(QUOR_MODE_INTER4V) : int32_t(QUOR_MODE_INTERPOLATE);
      // The differences lie in -30..29, well inside the -64..63 that f_code 2 allows, so none is
      // wrapped.
      for (auto& d : mb.vector_diffs) d = {int(rng() % 60) - 30, int(rng() % 60) - 30};
      int16_t q[6 * 64] = {};
      for (int b = 0; b < 6; ++b) {
        q[b * 64] = static_cast<int16_t>(rng() % 100);
        // Gives each block one AC level that is not zero, so calc_cbp marks all six blocks as
        // coded.
        q[b * 64 + 1 + rng() % 63] = static_cast<int16_t>(rng() % 50 + 1);
      }
      mb.cbp = static_cast<int32_t>(calc_cbp(q));
      if (type == 2) MBCodingBVOP(&frame, &mb, q, 2, 2, &w_, nullptr);
      else MBCoding(&frame, &mb, q, &w_, nullptr);
    }
    const size_t full = start_read();
    const std::vector<uint8_t> whole(buf_.begin(), buf_.begin() + long(full));
    const MBLayerParams p{type, 2, 2, 0};
    {
      // The uncut stream must give all six macroblocks; otherwise the failures expected below
      // would prove nothing about the cuts.
      Bitstream bs;
      BitstreamInit(&bs, whole.data(), whole.size());
      ASSERT_EQ(read_picture(&bs, p, count), count) << type;
    }
    // Tries each shorter length in bytes, down to none. Even the loss of the last byte takes away
    // at least one bit of the final macroblock, so the count must stay below six.
    for (size_t cut = 0; cut < full; ++cut) {
      std::vector<uint8_t> part(whole.begin(), whole.begin() + long(cut));
      Bitstream bs;
      BitstreamInit(&bs, part.empty() ? nullptr : part.data(), cut);
      EXPECT_LT(read_picture(&bs, p, count), count) << "type " << type << " cut at " << cut << " of " << full;
    }
  }
}

}  // namespace
}  // namespace quor
