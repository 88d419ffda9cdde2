// Encoder creation: refused records, derived geometry and time base, allocation failures,
// plug-in set-up and tear-down.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/encoder_test_util.h"
#include "quor.h"
#include "utils/mem_align.h"

namespace {

using enc_test::create_record;

// One spoiled record: `change` alters a record that is otherwise accepted, so the refusal can only
// come from that change, and `what` names the case when a check fails.
struct Refusal {
  const char* what;
  std::function<void(encoder_create_params&)> change;
  int expected;
};

TEST(EncoderCreate, RefusesBadRecords) {
  // One entry longer than the maximum, so the list really holds as many zones as the refused count
  // claims. Static storage also lets the lambdas below use both arrays without capturing them.
  static zone_entry zones[QUOR_ENC_MAX_ZONES + 1] = {};
  static plugin_entry null_plugin[1] = {{nullptr, nullptr}};
  const std::vector<Refusal> cases = {
      {"odd width", [](auto& c) { c.width = 175; }, QUOR_E_FAILED},
      {"odd height", [](auto& c) { c.height = 143; }, QUOR_E_FAILED},
      {"zero width", [](auto& c) { c.width = 0; }, QUOR_E_FAILED},
      {"negative height", [](auto& c) { c.height = -144; }, QUOR_E_FAILED},
      {"width above 13 bits", [](auto& c) { c.width = 8192; }, QUOR_E_FAILED},
      {"height above 13 bits", [](auto& c) { c.height = 1 << 20; }, QUOR_E_FAILED},
      {"zero time resolution", [](auto& c) { c.time_resolution = 0; }, QUOR_E_FAILED},
      {"negative time resolution", [](auto& c) { c.time_resolution = -25; }, QUOR_E_FAILED},
      {"too many zones",
       [](auto& c) {
         c.zone_count = QUOR_ENC_MAX_ZONES + 1;
         c.zone_list = zones;
       },
       QUOR_E_FAILED},
      {"zones without list", [](auto& c) { c.zone_count = 2; }, QUOR_E_FAILED},
      {"plug-ins without list", [](auto& c) { c.plugin_count = 1; }, QUOR_E_FAILED},
      {"null plug-in entry",
       [](auto& c) {
         c.plugin_count = 1;
         c.plugin_list = null_plugin;
       },
       QUOR_E_FAILED},
      {"more B-frames than the store takes", [](auto& c) { c.max_bframes = QUOR_ENC_MAX_BFRAMES + 1; }, QUOR_E_FAILED},
      {"major version 2", [](auto& c) { c.version = 0x00020000; }, QUOR_E_BAD_VERSION},
  };
  for (const Refusal& r : cases) {
    encoder_create_params c = create_record(176, 144);
    r.change(c);
    EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), r.expected) << r.what;
    // A refusal must also leave the handle null, so a caller has nothing to destroy.
    EXPECT_EQ(c.handle, nullptr) << r.what;
  }
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, nullptr, nullptr), QUOR_E_FAILED);
}

TEST(EncoderCreate, AcceptsTheLimits) {
  static zone_entry zones[QUOR_ENC_MAX_ZONES] = {};
  // 8190 is the largest even size that fits in 13 bits, since 8191 is odd and 8192 is refused
  // above; 2x2 is the smallest even size above zero.
  for (auto [w, h] : {std::pair{8190, 16}, std::pair{16, 8190}, std::pair{2, 2}}) {
    encoder_create_params c = create_record(w, h);
    c.zone_count = QUOR_ENC_MAX_ZONES;
    c.zone_list = zones;
    // Major version 1 with other low bits is accepted, whereas major version 2 is refused above.
    c.version = 0x000100FF;
    ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0) << w << "x" << h;
    EXPECT_EQ(quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr), 0);
  }
}

// The first row holds what goes into the record, the second what creation must make of it. Sizes
// round up to whole macroblocks and the edges add 128 samples in all: height 100 gives 7 rows and
// 7 * 16 + 128 = 240.
struct Derived {
  int width, height, increment, resolution, key_interval, slices, threads;
  int mb_width, mb_height, edged_width, edged_height, out_increment, out_resolution, out_key, out_slices, jobs;
};

// A time base is reduced by its common factor (2/50 becomes 1/25) and scaled down if the
// resolution still exceeds 16 bits: 1001 * 65535 / 70001 is 937.1, cut to 937. A key interval of 0
// or less becomes ten seconds of frames, 10 * 30000 / 1001 = 299, but at least 1. Slices are
// capped at the macroblock rows (100 become 9), and jobs at the smaller of slices and threads,
// with one job as the minimum.
TEST(EncoderCreate, DerivesGeometryTimeBaseAndJobs) {
  const Derived cases[] = {
      {176, 100, 1, 25, 0, 1, 0, 11, 7, 304, 240, 1, 25, 250, 1, 1},
      {176, 144, 1001, 30000, 0, 100, 1, 11, 9, 304, 272, 1001, 30000, 299, 9, 1},
      {176, 144, 2, 50, 12, 0, 2, 11, 9, 304, 272, 1, 25, 12, 1, 1},
      {176, 144, 1001, 70000, 0, 3, 4, 11, 9, 304, 272, 143, 10000, 699, 3, 3},  // common factor 7
      {176, 144, 1001, 70001, 0, 3, 4, 11, 9, 304, 272, 937, 65534, 699, 3, 3},
      {176, 144, 3003, 100000, 0, 2, 2, 11, 9, 304, 272, 1968, 65535, 333, 2, 2},
      {176, 144, 0, 30000, 0, 1, 4, 11, 9, 304, 272, 0, 25, 250, 1, 1},   // variable timing
      {176, 144, -5, 0, -1, 1, 1, 11, 9, 304, 272, 0, 25, 250, 1, 1},     // variable timing
      {176, 144, 1000, 1, 0, 1, 1, 11, 9, 304, 272, 1000, 1, 1, 1, 1},    // 1000 s per frame
  };
  for (const Derived& d : cases) {
    encoder_create_params c = create_record(d.width, d.height);
    c.time_increment = d.increment;
    c.time_resolution = d.resolution;
    c.max_key_interval = d.key_interval;
    c.slice_count = d.slices;
    c.thread_count = d.threads;
    ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
    // The handle is the encoder object itself, which lets the test read its derived settings
    // directly.
    auto* enc = static_cast<quor::Encoder*>(c.handle);
    const quor::CodecParams& p = enc->params;
    EXPECT_EQ(p.mb_width, d.mb_width);
    EXPECT_EQ(p.mb_height, d.mb_height);
    EXPECT_EQ(p.edged_width, d.edged_width);
    EXPECT_EQ(p.edged_height, d.edged_height);
    EXPECT_EQ(p.time_increment, d.out_increment) << d.increment << "/" << d.resolution;
    EXPECT_EQ(p.time_resolution, d.out_resolution) << d.increment << "/" << d.resolution;
    EXPECT_EQ(p.max_key_interval, d.out_key) << d.increment << "/" << d.resolution;
    EXPECT_EQ(enc->slice_count, d.out_slices);
    EXPECT_EQ(enc->job_count, d.jobs);
    // The threads used: one per job with several slices, else the wavefront's (one per two
    // macroblock columns and per row at most).
    EXPECT_EQ(c.thread_count, d.threads <= 0 ? 0
                              : d.jobs > 1   ? d.jobs
                                             : std::min({d.threads, (d.mb_width + 1) / 2, d.mb_height}));
    quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  }
}

TEST(EncoderCreate, JobsTakeWholeSlices) {
  // Job i codes the rows from rows[i] up to but not including rows[i + 1], so n jobs need n + 1
  // entries.
  int32_t rows[quor::kMaxJobs + 1];
  // The arguments are slices, macroblock rows and jobs. Slice i starts at i * 10 / 3 rounded up,
  // which gives 0, 4 and 7.
  quor::compute_job_rows(3, 10, 3, rows);
  EXPECT_EQ(rows[0], 0);
  EXPECT_EQ(rows[1], 4);
  EXPECT_EQ(rows[2], 7);
  EXPECT_EQ(rows[3], 10);
  quor::compute_job_rows(4, 9, 2, rows);  // slices at rows 0, 3, 5, 7: two per job
  EXPECT_EQ(rows[1], 5);
  EXPECT_EQ(rows[2], 9);
  // As many slices and jobs as rows: each job gets exactly one row, with no empty or doubled one.
  quor::compute_job_rows(512, 512, 512, rows);
  for (int i = 0; i <= 512; ++i) ASSERT_EQ(rows[i], i);
}

// Every allocation of a creation fails in turn: the result is a clean refusal (or a
// fall-back to one job), active plug-ins are destroyed, and nothing leaks.
TEST(EncoderCreate, AllocationFailuresReleaseEverything) {
  enc_test::PluginLog log;
  log.info_flags = QUOR_PLUGIN_WANTS_SSE | QUOR_PLUGIN_WANTS_QUANT_CHANGES | QUOR_PLUGIN_WANTS_LAMBDA;
  enc_test::g_info_log = &log;
  enc_test::PluginParam param{&log, 0};
  plugin_entry plugins[1] = {{enc_test::recording_plugin, &param}};
  zone_entry zones[2] = {{0, 1, 4, 1}, {10, 2, 1, 1}};
  int successes = 0;
  // A creation can succeed although allocation n failed, by falling back to one job. The loop
  // therefore goes on past the first success, so that later allocations get their turn too.
  for (long n = 1; n < 400 && successes < 3; ++n) {
    log.calls.clear();
    // A fresh record each round, because creation writes its handle and thread count back into it.
    encoder_create_params c = create_record(64, 48);
    c.plugin_count = 1;
    c.plugin_list = plugins;
    c.zone_count = 2;
    c.zone_list = zones;
    c.thread_count = 3;
    c.slice_count = 3;
    c.global_flags = QUOR_GLOBAL_EXTRA_STATS;
    quor::quor_malloc_fail_after(n);
    const int r = quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr);
    // Switched off at once, so that the tear-down and the next round's set-up do not meet the
    // failure.
    quor::quor_malloc_fail_after(0);
    bool created = false;
    // The failure may come before the plug-in's create call, and then no destroy call is owed.
    for (const auto& call : log.calls) created |= call.op == QUOR_PLUGIN_CREATE;
    if (r == 0) {
      ++successes;
      ASSERT_NE(c.handle, nullptr);
      quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
      ASSERT_EQ(log.calls.back().op, QUOR_PLUGIN_DESTROY);
      // No frame was encoded, so a regular tear-down reports 0 frames, unlike the -1 logged after
      // a failed creation.
      EXPECT_EQ(log.calls.back().num_frames, 0);
    } else {
      ASSERT_EQ(r, QUOR_E_NO_MEMORY) << "allocation " << n;
      EXPECT_EQ(c.handle, nullptr);
      if (created) {
        ASSERT_EQ(log.calls.back().op, QUOR_PLUGIN_DESTROY) << "allocation " << n;
        EXPECT_EQ(log.calls.back().num_frames, -1) << "a failed creation destroys with a null record";
      }
    }
  }
  // Without this, a creation that failed in every round would pass the test.
  EXPECT_GT(successes, 0);
  // The log is a local variable, so the global pointer must not outlive it.
  enc_test::g_info_log = nullptr;
}

}  // namespace
