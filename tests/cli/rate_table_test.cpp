// Rate control over real sequences (looped ping-pong where short): one pass within 5 % of the rate
// asked, two passes within 2 %, and with a video buffer set its model never underflows, one pass
// and two, for 50, 100 and 300 frames, three rates and 0 or 2 B-frames. Full table in optimized
// builds, a sample otherwise (sanitizers). scripts/ratecontrol-measure.py --table prints the same
// table with PSNR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "cli/press_fixture.h"
#include "test_paths.h"

namespace {

using press_test::Outcome;
using press_test::Press;

struct Sequence {
  const char* name;
  int width, height, fps;
  int rates[3];  // kbit/s, reachable with the first pass's frame types at every length
};
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

// The rates lie inside what quantizers 2 ... 31 reach with 0 and with 2 B-frames.
const Sequence kSequences[] = {
    {"cif_boats_pan_noise", 352, 288, 25, {130, 410, 1300}},
    {"cif_van_real", 352, 288, 25, {75, 230, 700}},
    {"odd322x242_mix", 322, 242, 30, {95, 180, 330}},
    {"qcif_ladybird_pan", 176, 144, 30, {36, 48, 66}},
};

#ifdef NDEBUG
constexpr bool kFull = true;
#else
constexpr bool kFull = false;  // sanitizers: one sequence, short runs, the middle rate
#endif

// Frames 0 ... n-1, n-2 ... 1, 0 ... up to `frames`: no jump where the sequence turns.
std::string ping_pong(const std::string& raw, size_t picture, int frames) {
  const int n = int(raw.size() / picture);
  std::string out;
  out.reserve(picture * size_t(frames));
  for (int k = 0, i = 0, step = 1; k < frames; ++k) {
    out.append(raw, size_t(i) * picture, picture);
    if (n == 1) continue;
    if (i + step < 0 || i + step >= n) step = -step;
    i += step;
  }
  return out;
}

// Frame sizes in display order from quor-press's per-frame lines.
std::vector<int> frame_sizes(const std::string& out) {
  static const std::regex line("\\| type=[IPBS], quant= *[0-9]+, len= *([0-9]+)");
  std::vector<int> sizes;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    sizes.push_back(std::stoi((*it)[1]));
  return sizes;
}

// The least occupancy of the decoder's buffer in bits: it starts three quarters full, each
// frame's bits leave at once, then it fills for a frame period at max_rate up to its size.
double worst_occupancy(const std::vector<int>& sizes, double size, double max_rate, int fps) {
  double occ = size * 3 / 4, worst = occ;
  for (int s : sizes) {
    occ -= 8.0 * s;
    worst = std::min(worst, occ);
    occ = std::min(size, occ + max_rate / fps);
  }
  return worst;
}

class RateTable : public Press, public ::testing::WithParamInterface<Sequence> {};

TEST_P(RateTable, LandsOnTheRateWithinTheBuffer) {
  QUOR_REQUIRE_SHARED();
  const Sequence& q = GetParam();
  if (!kFull && std::string(q.name) != "qcif_ladybird_pan") GTEST_SKIP() << "sampled: not in this build";
  std::ifstream in(quor_test::shared_dir() / "content" / (std::string(q.name) + ".yuv"), std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  const size_t picture = size_t(q.width) * q.height * 3 / 2;
  ASSERT_GE(raw.size(), picture);
  write("in.yuv", ping_pong(raw, picture, 300));
  // Fast settings: rate control sees the same kinds of frames at a third of the cost (half-sample
  // motion: the rates of the table lie within the reach of these tools).
  const std::string base = "-i in.yuv -csp i420 -w " + std::to_string(q.width) + " -h " + std::to_string(q.height) +
                           " -framerate " + std::to_string(q.fps) +
                           " -quality 4 -vhqmode 0 -notrellis -noqpel -nobvhq -nobstrict ";
  const std::vector<int> lengths = kFull ? std::vector<int>{50, 100, 300} : std::vector<int>{50};
  for (int frames : lengths)
    for (int bf : {0, 2}) {
      const std::string run_args = base + "-frames " + std::to_string(frames) + " -max_bframes " + std::to_string(bf) + " ";
      const std::string cell = std::string(q.name) + ", " + std::to_string(frames) + " frames, " +
                               std::to_string(bf) + " B-frames, ";
      ASSERT_EQ(run(run_args + "-pass1 p.stats").status, 0);
      for (int k = 0; k < 3; ++k) {
        if (!kFull && k != 1) continue;
        const int rate = q.rates[k];
        const auto kbps = [&](const char* file) { return slurp(dir_ / file).size() * 8.0 * q.fps / frames / 1000; };
        const std::string r = "-bitrate " + std::to_string(rate) + " ";
        const std::string vbv = "-vbvsize " + std::to_string(rate * 1000) + " -vbvmax " + std::to_string(rate * 1500) + " ";
        const std::string at = cell + std::to_string(rate) + " kbit/s";

        Outcome o = run(run_args + r + "-o one.m4v");
        ASSERT_EQ(o.status, 0) << at << o.err;
        EXPECT_NEAR(kbps("one.m4v") / rate, 1.0, 0.05) << "one pass, " << at;

        o = run(run_args + r + "-pass2 p.stats -o two.m4v");
        ASSERT_EQ(o.status, 0) << at << o.err;
        EXPECT_NEAR(kbps("two.m4v") / rate, 1.0, 0.02) << "two passes, " << at;

        for (const char* mode : {"", "-pass2 p.stats "}) {
          o = run(run_args + r + vbv + mode + "-o vbv.m4v");
          ASSERT_EQ(o.status, 0) << at << o.err;
          const std::vector<int> sizes = frame_sizes(o.out);
          ASSERT_EQ(int(sizes.size()), frames) << at;
          EXPECT_GE(worst_occupancy(sizes, rate * 1000.0, rate * 1500.0, q.fps), 0)
              << (mode[0] ? "two passes" : "one pass") << " with a buffer, " << at;
        }
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Content, RateTable, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& i) { return std::string(i.param.name); });

}  // namespace
