/*
 * Tests of the stream header writer and reader: VOL, VOP, user data, group of VOP and video packet
 * headers. Most tests fill a parameter struct, write it through a Writer, hand the bytes to a
 * Reader and compare the parsed fields with what went in. Headers our writer cannot produce are
 * put together bit by bit, so that unsupported, damaged and optional fields reach the parser too.
 * A StreamHeaders value carries state from one read call to the next, so the order of reads within
 * a test matters, and refused headers must leave that state as it was. The last groups use shared
 * sample streams and an external decoder, and need those files to be present.
 */
#include "bitstream/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bitstream/vlc_codes.h"
#include "test_paths.h"

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;

// A writer over a generous buffer; finish() returns exactly the bytes written.
struct Writer {
  // The largest user is the trajectory range test: some 32769 codes of at most 26 bits take about
  // 107 KB, well inside these 256 KB.
  Bytes buf = Bytes(1 << 18);
  Bitstream bs;
  // The bitstream is set up over the storage of buf, so buf must not be resized while bs is in
  // use.
  Writer() { BitstreamInitWriter(&bs, buf.data(), buf.size()); }
  void put(uint32_t v, int n) { BitstreamPutBits(&bs, v, n); }
  // The length counts a partly filled last byte as a whole one. The overflow check sits here so
  // that every test that takes its bytes from this method also learns whether the buffer was too
  // small.
  Bytes finish() {
    Bytes out(buf.begin(), buf.begin() + long(BitstreamLength(&bs)));
    EXPECT_FALSE(bs.overflow);
    return out;
  }
};

// Reads one result from bytes held in an exactly sized heap block (ASan sees any overread).
struct Reader {
  Bytes data;
  Bitstream bs;
  // The stream is opened over the member, after the move, since the parameter no longer owns the
  // bytes. The member is declared before bs and lives as long, which keeps the input valid for all
  // later reads.
  explicit Reader(Bytes d) : data(std::move(d)) { BitstreamInit(&bs, data.data(), data.size()); }
};

// A width and height of 0 leave the picture size open, so the first VOL sets it; nonzero values
// fix it and a VOL of another size is refused. The last argument selects the assumption about who
// wrote the stream, which decides the encoder build reported when no user data names one.
StreamHeaders fresh(int w = 0, int h = 0, bool ours = true) {
  StreamHeaders s;
  StreamHeadersInit(&s, w, h, ours);
  return s;
}

// Matrices in natural order: a ramp and the inter matrix of the conformance stream.
Bytes ramp_matrix(int base) {
  Bytes m(64);
  // Each entry is base + row + column, so base 8 runs from 8 to 22. No entry is zero, and the
  // bottom right value occurs once, which means that the matrix writer has no final run to trim.
  for (int i = 0; i < 64; ++i) m[size_t(i)] = uint8_t(base + (i >> 3) + (i & 7));
  return m;
}

VolWriteParams base_vol() {
  // The braces zero all other members: no tools, no custom matrices, no B-frames. With 25 ticks
  // per second and one tick per frame this is 25 frames per second, and tests change only what
  // they are about.
  VolWriteParams p{};
  p.width = 176;
  p.height = 144;
  p.time_resolution = 25;
  p.frame_duration = 1;
  p.aspect_ratio_info = 1;
  p.slice_count = 1;
  return p;
}

// ---- tables -------------------------------------------------------------------------------

TEST(Headers, ScanTablesArePermutationsAndAlternateScansAreTransposes) {
  for (int s = 0; s < 3; ++s) {
    // Counting how often each position occurs and finding 64 counts of exactly one proves a
    // permutation: a repeated position would leave another one at zero.
    std::vector<int> seen(64, 0);
    for (int i = 0; i < 64; ++i) seen[scan_tables[s][i]]++;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 64) << "scan " << s;
  }
  for (int i = 0; i < 64; ++i) {
    const int v = scan_tables[2][i];
    // Row and column swap places: position 10 is row 1, column 2, and its transpose is 2 * 8 + 1 =
    // 17.
    EXPECT_EQ(scan_tables[1][i], (v & 7) * 8 + (v >> 3)) << i;
  }
  // Zigzag walks anti-diagonals: the row+column sum never decreases.
  for (int i = 1; i < 64; ++i) {
    const int a = scan_tables[0][i - 1], b = scan_tables[0][i];
    EXPECT_LE((a >> 3) + (a & 7), (b >> 3) + (b & 7)) << i;
  }
  // The first step goes right and the second lands on row 1, column 0. This fixes the direction,
  // which the diagonal check above would accept either way round.
  EXPECT_EQ(scan_tables[0][2], 8);
  EXPECT_EQ(scan_tables[0][63], 63);
}

TEST(Headers, TimeIncrementBits) {
  // The field must hold ticks 0 .. res - 1 and has at least one bit. So 32768 needs 15 bits, as
  // 32767 is its largest tick, while 65535 needs 16, and a resolution of 1 still takes one bit.
  const struct { int res, bits; } cases[] = {{1, 1}, {2, 1}, {3, 2}, {25, 5}, {30000, 15}, {32768, 15}, {65535, 16}};
  for (auto c : cases) {
    VolWriteParams p = base_vol();
    p.time_resolution = c.res;
    p.frame_duration = 1;
    Writer w;
    ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
    Reader r(w.finish());
    StreamHeaders h = fresh();
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.time_increment_resolution, c.res);
    EXPECT_EQ(h.time_increment_bits, c.bits) << c.res;
  }
}

// ---- matrices -----------------------------------------------------------------------------

TEST(Headers, MatrixSyntaxTrimsTheFinalRun) {
  {  // 64 equal values: one byte and the terminating zero
    Bytes m(64, 16);
    Writer w;
    bs_put_matrix(&w.bs, m.data());
    Bytes out = w.finish();
    // In the syntax a zero ends the list and the last value sent fills the rest, so a flat matrix
    // shrinks to its first value and the terminator.
    EXPECT_EQ(out, (Bytes{16, 0}));
    Reader r(out);
    uint8_t back[64];
    ASSERT_TRUE(bs_get_matrix(&r.bs, back));
    EXPECT_EQ(Bytes(back, back + 64), m);
  }
  {  // last two zigzag entries differ: 64 bytes, no zero
    Bytes m = ramp_matrix(8);
    // With all 64 values sent there is no room for a terminator: the reader has to stop by count
    // and must not expect a zero.
    m[63] = 99;
    Writer w;
    bs_put_matrix(&w.bs, m.data());
    Bytes out = w.finish();
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0);
    EXPECT_EQ(out[2], m[8]);  // third zigzag position is row 1, column 0
    Reader r(out);
    uint8_t back[64];
    ASSERT_TRUE(bs_get_matrix(&r.bs, back));
    EXPECT_EQ(Bytes(back, back + 64), m);
  }
  {  // a run in the middle is kept; only the final run is trimmed
    Bytes m(64, 40);
    // The first ten zigzag positions get 10 .. 19 and the other 54 stay 40. Only one of those 40s
    // has to be sent, which gives 10 + 1 + 1 = 12 bytes.
    for (int i = 0; i < 10; ++i) m[scan_tables[0][i]] = uint8_t(10 + i);
    Writer w;
    bs_put_matrix(&w.bs, m.data());
    Bytes out = w.finish();
    EXPECT_EQ(out.size(), 12u);  // 10 values, the first 40, the zero
    Reader r(out);
    uint8_t back[64];
    ASSERT_TRUE(bs_get_matrix(&r.bs, back));
    EXPECT_EQ(Bytes(back, back + 64), m);
  }
  {  // a zero first value leaves nothing usable
    Reader r(Bytes{0, 1, 2, 3});
    uint8_t back[64];
    EXPECT_FALSE(bs_get_matrix(&r.bs, back));
    // Only the terminating byte is consumed, so the caller can go on with the header right behind
    // it.
    EXPECT_EQ(BitstreamPos(&r.bs), 8u);
  }
}

// ---- VOL round trips ----------------------------------------------------------------------

struct VolCase {
  const char* name;
  // A duration of 0 means variable timing. The tool flags that follow are handed to the writer
  // nearly unchanged, and slices above 1 ask for resync markers.
  int width, height, res, duration;
  int interlaced, qpel, gmc, mpeg, custom_intra, custom_inter, bframes, slices;
  // The pixel aspect width and height matter only when the aspect code is 15, the extended form.
  int aspect, par_w, par_h;
  int divx, packed, static_bias;
};

// Each row turns on one tool or a telling combination. "all tools" sets everything at once, so a
// field of wrong length shifts all later ones, and "packed without b" checks that packing is not
// signalled without B-frames.
const VolCase vol_cases[] = {
    {"simple", 176, 144, 25, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    {"interlaced", 720, 576, 25, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0},
    {"qpel", 352, 288, 25, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0},
    {"gmc", 352, 288, 25, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    {"mpeg default", 320, 240, 25, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    {"mpeg custom", 320, 240, 25, 1, 0, 0, 0, 1, 1, 1, 2, 1, 1, 0, 0, 0, 0, 0},
    {"mpeg custom inter", 320, 240, 25, 1, 0, 0, 0, 1, 0, 1, 2, 1, 1, 0, 0, 0, 0, 0},
    {"all tools", 1280, 720, 60000, 1001, 1, 1, 1, 1, 1, 1, 3, 4, 15, 16, 11, 1, 1, 1},
    {"ntsc", 640, 480, 30000, 1001, 0, 0, 0, 0, 0, 0, 2, 3, 3, 0, 0, 1, 0, 0},
    {"ntsc packed", 640, 480, 30000, 1001, 0, 0, 0, 0, 0, 0, 2, 3, 4, 0, 0, 1, 1, 0},
    {"packed without b", 640, 480, 30000, 1001, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0, 1, 1, 0},
    {"variable timing", 322, 242, 65535, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1},
    {"one tick per second", 16, 16, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    {"largest", 8191, 2048, 25, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
};

TEST(Headers, VolRoundTrips) {
  const Bytes intra = ramp_matrix(8), inter = ramp_matrix(16);
  for (const VolCase& c : vol_cases) {
    SCOPED_TRACE(c.name);
    VolWriteParams p = base_vol();
    p.width = c.width, p.height = c.height, p.time_resolution = c.res, p.frame_duration = c.duration;
    p.interlaced = c.interlaced, p.quarter_sample = c.qpel, p.gmc = c.gmc, p.mpeg_quant = c.mpeg;
    // A null pointer selects the default matrix, so the two matrices can be customised
    // independently, as in the "mpeg custom inter" row.
    p.intra_matrix = c.custom_intra ? intra.data() : nullptr;
    p.inter_matrix = c.custom_inter ? inter.data() : nullptr;
    p.max_bframes = c.bframes, p.slice_count = c.slices;
    p.aspect_ratio_info = c.aspect, p.par_width = c.par_w, p.par_height = c.par_h;
    p.divx_userdata = c.divx, p.packed = c.packed, p.static_bias = c.static_bias;

    Writer w;
    ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
    // The VOP header must be given the same time resolution and interlacing as the VOL, since
    // these decide the width and the presence of its fields.
    VopWriteParams v{};
    v.coding_type = VOP_TYPE_I, v.time_resolution = c.res, v.quant = 4, v.interlaced = c.interlaced;
    ASSERT_EQ(BitstreamWriteVopHeader(&w.bs, &v, 1), 0);
    BitstreamPadAlways(&w.bs);
    // The same head again, as at the next intra frame.
    ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
    ASSERT_EQ(BitstreamWriteVopHeader(&w.bs, &v, 1), 0);
    BitstreamPadAlways(&w.bs);
    Reader r(w.finish());

    StreamHeaders h = fresh();
    h.max_picture_area = int64_t(8191) * 8191;
    VopInfo vop;
    // The first VOL changes the size from 0 x 0, which the reader reports apart from a VOL that
    // repeats the known size.
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.time_increment_resolution, c.res);
    // Only a positive duration is sent as a fixed rate. With 0 the flag is off and the increment
    // reads back as 0.
    EXPECT_EQ(h.fixed_vop_rate, c.duration > 0 ? 1 : 0);
    EXPECT_EQ(h.fixed_vop_time_increment, c.duration);
    EXPECT_EQ(h.interlaced, c.interlaced);
    EXPECT_EQ(h.quarter_sample, c.qpel);
    EXPECT_EQ(h.sprite_enable, c.gmc ? SPRITE_GMC : SPRITE_NONE);
    // The parameters have no warping fields of their own: turning global motion on gives three
    // points at accuracy code 3.
    EXPECT_EQ(h.sprite_warping_points, c.gmc ? 3 : 0);
    EXPECT_EQ(h.sprite_warping_accuracy, c.gmc ? 3 : 0);
    EXPECT_EQ(h.quant_type, c.mpeg);
    EXPECT_EQ(h.intra_matrix_custom, c.custom_intra);
    EXPECT_EQ(h.inter_matrix_custom, c.custom_inter);
    if (c.custom_intra) { EXPECT_EQ(Bytes(h.intra_matrix, h.intra_matrix + 64), intra); }
    if (c.custom_inter) { EXPECT_EQ(Bytes(h.inter_matrix, h.inter_matrix + 64), inter); }
    // Low delay is the opposite of having B-frames, and the marker disable flag is the opposite of
    // having several slices.
    EXPECT_EQ(h.low_delay, c.bframes ? 0 : 1);
    EXPECT_EQ(h.resync_marker_disable, c.slices > 1 ? 0 : 1);
    EXPECT_EQ(h.data_partitioned, 0);
    EXPECT_EQ(h.aspect_ratio_info, c.aspect);
    // Both numbers are folded into one for a single comparison: 16 and 11 become 1611.
    if (c.aspect == 15) { EXPECT_EQ(h.par_width * 100 + h.par_height, c.par_w * 100 + c.par_h); }
    // One of these tools is enough to leave the simple object type 1 for type 17. Slices, aspect
    // ratio and packed user data do not count.
    const bool asp = c.mpeg || c.qpel || c.gmc || c.interlaced || c.bframes;
    EXPECT_EQ(h.video_object_type, asp ? 17 : 1);
    EXPECT_EQ(h.profile_level, asp ? 0xF5 : 0x03);
    EXPECT_EQ(h.vol_seen, 1);

    // User data, then the VOP.
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), VOP_TYPE_I);
    EXPECT_EQ(h.encoder_build, kQuorBuildNumber);
    EXPECT_EQ(h.build_suffix_c, c.static_bias);
    // All three conditions are needed. The row with packing and user data but no B-frames must
    // read back as 0.
    EXPECT_EQ(h.packed_stream, c.divx && c.packed && c.bframes ? 1 : 0);
    EXPECT_EQ(vop.quant, 4);

    // The second head carries the same size, so no resize is reported, and the state built up by
    // the first one has to survive it.
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), HEADERS_VOL);  // same size again
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), VOP_TYPE_I);
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), HEADERS_ERROR);  // nothing left
    EXPECT_FALSE(BitstreamOverread(&r.bs));
  }
}

TEST(Headers, FixedDurationTooLongForTheFieldIsLeftOut) {
  VolWriteParams p = base_vol();
  p.time_resolution = 1;
  p.frame_duration = 2;  // half a frame per second: does not fit the 1-bit field
  Writer w;
  // The writer still succeeds. It drops the fixed rate instead of refusing the stream, and the
  // width check shows that the fields behind the omitted one are in step.
  ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
  Reader r(w.finish());
  StreamHeaders h = fresh();
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
  EXPECT_EQ(h.fixed_vop_rate, 0);
  EXPECT_EQ(h.width, 176);
}

// The fifth entry and those not listed are zero. Zero ends a matrix in the bitstream, so such a
// matrix cannot be sent.
const uint8_t kHoledMatrix[64] = {8, 9, 10, 11, 0, 13};

TEST(Headers, WriterRefusesValuesTheSyntaxCannotCarry) {
  struct Case {
    const char* name;
    // The edits are lambdas without captures, which convert to plain function pointers, so the
    // table can stay a constant array.
    void (*edit)(VolWriteParams&);
  };
  const Case cases[] = {
      {"width 8192", [](VolWriteParams& p) { p.width = 8192; }},
      {"width 0", [](VolWriteParams& p) { p.width = 0; }},
      {"height -2", [](VolWriteParams& p) { p.height = -2; }},
      {"resolution 0", [](VolWriteParams& p) { p.time_resolution = 0; }},
      {"resolution 65536", [](VolWriteParams& p) { p.time_resolution = 65536; }},
      {"matrix with a zero", [](VolWriteParams& p) { p.mpeg_quant = 1, p.inter_matrix = kHoledMatrix; }},
  };
  for (const Case& c : cases) {
    VolWriteParams p = base_vol();
    c.edit(p);
    Writer w;
    EXPECT_EQ(BitstreamWriteVolHeader(&w.bs, &p), -1) << c.name;
    // A refusal must come before the first bit is written, so that a caller can drop the header
    // without having to rewind the stream.
    EXPECT_EQ(BitstreamWritePos(&w.bs), 0u) << c.name;
  }
  VopWriteParams v{};
  v.coding_type = VOP_TYPE_P, v.time_resolution = 25, v.quant = 4, v.fcode = 1;
  // The limits follow from the field widths: 5 bits for the quantizer, 3 for an f_code and 2 for
  // the type. At 25 ticks per second the tick field has 5 bits, so 32 is the first value that does
  // not fit. A quantizer or f_code of 0 would fit but is not allowed.
  const struct { const char* name; int field, value; } vop_cases[] = {
      {"quant 0", 0, 0}, {"quant 32", 0, 32}, {"fcode 0", 1, 0}, {"fcode 8", 1, 8}, {"ticks 32", 2, 32}, {"type 4", 3, 4}};
  for (auto c : vop_cases) {
    // Each round starts from a copy of the valid P header and replaces one field, chosen by the
    // number in the table, so a refusal can only come from that field.
    VopWriteParams e = v;
    (c.field == 0 ? e.quant : c.field == 1 ? e.fcode : c.field == 2 ? e.ticks : e.coding_type) = c.value;
    Writer w;
    EXPECT_EQ(BitstreamWriteVopHeader(&w.bs, &e, 1), -1) << c.name;
    EXPECT_EQ(BitstreamWritePos(&w.bs), 0u) << c.name;
  }
}

// ---- VOP round trips ----------------------------------------------------------------------

Bytes vol_bytes(const VolWriteParams& p) {
  Writer w;
  EXPECT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
  return w.finish();
}

TEST(Headers, VopRoundTrips) {
  struct Case {
    // The last column before the warp points says whether the picture is coded. An uncoded one
    // ends after its time fields.
    int type, seconds, ticks, rounding, quant, fcode, bcode, interlaced, tff, alt, coded;
    Vector warp[3];
  };
  // The rows sit at the limits where possible: quantizers 1 and 31, f_code 7, ticks 29999 of 30000
  // and warp coordinates of plus and minus 16383. Interlaced rows mix the two field flags so that
  // swapping them would be noticed.
  const Case cases[] = {
      {VOP_TYPE_I, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, {}},
      {VOP_TYPE_P, 0, 1000, 1, 31, 7, 1, 0, 0, 0, 1, {}},
      {VOP_TYPE_P, 2, 29999, 0, 7, 3, 1, 1, 1, 0, 1, {}},
      {VOP_TYPE_B, 0, 5, 0, 12, 2, 5, 1, 0, 1, 1, {}},
      {VOP_TYPE_B, 1, 7, 0, 3, 1, 1, 1, 1, 1, 1, {}},
      {VOP_TYPE_S, 0, 9, 1, 5, 2, 1, 0, 0, 0, 1, {{0, 0}, {1, -1}, {-16383, 16383}}},
      {VOP_TYPE_S, 0, 9, 0, 5, 4, 1, 1, 1, 0, 1, {{37, -200}, {-63, 64}, {4095, -4096}}},
      {VOP_TYPE_P, 0, 11, 0, 5, 2, 1, 0, 0, 0, 0, {}},
      {VOP_TYPE_B, 0, 11, 0, 5, 2, 1, 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " ticks " << c.ticks << " coded " << c.coded);
    VolWriteParams p = base_vol();
    p.time_resolution = 30000;
    p.frame_duration = 1001;
    p.interlaced = c.interlaced;
    // Warp points are only part of an S-VOP, and the VOL must announce global motion for the
    // reader to expect them.
    p.gmc = c.type == VOP_TYPE_S;
    p.max_bframes = 1;
    Writer w;
    ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
    VopWriteParams v{};
    v.coding_type = c.type, v.seconds = c.seconds, v.ticks = c.ticks, v.time_resolution = 30000;
    v.rounding_type = c.rounding, v.quant = c.quant, v.fcode = c.fcode, v.bcode = c.bcode;
    v.interlaced = c.interlaced, v.top_field_first = c.tff, v.alternate_vertical_scan = c.alt;
    std::copy(c.warp, c.warp + 3, v.warp_points);
    ASSERT_EQ(BitstreamWriteVopHeader(&w.bs, &v, c.coded), 0);
    BitstreamPadAlways(&w.bs);
    Reader r(w.finish());

    StreamHeaders h = fresh();
    VopInfo vop;
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), HEADERS_VOL_RESIZED);
    // An uncoded picture is reported as VOP_TYPE_N whatever type was written, but its time is
    // still parsed and checked below.
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &vop), c.coded ? c.type : VOP_TYPE_N);
    EXPECT_EQ(vop.coding_type, c.coded ? c.type : VOP_TYPE_N);
    // A B-VOP does not move the time base of the references, so the comparison is left out for
    // that type.
    if (c.type != VOP_TYPE_B) { EXPECT_EQ(h.time_base, c.seconds); }
    // The time is in ticks since the start: 2 seconds and 29999 ticks at 30000 per second make
    // 89999.
    EXPECT_EQ(h.vop_time, int64_t(c.seconds) * 30000 + c.ticks);
    if (!c.coded) continue;
    EXPECT_EQ(vop.quant, c.quant);
    // Fields a type does not carry must come back as defaults, not as leftovers: rounding 0
    // outside P and S, and f_codes of 1.
    EXPECT_EQ(vop.rounding_type, c.type == VOP_TYPE_P || c.type == VOP_TYPE_S ? c.rounding : 0);
    EXPECT_EQ(vop.fcode_forward, c.type == VOP_TYPE_I ? 1 : c.fcode);
    EXPECT_EQ(vop.fcode_backward, c.type == VOP_TYPE_B ? c.bcode : 1);
    // A threshold of 32 lies above the largest quantizer, 31, so no quantizer can reach it.
    EXPECT_EQ(vop.intra_dc_threshold, 32);
    // Without interlacing in the VOL the two field flags are not in the stream and read as 0.
    EXPECT_EQ(h.top_field_first, c.interlaced ? c.tff : 0);
    EXPECT_EQ(h.alternate_vertical_scan, c.interlaced ? c.alt : 0);
    if (c.type == VOP_TYPE_S) {
      EXPECT_EQ(vop.warp_point_count, 3);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(vop.warp_points[i].x, c.warp[i].x) << i;
        EXPECT_EQ(vop.warp_points[i].y, c.warp[i].y) << i;
      }
    }
    EXPECT_FALSE(BitstreamOverread(&r.bs));
  }
}

TEST(Headers, SpriteTrajectoryCodeCoversItsRange) {
  Writer w;
  // All 32767 values go into one stream. A single code of wrong length would shift every later
  // one, so the loop below tests code lengths as well as values.
  for (int v = -16383; v <= 16383; ++v) put_sprite_trajectory(&w.bs, v);
  put_sprite_trajectory(&w.bs, 20000);   // clamped
  put_sprite_trajectory(&w.bs, -20000);
  Reader r(w.finish());
  for (int v = -16383; v <= 16383; ++v) {
    // The start value lies outside the range, so a reader that returned true without storing
    // anything would be caught.
    int got = 99999;
    ASSERT_TRUE(get_sprite_trajectory(&r.bs, &got));
    ASSERT_EQ(got, v);
  }
  int got;
  ASSERT_TRUE(get_sprite_trajectory(&r.bs, &got));
  EXPECT_EQ(got, 16383);
  ASSERT_TRUE(get_sprite_trajectory(&r.bs, &got));
  EXPECT_EQ(got, -16383);
  // Class codes: 0 is 00, 1 is 010 (then one bit), 14 is eleven ones and a zero.
  Writer c;
  put_sprite_trajectory(&c.bs, 0);
  put_sprite_trajectory(&c.bs, -1);
  put_sprite_trajectory(&c.bs, 8192);
  // The sum lists the parts: 2 bits for zero, a 3-bit class code and 1 bit for -1, then a 12-bit
  // class code and 14 bits for 8192.
  EXPECT_EQ(BitstreamWritePos(&c.bs), uint64_t(2 + 4 + 12 + 14));
  Bytes out = c.finish();
  EXPECT_EQ(out[0], 0x13);  // 00 010 0 11...
  // The longest class code is eleven ones and a zero, so a twelfth one matches nothing and the
  // read must fail.
  Reader bad(Bytes{0xFF, 0xF0});  // twelve ones: no class
  EXPECT_FALSE(get_sprite_trajectory(&bad.bs, &got));
}

TEST(Headers, SpriteTrajectoryClassCodesAreTheStandardTable) {
  for (int cls = 0; cls < 15; ++cls) {
    for (int sign : {1, -1}) {
      Writer w;
      // This is the smallest magnitude in each class: class 3 covers 4 .. 7 and is tested with 4
      // and -4. Class 0 holds only the value zero, so both signs give the same code.
      const int value = cls ? sign * (1 << (cls - 1)) : 0;
      put_sprite_trajectory(&w.bs, value);
      // The class number is also the count of value bits behind the class code, so the total is
      // the code length plus cls.
      EXPECT_EQ(BitstreamWritePos(&w.bs), uint64_t(sprite_trajectory_len[cls].len + cls)) << value;
      Reader r(w.finish());
      EXPECT_EQ(BitstreamGetBits(&r.bs, sprite_trajectory_len[cls].len), sprite_trajectory_len[cls].code) << value;
    }
  }
}

TEST(Headers, TimeFieldsAcrossReferencesAndBFrames) {
  VolWriteParams p = base_vol();
  p.max_bframes = 2;
  Writer w;
  ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
  // The seconds passed here count from the second of a reference, not from the start of the
  // stream. That is why the last P-VOP below uses 0 seconds and still lands on tick 26.
  auto vop = [&](int type, int seconds, int ticks) {
    VopWriteParams v{};
    v.coding_type = type, v.seconds = seconds, v.ticks = ticks, v.time_resolution = 25;
    v.quant = 2, v.fcode = 1, v.bcode = 1;
    ASSERT_EQ(BitstreamWriteVopHeader(&w.bs, &v, 1), 0);
    BitstreamPadAlways(&w.bs);
  };
  vop(VOP_TYPE_I, 0, 0);
  vop(VOP_TYPE_P, 0, 3);
  vop(VOP_TYPE_B, 0, 1);   // one tick after the past reference
  vop(VOP_TYPE_B, 0, 2);
  vop(VOP_TYPE_P, 1, 1);   // 26: crosses a second
  vop(VOP_TYPE_B, 1, 0);   // 25, seconds relative to the past reference's second
  vop(VOP_TYPE_P, 0, 1);   // 26 again: a zero distance is taken as 1
  Reader r(w.finish());
  StreamHeaders h = fresh();
  VopInfo info;
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), HEADERS_VOL_RESIZED);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_I);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_P);
  // Reference distances are taken between neighbouring I-, P- or S-VOPs: 3 - 0 here, and later 26
  // - 3 = 23.
  EXPECT_EQ(h.reference_distance, 3);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_B);
  EXPECT_EQ(h.b_distance, 1);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_B);
  EXPECT_EQ(h.b_distance, 2);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_P);
  EXPECT_EQ(h.vop_time, 26);
  EXPECT_EQ(h.reference_distance, 23);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_B);
  EXPECT_EQ(h.vop_time, 25);
  // B distances run from the past reference, tick 3, to the picture: 25 - 3 = 22. The reference at
  // tick 26 has been read already, because B-VOPs follow both of their references in the stream.
  EXPECT_EQ(h.b_distance, 22);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), VOP_TYPE_P);
  // The second picture at tick 26 has a difference of 0 from the first. A minimum of 1 keeps the
  // distance usable as a divisor.
  EXPECT_EQ(h.reference_distance, 1);
}

void expect_same(const StreamHeaders& a, const StreamHeaders& b) {
  // Fields are compared one by one, so a field added to StreamHeaders is only covered once it is
  // listed here. The refused size is left out, as a refusal may record it.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.time_increment_resolution, b.time_increment_resolution);
  EXPECT_EQ(a.time_increment_bits, b.time_increment_bits);
  EXPECT_EQ(a.quant_precision, b.quant_precision);
  EXPECT_EQ(a.quant_type, b.quant_type);
  EXPECT_EQ(a.interlaced, b.interlaced);
  EXPECT_EQ(a.scalability, b.scalability);
  EXPECT_EQ(a.vol_seen, b.vol_seen);
  EXPECT_EQ(a.vop_time, b.vop_time);
  EXPECT_EQ(a.time_base, b.time_base);
  EXPECT_EQ(a.last_time_base, b.last_time_base);
  EXPECT_EQ(a.last_reference_time, b.last_reference_time);
  EXPECT_EQ(a.reference_distance, b.reference_distance);
  EXPECT_EQ(a.b_distance, b.b_distance);
  EXPECT_EQ(a.top_field_first, b.top_field_first);
}

// ---- hand-built VOLs for what our writer never produces ----------------------------------

// General rectangular VOL (version 2 when asked), with the fields the reader must cope with.
struct VolFields {
  // The defaults describe a small plain VOL that the reader accepts. Tests override single fields,
  // and the writing function below adds the bits that the chosen combination needs.
  int verid = 1;
  int width = 64, height = 48, res = 25;
  // The precision is only sent when the flag before it is set. Otherwise the reader keeps its own
  // value.
  int not_8_bit = 0, quant_precision = 5;
  int sprite = 0, warp_points = 0, warp_accuracy = 0;
  int quant_type = 0;
  const uint8_t* intra = nullptr;  // zigzag bytes exactly as sent, ending with a 0 when short
  size_t intra_len = 0;
  int complexity = 0;  // with method 0 and all flags set
  int resync_disable = 1, data_partitioned = 0, rvlc = 0;
  int newpred = 0, rrv = 0, scalability = 0;
  int vbv = 0, interlaced = 0;
};

void write_vol_fields(Writer& w, const VolFields& s) {
  // Field order and widths must follow the bitstream syntax exactly, since nothing here checks
  // them: a missing bit would make the reader take every later field from the wrong place. The
  // single ones put between longer fields are marker bits, which break up runs of zeros.
  w.put(0x120, 32);
  w.put(0, 1);
  w.put(17, 8);
  // The version decides on later fields too: versions other than 1 widen the sprite field to two
  // bits and add the quarter sample, newpred and reduced resolution flags.
  if (s.verid != 1) w.put(1, 1), w.put(uint32_t(s.verid), 4), w.put(4, 3);
  else w.put(0, 1);
  w.put(1, 4);
  w.put(1, 1), w.put(1, 2), w.put(1, 1), w.put(uint32_t(s.vbv), 1);
  if (s.vbv) {
    // Each of these three 15-bit fields has a marker behind it. The values are arbitrary, as the
    // test only needs the reader to step over the right number of bits.
    for (int n : {15, 15, 15}) w.put(0x1234 & ((1u << n) - 1), n), w.put(1, 1);
    w.put(5, 3), w.put(77, 11), w.put(1, 1), w.put(999, 15), w.put(1, 1);
  }
  w.put(0, 2);
  w.put(1, 1), w.put(uint32_t(s.res), 16), w.put(1, 1), w.put(0, 1);
  w.put(1, 1), w.put(uint32_t(s.width), 13), w.put(1, 1), w.put(uint32_t(s.height), 13), w.put(1, 1);
  w.put(uint32_t(s.interlaced), 1), w.put(1, 1);
  w.put(uint32_t(s.sprite), s.verid == 1 ? 1 : 2);
  if (s.sprite) {
    // A sprite value of 1 adds four 13-bit numbers before the warping fields and one more flag
    // after them. The value for global motion has neither.
    if (s.sprite == 1) for (int i = 0; i < 4; ++i) w.put(100, 13), w.put(1, 1);
    w.put(uint32_t(s.warp_points), 6), w.put(uint32_t(s.warp_accuracy), 2), w.put(0, 1);
    if (s.sprite == 1) w.put(0, 1);
  }
  w.put(uint32_t(s.not_8_bit), 1);
  if (s.not_8_bit) w.put(uint32_t(s.quant_precision), 4), w.put(8, 4);
  w.put(uint32_t(s.quant_type), 1);
  if (s.quant_type) {
    w.put(s.intra ? 1 : 0, 1);
    // The bytes go out unchanged, including a terminating zero or the lack of one. This lets a
    // test send matrices that bs_put_matrix would not write.
    for (size_t i = 0; i < s.intra_len; ++i) w.put(s.intra[i], 8);
    w.put(0, 1);
  }
  if (s.verid != 1) w.put(0, 1);  // quarter_sample
  // The flag means "disabled", so the complexity option is inverted here.
  w.put(s.complexity ? 0 : 1, 1);
  if (s.complexity) {
    w.put(0, 2);                     // method 0
    w.put(0, 1), w.put(0x3F, 6);     // shape flags all set
    w.put(0, 1), w.put(0xF, 4);      // texture set 1
    w.put(1, 1);
    w.put(0, 1), w.put(0xF, 4);      // texture set 2
    w.put(0, 1), w.put(0x3F, 6);     // motion compensation
    w.put(1, 1);
  }
  w.put(uint32_t(s.resync_disable), 1), w.put(uint32_t(s.data_partitioned), 1);
  if (s.data_partitioned) w.put(uint32_t(s.rvlc), 1);
  if (s.verid != 1) {
    w.put(uint32_t(s.newpred), 1);
    if (s.newpred) w.put(0, 3);
    w.put(uint32_t(s.rrv), 1);
  }
  w.put(uint32_t(s.scalability), 1);
  // The contents of the scalability fields are only filler, since the reader is expected to refuse
  // the VOL.
  if (s.scalability) w.put(0, 23);
  BitstreamPadAlways(&w.bs);
}

Bytes vol_fields_bytes(const VolFields& s) {
  Writer w;
  write_vol_fields(w, s);
  return w.finish();
}

TEST(Headers, DamagedOrUnsupportedVolsAreRefusedAndLeaveTheStateAlone) {
  struct Case {
    const char* name;
    VolFields fields;
  };
  std::vector<Case> cases;
  // The edit is a template parameter, so it takes a lambda, applies it to default fields and
  // stores the result under the name used in the trace.
  auto add = [&](const char* name, auto edit) {
    VolFields s;
    edit(s);
    cases.push_back({name, s});
  };
  add("width 0", [](VolFields& s) { s.width = 0; });
  add("height 0", [](VolFields& s) { s.height = 0; });
  add("time increment resolution 0", [](VolFields& s) { s.res = 0; });
  add("quant_precision 0", [](VolFields& s) { s.not_8_bit = 1, s.quant_precision = 0; });
  add("scalability", [](VolFields& s) { s.scalability = 1; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHeaders h = fresh();
    // A good VOL first, so there is state to keep.
    Bytes good = vol_fields_bytes(VolFields{});
    Bytes bad = vol_fields_bytes(c.fields);
    Bytes all = good;
    // The good and the bad VOL form one stream, so the second read starts with the state that the
    // first one left.
    all.insert(all.end(), bad.begin(), bad.end());
    Reader r(all);
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
    // The whole state is copied after the good VOL. Any field the parser stored before finding the
    // fault would then differ from this copy.
    const StreamHeaders before = h;
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_ERROR);
    expect_same(h, before);
    EXPECT_EQ(h.width, 64);
  }
  {  // a size change is refused when the size is fixed
    StreamHeaders h = fresh(32, 32);
    Reader r(vol_fields_bytes(VolFields{}));
    // The decoder was set up for 32 x 32 and this VOL says 64 x 48, so it is an error. The
    // matching size below is accepted, and not reported as a resize.
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_ERROR);
    EXPECT_EQ(h.width, 32);
    VolFields same;
    same.width = same.height = 32;
    StreamHeaders g = fresh(32, 32);
    Reader q(vol_fields_bytes(same));
    EXPECT_EQ(BitstreamReadHeaders(&q.bs, &g, nullptr), HEADERS_VOL);
  }
  {  // the largest picture the encoder writes is read; a larger one is refused with its size
    StreamHeaders h = fresh();
    VolFields largest;
    largest.width = largest.height = 8190;
    Reader r(vol_fields_bytes(largest));
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.width, 8190);
    // The default limit is an area: 8190 x 8190 = 67076100 passes, and 8191 x 8190 = 67084290 is
    // already too much. Both sizes fit the 13-bit fields, so the parser can read them and report
    // what it refused.
    for (const auto& [w, hh] : {std::pair{8191, 8191}, std::pair{8191, 8190}}) {
      VolFields huge;
      huge.width = w, huge.height = hh;
      Reader q(vol_fields_bytes(huge));
      EXPECT_EQ(BitstreamReadHeaders(&q.bs, &h, nullptr), HEADERS_VOL_TOO_LARGE) << w << "x" << hh;
      EXPECT_EQ(h.refused_width, w);
      EXPECT_EQ(h.refused_height, hh);
      // The same state is used for both attempts, and the size accepted earlier has to stay in
      // force after each.
      EXPECT_EQ(h.width, 8190);
    }
  }
  {  // a decoder may allow larger pictures
    VolFields s;
    s.width = s.height = 8191;
    StreamHeaders h = fresh();
    // The limit belongs to the state, so a caller can raise it after initialisation. This is the
    // largest area two 13-bit fields can express.
    h.max_picture_area = int64_t(8191) * 8191;
    Reader r(vol_fields_bytes(s));
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
  }
}

TEST(Headers, VolFieldsTheWriterNeverSends) {
  {  // zero-first intra matrix: not loaded, reported, the rest of the header still parsed
    const uint8_t m[] = {0};
    VolFields s;
    s.quant_type = 1, s.intra = m, s.intra_len = 1, s.data_partitioned = 1, s.rvlc = 1;
    StreamHeaders h = fresh();
    Reader r(vol_fields_bytes(s));
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.quant_type, 1);
    EXPECT_EQ(h.intra_matrix_custom, 0);
    // An unusable matrix is no reason to refuse the VOL. It is marked as rejected and parsing goes
    // on, which the partitioning and reversible code flags from further back in the header
    // confirm.
    EXPECT_EQ(h.intra_matrix_rejected, 1);
    EXPECT_EQ(h.data_partitioned, 1);
    EXPECT_EQ(h.reversible_vlc, 1);
    EXPECT_EQ(h.resync_marker_disable, 1);
  }
  {  // short custom matrix, vbv parameters, 9-bit quantizer, newpred and reduced resolution
    // Three values and a terminator: zigzag positions 0, 1 and 2 are matrix entries 0, 1 and 8,
    // and the last value, 30, fills all the rest up to entry 63.
    const uint8_t m[] = {8, 20, 30, 0};
    VolFields s;
    s.verid = 2, s.quant_type = 1, s.intra = m, s.intra_len = 4, s.vbv = 1;
    s.not_8_bit = 1, s.quant_precision = 9, s.newpred = 1, s.rrv = 1, s.resync_disable = 0;
    StreamHeaders h = fresh();
    Reader r(vol_fields_bytes(s));
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.intra_matrix_custom, 1);
    EXPECT_EQ(h.intra_matrix[0], 8);
    EXPECT_EQ(h.intra_matrix[1], 20);
    EXPECT_EQ(h.intra_matrix[8], 30);
    EXPECT_EQ(h.intra_matrix[63], 30);
    EXPECT_EQ(h.quant_precision, 9);
    EXPECT_EQ(h.newpred_enable, 1);
    EXPECT_EQ(h.reduced_resolution_enable, 1);
    EXPECT_EQ(h.resync_marker_disable, 0);
    EXPECT_EQ(h.width, 64);
  }
  {  // complexity estimation flags are kept and their VOP fields skipped
    VolFields s;
    s.complexity = 1;
    Writer w;
    write_vol_fields(w, s);
    // A P-VOP header by hand: start code, type, no whole seconds, a marker, tick 3 in the 5 bits
    // that 25 ticks per second need, and another marker.
    w.put(0x1B6, 32), w.put(VOP_TYPE_P, 2), w.put(0, 1), w.put(1, 1), w.put(3, 5), w.put(1, 1);
    w.put(1, 1), w.put(1, 1);  // coded, rounding
    // Each active flag stands for one byte in the VOP header. If the reader skipped a wrong number
    // of them, the quantizer 17 and f_code 2 behind them would not come out right.
    for (int i = 0; i < 19; ++i) w.put(0xA5, 8);  // 12 I flags + 7 P flags (no sadct / quarterpel)
    w.put(0, 3), w.put(17, 5), w.put(2, 3);
    BitstreamPadAlways(&w.bs);
    Reader r(w.finish());
    StreamHeaders h = fresh();
    VopInfo v;
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &v), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.complexity_estimation_disable, 0);
    // The four groups written have 6 + 4 + 4 + 6 = 20 flags, hence twenty one bits.
    EXPECT_EQ(h.complexity_flags, 0x0FFFFFu);  // all but the version 2 flags
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &v), VOP_TYPE_P);
    EXPECT_EQ(v.rounding_type, 1);
    EXPECT_EQ(v.quant, 17);
    EXPECT_EQ(v.fcode_forward, 2);
  }
}

// S-VOP with n coded warping points; the warp keeps three.
TEST(Headers, WarpingPointsBeyondThreeAreReadAndDropped) {
  // The count field has 6 bits, so 63 is the most a stream can announce. 3 and 4 lie on either
  // side of the number kept.
  for (int points : {0, 1, 2, 3, 4, 63}) {
    SCOPED_TRACE(points);
    VolFields s;
    s.verid = 2, s.sprite = SPRITE_GMC, s.warp_points = points, s.warp_accuracy = 2;
    Writer w;
    write_vol_fields(w, s);
    w.put(0x1B6, 32), w.put(VOP_TYPE_S, 2), w.put(0, 1), w.put(1, 1), w.put(7, 5), w.put(1, 1);
    w.put(1, 1), w.put(0, 1), w.put(0, 3);  // coded, rounding, intra_dc_vlc_thr
    for (int i = 0; i < points; ++i) {
      // Every coordinate differs from the others, x positive and y negative, so points stored in
      // the wrong place or with x and y exchanged would show.
      put_sprite_trajectory(&w.bs, 10 * i + 1), w.put(1, 1);
      put_sprite_trajectory(&w.bs, -(10 * i + 2)), w.put(1, 1);
    }
    w.put(9, 5), w.put(3, 3);
    BitstreamPadAlways(&w.bs);
    Reader r(w.finish());
    StreamHeaders h = fresh();
    VopInfo v;
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &v), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.sprite_warping_points, std::min(points, 3));
    // The coded count is kept next to the limited one, because the VOP parser needs it to know how
    // many points to read past.
    EXPECT_EQ(h.sprite_warping_points_coded, points);
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &v), VOP_TYPE_S);
    EXPECT_EQ(v.warp_point_count, std::min(points, 3));
    for (int i = 0; i < 3; ++i) {
      // Points that were not sent must be zero, not values left in the array.
      EXPECT_EQ(v.warp_points[i].x, i < points ? 10 * i + 1 : 0);
      EXPECT_EQ(v.warp_points[i].y, i < points ? -(10 * i + 2) : 0);
    }
    EXPECT_EQ(v.quant, 9);  // the fields after the dropped points are in place
    EXPECT_EQ(v.fcode_forward, 3);
  }
}

TEST(Headers, DamagedVopsAreRefusedAndKeepTheTimes) {
  VolWriteParams p = base_vol();
  p.max_bframes = 1;
  const Bytes vol = vol_bytes(p);
  struct Case {
    const char* name;
    int type, quant, fcode, bcode;
    int expect;
  };
  const Case cases[] = {
      {"P f_code 0", VOP_TYPE_P, 4, 0, 1, HEADERS_ERROR},
      {"B backward f_code 0", VOP_TYPE_B, 4, 1, 0, HEADERS_ERROR},
      {"quantizer 0 is taken as 1", VOP_TYPE_I, 0, 1, 1, VOP_TYPE_I},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    // The bits 1 and 0 after the type mean one whole second, so this VOP would move the time base
    // to 1 if it were accepted.
    w.put(0x1B6, 32), w.put(uint32_t(c.type), 2), w.put(1, 1), w.put(0, 1), w.put(1, 1), w.put(3, 5);
    w.put(1, 1), w.put(1, 1);
    // Only the fields belonging to the type are written: the rounding bit for P, the forward
    // f_code for P and B, and the backward one for B.
    if (c.type == VOP_TYPE_P) w.put(0, 1);
    w.put(0, 3), w.put(uint32_t(c.quant), 5);
    if (c.type != VOP_TYPE_I) w.put(uint32_t(c.fcode), 3);
    if (c.type == VOP_TYPE_B) w.put(uint32_t(c.bcode), 3);
    BitstreamPadAlways(&w.bs);
    Bytes all = vol;
    Bytes v = w.finish();
    all.insert(all.end(), v.begin(), v.end());
    Reader r(all);
    StreamHeaders h = fresh();
    VopInfo info;
    ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), HEADERS_VOL_RESIZED);
    const StreamHeaders before = h;
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, &info), c.expect);
    if (c.expect == HEADERS_ERROR) {
      // The time fields come before the damaged f_code in the stream, so the parser has seen them
      // already and must not have stored them.
      expect_same(h, before);
    } else {
      EXPECT_EQ(info.quant, 1);
      // The quantizer of 0 is repaired instead of refused, and so this header does advance the
      // time base.
      EXPECT_EQ(h.time_base, 1);
    }
  }
}

// ---- user data, GOV, end of sequence -------------------------------------------------------

TEST(Headers, UserDataSetsBuildAndPackedFlags) {
  struct Case {
    const char* text;
    bool ours;
    int build_before;
    int build, suffix_c, packed;
  };
  // A build number is read with or without leading zeros, and a name without digits is ignored.
  // The DivX rows show two rules: a final p sets the packed flag, and some versions change the
  // build to 0xFFFF, but only while it is still 0, as the row starting at 64 shows.
  const Case cases[] = {
      {"QuoR0064C", true, 0, 64, 1, 0},
      {"QuoR0064", true, 0, 64, 0, 0},
      {"QuoR12", false, 0xFFFF, 12, 0, 0},
      {"DivX503b1393p", true, 0, 0, 0, 1},
      {"DivX503b1393", true, 0, 0, 0, 0},
      {"DivX501b2000", true, 0, 0xFFFF, 0, 0},
      {"DivX501b2000p", true, 64, 64, 0, 1},
      {"DivX999Build1234p", true, 0, 0xFFFF, 0, 1},
      {"DivX5", true, 0, 0, 0, 0},
      {"Encoder 2.1 build 7", false, 0xFFFF, 0xFFFF, 0, 0},
      {"QuoRx", true, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Writer w;
    BitstreamWriteUserData(&w.bs, c.text, int(std::strlen(c.text)));
    Reader r(w.finish());
    StreamHeaders h = fresh(0, 0, c.ours);
    h.encoder_build = c.build_before;
    // User data is consumed inside the call, which goes on looking for a VOL or VOP and meets the
    // end of the input. The error is therefore the normal result, and the fields set on the way
    // remain.
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_ERROR);  // no VOL/VOP follows
    EXPECT_EQ(h.encoder_build, c.build);
    EXPECT_EQ(h.build_suffix_c, c.suffix_c);
    EXPECT_EQ(h.packed_stream, c.packed);
  }
  {  // packed_stream is cleared by a later block without 'p'; build_suffix_c stays
    Writer w;
    BitstreamWriteUserData(&w.bs, "QuoR0064C", 9);
    BitstreamWriteUserData(&w.bs, "DivX503b1393p", 13);
    BitstreamWriteUserData(&w.bs, "QuoR0064", 8);
    BitstreamWriteUserData(&w.bs, "DivX503b1393", 12);
    Reader r(w.finish());
    StreamHeaders h = fresh();
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_ERROR);
    // The two flags differ in how long they last: the later block without a C does not reset the
    // suffix, but the later DivX block without a p does clear packing.
    EXPECT_EQ(h.build_suffix_c, 1);
    EXPECT_EQ(h.packed_stream, 0);
    EXPECT_EQ(h.encoder_build, 64);
  }
  {  // over 255 bytes: matched on the first 255, and the VOL after it is still found
    std::string text = "QuoR0042" + std::string(400, 'x');
    Writer w;
    BitstreamWriteUserData(&w.bs, text.data(), int(text.size()));
    // The text ends on a byte boundary, so this pad adds nothing, and the VOL start code follows
    // the text directly.
    BitstreamPad(&w.bs);
    const VolWriteParams p = base_vol();
    ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
    Reader r(w.finish());
    StreamHeaders h = fresh();
    EXPECT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
    EXPECT_EQ(h.encoder_build, 42);
  }
}

TEST(Headers, GroupOfVopAndEndOfSequence) {
  Writer w;
  // The time is given in ticks and sent in whole seconds. 14999 of 30000 is just under half a
  // second, and the 15000 used next is exactly half.
  BitstreamWriteGroupOfVopHeader(&w.bs, int64_t(3723) * 30000 + 14999, 30000, 1);  // 1:02:03, rounds down
  BitstreamPad(&w.bs);
  BitstreamWriteGroupOfVopHeader(&w.bs, int64_t(3723) * 30000 + 15000, 30000, 0);  // rounds up to 1:02:04
  BitstreamWriteEndOfSequence(&w.bs);
  Bytes out = w.finish();
  ASSERT_EQ(out.size(), 7u + 7 + 4);  // 52 bits each, padded; the end code after stuffing
  Reader r(out);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 32), 0x1B3u);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 5), 1u);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 6), 2u);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 1), 1u);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 6), 3u);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 2), 2u);  // closed, not broken
  // The first header ends after 52 bits, and its padding leads to byte 7, where the second start
  // code begins.
  BitstreamAlignRead(&r.bs);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 32), 0x1B3u);
  // Hours, minutes and the marker are read as one 12-bit number: 1 in the top 5 bits, 2 in the
  // next 6, and the marker last.
  EXPECT_EQ(BitstreamGetBits(&r.bs, 12), (1u << 7) | (2u << 1) | 1u);
  // The 6-bit seconds are followed by the closed and broken flags, both 0 here, so the expected
  // value is 4 shifted by two.
  EXPECT_EQ(BitstreamGetBits(&r.bs, 8), 4u << 2);
  EXPECT_EQ(BitstreamGetBits(&r.bs, 4), 0x7u);  // stuffing before the end code
  EXPECT_EQ(BitstreamGetBits(&r.bs, 32), 0x1B1u);

  {  // after the stuffing that ends a picture the code follows at once
    Writer v;
    BitstreamPutBits(&v.bs, 0x5, 3);
    BitstreamPadAlways(&v.bs);
    BitstreamWriteEndOfSequence(&v.bs);
    // The bits 101 are filled up with 01111, which gives 0xAF. The stream is then aligned, and the
    // end code must not add a second stuffing byte.
    EXPECT_EQ(v.finish(), (Bytes{0xAF, 0x00, 0x00, 0x01, 0xB1}));
    Writer e;
    BitstreamWriteEndOfSequence(&e.bs);
    // With nothing written before it, the code also starts without stuffing.
    EXPECT_EQ(e.finish(), (Bytes{0x00, 0x00, 0x01, 0xB1}));
  }

  // The reader passes over both and finds the VOP after them.
  Writer s;
  const VolWriteParams p = base_vol();
  ASSERT_EQ(BitstreamWriteVolHeader(&s.bs, &p), 0);
  BitstreamWriteGroupOfVopHeader(&s.bs, 100, 25, 1);
  BitstreamPad(&s.bs);
  VopWriteParams v{};
  v.coding_type = VOP_TYPE_I, v.time_resolution = 25, v.quant = 3;
  ASSERT_EQ(BitstreamWriteVopHeader(&s.bs, &v, 1), 0);
  BitstreamWriteEndOfSequence(&s.bs);
  Reader q(s.finish());
  StreamHeaders h = fresh();
  VopInfo info;
  EXPECT_EQ(BitstreamReadHeaders(&q.bs, &h, &info), HEADERS_VOL_RESIZED);
  // The group header is consumed on the way to the VOP and never appears as a result of its own.
  EXPECT_EQ(BitstreamReadHeaders(&q.bs, &h, &info), VOP_TYPE_I);
  EXPECT_EQ(info.quant, 3);
  EXPECT_EQ(BitstreamReadHeaders(&q.bs, &h, &info), HEADERS_ERROR);
}

// ---- video packets ------------------------------------------------------------------------

TEST(Headers, VideoPacketHeaderRoundTrips) {
  struct Case {
    int type, fcode, bcode, mb_number, quant, marker_bits;
  };
  // The expected marker is 16 bits plus the f_code for P and S, and 17 for I. For B it is 16 plus
  // the larger f_code but at least 18, so the f_codes 1 and 1 give 18 and 1 and 4 give 20.
  const Case cases[] = {
      {VOP_TYPE_I, 1, 1, 0, 1, 17},   {VOP_TYPE_I, 1, 1, 395, 31, 17}, {VOP_TYPE_P, 1, 1, 22, 8, 17},
      {VOP_TYPE_P, 7, 1, 100, 9, 23}, {VOP_TYPE_S, 3, 1, 1, 2, 19},    {VOP_TYPE_B, 1, 1, 5, 4, 18},
      {VOP_TYPE_B, 2, 1, 5, 4, 18},   {VOP_TYPE_B, 1, 4, 394, 4, 20},
  };
  // 352 x 288 is 22 x 18 macroblocks, and the largest number, 395, needs 9 bits.
  StreamHeaders h = fresh(352, 288);  // 396 macroblocks: 9-bit numbers
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " mb " << c.mb_number);
    EXPECT_EQ(resync_marker_bits(c.type, c.fcode, c.bcode), c.marker_bits);
    for (int lead : {0, 3, 8}) {  // bits of macroblock data before the stuffing
      Writer w;
      w.put(0x5, lead);
      BitstreamPadAlways(&w.bs);
      write_video_packet_header(&w.bs, c.type, c.fcode, c.bcode, 396, c.mb_number, c.quant);
      // The padding always adds at least one bit: leads of 0 and 3 end at bit 8, and a lead of 8
      // ends at 16. Then come the marker, 9 bits of macroblock number, 5 of quantizer and the
      // extension flag.
      EXPECT_EQ(BitstreamWritePos(&w.bs), uint64_t((lead + 8) / 8 * 8 + c.marker_bits + 9 + 5 + 1));
      w.put(0x2AA, 10);  // macroblock data after it
      Reader r(w.finish());
      // The reader expects to stand at the stuffing, so only the macroblock bits before it are
      // skipped.
      BitstreamSkip(&r.bs, lead);
      // The parser wants only the marker length beyond the 17-bit minimum, here 0 to 6.
      const int extra = c.marker_bits - 17;
      int q = 0, f = -7, b = -7, dc = -7;
      ASSERT_EQ(read_video_packet_header(&r.bs, &h, extra, &q, &f, &b, &dc), c.mb_number);
      EXPECT_EQ(q, c.quant);
      EXPECT_EQ(f, -7);  // no header extension: untouched
      EXPECT_EQ(dc, -7);
      EXPECT_EQ(BitstreamGetBits(&r.bs, 10), 0x2AAu);
    }
  }
}

TEST(Headers, VideoPacketHeaderExtensionAndDamage) {
  // 11 x 9 macroblocks are numbered 0 .. 98, which fits in 7 bits. There is no VOL in this test,
  // so the time fields that the extension depends on are set by hand.
  StreamHeaders h = fresh(176, 144);  // 99 macroblocks: 7-bit numbers
  h.time_increment_resolution = 25;
  h.time_increment_bits = 5;
  auto packet = [](int mb, int quant, int hec, int type, int fcode, int bcode, int extra) {
    Writer w;
    BitstreamPadAlways(&w.bs);
    // A marker is a run of zeros closed by a one, so the value 1 in a field of 17 + extra bits
    // writes it whole.
    w.put(1, 17 + extra);
    w.put(uint32_t(mb), 7), w.put(uint32_t(quant), 5), w.put(uint32_t(hec), 1);
    if (hec) {
      // With the extension flag set, the packet repeats the time and the type of its VOP: one
      // whole second, tick 7, then the type, with markers around the tick.
      w.put(0b10, 2), w.put(1, 1), w.put(7, 5), w.put(1, 1), w.put(uint32_t(type), 2);
      w.put(2, 3);  // intra_dc_vlc_thr
      if (type != VOP_TYPE_I) w.put(uint32_t(fcode), 3);
      if (type == VOP_TYPE_B) w.put(uint32_t(bcode), 3);
    }
    // A known byte behind the header lets the tests check that the parser stopped at exactly the
    // right bit.
    w.put(0xFF, 8);
    return w.finish();
  };
  {
    Reader r(packet(50, 6, 1, VOP_TYPE_B, 3, 2, 2));
    int q = 0, f = 0, b = 0, dc = 0;
    ASSERT_EQ(read_video_packet_header(&r.bs, &h, 2, &q, &f, &b, &dc), 50);
    EXPECT_EQ(q, 6);
    EXPECT_EQ(f, 3);
    EXPECT_EQ(b, 2);
    // The written code 2 comes out as the quantizer threshold 15, not as the raw code.
    EXPECT_EQ(dc, 15);
    EXPECT_EQ(BitstreamGetBits(&r.bs, 8), 0xFFu);
  }
  {  // the f_codes are consumed even when the caller does not ask for them
    Reader r(packet(7, 6, 1, VOP_TYPE_P, 3, 0, 2));
    int q = 0;
    ASSERT_EQ(read_video_packet_header(&r.bs, &h, 2, &q, nullptr, nullptr, nullptr), 7);
    EXPECT_EQ(BitstreamGetBits(&r.bs, 8), 0xFFu);
  }
  // Each row breaks one thing. Number 99 is the first beyond the picture although it fits the 7
  // bits, and the short row ends within the zeros of the marker.
  const struct { const char* name; Bytes data; int extra; } damaged[] = {
      {"quantizer 0", packet(5, 0, 0, 0, 0, 0, 0), 0},
      {"macroblock beyond the picture", packet(99, 4, 0, 0, 0, 0, 0), 0},
      {"forward f_code 0", packet(5, 4, 1, VOP_TYPE_P, 0, 0, 0), 0},
      {"backward f_code 0", packet(5, 4, 1, VOP_TYPE_B, 1, 0, 0), 0},
      {"cut short", Bytes{0x7F, 0x00, 0x00}, 0},
  };
  for (const auto& d : damaged) {
    Reader r(d.data);
    int q = -9;
    EXPECT_EQ(read_video_packet_header(&r.bs, &h, d.extra, &q, nullptr, nullptr, nullptr), -1) << d.name;
    // Outputs are stored only once the whole header has been accepted, so the value set before the
    // call must still be there.
    EXPECT_EQ(q, -9) << d.name;
  }
  // With no picture size there are no macroblocks, so even number 0 is out of range.
  StreamHeaders none = fresh();
  Reader r(packet(0, 4, 0, 0, 0, 0, 0));
  EXPECT_EQ(read_video_packet_header(&r.bs, &none, 0, nullptr, nullptr, nullptr, nullptr), -1);
}

// ---- bad input ------------------------------------------------------------------------------

// Reads until an error, as a decoder would; returns the results. Every call must make progress.
std::vector<int> read_all(const Bytes& data, StreamHeaders* h) {
  Reader r(data);
  std::vector<int> results;
  VopInfo v;
  // Each accepted header must use up input, so a stream of n bytes cannot give more than about n
  // results. The limit turns an endless loop in the reader into a test failure.
  for (size_t guard = 0; guard <= data.size() + 1; ++guard) {
    const uint64_t before = BitstreamPos(&r.bs);
    const int res = BitstreamReadHeaders(&r.bs, h, &v);
    results.push_back(res);
    if (res == HEADERS_ERROR) return results;
    EXPECT_GT(BitstreamPos(&r.bs), before);
  }
  ADD_FAILURE() << "reader did not stop";
  return results;
}

TEST(Headers, HeadersCutShortAtEveryByte) {
  VolWriteParams p = base_vol();
  p.mpeg_quant = 1, p.interlaced = 1, p.gmc = 1, p.max_bframes = 1;
  const Bytes intra = ramp_matrix(8), inter = ramp_matrix(16);
  p.intra_matrix = intra.data(), p.inter_matrix = inter.data();
  Writer w;
  ASSERT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
  VopWriteParams v{};
  v.coding_type = VOP_TYPE_S, v.time_resolution = 25, v.quant = 4, v.fcode = 2, v.interlaced = 1;
  // The other two warp points stay zero, so the cuts also fall into trajectory codes of different
  // lengths.
  v.warp_points[0] = {300, -300};
  ASSERT_EQ(BitstreamWriteVopHeader(&w.bs, &v, 1), 0);
  const Bytes full = w.finish();
  size_t vol_end = 0;  // where the VOL's own bits end: its user data follows
  // The search begins behind the first start code and stops at the first user data code.
  for (size_t i = 4; i + 4 <= full.size(); ++i)
    if (full[i] == 0 && full[i + 1] == 0 && full[i + 2] == 1 && full[i + 3] == 0xB2) {
      vol_end = i;
      break;
    }
  ASSERT_GT(vol_end, 0u);
  for (size_t n = 0; n <= full.size(); ++n) {
    StreamHeaders h = fresh();
    const std::vector<int> got = read_all(Bytes(full.begin(), full.begin() + long(n)), &h);
    SCOPED_TRACE(n);
    // One byte less than vol_end may remove only stuffing and leave a complete VOL, so that cut
    // goes to the last branch, which does not demand a failure of the VOL itself.
    if (n < vol_end - 1) {  // the VOL itself is cut
      EXPECT_EQ(got.size(), 1u);
      EXPECT_EQ(h.width, 0);
      EXPECT_EQ(h.vol_seen, 0);
    } else if (n == full.size()) {
      // Only the complete stream gives the VOL, the S-VOP and then the error at the end of the
      // input.
      EXPECT_EQ(got, (std::vector<int>{HEADERS_VOL_RESIZED, VOP_TYPE_S, HEADERS_ERROR}));
    } else {
      EXPECT_EQ(std::count(got.begin(), got.end(), VOP_TYPE_S), 0) << "a cut VOP was accepted";
    }
  }
}

TEST(Headers, RandomBytesEndInAnErrorWithoutOverreading) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(1234);
  const Bytes vol = vol_bytes(base_vol());
  for (int iter = 0; iter < 3000; ++iter) {
    const size_t len = rng() % 200;
    Bytes data(len);
    for (auto& b : data) b = uint8_t(rng());
    // Plant start codes so that the parsers behind them run on random fields.
    const int mode = iter % 4;
    if (mode && len >= 4) {
      static const uint32_t codes[] = {0x120, 0x1B6, 0x1B2, 0x1B5};
      const uint32_t code = codes[rng() % 4];
      // The low byte is enough, because the first three bytes are the same for all four codes.
      // Mode 0 plants nothing and leaves the search for a start code to chance.
      data[0] = data[1] = 0, data[2] = 1, data[3] = uint8_t(code);
    }
    // A VOP cannot be parsed without a VOL before it, so this mode supplies a valid one and lets
    // the random bytes follow.
    if (mode == 3) data.insert(data.begin(), vol.begin(), vol.end());  // a VOP parser with a real VOL
    StreamHeaders h = fresh();
    read_all(data, &h);
    // Whatever the input was, once a VOL counts as seen its values must be usable: a picture
    // within the area limit, a resolution to divide by and at most three warp points.
    if (h.vol_seen) {
      EXPECT_GT(h.width, 0);
      EXPECT_GT(h.time_increment_resolution, 0);
      EXPECT_LE(int64_t(h.width) * h.height, kDefaultMaxPictureArea);
      EXPECT_LE(h.sprite_warping_points, 3);
    }
    // This holds even when no VOL was accepted, since the state starts with a valid precision.
    EXPECT_GE(h.quant_precision, 1);
  }
}

// ---- conformance streams --------------------------------------------------------------------

Bytes load(const std::string& name) {
  // A file that cannot be opened gives an empty result instead of an error, so callers check the
  // size before they rely on the contents.
  std::ifstream f(quor_test::shared_dir() / "streams" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(Headers, ConformanceStreamsParse) {
  QUOR_REQUIRE_SHARED();
  struct Case {
    const char* name;
    int width, height, frames, interlaced, qpel, mpeg, resync, partitioned, res, bframes;  // res 0: not stated
  };
  const Case cases[] = {
      {"sp_intra_q4.m4v", 176, 144, 30, 0, 0, 0, 0, 0, 0, 0},
      {"sp_ip_4mv.m4v", 352, 288, 60, 0, 0, 0, 0, 0, 0, 0},
      {"sp_resync.m4v", 352, 288, 30, 0, 0, 0, 1, 0, 0, 0},
      {"sp_lowq_escapes.m4v", 176, 144, 20, 0, 0, 0, 0, 0, 0, 0},
      {"sp_fastpan.m4v", 352, 288, 50, 0, 0, 0, 0, 0, 0, 0},
      {"sp_odd_size.m4v", 322, 242, 30, 0, 0, 0, 0, 0, 0, 0},
      {"sp_ntsc_timebase.m4v", 176, 144, 40, 0, 0, 0, 0, 0, 30000, 0},
      {"asp_b2.m4v", 352, 288, 60, 0, 0, 0, 0, 0, 0, 1},
      {"asp_mpegquant.m4v", 352, 288, 40, 0, 0, 1, 0, 0, 0, 1},
      {"asp_matrix.m4v", 176, 144, 30, 0, 0, 1, 0, 0, 0, 1},
      {"asp_qpel.m4v", 352, 288, 40, 0, 1, 0, 0, 0, 0, 1},
      {"asp_interlaced.m4v", 352, 288, 30, 1, 0, 0, 0, 0, 0, 1},
      {"asp_720p.m4v", 1280, 720, 30, 0, 0, 0, 0, 0, 0, 1},
      {"dp_partitioned.m4v", 352, 288, 30, 0, 0, 0, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = load(c.name);
    ASSERT_FALSE(data.empty());
    StreamHeaders h = fresh(0, 0, false);
    const std::vector<int> got = read_all(data, &h);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], HEADERS_VOL_RESIZED);
    EXPECT_EQ(got.back(), HEADERS_ERROR);
    int vops = 0, i_vops = 0, b_vops = 0;
    // The first result is the VOL and the last one the error that ends the reading, so only those
    // between are counted. Repeated VOLs are allowed among them but are not pictures.
    for (size_t i = 1; i + 1 < got.size(); ++i) {
      EXPECT_TRUE(got[i] >= VOP_TYPE_I || got[i] == HEADERS_VOL) << "result " << i << ": " << got[i];
      vops += got[i] >= VOP_TYPE_I;
      i_vops += got[i] == VOP_TYPE_I;
      b_vops += got[i] == VOP_TYPE_B;
    }
    EXPECT_EQ(vops, c.frames);
    EXPECT_GE(i_vops, 1);
    // The table only says whether B-VOPs occur, not how many, so the count is reduced to a yes or
    // no.
    EXPECT_EQ(b_vops > 0, c.bframes == 1);
    EXPECT_EQ(h.width, c.width);
    EXPECT_EQ(h.height, c.height);
    EXPECT_EQ(h.interlaced, c.interlaced);
    EXPECT_EQ(h.quarter_sample, c.qpel);
    EXPECT_EQ(h.quant_type, c.mpeg);
    EXPECT_EQ(h.resync_marker_disable, c.resync ? 0 : 1);
    EXPECT_EQ(h.data_partitioned, c.partitioned);
    EXPECT_EQ(h.reversible_vlc, 0);
    if (c.res) {
      EXPECT_EQ(h.time_increment_resolution, c.res);
    } else {
      EXPECT_GT(h.time_increment_resolution, 0);
    }
    EXPECT_EQ(h.layer_shape, SHAPE_RECTANGULAR);
    EXPECT_EQ(h.sprite_enable, SPRITE_NONE);
    // None of these streams carries our user data, and the state was set up as foreign, so the
    // build must still be the foreign one after the whole stream.
    EXPECT_EQ(h.encoder_build, kForeignBuild);
    // The stream left out here carries its own matrices, which the next test compares value by
    // value.
    if (c.mpeg && std::string(c.name) != "asp_matrix.m4v") {
      EXPECT_EQ(h.intra_matrix_custom, 0);
      EXPECT_EQ(h.inter_matrix_custom, 0);
    }
  }
}

TEST(Headers, ConformanceStreamMatrices) {
  QUOR_REQUIRE_SHARED();
  // The values are in natural row order, as the reader stores them, not in the zigzag order of the
  // stream. The inter matrix is no plain ramp, so a wrong scan order would not go unnoticed.
  const Bytes intra = {8,  9,  10, 12, 14, 16, 18, 20, 9,  10, 12, 14, 16, 18, 20, 22, 10, 12, 14, 16, 18, 20,
                       22, 24, 12, 14, 16, 18, 20, 22, 24, 26, 14, 16, 18, 20, 22, 24, 26, 28, 16, 18, 20, 22,
                       24, 26, 28, 30, 18, 20, 22, 24, 26, 28, 30, 32, 20, 22, 24, 26, 28, 30, 32, 34};
  const Bytes inter = {16, 17, 18, 19, 20, 21, 22, 23, 17, 18, 19, 20, 21, 22, 23, 24, 18, 19, 20, 21, 22, 23,
                       24, 25, 19, 20, 21, 22, 23, 24, 26, 27, 20, 21, 22, 23, 25, 26, 27, 28, 21, 22, 23, 24,
                       26, 27, 28, 30, 22, 23, 24, 26, 27, 28, 30, 31, 23, 24, 25, 27, 28, 30, 31, 33};
  Reader r(load("asp_matrix.m4v"));
  StreamHeaders h = fresh(0, 0, false);
  ASSERT_EQ(BitstreamReadHeaders(&r.bs, &h, nullptr), HEADERS_VOL_RESIZED);
  EXPECT_EQ(h.quant_type, 1);
  ASSERT_EQ(h.intra_matrix_custom, 1);
  ASSERT_EQ(h.inter_matrix_custom, 1);
  EXPECT_EQ(Bytes(h.intra_matrix, h.intra_matrix + 64), intra);
  EXPECT_EQ(Bytes(h.inter_matrix, h.inter_matrix + 64), inter);

  // Written by us and read back, the matrices survive too.
  VolWriteParams p = base_vol();
  // The parameters point into h and do not own the matrices, so h has to stay alive until the VOL
  // has been written below.
  p.mpeg_quant = 1, p.intra_matrix = h.intra_matrix, p.inter_matrix = h.inter_matrix;
  Reader back(vol_bytes(p));
  StreamHeaders g = fresh();
  ASSERT_EQ(BitstreamReadHeaders(&back.bs, &g, nullptr), HEADERS_VOL_RESIZED);
  EXPECT_EQ(Bytes(g.intra_matrix, g.intra_matrix + 64), intra);
  EXPECT_EQ(Bytes(g.inter_matrix, g.inter_matrix + 64), inter);
}

TEST(Headers, ConformanceStreamsCutShortAndDamaged) {
  QUOR_REQUIRE_SHARED();
  std::mt19937 rng(99);
  for (const char* name : {"asp_matrix.m4v", "dp_partitioned.m4v", "asp_interlaced.m4v"}) {
    const Bytes data = load(name);
    // The damage loop copies the first 400 bytes and the cuts go up to 299, so a shorter file
    // would make those ranges invalid.
    ASSERT_GT(data.size(), 400u);
    for (size_t n = 0; n < 300; ++n) {  // every cut through the stream head
      StreamHeaders h = fresh(0, 0, false);
      // The results are not compared here. The test is that read_all makes progress on each call
      // and stops, and that a memory checker finds nothing.
      read_all(Bytes(data.begin(), data.begin() + long(n)), &h);
    }
    for (int iter = 0; iter < 200; ++iter) {  // flipped bits in the head
      Bytes d(data.begin(), data.begin() + 400);
      // The flips fall within the first 60 bytes, where the headers are. Two of the three may hit
      // the same bit and cancel out, which does no harm.
      for (int k = 0; k < 3; ++k) d[rng() % 60] ^= uint8_t(1u << (rng() % 8));
      StreamHeaders h = fresh(0, 0, false);
      read_all(d, &h);
      if (h.vol_seen) { EXPECT_GT(h.width * h.height, 0); }
    }
  }
}

}  // namespace
}  // namespace quor

// ---- the independent decoder reads what we write ---------------------------------------------

namespace quor {
namespace {

// A 16x32 picture (two macroblocks) in flat grey: an I-VOP of DC-only intra macroblocks and a
// P- (or S-) VOP of not-coded ones, optionally with a video packet before the second macroblock.
Bytes tiny_stream(const VolWriteParams& p) {
  Writer w;
  EXPECT_EQ(BitstreamWriteVolHeader(&w.bs, &p), 0);
  // The group header lies between the VOL and the first VOP, so the external decoder is tested on
  // it as well.
  BitstreamWriteGroupOfVopHeader(&w.bs, 0, p.time_resolution, 1);
  BitstreamPad(&w.bs);
  const bool packets = p.slice_count > 1;
  VopWriteParams v{};
  v.coding_type = VOP_TYPE_I, v.time_resolution = p.time_resolution, v.quant = 6, v.fcode = 1;
  v.interlaced = p.interlaced, v.top_field_first = 1;
  EXPECT_EQ(BitstreamWriteVopHeader(&w.bs, &v, 1), 0);
  for (int mb = 0; mb < 2; ++mb) {
    if (mb == 1 && packets) {
      BitstreamPadAlways(&w.bs);
      // The packet repeats the type and the quantizer 6 of its VOP and names macroblock 1 of 2. It
      // must follow the stuffing directly, since a marker starts on a byte boundary.
      write_video_packet_header(&w.bs, VOP_TYPE_I, 1, 1, 2, 1, 6);
    }
    w.put(1, 1);       // mcbpc: intra, no chroma coefficients
    w.put(0, 1);       // ac_pred_flag
    w.put(0b0011, 4);  // cbpy 0
    // This bit exists only in interlaced streams. Written without condition, it would shift the DC
    // codes behind it.
    if (p.interlaced) w.put(0, 1);  // dct_type
    for (int b = 0; b < 4; ++b) w.put(0b011, 3);  // luma dc size 0
    for (int b = 0; b < 2; ++b) w.put(0b11, 2);   // chroma dc size 0
  }
  BitstreamPadAlways(&w.bs);
  // The same parameter struct is used again with only type and time changed. The warp points are
  // still zero from the start, so the S-VOP describes no motion.
  v.coding_type = p.gmc ? VOP_TYPE_S : VOP_TYPE_P;
  v.ticks = p.frame_duration;
  EXPECT_EQ(BitstreamWriteVopHeader(&w.bs, &v, 1), 0);
  for (int mb = 0; mb < 2; ++mb) {
    if (mb == 1 && packets) {
      BitstreamPadAlways(&w.bs);
      write_video_packet_header(&w.bs, v.coding_type, 1, 1, 2, 1, 6);
    }
    // A single bit per macroblock is enough: it copies the reference, so the second picture
    // repeats the grey of the first.
    w.put(1, 1);  // not_coded
  }
  BitstreamPadAlways(&w.bs);
  return w.finish();
}

TEST(Headers, IndependentDecoderReadsOurHeaders) {
  QUOR_REQUIRE_SHARED();
  const auto tool = quor_test::shared_dir() / "tools" / "m4vdec";
  // The tool is optional. Without it the test is reported as skipped, not as passed.
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "m4vdec not found";
  const Bytes intra = ramp_matrix(8), inter = ramp_matrix(16);
  struct Case {
    const char* name;
    void (*edit)(VolWriteParams&);
  };
  // Lambdas without captures cannot use local variables, but they can use statics. The array holds
  // only pointers to the two matrices, which outlive the loop below.
  static const Bytes* mats[2];
  mats[0] = &intra, mats[1] = &inter;
  const Case cases[] = {
      {"simple", [](VolWriteParams&) {}},
      {"packets", [](VolWriteParams& p) { p.slice_count = 2; }},
      {"ntsc b-frames", [](VolWriteParams& p) { p.time_resolution = 30000, p.frame_duration = 1001, p.max_bframes = 2; }},
      {"mpeg matrices", [](VolWriteParams& p) { p.mpeg_quant = 1, p.intra_matrix = mats[0]->data(), p.inter_matrix = mats[1]->data(); }},
      {"qpel", [](VolWriteParams& p) { p.quarter_sample = 1; }},
      {"gmc", [](VolWriteParams& p) { p.gmc = 1; }},
      {"interlaced", [](VolWriteParams& p) { p.interlaced = 1; }},
      {"packed divx", [](VolWriteParams& p) { p.divx_userdata = 1, p.packed = 1, p.max_bframes = 1, p.static_bias = 1; }},
      {"aspect", [](VolWriteParams& p) { p.aspect_ratio_info = 15, p.par_width = 10, p.par_height = 11; }},
  };
  const auto dir = std::filesystem::path(QUOR_BINARY_DIR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolWriteParams p = base_vol();
    p.width = 16, p.height = 32;
    c.edit(p);
    const Bytes data = tiny_stream(p);
    // The distance of c from the start of the array is its index, so each case has files of its
    // own and a failed one can be examined afterwards.
    const auto file = dir / ("headers_interop_" + std::to_string(&c - cases) + ".m4v");
    const auto log = dir / ("headers_interop_" + std::to_string(&c - cases) + ".txt");
    // The stream object is a temporary and is closed at the end of this statement, so the file is
    // complete before the decoder is started on it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
    // Both output streams go to the log file, which is read back so that a failure message can
    // show what the decoder said.
    const std::string cmd = tool.string() + " -strict " + file.string() + " > " + log.string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << out;
    // The exit status alone could hide a picture that was passed over, so the number of frames and
    // the size are checked as well.
    EXPECT_NE(out.find("frames 2 16x32"), std::string::npos) << out;

    // And our reader agrees with it.
    StreamHeaders h = fresh();
    const std::vector<int> got = read_all(data, &h);
    // The four results are the VOL, the I-VOP, the P- or S-VOP and the error at the end.
    EXPECT_EQ(got.size(), 4u);
    // Width and height are folded into one number: 16 * 1000 + 32 = 16032.
    EXPECT_EQ(h.width * 1000 + h.height, 16032);
  }
}

}  // namespace
}  // namespace quor
