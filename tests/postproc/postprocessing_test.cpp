#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "image/image.h"
#include "postproc/postprocessing.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace {

using namespace quor;

constexpr uint32_t kLuma = QUOR_DEC_DEBLOCK_LUMA, kChroma = QUOR_DEC_DEBLOCK_CHROMA;
constexpr uint32_t kDeringLuma = QUOR_DEC_DERING_LUMA, kDeringChroma = QUOR_DEC_DERING_CHROMA;
constexpr uint32_t kGrain = QUOR_DEC_FILM_GRAIN;

// A picture of the decoder's geometry, with its macroblock array.
struct Picture {
  int mbw, mbh, ew, eh;
  Image img;
  std::vector<int32_t> quants;
  Picture(int mb_w, int mb_h, int quant = 8)
      : mbw(mb_w), mbh(mb_h), ew(16 * (mb_w + 8)), eh(16 * (mb_h + 8)), quants(size_t(mb_w) * mb_h) {
    EXPECT_EQ(image_create(&img, ew, eh), 0);
    for (auto& q : quants) q = quant;
  }
  ~Picture() { image_destroy(&img, ew); }
  int cw() const { return ew / 2; }
  uint8_t& Y(int x, int y) { return img.y[y * ew + x]; }
  uint8_t& U(int x, int y) { return img.u[y * cw() + x]; }
  uint8_t& V(int x, int y) { return img.v[y * cw() + x]; }
  // The three whole allocations, margins included.
  std::vector<uint8_t> snapshot() const {
    std::vector<uint8_t> out;
    auto add = [&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); };
    add(img.y - image_luma_origin(ew), image_luma_bytes(ew, eh));
    add(img.u - image_chroma_origin(ew), image_chroma_bytes(ew, eh));
    add(img.v - image_chroma_origin(ew), image_chroma_bytes(ew, eh));
    return out;
  }
  std::vector<uint8_t> luma() const {
    std::vector<uint8_t> out;
    for (int y = 0; y < 16 * mbh; y++) out.insert(out.end(), img.y + y * ew, img.y + y * ew + 16 * mbw);
    return out;
  }
  std::vector<uint8_t> chroma() const {
    std::vector<uint8_t> out;
    for (const uint8_t* plane : {img.u, img.v})
      for (int y = 0; y < 8 * mbh; y++) out.insert(out.end(), plane + y * cw(), plane + y * cw() + 8 * mbw);
    return out;
  }
  void randomize(uint32_t seed) {
    std::mt19937 rng(seed);
    // Blocky content: a flat level per 8x8 block plus a little noise, so edges are filtered.
    for (int y = 0; y < 16 * mbh; y++)
      for (int x = 0; x < 16 * mbw; x++) Y(x, y) = uint8_t(((x / 8) * 37 + (y / 8) * 11) % 40 + 100 + rng() % 5);
    for (int y = 0; y < 8 * mbh; y++)
      for (int x = 0; x < 8 * mbw; x++) {
        U(x, y) = uint8_t(((x / 8) * 29 + (y / 8) * 13) % 30 + 110 + rng() % 4);
        V(x, y) = uint8_t(((x / 8) * 17 + (y / 8) * 31) % 30 + 100 + rng() % 4);
      }
  }
  void run(PostprocState* st, uint32_t flags, int brightness = 0, int frame = 0, bool bvop = false) {
    image_postproc(st, &img, ew, quants.data(), mbw, mbh, mbw, flags, brightness, frame, bvop);
  }
};

std::unique_ptr<PostprocState> make_state() {
  auto st = std::make_unique<PostprocState>();
  init_postproc(st.get());
  return st;
}

// Every run is checked with the reference kernels and with the selected variants.
class Postproc : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { init_kernels(GetParam() ? detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { init_kernels(detect_cpu_flags()); }
};
INSTANTIATE_TEST_SUITE_P(Kernels, Postproc, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Selected" : "Reference"; });

// One line of ten samples across the block edge of a single macroblock, and s1...s8 after it.
struct LineCase {
  const char* name;
  int line[10];
  int quant;
  uint32_t flags;
  int expected[8];
};

const LineCase kLineCases[] = {
    // Smooth mode: a step of 10 between flat sides becomes a ramp.
    {"step_smooth", {100, 100, 100, 100, 100, 110, 110, 110, 110, 110}, 8, kLuma, {101, 101, 103, 104, 106, 108, 109, 109}},
    // The same step is not below 2 x quant at quant 5: left alone.
    {"step_quant5", {100, 100, 100, 100, 100, 110, 110, 110, 110, 110}, 5, kLuma, {100, 100, 100, 100, 110, 110, 110, 110}},
    // Smooth mode with outer samples beyond the quantizer: p0 = s1, p9 = s8.
    // f1 = (15 * 100 + 106 + 8) >> 4 = 100, f2 = (14 * 100 + 2 * 106 + 8) >> 4 = 101, ...
    {"step_outer_far", {60, 100, 100, 100, 100, 106, 106, 106, 106, 160}, 4, kLuma, {100, 101, 102, 102, 104, 105, 105, 106}},
    // Default mode: s4 and s5 move by d = -2 (a30 = 100, a31 = a32 = 70, limit = -10).
    {"default", {60, 70, 60, 70, 60, 80, 70, 80, 70, 80}, 30, kLuma, {70, 60, 70, 62, 78, 70, 80, 70}},
    // Default mode with |s4 - s5| not below quant: untouched.
    {"default_far", {60, 70, 60, 70, 60, 80, 70, 80, 70, 80}, 20, kLuma, {70, 60, 70, 60, 80, 70, 80, 70}},
    // Deringing without a strong edge: every sample becomes (s[k-1] + 2 s[k] + s[k+1]) >> 2,
    // overwriting the default-mode change.
    {"dering", {60, 70, 60, 70, 60, 80, 70, 80, 70, 80}, 30, kLuma | kDeringLuma, {65, 65, 65, 67, 72, 75, 75, 75}},
    // Deringing stops at an edge above quant + 2: before it smoothed, from it on kept.
    {"dering_edge", {100, 101, 103, 100, 102, 140, 141, 139, 140, 141}, 4, kLuma | kDeringLuma,
     {101, 101, 101, 102, 140, 141, 139, 140}},
    // The dering bit alone does nothing.
    {"dering_only", {60, 70, 60, 70, 60, 80, 70, 80, 70, 80}, 30, kDeringLuma, {70, 60, 70, 60, 80, 70, 80, 70}},
    // Chroma deblocking does not touch luma.
    {"chroma_flag", {100, 100, 100, 100, 100, 110, 110, 110, 110, 110}, 8, kChroma, {100, 100, 100, 100, 110, 110, 110, 110}},
};

// The line runs down every column (rows 3...12, horizontal edge at row 8), or along every row
// (vertical edge at column 8); the rest repeats the end samples so the other edge sees flat
// lines.
TEST_P(Postproc, HardEdgeInOneMacroblockGivesHandComputedSamples) {
  auto st = make_state();
  for (const LineCase& c : kLineCases)
    for (bool vertical : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
      Picture p(1, 1, c.quant);
      auto value = [&](int i) { return uint8_t(c.line[i < 3 ? 0 : i > 12 ? 9 : i - 3]); };
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) p.Y(x, y) = value(vertical ? x : y);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) p.U(x, y) = p.V(x, y) = uint8_t(x * 20 + y);
      const auto chroma = p.chroma();
      p.run(st.get(), c.flags);
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          const int i = vertical ? x : y;
          const int want = i >= 4 && i <= 11 ? c.expected[i - 4] : value(i);
          ASSERT_EQ(p.Y(x, y), want) << "at " << x << "," << y;
        }
      EXPECT_EQ(p.chroma(), chroma);
    }
}

// The quantizer of an edge is that of the macroblock below or right of it.
TEST_P(Postproc, EdgeTakesTheQuantizerOfTheFollowingMacroblock) {
  auto st = make_state();
  for (bool vertical : {false, true})
    for (int first_quant : {1, 8}) {
      Picture p(vertical ? 2 : 1, vertical ? 1 : 2);
      p.quants[0] = first_quant;
      p.quants[1] = 9 - first_quant;
      const int w = vertical ? 32 : 16, h = vertical ? 16 : 32;
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p.Y(x, y) = (vertical ? x : y) < 16 ? 100 : 110;
      p.run(st.get(), kLuma);
      // quant 8 behind the edge filters it into the ramp, quant 1 leaves the step.
      const int at15 = vertical ? p.Y(15, 5) : p.Y(5, 15);
      EXPECT_EQ(at15, first_quant == 1 ? 104 : 100) << "vertical " << vertical;
    }
}

// Chroma: the edge at chroma sample 8 of a 2x2-macroblock picture, Cb and Cr alike.
TEST_P(Postproc, ChromaEdgeIsFilteredOnlyWithTheChromaFlag) {
  auto st = make_state();
  for (uint32_t flags : {kLuma, kChroma}) {
    Picture p(2, 2);
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++) p.Y(x, y) = 50;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) p.U(x, y) = p.V(x, y) = x < 8 ? 100 : 110;
    p.run(st.get(), flags);
    const int ramp[8] = {101, 101, 103, 104, 106, 108, 109, 109};
    for (int y = 0; y < 16; y++)
      for (int x = 4; x < 12; x++) {
        const int want = flags == kChroma ? ramp[x - 4] : x < 8 ? 100 : 110;
        ASSERT_EQ(p.U(x, y), want) << x << "," << y;
        ASSERT_EQ(p.V(x, y), want) << x << "," << y;
      }
  }
}

// Each request changes only its own plane; no flag changes nothing; margins never change.
TEST_P(Postproc, EachFlagChangesOnlyItsPlane) {
  struct Case {
    uint32_t flags;
    int brightness;
    bool luma, chroma;
  };
  const Case cases[] = {
      {0, 0, false, false},
      {kLuma, 0, true, false},
      {kChroma, 0, false, true},
      {kDeringLuma, 0, false, false},
      {kDeringChroma, 0, false, false},
      {kDeringLuma | kDeringChroma | kChroma, 0, false, true},
      {kGrain, 0, true, false},
      {0, 20, true, false},
      {kLuma | kChroma | kDeringLuma | kDeringChroma | kGrain, -7, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " brightness " << c.brightness);
    auto st = make_state();
    Picture p(3, 2);
    p.randomize(7);
    const auto luma = p.luma(), chroma = p.chroma(), all = p.snapshot();
    p.run(st.get(), c.flags, c.brightness);
    EXPECT_EQ(p.luma() != luma, c.luma);
    EXPECT_EQ(p.chroma() != chroma, c.chroma);
    // Outside the macroblock-aligned area nothing changes.
    auto after = p.snapshot();
    for (int y = 0; y < 32; y++) std::memcpy(after.data() + image_luma_origin(p.ew) + y * p.ew, luma.data() + y * 48, 48);
    const size_t cb = image_luma_bytes(p.ew, p.eh), cr = cb + image_chroma_bytes(p.ew, p.eh);
    for (int y = 0; y < 16; y++) {
      std::memcpy(after.data() + cb + image_chroma_origin(p.ew) + y * p.cw(), chroma.data() + y * 24, 24);
      std::memcpy(after.data() + cr + image_chroma_origin(p.ew) + y * p.cw(), chroma.data() + 384 + y * 24, 24);
    }
    EXPECT_TRUE(after == all) << "a sample outside the picture changed";
  }
}

// Dering acts together with deblocking of its plane and changes the result.
TEST_P(Postproc, DeringChangesDeblockedPictures) {
  auto st = make_state();
  Picture a(2, 2), b(2, 2);
  a.randomize(3);
  b.randomize(3);
  a.run(st.get(), kLuma | kChroma);
  b.run(st.get(), kLuma | kChroma | kDeringLuma | kDeringChroma);
  EXPECT_NE(a.luma(), b.luma());
  EXPECT_NE(a.chroma(), b.chroma());
}

TEST_P(Postproc, BrightnessClipsLumaOnly) {
  struct Case {
    int in, offset, out;
  };
  const Case cases[] = {{250, 20, 255}, {10, -20, 0}, {100, 20, 120}, {100, -20, 80},
                        {0, INT_MAX, 255}, {255, INT_MIN, 0}, {7, 300, 255}, {200, -300, 0}};
  auto st = make_state();
  for (const Case& c : cases) {
    Picture p(1, 1);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) p.Y(x, y) = uint8_t(c.in);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) p.U(x, y) = p.V(x, y) = uint8_t(c.in);
    p.run(st.get(), 0, c.offset);
    EXPECT_EQ(p.Y(0, 0), c.out) << c.in << " + " << c.offset;
    EXPECT_EQ(p.Y(15, 15), c.out);
    EXPECT_EQ(p.U(3, 3), c.in);
    EXPECT_EQ(p.V(7, 7), c.in);
  }
}

// Pictures of odd macroblock counts and a single macroblock, every request at once, random
// quantizers: all of it inside the allocation (the sanitizer build checks the accesses).
TEST_P(Postproc, OddSizesAndSingleMacroblock) {
  const int sizes[][2] = {{1, 1}, {3, 1}, {1, 3}, {3, 5}, {5, 3}, {23, 19}};
  std::mt19937 rng(5);
  for (const auto& s : sizes) {
    auto st = make_state();
    Picture p(s[0], s[1]);
    p.randomize(uint32_t(s[0] * 100 + s[1]));
    for (auto& q : p.quants) q = int(rng() % 31) + 1;
    const auto before = p.luma();
    for (int frame = 0; frame < 3; frame++)
      p.run(st.get(), kLuma | kChroma | kDeringLuma | kDeringChroma | kGrain, 3, frame, frame == 1);
    EXPECT_NE(p.luma(), before);
  }
}

// A one-macroblock-high picture: luma edges at block row 1 only, no chroma horizontal edge,
// and the picture border is never filtered.
TEST_P(Postproc, BordersAreNeverFiltered) {
  auto st = make_state();
  Picture p(2, 1);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 32; x++) p.Y(x, y) = uint8_t((x + y) % 3 == 0 ? 100 : 102);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) p.U(x, y) = p.V(x, y) = uint8_t(y < 4 ? 90 : 91);
  const auto chroma = p.chroma();
  const auto luma = p.luma();
  p.run(st.get(), kLuma | kChroma);
  for (int x = 0; x < 32; x++)
    for (int y : {0, 1, 2, 3, 12, 13, 14, 15}) {
      if (x >= 4 && x < 12) continue;  // near the vertical edges at 8, 16, 24
      if (x >= 12 && x < 28) continue;
      EXPECT_EQ(p.Y(x, y), luma[y * 32 + x]) << x << "," << y;
    }
  // Chroma rows across the 4|5 boundary are no block edge: only vertical chroma edge at 8.
  for (int y = 0; y < 8; y++)
    for (int x : {0, 1, 2, 3, 12, 13, 14, 15}) EXPECT_EQ(p.U(x, y), chroma[y * 16 + x]);
}

// Whole pictures through the selected variants equal the reference, bit for bit, with edges
// paired in macroblocks and across the chroma planes.
TEST(PostprocKernels, SelectedVariantsMatchTheReferenceOnPictures) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; round++) {
    const int mbw = 1 + int(rng() % 6), mbh = 1 + int(rng() % 5);
    uint32_t flags = kLuma | kChroma | uint32_t(rng() % 2 ? kDeringLuma : 0) | uint32_t(rng() % 2 ? kDeringChroma : 0);
    if (round == 5) flags |= kGrain;
    Picture a(mbw, mbh), b(mbw, mbh);
    a.randomize(uint32_t(round));
    b.randomize(uint32_t(round));
    for (size_t i = 0; i < a.quants.size(); i++) a.quants[i] = b.quants[i] = 1 + int(rng() % 31);
    auto sa = make_state(), sb = make_state();
    init_kernels(QUOR_PROC_FORCE);
    a.run(sa.get(), flags, round - 3, round);
    init_kernels(detect_cpu_flags());
    b.run(sb.get(), flags, round - 3, round);
    EXPECT_TRUE(a.snapshot() == b.snapshot()) << mbw << "x" << mbh << " flags " << flags;
  }
}

// ---- film grain --------------------------------------------------------------------------------

TEST(PostprocGrain, TablesStayInRange) {
  auto st = make_state();
  for (int n = 0; n < kGrainTable; n++) {
    ASSERT_LE(std::abs(st->grain_strong[n]), 42);
    ASSERT_LE(std::abs(st->grain_weak[n]), 42);
  }
  for (int row = 0; row < kGrainRows; row++)
    for (int k = 0; k < 3; k++) {
      ASSERT_GE(st->grain_rows[row][k], st->grain_strong);
      ASSERT_LE(st->grain_rows[row][k], st->grain_strong + 1023);
      ASSERT_GE(st->grain_rows[row][k + 3], st->grain_weak);
      ASSERT_LE(st->grain_rows[row][k + 3], st->grain_weak + 1023);
    }
  EXPECT_EQ(st->flat_table[255 - 1], 1);
  EXPECT_EQ(st->flat_table[255 + 2], 0);
  EXPECT_EQ(st->magnitude_table[0], 255);
  EXPECT_EQ(st->magnitude_table[255 + 37], 37);
  EXPECT_EQ(st->grain_quant, 0);
}

// 0 stays 0; 255 becomes 254 or stays; mid-grey moves.
TEST(PostprocGrain, ExtremesAndMidGrey) {
  auto st = make_state();
  for (int value : {0, 255, 100}) {
    std::vector<uint8_t> plane(64 * 32, uint8_t(value));
    add_noise(st.get(), plane.data(), plane.data(), 64, 64, 32, 0, 8);
    int changed = 0;
    for (uint8_t v : plane) {
      if (value == 0) {
        ASSERT_EQ(v, 0);
      }
      if (value == 255) {
        ASSERT_TRUE(v == 254 || v == 255);
      }
      changed += v != value;
    }
    if (value == 100) {
      EXPECT_GT(changed, 64 * 32 / 2);
    }
  }
}

// quant above 4 takes the strong table; a first picture that is a B-VOP keeps grain_quant 0.
TEST(PostprocGrain, QuantizerPicksTheTable) {
  auto energy = [](int quant) {
    auto st = make_state();
    std::vector<uint8_t> plane(256 * 64, 100);
    add_noise(st.get(), plane.data(), plane.data(), 256, 256, 64, 0, quant);
    long sum = 0;
    for (uint8_t v : plane) sum += std::abs(v - 100);
    return sum;
  };
  EXPECT_EQ(energy(1), energy(4));
  EXPECT_EQ(energy(5), energy(31));
  EXPECT_GT(energy(5), energy(4) * 5 / 4);

  auto st = make_state();
  Picture p(1, 1, 12);
  p.run(st.get(), kGrain, 0, 0, true);
  EXPECT_EQ(st->grain_quant, 0);
  p.run(st.get(), kGrain, 0, 1, false);
  EXPECT_EQ(st->grain_quant, 12);
  p.quants[0] = 3;
  p.run(st.get(), 0, 0, 2, true);
  EXPECT_EQ(st->grain_quant, 12);
  p.run(st.get(), 0, 0, 2, false);  // follows the picture without grain requested, too
  EXPECT_EQ(st->grain_quant, 3);
}

// Frame counters 0, 1, 2, 3 renew pointer slots 0, 1, 2, 0 of every grained row.
TEST(PostprocGrain, FrameCounterRenewsOneSlotPerPicture) {
  auto st = make_state();
  Picture p(1, 1, 2);  // weak table: slots 3...5 of the row entries
  for (int frame = 0; frame < 4; frame++) {
    const int8_t* before[16][6];
    std::memcpy(before, st->grain_rows, sizeof before);
    const int8_t* untouched = st->grain_rows[16][3 + frame % 3];
    p.run(st.get(), kGrain, 0, frame);
    int renewed[6] = {};
    for (int y = 0; y < 16; y++)
      for (int k = 0; k < 6; k++) renewed[k] += st->grain_rows[y][k] != before[y][k];
    for (int k = 0; k < 6; k++) EXPECT_EQ(renewed[k] > 0, k == 3 + frame % 3) << "frame " << frame << " slot " << k;
    EXPECT_EQ(st->grain_rows[16][3 + frame % 3], untouched);  // rows below the picture keep theirs
  }
}

// Each instance has its own generator: the process-wide one does not matter, two instances
// started alike give the same grain, and one instance's use does not disturb the other.
TEST(PostprocGrain, EachInstanceHasItsOwnGenerator) {
  auto grain_once = [](PostprocState* st) {
    std::vector<uint8_t> plane(48 * 16, 90);
    add_noise(st, plane.data(), plane.data(), 48, 48, 16, 1, 2);
    return plane;
  };
  std::srand(1);
  auto a = make_state();
  std::srand(999);
  auto b = make_state();
  for (int i = 0; i < 100; i++) (void)std::rand();
  const auto first = grain_once(a.get());
  (void)grain_once(a.get());  // a moves on; b must not notice
  EXPECT_EQ(grain_once(b.get()), first);
  EXPECT_NE(grain_once(a.get()), first);
  EXPECT_EQ(std::memcmp(a->grain_strong, b->grain_strong, sizeof a->grain_strong), 0);
}

// Beyond the table size the row and column indices wrap: grain everywhere, no read outside
// the tables (the sanitizer build would report one).
TEST(PostprocGrain, PicturesBeyondTheTablesWrap) {
  auto st = make_state();
  const int width = 3200, height = 3100;
  std::vector<uint8_t> plane(size_t(width) * height, 100);
  add_noise(st.get(), plane.data(), plane.data(), width, width, height, 2, 10);
  auto changed_in = [&](int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++) n += plane[size_t(y) * width + x] != 100;
    return n;
  };
  EXPECT_GT(changed_in(3072, 0, 128, 64), 128 * 64 / 2);
  EXPECT_GT(changed_in(0, 3072, 128, 28), 128 * 28 / 2);
  EXPECT_GT(changed_in(3072, 3072, 128, 28), 128 * 28 / 2);
}

}  // namespace
