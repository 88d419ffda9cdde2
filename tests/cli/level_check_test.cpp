// The level table and its checker: streams at each level's limits keep to it, one step beyond
// does not; the level the encoder writes is the one the checker finds; -level streams keep to
// their level and decode strictly in the independent decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitstream/headers.h"
#include "common/level_check.h"
#include "press_fixture.h"
#include "quor.h"
#include "test_paths.h"

namespace {

using program_test::Outcome;
using quor::Bitstream;

std::vector<quor_level> levels() {
  global_levels t{};
  t.version = QUOR_VERSION;
  EXPECT_EQ(quor_global(nullptr, QUOR_GLOBAL_LEVELS, &t, nullptr), 0);
  return std::vector<quor_level>(t.levels, t.levels + t.count);
}

struct Synthetic {
  int width = 16, height = 16;
  int resolution = 10, increment = 1;  // ticks per second, ticks per picture
  int profile = 0;
  bool mpeg_quant = false;             // a tool beyond Simple
  std::vector<size_t> bytes;           // of each picture (the first with the headers)
  std::vector<int> types;              // 0 I, 1 P, 2 B; empty: I then P
  size_t packet_bytes = 0;             // > 0: resync markers this far apart from the picture start
};

// Headers from the library's writer, then pictures of exactly the asked sizes: a picture header
// with its time stamp, padded with ones (no start code can appear).
std::vector<uint8_t> synthesize(const Synthetic& s) {
  std::vector<uint8_t> out(1 << 16);
  Bitstream bs;
  quor::BitstreamInitWriter(&bs, out.data(), out.size());
  quor::VolWriteParams v{};
  v.width = s.width;
  v.height = s.height;
  v.time_resolution = s.resolution;
  v.frame_duration = s.increment;
  v.profile = s.profile;
  v.aspect_ratio_info = 1;
  v.mpeg_quant = s.mpeg_quant;
  v.slice_count = s.packet_bytes ? 2 : 1;  // resync markers on
  EXPECT_EQ(quor::BitstreamWriteVolHeader(&bs, &v), 0);
  out.resize(quor::BitstreamLength(&bs));
  int bits = 1;
  while ((1 << bits) < s.resolution) ++bits;
  int64_t last_seconds = 0;
  for (size_t k = 0; k < s.bytes.size(); ++k) {
    const size_t start = k == 0 ? 0 : out.size();
    const int type = s.types.empty() ? (k ? 1 : 0) : s.types[k];
    const int64_t ticks = int64_t(k) * s.increment, seconds = ticks / s.resolution;
    std::vector<uint8_t> pic(64);
    quor::BitstreamInitWriter(&bs, pic.data(), pic.size());
    quor::BitstreamPutBits(&bs, 0x1B6, 32);
    quor::BitstreamPutBits(&bs, uint32_t(type), 2);
    for (int64_t m = last_seconds; m < seconds; ++m) quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, 0, 1);
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, uint32_t(ticks % s.resolution), bits);
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, 1, 1);  // vop_coded
    if (s.packet_bytes) {
      if (type == 1) quor::BitstreamPutBits(&bs, 0, 1);  // rounding
      quor::BitstreamPutBits(&bs, 0, 3);                 // intra_dc_vlc_thr
      quor::BitstreamPutBits(&bs, 4, 5);                 // quantizer
      if (type != 0) quor::BitstreamPutBits(&bs, 1, 3);  // fcode 1
      if (type == 2) quor::BitstreamPutBits(&bs, 1, 3);
    }
    while (quor::BitstreamWritePos(&bs) & 7) quor::BitstreamPutBits(&bs, 1, 1);
    pic.resize(quor::BitstreamLength(&bs));
    if (type != 2) last_seconds = seconds;
    const size_t vop_at = out.size();
    out.insert(out.end(), pic.begin(), pic.end());
    const size_t have = out.size() - start;
    EXPECT_GE(s.bytes[k], have) << "picture " << k << " cannot be that small";
    if (s.bytes[k] > have) out.insert(out.end(), s.bytes[k] - have, 0xFF);
    if (s.packet_bytes) {
      // resync markers for fcode 1: 16 zero bits and a one (17 zeros in B-frames), aligned
      const int zeros = type == 2 ? 17 : 16;
      for (size_t m = vop_at + s.packet_bytes; m + 3 <= out.size(); m += s.packet_bytes) {
        out[m] = 0;
        out[m + 1] = 0;
        out[m + 2] = uint8_t(0x80 >> (zeros - 16));
      }
    }
  }
  return out;
}

level_verdict verdict_of(const std::vector<uint8_t>& stream) {
  level_verdict v{};
  EXPECT_EQ(level_check(stream.data(), stream.size(), nullptr, &v), 0);
  return v;
}

TEST(LevelTable, NamesCodesAndOrder) {
  const auto t = levels();
  ASSERT_EQ(t.size(), 14u);
  const char* names[] = {"sp@l0", "sp@l0b", "sp@l1", "sp@l2", "sp@l3", "sp@l4a", "sp@l5", "sp@l6",
                         "asp@l0", "asp@l1", "asp@l2", "asp@l3", "asp@l4", "asp@l5"};
  const int codes[] = {0x08, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
  for (size_t k = 0; k < t.size(); ++k) {
    EXPECT_STREQ(t[k].name, names[k]);
    EXPECT_EQ(t[k].indication, codes[k]) << names[k];
    EXPECT_EQ(t[k].advanced, names[k][0] == 'a') << names[k];
    // The typical picture has exactly the most macroblocks, at a whole frame rate.
    EXPECT_EQ((t[k].width / 16) * (t[k].height / 16), t[k].max_macroblocks) << names[k];
    EXPECT_EQ(t[k].max_macroblock_rate % t[k].max_macroblocks, 0) << names[k];
    EXPECT_EQ(t[k].vbv_size % 16384, 0) << names[k];
  }
}

// For each level: size and macroblock rate at the limit pass, one macroblock column or one frame
// per second more fails; a first picture of the whole buffer and pictures at the level's rate
// pass, one byte more fails; Simple levels refuse Advanced Simple tools.
TEST(LevelCheck, EveryLevelAtItsLimitsAndOneStepBeyond) {
  for (const quor_level& l : levels()) {
    SCOPED_TRACE(l.name);
    Synthetic s;
    s.profile = l.indication;
    s.width = l.width;
    s.height = l.height;
    s.resolution = l.max_macroblock_rate / l.max_macroblocks;
    s.bytes.assign(4, 600);
    s.bytes[0] = 2000;
    const level_verdict at = verdict_of(synthesize(s));
    EXPECT_EQ(at.claimed, l.indication);
    EXPECT_EQ(at.violations, 0);
    EXPECT_EQ(at.pictures, 4);

    Synthetic wider = s;
    wider.width += 16;
    EXPECT_GT(verdict_of(synthesize(wider)).violations, 0);
    Synthetic faster = s;
    faster.resolution += 1;
    EXPECT_GT(verdict_of(synthesize(faster)).violations, 0);

    Synthetic vbv;
    vbv.profile = l.indication;
    vbv.bytes.assign(6, size_t(l.bitrate) / 8 / 10);  // ten pictures a second at the level's rate
    vbv.bytes[0] = size_t(l.vbv_size) / 8;            // empties the full buffer
    EXPECT_EQ(verdict_of(synthesize(vbv)).violations, 0);
    Synthetic over = vbv;
    over.bytes[3] += 1;
    EXPECT_EQ(verdict_of(synthesize(over)).violations, 1);
    Synthetic first = vbv;
    first.bytes[0] += 1;
    EXPECT_GT(verdict_of(synthesize(first)).violations, 0);

    // Video packets: at the level's length, and one byte longer.
    Synthetic packets;
    packets.profile = l.indication;
    packets.packet_bytes = size_t(l.packet_bits) / 8;
    packets.bytes.assign(3, packets.packet_bytes * 3);
    packets.bytes[0] += 200;  // the headers in front of the first picture are no packet
    EXPECT_EQ(verdict_of(synthesize(packets)).violations, 0);
    Synthetic longer = packets;
    longer.packet_bytes += 1;
    EXPECT_EQ(verdict_of(synthesize(longer)).violations, 3);

    Synthetic tools = s;
    tools.mpeg_quant = true;
    EXPECT_EQ(verdict_of(synthesize(tools)).violations > 0, !l.advanced);
    Synthetic bframes = s;
    bframes.types = {0, 1, 2, 1};
    EXPECT_EQ(verdict_of(synthesize(bframes)).violations > 0, !l.advanced);
  }
}

TEST(LevelCheck, LowestLevelAndUnknownClaims) {
  Synthetic s;
  s.width = 352;
  s.height = 288;
  s.resolution = 25;
  s.profile = 0x42;  // not a level of these profiles
  s.bytes.assign(3, 100);
  s.bytes[0] = 1000;
  level_verdict v = verdict_of(synthesize(s));
  EXPECT_EQ(v.lowest, 0x03);  // CIF at 25 pictures a second: 9900 macroblocks per second
  EXPECT_EQ(v.violations, 1);
  s.mpeg_quant = true;
  EXPECT_EQ(verdict_of(synthesize(s)).lowest, 0xF3);
  s.width = 1280;
  s.height = 720;
  EXPECT_EQ(verdict_of(synthesize(s)).lowest, 0);  // beyond every Advanced Simple level
  const uint8_t junk[] = {0, 0, 1, 0xB6, 0x12, 0x34};
  level_verdict j{};
  EXPECT_EQ(level_check(junk, sizeof junk, nullptr, &j), -1);
  EXPECT_EQ(level_check(junk, 0, nullptr, &j), -1);
}

// The checker's seeds and the decoder fuzzers' findings, replayed (under the sanitizers in
// their build): any bytes give a verdict or a refusal, no fault.
TEST(LevelCheck, FuzzCorporaGiveVerdictsOrRefusals) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(QUOR_SOURCE_DIR) / "fuzz" / "corpus";
  int files = 0;
  for (const char* dir : {"level", "decode"}) {
    if (!fs::is_directory(root / dir)) continue;
    for (const auto& e : fs::directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      level_verdict v{};
      if (level_check(b.data(), b.size(), nullptr, &v) == 0) {
        EXPECT_GT(v.pictures, 0) << e.path();
        EXPECT_GE(v.violations, 0) << e.path();
      }
      ++files;
    }
  }
  EXPECT_GT(files, 2);
}

#ifdef NDEBUG
constexpr bool kFull = true;
#else
constexpr bool kFull = false;  // sanitizers: the cases marked as the sample
#endif

class LevelPress : public press_test::Press {
 protected:
  std::vector<uint8_t> bytes(const std::string& name) const {
    const std::string b = slurp(dir_ / name);
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  std::string content(const char* seq) const { return (quor_test::shared_dir() / "content" / seq).string(); }
};

// The level written from the settings is the lowest the checker finds in the stream, at rates
// the stream really uses (a declared rate above the stream's real one gives a higher claim).
TEST_F(LevelPress, WrittenLevelIsTheCheckersLowest) {
  QUOR_REQUIRE_SHARED();
  const struct {
    const char* seq;
    int w, h, frames;
    const char* args;
    int level;
    bool sample;
  } cases[] = {
      {"qcif_gizmo_real.yuv", 176, 144, 100, "-bitrate 64", 0xF0, true},
      {"qcif_gizmo_real.yuv", 176, 144, 100, "-bitrate 300", 0xF2, false},
      {"cif_boats_pan_noise.yuv", 352, 288, 50, "-bitrate 1500", 0xF4, false},
      {"cif_van_real.yuv", 352, 288, 50, "-bitrate 500", 0xF3, false},
      {"odd322x242_mix.yuv", 322, 242, 30, "-bitrate 300", 0xF3, true},
      {"hd720_forest_zoom.yuv", 1280, 720, 6, "-max_bframes 0 -noqpel -bitrate 4000", 0x06, false},
      {"hd720_forest_zoom.yuv", 1280, 720, 3, "", 0, true},
  };
  for (const auto& c : cases) {
    if (!kFull && !c.sample) continue;
    SCOPED_TRACE(std::string(c.seq) + " " + c.args);
    const Outcome o = run("-i " + content(c.seq) + " -w " + std::to_string(c.w) + " -h " + std::to_string(c.h) +
                          " -csp i420 -frames " + std::to_string(c.frames) + " -o out.m4v " + c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<uint8_t> s = bytes("out.m4v");
    ASSERT_GT(s.size(), 5u);
    const level_verdict v = verdict_of(s);
    EXPECT_EQ(v.lowest, c.level);
    EXPECT_EQ(v.claimed, c.level ? c.level : 0xF5);
    EXPECT_EQ(o.err.find("exceeds every level") != std::string::npos, c.level == 0) << o.err;
  }
}

TEST_F(LevelPress, LevelStreamsKeepToTheirLevelAndDecodeStrictly) {
  QUOR_REQUIRE_SHARED();
  const auto m4vdec = quor_test::shared_dir() / "tools" / "m4vdec";
  const struct {
    const char* seq;
    int w, h;
    const char* args;
    int level;
  } cases[] = {
      {"qcif_ladybird_pan.yuv", 176, 144, "-level sp@l1 -framerate 15 -max_bframes 0", 0x01},
      // the quarter-sample and global motion of a preset yield to the Simple profile
      {"qcif_ladybird_pan.yuv", 176, 144, "-preset best -level sp@l1 -framerate 15 -max_bframes 0", 0x01},
      {"qcif_gizmo_real.yuv", 176, 144, "-level asp@l1 -framerate 30", 0xF1},
      {"qcif_gizmo_real.yuv", 176, 144, "-level sp@l1 -framerate 15 -dp -max_bframes 0", 0x01},  // packets
      {"cif_boats_pan_noise.yuv", 352, 288, "-level asp@l2 -framerate 15", 0xF2},
      {"cif_van_real.yuv", 352, 288, "-level sp@l3 -max_bframes 0 -bitrate 300 -pass2 p.stats", 0},
  };
  for (const auto& c : cases) {
    if (!kFull && c.level == 0xF2) continue;
    SCOPED_TRACE(c.args);
    if (c.level == 0) {  // two passes: the second bound by the level's buffer
      ASSERT_EQ(run("-i " + content(c.seq) + " -w 352 -h 288 -csp i420 -frames 40 -max_bframes 0 -pass1 p.stats")
                    .status,
                0);
      const Outcome o = run("-i " + content(c.seq) +
                            " -w 352 -h 288 -csp i420 -frames 40 -o out.m4v -level sp@l3 -max_bframes 0 "
                            "-bitrate 300 -pass2 p.stats");
      ASSERT_EQ(o.status, 0) << o.err;
    } else {
      const Outcome o = run("-i " + content(c.seq) + " -w " + std::to_string(c.w) + " -h " + std::to_string(c.h) +
                            " -csp i420 -frames 40 -o out.m4v " + c.args);
      ASSERT_EQ(o.status, 0) << o.err;
    }
    const level_verdict v = verdict_of(bytes("out.m4v"));
    EXPECT_EQ(v.claimed, c.level ? c.level : 0x03);
    EXPECT_EQ(v.violations, 0);
    if (std::filesystem::exists(m4vdec)) {
      EXPECT_EQ(std::system((m4vdec.string() + " -strict " + path("out.m4v") + " > /dev/null 2>&1").c_str()), 0);
    }
  }
}

TEST_F(LevelPress, RefusalsNameTheLimit) {
  const std::string in = pictures(352, 288, 2);
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"-w 352 -h 288 -level sp@l1 -max_bframes 0", "at most 99 macroblocks per picture"},
      {"-w 352 -h 288 -level sp@l2", "does not allow B-frames"},
      {"-w 352 -h 288 -level sp@l3 -max_bframes 0 -qpel", "quarter-sample"},
      {"-w 352 -h 288 -level asp@l2 -framerate 25", "at most 5940 macroblocks per second"},
      {"-w 352 -h 288 -level asp@l3 -bitrate 1000", "at most 768000 bits per second"},
      {"-w 352 -h 288 -level asp@l3 -vbvsize 9000000", "VBV buffer of at most 655360 bits"},
      {"-w 352 -h 288 -level asp@l3 -cq 4", "needs rate control"},
      {"-w 352 -h 288 -level asp@l9", "unknown level asp@l9"},
      {"-w 176 -h 144 -level sp@l1 -max_bframes 0 -framerate 15 -packet_bits 3000", "packets of at most 2048 bits"},
      {"-w 352 -h 288 -avi x.avi -fourcc XVI", "four characters"},
  };
  write("in.yuv", in);
  for (const auto& c : cases) {
    const Outcome o = run("-i in.yuv -frames 2 -o out.m4v " + std::string(c.args));
    EXPECT_NE(o.status, 0) << c.args;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.args << "\n" << o.err;
  }
}

TEST_F(LevelPress, FourccOfTheAviFile) {
  write("in.yuv", pictures(64, 48, 2));
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -frames 2 -avi a.avi").status, 0);
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -frames 2 -avi b.avi -fourcc XVID").status, 0);
  const std::string a = slurp(dir_ / "a.avi"), b = slurp(dir_ / "b.avi");
  ASSERT_GT(a.size(), 200u);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(112, 4), "FMP4");
  EXPECT_EQ(a.substr(188, 4), "FMP4");
  EXPECT_EQ(b.substr(112, 4), "XVID");
  EXPECT_EQ(b.substr(188, 4), "XVID");
}

}  // namespace
