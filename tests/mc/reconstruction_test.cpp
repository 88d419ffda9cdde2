// The inter-prediction arithmetic shared by the encoder's reconstruction and the decoder.
#include "mc/reconstruction.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mc/qpel.h"


namespace {

using namespace quor;

// Both chroma rules are odd-symmetric, so that a picture moving left or right looks the same.
TEST(ChromaVectors, SymmetricAndHalvedForQuarterSamples) {
  for (int v = -40; v <= 40; ++v) {
    const Vector a = chroma_vector_one(Vector{v, -v}, false);
    EXPECT_EQ(a.x, -a.y) << v;
    const Vector four[4] = {{v, 1}, {v, 2}, {v, 3}, {v, 4}}, neg[4] = {{-v, -1}, {-v, -2}, {-v, -3}, {-v, -4}};
    EXPECT_EQ(chroma_vector_four(four, false).x, -chroma_vector_four(neg, false).x) << v;
    EXPECT_EQ(chroma_vector_four(four, false).y, -chroma_vector_four(neg, false).y) << v;
    // Quarter samples: halved toward zero first, or with the odd bit kept for old streams.
    EXPECT_EQ(chroma_vector_one(Vector{v, 0}, true).x, chroma_vector_one(Vector{v / 2, 0}, false).x) << v;
    EXPECT_EQ(chroma_vector_one(Vector{v, 0}, true, true).x,
              chroma_vector_one(Vector{(v >> 1) | (v & 1), 0}, false).x)
        << v;
  }
  // 3 luma half samples are 0.75 chroma samples: one chroma half sample; 2 (0.5) also one.
  EXPECT_EQ(chroma_vector_one(Vector{3, -3}, false).x, 1);
  EXPECT_EQ(chroma_vector_one(Vector{3, -3}, false).y, -1);
  EXPECT_EQ(chroma_vector_one(Vector{2, 0}, false).x, 1);
}

TEST(DirectMode, ScalingAndDelta) {
  struct Case {
    Vector col, delta;
    int64_t trb, trd;
    Vector forward, backward;
  };
  const Case cases[] = {
      {{6, -6}, {0, 0}, 1, 3, {2, -2}, {-4, 4}},
      {{7, -7}, {0, 0}, 2, 3, {4, -4}, {-2, 2}},      // truncation toward zero on both signs
      {{6, -6}, {1, 0}, 1, 3, {3, -2}, {-3, 4}},      // a delta: backward = forward - co-located
      {{6, -6}, {0, -1}, 1, 3, {2, -3}, {-4, 3}},
      {{8, 4}, {2, 2}, 3, 3, {10, 6}, {2, 2}},        // the B-frame at the future reference
      {{2000, -2000}, {0, 0}, 3599LL * 60000, 3600LL * 60000, {1999, -1999}, {0, 0}},  // no overflow
  };
  for (const Case& c : cases) {
    const DirectVectors v = direct_mode_vectors(c.col, c.delta, c.trb, c.trd);
    EXPECT_EQ(v.forward.x, c.forward.x);
    EXPECT_EQ(v.forward.y, c.forward.y);
    EXPECT_EQ(v.backward.x, c.backward.x);
    EXPECT_EQ(v.backward.y, c.backward.y);
  }
}

TEST(DecoderRange, OneMacroblockBeyondThePicture) {
  // Macroblock (1, 0) of a 3 x 2 picture: half samples 32 per macroblock.
  EXPECT_EQ(clamp_to_decoder_range(Vector{-100, -100}, 1, 0, 3, 2, false).x, -64);
  EXPECT_EQ(clamp_to_decoder_range(Vector{-100, -100}, 1, 0, 3, 2, false).y, -32);
  EXPECT_EQ(clamp_to_decoder_range(Vector{500, 500}, 1, 0, 3, 2, true).x, 128);
  EXPECT_EQ(clamp_to_decoder_range(Vector{500, 500}, 1, 0, 3, 2, true).y, 128);
  EXPECT_EQ(clamp_to_decoder_range(Vector{5, -7}, 1, 0, 3, 2, false).x, 5);
}

// The in-place form and the copying form of the half-sample switch agree at every parity, and
// the averaging form averages with what the block holds.
TEST(HalfSampleBlocks, FormsAgree) {
  const int stride = 48;
  std::vector<uint8_t> ref(size_t(stride) * 40);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = uint8_t(i * 37 + (i >> 5) * 11);
  const uint8_t* origin = ref.data() + 16 * stride + 16;
  for (int dx = -3; dx <= 3; ++dx)
    for (int dy = -3; dy <= 3; ++dy)
      for (int rounding = 0; rounding < 2; ++rounding) {
        std::vector<uint8_t> a(size_t(stride) * 8), b(size_t(stride) * 8);
        halfpel8x8(a.data(), origin, dx, dy, stride, rounding);
        const uint8_t* p = halfpel8x8_ref(b.data(), origin, dx, dy, stride, rounding);
        std::vector<uint8_t> c(a), avg(size_t(stride) * 8, 100);
        halfpel8x8_add(avg.data(), origin, dx, dy, stride);
        halfpel8x8(c.data(), origin, dx, dy, stride, 0);
        for (int r = 0; r < 8; ++r)
          for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(a[size_t(r * stride + k)], p[r * stride + k]) << dx << "," << dy;
            ASSERT_EQ(avg[size_t(r * stride + k)], (100 + c[size_t(r * stride + k)] + 1) >> 1) << dx << "," << dy;
          }
      }
}

// The decoder forms a bidirectional block by averaging the second prediction into the first;
// the encoder makes both predictions and averages them while subtracting. Both must round the
// same way at every quarter-sample position, for 8x8 and 16x16 blocks.
TEST(QuarterSampleBlocks, AveragingIntoTheBlockEqualsAveragingTwoPredictions) {
  const int stride = 64;
  std::vector<uint8_t> ref(size_t(stride) * 64), tmp(size_t(stride) * 24);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = uint8_t(i * 53 + (i >> 6) * 29 + (i >> 3));
  for (const int size : {8, 16})
    for (int dx = -3; dx <= 3; ++dx)
      for (int dy = -3; dy <= 3; ++dy) {
        std::vector<uint8_t> plain(size_t(stride) * 16), avg(size_t(stride) * 16, 0);
        for (size_t i = 0; i < avg.size(); ++i) avg[i] = uint8_t(i * 7);
        const std::vector<uint8_t> first = avg;
        if (size == 16) {
          interpolate16x16_quarterpel(plain.data(), ref.data(), tmp.data(), 24, 24, dx, dy, stride, 0);
          interpolate16x16_add_quarterpel(avg.data(), ref.data(), tmp.data(), 24, 24, dx, dy, stride, 0);
        } else {
          interpolate8x8_quarterpel(plain.data(), ref.data(), tmp.data(), 24, 24, dx, dy, stride, 0);
          interpolate8x8_add_quarterpel(avg.data(), ref.data(), tmp.data(), 24, 24, dx, dy, stride, 0);
        }
        for (int r = 0; r < size; ++r)
          for (int k = 0; k < size; ++k) {
            const size_t at = size_t(r * stride + k);
            ASSERT_EQ(avg[at], (first[at] + plain[at] + 1) >> 1) << size << " at " << dx << "," << dy;
          }
      }
}

}  // namespace
