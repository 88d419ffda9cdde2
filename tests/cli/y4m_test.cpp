// The programs' YUV4MPEG2 header reader and writer: what is accepted, what is refused, and that
// a written header reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/y4m.h"

namespace {

y4m_info defaults() {
  y4m_info info{};
  info.fps_num = 25;
  info.fps_den = 1;
  return info;
}

TEST(Y4mHeader, ParsesTagsAndRefusesWhatItCannotCarry) {
  // A refused line needs only its text and -1; the remaining members default to zero and are never
  // compared for it.
  struct Case {
    const char* line;
    int result, width = 0, height = 0, fps_num = 0, fps_den = 0, par_num = 0, par_den = 0;
    char interlace = 0;
  };
  // The accepted rows also show that tags may come in any order, that an X tag is passed over,
  // that the line end may be absent and that "I?" yields 0. Each refused row breaks one thing,
  // such as a missing size, a zero or oversized number, a ratio without its second part, or no
  // space after the signature.
  const std::vector<Case> cases = {
      {"YUV4MPEG2 W64 H48 F30000:1001 It A10:11 C420jpeg\n", 0, 64, 48, 30000, 1001, 10, 11, 't'},
      {"YUV4MPEG2 W352 H288\n", 0, 352, 288, 25, 1, 0, 0, 0},
      {"YUV4MPEG2 C420mpeg2 XYSCSS=420MPEG2 H2 W2 Ib", 0, 2, 2, 25, 1, 0, 0, 'b'},
      {"YUV4MPEG2 W64 H48 I?\n", 0, 64, 48, 25, 1, 0, 0, 0},
      {"YUV4MPEG2 W64 H48 C420p10\n", -1},
      {"YUV4MPEG2 W64 H48 C422\n", -1},
      {"YUV4MPEG2 F30:1 C420jpeg\n", -1},
      {"YUV4MPEG2 W64 H0\n", -1},
      {"YUV4MPEG2 W-64 H48\n", -1},
      {"YUV4MPEG2 W99999999999 H48\n", -1},
      {"YUV4MPEG2 W64 H48 F30\n", -1},
      {"YUV4MPEG2 W64 H48 F0:1\n", -1},
      {"YUV4MPEG2 W64 H48 A1:1x\n", -1},
      {"YUV4MPEG2 W64 H48 Iz\n", -1},
      {"YUV4MPEG3 W64 H48\n", -1},
      {"YUV4MPEG2W64 H48\n", -1},
  };
  for (const Case& c : cases) {
    y4m_info info = defaults();
    ASSERT_EQ(y4m_parse_header(c.line, &info), c.result) << c.line;
    // After a refusal only the return value counts; what info then holds is not checked.
    if (c.result) continue;
    EXPECT_EQ(info.width, c.width) << c.line;
    EXPECT_EQ(info.height, c.height) << c.line;
    EXPECT_EQ(info.fps_num, c.fps_num) << c.line;
    EXPECT_EQ(info.fps_den, c.fps_den) << c.line;
    EXPECT_EQ(info.par_num, c.par_num) << c.line;
    EXPECT_EQ(info.par_den, c.par_den) << c.line;
    EXPECT_EQ(info.interlace, c.interlace) << c.line;
  }
}

// A0:0 (unknown aspect, common in real files) is accepted and read as unknown, also where a
// value was set before, wherever the tag stands; a negative part is still refused.
TEST(Y4mHeader, UnknownAspectIsAccepted) {
  for (const char* line : {"YUV4MPEG2 W64 H48 F25:1 A0:0\n", "YUV4MPEG2 A0:0 W64 H48", "YUV4MPEG2 W64 H48 A0:0 Ip\n"}) {
    y4m_info info = defaults();
    // The 4:3 set beforehand differs from the expected 0:0, so a parser that merely ignored the
    // tag would fail here.
    info.par_num = 4;
    info.par_den = 3;
    ASSERT_EQ(y4m_parse_header(line, &info), 0) << line;
    EXPECT_EQ(info.par_num, 0) << line;
    EXPECT_EQ(info.par_den, 0) << line;
    EXPECT_EQ(info.width, 64) << line;
    EXPECT_EQ(info.height, 48) << line;
  }
  y4m_info info = defaults();
  EXPECT_EQ(y4m_parse_header("YUV4MPEG2 W64 H48 A-1:1\n", &info), -1);
}

// The rewind puts reading at the first byte and is also required between writing and reading the
// same stream. The caller closes the file, which removes it.
std::FILE* file_with(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(Y4mHeader, ReadsHeaderAndFrameLinesFromAFile) {
  y4m_info info = defaults();
  // A 4x2 picture in 4:2:0 takes 8 luma and 2 + 2 chroma bytes, hence the runs of 12 x's after
  // each FRAME line.
  std::FILE* f = file_with("YUV4MPEG2 W4 H2 F24:1\nFRAME\nxxxxxxxxxxxxFRAME Ixyz\nxxxxxxxxxxxxFRAMEX\nFRA");
  ASSERT_EQ(y4m_read_header(f, 0, &info), 0);
  EXPECT_EQ(info.fps_num, 24);
  char picture[12];
  EXPECT_EQ(y4m_read_frame_header(f), 1);
  // The frame header call consumes only its line, so the picture must be read before the next call
  // can meet a FRAME line.
  ASSERT_EQ(std::fread(picture, 1, sizeof picture, f), sizeof picture);
  EXPECT_EQ(y4m_read_frame_header(f), 1);  // frame parameters are skipped
  ASSERT_EQ(std::fread(picture, 1, sizeof picture, f), sizeof picture);
  EXPECT_EQ(y4m_read_frame_header(f), -1);  // not a FRAME line
  EXPECT_EQ(y4m_read_frame_header(f), -1);  // cut short without a line end
  EXPECT_EQ(y4m_read_frame_header(f), 0);   // clean end
  std::fclose(f);

  // The caller may have read the signature to recognise the input.
  f = file_with("YUV4MPEG2 W4 H2\n");
  // Takes the "Y" away; the 1 passed to y4m_read_header tells it how many signature bytes are
  // already gone.
  std::fgetc(f);
  info = defaults();
  EXPECT_EQ(y4m_read_header(f, 1, &info), 0);
  EXPECT_EQ(info.width, 4);
  std::fclose(f);
  f = file_with("YUV4MPEG2 W4 H2");  // no line end
  EXPECT_EQ(y4m_read_header(f, 0, &info), -1);
  std::fclose(f);
  // An X tag alone is acceptable and the line end is present, so it is the length of over 2000
  // bytes that gets this line refused.
  f = file_with("YUV4MPEG2 W4 H2 " + std::string(2000, 'X') + "\n");
  EXPECT_EQ(y4m_read_header(f, 0, &info), -1);
  std::fclose(f);
}

TEST(Y4mHeader, WrittenHeaderReadsBack) {
  y4m_info info = defaults();
  info.width = 720;
  info.height = 576;
  info.par_num = 12;
  info.par_den = 11;
  info.interlace = 't';
  char line[128];
  ASSERT_GT(y4m_format_header(line, sizeof line, &info), 0);
  EXPECT_STREQ(line, "YUV4MPEG2 W720 H576 F25:1 It A12:11 C420jpeg\n");
  y4m_info back = defaults();
  // Differs from the 25 in the line, so the check below proves the rate was parsed and not left
  // over from defaults().
  back.fps_num = 1;
  ASSERT_EQ(y4m_parse_header(line, &back), 0);
  EXPECT_EQ(back.width, 720);
  EXPECT_EQ(back.fps_num, 25);
  EXPECT_EQ(back.par_den, 11);
  EXPECT_EQ(back.interlace, 't');
  // The line needs 45 characters and a terminator; with room for 10 the writer must report
  // failure.
  EXPECT_EQ(y4m_format_header(line, 10, &info), -1);
}

}  // namespace
