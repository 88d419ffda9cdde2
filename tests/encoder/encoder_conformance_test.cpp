// Streams of the encoder decoded by the independent decoder: every tool combination of the
// table must decode without error, with as many pictures as were coded and pictures close to
// ours (the two inverse transforms differ slightly). Our own decoder must reproduce the
// encoder's reconstruction exactly, so that the quality the encoder reports from its squared
// errors is the quality a viewer gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "encoder/m4vdec_util.h"
#include "common/presets.h"
#include "quor.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  int width, height, frames;
  const char* content;  // file in the shared content folder
  int quant;
  bool four_mv;
  int slices;
  int key_interval;
  int masking = 0;  // 0 none, 1 luminance, 2 variance masking
  int rd = 0;       // 0 none, 1 rate-distortion mode decision, 2 its fast form
  // B-frames: most consecutive ones (0 none), packed, closed groups; and the motion tools.
  int bframes = 0;
  bool packed = false, closed_gop = false, qpel = false, interlaced = false, gmc = false;
  bool luma_only = false;  // greyscale coding: the stream carries no chroma residual
  // Further tools, named by tag in the case name.
  const char* tag = "";
  uint32_t vol = 0, vop = 0, motion = 0;
  uint32_t global = 0;  // further creation flags (error resilience)
  bool reference_kernels = false;  // the portable kernels only (QUOR_PROC_FORCE)
  int packet_bits = 0;  // > 0: packets by bits as well
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string name_of(const Case& c) {
  std::string seq = c.content;
  seq = seq.substr(0, seq.find('.'));
  seq = seq.substr(seq.find('_') + 1);  // the size is in the name already
  std::string b;
  if (c.bframes > 0)
    b = "_bf" + std::to_string(c.bframes) + (c.packed ? "_packed" : "") + (c.closed_gop ? "_closed" : "");
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" + seq + "_q" + std::to_string(c.quant) +
         (c.four_mv ? "_4mv" : "") + (c.qpel ? "_qpel" : "") + (c.interlaced ? "_il" : "") + (c.gmc ? "_gmc" : "") + (c.luma_only ? "_grey" : "") + "_s" +
         std::to_string(c.slices) + "_k" + std::to_string(c.key_interval) +
         (c.masking ? "_m" + std::to_string(c.masking) : "") + (c.rd ? "_rd" + std::to_string(c.rd) : "") + b +
         (*c.tag ? std::string("_") + c.tag : std::string());
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

std::vector<Case> table() {
  std::vector<Case> cases;
  // Every combination at the small size, on real camera footage and on a sub-sample pan.
  for (const char* seq : {"qcif_gizmo_real.yuv", "qcif_ladybird_pan.yuv"})
    for (int q : {2, 4, 8, 16, 31})
      for (bool mv : {false, true})
        for (int s : {1, 4})
          for (int k : {1, 300}) cases.push_back({176, 144, 6, seq, q, mv, s, k});
  // The larger sizes: every value of every tool, on fewer frames.
  const int qs[] = {2, 4, 8, 16, 31};
  for (int i = 0; i < 5; ++i) {
    cases.push_back({322, 242, 4, "odd322x242_mix.yuv", qs[i], (i & 1) != 0, i & 2 ? 4 : 1, i == 4 ? 1 : 300});
    cases.push_back({1280, 720, 3, "hd720_forest_zoom.yuv", qs[i], (i & 1) == 0, i & 2 ? 1 : 4, i == 3 ? 1 : 300});
  }
  // Per-macroblock quantizers of both masking modes, with quantizer changes inside packets.
  for (int m : {1, 2}) {
    for (const char* seq : {"qcif_gizmo_real.yuv", "qcif_ladybird_pan.yuv"})
      for (int q : {2, 5, 16})
        for (bool mv : {false, true}) cases.push_back({176, 144, 6, seq, q, mv, mv ? 4 : 1, q == 16 ? 1 : 300, m});
    cases.push_back({322, 242, 4, "odd322x242_mix.yuv", 8, m == 1, 1, 300, m});
    cases.push_back({1280, 720, 3, "hd720_forest_zoom.yuv", 6, m == 2, 4, 300, m});
    // With the rate-distortion decision, which weighs each macroblock at its own quantizer.
    for (int rd : {1, 2}) {
      cases.push_back({176, 144, 6, "qcif_gizmo_real.yuv", 4, rd == 1, rd == 1 ? 4 : 1, 300, m, rd});
      cases.push_back({176, 144, 6, "qcif_ladybird_pan.yuv", 10, rd == 2, 1, 300, m, rd});
    }
  }
  // B-frames: every count, packed or not, closed groups or open, each with a different tool set,
  // quantizer and key interval (4 ends groups inside runs of B-frames). Sanitizer builds take
  // every third row.
  std::vector<Case> b;
  static constexpr int kQcifQuants[] = {3, 8, 16, 31}, kOddQuants[] = {4, 12, 5, 20}, kHdQuants[] = {5, 12, 3};
  int n = 0;
  for (const char* seq : {"qcif_gizmo_real.yuv", "qcif_ladybird_pan.yuv"})
    for (int bf : {1, 2, 3})
      for (bool packed : {false, true})
        for (bool closed : {false, true}) {
          const int tools = n % 4;
          Case c{176, 144, 12, seq, kQcifQuants[(n / 2) % 4], tools == 1 || tools == 2,
                 tools == 3 ? 3 : 1, n % 3 == 0 ? 4 : 300};
          c.bframes = bf;
          c.packed = packed;
          c.closed_gop = closed;
          c.qpel = tools == 2;
          c.interlaced = tools == 3;
          b.push_back(c);
          ++n;
        }
  for (int i = 0; i < 4; ++i) {
    Case c{322, 242, 8, "odd322x242_mix.yuv", kOddQuants[i], i != 1, i == 3 ? 4 : 1, i == 2 ? 4 : 300};
    c.bframes = 1 + i % 3;
    c.packed = i & 1;
    c.closed_gop = i == 2;
    c.qpel = i == 0;
    c.interlaced = i == 1;
    b.push_back(c);
  }
  for (int i = 0; i < 3; ++i) {
    Case c{1280, 720, 5, "hd720_forest_zoom.yuv", kHdQuants[i], i != 1, i == 2 ? 4 : 1, 300};
    c.bframes = 2 + (i == 1);
    c.packed = i == 1;
    c.qpel = i == 2;
    c.interlaced = i == 1;
    b.push_back(c);
  }
  // Global motion: S-frames as the future references of B-frames.
  for (int i = 0; i < 2; ++i) {
    Case c{322, 242, 30, "odd322x242_mix.yuv", 6, i == 1, 1, 300};
    c.bframes = 2 - i;
    c.packed = i == 1;
    c.gmc = true;
    b.push_back(c);
  }
  // Global motion on a pan with shake and on a zoom, with and without quarter-sample and
  // B-frames (a noisy pan warps best at larger distances: its first S-frame comes late).
  struct GmcRow {
    int w, h, frames;
    const char* seq;
    int q;
    bool four_mv, qpel;
    int bframes;
  };
  for (const GmcRow& r : {GmcRow{322, 242, 10, "odd322x242_mix.yuv", 5, true, true, 0},
                          GmcRow{352, 288, 8, "cif_boats_pan_noise.yuv", 5, false, false, 0},
                          GmcRow{352, 288, 20, "cif_boats_pan_noise.yuv", 5, true, true, 2},
                          GmcRow{1280, 720, 5, "hd720_forest_zoom.yuv", 6, true, false, 0},
                          GmcRow{1280, 720, 5, "hd720_forest_zoom.yuv", 6, true, true, 2}}) {
    Case c{r.w, r.h, r.frames, r.seq, r.q, r.four_mv, 1, 300};
    c.qpel = r.qpel;
    c.bframes = r.bframes;
    c.gmc = true;
    b.push_back(c);
  }
  // Greyscale coding, with and without B-frames, and with a quantizer that changes between
  // macroblocks (the chroma DC predictions rescale).
  for (int i = 0; i < 3; ++i) {
    Case c{176, 144, 8, "qcif_gizmo_real.yuv", 5, i == 1, 1, 4, i == 2 ? 2 : 0};
    c.bframes = i == 1 ? 2 : 0;
    c.luma_only = true;
    b.push_back(c);
  }
  // Data partitioning, and with it reversible codes: every frame type, packets, B-frames,
  // quarter samples, four vectors, quantizer changes, and global motion asked for.
  struct DpRow {
    const char* seq;
    int w, h, frames, q;
    bool four_mv;
    int slices, key, masking, bframes;
    bool qpel, gmc;
  };
  for (uint32_t tool : {uint32_t(QUOR_GLOBAL_DATA_PARTITIONED), uint32_t(QUOR_GLOBAL_REVERSIBLE_VLC)})
    for (const DpRow& r : {DpRow{"qcif_gizmo_real.yuv", 176, 144, 6, 4, true, 3, 300, 0, 0, false, false},
                           DpRow{"qcif_ladybird_pan.yuv", 176, 144, 6, 2, false, 1, 2, 1, 0, false, false},
                           DpRow{"qcif_gizmo_real.yuv", 176, 144, 12, 8, true, 4, 300, 2, 2, true, false},
                           DpRow{"qcif_ladybird_pan.yuv", 176, 144, 9, 31, false, 9, 4, 0, 1, false, false},
                           DpRow{"odd322x242_mix.yuv", 322, 242, 30, 6, true, 2, 300, 0, 1, true, true}}) {
      Case c{r.w, r.h, r.frames, r.seq, r.q, r.four_mv, r.slices, r.key, r.masking};
      c.bframes = r.bframes;
      c.qpel = r.qpel;
      // Global motion asked for: partitioned streams code the frames as P-frames instead.
      if (r.gmc) c.vol = QUOR_VOL_GMC;
      c.global = tool;
      c.tag = tool == QUOR_GLOBAL_DATA_PARTITIONED ? "dp" : "rvlc";
      b.push_back(c);
    }
  // Packets by bits, with and without partitioning, beside the slices' packets: quantizer
  // changes, four vectors, quarter samples, B-frames and global motion.
  struct BitsRow {
    const char* seq;
    int w, h, frames, q, slices, masking, bframes, bits;
    bool qpel, gmc;
    uint32_t global;
    const char* tag;
  };
  for (const BitsRow& r : {BitsRow{"qcif_gizmo_real.yuv", 176, 144, 8, 4, 1, 2, 0, 1500, false, false, 0, "bits1500"},
                           BitsRow{"qcif_gizmo_real.yuv", 176, 144, 12, 3, 2, 1, 2, 700, true, false, 0, "bits700"},
                           BitsRow{"odd322x242_mix.yuv", 322, 242, 30, 6, 1, 0, 1, 2500, true, true, 0, "bits2500"},
                           BitsRow{"qcif_ladybird_pan.yuv", 176, 144, 8, 2, 1, 0, 0, 1000, true, false,
                                   QUOR_GLOBAL_DATA_PARTITIONED, "bits1000_dp"},
                           BitsRow{"qcif_gizmo_real.yuv", 176, 144, 12, 5, 3, 2, 2, 600, false, false,
                                   QUOR_GLOBAL_REVERSIBLE_VLC, "bits600_rvlc"}}) {
    Case c{r.w, r.h, r.frames, r.seq, r.q, true, r.slices, 300, r.masking};
    c.bframes = r.bframes;
    c.qpel = r.qpel;
    c.gmc = r.gmc;
    c.global = r.global;
    c.packet_bits = r.bits;
    c.tag = r.tag;
    b.push_back(c);
  }
  for (size_t i = 0; i < b.size(); ++i)
    if (!kSanitized || i % 3 == 0) cases.push_back(b[i]);
  // Masking with B-frames (their quantizers vary by steps of 2 on macroblocks with own vectors),
  // packed and closed groups, and with the rate-distortion decisions of both frame kinds.
  for (int m : {1, 2})
    for (int i = 0; i < 3; ++i) {
      Case c{176, 144, 12, i == 1 ? "qcif_ladybird_pan.yuv" : "qcif_gizmo_real.yuv", 4 + 3 * i, i != 0,
             i == 2 ? 4 : 1, i == 1 ? 4 : 300, m, i == 2 ? 1 : 0};
      c.bframes = 1 + i;
      c.packed = i == 1;
      c.closed_gop = i == 2;
      cases.push_back(c);
    }
  // Tool rows: rate-distortion decisions with every refinement level and the tools they meet.
  auto row = [&cases](int w, int h, int frames, const char* seq, int q, bool mv, int slices, const char* tag,
                      uint32_t vol, uint32_t vop, uint32_t motion, int bframes = 0) {
    Case c{w, h, frames, seq, q, mv, slices, 300};
    c.tag = tag;
    c.vol = vol;
    c.vop = vop;
    c.motion = motion;
    c.bframes = bframes;
    c.gmc = (vol & QUOR_VOL_GMC) != 0;
    if (!kSanitized || w * h <= 176 * 144) cases.push_back(c);
  };
  constexpr uint32_t kRd = QUOR_VOP_RD_MODES, kFast = QUOR_VOP_RD_FAST;
  constexpr uint32_t kRd2 = QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD;
  constexpr uint32_t kRd3 = kRd2 | QUOR_ME_HALFREFINE8_RD | QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_PREDICTOR_RD;
  constexpr uint32_t kRd4 = kRd3 | QUOR_ME_SEARCH_RD;
  constexpr uint32_t kQpel = QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8;
  constexpr uint32_t kChroma = QUOR_ME_CHROMA_P | QUOR_ME_CHROMA_B;
  constexpr uint32_t kTurbo = QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8;
  const char* gizmo = "qcif_gizmo_real.yuv";
  const char* mix = "odd322x242_mix.yuv";
  row(176, 144, 6, gizmo, 4, true, 1, "rd1", 0, kRd, 0);
  row(176, 144, 6, gizmo, 1, false, 1, "rd1_qpel", QUOR_VOL_QUARTER_SAMPLE, kRd, kQpel);
  row(176, 144, 6, gizmo, 8, true, 1, "rd4_search8_chroma", 0, kRd,
      kRd4 | QUOR_ME_SEARCH8 | kChroma);
  row(176, 144, 6, gizmo, 2, true, 1, "rd3_qpel_trellis", QUOR_VOL_QUARTER_SAMPLE,
      kRd | QUOR_VOP_TRELLIS, kRd3 | kQpel);
  row(176, 144, 6, gizmo, 16, true, 1, "fast_qpel", QUOR_VOL_QUARTER_SAMPLE, kFast, kQpel);
  row(176, 144, 6, gizmo, 31, false, 4, "fast_chroma", 0, kFast, kChroma);
  row(322, 242, 4, mix, 5, true, 1, "rd4_qpel_turbo", QUOR_VOL_QUARTER_SAMPLE, kRd,
      kRd4 | kQpel | kTurbo | kChroma);
  row(322, 242, 4, mix, 3, true, 4, "rd2_interlaced", QUOR_VOL_INTERLACED,
      kRd | QUOR_VOP_ALT_SCAN, kRd2);
  row(322, 242, 4, mix, 12, true, 1, "rd3_mpeg_hvs", QUOR_VOL_MPEG_QUANT,
      kRd | QUOR_VOP_HVS_METRIC | QUOR_VOP_TRELLIS, kRd3);
  row(322, 242, 4, mix, 7, true, 1, "fast_interlaced_qpel",
      QUOR_VOL_INTERLACED | QUOR_VOL_QUARTER_SAMPLE, kFast, kQpel | kTurbo);
  row(1280, 720, 3, "hd720_forest_zoom.yuv", 6, true, 1, "rd4_qpel", QUOR_VOL_QUARTER_SAMPLE,
      kRd, kRd4 | kQpel | kChroma);
  // Global motion: S-frames appear on this sequence within its 30 frames.
  row(322, 242, 30, mix, 6, true, 1, "gmc_rd3_qpel",
      QUOR_VOL_GMC | QUOR_VOL_QUARTER_SAMPLE, kRd, kRd3 | kQpel | QUOR_ME_GME_REFINE);
  row(322, 242, 30, mix, 10, false, 2, "gmc_fast", QUOR_VOL_GMC, kFast, QUOR_ME_GME_REFINE);
  // B-frames with the rate-distortion B-frame decision, beside the P-frame one.
  constexpr uint32_t kB = QUOR_VOP_BFRAME_RD;
  row(176, 144, 12, gizmo, 5, true, 1, "bvhq_rd3_qpel", QUOR_VOL_QUARTER_SAMPLE, kRd | kB | QUOR_VOP_TRELLIS,
      kRd3 | kQpel | kChroma, 2);
  row(176, 144, 12, "qcif_ladybird_pan.yuv", 2, false, 4, "bvhq", 0, kB, 0, 3);
  row(176, 144, 12, gizmo, 14, true, 1, "bvhq_mpeg_hvs_fast", QUOR_VOL_MPEG_QUANT, kFast | kB | QUOR_VOP_HVS_METRIC,
      kChroma, 1);
  row(322, 242, 8, mix, 8, true, 1, "bvhq_interlaced", QUOR_VOL_INTERLACED, kRd | kB | QUOR_VOP_TOP_FIELD_FIRST,
      kRd2, 2);
  row(1280, 720, 5, "hd720_forest_zoom.yuv", 6, true, 1, "bvhq_qpel", QUOR_VOL_QUARTER_SAMPLE, kRd | kB,
      kRd3 | kQpel, 2);
  // The console encoder's presets (their one table), packed with two B-frames as it codes them.
  const int preset_quant[PRESS_PRESET_COUNT] = {12, 5, 8, 3, 6};
  static const char* const preset_tag[PRESS_PRESET_COUNT] = {"preset_ultrafast", "preset_fast", "preset_medium",
                                                             "preset_slow", "preset_best"};
  for (int k = 0; k < PRESS_PRESET_COUNT; ++k) {
    const press_tools& t = press_presets[k].tools;
    const uint32_t vop = static_cast<uint32_t>(press_tools_vop_flags(&t));
    // Global motion shows its S-frames on the mixed motion only.
    Case c = t.gmc ? Case{322, 242, 30, mix, preset_quant[k], false, 1, 300}
                   : Case{176, 144, 12, gizmo, preset_quant[k], false, 1, 300};
    c.four_mv = (vop & QUOR_VOP_FOUR_VECTORS) != 0;
    c.tag = preset_tag[k];
    c.vol = (t.qpel ? QUOR_VOL_QUARTER_SAMPLE : 0) | (t.gmc ? QUOR_VOL_GMC : 0);
    c.vop = vop & ~uint32_t{QUOR_VOP_FOUR_VECTORS};
    c.motion = static_cast<uint32_t>(press_tools_motion_flags(&t));
    c.bframes = t.max_bframes;
    c.packed = true;
    c.qpel = t.qpel != 0;
    c.gmc = t.gmc != 0;
    cases.push_back(c);
  }
  // The portable kernels alone, end to end: real content with four vectors, quarter samples,
  // B-frames and trellis (the default runs use the processor variants).
  {
    Case c{176, 144, 10, "qcif_ladybird_pan.yuv", 4, true, 1, 300};
    c.bframes = 2;
    c.qpel = true;
    c.tag = "reference_kernels";
    c.vop = QUOR_VOP_TRELLIS;
    c.reference_kernels = true;
    cases.push_back(c);
  }
  return cases;
}

// Pictures from the shared content, or generated ones when it is absent.
std::vector<enc_test::Picture> load(const Case& c) {
  std::vector<enc_test::Picture> pics;
  const fs::path file = quor_test::shared_dir() / "content" / c.content;
  std::ifstream in(file, std::ios::binary);
  for (int n = 0; n < c.frames; ++n) {
    enc_test::Picture p(c.width, c.height);
    if (in && in.read(reinterpret_cast<char*>(p.data.data()), std::streamsize(p.data.size()))) {
      pics.push_back(std::move(p));
      continue;
    }
    p.fill(n, 1, 1);
    pics.push_back(std::move(p));
  }
  return pics;
}

// Squared errors of the three planes of two I420 pictures.
struct Sse {
  int64_t y = 0, u = 0, v = 0;
};
Sse sse_of(const uint8_t* a, const uint8_t* b, int w, int h) {
  Sse s;
  const size_t luma = size_t(w) * h, chroma = luma / 4;
  s.y = enc_test::sse(a, b, luma);
  s.u = enc_test::sse(a + luma, b + luma, chroma);
  s.v = enc_test::sse(a + luma + chroma, b + luma + chroma, chroma);
  return s;
}

using enc_test::psnr;

using enc_test::decode_with_quor;

class EncoderConformance : public ::testing::TestWithParam<Case> {};

// Selects the portable kernels for its lifetime, then the detected ones again.
struct ReferenceKernels {
  explicit ReferenceKernels(bool on) : on_(on) {
    if (on_) select(int32_t(QUOR_PROC_FORCE));
  }
  ~ReferenceKernels() {
    if (on_) select(0);
  }
  static void select(int32_t flags) {
    global_init_params init{};
    init.version = QUOR_VERSION;
    init.cpu_flags = flags;
    EXPECT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
  }
  bool on_;
};

TEST_P(EncoderConformance, DecodersReproduceTheReconstruction) {
  const Case& c = GetParam();
  const fs::path m4vdec = enc_test::m4vdec_path();
  const ReferenceKernels kernels(c.reference_kernels);

  enc_test::ReconRecorder rec;
  lumimasking_params masking{QUOR_VERSION, c.masking == 2 ? QUOR_MASKING_VARIANCE : QUOR_MASKING_LUMINANCE};
  plugin_entry plugins[2] = {{quor_plugin_lumimasking, &masking}, {enc_test::recon_plugin, &rec}};
  encoder_create_params cp = enc_test::create_record(c.width, c.height);
  cp.max_key_interval = c.key_interval;
  cp.slice_count = c.slices;
  cp.thread_count = c.slices;
  cp.global_flags = QUOR_GLOBAL_EXTRA_STATS | (c.packed ? QUOR_GLOBAL_PACKED : 0) |
                    (c.closed_gop ? QUOR_GLOBAL_CLOSED_GOP : 0) | int(c.global);
  cp.max_bframes = c.bframes;
  if (c.packet_bits > 0) {
    cp.global_flags |= QUOR_GLOBAL_PACKET_BITS;
    cp.packet_bits = c.packet_bits;
  }
  cp.plugin_count = c.masking ? 2 : 1;
  cp.plugin_list = c.masking ? plugins : plugins + 1;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);

  std::vector<enc_test::Picture> pics = load(c);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(c.width, c.height)) * (c.packed ? 2 : 1));
  std::vector<uint8_t> stream;
  std::vector<Sse> reported;
  std::vector<int> reported_types;  // display order
  for (size_t n = 0; n < pics.size() + size_t(c.bframes) + 2; ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < pics.size()) f.input = pics[n].planes();
    f.vol_flags = QUOR_VOL_EXTRA_STATS | (c.qpel ? QUOR_VOL_QUARTER_SAMPLE : 0) |
                  (c.interlaced ? QUOR_VOL_INTERLACED : 0) | (c.gmc ? QUOR_VOL_GMC : 0) | int(c.vol);
    f.quant = c.quant;
    if (c.four_mv) {
      f.vop_flags |= QUOR_VOP_FOUR_VECTORS;
      f.motion_flags |= QUOR_ME_HALFREFINE8;
    }
    if (c.qpel) f.motion_flags |= QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8;
    if (c.interlaced) f.vop_flags |= QUOR_VOP_TOP_FIELD_FIRST;
    if (c.luma_only) f.vop_flags |= QUOR_VOP_LUMA_ONLY;
    if (c.bframes) f.motion_flags |= QUOR_ME_CHROMA_B;
    if (c.gmc) f.motion_flags |= QUOR_ME_GME_REFINE;
    if (c.rd) f.vop_flags |= c.rd == 1 ? QUOR_VOP_RD_MODES : QUOR_VOP_RD_FAST;
    if (c.rd && c.bframes) f.vop_flags |= QUOR_VOP_BFRAME_RD;
    f.vop_flags |= int(c.vop);
    f.motion_flags |= int(c.motion);
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
    if (st.type > 0) {
      if (c.masking) {
        // The frame's quantizer is its first macroblock's, raised by at most half.
        EXPECT_GE(st.quant, c.quant);
        EXPECT_LE(st.quant, std::max(2, c.quant + c.quant / 2));
      } else {
        EXPECT_EQ(st.quant, c.quant);
      }
      reported.push_back({st.sse_y, st.sse_u, st.sse_v});
      reported_types.push_back(st.type);
    }
    if (r == QUOR_E_END_OF_STREAM) {
      EXPECT_GE(n, pics.size());
      break;
    }
    if (c.bframes == 0) {
      ASSERT_GT(r, 0) << "frame " << n;
    }
    ASSERT_GE(r, 0) << "call " << n;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  ASSERT_EQ(reported.size(), pics.size());
  if (c.bframes > 0 && !c.luma_only) {
    EXPECT_NE(std::count(reported_types.begin(), reported_types.end(), int(QUOR_TYPE_BVOP)), 0)
        << "no B-frame: the case shows nothing";
  }
  if (c.gmc) {
    EXPECT_NE(std::count(reported_types.begin(), reported_types.end(), int(QUOR_TYPE_SVOP)), 0)
        << "no S-frame: the case shows nothing";
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_EQ(rec.pictures.size(), pics.size());

  // The squared errors reported are those of the reconstruction against the source.
  for (size_t n = 0; n < pics.size(); ++n) {
    const Sse s = sse_of(rec.pictures[n].data(), pics[n].data.data(), c.width, c.height);
    EXPECT_EQ(s.y, reported[n].y) << "picture " << n;
    EXPECT_EQ(s.u, reported[n].u) << "picture " << n;
    EXPECT_EQ(s.v, reported[n].v) << "picture " << n;
  }

  // Our decoder's pictures, and so the quality a viewer gets, equal the encoder's to the last bit.
  const size_t luma = size_t(c.width) * c.height, chroma = luma / 4;
  std::vector<int> our_types;
  const std::vector<std::vector<uint8_t>> ours = decode_with_quor(stream, c.width, c.height, &our_types);
  ASSERT_EQ(ours.size(), pics.size());
  EXPECT_EQ(our_types, reported_types);
  for (size_t n = 0; n < pics.size(); ++n) {
    EXPECT_TRUE(ours[n] == rec.pictures[n]) << "picture " << n;
    const Sse s = sse_of(ours[n].data(), pics[n].data.data(), c.width, c.height);
    EXPECT_EQ(psnr(s.y, luma), psnr(reported[n].y, luma)) << "picture " << n;
    EXPECT_EQ(psnr(s.u, chroma), psnr(reported[n].u, chroma)) << "picture " << n;
    EXPECT_EQ(psnr(s.v, chroma), psnr(reported[n].v, chroma)) << "picture " << n;
  }

  if (!fs::exists(m4vdec)) GTEST_SKIP() << "no independent decoder at " << m4vdec;
  const fs::path dir = fs::temp_directory_path() / ("quor_enc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path m4v = dir / (name_of(c) + ".m4v"), yuv = dir / (name_of(c) + ".yuv"),
                 log = dir / (name_of(c) + ".log");
  { std::ofstream(m4v, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size())); }
  const std::string cmd = m4vdec.string() + " -v -strict " + m4v.string() + " " + yuv.string() + " > " + log.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::string text;
  {
    std::ifstream logf(log);
    text.assign(std::istreambuf_iterator<char>(logf), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(status, 0) << text;
  const std::string want = "frames " + std::to_string(pics.size()) + " " + std::to_string(c.width) + "x" +
                           std::to_string(c.height);
  EXPECT_NE(text.find(want), std::string::npos) << text;
  // Its pictures come in the display order and with the types the encoder reported.
  std::string their_types, our_letters;
  for (size_t pos = text.find("frame "); pos != std::string::npos; pos = text.find("\nframe ", pos + 1)) {
    const size_t at = text.find(' ', text.find_first_not_of('\n', pos) + 6);
    if (at + 1 < text.size()) their_types += text[at + 1];
  }
  for (int t : reported_types) our_letters += "?IPBS"[t];
  EXPECT_EQ(their_types, our_letters) << text;

  // Its pictures stay within 40 dB of ours on every frame and 48 dB over the whole run.
  std::ifstream decoded(yuv, std::ios::binary);
  std::vector<uint8_t> pic(pics[0].data.size());
  int64_t total = 0;
  for (size_t n = 0; n < ours.size(); ++n) {
    ASSERT_TRUE(decoded.read(reinterpret_cast<char*>(pic.data()), std::streamsize(pic.size()))) << "picture " << n;
    const Sse s = sse_of(ours[n].data(), pic.data(), c.width, c.height);
    const int64_t all = s.y + s.u + s.v;
    total += all;
    EXPECT_GT(psnr(all, pic.size()), 40.0) << "picture " << n;
  }
  EXPECT_GT(psnr(total, pic.size() * ours.size()), 48.0);
  decoded.close();
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderConformance, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Case>& i) { return name_of(i.param); });

using enc_test::decode_with_m4vdec;
using enc_test::m4vdec_present;

// A dropped frame repeats its reference, including the rows between the picture's bottom and
// the macroblock boundary: the edges of our streams are extended from there, so quarter-sample
// and vertical vectors of the last macroblock row read them. Every other frame moves the texture
// up by one row; the frames between repeat the one before, optionally but for their last two
// rows, so that only the bottom macroblocks are coded and the frame is dropped for the skipped
// ones above.
struct DropCase {
  int width, height;
  bool independent;  // also compared with the independent decoder
};

void check_dropped_frames(const DropCase& c, const std::string& name, bool bottom_differs) {
  constexpr int kFrames = 8;

  enc_test::ReconRecorder rec;
  plugin_entry plugin = {enc_test::recon_plugin, &rec};
  encoder_create_params cp = enc_test::create_record(c.width, c.height);
  cp.max_key_interval = 300;
  cp.frame_drop_ratio = 100;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);

  std::vector<enc_test::Picture> pics;
  for (int n = 0; n < kFrames; ++n) {
    pics.emplace_back(c.width, c.height);
    pics.back().fill(n / 2, 0, -1);
    if (bottom_differs && (n & 1))
      for (int i = (c.height - 2) * c.width; i < c.height * c.width; ++i) pics.back().y()[i] ^= 0x80;
  }
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(c.width, c.height)));
  std::vector<uint8_t> stream;
  for (int n = 0; n <= kFrames; ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < kFrames) f.input = pics[size_t(n)].planes();
    f.vol_flags = QUOR_VOL_QUARTER_SAMPLE;
    f.vop_flags |= QUOR_VOP_FOUR_VECTORS;
    f.motion_flags |= QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8;
    f.quant = 16;
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
    if (n == kFrames) {
      EXPECT_EQ(r, QUOR_E_END_OF_STREAM);
      break;
    }
    ASSERT_GT(r, 0) << "frame " << n;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_EQ(rec.pictures.size(), size_t(kFrames));

  std::vector<int> types;
  const std::vector<std::vector<uint8_t>> ours = decode_with_quor(stream, c.width, c.height, &types);
  ASSERT_EQ(ours.size(), size_t(kFrames));
  std::vector<size_t> coded;  // pictures the independent decoder delivers: not the dropped ones
  for (size_t n = 0; n < ours.size(); ++n) {
    EXPECT_TRUE(ours[n] == rec.pictures[n]) << name << " picture " << n;
    if (types[n] != QUOR_TYPE_NVOP) coded.push_back(n);
  }
  ASSERT_LT(coded.size(), ours.size()) << name << ": no frame was dropped, the case shows nothing";

  if (!c.independent) return;
  if (!m4vdec_present()) GTEST_SKIP() << "no independent decoder: " << name << " compared with our decoder only";
  const std::vector<std::vector<uint8_t>> theirs = decode_with_m4vdec(stream, name, c.width, c.height);
  ASSERT_EQ(theirs.size(), coded.size()) << name;
  for (size_t k = 0; k < coded.size(); ++k) {
    const Sse s = sse_of(ours[coded[k]].data(), theirs[k].data(), c.width, c.height);
    EXPECT_GT(psnr(s.y + s.u + s.v, theirs[k].size()), 40.0) << name << " picture " << coded[k];
  }
}

class DroppedFrameBelowPicture : public ::testing::TestWithParam<DropCase> {};

TEST_P(DroppedFrameBelowPicture, DecodersReproduceTheReconstruction) {
  const DropCase& c = GetParam();
  // Plain repeats are dropped whole (the decoder's copy); repeats with other last rows keep the
  // bottom macroblocks the encoder coded before dropping the frame (the encoder's copy).
  for (const bool bottom_differs : {false, true}) {
    SCOPED_TRACE(bottom_differs ? "last rows differ" : "plain repeats");
    const std::string name = "drop_" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                             (bottom_differs ? "_bottom" : "");
    check_dropped_frames(c, name, bottom_differs);
  }
}

// Pictures one macroblock wide are left out of the independent comparison: see OneMacroblockWide
// below.
INSTANTIATE_TEST_SUITE_P(Sizes, DroppedFrameBelowPicture,
                         ::testing::Values(DropCase{2, 42, false}, DropCase{32, 40, true}, DropCase{48, 26, true},
                                           DropCase{32, 42, true}, DropCase{32, 32, true}),
                         [](const ::testing::TestParamInfo<DropCase>& i) {
                           return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });

// Pictures one macroblock wide: left and above-right candidates of every vector lie outside
// the picture, so the vector above is the predictor (two candidates not valid: the third is
// used). Encoder and decoder share that predictor, so our decoder must reproduce the
// reconstruction exactly. The independent decoder takes the two outside candidates as zero
// vectors (the median is then zero) and decodes such P-frames differently: it agrees on the intra
// picture, and its disagreement later shows that the stream's vectors exercise the rule.
TEST(OneMacroblockWide, DecoderReproducesTheReconstruction) {
  for (const int w : {16, 2}) {
    const int h = 48, frames = 4;
    const std::string name = "column_" + std::to_string(w) + "x" + std::to_string(h);
    enc_test::ReconRecorder rec;
    plugin_entry plugin = {enc_test::recon_plugin, &rec};
    const std::vector<uint8_t> stream = enc_test::encode_stream(w, h, frames, 8, 0, -1, {}, &plugin);
    ASSERT_FALSE(stream.empty()) << name;
    const std::vector<std::vector<uint8_t>> ours = decode_with_quor(stream, w, h);
    ASSERT_EQ(ours.size(), size_t(frames)) << name;
    ASSERT_EQ(rec.pictures.size(), ours.size()) << name;
    for (size_t n = 0; n < ours.size(); ++n) EXPECT_TRUE(ours[n] == rec.pictures[n]) << name << " picture " << n;
    if (!m4vdec_present()) continue;
    const std::vector<std::vector<uint8_t>> theirs = decode_with_m4vdec(stream, name, w, h);
    ASSERT_EQ(theirs.size(), ours.size()) << name;
    double worst = 99.0;
    for (size_t n = 0; n < ours.size(); ++n) {
      const Sse s = sse_of(ours[n].data(), theirs[n].data(), w, h);
      const double db = psnr(s.y + s.u + s.v, ours[n].size());
      if (n == 0) {
        EXPECT_GT(db, 40.0) << name << " picture 0";
      }
      worst = std::min(worst, db);
    }
    EXPECT_LT(worst, 40.0) << name << ": the independent decoder now agrees; compare every picture";
  }
  if (!m4vdec_present()) GTEST_SKIP() << "no independent decoder: compared with our decoder only";
}


// ---- B-frame order at the edges --------------------------------------------------------------

// One call of a scripted session: a picture (or a flush), its forced type and increment.
struct Call {
  int picture = -1;  // index into the pictures, -1 flushes
  int type = QUOR_TYPE_AUTO;
  int increment = 1;  // variable timing only
};

struct Session {
  std::vector<int> lengths;       // bytes returned by each call (negative: its code)
  std::vector<int> stats_types;   // stats type of each call (0: nothing reported)
  std::vector<uint8_t> stream;
  enc_test::ReconRecorder rec;
  std::vector<int> decoded_types;  // our decoder's, display order
};

// Runs the calls (then flushes until the end of the stream); checks that every frame is
// reported once in display order, that our decoder rebuilds the encoder's pictures exactly with
// the reported types, and that the independent decoder reads the stream with those types.
void run_session(const std::string& name, encoder_create_params cp, std::vector<enc_test::Picture>& pics,
                 std::vector<Call> calls, Session* s, uint32_t vop = 0, uint32_t vol = 0) {
  plugin_entry plugin = {enc_test::recon_plugin, &s->rec};
  cp.global_flags |= QUOR_GLOBAL_EXTRA_STATS;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0) << name;
  const int w = cp.width, h = cp.height;
  std::vector<uint8_t> out(2 * size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  size_t given = 0;
  for (const Call& c : calls) given += c.picture >= 0;
  for (int k = 0; k < 8; ++k) calls.push_back(Call{});
  for (const Call& c : calls) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (c.picture >= 0) f.input = pics[size_t(c.picture)].planes();
    f.type = c.type;
    f.time_increment = c.increment;
    f.quant = 6;
    f.vol_flags = QUOR_VOL_EXTRA_STATS | int32_t(vol);
    f.vop_flags |= int32_t(vop);
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
    s->lengths.push_back(r);
    s->stats_types.push_back(st.type);
    if (r == QUOR_E_END_OF_STREAM) break;
    ASSERT_GE(r, 0) << name;
    s->stream.insert(s->stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_EQ(s->lengths.back(), QUOR_E_END_OF_STREAM) << name;

  ASSERT_EQ(s->rec.numbers.size(), given) << name;
  for (size_t n = 0; n < given; ++n) EXPECT_EQ(s->rec.numbers[n], int(n)) << name << ": display order";
  std::vector<int> reported;
  for (int t : s->rec.types) reported.push_back(t);

  std::vector<int> types;
  const std::vector<std::vector<uint8_t>> ours = decode_with_quor(s->stream, w, h, &types);
  ASSERT_EQ(ours.size(), given) << name;
  // A dropped P-frame decodes as a not-coded one.
  std::vector<int> decoded_as;
  for (int t : types) decoded_as.push_back(t == QUOR_TYPE_NVOP ? QUOR_TYPE_PVOP : t);
  s->decoded_types = types;
  EXPECT_EQ(decoded_as, reported) << name;
  for (size_t n = 0; n < given; ++n) EXPECT_TRUE(ours[n] == s->rec.pictures[n]) << name << " picture " << n;

  if (!m4vdec_present()) return;
  const std::vector<std::vector<uint8_t>> theirs = decode_with_m4vdec(s->stream, name, w, h);
  size_t coded = 0;
  for (int t : types) coded += t != QUOR_TYPE_NVOP;
  ASSERT_EQ(theirs.size(), coded) << name;
  for (size_t n = 0, k = 0; n < given; ++n) {
    if (types[n] == QUOR_TYPE_NVOP) continue;
    const Sse e = sse_of(ours[n].data(), theirs[k++].data(), w, h);
    EXPECT_GT(psnr(e.y + e.u + e.v, ours[n].size()), 40.0) << name << " picture " << n;
  }
}

std::vector<enc_test::Picture> moving(int w, int h, int n) {
  std::vector<enc_test::Picture> pics;
  for (int i = 0; i < n; ++i) {
    pics.emplace_back(w, h);
    pics.back().fill(i, 1, 1);
  }
  return pics;
}

constexpr int I = QUOR_TYPE_IVOP, P = QUOR_TYPE_PVOP, B = QUOR_TYPE_BVOP;

TEST(BFrameOrder, UnpackedCallsReturnReferencesFirstAndReportInDisplayOrder) {
  std::vector<enc_test::Picture> pics = moving(64, 48, 4);
  encoder_create_params cp = enc_test::create_record(64, 48);
  cp.max_bframes = 2;
  Session s;
  run_session("unpacked_IBBP", cp, pics, {{0, I}, {1, B}, {2, B}, {3, P}}, &s);
  // I, delay, delay, P, B, B, then the P's report with the end of the stream.
  ASSERT_EQ(s.lengths.size(), 7u);
  EXPECT_GT(s.lengths[0], 0);
  EXPECT_EQ(s.lengths[1], 0);
  EXPECT_EQ(s.lengths[2], 0);
  EXPECT_GT(s.lengths[3], 0);
  EXPECT_GT(s.lengths[4], 0);
  EXPECT_GT(s.lengths[5], 0);
  EXPECT_EQ(s.stats_types, (std::vector<int>{0, 0, 0, I, B, B, P}));
}

TEST(BFrameOrder, PackedCallsJoinTheFirstBFrameAndEndWithAPlaceholder) {
  std::vector<enc_test::Picture> pics = moving(64, 48, 4);
  encoder_create_params cp = enc_test::create_record(64, 48);
  cp.max_bframes = 2;
  cp.global_flags = QUOR_GLOBAL_PACKED;
  Session s;
  run_session("packed_IBBP", cp, pics, {{0, I}, {1, B}, {2, B}, {3, P}}, &s);
  ASSERT_EQ(s.lengths.size(), 7u);
  EXPECT_GT(s.lengths[3], s.lengths[4]) << "the P-frame and the first B-frame come together";
  EXPECT_GT(s.lengths[4], 0);
  EXPECT_GT(s.lengths[5], 0);
  EXPECT_LT(s.lengths[5], 16) << "only the placeholder";
  EXPECT_EQ(s.stats_types, (std::vector<int>{I, 0, 0, B, B, P, 0}));
}

TEST(BFrameOrder, FlushCodesTheLastPendingBFrameAsP) {
  for (bool packed : {false, true}) {
    std::vector<enc_test::Picture> pics = moving(64, 48, 3);
    encoder_create_params cp = enc_test::create_record(64, 48);
    cp.max_bframes = 2;
    if (packed) cp.global_flags = QUOR_GLOBAL_PACKED;
    Session s;
    run_session(packed ? "flush_packed" : "flush", cp, pics, {{0, I}, {1, B}, {2, B}}, &s);
    EXPECT_EQ(s.rec.types, (std::vector<int>{I, B, P}));
    if (!packed) continue;
    // As after any reference, the first B-frame joins the P-frame's output: a reference alone
    // would be shown at once by a low-delay decoder, before the B-frame of the next output.
    ASSERT_EQ(s.lengths.size(), 6u);
    EXPECT_GT(s.lengths[3], 0);
    EXPECT_EQ(s.stats_types[3], B);
    EXPECT_GT(s.lengths[4], 0);
    EXPECT_LT(s.lengths[4], 16) << "only the placeholder";
    EXPECT_EQ(s.stats_types[4], P);
  }
}

// Key intervals inside runs of B-frames, open and closed groups, packed or not, a scene cut,
// dropped frames and a zero time increment, with the types left to the encoder.
TEST(BFrameOrder, EdgesOfTheSequence) {
  const int w = 96, h = 64;
  struct Edge {
    const char* name;
    int bframes, key_interval;
    bool packed, closed;
    int drop_ratio;
    bool variable_timing;
    const char* forced;  // types of the 16 pictures, or null to leave them to the encoder
  };
  const Edge edges[] = {
      {"key_inside_bframes", 3, 5, false, false, 0, false, nullptr},
      {"key_inside_bframes_closed", 3, 5, false, true, 0, false, nullptr},
      {"key_inside_bframes_packed_closed", 2, 4, true, true, 0, false, nullptr},
      {"forced_key_inside_bframes_closed", 3, 300, false, true, 0, false, "IBBBPBBIBPBBBIBP"},
      // Still pictures 5 to 8: P-frames without B-frames after them are dropped, the others
      // stay coded for the B-frames. Packed streams drop nothing: a not-coded frame would
      // read as the placeholder after packed B-frames.
      {"dropping", 2, 300, false, false, 100, false, "IPPBPPPBPBBPPPBP"},
      {"dropping_packed", 2, 300, true, false, 100, false, "IPPBPPPBPBBPPPBP"},
      {"zero_increments", 3, 300, false, false, 0, true, nullptr},
  };
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    // Slow motion with a still stretch (dropped frames) and a scene cut at picture 9.
    std::vector<enc_test::Picture> pics;
    for (int i = 0; i < 16; ++i) {
      pics.emplace_back(w, h);
      const int t = i < 5 ? i : (i < 9 ? 5 : i + 40);
      pics.back().fill(t, 1, 0);
      if (i >= 9)
        for (uint8_t& v : pics.back().data) v = uint8_t(255 - v);
    }
    encoder_create_params cp = enc_test::create_record(w, h);
    cp.max_bframes = e.bframes;
    cp.max_key_interval = e.key_interval;
    cp.frame_drop_ratio = e.drop_ratio;
    cp.global_flags = (e.packed ? QUOR_GLOBAL_PACKED : 0) | (e.closed ? QUOR_GLOBAL_CLOSED_GOP : 0);
    if (e.variable_timing) cp.time_increment = 0;
    std::vector<Call> calls;
    for (int i = 0; i < 16; ++i) {
      const int type = !e.forced ? QUOR_TYPE_AUTO : e.forced[i] == 'I' ? I : e.forced[i] == 'P' ? P : B;
      calls.push_back(Call{i, type, (i % 4 == 1) ? 0 : 1});
    }
    Session s;
    run_session(e.name, cp, pics, calls, &s);
    const std::vector<int>& t = s.rec.types;
    EXPECT_NE(std::count(t.begin(), t.end(), B), 0) << "no B-frame: the case shows nothing";
    if (e.drop_ratio > 0) {
      const std::vector<int>& d = s.decoded_types;
      EXPECT_EQ(std::count(d.begin(), d.end(), int(QUOR_TYPE_NVOP)) != 0, !e.packed);
    }
    for (size_t n = 1; n < t.size(); ++n) {
      // A closed group never has a B-frame right before its intra frame in display order.
      if (e.closed && t[n] == I) {
        EXPECT_NE(t[n - 1], B) << "picture " << n;
      }
    }
    for (size_t n = 0; e.variable_timing && n + 1 < t.size(); ++n) {
      if (n % 4 == 1) {
        EXPECT_NE(t[n], B) << "picture " << n << " has no time of its own before the next";
      }
    }
  }
}

TEST(BFrameOrder, ForcedTypes) {
  std::vector<enc_test::Picture> pics = moving(64, 48, 8);
  {
    // A B-frame asked for first is intra; one asked for without a store is P.
    encoder_create_params cp = enc_test::create_record(64, 48);
    Session s;
    run_session("forced_no_store", cp, pics, {{0, B}, {1, B}, {2, P}}, &s);
    EXPECT_EQ(s.rec.types, (std::vector<int>{I, P, P}));
  }
  {
    // An intra frame asked for while B-frames wait: in a closed group the last of them becomes P.
    encoder_create_params cp = enc_test::create_record(64, 48);
    cp.max_bframes = 3;
    cp.global_flags = QUOR_GLOBAL_CLOSED_GOP;
    Session s;
    run_session("forced_intra_closed", cp, pics, {{0, I}, {1, B}, {2, B}, {3, I}, {4, B}, {5, P}}, &s);
    EXPECT_EQ(s.rec.types, (std::vector<int>{I, B, P, I, B, P}));
  }
  {
    // Open group: the B-frames predict from the intra frame after them; the store holds at most
    // max_bframes, the next B becomes P.
    encoder_create_params cp = enc_test::create_record(64, 48);
    cp.max_bframes = 2;
    Session s;
    run_session("forced_open", cp, pics, {{0, I}, {1, B}, {2, B}, {3, B}, {4, I}, {5, B}, {6, P}}, &s);
    EXPECT_EQ(s.rec.types, (std::vector<int>{I, B, B, P, I, B, P}));
  }
}


// A P-frame macroblock equal to its reference would be skipped, which makes the B-frames before it
// copy the past reference there: where a stored B-frame differs, the P-frame codes it instead, and
// the B-frame shows what differs.
// Outputs of 8 bytes or less in a packed stream read as placeholders and are left out of
// elementary streams: on a still picture, where the P-frames skip nearly everything, every
// output that carries a B-frame alone must still be longer.
TEST(BFrameOrder, PackedBFramesOutgrowThePlaceholder) {
  for (int size : {64, 176}) {
    const int w = size, h = size * 3 / 4;
    std::vector<enc_test::Picture> pics;
    for (int i = 0; i < 10; ++i) {
      pics.emplace_back(w, h);
      std::fill(pics.back().data.begin(), pics.back().data.end(), uint8_t(i == 0 ? 128 : 129));
    }
    encoder_create_params cp = enc_test::create_record(w, h);
    cp.max_bframes = 2;
    cp.global_flags = QUOR_GLOBAL_PACKED;
    Session s;
    std::vector<Call> calls;
    for (int i = 0; i < 10; ++i) calls.push_back(Call{i, i == 0 ? I : i % 3 == 0 ? P : B});
    run_session("packed_still_" + std::to_string(size), cp, pics, calls, &s);
    for (size_t k = 0; k < s.lengths.size(); ++k) {
      if (s.stats_types[k] != B) continue;
      EXPECT_GT(s.lengths[k], 8) << "call " << k << " at " << size;
    }
  }
}

TEST(BFrameOrder, SkipRefusedWhereAStoredBFrameDiffers) {
  const int w = 96, h = 64;
  std::vector<enc_test::Picture> pics = moving(w, h, 3);
  pics[2] = pics[0];
  for (int r = 16; r < 48; ++r)
    for (int c = 32; c < 64; ++c) pics[1].y()[r * w + c] = 250;  // only the B-frame has the square
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.max_bframes = 1;
  Session s;
  run_session("skip_refused", cp, pics, {{0, I}, {1, B}, {2, P}}, &s);
  ASSERT_EQ(s.rec.types, (std::vector<int>{I, B, P}));
  const Sse e = sse_of(s.rec.pictures[1].data(), pics[1].data.data(), w, h);
  EXPECT_GT(psnr(e.y, size_t(w) * h), 30.0) << "the B-frame lost its square";
}

}  // namespace
