// The search and compensation inside the encoder, judged by the independent decoder: every
// motion tool must give pictures that it rebuilds as the encoder reconstructed them (a
// prediction that differs from a decoder's drifts from frame to frame).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "encoder/m4vdec_util.h"
#include "quor.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

// One encoder configuration. The name becomes part of the test name, so it must be unique and made
// of letters, digits and underscores.
struct Tools {
  const char* name;
  int vol, vop;
  uint32_t motion;
};

class MotionStream : public ::testing::TestWithParam<Tools> {};

TEST_P(MotionStream, IndependentDecoderRebuildsTheReconstruction) {
  const Tools& tools = GetParam();
  if (!enc_test::m4vdec_present()) GTEST_SKIP() << "no independent decoder at " << enc_test::m4vdec_path();
  const int w = 176, h = 144, frames = 8;

  // The encoder calls the plugin with this recorder, which collects the reconstructed pictures.
  // Both it and the plugin entry are locals that have to outlive the encoder handle.
  enc_test::ReconRecorder rec;
  plugin_entry plugin = {enc_test::recon_plugin, &rec};
  encoder_create_params cp = enc_test::create_record(w, h);
  // Far longer than the eight frames coded, so the interval does not force a key frame that would
  // stop an error from building up.
  cp.max_key_interval = 300;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);

  std::ifstream in(quor_test::shared_dir() / "content" / "qcif_gizmo_real.yuv", std::ios::binary);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h))), stream;
  // Runs one pass more than there are frames. The last call has no input picture and its result is
  // not checked.
  for (int n = 0; n <= frames; ++n) {
    enc_test::Picture pic(w, h);
    // When the content is missing or too short, a generated picture takes its place. The stream
    // stays in its failed state, so the later frames are generated as well.
    if (!in.read(reinterpret_cast<char*>(pic.data.data()), std::streamsize(pic.data.size()))) pic.fill(n, 1, 1);
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < frames) f.input = pic.planes();
    f.quant = 4;
    f.vol_flags = tools.vol;
    f.vop_flags = tools.vop;
    f.motion_flags = int32_t(tools.motion);
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (n == frames) break;
    // Each input has to yield bytes at once, since the result is also the length appended to the
    // stream.
    ASSERT_GT(r, 0) << "frame " << n;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_EQ(int(rec.pictures.size()), frames);

  const std::vector<std::vector<uint8_t>> theirs =
      enc_test::decode_with_m4vdec(stream, std::string("motion_") + tools.name, w, h);
  // Extra pictures are tolerated; the comparison covers the first eight, in order.
  ASSERT_GE(theirs.size(), size_t(frames)) << "the independent decoder refuses the stream";
  for (int n = 0; n < frames; ++n) {
    const std::vector<uint8_t>& pic = theirs[size_t(n)];
    int worst = 0;
    for (size_t i = 0; i < pic.size(); ++i) worst = std::max(worst, std::abs(int(pic[i]) - int(rec.pictures[size_t(n)][i])));
    // For 8-bit samples 45 dB is a mean squared error of about 2. A difference of one in every
    // sample gives about 48 dB and passes, while drift spread over the picture fails.
    const double psnr = enc_test::psnr(enc_test::sse(pic.data(), rec.pictures[size_t(n)].data(), pic.size()), pic.size());
    // The two inverse transforms may differ by one here and there, never more.
    EXPECT_GT(psnr, 45.0) << tools.name << " picture " << n;
    // Bounds the largest single difference, because a small damaged area could vanish in the mean.
    EXPECT_LE(worst, 3) << tools.name << " picture " << n;
  }
}

constexpr int kHalf = QUOR_VOP_HALF_SAMPLE;
constexpr int kFour = QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS;
constexpr uint32_t kBase = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16;
// Settings for the 8x8 search, added to kBase in the sets that allow four vectors.
constexpr uint32_t k8 = QUOR_ME_SEARCH8 | QUOR_ME_HALFREFINE8 | QUOR_ME_ADVDIAMOND8;

// The sets go from whole-sample search to quarter-sample refinement with four vectors, so a
// failing name points to the tool that was added. Quarter-sample sets need both the stream flag
// and a matching refinement flag.
INSTANTIATE_TEST_SUITE_P(
    Tools, MotionStream,
    ::testing::Values(Tools{"whole", 0, 0, QUOR_ME_ADVDIAMOND16}, Tools{"half", 0, kHalf, kBase},
                      Tools{"half_square_extra", 0, kHalf, QUOR_ME_SQUARE16 | QUOR_ME_HALFREFINE16 | QUOR_ME_EXTRASTARTS16},
                      Tools{"four", 0, kFour, kBase | k8 | QUOR_ME_CHROMA_P},
                      Tools{"four_static", 0, kFour | QUOR_VOP_STATIC_BIAS, kBase | k8 | QUOR_ME_STATIC_DETECT},
                      Tools{"qpel", QUOR_VOL_QUARTER_SAMPLE, kHalf, kBase | QUOR_ME_QUARTERREFINE16},
                      Tools{"qpel_four", QUOR_VOL_QUARTER_SAMPLE, kFour,
                            kBase | k8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_CHROMA_P},
                      Tools{"qpel_fast", QUOR_VOL_QUARTER_SAMPLE, kFour,
                            kBase | k8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8}),
    [](const ::testing::TestParamInfo<Tools>& i) { return std::string(i.param.name); });

}  // namespace
