// Extreme quantization: MPEG matrices of ones at quantizers 1 and 2 on a black and white
// checkerboard give levels far beyond what a block can carry. The encoder must reconstruct (and
// report) exactly what it writes, so that decoders see the encoder's pictures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/decode_util.h"
#include "encoder/encoder_test_util.h"
#include "encoder/m4vdec_util.h"
#include "quor.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

// Each case codes four shifted checkerboards while a plug-in records the encoder's reconstruction.
// Our decoder must then give the same bytes, and the reported luma and U errors must equal those
// computed from the recording and the source. If the independent decoder is present, it reads the
// same stream and only has to come close, at more than 40 dB. The comparisons go by index, so
// every encode call has to return a frame.
struct Case {
  const char* name;
  int quant;
  int32_t vol_flags, vop_flags;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A 4x4 checkerboard of black and white, moved by `shift` samples; grey chroma.
enc_test::Picture checkerboard(int w, int h, int shift) {
  enc_test::Picture p(w, h);
  // With shift 1, column 3 of row 0 gives (3 + 1) / 4 = 1, which is odd and so white; unshifted it
  // is black. The edges thus move one sample per frame.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) p.y()[r * w + c] = (((c + shift) / 4 + r / 4) & 1) ? 255 : 0;
  // U alternates between 255 and 0 from sample to sample, which puts strong detail into chroma as
  // well; V stays flat at 128.
  for (int i = 0; i < (w / 2) * (h / 2); ++i) {
    p.u()[i] = uint8_t(i & 1 ? 0 : 255);
    p.v()[i] = 128;
  }
  return p;
}

using enc_test::sse;

class ExtremeMatrices : public ::testing::TestWithParam<Case> {};

TEST_P(ExtremeMatrices, DecodersSeeTheReconstruction) {
  const Case& k = GetParam();
  const int w = 48, h = 48, frames = 4;
  const size_t luma = size_t(w) * h, chroma = luma / 4;
  uint8_t ones[64];
  std::fill(ones, ones + 64, uint8_t(1));

  // The plug-in writes into this recorder during the encode calls, so it has to live until the
  // encoder is destroyed.
  enc_test::ReconRecorder rec;
  plugin_entry plugin = {enc_test::recon_plugin, &rec};
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.global_flags = QUOR_GLOBAL_EXTRA_STATS;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h))), stream;
  std::vector<enc_test::Picture> pics;
  std::vector<encoder_frame_stats> reported;
  for (int n = 0; n < frames; ++n) {
    pics.push_back(checkerboard(w, h, n));
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    f.input = pics.back().planes();
    f.vol_flags = QUOR_VOL_EXTRA_STATS | k.vol_flags;
    f.vop_flags |= k.vop_flags;
    f.quant = k.quant;
    // The h263 case passes the matrices too, but without the flag that selects MPEG quantization.
    f.quant_intra_matrix = ones;
    f.quant_inter_matrix = ones;
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
    ASSERT_GT(r, 0) << "frame " << n;
    reported.push_back(st);
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_EQ(rec.pictures.size(), size_t(frames));
  // Were frame 1 intra, the inter matrix and the vector flags would go untested.
  EXPECT_EQ(reported[1].type, QUOR_TYPE_PVOP) << "the case needs predicted frames";

  const quor_test::DecodeRun ours = quor_test::decode_stream(stream);
  ASSERT_EQ(ours.pictures.size(), size_t(frames));
  for (int n = 0; n < frames; ++n) {
    // The planes lie one after another: 2304 luma samples, then 576 of U, then V. That is why U
    // starts at src + luma.
    const uint8_t* src = pics[size_t(n)].data.data();
    const std::vector<uint8_t>& recon = rec.pictures[size_t(n)];
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole pictures.
    EXPECT_TRUE(ours.pictures[size_t(n)].yuv == recon) << "picture " << n;
    EXPECT_EQ(reported[size_t(n)].sse_y, sse(recon.data(), src, luma)) << "picture " << n;
    EXPECT_EQ(reported[size_t(n)].sse_u, sse(recon.data() + luma, src + luma, chroma)) << "picture " << n;
  }

  // The skip comes after the checks on our own decoder, so their failures still count.
  if (!enc_test::m4vdec_present())
    GTEST_SKIP() << "no independent decoder at " << enc_test::m4vdec_path() << ": our decoder compared only";
  const std::vector<std::vector<uint8_t>> theirs =
      enc_test::decode_with_m4vdec(stream, std::string("extreme_") + k.name, w, h);
  ASSERT_GE(theirs.size(), size_t(frames)) << "the independent decoder refuses the stream";
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t>& pic = theirs[size_t(n)];
    // 40 dB allows a mean squared error of about 6.5, which leaves room for a different inverse
    // transform but not for wrong levels.
    EXPECT_GT(enc_test::psnr(sse(pic.data(), rec.pictures[size_t(n)].data(), pic.size()), pic.size()), 40.0)
        << "picture " << n;
  }
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeMatrices,
    ::testing::Values(Case{"mpeg_q1", 1, QUOR_VOL_MPEG_QUANT, 0}, Case{"mpeg_q2", 2, QUOR_VOL_MPEG_QUANT, 0},
                      Case{"mpeg_q2_4mv", 2, QUOR_VOL_MPEG_QUANT, QUOR_VOP_FOUR_VECTORS},
                      Case{"mpeg_q1_acpred_bits", 1, QUOR_VOL_MPEG_QUANT, QUOR_VOP_ACPRED_BITS},
                      Case{"mpeg_q1_rd", 1, QUOR_VOL_MPEG_QUANT, QUOR_VOP_RD_MODES},
                      Case{"h263_q1", 1, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
