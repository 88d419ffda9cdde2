// S-VOPs (global motion) with and without data partitioning decode alike: a skipped macroblock
// of an S-VOP is predicted by the global motion, and its average vector is what the vector of
// the coded macroblock after it is predicted from, in both syntaxes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream/bitstream.h"
#include "bitstream/headers.h"
#include "bitstream/mbcoding.h"
#include "bitstream/mbcoding_partitioned.h"
#include "decoder/decode_util.h"
#include "records.h"

namespace {

using namespace quor;

constexpr int kW = 32, kH = 16, kQuant = 4;

// Two pictures of 2 x 1 macroblocks: an I-VOP of flat 8x8 blocks (DC levels only, each block
// another level) and an S-VOP moved 2 samples left by global motion, whose first macroblock is
// skipped and whose second is coded with a zero vector difference and no texture.
std::vector<uint8_t> stream(bool partitioned) {
  std::vector<uint8_t> buf(4096);
  Bitstream bs;
  BitstreamInitWriter(&bs, buf.data(), buf.size());
  VolWriteParams vol{};
  vol.width = kW;
  vol.height = kH;
  vol.time_resolution = 25;
  vol.frame_duration = 1;
  vol.gmc = 1;
  vol.data_partitioned = partitioned ? 1 : 0;
  EXPECT_EQ(BitstreamWriteVolHeader(&bs, &vol), 0);

  FrameState f{};
  VopWriteParams vop{};
  vop.time_resolution = 25;
  vop.quant = kQuant;
  vop.fcode = 1;
  EXPECT_EQ(BitstreamWriteVopHeader(&bs, &vop, 1), 0);
  f.coding_type = VOP_TYPE_I;
  Macroblock mbs[2] = {};
  alignas(16) int16_t levels[2][6 * 64] = {};
  // DC differentials: the luma blocks of each macroblock far apart, chroma flat.
  const int16_t dc[2][4] = {{40, -60, 50, -30}, {-45, 70, -55, 35}};
  for (int m = 0; m < 2; ++m) {
    mbs[m].mode = QUOR_MODE_INTRA;
    mbs[m].quant = kQuant;
    for (int b = 0; b < 4; ++b) levels[m][b * 64] = dc[m][b];
  }
  if (partitioned) {
    for (int m = 0; m < 2; ++m) MBCodingPartitionA(&f, &mbs[m], levels[m], &bs);
    put_partition_marker(&bs, VOP_TYPE_I);
    for (int m = 0; m < 2; ++m) MBCodingPartitionB(&f, &mbs[m], levels[m], &bs);
  } else {
    for (int m = 0; m < 2; ++m) {
      MBCodingHeader(&f, &mbs[m], levels[m], &bs);
      MBCodingBlocks(&f, &mbs[m], levels[m], &bs, nullptr);
    }
  }
  BitstreamPadAlways(&bs);

  vop.coding_type = VOP_TYPE_S;
  vop.ticks = 1;
  vop.warp_points[0] = Vector{4, 0};  // 2 samples, in half samples
  EXPECT_EQ(BitstreamWriteVopHeader(&bs, &vop, 1), 0);
  f.coding_type = VOP_TYPE_S;
  f.fcode = 1;
  Macroblock coded{};
  coded.mode = QUOR_MODE_INTER;
  coded.quant = kQuant;
  int16_t none[6 * 64] = {};
  BitstreamPutBit(&bs, 1);  // the first macroblock: skipped
  if (partitioned) {
    MBCodingPartitionA(&f, &coded, none, &bs);
    MBCodingVectors(&f, &coded, &bs, nullptr);
    put_partition_marker(&bs, VOP_TYPE_S);
    MBCodingPartitionB(&f, &coded, none, &bs);
  } else {
    MBCodingHeader(&f, &coded, none, &bs);
    MBCodingVectors(&f, &coded, &bs, nullptr);
  }
  BitstreamPadAlways(&bs);
  buf.resize(BitstreamLength(&bs));
  return buf;
}

TEST(PartitionedGmc, SkippedMacroblocksPredictTheNextVectorWithTheirGlobalMotion) {
  const quor_test::DecodeRun plain = quor_test::decode_stream(stream(false));
  const quor_test::DecodeRun part = quor_test::decode_stream(stream(true));
  ASSERT_EQ(plain.pictures.size(), 2u);
  ASSERT_EQ(part.pictures.size(), 2u);
  for (const auto* run : {&plain, &part})
    for (const auto& p : run->pictures) EXPECT_EQ(p.concealed, 0);
  EXPECT_EQ(part.pictures[0].yuv, plain.pictures[0].yuv);
  EXPECT_EQ(part.pictures[1].yuv, plain.pictures[1].yuv);
  // The second macroblock moved with the global motion (its predictor), not by zero.
  const auto& i = plain.pictures[0].yuv;
  const auto& s = plain.pictures[1].yuv;
  for (int y = 0; y < kH; ++y)
    for (int x = 16; x < kW - 2; ++x) EXPECT_EQ(s[size_t(y) * kW + x], i[size_t(y) * kW + x + 2]) << x << "," << y;
}

}  // namespace
