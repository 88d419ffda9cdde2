// The level the encoder writes with profile 0, and what its creation record reports.
#include <gtest/gtest.h>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

// The first three lines go into the creation record; `level` and `exceeded` are what it must
// report back.
struct Case {
  const char* what;
  int w, h, resolution, bframes;
  int bitrate, vbv, vol_flags, profile;
  int level;
  bool exceeded;
};

// Neighbouring rows differ in one input to show what moves the level. 176x144 has 99 macroblocks,
// so 30 frames make 2970 per second and stay at 0xF0, while 31 make 3069 and need 0xF2. When even
// the highest level is too small it is still reported, with the exceeded flag set: 1280x720 has
// 3600 macroblocks, and Simple holds 108000 per second but not 111600. A given profile is kept and
// not flagged.
TEST(EncoderLevel, CreationRecordReportsTheLevelWritten) {
  const Case cases[] = {
      {"QCIF at 15, Simple", 176, 144, 15, 0, 64000, 0, 0, 0, 0x08, false},
      {"QCIF at 15, 100 kbit/s", 176, 144, 15, 0, 100000, 0, 0, 0, 0x09, false},
      {"QCIF at 30, Simple", 176, 144, 30, 0, 0, 0, 0, 0, 0x02, false},
      {"QCIF at 30, B-frames", 176, 144, 30, 2, 0, 0, 0, 0, 0xF0, false},
      {"QCIF at 31, B-frames", 176, 144, 31, 2, 0, 0, 0, 0, 0xF2, false},
      {"QCIF, quarter-sample", 176, 144, 25, 0, 0, 0, QUOR_VOL_QUARTER_SAMPLE, 0, 0xF0, false},
      {"QCIF, buffer beyond level 1", 176, 144, 25, 2, 0, 200000, 0, 0, 0xF2, false},
      {"CIF at 25, B-frames", 352, 288, 25, 2, 0, 0, 0, 0, 0xF3, false},
      {"CIF at 25, 1 Mbit/s", 352, 288, 25, 2, 1000000, 0, 0, 0, 0xF4, false},
      {"720p, B-frames", 1280, 720, 30, 2, 0, 0, 0, 0, 0xF5, true},
      {"720p, Simple", 1280, 720, 30, 0, 0, 0, 0, 0, 0x06, false},
      {"720p at 31, Simple", 1280, 720, 31, 0, 0, 0, 0, 0, 0x06, true},
      {"given profile", 1280, 720, 30, 2, 0, 0, 0, 0xF3, 0xF3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    encoder_create_params r = enc_test::create_record(c.w, c.h);
    r.time_resolution = c.resolution;
    r.max_bframes = c.bframes;
    r.profile = c.profile;
    r.global_flags = QUOR_GLOBAL_LEVEL_FIELDS;
    r.level_bitrate = c.bitrate;
    r.level_vbv_size = c.vbv;
    r.level_vol_flags = c.vol_flags;
    // Neither field can end up as -1, so one that creation leaves unwritten fails the checks.
    r.level = -1;
    r.level_exceeded = -1;
    ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &r, nullptr), 0);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.level_exceeded, c.exceeded ? 1 : 0);
    quor_encore(r.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  }
}

// The stream's header follows the tools its VOL is written with, and records without the level
// fields are neither read nor written there.
TEST(EncoderLevel, StreamHeaderFollowsTheVolTools) {
  encoder_create_params r = enc_test::create_record(176, 144);
  r.time_resolution = 30;
  // A marker value: without the level fields flag it must have no influence on the header.
  r.level = 0x55;
  std::vector<uint8_t> s = enc_test::encode_stream(176, 144, 2, 4, 1, 0, r);
  ASSERT_GT(s.size(), 5u);
  // Byte 4 follows the four-byte start code that opens the stream and holds the profile and level.
  EXPECT_EQ(s[4], 0x02);  // Simple at 2970 macroblocks per second
  // Declared without tools, coded with quarter-sample vectors: the VOL says Advanced Simple.
  r.global_flags = QUOR_GLOBAL_LEVEL_FIELDS;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &r, nullptr), 0);
  // Creation knows only the declared tools, so its report can differ from the header, which is
  // written with the first frame's VOL flags.
  EXPECT_EQ(r.level, 0x02);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(176, 144)));
  enc_test::Picture pic(176, 144);
  pic.fill(0);
  encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
  f.input = pic.planes();
  f.quant = 4;
  f.vol_flags = QUOR_VOL_QUARTER_SAMPLE;
  encoder_frame_stats st = enc_test::stats_record();
  ASSERT_GT(quor_encore(r.handle, QUOR_OP_ENCODE, &f, &st), 5);
  EXPECT_EQ(out[4], 0xF0);
  quor_encore(r.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  r.level = 0x55;
  r.global_flags = 0;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &r, nullptr), 0);
  quor_encore(r.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  // Still the marker, so neither creation nor destruction wrote the field without the flag.
  EXPECT_EQ(r.level, 0x55);
}

}  // namespace
