#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plugins/plugins.h"
#include "quor.h"
#include "utils/mem_align.h"

namespace {

// A luma plane of mb_w x mb_h macroblocks whose blocks are filled by fill(mb_x, mb_y, x, y).
struct Frame {
  int mb_w, mb_h, stride;
  std::vector<uint8_t> luma;
  std::vector<int32_t> changes;
  PluginData d{};
  template <class Fill>
  Frame(int mbw, int mbh, int quant, Fill fill)
      : mb_w(mbw), mb_h(mbh), stride(16 * mbw + 7), luma(size_t(stride) * 16 * mbh), changes(size_t(mbw * mbh), 99) {
    for (int y = 0; y < 16 * mb_h; ++y)
      for (int x = 0; x < 16 * mb_w; ++x) luma[size_t(y) * stride + x] = uint8_t(fill(x / 16, y / 16, x % 16, y % 16));
    d.version = QUOR_VERSION;
    d.width = 16 * mb_w;
    d.height = 16 * mb_h;
    d.mb_width = mb_w;
    d.mb_height = mb_h;
    d.current.csp = QUOR_CSP_PLANAR;
    d.current.plane[0] = luma.data();
    d.current.stride[0] = stride;
    d.type = QUOR_TYPE_PVOP;
    d.quant = quant;
    d.quant_changes = changes.data();
    d.quant_changes_stride = mb_w;
  }
  // The macroblock quantizers the encoder accumulates from the changes.
  std::vector<int> quants() const {
    std::vector<int> q;
    int v = d.quant;
    for (int32_t c : changes) q.push_back(v += c);
    return q;
  }
};

// Runs one frame call through the exported entry point.
void run(Frame& f, int method) {
  lumimasking_params params{0, method};
  plugin_create_params cp{};
  cp.version = QUOR_VERSION;
  cp.width = f.d.width;
  cp.height = f.d.height;
  cp.mb_width = f.mb_w;
  cp.mb_height = f.mb_h;
  cp.param = &params;
  void* handle = nullptr;
  ASSERT_EQ(quor_plugin_lumimasking(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), 0);
  EXPECT_EQ(quor_plugin_lumimasking(handle, QUOR_PLUGIN_FRAME, &f.d, nullptr), 0);
  EXPECT_EQ(quor_plugin_lumimasking(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr), 0);
}

// Texture that varies with the macroblock: flat, weakly and strongly busy blocks, dark and bright.
int mixed(int mx, int my, int x, int y) {
  const int kind = (mx * 7 + my * 3) % 5;
  switch (kind) {
    case 0: return 128;
    case 1: return 20 + ((x + y) & 3);
    case 2: return 240 + (x & 7);
    case 3: return ((x ^ y) & 1) ? 255 : 0;
    default: return 90 + 6 * ((x * 3 + y * 5) % 11);
  }
}

}  // namespace

TEST(Lumimasking, InfoCreateAndUnknownOperations) {
  plugin_info info{QUOR_VERSION, 0};
  EXPECT_EQ(quor_plugin_lumimasking(nullptr, QUOR_PLUGIN_INFO, &info, nullptr), 0);
  EXPECT_EQ(info.flags, QUOR_PLUGIN_WANTS_QUANT_CHANGES);
  EXPECT_EQ(quor_plugin_lumimasking(nullptr, 64, nullptr, nullptr), QUOR_E_FAILED);

  plugin_create_params cp{};
  cp.mb_width = 11;
  cp.mb_height = 9;
  void* handle = nullptr;
  // Without a parameter record the luminance method is used.
  ASSERT_EQ(quor_plugin_lumimasking(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), 0);
  EXPECT_EQ(quor_plugin_lumimasking(handle, QUOR_PLUGIN_BEFORE, nullptr, nullptr), 0);
  EXPECT_EQ(quor_plugin_lumimasking(handle, 64, nullptr, nullptr), QUOR_E_FAILED);
  EXPECT_EQ(quor_plugin_lumimasking(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr), 0);

  // Every allocation of create failing in turn: the error, and nothing left allocated (ASan).
  for (long n = 1; n <= 3; ++n) {
    quor::quor_malloc_fail_after(n);
    handle = nullptr;
    EXPECT_EQ(quor_plugin_lumimasking(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), QUOR_E_NO_MEMORY) << n;
    quor::quor_malloc_fail_after(0);
  }
}

// Average luma 50 or 180 is outside the range where the luminance method acts.
TEST(Lumimasking, LuminanceOutsideTheMidRangeKeepsTheFrameQuantizer) {
  for (int base : {50, 180}) {
    Frame f(6, 4, 8, [&](int mx, int, int, int) { return mx == 0 ? base - 40 : base + 8 * (mx == 5) - 1; });
    run(f, QUOR_MASKING_LUMINANCE);
    EXPECT_EQ(f.d.quant, 8);
    for (int32_t c : f.changes) EXPECT_EQ(c, 0) << "average near " << base;
  }
}

// Three blocks of 120 and a dark one of 20: average 95, dark threshold 67.3; the dark block asks
// 3.1 x Q, is held at 1.5 Q = 15 and then lowered in half steps until it is 2 above its neighbour.
TEST(Lumimasking, DarkBlockRisesByAtMostTwoOverItsNeighbour) {
  Frame f(4, 1, 10, [](int mx, int, int, int) { return mx == 3 ? 20 : 120; });
  run(f, QUOR_MASKING_LUMINANCE);
  EXPECT_EQ(f.d.quant, 10);
  EXPECT_EQ(f.changes, (std::vector<int32_t>{0, 0, 0, 2}));
}

// A dark first macroblock sets the frame's first quantizer itself.
TEST(Lumimasking, FirstMacroblockCarriesTheRaisedQuantizer) {
  Frame f(3, 1, 20, [](int mx, int, int, int) { return mx == 0 ? 10 : 130; });
  run(f, QUOR_MASKING_LUMINANCE);
  // Average 90, dark 63.8: q0 = 20 x 4.0 held at 30; the neighbours at 20 pull it down to 22.
  EXPECT_EQ(f.d.quant, 22);
  EXPECT_EQ(f.changes, (std::vector<int32_t>{0, -2, 0}));
}

// Bounds Q ... max(2, Q + Q/2) and steps of at most 2, for both methods and many quantizers.
TEST(Lumimasking, QuantizersStayWithinTheBoundsAndStepsOfTwo) {
  for (int method : {QUOR_MASKING_LUMINANCE, QUOR_MASKING_VARIANCE})
    for (int q : {1, 2, 3, 4, 7, 12, 20, 31}) {
      Frame f(11, 9, q, mixed);
      run(f, method);
      const int top = std::max(2, q + q / 2);
      EXPECT_GE(f.d.quant, q);
      EXPECT_LE(f.d.quant, top);
      EXPECT_EQ(f.changes[0], 0);
      bool raised = false;
      for (size_t i = 0; i < f.changes.size(); ++i) {
        EXPECT_LE(std::abs(f.changes[i]), 2) << "method " << method << " q " << q << " mb " << i;
        const int mbq = f.quants()[i];
        EXPECT_GE(mbq, q) << "method " << method << " mb " << i;
        EXPECT_LE(mbq, top) << "method " << method << " mb " << i;
        raised |= mbq > q;
      }
      if (q >= 2) {
        EXPECT_TRUE(raised) << "method " << method << " q " << q;
      }
    }
}

// Flat blocks give the logarithm of zero: the frame quantizer, not an undefined conversion.
TEST(Lumimasking, FlatBlocksInVarianceModeKeepTheFrameQuantizer) {
  Frame grey(5, 3, 6, [](int, int, int, int) { return 128; });
  run(grey, QUOR_MASKING_VARIANCE);
  EXPECT_EQ(grey.d.quant, 6);
  for (int32_t c : grey.changes) EXPECT_EQ(c, 0);

  // One flat block among busy ones stays at Q while the busy ones rise.
  Frame mix(3, 1, 10, [](int mx, int, int x, int y) { return mx == 1 ? 77 : (((x ^ y) & 1) ? 250 : 5); });
  run(mix, QUOR_MASKING_VARIANCE);
  EXPECT_EQ(mix.quants(), (std::vector<int>{12, 10, 12}));
}

// A picture of one macroblock has no neighbour: its quantizer is still clamped.
TEST(Lumimasking, SingleMacroblockIsClamped) {
  Frame busy(1, 1, 8, [](int, int, int x, int y) { return ((x ^ y) & 1) ? 255 : 0; });
  run(busy, QUOR_MASKING_VARIANCE);
  EXPECT_EQ(busy.d.quant, 12);
  EXPECT_EQ(busy.changes[0], 0);
  Frame flat(1, 1, 8, [](int, int, int, int) { return 0; });
  run(flat, QUOR_MASKING_VARIANCE);
  EXPECT_EQ(flat.d.quant, 8);
  Frame calm(1, 1, 8, [](int, int, int x, int) { return 100 + (x & 1); });
  run(calm, QUOR_MASKING_VARIANCE);  // variance 64: 8 x (1 + 0.2 ln(64 / 14000)) < 8
  EXPECT_EQ(calm.d.quant, 8);
}

// A B-frame takes twice a P-frame's raise of the same picture and quantizer, up to twice the
// frame quantizer.
TEST(Lumimasking, BidirectionalFramesTakeTwiceTheRaise) {
  struct Case {
    int quant, contrast;
    std::vector<int> p, b;  // macroblock quantizers
  } cases[] = {
      // macroblock 1 textured: variance 100 raises q by 0.2 ln(25600 / 14000) = 12 %: 11.2, 12.4
      {10, 10, {10, 11, 10, 10}, {10, 12, 10, 10}},
      // every macroblock textured, variance 400: 4 (1 + 0.2 ln(102400 / 14000)) = 5.6, up to 6;
      // a B-frame's 7.2, up to 8
      {4, 20, {6, 6, 6, 6}, {7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    auto picture = [&c](int mx, int, int x, int y) {
      return c.contrast == 20 || mx == 1 ? 100 + c.contrast * (((x ^ y) & 1) ? 1 : -1) : 120;
    };
    Frame p(4, 1, c.quant, picture), b(4, 1, c.quant, picture);
    b.d.type = QUOR_TYPE_BVOP;
    run(p, QUOR_MASKING_VARIANCE);
    run(b, QUOR_MASKING_VARIANCE);
    EXPECT_EQ(p.quants(), c.p) << "q " << c.quant;
    EXPECT_EQ(b.quants(), c.b) << "q " << c.quant;
  }
}

// The change array follows the record's stride.
TEST(Lumimasking, ChangesFollowTheRecordStride) {
  Frame f(4, 2, 10, [](int mx, int my, int, int) { return mx == 3 && my == 1 ? 20 : 120; });
  std::vector<int32_t> wide(16, 99);
  f.d.quant_changes = wide.data();
  f.d.quant_changes_stride = 8;
  run(f, QUOR_MASKING_LUMINANCE);
  EXPECT_EQ(wide, (std::vector<int32_t>{0, 0, 0, 0, 99, 99, 99, 99, 0, 0, 0, 2, 99, 99, 99, 99}));
}
