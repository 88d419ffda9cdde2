// S-frames: a zooming, rotating picture coded with global motion compensation. Our decoder must
// reproduce the encoder's reconstruction exactly and the independent decoder must read the
// warps the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/decode_util.h"
#include "encoder/encoder_test_util.h"
#include "encoder/m4vdec_util.h"
#include "motion/motion_fixture.h"
#include "quor.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

// Frame n of a picture zooming in and turning about its centre.
void zoom_frame(enc_test::Picture& p, int n) {
  // s scales the sampling position, so values below 1 read a smaller area and enlarge the picture.
  // Frame 7 has s = 0.916 and a turn of 0.035 radians. Both come straight from n, so no error
  // builds up from frame to frame.
  const double s = 1.0 - 0.012 * n, a = 0.005 * n, cx = p.w / 2.0, cy = p.h / 2.0;
  for (int r = 0; r < p.h; ++r)
    for (int c = 0; c < p.w; ++c) {
      const double x = c - cx, y = r - cy;
      p.y()[r * p.w + c] =
          motion_test::texture(cx + s * (std::cos(a) * x - std::sin(a) * y), cy + s * (std::sin(a) * x + std::cos(a) * y));
    }
  for (int r = 0; r < p.h / 2; ++r)
    for (int c = 0; c < p.w / 2; ++c) {
      // Chroma follows the top left luma sample of each 2x2 block, so it moves with the same warp.
      // Luma 200 gives U = 164 and V = 92.
      p.u()[r * (p.w / 2) + c] = uint8_t(p.y()[2 * r * p.w + 2 * c] / 2 + 64);
      p.v()[r * (p.w / 2) + c] = uint8_t(192 - p.y()[2 * r * p.w + 2 * c] / 2);
    }
}

// One figure over all three planes; b must hold at least as many samples as a.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return enc_test::psnr(enc_test::sse(a.data(), b.data(), a.size()), a.size());
}

struct Case {
  bool qpel;
  int slices;
};

TEST(EncoderGmc, SFramesDecodeAsReconstructed) {
  constexpr int kW = 176, kH = 144, kFrames = 8;
  for (const Case c : {Case{false, 1}, Case{true, 1}, Case{false, 3}, Case{true, 3}}) {
    SCOPED_TRACE(::testing::Message() << "qpel " << c.qpel << " slices " << c.slices);
    enc_test::ReconRecorder rec;
    plugin_entry plugin = {enc_test::recon_plugin, &rec};
    encoder_create_params cp = enc_test::create_record(kW, kH);
    // Far more than the eight frames coded, so the interval never forces an intra frame in place
    // of an S-frame.
    cp.max_key_interval = 300;
    cp.slice_count = c.slices;
    cp.plugin_count = 1;
    cp.plugin_list = &plugin;
    ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
    std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(kW, kH))), stream;
    enc_test::Picture pic(kW, kH);
    int sframes = 0;
    // The extra call at n == kFrames carries no input and must report the end of the stream, which
    // shows that no frame is still held back.
    for (int n = 0; n <= kFrames; ++n) {
      encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
      if (n < kFrames) {
        zoom_frame(pic, n);
        f.input = pic.planes();
      }
      f.vol_flags = QUOR_VOL_GMC | (c.qpel ? QUOR_VOL_QUARTER_SAMPLE : 0);
      // Quarter-sample cases need both the stream flag and the matching motion search flag.
      f.motion_flags |= QUOR_ME_GME_REFINE | (c.qpel ? QUOR_ME_QUARTERREFINE16 : 0);
      f.quant = 4;
      encoder_frame_stats st = enc_test::stats_record();
      const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
      if (n == kFrames) {
        EXPECT_EQ(r, QUOR_E_END_OF_STREAM);
        break;
      }
      ASSERT_GT(r, 0);
      sframes += st.type == QUOR_TYPE_SVOP;
      stream.insert(stream.end(), out.begin(), out.begin() + r);
    }
    quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
    // The encoder chooses the type of each frame. Without this minimum of 4 in 8, the test could
    // pass on a stream with hardly any warps.
    EXPECT_GE(sframes, kFrames / 2);

    const quor_test::DecodeRun run = quor_test::decode_stream(stream);
    ASSERT_EQ(run.pictures.size(), rec.pictures.size());
    for (size_t n = 0; n < rec.pictures.size(); ++n) {
      EXPECT_TRUE(run.pictures[n].yuv == rec.pictures[n]) << "picture " << n;
      EXPECT_EQ(run.pictures[n].type, rec.types[n]) << "picture " << n;
    }

    // GTEST_SKIP returns from the whole test, so using it here would drop the remaining cases. The
    // loop goes on instead, and the skip is reported once after it.
    if (!enc_test::m4vdec_present()) continue;
    // The name differs for each case, for example gmc_qpel1_slices3.
    const std::string name = "gmc_qpel" + std::to_string(c.qpel) + "_slices" + std::to_string(c.slices);
    const std::vector<std::vector<uint8_t>> theirs = enc_test::decode_with_m4vdec(stream, name, kW, kH);
    // The counts must agree before the loop below indexes both lists.
    ASSERT_EQ(theirs.size(), rec.pictures.size());
    for (size_t n = 0; n < rec.pictures.size(); ++n) EXPECT_GT(psnr(theirs[n], rec.pictures[n]), 40.0) << "picture " << n;
  }
  if (!enc_test::m4vdec_present())
    GTEST_SKIP() << "no independent decoder under " << quor_test::shared_dir();
}

}  // namespace
