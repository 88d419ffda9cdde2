// The drift refresh: with its flag, P-frames at low quantizers code a rotating set of macroblocks
// intra, so that every position is refreshed within the period; without it, or at a higher
// quantizer, nothing changes.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

constexpr int kW = 176, kH = 144, kMbW = 11, kMbH = 9, kFrames = 41;

struct Coded {
  std::vector<int> intra;  // intra macroblocks of each P-frame, in coding order
  bool decodes_to_recon = false;
};

Coded encode(int quant, bool qpel, uint32_t global_flags) {
  Coded run;
  enc_test::ReconRecorder rec;
  plugin_entry plugin = {enc_test::recon_plugin, &rec};
  encoder_create_params c = enc_test::create_record(kW, kH);
  c.max_key_interval = 300;
  c.global_flags = global_flags;
  c.plugin_count = 1;
  c.plugin_list = &plugin;
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(kW, kH))), stream;
  for (int n = 0; n <= kFrames; ++n) {
    enc_test::Picture pic(kW, kH);
    pic.fill(n, 1, 1);
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < kFrames) f.input = pic.planes();
    f.quant = quant;
    f.vol_flags = qpel ? QUOR_VOL_QUARTER_SAMPLE : 0;
    f.vop_flags = QUOR_VOP_HALF_SAMPLE;
    f.motion_flags = qpel ? QUOR_ME_QUARTERREFINE16 : 0;
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, &st);
    if (r > 0) stream.insert(stream.end(), out.begin(), out.begin() + r);
    if (r > 0 && st.type == QUOR_TYPE_PVOP) run.intra.push_back(st.intra_mbs);
    if (n == kFrames) break;
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  run.decodes_to_recon = enc_test::decode_with_quor(stream, kW, kH) == rec.pictures;
  return run;
}

// Positions (x, y) refreshed by the P-frame of that phase.
int refreshed(int phase, int period) {
  int n = 0;
  for (int y = 0; y < kMbH; ++y)
    for (int x = 0; x < kMbW; ++x) n += (x + 7 * y + phase) % period == 0;
  return n;
}

TEST(DriftRefresh, RotatesIntraMacroblocksAtLowQuantizers) {
  struct Row {
    int quant;
    bool qpel;
    int period;  // 0: none expected
  };
  for (const Row& r : {Row{3, false, 60}, Row{3, true, 20}, Row{4, true, 20}}) {
    SCOPED_TRACE("quantizer " + std::to_string(r.quant) + (r.qpel ? " quarter" : " half") + " samples");
    const Coded plain = encode(r.quant, r.qpel, 0);
    const Coded refresh = encode(r.quant, r.qpel, QUOR_GLOBAL_DRIFT_REFRESH);
    ASSERT_EQ(plain.intra.size(), size_t(kFrames - 1));
    ASSERT_EQ(refresh.intra.size(), plain.intra.size());
    EXPECT_TRUE(plain.decodes_to_recon);
    EXPECT_TRUE(refresh.decodes_to_recon);
    // The moving texture is coded inter everywhere without the refresh, so the intra
    // macroblocks with it are those of the rotation (the texture keeps them all coded).
    for (size_t k = 0; k < plain.intra.size(); ++k) {
      EXPECT_EQ(plain.intra[k], 0) << "P-frame " << k;
      EXPECT_EQ(refresh.intra[k], refreshed(int(k), r.period)) << "P-frame " << k;
    }
  }
  // Above the quantizers it acts at, nothing changes.
  for (const Row& r : {Row{4, false, 0}, Row{5, true, 0}}) {
    const Coded a = encode(r.quant, r.qpel, QUOR_GLOBAL_DRIFT_REFRESH), b = encode(r.quant, r.qpel, 0);
    EXPECT_EQ(a.intra, b.intra) << "quantizer " << r.quant;
  }
}

}  // namespace
