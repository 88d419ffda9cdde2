// The quantizer plan: a plug-in's per-macroblock changes reach the decoder exactly as the
// encoder reconstructs them, whatever it asks, however the frame is cut into packets and jobs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

using enc_test::Picture;

// Asks the changes of `pattern` (repeated along the raster order, shifted by the frame number)
// and keeps the reconstructed pictures and the changes reported in the after call.
struct ChangePlugin {
  std::vector<int> pattern;
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<std::vector<int32_t>> reported;
  std::vector<int> numbers, types;  // of the after calls, in coding order

  static int entry(void* handle, int op, void* p1, void* p2) {
    if (op == QUOR_PLUGIN_INFO) {
      static_cast<plugin_info*>(p1)->flags = QUOR_PLUGIN_WANTS_QUANT_CHANGES;
      return 0;
    }
    if (op == QUOR_PLUGIN_CREATE) {
      *static_cast<void**>(p2) = static_cast<plugin_create_params*>(p1)->param;
      return 0;
    }
    auto* self = static_cast<ChangePlugin*>(handle);
    auto* d = static_cast<PluginData*>(p1);
    // The destroy call's record is not a PluginData.
    const bool per_frame = op == QUOR_PLUGIN_FRAME || op == QUOR_PLUGIN_AFTER;
    const int count = d && per_frame ? d->mb_width * d->mb_height : 0;
    if (op == QUOR_PLUGIN_FRAME) {
      for (int i = 0; i < count; ++i)
        d->quant_changes[i] = self->pattern[size_t(i + d->frame_number) % self->pattern.size()];
    } else if (op == QUOR_PLUGIN_AFTER) {
      self->pictures.push_back(enc_test::current_picture(d));
      self->reported.emplace_back(d->quant_changes, d->quant_changes + count);
      self->numbers.push_back(d->frame_number);
      self->types.push_back(d->type);
    }
    return 0;
  }
};

struct Coded {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> decoded;
  std::vector<std::vector<int32_t>> quants;  // the decoder's, per picture and macroblock
};

Coded encode(ChangePlugin* plugin, int w, int h, int frames, int quant, int slices, int threads, int key_interval,
             int bframes = 0) {
  plugin_entry entry = {ChangePlugin::entry, plugin};
  encoder_create_params c = enc_test::create_record(w, h);
  c.plugin_count = 1;
  c.plugin_list = &entry;
  c.slice_count = slices;
  c.thread_count = threads;
  c.max_key_interval = key_interval;
  c.max_bframes = bframes;
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  Coded run;
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  Picture pic(w, h);
  // With B-frames some calls hold their frame back; calls without a picture then flush them.
  for (int n = 0; n < frames + (bframes > 0 ? bframes + 1 : 0); ++n) {
    pic.fill(n, 1, 1);
    encoder_frame_params f = enc_test::frame_record(out.data(), 0);
    f.vop_flags |= QUOR_VOP_FOUR_VECTORS;
    f.motion_flags |= QUOR_ME_HALFREFINE8;
    if (n < frames) f.input = pic.planes();
    f.quant = quant;
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (bframes == 0) {
      EXPECT_GT(r, 0) << "frame " << n;
    }
    if (r > 0) run.stream.insert(run.stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  run.decoded = enc_test::decode_with_quor(run.stream, w, h, nullptr, &run.quants);
  return run;
}

struct Case {
  const char* name;
  std::vector<int> pattern;
  int quant, slices, threads;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class QuantPlan : public ::testing::TestWithParam<Case> {};

// Changes on the first macroblock, beyond +-2, at the ends of the range, with packets that
// cut through runs of changes, on one job and on several.
TEST_P(QuantPlan, DecoderReproducesTheReconstruction) {
  const Case& k = GetParam();
  ChangePlugin plugin;
  plugin.pattern = k.pattern;
  const int w = 96, h = 80, frames = 6;
  const Coded run = encode(&plugin, w, h, frames, k.quant, k.slices, k.threads, 4);
  ASSERT_EQ(plugin.pictures.size(), size_t(frames));
  ASSERT_EQ(run.decoded.size(), size_t(frames));
  for (int n = 0; n < frames; ++n) {
    EXPECT_TRUE(run.decoded[size_t(n)] == plugin.pictures[size_t(n)]) << "picture " << n;
    for (const int32_t change : plugin.reported[size_t(n)]) {
      EXPECT_GE(change, -2) << "picture " << n;
      EXPECT_LE(change, 2) << "picture " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, QuantPlan,
    ::testing::Values(Case{"plus_minus_5", {5, -5, 0, 5, 3, -4, 0, 0, -5, 1}, 10, 1, 1},
                      Case{"plus_minus_5_packets", {5, -5, 0, 5, 3, -4, 0, 0, -5, 1}, 10, 3, 3},
                      Case{"first_macroblock", {2, 0, 0, -1, 0, 0, 1, 0, 0, -2, 0}, 8, 1, 1},
                      Case{"packets_one_job", {0, 1, -1, 2, -2, 0, 2, 2, -2, -1}, 6, 5, 1},
                      Case{"packets_many_jobs", {0, 1, -1, 2, -2, 0, 2, 2, -2, -1}, 6, 5, 5},
                      Case{"top_of_range", {2, 2, 1, -1, 2}, 29, 2, 2},
                      Case{"bottom_of_range", {-2, -2, -1, 1, -2}, 3, 2, 2},
                      Case{"huge", {1000000, -1000000, 2000000000, -2000000000}, 16, 1, 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The decoder's quantizer of every macroblock of an intra frame (all coded). The frame header
// carries the quantizer in force before the first macroblock, so that a change there is
// counted once: +2 on every macroblock from 25 climbs 27, 29, 31, 31, ...; a change asked
// beyond +-2 is limited to it, the stream can carry no more.
TEST(QuantPlanRules, MacroblockQuantizersFromTheFrameQuantizer) {
  struct Rule {
    std::vector<int> pattern;
    int quant;
    std::vector<int32_t> want;
  };
  const Rule rules[] = {{{2}, 25, {27, 29, 31, 31, 31, 31, 31, 31}},
                        {{5, 0, 0, 0}, 10, {12, 12, 12, 12, 14, 14, 14, 14}},
                        {{-7, 0}, 4, {2, 2, 1, 1, 1, 1, 1, 1}}};
  for (const Rule& r : rules) {
    ChangePlugin plugin;
    plugin.pattern = r.pattern;
    const Coded run = encode(&plugin, 64, 32, 1, r.quant, 1, 1, 1);
    ASSERT_EQ(run.decoded.size(), 1u);
    EXPECT_EQ(run.quants[0], r.want) << "from " << r.quant;
    EXPECT_TRUE(run.decoded[0] == plugin.pictures[0]) << "from " << r.quant;
  }
}

// B-frames approach the planned quantizers by steps of 2 on the macroblocks coded with their own
// vectors; the quantizer runs through packets and rows on any job count, and the decoder
// reproduces every picture (in display order) with the quantizers it reads.
TEST(QuantPlanRules, BidirectionalFramesTakeTheirShare) {
  for (const int slices : {1, 3}) {
    ChangePlugin plugin;
    plugin.pattern = {2, 2, 0, -2, 0, 2, -2, -2, 0, 2, 0, 0, -1};
    const int w = 96, h = 80, frames = 7;
    const Coded run = encode(&plugin, w, h, frames, 8, slices, 3, 300, 2);
    ASSERT_EQ(plugin.pictures.size(), size_t(frames));
    ASSERT_EQ(run.decoded.size(), size_t(frames));
    int varied = 0, bframes = 0;
    for (size_t i = 0; i < plugin.numbers.size(); ++i) {
      const size_t n = size_t(plugin.numbers[i]);
      ASSERT_LT(n, run.decoded.size());
      EXPECT_TRUE(run.decoded[n] == plugin.pictures[i]) << "slices " << slices << " picture " << n;
      if (plugin.types[i] != QUOR_TYPE_BVOP) continue;
      ++bframes;
      for (const int32_t change : plugin.reported[i])
        EXPECT_TRUE(change == 0 || change == 2 || change == -2) << "picture " << n << " change " << change;
      const std::vector<int32_t>& q = run.quants[n];
      for (size_t m = 1; m < q.size(); ++m) varied += q[m] != q[0];
    }
    EXPECT_GT(bframes, 0) << "slices " << slices;
    EXPECT_GT(varied, 0) << "slices " << slices << ": no B-frame macroblock left the frame's quantizer";
  }
}

// No job reads what another job writes: the stream is the same whichever job codes a packet.
TEST(QuantPlanRules, PacketsDoNotDependOnTheJobCount) {
  std::vector<std::vector<uint8_t>> streams;
  for (const int threads : {1, 2, 5}) {
    ChangePlugin plugin;
    plugin.pattern = {0, 1, -1, 2, -2, 0, 2, 2, -2, -1};
    streams.push_back(encode(&plugin, 96, 80, 4, 6, 5, threads, 300).stream);
  }
  EXPECT_TRUE(streams[1] == streams[0]);
  EXPECT_TRUE(streams[2] == streams[0]);
}

}  // namespace
