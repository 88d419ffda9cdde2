// First pass: the statistics file it writes, the configuration it forces, and the shared reader.
#include <gtest/gtest.h>

#include <sstream>

#include "plugins/plugin_2pass1.h"
#include "plugins/plugin_test_util.h"

namespace {

using plugin_test::Harness;
using plugin_test::TempFile;
using quor::plugins::StatEntry;
using quor::plugins::StatFault;
using quor::plugins::StatLine;
constexpr StatLine kIgnored = StatLine::kIgnored, kFrame = StatLine::kFrame, kMalformed = StatLine::kMalformed;
// A 176x144 picture: 99 macroblocks, frames of at most 156736 bytes.
const quor::plugins::StatLimits kLimits = quor::plugins::stat_limits(176, 144);

const char kHeader[] = "# QuoR 2pass stat file (core version 1.3.2)\n# Please do not modify this file\n\n";

// A frame becomes its type letter, the quantizer, three macroblock counts, the length and the
// header length. All 99 macroblocks go into the first count for an I-frame and into the second for
// the other types.
TEST(Plugin2Pass1, WritesOneLinePerFrameInDisplayOrder) {
  TempFile file("stats");
  twopass1_params p{QUOR_VERSION, file.c_str()};
  Harness h(quor_plugin_2pass1);
  ASSERT_EQ(h.create(&p), 0);
  EXPECT_EQ(h.after(0, QUOR_TYPE_IVOP, 2, 12345, 210), 0);
  EXPECT_EQ(h.after(1, QUOR_TYPE_BVOP, 4, 300, 20), 0);
  EXPECT_EQ(h.after(2, QUOR_TYPE_BVOP, 4, 310, 21), 0);
  EXPECT_EQ(h.after(3, QUOR_TYPE_PVOP, 2, 2000, 60), 0);
  EXPECT_EQ(h.after(4, QUOR_TYPE_SVOP, 2, 1900, 70), 0);
  // Types 0 and 5 lie outside the four frame types. They are refused and leave no line behind, as
  // the expected text shows.
  EXPECT_EQ(h.after(5, 0, 2, 1, 1), QUOR_E_FAILED);
  EXPECT_EQ(h.after(5, 5, 2, 1, 1), QUOR_E_FAILED);
  // The plug-in is destroyed before the file is read back, so that nothing written is still
  // waiting in a buffer.
  EXPECT_EQ(h.destroy(), 0);
  std::string want(kHeader);
  want.append("i 2 99 0 0 12345 210\nb 4 0 99 0 300 20\nb 4 0 99 0 310 21\np 2 0 99 0 2000 60\ns 2 0 99 0 1900 70\n");
  EXPECT_EQ(file.read(), want);
}

// No name, an empty name and a directory that does not exist all fail, and the handle stays null.
TEST(Plugin2Pass1, CreateNeedsAFileItCanCreate) {
  twopass1_params none{QUOR_VERSION, nullptr}, empty{QUOR_VERSION, ""},
      missing_dir{QUOR_VERSION, "/nonexistent-quor-dir/stats"};
  for (twopass1_params* p : {&none, &empty, &missing_dir}) {
    Harness h(quor_plugin_2pass1);
    EXPECT_EQ(h.create(p), QUOR_E_FAILED);
    EXPECT_EQ(h.handle, nullptr);
  }
}

// Writes to /dev/full fail for want of space, but a buffered write may not show it until the
// flush. So the result of the after call is not checked here, and destroy has to report the error.
TEST(Plugin2Pass1, AWriteErrorFailsTheDestroyCall) {
  if (!plugin_test::have_dev_full()) GTEST_SKIP() << "no /dev/full";
  twopass1_params p{QUOR_VERSION, "/dev/full"};
  Harness h(quor_plugin_2pass1);
  ASSERT_EQ(h.create(&p), 0);
  h.after(0, QUOR_TYPE_IVOP, 2, 100, 10);
  EXPECT_EQ(h.destroy(), QUOR_E_FAILED);
}

TEST(Plugin2Pass1, ForcesQuantizerTwoAndTheCheapTools) {
  TempFile file("stats");
  twopass1_params p{QUOR_VERSION, file.c_str()};
  Harness h(quor_plugin_2pass1);
  // The first zone starts at frame 10 with quantizer 5/2, the second at frame 20 with weight 3/1.
  h.zones = {{10, 1, 5, 2}, {20, 2, 3, 1}};
  ASSERT_EQ(h.create(&p), 0);
  PluginData d = h.record(0);
  // With all bits set beforehand, the result shows exactly which bits the plug-in clears. The
  // motion flags work the other way: the bits set here must be gone afterwards, replaced by the
  // plug-in's own value.
  d.vop_flags = -1;
  d.vol_flags = -1;
  d.motion_flags = 0x00000405;
  h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
  EXPECT_EQ(d.quant, 2);
  EXPECT_EQ(d.type, 0);
  EXPECT_EQ(d.vop_flags, ~0x318c);
  EXPECT_EQ(d.vol_flags, ~(QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_GMC));
  EXPECT_EQ(d.motion_flags, 0x1e000000);
  // A caller's quantizer keeps its tools.
  d = h.record(1);
  d.quant = 7;
  d.vop_flags = QUOR_VOP_TRELLIS;
  h.func(h.handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
  EXPECT_EQ(d.quant, 7);
  EXPECT_EQ(d.vop_flags, QUOR_VOP_TRELLIS);
  // A quantizer zone of 5/2 gives 2, 3, 2, 3; a weight zone is coded at 2.
  std::vector<int> q;
  // 5/2 is 2.5, so the fraction dropped at frame 10 is made up at frame 11, and the pair averages
  // 2.5. The frames are asked for in order because that remainder passes from one to the next.
  for (int f = 10; f < 14; ++f) q.push_back(h.before(f).quant);
  q.push_back(h.before(20).quant);
  EXPECT_EQ(q, (std::vector<int>{2, 3, 2, 3, 2}));
}

// The expected entry counts for kFrame lines alone; the other kinds leave it empty.
struct LineCase {
  const char* line;
  StatLine kind;
  StatEntry want;
};

TEST(Plugin2Pass1, ReaderAcceptsWhatItShould) {
  const LineCase cases[] = {
      {"  # P 1 2 3 4 5 6", kIgnored, {}},
      {"; comment", kIgnored, {}},
      {"\t% comment", kIgnored, {}},
      {"", kIgnored, {}},
      {" \t ", kIgnored, {}},
      {"P 4 0 90 9 2100 60 7", kFrame, {2, 4, 0, 90, 9, 2100, 60, 7, true}},
      {"p 4 0 90 9 2100 60", kFrame, {2, 4, 0, 90, 9, 2100, 60, 0, false}},
      {"\t i 2 99 0 0 12345 210\r", kFrame, {1, 2, 99, 0, 0, 12345, 210, 0, false}},
      {"S 3 1 2 3 4 5", kFrame, {2, 3, 1, 2, 3, 4, 5, 0, false}},
      {"B 5 0 10 89 80 9 +3 \t", kFrame, {3, 5, 0, 10, 89, 80, 9, 3, true}},
      {"p 1 2 3 4 5 -6", kFrame, {2, 1, 2, 3, 4, 5, -6, 0, false}},  // values are checked apart
      {"x 1 2 3 4 5 6", kIgnored, {}},
      {"q 2 0 99 0 100 0", kIgnored, {}},
      // A frame letter promises a frame: what does not parse is refused, never skipped.
      {"p 1 2 3 4 5", kMalformed, {}},
      {"pizza 1 2 3 4 5 6", kMalformed, {}},
      {"p 1 2 3 4 5 99999999999", kMalformed, {}},
      {"p 2 0 99 0 nan 10", kMalformed, {}},
      {"p 2 0 99 0 inf 10", kMalformed, {}},
      {"p 2 0 99 0 100 10 7 8", kMalformed, {}},
      {"B 5 0 10 89 80 9 +3 99", kMalformed, {}},
      {"p 2 0 99 0 1e3 10", kMalformed, {}},
  };
  for (const LineCase& c : cases) {
    StatEntry e{};
    ASSERT_EQ(quor::plugins::parse_stat_line(c.line, &e), c.kind) << c.line;
    if (c.kind != kFrame) continue;
    EXPECT_EQ(e.type, c.want.type) << c.line;
    EXPECT_EQ(e.quant, c.want.quant) << c.line;
    EXPECT_EQ(e.skipped_mbs, c.want.skipped_mbs) << c.line;
    EXPECT_EQ(e.header_length, c.want.header_length) << c.line;
    EXPECT_EQ(e.extra, c.want.extra) << c.line;
    EXPECT_EQ(e.has_extra, c.want.has_extra) << c.line;
  }
}

// What the first pass writes the reader gets back entry for entry, also after the file has been
// given comments, CRLF ends, very long lines and eighth fields.
TEST(Plugin2Pass1, StatisticsRoundTrip) {
  TempFile file("stats");
  twopass1_params p{QUOR_VERSION, file.c_str()};
  std::vector<StatEntry> written;
  {
    Harness h(quor_plugin_2pass1);
    ASSERT_EQ(h.create(&p), 0);
    for (int f = 0; f < 200; ++f) {
      const int type = f % 50 == 0 ? QUOR_TYPE_IVOP : (f % 3 == 1 ? QUOR_TYPE_BVOP : QUOR_TYPE_PVOP);
      // These stay inside what the reader accepts for this picture size: lengths run from 100 to
      // 7463, headers from 10 to 26 and quantizers from 2 to 6, so no header is longer than its
      // frame.
      const int32_t length = 100 + f * 37, header = 10 + f % 17, quant = 2 + f % 5;
      ASSERT_EQ(h.after(f, type, quant, length, header), 0);
      const int32_t intra = type == QUOR_TYPE_IVOP ? 99 : 0;
      written.push_back({type == QUOR_TYPE_IVOP ? 1 : (type == QUOR_TYPE_BVOP ? 3 : 2), quant, intra, 99 - intra, 0,
                         length, header, 0, false});
    }
    // Ends the first pass and checks its result before the file is read.
    ASSERT_EQ(h.destroy(), 0);
  }
  // Compares the bytes in front of has_extra in one go and has_extra by itself, which keeps any
  // padding at the end of the struct out of the comparison.
  const auto same = [](const std::vector<StatEntry>& a, const std::vector<StatEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::memcmp(&a[i], &b[i], offsetof(StatEntry, has_extra)) != 0 || a[i].has_extra != b[i].has_extra)
        return false;
    return true;
  };
  std::vector<StatEntry> read;
  StatFault fault;
  ASSERT_EQ(quor::plugins::read_stat_file(file.c_str(), kLimits, &read, &fault), 0);
  EXPECT_TRUE(same(read, written));

  // Edited: CRLF ends, a comment between frames, long lines, an eighth field on every 7th line,
  // no line feed at the very end.
  std::istringstream text(file.read());
  std::string edited, l;
  int line = 0;
  while (std::getline(text, l)) {
    // The order of the conditions matters: line goes up for frame lines alone, so it numbers
    // frames and not lines of the file. The 7th frame gets the extra value 7, and its expected
    // entry is written[6].
    if (!l.empty() && l[0] != '#' && ++line % 7 == 0) {
      l.append(" ").append(std::to_string(line));
      written[size_t(line - 1)].extra = line;
      written[size_t(line - 1)].has_extra = true;
    }
    // While line is still 0 this holds too, so the three header lines are padded as well; the
    // empty one becomes a line of blanks, which must still be ignored. Later it meets frames 11,
    // 22 and so on.
    if (line % 11 == 0) l.append(70000, ' ');
    edited.append(l).append("\r\n");
    if (line == 5) edited.append("   # a note in the middle ").append(5000, 'x').append("\r\n");
  }
  // Cuts off the last CRLF, so the final frame ends with the file.
  file.write(edited.substr(0, edited.size() - 2));
  // Emptied first, so that entries from the first reading cannot count towards the second.
  read.clear();
  ASSERT_EQ(quor::plugins::read_stat_file(file.c_str(), kLimits, &read, &fault), 0);
  EXPECT_TRUE(same(read, written));
  EXPECT_EQ(quor::plugins::read_stat_file("/nonexistent-quor-dir/stats", kLimits, &read, &fault), QUOR_E_FAILED);
}

// Every kind of file that does not describe a run is refused, naming the line at fault.
TEST(Plugin2Pass1, ReaderRefusesFilesThatDescribeNoRun) {
  TempFile file("stats");
  const std::string head = "# QuoR 2pass stat file (core version 1.3.2)\n# Please do not modify this file\n\n";
  const std::string good = "i 2 99 0 0 12345 210\np 2 0 90 9 2100 60\n";
  struct Case {
    std::string text;
    int64_t line;  // 0: the file as a whole; -1: accepted
  } cases[] = {
      {"", 0},
      {head, 0},
      {head + "x garbage\nhello world\n", 0},
      {head + good, -1},
      {head + good + "p 2 0 99 0 nan 10\n", 6},
      {head + good + "p 2 0 99 0 -2147483648 10\n", 6},
      {head + good + "p 2 0 99 0 156737 10\n", 6},  // one byte over the largest 176x144 frame
      {head + good + "p 2 0 99 0 156736 10\n", -1},
      {head + "p 0 0 99 0 100 10\n", 4},
      {head + "p 32 0 99 0 100 10\n", 4},
      {head + "p 2 0 100 0 100 10\n", 4},                  // 100 macroblocks in a picture of 99
      {head + "p 2 -1 99 0 100 10\n", 4},
      {head + "p 2 0 99 0 100 101\n", 4},                  // header longer than the frame
      {head + "p 2 0 99 0 100 -1\n", 4},
      {head + "p 2 0 99 0 100 10 -5\n", 4},
      {head + good + "p 2 0 99\n" + good, 6},
      {head + good + "p 2 0 99 0 100 10 # note\n", 6},
  };
  for (const Case& c : cases) {
    file.write(c.text);
    std::vector<StatEntry> read;
    StatFault fault{};
    const int r = quor::plugins::read_stat_file(file.c_str(), kLimits, &read, &fault);
    if (c.line < 0) {
      EXPECT_EQ(r, 0) << c.text;
      EXPECT_EQ(fault.reason, nullptr) << c.text;
      continue;
    }
    EXPECT_EQ(r, QUOR_E_FAILED) << c.text;
    EXPECT_EQ(fault.line, c.line) << c.text;
    EXPECT_NE(fault.reason, nullptr) << c.text;
  }
}

}  // namespace
