// quor-press's command-line scanner: argument rules, conversions, zones, and the stream patch.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "press/settings.h"
#include "quor.h"

namespace {

// Result of one scan: the settings, the return value and status of settings_scan, and the text it
// wrote to stderr. The status starts at 12345, which no test expects, so a scan that ends the
// program without setting it is noticed. The settings live on the heap and belong to the Scan, so
// assigning a new result to r frees the old ones.
struct Scan {
  std::unique_ptr<press_settings> s = std::make_unique<press_settings>();
  int going_on = 0, status = 12345;
  std::string err;
};

// Puts a program name in front, as main would receive it, fills in the defaults and scans with
// stderr captured. The argv array has no null pointer after its last entry, so the count is the
// only limit, and it is gone on return; the strings remain the caller's.
Scan scan(std::initializer_list<const char*> args) {
  std::vector<char*> argv = {const_cast<char*>("quor-press")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  Scan r;
  settings_defaults(r.s.get());
  testing::internal::CaptureStderr();
  r.going_on = settings_scan(r.s.get(), int(argv.size()), argv.data(), &r.status);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

TEST(PressOptions, BitrateAndProgressTakeANumberOnlyWhenItCounts) {
  struct Case {
    std::vector<const char*> args;
    int bitrate, progress;
    // Null where the case does not check the output name.
    const char* out;
  };
  // 800 is taken as thousands and becomes 800000, while 64000 stays as it is. A bare -bitrate
  // gives 700000, but a bare repeat keeps the 800000 set before. -5 starts with a dash yet is a
  // number, so it is used as the argument.
  const std::vector<Case> cases = {
      {{"-bitrate", "800"}, 800000, 0, nullptr},
      {{"-bitrate", "64000"}, 64000, 0, nullptr},
      {{"-bitrate", "-o", "x.m4v"}, 700000, 0, "x.m4v"},  // -o is still an option
      {{"-bitrate"}, 700000, 0, nullptr},
      {{"-bitrate", "-5"}, -5000, 0, nullptr},
      {{"-bitrate", "800", "-bitrate"}, 800000, 0, nullptr},
      {{"-progress"}, 0, 10, nullptr},
      {{"-progress", "3"}, 0, 3, nullptr},
      {{"-progress", "-o", "y"}, 0, 10, "y"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("quor-press")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    press_settings s;
    int status = 0;
    settings_defaults(&s);
    ASSERT_EQ(settings_scan(&s, int(argv.size()), argv.data(), &status), 1) << c.args[0];
    EXPECT_EQ(s.bitrate, c.bitrate) << c.args.size();
    EXPECT_EQ(s.progress, c.progress) << c.args.size();
    if (c.out) {
      EXPECT_STREQ(s.out, c.out);
    }
  }
}

TEST(PressOptions, OptionalArgumentsAndStatisticsFiles) {
  Scan r = scan({"-pass1", "-w", "64"});
  ASSERT_TRUE(r.going_on);
  // The word after -pass1 is an option, not a file name, so the default name is used and -w still
  // gets its 64.
  EXPECT_STREQ(r.s->pass1, "quor.stats");
  EXPECT_EQ(r.s->width, 64);
  EXPECT_EQ(r.s->single, 0);
  r = scan({"-pass2", "two.stats", "-single"});
  // A later -single drops the statistics file that -pass2 has just named.
  EXPECT_EQ(r.s->pass2, nullptr);
  EXPECT_EQ(r.s->single, 1);
  r = scan({"-ssim", "-interlaced"});
  EXPECT_EQ(r.s->ssim_level, 2);
  EXPECT_EQ(r.s->ssim_wanted, 1);
  EXPECT_EQ(r.s->interlaced, 1);
  r = scan({"-ssim", "0", "-interlaced", "2", "-ssim_file", "f"});
  EXPECT_EQ(r.s->ssim_level, 0);
  EXPECT_EQ(r.s->interlaced, 2);
  EXPECT_STREQ(r.s->ssim_file, "f");
  r = scan({"-w"});  // an option without its argument changes nothing
  EXPECT_TRUE(r.going_on);
  EXPECT_EQ(r.s->width, 0);
  r = scan({"-w", "  12abc", "-h", "x"});  // atoi semantics
  EXPECT_EQ(r.s->width, 12);
  EXPECT_EQ(r.s->height, 0);
  // 0x1f is read as hexadecimal, 16 + 15 = 31; -cq is kept in hundredths, so 2.5 becomes 250; a
  // number beyond the range of int stops at its largest value.
  r = scan({"-debug", "0x1f", "-cq", "2.5", "-start", "99999999999"});
  EXPECT_EQ(r.s->debug, 31);
  EXPECT_EQ(r.s->cq, 250);
  EXPECT_EQ(r.s->start, 2147483647);
}

TEST(PressOptions, FrameRateAndPixelAspect) {
  struct Case {
    const char* text;
    float rate;
    int num, den;
  };
  // Decimals become a fraction in lowest terms: 23.976 is 23976/1000, and dividing both by 8 gives
  // 2997/125. Where no usable fraction results (abc, 0, -3, 1e30) it is 25/1, while the float
  // keeps what was parsed.
  const std::vector<Case> cases = {
      {"23.976", 23.976f, 2997, 125}, {"29.97", 29.97f, 2997, 100}, {"25", 25.f, 25, 1},
      {"25.", 25.f, 25, 1},           {"abc", 0.f, 25, 1},          {"-3", -3.f, 25, 1},
      {"0", 0.f, 25, 1},
      // too many decimals for an int: dropped until the numbers fit
      {"29.970000000000001", 29.97f, 2997, 100},
      {"1e30", 1e30f, 25, 1},
  };
  for (const Case& c : cases) {
    // Starting from 50 shows that bad text sets 25/1 itself and does not leave the earlier rate in
    // place.
    Scan r = scan({"-framerate", "50", "-framerate", c.text});
    EXPECT_FLOAT_EQ(r.s->framerate, c.rate) << c.text;
    EXPECT_EQ(r.s->fps_num, c.num) << c.text;
    EXPECT_EQ(r.s->fps_den, c.den) << c.text;
  }
  Scan r = scan({"-par", "16:12"});
  // A ratio sets par to 15 and is reduced, here by 4 to 4:3; a plain number is stored as par
  // directly.
  EXPECT_EQ(r.s->par, 15);
  EXPECT_EQ(r.s->par_width, 4);
  EXPECT_EQ(r.s->par_height, 3);
  r = scan({"-par", "3"});
  EXPECT_EQ(r.s->par, 3);
  r = scan({"-par", "0:0"});  // refused after scanning, never divided by
  EXPECT_EQ(r.s->par, 15);
  EXPECT_EQ(r.s->par_width, 0);
}

TEST(PressOptions, Zones) {
  // A slash separates zones. The q value is kept in hundredths, 3 * 100 = 300, and the zone of
  // unknown type x is dropped with a message.
  Scan r = scan({"-zones", "0,q,3/100,x,2"});
  EXPECT_NE(r.err.find("Bad zone type x\n"), std::string::npos) << r.err;
  ASSERT_EQ(r.s->zone_count, 1);
  EXPECT_EQ(r.s->zones[0].mode, 1);
  EXPECT_EQ(r.s->zones[0].value, 300);

  r = scan({"-zones", "0,w,1.0,K-20G"});
  ASSERT_EQ(r.s->zone_count, 1);
  const press_zone& z = r.s->zones[0];
  EXPECT_EQ(z.mode, 2);
  EXPECT_EQ(z.value, 100);
  EXPECT_EQ(z.key_frame, 1);
  EXPECT_EQ(z.greyscale, 1);
  EXPECT_EQ(z.bframe_threshold, -20);
  EXPECT_EQ(z.chroma_opt + z.cartoon, 0);

  // Texts are taken from the last to the first; sorting restores frame order.
  r = scan({"-zones", "0,w,1.0,KO/500,q,2.5", "-zq", "200", "4", "-zw", "300"});
  // The text gives frames 500 and 0, -zq adds frame 200, and -zw adds nothing because its second
  // argument is missing.
  ASSERT_EQ(r.s->zone_count, 3);
  EXPECT_EQ(r.s->zones[0].start_frame, 500);
  EXPECT_EQ(r.s->zones[1].chroma_opt, 1);
  settings_sort_zones(r.s.get());
  EXPECT_EQ(r.s->zones[0].start_frame, 0);
  EXPECT_EQ(r.s->zones[1].start_frame, 200);
  EXPECT_EQ(r.s->zones[1].value, 400);
  EXPECT_EQ(r.s->zones[2].value, 250);

  // Two of the three zones are dropped: x has no fields and 7,q has no value.
  r = scan({"-zones", "7,q/8,w,1,Z/x"});
  EXPECT_NE(r.err.find("Zone error, bad parameters x\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error in zone 8,w,1,Z option Z\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Zone error, bad parameters 7,q\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.s->zone_count, 1);  // the zone with the bad option is kept

  // A long zone text is read whole, never into a fixed buffer.
  const std::string long_zone = "5,q,3," + std::string(5000, 'k');
  r = scan({"-zones", long_zone.c_str()});
  ASSERT_EQ(r.s->zone_count, 1);
  EXPECT_EQ(r.s->zones[0].key_frame, 1);

  std::string many;
  for (int k = 0; k < 1030; ++k) {
    if (k) many += '/';
    many += std::to_string(k);
    many += ",q,2";
  }
  r = scan({"-zones", many.c_str(), "-zq", "1", "2"});
  // The text alone names 1030 zones and -zq one more; those beyond 1024 are ignored with a
  // warning.
  EXPECT_EQ(r.s->zone_count, 1024);
  EXPECT_NE(r.err.find("warning: too many zones; zone ignored\n"), std::string::npos);
  settings_add_frame0_zone(r.s.get(), 400);  // frame 0 is there already
  EXPECT_EQ(r.s->zone_count, 1024);
}

TEST(PressOptions, Frame0ZoneReplacesTheLastWhenFull) {
  Scan r = scan({"-zq", "10", "3", "-zq", "5", "2"});
  settings_sort_zones(r.s.get());
  // Sorted, the zones start at 5 and 10; the new one goes in front and moves them up, giving 0, 5,
  // 10.
  settings_add_frame0_zone(r.s.get(), 400);
  ASSERT_EQ(r.s->zone_count, 3);
  EXPECT_EQ(r.s->zones[0].start_frame, 0);
  EXPECT_EQ(r.s->zones[0].value, 400);
  EXPECT_EQ(r.s->zones[2].start_frame, 10);
}

TEST(PressOptions, UnknownOptionAndHelpEndTheProgram) {
  Scan r = scan({"-w", "8", "-nosuch"});
  EXPECT_EQ(r.going_on, 0);
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("Usage : quor-press [OPTIONS]\n\n"), std::string::npos);
  // -help ends the scan at once with status 0, so the unknown option behind it is never reached.
  r = scan({"-help", "-nosuch"});
  EXPECT_EQ(r.going_on, 0);
  EXPECT_EQ(r.status, 0);
  r = scan({"-W"});  // names are case-sensitive
  EXPECT_EQ(r.status, -1);
}

TEST(PressUserData, PackedLetterClearedOnlyWithinTheFrameAndOnlyIfPresent) {
  struct Case {
    std::string frame, expected;
  };
  // The explicit length is needed because the bytes contain zeros, at which a plain literal would
  // end.
  const std::string head = std::string("\0\0\1\xb0\x01\0\0\1\xb2", 9);
  const std::vector<Case> cases = {
      {head + "DivX503b1393p" + std::string("\0\0\1\xb2", 4), head + "DivX503b1393" + std::string("\0\0\0\1\xb2", 5)},
      {head + "DivX503b1393" + std::string("\0\0\1", 3), head + "DivX503b1393" + std::string("\0\0\1", 3)},
      // no zero byte after the text within the frame: nothing is changed
      {head + "DivX503b1393p", head + "DivX503b1393p"},
      {std::string("DivXp\0", 6), std::string("DivXp\0", 6)},  // before byte 4
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string f = c.frame;
    // The edit is made in place and keeps the length: in the first case the p becomes a zero byte,
    // so the expected text has one letter less and one zero more.
    press_unpack_userdata(reinterpret_cast<uint8_t*>(f.data()), int(f.size()));
    EXPECT_EQ(f, c.expected);
  }
}

}  // namespace
