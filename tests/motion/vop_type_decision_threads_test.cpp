// The frame-type analysis with its rows side by side on a pool gives the one-thread result and
// leaves the same macroblocks behind, also when an intra picture stops the one-thread pass early.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kernels/kernel_table.h"
#include "motion/motion_fixture.h"
#include "motion/vop_type_decision.h"
#include "utils/cpu.h"
#include "utils/mem_align.h"
#include "utils/thread_pool.h"

namespace {

using namespace quor;
using motion_test::Pictures;

enum class Content { kUnchanged, kNoisyPan, kSceneCut, kLowerPartCut };

// Builds the reference first, since three of the four kinds read it, then fills the current luma
// sample by sample. The seed is fixed, so a case gets the same picture for each worker count.
void make_content(Pictures& t, Content c) {
  t.make_reference();
  unsigned seed = 7;
  auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  std::vector<uint8_t> level(4096);
  for (uint8_t& l : level) l = uint8_t(rnd());
  for (int y = 0; y < t.p.height; ++y)
    for (int x = 0; x < t.p.width; ++x) {
      uint8_t& s = t.Y(t.cur, x, y);
      // Tiles are 24 samples square, with 64 levels to a row of tiles. In a 1280x720 picture the
      // last sample (1279, 719) takes index 29 * 64 + 53 = 1909, so the modulo does not wrap
      // there.
      const uint8_t tile = level[size_t((y / 24) * 64 + x / 24) % level.size()];
      switch (c) {
        case Content::kUnchanged: s = t.Y(t.ref, x, y); break;
        case Content::kNoisyPan:
          // The noise runs from -10 to 10, and the sum is clamped before it is narrowed to a byte.
          // At the edges the reads reach 3 samples left of the picture and 2 rows below it, so the
          // reference must have a filled border by now.
          s = uint8_t(std::clamp(t.Y(t.ref, x - 3, y + 2) + int(rnd() % 21) - 10, 0, 255));
          break;
        case Content::kSceneCut: s = tile; break;
        // The one-thread pass passes the intra limit near the end, after most rows.
        case Content::kLowerPartCut: s = y < t.p.height / 8 ? t.Y(t.ref, x, y) : tile; break;
      }
    }
}

struct Case {
  const char* name;
  int width, height;
  Content content;
  int bframes;
};

constexpr Case kCases[] = {
    {"qcif unchanged", 176, 144, Content::kUnchanged, 0},
    {"cif noisy pan", 352, 288, Content::kNoisyPan, 0},
    {"cif noisy pan, B-frames queued", 352, 288, Content::kNoisyPan, 2},
    {"cif scene cut", 352, 288, Content::kSceneCut, 0},
    {"odd grid lower part cut", 336, 208, Content::kLowerPartCut, 0},
    {"720p scene cut", 1280, 720, Content::kSceneCut, 1},
    {"720p noisy pan", 1280, 720, Content::kNoisyPan, 0},
};

// Macroblocks that differ from one another wherever the analysis writes or does not.
void fill_marks(std::vector<Macroblock>& mbs) {
  // The marks depend on the index alone, so two fills of equal size give equal arrays.
  for (size_t i = 0; i < mbs.size(); ++i) {
    Macroblock& m = mbs[i];
    for (int k = 0; k < 4; ++k) m.vectors[k] = Vector{int(i % 7) - 3 + k, int(i % 5) - 2};
    m.mode = int(i % 3) + 1;
    m.mb_cost = int32_t(i * 13 % 1000);
  }
}

TEST(FrameTypeRows, SideBySideMatchesOneThread) {
  init_kernels(detect_cpu_flags());
  for (int workers : {1, 3, 7}) {
    ThreadPool pool;
    ASSERT_TRUE(pool.start(workers));
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      Pictures t(c.width, c.height);
      make_content(t, c.content);
      t.current.fcode = 2;
      std::vector<Macroblock> prev(t.cur_mbs.size());
      fill_marks(prev);
      fill_marks(t.cur_mbs);
      // Without a pool this is the one-thread run. Its macroblocks are copied, because the next
      // run writes into the same array.
      const int one = MEanalysis(&t.ref, &t.current, &t.p, 0, 300, 5, c.bframes, 0, prev.data());
      const std::vector<Macroblock> expected = t.cur_mbs;

      // Without fresh marks, a macroblock the pooled run failed to write would still hold the
      // first run's result and pass as equal.
      fill_marks(t.cur_mbs);
      void* scratch = quor_malloc(analysis_scratch_bytes(t.p), 64);
      ASSERT_NE(scratch, nullptr);
      const int rows = MEanalysis(&t.ref, &t.current, &t.p, 0, 300, 5, c.bframes, 0, prev.data(), &pool, scratch);
      // Freed ahead of the comparisons, because a failing ASSERT returns from the test at once.
      quor_free(scratch);
      EXPECT_EQ(rows, one);
      for (size_t i = 0; i < expected.size(); ++i) {
        const Macroblock &a = expected[i], &b = t.cur_mbs[i];
        ASSERT_EQ(a.mode, b.mode) << "macroblock " << i;
        ASSERT_EQ(a.mb_cost, b.mb_cost) << "macroblock " << i;
        for (int k = 0; k < 4; ++k) {
          ASSERT_EQ(a.vectors[k].x, b.vectors[k].x) << "macroblock " << i << " vector " << k;
          ASSERT_EQ(a.vectors[k].y, b.vectors[k].y) << "macroblock " << i << " vector " << k;
        }
      }
    }
  }
}

}  // namespace
