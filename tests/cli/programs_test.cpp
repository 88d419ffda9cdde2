// The programs as a command-line user meets them: versions and help, pipes with the peer on both
// ends, progress on a terminal and in a log, and the containers and colour metadata read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "encoder/encoder_test_util.h"
#include "program_fixture.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using program_test::Outcome;

constexpr int W = 48, H = 32, N = 12;

class Programs : public program_test::Program {
 protected:
  void SetUp() override {
    open("quor-press", "quor_programs_", true);
    if (IsSkipped()) return;
    write("in.yuv", enc_test::raw_pictures(W, H, N));
  }
  // A built program as a command (through the emulator in a cross build).
  static std::string bin(const char* name) { return quor_test::program_command(fs::path(QUOR_BINARY_DIR) / name); }
  // Runs a shell command line in the test's folder; its output goes to out.txt and err.txt.
  Outcome sh(const std::string& cmd) const {
    const std::string full = "cd " + dir_.string() + " && (" + cmd + ") > out.txt 2> err.txt";
    const int raw = std::system(full.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "out.txt"), slurp(dir_ / "err.txt")};
  }
  std::string press() const { return bin("quor-press") + " -i in.yuv -w 48 -h 32 -csp i420"; }
  static std::string peer() { return (quor_test::shared_dir() / "tools" / "ffmpeg").string(); }
  static bool have(const char* tool) {
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
  }
};

TEST_F(Programs, VersionAndHelpSucceedOnEveryProgram) {
  struct Case {
    const char* program;
    const char* args;
    const char* first_line;  // regular expression of the first line on standard output
  } cases[] = {
      {"quor-press", "--version", "quor-press [0-9]+\\.[0-9]+\\.[0-9]+ \\(library quor-[0-9.]+\\)"},
      {"quor-decode", "--version", "quor-decode [0-9]+\\.[0-9]+\\.[0-9]+ \\(library quor-[0-9.]+\\)"},
      {"quor-press", "--help", "quor-press built at .*"},
      {"quor-decode", "--help", "usage: quor-decode .*"},
      {"quor-decode", "-h", "usage: quor-decode .*"},
      {"quor-farm", "--help", "usage: quor-farm .*"},
      {"quor-farm", "--version", "quor-farm [0-9]+\\.[0-9]+\\.[0-9]+ \\(library quor-[0-9.]+\\)"},
  };
  // In a cross build quor-farm (a script) is given a quor-press that runs through the emulator.
  std::string farm_press;
  if (!quor_test::program_emulator().empty()) {
    write("press-emulated", "#!/bin/sh\nexec " + bin("quor-press") + " \"$@\"\n");
    fs::permissions(path("press-emulated"), fs::perms::owner_all);
    farm_press = " --press " + path("press-emulated");
  }
  for (const Case& c : cases) {
    const std::string extra = std::string(c.program) == "quor-farm" ? farm_press : "";
    const Outcome r = sh(bin(c.program) + extra + " " + c.args);
    EXPECT_EQ(r.status, 0) << c.program << " " << c.args << "\n" << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex(c.first_line))) << c.program << " " << c.args << ": " << first;
    if (std::string(c.args) == "--version") {
      EXPECT_NE(r.out.find("processor variants in use:"), std::string::npos) << c.program << "\n" << r.out;
    }
  }
  // quor-press: --help is -help's text (on standard output instead of error) and the further options.
  const Outcome old = sh(bin("quor-press") + " -help");
  const Outcome now = sh(bin("quor-press") + " --help");
  EXPECT_EQ(old.status, 0);
  const std::string help = old.err.substr(old.err.find('\n'));
  ASSERT_GE(now.out.size(), help.size());
  EXPECT_EQ(now.out.substr(now.out.find('\n'), help.size()), help);
  const std::string further = now.out.substr(now.out.find('\n') + help.size());
  for (const char* option : {"Further options:", " -i -", " -o -", " -avi ", " -mkv ", " -type 3", " -progress",
                             " -colormatrix", " -range", " -colorprim", " -transfer", " -videoformat", " --version"})
    EXPECT_NE(further.find(option), std::string::npos) << option;
}

TEST_F(Programs, StreamThroughPipesWithThePeerOnBothEnds) {
  QUOR_REQUIRE_SHARED();
  const std::string to_y4m = peer() + " -loglevel error -f rawvideo -pix_fmt yuv420p -s 48x32 -r 25 -i in.yuv -f yuv4mpegpipe -";
  Outcome r = sh(to_y4m + " | " + bin("quor-press") + " -i - -o - -max_bframes 2 | " + peer() +
                 " -loglevel error -i - -f rawvideo -pix_fmt yuv420p back.yuv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir_ / "back.yuv"), size_t(W) * H * 3 / 2 * N);
  // Every line of text went to standard error: the totals and the banner are there.
  r = sh(to_y4m + " | " + bin("quor-press") + " -i - -o - -stats > piped.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("quor-press - raw mpeg4 bitstream encoder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Tot: enctime(ms)"), std::string::npos) << r.err;
  const std::string piped = slurp(dir_ / "piped.m4v");
  ASSERT_GE(piped.size(), 4u);
  EXPECT_EQ(piped.substr(0, 4), std::string("\0\0\x01\xB0", 4));
  // The same stream as from the file, and quor-decode reads it from a pipe.
  ASSERT_EQ(sh(press() + " -stats -o file.m4v").status, 0);
  EXPECT_EQ(piped, slurp(dir_ / "file.m4v"));
  r = sh("cat piped.m4v | " + bin("quor-decode") + " --strict - - > decoded.yuv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(dir_ / "decoded.yuv"), size_t(W) * H * 3 / 2 * N);
}

TEST_F(Programs, ContainersOnStandardOutput) {
  // AVI needs a file that can be rewound: refused before anything is encoded.
  Outcome r = sh(press() + " -avi - > avi.out");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("-avi - is refused"), std::string::npos) << r.err;
  EXPECT_EQ(fs::file_size(dir_ / "avi.out"), 0u);
  // Matroska streams: a live segment that the readers take whole.
  r = sh(press() + " -par 2 -mkv - | cat > live.mkv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh(bin("quor-decode") + " --strict --md5 live.mkv").status, 0);
  if (have("mkvinfo")) {
    r = sh("mkvinfo live.mkv");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Segment: size unknown"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Display width: 52"), std::string::npos) << r.out;  // 48 * 12 / 11
  }
  if (quor_test::have_shared()) {
    r = sh(peer() + " -hide_banner -i live.mkv -f null -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("frame=   12"), std::string::npos) << r.err;
  }
}

TEST_F(Programs, MatroskaDisplaySizeInPixels) {
  struct Case {
    const char* par;
    const char* width;  // display width; the height stays the picture's
  } cases[] = {{"2", "52"}, {"4", "70"}, {"3", "44"}, {"2:1", "96"}};
  for (const Case& c : cases) {
    ASSERT_EQ(sh(press() + " -par " + c.par + " -mkv out.mkv").status, 0);
    if (have("mkvinfo")) {
      const Outcome r = sh("mkvinfo out.mkv");
      EXPECT_NE(r.out.find(std::string("Display width: ") + c.width + "\n"), std::string::npos) << c.par << r.out;
      EXPECT_NE(r.out.find("Display height: 32\n"), std::string::npos) << c.par << r.out;
    }
    if (quor_test::have_shared()) {
      const Outcome r = sh(peer() + " -hide_banner -i out.mkv");
      EXPECT_TRUE(std::regex_search(r.err, std::regex("48x32 \\[SAR [0-9]+:[0-9]+ DAR [0-9]+:[0-9]+\\]"))) << r.err;
    }
  }
}

TEST_F(Programs, StrictPassesOnOwnOutputInEveryContainer) {
  for (const char* tools : {"-max_bframes 2", "-max_bframes 2 -nopacked", "-max_bframes 0", "-max_bframes 1 -qpel"}) {
    ASSERT_EQ(sh(press() + " " + tools + " -o out.m4v -avi out.avi -mkv out.mkv").status, 0) << tools;
    for (const char* file : {"out.m4v", "out.avi", "out.mkv"}) {
      const Outcome r = sh(bin("quor-decode") + " --strict --md5 " + file);
      EXPECT_EQ(r.status, 0) << tools << " " << file << "\n" << r.err;
      EXPECT_EQ(r.err.find("missing"), std::string::npos) << tools << " " << file << "\n" << r.err;
    }
  }
}

TEST_F(Programs, ProgressOnATerminalAndInALog) {
  // In a log: plain lines at the interval and a last one.
  Outcome r = sh(press() + " -max_bframes 0 -progress 5 -o out.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n      1 frames encoded[^\n]*remaining [0-9:]+\n      6 frames encoded"
                                                  "[^\n]*\n     11 frames encoded[^\n]*\n     12 frames encoded[^\n]*"
                                                  "elapsed [0-9]+:[0-9]{2}:[0-9]{2}\n")))
      << r.err;
  if (!have("script")) GTEST_SKIP() << "script (util-linux) not installed: no terminal to test with";
  // On a terminal: one line rewritten in place, ended once after the run.
  r = sh("script -qec '" + press() + " -max_bframes 0 -progress 5 -o out.m4v 1>/dev/null' /dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  const size_t first = r.out.find("      1 frames encoded");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out[first - 1], '\r') << r.out;
  const std::string rest = r.out.substr(first);
  EXPECT_TRUE(std::regex_search(rest, std::regex("^      1 frames encoded[^\r\n]*\r      6 frames encoded[^\r\n]*\r     11 "
                                                 "frames encoded[^\r\n]*\r     12 frames encoded[^\r\n]*\r?\n")))
      << rest;
}

TEST_F(Programs, RateOfAStreamWithoutFixedRateFromItsPictureTimes) {
  QUOR_REQUIRE_SHARED();
  // The peer writes no fixed VOP rate.
  ASSERT_EQ(sh(peer() + " -loglevel error -f rawvideo -pix_fmt yuv420p -s 48x32 -r 30000/1001 -i in.yuv -threads 1 "
                        "-c:v mpeg4 -bf 2 -qscale:v 4 -f m4v peer.m4v")
                .status,
            0);
  Outcome r = sh(bin("quor-decode") + " --strict peer.m4v out.y4m");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string y4m = slurp(dir_ / "out.y4m");
  EXPECT_EQ(y4m.substr(0, y4m.find('\n')), "YUV4MPEG2 W48 H32 F30000:1001 Ip A1:1 C420jpeg");
  EXPECT_EQ(y4m.size(), y4m.find('\n') + 1 + N * (6 + size_t(W) * H * 3 / 2));
  r = sh(peer() + " -hide_banner -i out.y4m");
  EXPECT_NE(r.err.find("29.97 fps"), std::string::npos) << r.err;
  // --fps still decides; raw output is as before.
  ASSERT_EQ(sh(bin("quor-decode") + " --fps 24 peer.m4v out.y4m").status, 0);
  y4m = slurp(dir_ / "out.y4m");
  EXPECT_EQ(y4m.substr(0, y4m.find('\n')), "YUV4MPEG2 W48 H32 F24:1 Ip A1:1 C420jpeg");
}

TEST_F(Programs, ColourMetadataWrittenAndReadBack) {
  Outcome r = sh(press() + " -colormatrix bt709 -colorprim bt709 -transfer bt709 -range full -o out.m4v -mkv out.mkv");
  ASSERT_EQ(r.status, 0) << r.err;
  if (have("mkvinfo")) {  // the container says it too
    r = sh("mkvinfo out.mkv");
    for (const char* line : {"Color matrix coefficients: 1\n", "Color range: 2\n", "Color transfer: 1\n",
                             "Color primaries: 1\n"})
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  r = sh(bin("quor-decode") + " -v out.m4v out.y4m");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("signal unspecified, full range, primaries 1, transfer 1, matrix 1\n"), std::string::npos)
      << r.err;
  const std::string y4m = slurp(dir_ / "out.y4m");
  EXPECT_EQ(y4m.substr(0, y4m.find('\n')), "YUV4MPEG2 W48 H32 F25:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL");
  // A y4m input's range tag is carried over; an unknown name is refused.
  r = sh(bin("quor-press") + " -i out.y4m -colormatrix bt601 -o again.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  r = sh(bin("quor-decode") + " -v again.m4v --md5");
  EXPECT_NE(r.err.find("signal unspecified, full range, primaries 2, transfer 2, matrix 6\n"), std::string::npos)
      << r.err;
  r = sh(press() + " -colormatrix bt999 -o x.m4v");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("-colormatrix bt999 is not known"), std::string::npos) << r.err;
  // Without these options the stream says nothing of its colour.
  ASSERT_EQ(sh(press() + " -o plain.m4v -mkv plain.mkv").status, 0);
  if (have("mkvinfo")) {
    EXPECT_EQ(sh("mkvinfo plain.mkv").out.find("Color"), std::string::npos);
  }
  r = sh(bin("quor-decode") + " -v plain.m4v --md5");
  EXPECT_EQ(r.err.find("signal"), std::string::npos) << r.err;
  if (quor_test::have_shared()) {
    r = sh(peer() + " -hide_banner -i out.m4v");
    EXPECT_NE(r.err.find("yuv420p(pc, bt709)"), std::string::npos) << r.err;
    r = sh(peer() + " -hide_banner -i again.m4v");
    EXPECT_NE(r.err.find("yuv420p(pc, smpte170m"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// The option names a help text lists: on each line that starts with an option, the words
// starting with "-" before the first gap of two spaces (or the colon) that ends the option column.
std::set<std::string> listed_options(const std::string& help) {
  std::set<std::string> names;
  const std::regex option("(^|[ ,])(--?[a-z][a-z0-9_-]*)");
  size_t at = 0;
  while (at < help.size()) {
    const size_t end = std::min(help.find('\n', at), help.size());
    const std::string line = help.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] != '-') continue;
    const std::string column = line.substr(first, std::min(line.find("  ", first), line.find(':', first)) - first);
    for (std::sregex_iterator m(column.begin(), column.end(), option), e; m != e; ++m) names.insert((*m)[2]);
  }
  return names;
}

TEST_F(Programs, ManualPagesNameEveryOptionOfTheHelp) {
  const fs::path pages = fs::path(QUOR_SOURCE_DIR) / "man";
  for (const char* program : {"quor-press", "quor-decode", "quor-farm"}) {
    const std::string source = slurp(pages / (std::string(program) + ".1"));
    ASSERT_FALSE(source.empty()) << program;
    const std::string page = std::regex_replace(source, std::regex("\\\\-"), "-");
    const Outcome r = sh(bin(program) + " --help");
    ASSERT_EQ(r.status, 0) << program;
    const std::set<std::string> names = listed_options(r.out);
    EXPECT_GT(names.size(), 8u) << program;
    for (const std::string& name : names)
      EXPECT_TRUE(std::regex_search(page, std::regex("(^|[^a-z0-9_-])" + name + "([^a-z0-9_-]|$)")))
          << program << ": " << name << " is not in its manual page";
  }
}

// yuv_compare -s: luma SSIM of 8x8 windows. One 8x8 frame of chroma 128 each, so one window:
// a brightness shift leaves the luminance term alone to judge, a lost texture the contrast term.
TEST_F(Programs, YuvCompareSsimOfKnownWindows) {
  auto frame = [](auto luma) {
    std::string f(8 * 8 * 3 / 2, char(128));
    for (int i = 0; i < 64; ++i) f[size_t(i)] = char(luma(i));
    return f;
  };
  write("flat100.yuv", frame([](int) { return 100; }));
  write("flat110.yuv", frame([](int) { return 110; }));
  write("checker.yuv", frame([](int i) { return ((i ^ (i >> 3)) & 1) ? 110 : 90; }));
  struct Case {
    const char* a;
    const char* b;
    double ssim;
  } cases[] = {
      {"flat100.yuv", "flat100.yuv", 1.0},
      // (2 100 110 + C1) / (100^2 + 110^2 + C1), C1 = (0.01 255)^2
      {"flat100.yuv", "flat110.yuv", 22006.5025 / 22106.5025},
      // equal means; C2 / (64 100 / 63 + C2), C2 = (0.03 255)^2, the variance unbiased
      {"checker.yuv", "flat100.yuv", 58.5225 / (6400.0 / 63 + 58.5225)},
  };
  for (const Case& c : cases) {
    const Outcome o = sh(bin("yuv_compare") + " -w 8 -h 8 -s " + c.a + " " + c.b);
    ASSERT_EQ(o.status, 0) << c.a << " " << c.b << ": " << o.err;
    EXPECT_NE(o.out.find("psnr y "), std::string::npos) << o.out;  // the PSNR line stays
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.out, m, std::regex("ssim y ([0-9.]+) \\(([0-9.]+) dB, min y ([0-9.]+)\\)")))
        << o.out;
    EXPECT_NEAR(std::stod(m[1]), c.ssim, 2e-6) << c.a << " " << c.b;
    EXPECT_NEAR(std::stod(m[3]), c.ssim, 2e-6) << c.a << " " << c.b;
    if (c.ssim < 1) {
      EXPECT_NEAR(std::stod(m[2]), -10 * std::log10(1 - c.ssim), 2e-3) << c.a << " " << c.b;
    }
  }
  // Without -s the output is as before: no SSIM line.
  const Outcome plain = sh(bin("yuv_compare") + " -w 8 -h 8 flat100.yuv flat110.yuv");
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.find("ssim"), std::string::npos) << plain.out;
}

}  // namespace
