// quor-press as a program: its help text, banner and library lines, per-frame and final lines,
// the edge cases of its loop, the inputs giving the same stream, and every refusal ending with its
// message and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "cli/press_fixture.h"
#include "test_paths.h"

namespace {

using press_test::Outcome;
using press_test::Press;
using press_test::kRefused;
namespace fs = std::filesystem;

// Expected standard error of the help screen after its build line. HelpTextByteForByte compares it
// as one string, so tabs, double spaces and spelling in the program's text must match exactly, and
// a change to either side needs the same change in the other.
const char kHelp[] =
    "Usage : quor-press [OPTIONS]\n\n"
    "Input options:\n"
    " -i      string : input filename (stdin)\n"
    " -type   integer: input data type (yuv=0, pgm=1, avi/avs=2)\n"
    " -w      integer: frame width ([1.2048])\n"
    " -h      integer: frame height ([1.2048])\n"
    " -csp    string : colorspace of raw input file i420, yv12 (default)\n"
    " -frames integer: number of frames to encode\n"
    "Output options:\n"
    " -dump      : save decoder output\n"
    " -save      : save an Elementary Stream file per frame\n"
    " -o string  : save an Elementary Stream for the complete sequence\n"
    "BFrames options:\n"
    " -max_bframes   integer: max bframes (2)\n"
    " -bquant_ratio  integer: bframe quantizer ratio (150)\n"
    " -bquant_offset integer: bframe quantizer offset (100)\n"
    "Rate control options:\n"
    " -framerate float               : target framerate (auto)\n"
    " -bitrate   [integer]           : target bitrate in kbps (700)\n"
    " -size      integer\t\t\t : target size in kilobytes\n"
    " -single                        : single pass mode (default)\n"
    " -cq        float               : single pass constant quantizer\n"
    " -pass1     [filename]          : twopass mode (first pass)\n"
    " -full1pass                     : perform full first pass\n"
    " -pass2     [filename]          : twopass mode (2nd pass)\n"
    " -zq starting_frame float       : bitrate zone; quant\n"
    " -zw starting_frame float       : bitrate zone; weight\n"
    " -max_key_interval integer      : maximum keyframe interval (300)\n"
    "Single Pass options:\n"
    "-reaction   integer             : reaction delay factor (16)\n"
    "-averaging  integer             : averaging period (100)\n"
    "-smoother   integer             : smoothing buffer (100)\n"
    "Second Pass options:\n"
    "-kboost     integer             : I frame boost (10)\n"
    "-kthresh    integer             : I frame reduction threshold (1)\n"
    "-kreduction integer             : I frame reduction amount (20)\n"
    "-ostrength  integer             : overflow control strength (5)\n"
    "-oimprove   integer             : max overflow improvement (5)\n"
    "-odegrade   integer             : max overflow degradation (5)\n"
    "-chigh      integer             : high bitrate scenes degradation (0)\n"
    "-clow       integer             : low bitrate scenes improvement (0)\n"
    "-overhead   integer             : container frame overhead (0)\n"
    "-vbvsize    integer             : use vbv buffer size\n"
    "-vbvmax     integer             : vbv max bitrate\n"
    "-vbvpeak    integer             : vbv peak bitrate over 1 second\n"
    "Other options\n"
    " -noasm                         : do not use assembly optmized code\n"
    " -turbo                         : use turbo presets for higher encoding speed\n"
    " -quality integer               : quality ([0..6]) (6)\n"
    " -vhqmode integer               : level of R-D optimizations ([0..4]) (1)\n"
    " -bvhq                          : use R-D optimizations for B-frames (default; off: -nobvhq)\n"
    " -metric integer                : distortion metric for R-D opt (PSNR:0, PSNRHVSM: 1)\n"
    " -qpel                          : use quarter pixel ME (default; off: -noqpel)\n"
    " -gmc                           : use global motion compensation\n"
    " -qtype   integer               : quantization type (H263:0, MPEG4:1) (0)\n"
    " -qmatrix filename              : use custom MPEG4 quantization matrix\n"
    " -interlaced [integer]          : interlaced encoding (BFF:1, TFF:2) (1)\n"
    " -nopacked                      : Disable packed mode\n"
    " -noclosed_gop                  : Disable closed GOP mode\n"
    " -masking [integer]             : HVS masking mode (None:0, Lumi:1, Variance:2) (0)\n"
    " -stats                         : print stats about encoded frames\n"
    " -ssim [integer]                : prints ssim for every frame (accurate: 0 fast: 4) (2)\n"
    " -ssim_file filename            : outputs the ssim stats into a file\n"
    " -psnrhvsm                      : prints PSNRHVSM metric for every frame\n"
    " -debug                         : activates quorlib internal debugging output\n"
    " -vop_debug                     : print some info directly into encoded frames\n"
    " -nochromame                    : Disable chroma motion estimation\n"
    " -notrellis                     : Disable trellis quantization\n"
    " -imin    integer               : Minimum I Quantizer (1..31) (2)\n"
    " -imax    integer               : Maximum I quantizer (1..31) (31)\n"
    " -bmin    integer               : Minimum B Quantizer (1..31) (2)\n"
    " -bmax    integer               : Maximum B quantizer (1..31) (31)\n"
    " -pmin    integer               : Minimum P Quantizer (1..31) (2)\n"
    " -pmax    integer               : Maximum P quantizer (1..31) (31)\n"
    " -drop    integer               : Frame Drop Ratio (0..100) (0)\n"
    " -start   integer               : Starting frame number\n"
    " -threads integer               : Number of threads\n"
    " -slices  integer               : Number of slices\n"
    " -progress [integer]            : Show progress updates every n frames (10)\n"
    " -par     integer[:integer]     : Set Pixel Aspect Ratio.\n"
    "                                  1 = 1:1\n"
    "                                  2 = 12:11 (4:3 PAL)\n"
    "                                  3 = 10:11 (4:3 NTSC)\n"
    "                                  4 = 16:11 (16:9 PAL)\n"
    "                                  5 = 40:33 (16:9 NTSC)\n"
    "                              other = custom (width:height)\n"
    " -help                          : prints this help message\n"
    "NB: You can define 1024 zones repeating the -z[qw] option as needed.\n";

// Standard output starts with this, including the space before the two line ends. For a run that
// fails before coding a frame, InputsWithoutAFrameFail expects it to be the whole of standard
// output.
const char kBanner[] = "quor-press - raw mpeg4 bitstream encoder \n\n";

// The help appears both on request and after an unknown option, with the same text on the same
// streams. The exit status alone tells the two apart: 0 for -help, kRefused for -bogus.
TEST_F(Press, HelpTextByteForByte) {
  for (const char* args : {"-help", "-w 16 -bogus"}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, std::string(args) == "-help" ? 0 : kRefused) << args;
    EXPECT_EQ(r.out, kBanner);
    // Matches the compiler's time and date form, hh:mm:ss and Mmm dd yyyy. A day below ten is
    // padded with a space, so "Mar  5 2024" must pass as well as "Mar 15 2024"; hence the [ 0-9]
    // before the last digit of the day.
    const std::regex built("quor-press built at \\d\\d:\\d\\d:\\d\\d on [A-Z][a-z][a-z] [ 0-9]\\d \\d{4}\n");
    // The build line varies from build to build, so it is split off and the rest compared
    // literally. If there is no line end at all, npos + 1 wraps to 0, the first line is empty and
    // the regex check fails without an out-of-range substr.
    const size_t first_line = r.err.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(r.err.substr(0, first_line), built)) << r.err.substr(0, first_line);
    EXPECT_EQ(r.err.substr(first_line), kHelp);
  }
}

// Lines of text with the timing figures (time=, enctime, fps) replaced by #.
std::string mask_times(const std::string& text) {
  // This pattern leaves the enctime figures alone, because "(ms) " stands between "time" and "="
  // there; they need the next replacement. The padding spaces go with the number, so "time= 12.5"
  // and "time=  3.1" both become "time=#".
  std::string t = std::regex_replace(text, std::regex("time= *[0-9.]+"), "time=#");
  t = std::regex_replace(t, std::regex("enctime\\(ms\\) = *-?[0-9.]+"), "enctime(ms) =#");
  return std::regex_replace(t, std::regex("fps = *-?[0-9.]+"), "fps =#");
}

TEST_F(Press, LibraryLinesPerFrameLinesAndTotals) {
  write("in.yuv", pictures(64, 48, 4));
  const Outcome r = run("-i in.yuv -w 64 -h 48 -csp i420 -max_bframes 0 -stats -save -o out.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // The CPU flag group may repeat zero times, so a machine on which nothing is detected still
  // passes. Versions and counts are matched by shape only, since they depend on the build and the
  // host.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^quorlib build version: quor-[0-9.]+\n"
                                                  "Bitstream version: [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                  "Detected CPU flags: ([A-Z0-9]+ )*\n"
                                                  "Detected [0-9]+ cpus, using [0-9]+ threads.\n")))
      << r.err;
  // The lengths come from the per-frame files, which together are the stream.
  std::string stream, expected = kBanner;
  // Sum of the four file sizes. The totals block below is computed from it, so the expected text
  // holds whatever sizes the encoder produces.
  int total = 0;
  for (int k = 0; k < 4; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%05d.m4v", k);
    const std::string bytes = slurp(dir_ / name);
    // More than 8 bytes is a precondition of the last check in this test: shorter frames could be
    // counted in an "N frames" line, which must be absent. An assert stops here, since the
    // expected lines below would be pointless without the file.
    ASSERT_GT(bytes.size(), 8u) << name;
    stream += bytes;
    total += int(bytes.size());
    char line[200];
    // The file size appears twice because both length fields must agree when each output is a
    // single picture. The first frame has key=2 and type I, the others key=0 and type P; the
    // quantizer is 4 because no rate option is given.
    std::snprintf(line, sizeof line, "%5d: key=%d, time=#, len= %7d | type=%s, quant=  4, len= %7d, psnr y = ", k,
                  k ? 0 : 2, int(bytes.size()), k ? "P" : "I", int(bytes.size()));
    expected += line;
    expected += "##, psnr u = ##, psnr v = ##\n";
  }
  // The frame files joined in number order must equal the -o file byte for byte, so -save and -o
  // may not differ in headers or drop anything.
  EXPECT_EQ(slurp(dir_ / "out.m4v"), stream);
  // Masks only values with exactly two digits before the point. A PSNR of 9.50 or 100.00 stays
  // unmasked and fails the comparison, so the mask also bounds the quality between 10 and 99.99.
  std::string out = std::regex_replace(mask_times(r.out), std::regex("psnr ([yuv]) = [0-9]{2}\\.[0-9]{2}"),
                                       "psnr $1 = ##");
  char totals[400];
  std::snprintf(totals, sizeof totals,
                "\nTot: enctime(ms) =#,               length(bytes) = %7d\n"
                "Avg: enctime(ms) =#, fps =#, length(bytes) = %7d, psnr y = ##, psnr u = ##, psnr v = ##\n"
                "I frames:      1 frames, size = %7d/%7d, quants =  4 / 4.00 /  4\n"
                "P frames:      3 frames, size = %7d/%7d, quants =  4 / 4.00 /  4\n",
                total, total / 4, int(slurp(dir_ / "frame00000.m4v").size()),
                int(slurp(dir_ / "frame00000.m4v").size()), (total - int(slurp(dir_ / "frame00000.m4v").size())) / 3,
                total - int(slurp(dir_ / "frame00000.m4v").size()));
  expected += totals;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(r.out.find("N frames"), std::string::npos);  // every frame is larger than 8 bytes
}

// Frame numbers count from 0 and refer to positions in the input file, both in the printed lines
// and in the names of the saved files. The three parts check this for a cut-off file, a start
// frame, and a start frame together with a limit.
TEST_F(Press, PartialFrameStartFrameAndLimit) {
  const std::string five = pictures(32, 32, 5), ten = pictures(32, 32, 10);
  // A 32x32 frame takes 1536 bytes. The product is evaluated from left to right, 1536 * 5 / 2 =
  // 3840, which is two and a half frames; writing the factor as (5 / 2) would give two whole
  // frames and test nothing.
  write("two_and_half.yuv", five.substr(0, 32 * 32 * 3 / 2 * 5 / 2));
  Outcome r = run("-i two_and_half.yuv -w 32 -h 32 -csp i420 -max_bframes 0");
  ASSERT_EQ(r.status, 0) << r.err;
  // Frames 0 and 1 are coded and the half frame is dropped without failing the run, unlike an
  // input that holds no whole frame at all.
  EXPECT_NE(r.out.find("    1: key=0"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("    2: key"), std::string::npos) << r.out;

  // Start 3: the first frame read is the file's fourth, lines and files count from 3.
  write("ten.yuv", ten);
  // Skips three frames, 3 * 1536 = 4608 bytes, to give an input that begins where -start 3 begins
  // in ten.yuv.
  write("from3.yuv", ten.substr(32 * 32 * 3 / 2 * 3));
  r = run("-i ten.yuv -w 32 -h 32 -csp i420 -max_bframes 0 -start 3 -save -o s3.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("    2: key"), std::string::npos);
  EXPECT_NE(r.out.find("    3: key=2"), std::string::npos) << r.out;
  // Ten frames end at number 9, so seven are coded from start 3. The checks on files 2 and 10
  // below pin both ends of that range.
  EXPECT_NE(r.out.find("    9: key=0"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "frame00003.m4v"));
  EXPECT_TRUE(fs::exists(dir_ / "frame00009.m4v"));
  EXPECT_FALSE(fs::exists(dir_ / "frame00002.m4v"));
  EXPECT_FALSE(fs::exists(dir_ / "frame00010.m4v"));
  r = run("-i from3.yuv -w 32 -h 32 -csp i420 -max_bframes 0 -o plain.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // The start number affects names and lines but not the coded data: skipping three frames must
  // give the same bytes as a file that lacks them.
  EXPECT_EQ(slurp(dir_ / "s3.m4v"), slurp(dir_ / "plain.m4v"));

  // Limit 10 and start 3: frames 3 to 9, progress against 7.
  write("twenty.yuv", pictures(32, 32, 20));
  // The limit is a position in the input and not a count, so start 3 with limit 10 leaves 7
  // frames. With an interval of 2, lines come after frames 1, 3, 5 and so on; 1 of 7 prints as 14%
  // and 5 of 7 as 71%.
  r = run("-i twenty.yuv -w 32 -h 32 -csp i420 -max_bframes 0 -frames 10 -start 3 -progress 2");
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard error is no terminal here: plain lines, the remaining time known from the limit.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)      1 frames\\( 14%\\) encoded, .*, elapsed [0-9]+:[0-9]{2}:[0-9]{2}"
                                                  ", remaining [0-9]+:[0-9]{2}:[0-9]{2}\n")))
      << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n      5 frames\\( 71%\\) encoded, [^\n]*\n"))) << r.err;
  // A carriage return would mean that the line is redrawn in place, which suits a terminal but
  // would garble a log file.
  EXPECT_EQ(r.err.find("\r"), std::string::npos) << r.err;
  // The last line, after the run, counts every frame.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n      7 frames\\(100%\\) encoded, [^\n]*, elapsed [0-9:]+\n$")))
      << r.err;
  EXPECT_EQ(r.out.find(": key="), std::string::npos);  // progress replaces the per-frame lines
  EXPECT_NE(r.out.find("P frames:      6 frames"), std::string::npos) << r.out;
}

TEST_F(Press, ProgressEveryTenAndNeverWithOne) {
  // With 22 frames and an interval of 10, lines are due where the count modulo 10 is 1, that is at
  // 1, 11 and 21. The closing line then gives 22.
  write("in.yuv", pictures(16, 16, 22));
  Outcome r = run("-i in.yuv -w 16 -h 16 -max_bframes 0 -progress 10");
  ASSERT_EQ(r.status, 0) << r.err;
  // A raw file tells how many frames are left without a frame limit.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n      1 frames encoded, +[0-9.a-z]+ fps, Average Bitrate = +[0-9]+kbps"
                                                  ", elapsed [0-9:]+, remaining [0-9:]+\n"
                                                  "     11 frames encoded, [^\n]*\n     21 frames encoded, [^\n]*\n"
                                                  "     22 frames encoded, [^\n]*, elapsed [0-9:]+\n$")))
      << r.err;
  // The count is right-aligned in seven columns, so six spaces before the 2 pick out the count 2
  // itself; the lines for 22 have one space fewer and cannot match.
  EXPECT_EQ(r.err.find("      2 frames"), std::string::npos);
  r = run("-i in.yuv -w 16 -h 16 -max_bframes 0 -progress 1");
  ASSERT_EQ(r.status, 0) << r.err;
  // No line on the way (n mod 1 is never 1), only the last one.
  EXPECT_EQ(r.err.find("      1 frames encoded"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("     22 frames encoded"), std::string::npos) << r.err;
}

// An input without a frame is no success: the run fails, says so and leaves no output.
TEST_F(Press, InputsWithoutAFrameFail) {
  write("empty.yuv", "");
  // A 16x16 picture needs 384 bytes, so these 100 are not one frame. Such a remainder is ignored
  // after whole frames but here leaves nothing to encode.
  write("short.yuv", std::string(100, '\x40'));
  write("header.y4m", "YUV4MPEG2 W16 H16 F25:1\n");
  // Frames 0 and 1 exist, so -start 2 points just past the end: the file has pictures, yet none
  // that may be coded.
  write("two.yuv", pictures(16, 16, 2));
  // The input field is what the program gets as standard input. It matters in the last case, which
  // has no -i, and there the message must say stdin in place of a file name.
  const struct {
    std::string args, input, message;
  } cases[] = {
      {"-i empty.yuv -w 16 -h 16", "/dev/null", "no frame was read from empty.yuv; nothing was encoded\n"},
      {"-i short.yuv -w 16 -h 16", "/dev/null", "no frame was read from short.yuv; nothing was encoded\n"},
      {"-i header.y4m", "/dev/null", "no frame was read from header.y4m; nothing was encoded\n"},
      {"-i two.yuv -w 16 -h 16 -start 2", "/dev/null", "no frame was read from two.yuv at or after the start frame"},
      {"-w 16 -h 16", path("empty.yuv"), "no frame was read from stdin; nothing was encoded\n"},
  };
  for (const auto& c : cases) {
    // Clears what an earlier case might have left, so that the existence checks below speak about
    // this run. Removing a file that is not there is no error.
    fs::remove(dir_ / "out.m4v");
    const Outcome r = run(c.args + " -o out.m4v -avi out.avi -mkv out.mkv", c.input);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // Nothing but the banner: a totals block here would report averages over zero frames.
    EXPECT_EQ(r.out, std::string(kBanner)) << c.args;
    for (const char* name : {"out.m4v", "out.avi", "out.mkv"}) EXPECT_FALSE(fs::exists(dir_ / name)) << c.args << " " << name;
  }
}

// No output may be the same file as an input: refused, the input left as it was.
TEST_F(Press, OutputsNeverOverwriteAnInput) {
  const std::string raw = pictures(16, 16, 2);
  write("in.yuv", raw);
  // Neither link shares its name with in.yuv, yet both lead to the same file. A check that
  // compared only path strings would let these outputs overwrite the input.
  fs::create_hard_link(path("in.yuv"), path("hard.yuv"));
  fs::create_symlink(path("in.yuv"), path("soft.yuv"));
  // This stands in for an input of another kind: the -pass2 statistics are read, so they need the
  // same protection as the pictures.
  write("first.stats", "");
  const std::string in = "-i in.yuv -w 16 -h 16 ";
  // Between them the cases take each kind of output against the picture input, then an input that
  // has no name because it arrives on standard input, then the statistics file.
  const struct {
    std::string args, input, message;
  } cases[] = {
      {in + "-o in.yuv", "/dev/null", "-o in.yuv is the input in.yuv; refused\n"},
      {in + "-avi hard.yuv", "/dev/null", "-avi hard.yuv is the input in.yuv; refused\n"},
      {in + "-mkv soft.yuv", "/dev/null", "-mkv soft.yuv is the input in.yuv; refused\n"},
      {in + "-pass1 in.yuv", "/dev/null", "-pass1 in.yuv is the input in.yuv; refused\n"},
      {in + "-ssim 1 -ssim_file in.yuv", "/dev/null", "-ssim_file in.yuv is the input in.yuv; refused\n"},
      {"-w 16 -h 16 -o in.yuv", path("in.yuv"), "-o in.yuv is the input file (standard input); refused\n"},
      {in + "-pass2 first.stats -o first.stats", "/dev/null",
       "-o first.stats is the -pass2 statistics file first.stats; refused\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args, c.input);
    // The status does not tell the reasons apart; an empty statistics file, for one, is also
    // refused with kRefused. The message below proves that the clash was the cause.
    EXPECT_EQ(r.status, press_test::kRefused) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // Comparing the content also catches a run that opens the output, truncates it and refuses
    // afterwards.
    EXPECT_EQ(slurp(dir_ / "in.yuv"), raw) << c.args;
    EXPECT_TRUE(fs::exists(dir_ / "first.stats")) << c.args;
  }
}

// Every output that cannot be written or completed fails the run with a message naming it.
TEST_F(Press, LostOutputIsNamed) {
  write("in.yuv", pictures(16, 16, 3));
  const std::string in = "-i in.yuv -w 16 -h 16 ";
  // The output field names where standard output goes. Linux's /dev/full opens normally and fails
  // each write with "No space left on device", so these cases reach the write and close paths,
  // whereas the missing directory fails on opening.
  const struct {
    std::string args, output, message;
  } cases[] = {
      {in + "-o -", "/dev/full", "Error writing output file standard output: No space left on device\n"},
      {in + "-stats", "/dev/full", "cannot write the frame lines and totals to standard output"},
      {in + "-pass1 /dev/full", "", "the statistics file /dev/full may not be complete\n"},
      {in + "-pass1 " + path("no/dir/x.stats"), "", "Error opening output file " + path("no/dir/x.stats")},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args, "/dev/null", c.output);
    // Status 1 and not kRefused: the options are acceptable and the run fails on its outputs.
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
}

// Outputs are written under temporary names beside them and renamed when complete: a failed run
// and a signal leave no partial file under a final name, and no temporary file.
TEST_F(Press, NoPartialOutputs) {
  // Lists what the outputs left behind, sorted and with a space after each name, so an empty
  // string means nothing is there. Temporary names start with the final name, as in
  // out.m4v.part-123, and so are caught by the same "out." prefix.
  auto leftovers = [&]() {
    std::vector<std::string> found;
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    // Inputs such as in.yuv and frames.txt are left out.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("out.", 0) == 0) found.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a fixed string.
    std::sort(found.begin(), found.end());
    std::string names;
    for (const auto& n : found) names += n + " ";
    return names;
  };
  // All four kinds of file output at once, so that one of them left behind is enough to fail the
  // checks below.
  const std::string outs = " -o out.m4v -avi out.avi -mkv out.mkv -pass1 out.stats";
  // complete outputs get their names; a run that fails (here: the timecodes run out) leaves none
  write("in.yuv", pictures(16, 16, 2));
  EXPECT_EQ(run("-i in.yuv -w 16 -h 16" + outs).status, 0);
  EXPECT_EQ(leftovers(), "out.avi out.m4v out.mkv out.stats ");
  // The complete files of the successful run must go first, or they would be counted against the
  // failing run that follows.
  for (const char* name : {"out.m4v", "out.avi", "out.mkv", "out.stats"}) fs::remove(dir_ / name);
  // One timecode for two frames: the run gets past its first frame and fails at the second, when
  // its outputs are already in progress.
  write("frames.txt", "# timecode format v2\n0\n");
  EXPECT_EQ(run("-i in.yuv -w 16 -h 16 -timecode frames.txt" + outs).status, 1);
  EXPECT_EQ(leftovers(), "");

  // Standard input stays open while the signal comes: the run is in the middle of its frames.
  if (!quor_test::program_emulator().empty()) GTEST_SKIP() << "the signals go to the program itself, not an emulator";
  // Two frames are 768 bytes, small enough for the pipe to hold, so the parent's write below
  // returns even if the child has not started reading.
  const std::string two = pictures(16, 16, 2);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // The test keeps the write end open until the child has ended. The program therefore sees no
    // end of input and cannot finish normally and rename its outputs before the signal arrives.
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    // Started with fork and exec, and not through run(), because the test needs the process id
    // both to send the signal and to know the temporary name.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The output names passed below are relative, so the child must be in the test's directory
      // for leftovers() to see them.
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(feed[0], 0);
      // An inherited copy of the write end would keep the pipe open from inside the child itself.
      close(feed[1]);
      dup2(null, 1);
      dup2(null, 2);
      // An ignored signal stays ignored across exec. If the tests were started with SIGINT
      // ignored, as shells do for some background jobs, the program could inherit that and outlive
      // the signal.
      signal(SIGINT, SIG_DFL);
      execl(program_.c_str(), program_.c_str(), "-w", "16", "-h", "16", "-o", "out.m4v", "-avi", "out.avi", "-mkv",
            "out.mkv", "-pass1", "out.stats", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit ends the child at once, without running the test
      // program's own exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    close(feed[0]);
    EXPECT_EQ(::write(feed[1], two.data(), two.size()), ssize_t(two.size()));
    bool part = false;
    // Waits up to 500 * 10 ms = 5 seconds for the temporary file, whose name ends in the process
    // id; exec keeps the id that fork returned. Signalling earlier could hit the program before it
    // has anything to clean up, and the test would prove nothing.
    for (int i = 0; i < 500 && !part; ++i) {
      part = fs::exists(dir_ / ("out.m4v.part-" + std::to_string(pid)));
      if (!part) usleep(10000);
    }
    EXPECT_TRUE(part) << sig;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(feed[1]);
    // The program must die of the signal itself and not exit with a status of its own, so that a
    // calling shell or script can see that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    EXPECT_EQ(leftovers(), "") << sig;
  }
}

TEST_F(Press, QualityIsClampedAndConstantQuantizerIsFourByDefault) {
  write("in.yuv", pictures(48, 32, 3));
  // 9 lies above the range 0 to 6 and -4 below it. They are accepted and must give the same bytes
  // as the nearest end, which the comparisons after the loop check.
  for (const char* q : {"6", "9", "0", "-4"}) {
    const Outcome r = run(std::string("-i in.yuv -w 48 -h 32 -o q") + q + ".m4v -quality " + q);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("quants =  4 / 4.00 /  4"), std::string::npos) << r.out;
  }
  EXPECT_EQ(slurp(dir_ / "q6.m4v"), slurp(dir_ / "q9.m4v"));
  EXPECT_EQ(slurp(dir_ / "q0.m4v"), slurp(dir_ / "q-4.m4v"));
  // Without this, a -quality option that had no effect would pass both equality checks above.
  EXPECT_NE(slurp(dir_ / "q0.m4v"), slurp(dir_ / "q6.m4v"));
  const Outcome r = run("-i in.yuv -w 48 -h 32 -quality 0");
  EXPECT_NE(r.out.find("I frames:      3 frames"), std::string::npos) << r.out;  // quality 0: all intra
}

// The presets: medium is the defaults, each makes its own standard stream (every frame read by
// the independent decoder, including the short B-frames of a still picture), the options after
// a preset change it, and an unknown name is refused.
TEST_F(Press, PresetsAreToolSetsThatLaterOptionsChange) {
  std::string still;
  // The same single picture twelve times, so there is no motion and almost nothing to code after
  // the first frame.
  for (int i = 0; i < 12; ++i) still += pictures(64, 48, 1);
  write("in.yuv", pictures(64, 48, 12));
  write("still.yuv", still);
  // The order matters: streams is filled in the same order, and the checks below use index 1 for
  // fast, 2 for medium and 4 for best.
  const char* names[] = {"ultrafast", "fast", "medium", "slow", "best"};
  std::vector<std::string> streams;
  for (const char* n : names) {
    for (const char* in : {"in", "still"}) {
      const std::string out = std::string(n) + "_" + in + ".m4v";
      const Outcome r = run(std::string("-i ") + in + ".yuv -w 64 -h 48 -csp i420 -cq 12 -preset " + n + " -o " + out);
      ASSERT_EQ(r.status, 0) << n << r.err;
      // Only the moving input is kept for comparison. The still one is encoded for the decoder
      // check at the end.
      if (std::string(in) == "in") streams.push_back(slurp(dir_ / out));
    }
  }
  // Compares each of the ten pairs once, so two presets that collapse into the same tool set are
  // named.
  for (size_t a = 0; a < streams.size(); ++a)
    for (size_t b = a + 1; b < streams.size(); ++b) EXPECT_NE(streams[a], streams[b]) << names[a] << " " << names[b];
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -o plain.m4v").status, 0);
  EXPECT_EQ(slurp(dir_ / "plain.m4v"), streams[2]) << "medium is the defaults";
  // the switches that turn the default tools off, and back on
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -preset slow -nogmc -o nogmc.m4v").status, 0);
  EXPECT_EQ(slurp(dir_ / "nogmc.m4v"), streams[2]) << "slow is medium with global motion";
  // Turns off three tools that medium uses. The stream must change here, or the on.m4v comparison
  // after it would hold even if the switches did nothing.
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -noqpel -nobvhq -nobstrict -o off.m4v").status, 0);
  EXPECT_NE(slurp(dir_ / "off.m4v"), streams[2]);
  // Each tool is switched off and then on again in one command line. Getting medium's bytes back
  // shows that the last switch counts and that the pair leaves no trace.
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -noqpel -nobvhq -nobstrict -qpel -bvhq -bstrict -o on.m4v")
                .status,
            0);
  EXPECT_EQ(slurp(dir_ / "on.m4v"), streams[2]);
  // fast already has -bdirect on, so off and on again must return to its own stream.
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -preset fast -nobdirect -bdirect -o early.m4v").status, 0);
  EXPECT_EQ(slurp(dir_ / "early.m4v"), streams[1]);
  // The same option on either side of the preset: after it, -notrellis takes effect; before it,
  // the preset overrides it. Options are thus applied strictly from left to right.
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -preset best -notrellis -o later.m4v").status, 0);
  EXPECT_NE(slurp(dir_ / "later.m4v"), streams[4]);
  ASSERT_EQ(run("-i in.yuv -w 64 -h 48 -csp i420 -cq 12 -notrellis -preset best -o earlier.m4v").status, 0);
  EXPECT_EQ(slurp(dir_ / "earlier.m4v"), streams[4]) << "the preset sets trellis again";
  const Outcome bad = run("-i in.yuv -w 64 -h 48 -preset faster");
  EXPECT_EQ(bad.status, kRefused);
  EXPECT_NE(bad.err.find("-preset needs ultrafast, fast, medium, slow or best"), std::string::npos) << bad.err;

  // The checks from here on need the decoder and the sample clip from the shared directory, so the
  // ones that need just the program come first.
  QUOR_REQUIRE_SHARED();
  const std::string m4vdec = (quor_test::shared_dir() / "tools" / "m4vdec").string();
  for (const char* n : names) {
    for (const char* in : {"in", "still"}) {
      const std::string out = std::string(n) + "_" + in + ".m4v";
      // The decoder's two output streams go to one file, which is both searched for the frame
      // count and printed when a check fails.
      ASSERT_EQ(std::system((m4vdec + " -strict " + path(out) + " > " + path("m4vdec.txt") + " 2>&1").c_str()), 0)
          << out << slurp(dir_ / "m4vdec.txt");
      // The count of 12 matters for the still input above all: a very short B-frame lost on the
      // way would leave a stream that decodes but is too short.
      EXPECT_NE(slurp(dir_ / "m4vdec.txt").find("frames 12 64x48"), std::string::npos) << out << slurp(dir_ / "m4vdec.txt");
    }
  }
  // On a real pan fast takes direct mode early in B-frames; -nobdirect searches them all.
  const std::string pan = (quor_test::shared_dir() / "content" / "qcif_ladybird_pan.yuv").string();
  // The switch is also part of the output name, giving pan-bdirect.m4v and pan-nobdirect.m4v.
  for (const char* b : {"-bdirect", "-nobdirect"})
    ASSERT_EQ(run("-i " + pan + " -w 176 -h 144 -csp i420 -frames 12 -cq 5 -preset fast " + b + " -o pan" + b + ".m4v")
                  .status,
              0);
  EXPECT_NE(slurp(dir_ / "pan-bdirect.m4v"), slurp(dir_ / "pan-nobdirect.m4v"));
  ASSERT_EQ(std::system((m4vdec + " -strict " + path("pan-bdirect.m4v") + " > " + path("m4vdec.txt") + " 2>&1").c_str()),
            0);
  EXPECT_NE(slurp(dir_ / "m4vdec.txt").find("frames 12 176x144"), std::string::npos) << slurp(dir_ / "m4vdec.txt");
}

// A still picture of one macroblock gives packed B-frames of 8 bytes, as short as the
// placeholder after them: they are pictures and stay in the elementary stream.
TEST_F(Press, ShortPackedBFramesStayInTheStream) {
  // Bytes of one 4:2:0 picture: 256 luma and 2 * 64 chroma samples, 384 in all.
  const size_t frame = 16 * 16 * 3 / 2;
  // The first picture differs from the other eleven by one level in every sample; after that
  // nothing changes, so the later pictures have next to nothing to code.
  write("still.yuv", std::string(frame, '\x80') + std::string(11 * frame, '\x81'));
  const Outcome r = run("-i still.yuv -w 16 -h 16 -csp i420 -cq 12 -o out.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stream = slurp(dir_ / "out.m4v");
  size_t vops = 0;
  // Counts the MPEG-4 picture start code 00 00 01 B6. The length 4 is required: the literal begins
  // with zero bytes, and without the length the string would be empty and match at every position.
  for (size_t p = stream.find(std::string("\0\0\1\xb6", 4)); p != std::string::npos;
       p = stream.find(std::string("\0\0\1\xb6", 4), p + 4))
    ++vops;
  EXPECT_EQ(vops, 12u) << "one picture header per frame, no placeholder";
  QUOR_REQUIRE_SHARED();
  const std::string m4vdec = (quor_test::shared_dir() / "tools" / "m4vdec").string();
  ASSERT_EQ(std::system((m4vdec + " -strict " + path("out.m4v") + " > " + path("m4vdec.txt") + " 2>&1").c_str()), 0);
  EXPECT_NE(slurp(dir_ / "m4vdec.txt").find("frames 12 16x16"), std::string::npos) << slurp(dir_ / "m4vdec.txt");
}

// Grey-map frames of raw I420 pictures: luma rows, then rows of half a U row and half a V row.
std::string to_pgm(const std::string& raw, int w, int h) {
  std::string out;
  // cw is the width of a chroma row. Two of them, one U and one V, fill one row of the grey map,
  // which is why the map can keep the picture's width.
  const size_t frame = size_t(w) * h * 3 / 2, cw = size_t(w) / 2;
  // The condition counts whole frames only; bytes left over at the end of raw are dropped and not
  // padded.
  for (size_t f = 0; f + frame <= raw.size(); f += frame) {
    // The map is half as high again as the picture to make room for the chroma: a 48x32 picture
    // becomes a 48x48 map.
    out += "P5\n" + std::to_string(w) + " " + std::to_string(h * 3 / 2) + "\n255\n";
    out += raw.substr(f, size_t(w) * h);
    // For 48x32 the first frame has luma in bytes 0 to 1535, U from 1536 and V from 1536 + 24 * 16
    // = 1920, ending at 2304. Each of the 16 chroma rows then joins 24 bytes of U to 24 of V.
    const size_t u = f + size_t(w) * h, v = u + cw * (h / 2);
    for (int r = 0; r < h / 2; ++r) out += raw.substr(u + r * cw, cw) + raw.substr(v + r * cw, cw);
  }
  return out;
}

// Wraps raw I420 frames as YUV4MPEG2: one header line, then a FRAME line before each picture. The
// tags are appended straight after the height, so they must bring their own leading space.
std::string to_y4m(const std::string& raw, int w, int h, const std::string& tags = " F25:1") {
  std::string out = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + tags + "\n";
  const size_t frame = size_t(w) * h * 3 / 2;
  for (size_t f = 0; f + frame <= raw.size(); f += frame) out += "FRAME\n" + raw.substr(f, frame);
  return out;
}

TEST_F(Press, RawGreyMapAndY4mInputsGiveTheSameStream) {
  const std::string raw = pictures(48, 32, 4);
  write("in.yuv", raw);
  write("in.pgm", to_pgm(raw, 48, 32));
  write("in.y4m", to_y4m(raw, 48, 32));
  // A y4m stream under a name without the extension, for the case that has to state the type with
  // -type 3.
  write("in_y4m_named_otherwise", to_y4m(raw, 48, 32));
  Outcome r = run("-i in.yuv -w 48 -h 32 -csp i420 -o raw.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string reference = slurp(dir_ / "raw.m4v");
  // Guards the comparisons below: if slurp gave nothing for the reference, an empty output would
  // otherwise count as equal.
  ASSERT_GT(reference.size(), 100u);
  struct Case {
    std::string args, input;
  };
  // The second field feeds standard input, and is /dev/null where the pictures come from a file.
  // The y4m cases give no size, since the header carries it, and the grey-map cases do without -w
  // and -h or repeat them correctly.
  const std::vector<Case> cases = {
      {"-i in.pgm -csp i420 -o out.m4v", "/dev/null"},
      {"-i in.pgm -type 1 -w 48 -h 32 -csp i420 -o out.m4v", "/dev/null"},
      {"-csp i420 -type 1 -o out.m4v", path("in.pgm")},  // standard input
      {"-i in.y4m -o out.m4v", "/dev/null"},
      {"-i in_y4m_named_otherwise -type 3 -o out.m4v", "/dev/null"},
      {"-o out.m4v", path("in.y4m")},  // recognised on standard input by its signature
      {"-i stdin -w 48 -h 32 -csp i420 -o out.m4v", path("in.yuv")},
  };
  for (const Case& c : cases) {
    // A stream left by the previous case would equal the reference and hide a run that wrote
    // nothing.
    fs::remove(dir_ / "out.m4v");
    r = run(c.args, c.input);
    ASSERT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_EQ(slurp(dir_ / "out.m4v"), reference) << c.args;
  }
  // The y4m header's rate, aspect and field order reach the stream unless the command line gives them.
  write("ntsc.y4m", to_y4m(raw, 48, 32, " F30000:1001 A10:11 It"));
  r = run("-i ntsc.y4m -o ntsc.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // The same properties given by hand: -par 3 is 10:11 and -interlaced 2 is top field first,
  // matching A10:11 and It in the header. Only the rate differs.
  r = run("-i in.yuv -w 48 -h 32 -csp i420 -framerate 29.97 -par 3 -interlaced 2 -o ntsc_raw.m4v");
  EXPECT_NE(slurp(dir_ / "ntsc.m4v"), slurp(dir_ / "ntsc_raw.m4v"));  // 30000/1001 is not 2997/100
  r = run("-i ntsc.y4m -framerate 29.97 -o ntsc_rate.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // With the rate overridden on the command line, aspect and field order still come from the
  // header, so now the two streams agree.
  EXPECT_EQ(slurp(dir_ / "ntsc_rate.m4v"), slurp(dir_ / "ntsc_raw.m4v"));
}

// A small noisy picture at quantizer 1 codes to more than width x height x 3 bytes: the output
// buffer is the encoder's worst case, not that.
TEST_F(Press, SmallNoisyPicturesFitTheOutputBuffer) {
  std::string noise(16 * 16 * 3 / 2 * 2, '\0');
  // A fixed seed gives the same noise, and so the same stream sizes, in each run.
  uint32_t seed = 12345;
  // A linear congruential generator; the unsigned product wraps modulo 2^32 by definition. The top
  // bit is used because the low bits of such a generator repeat after short periods. Samples of
  // just 0 and 255 give the strongest contrast.
  for (char& c : noise) c = char(((seed = seed * 1103515245u + 12345u) >> 31) ? 255 : 0);
  write("noise.yuv", noise);
  const Outcome r = run("-i noise.yuv -w 16 -h 16 -csp i420 -imin 1 -pmin 1 -cq 1 -max_bframes 0 -save -o out.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // The bound is 768 bytes, while the raw picture has just 384: the coded frame is more than twice
  // as large as its source.
  EXPECT_GT(slurp(dir_ / "frame00000.m4v").size(), 16u * 16 * 3);
  EXPECT_NE(r.out.find("quants =  1 / 1.00 /  1"), std::string::npos) << r.out;
}

// Grey-map frames must keep the size of the first: a different one ends the input with a message,
// after the frames before it are encoded, and the run fails.
TEST_F(Press, GreyMapFrameOfAnotherSizeEndsTheInput) {
  // Two frames of 32x32, numbers 0 and 1, then one of 48x32, which the message below therefore
  // calls frame 2.
  const std::string pgm = to_pgm(pictures(32, 32, 2), 32, 32) + to_pgm(pictures(48, 32, 1), 48, 32);
  write("mixed.pgm", pgm);
  const Outcome r = run("-i mixed.pgm -csp i420 -max_bframes 0");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("mixed.pgm: frame 2: grey-map frame of 48x32 after frames of 32x32\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("P frames:      1 frames"), std::string::npos) << r.out;
  write("sized.pgm", to_pgm(pictures(32, 32, 1), 32, 32));
  // Here the very first frame disagrees with the size on the command line. The options do not win
  // over the header; the run fails.
  const Outcome given = run("-i sized.pgm -type 1 -w 48 -h 32");
  EXPECT_EQ(given.status, 1);
  EXPECT_NE(given.err.find("grey-map frames of 32x32, not the 48x32 given"), std::string::npos) << given.err;
}

TEST_F(Press, RefusalsEndWithTheirMessageAndStatus) {
  write("in.yuv", pictures(16, 16, 2));
  // Together with m_zero this tests the matrix file's length: 128 bytes are accepted as a size,
  // 127 are not.
  write("m127", std::string(127, '\x10'));
  // 64 + 1 + 63 = 128 bytes, the right length, with the zero at index 64 counted from 0. That is
  // the entry the message must name.
  write("m_zero", std::string(64, '\x10') + std::string(1, '\0') + std::string(63, '\x10'));
  write("stats", "");
  write("bad.y4m", "YUV4MPEG2 W16 H16 C444\nFRAME\n");
  write("huge.y4m", "YUV4MPEG2 W65536 H65536\nFRAME\n");
  write("bad.pgm", "P6\n16 24\n255\n");
  write("big.pgm", "P5\n5000 24\n255\n");
  // A bad header after the first frame fails the run and names the frame.
  const std::string first = to_pgm(pictures(16, 16, 1), 16, 16);
  // Height 4095 is within the 1...4095 allowed for the header, but odd. It gets through the reader
  // and is refused later by the encoder, hence status 1 where huge.y4m gives kRefused.
  write("odd.y4m", "YUV4MPEG2 W16 H4095\nFRAME\n");
  // 4097 is one more than the widest grey map allowed. The valid first frame ahead of it makes
  // this a failure in mid-input, frame 1 counted from 0.
  write("bad2nd.pgm", first + "P5\n4097 72\n255\n");
  write("depth2nd.pgm", first + "P5\n16 24\n65535\n");
  write("junk2nd.pgm", first + "junk");
  // A whole first picture, then a line that is almost a FRAME line. The reader must stop there and
  // not take the following bytes as picture data.
  write("frame2nd.y4m", "YUV4MPEG2 W16 H16\nFRAME\n" + pictures(16, 16, 1) + "FRAMX\n" + pictures(16, 16, 1));
  write("one_tc.txt", "# timecode format v2\n0\n");
  // On Linux a directory can be opened for reading and fails only when read, so it needs to be
  // refused explicitly as an input.
  fs::create_directories(dir_ / "adir");
  const std::string in = "-i in.yuv -w 16 -h 16 ";
  struct Case {
    std::string args;
    int status;
    const char* message;  // on standard error, or on standard output when it starts with '>'
  };
  // The status is part of each expectation: some failures end with kRefused and others with 1. A
  // case checks one message, which is why -w 15 appears twice. A later option replaces an earlier
  // one, so "-w 16 ... -w 15" asks for 15. The bit rate of -5 is reported as -5000 because it has
  // been scaled from kilobits by then.
  const std::vector<Case> cases = {
      {in + "-start -1", kRefused, "Bad starting frame number -1, cannot be negative\n"},
      {in + "-pass1 -pass2", kRefused, "Can't use the same statsfile for pass1 and pass2: quor.stats\n"},
      {in + "-pass2 missing.stats", kRefused, "Couldn't open statsfile 'missing.stats'!\n"},
      {in + "-bitrate -5", kRefused, "Bad bitrate -5000, cannot be negative\n"},
      {in + "-par 7", kRefused, "Bad PAR: 7. Must be [1..5] or width:height\n"},
      {in + "-par 0:0", kRefused, "Bad PAR: 0:0. Must be [1..5] or width:height\n"},
      {in + "-par 0:5", kRefused, "Bad PAR: 0:5. Must be [1..5] or width:height\n"},
      {in + "-par 4:-3", kRefused, "Bad PAR: 4:-3. Must be [1..5] or width:height\n"},
      {in + "-frames 0", kRefused, "Wrong number of frames\n"},
      {"-i missing.yuv -w 16 -h 16", kRefused, "Error opening input file missing.yuv\n"},
      {"-i adir -w 16 -h 16", kRefused, "Error opening input file adir\n"},
      {in + "-size 100", kRefused, "Bad target size; number of input frames unknown\n"},
      {in + "-size 100 -start 2 -frames 2", kRefused,
       "Bad target size; no frames to encode between start frame 2 and frame limit 2\n"},
      {in + "-size 100 -frames 2 -bitrate 800", kRefused,
       "Parameter conflict: Do not specify both -bitrate and -size\n"},
      {in + "-csp nv12", kRefused, ">Invalid colorspace\n"},
      {in + "-qmatrix m127", kRefused, "Unexpected size of input file m127\n"},
      {in + "-qmatrix m_zero", kRefused, "Invalid quantization matrix file m_zero: entry 64 is 0\n"},
      {in + "-qmatrix nothere", kRefused, "Error opening input file nothere\n"},
      {"-i clip.avs", kRefused, "AviSynth scripts are not supported on this platform"},
      {"-i bad.y4m", kRefused, "bad.y4m: not a YUV4MPEG2 stream of 8-bit 4:2:0 pictures"},
      {"-i huge.y4m", kRefused, "huge.y4m: pictures of 65536x65536; width and height must lie within 1...4095\n"},
      {"-i bad.pgm", 1, "Wrong input format, I want YUV encapsulated in PGM\n"},
      {"-i big.pgm", 1,
       "Wrong input format, I want YUV encapsulated in PGM\nquor-press: big.pgm: grey-map of 5000x24; YUV in grey "
       "maps must be 1...4096 wide and 3...6144 high\n"},
      {"-i bad2nd.pgm", 1, "bad2nd.pgm: frame 1: grey-map of 4097x72; YUV in grey maps must be 1...4096 wide"},
      {"-i depth2nd.pgm", 1, "depth2nd.pgm: frame 1: grey-map maximum value 65535; only 8-bit samples (255)"},
      {"-i junk2nd.pgm", 1, "junk2nd.pgm: frame 1: not a grey-map (P5) header\n"},
      {"-i frame2nd.y4m", 1, "Error reading input file frame2nd.y4m: frame 1: not a FRAME line where a frame"},
      {in + "-o " + path("no/such/dir/out.m4v"), 1, "Error opening output file "},
      {in + "-o /dev/full", 1, "Error writing output file /dev/full: No space left on device\n"},
      {in + "-timecode missing_tc", 1, "Couldn't open timecode file 'missing_tc'!\n"},
      {in + "-timecode one_tc.txt -o tc.m4v", 1, "Error reading timecode file, frame 1\n"},
      {in + "-zw 1 0", 1, "the zone at frame 1 has weight 0.00; weights must be positive\n"},
      {in + "-zw 1 -2", 1, "the zone at frame 1 has weight -2.00; weights must be positive\n"},
      {in + "-w 15", 1, "Encore INIT problem, return value -1\n"},
      {in + "-w 15", 1, "the picture width 15 is refused: the encoder takes even widths and heights only\n"},
      {"-i odd.y4m", 1, "the picture height 4095 is refused: the encoder takes even widths and heights only\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    // The leading '>' is a mark for the test and not part of the text; message + 1 steps over it
    // before searching standard output.
    if (c.message[0] == '>')
      EXPECT_NE(r.out.find(c.message + 1), std::string::npos) << c.args << "\nstdout: " << r.out;
    else
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
  }
}

TEST_F(Press, RateControlModes) {
  write("in.yuv", pictures(64, 48, 12));
  const std::string in = "-i in.yuv -w 64 -h 48 -csp i420 -max_bframes 0 ";
  // Constant quantizers, also fractional ones and zones.
  Outcome r = run(in + "-cq 2.5 -o cq.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // A quantizer of 2.5 is reached by mixing whole ones: the lowest used is 2, the highest 3, and
  // the average lies between them.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("P frames: +11 frames, .* quants =  2 / 2\\.[0-9]+ /  3\n")))
      << r.out;
  // Each zone starts at its frame and holds until the next. Frames up to 5 keep the default 4,
  // frame 6 changes to the fixed 9, and at frame 9 the weight divides the default: 4 / 0.5 = 8.
  r = run(in + "-zq 6 9 -zw 9 0.5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(mask_times(r.out), std::regex("    6: key=0, time=#, len= +[0-9]+ \\| type=P, quant=  9")))
      << r.out;
  EXPECT_TRUE(std::regex_search(mask_times(r.out), std::regex("    9: key=0, time=#, len= +[0-9]+ \\| type=P, quant=  8")))
      << r.out;  // weight 0.5 of quantizer 4
  EXPECT_TRUE(std::regex_search(mask_times(r.out), std::regex("    5: key=0, time=#, len= +[0-9]+ \\| type=P, quant=  4")))
      << r.out;
  // A key-frame zone makes its first frame intra.
  r = run(in + "-zones 4,q,5,K");
  EXPECT_TRUE(std::regex_search(mask_times(r.out), std::regex("    4: key=2, time=#, len= +[0-9]+ \\| type=I, quant=  5")))
      << r.out;
  // Single pass at a bit rate, and two passes to a target size.
  r = run(in + "-bitrate 100 -o cbr.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run(in + "-pass1 p.stats -o pass1.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // Looks for an intra frame line with quantizer 2 in the statistics; the line end before it makes
  // sure the match is at the start of a line.
  EXPECT_NE(slurp(dir_ / "p.stats").find("\ni 2 "), std::string::npos) << slurp(dir_ / "p.stats");
  r = run(in + "-pass2 p.stats -size 1 -frames 12 -o pass2.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  // The first pass codes at quantizer 2; the second aims lower.
  EXPECT_LT(slurp(dir_ / "pass2.m4v").size(), slurp(dir_ / "pass1.m4v").size() * 3 / 4);
  EXPECT_EQ(r.out.find("quants =  2 / 2.00 /  2"), std::string::npos) << r.out;
  // A target size is shared by the frames coded: 3 KB over the 6 frames from 6 to 12 is
  // 102400 bits/s at 25 per second (over 12 frames it would be half of that).
  const struct {
    const char *rate, *out;
  } segment[] = {{"-size 3", "size.m4v"}, {"-bitrate 102400", "six.m4v"}, {"-bitrate 51200", "twelve.m4v"}};
  // The arithmetic behind the rates: 3 * 1024 * 8 = 24576 bits over 6 / 25 = 0.24 s is 102400
  // bits/s; over all 12 frames, 0.48 s, it would be 51200. The third run exists to show that the
  // two rates can be told apart at all.
  for (const auto& g : segment) {
    r = run(in + g.rate + " -start 6 -frames 12 -o " + g.out);
    ASSERT_EQ(r.status, 0) << g.rate << "\n" << r.err;
  }
  EXPECT_TRUE(slurp(dir_ / "size.m4v") == slurp(dir_ / "six.m4v"));
  EXPECT_FALSE(slurp(dir_ / "six.m4v") == slurp(dir_ / "twelve.m4v")) << "the rates must make a difference";
}

// A second pass refuses, before coding anything, statistics that do not describe the run, and
// names the line at fault; a run that goes on past the statistics fails.
TEST_F(Press, SecondPassRefusesStatisticsThatDoNotDescribeTheRun) {
  write("in.yuv", pictures(64, 48, 12));
  const std::string in = "-i in.yuv -w 64 -h 48 -csp i420 -max_bframes 0 ";
  ASSERT_EQ(run(in + "-pass1 good.stats").status, 0);
  const std::string head = "# QuoR 2pass stat file (core version 1.3.2)\n# Please do not modify this file\n\n";
  // Valid lines for 64x48, which is 4 * 3 = 12 macroblocks. After the letter come the quantizer,
  // three macroblock counts that add up to 12, and the frame length. Each bad line in the cases
  // spoils one of these, such as 13 macroblocks or quantizer 0.
  const std::string intra = "i 2 12 0 0 3000 40\n", p = "p 2 0 12 0 500 20\n";
  std::string twelve = intra;
  // One intra and eleven P lines, exactly as many as in.yuv has frames. These are the statistics
  // that must be accepted both with and without -frames.
  for (int k = 1; k < 12; ++k) twelve += p;
  struct Case {
    std::string text, args;
    int status;
    const char* message;
  } cases[] = {
      {"", "-frames 12", kRefused, "statistics file 'st' holds no frame lines\n"},
      {head, "-frames 12", kRefused, "statistics file 'st' holds no frame lines\n"},
      {head + "hello world\nx 1 2 3\n", "-frames 12", kRefused, "statistics file 'st' holds no frame lines\n"},
      {head + intra + "p 2 0 12 0 nan 20\n", "-frames 12", kRefused,
       "statistics file 'st', line 5: not a frame line (a letter and six or seven integers)\n"},
      {head + intra + "p 2 0 12\n", "-frames 12", kRefused, "statistics file 'st', line 5: not a frame line"},
      {head + intra + "p 2 0 12 0 -2147483648 20\n", "-frames 12", kRefused,
       "statistics file 'st', line 5: frame length outside 0...the largest frame of the picture\n"},
      {head + intra + "p 2 0 12 0 22721 20\n", "-frames 12", kRefused, "line 5: frame length outside"},
      {head + intra + "p 0 0 12 0 500 20\n", "-frames 12", kRefused, "line 5: quantizer outside 1...31\n"},
      {head + intra + "p 2 0 13 0 500 20\n", "-frames 12", kRefused,
       "line 5: macroblock counts do not fit the picture\n"},
      {head + p + p, "-frames 2", kRefused, "statistics file 'st' lists no intra frame\n"},
      {head + intra, "-frames 12", kRefused, "statistics file 'st' lists 1 frames, 12 asked\n"},
      {head + intra, "", 1, "statistics file 'st' lists 1 frames, the input has more (-frames 1)\n"},
      {head + twelve, "-frames 12", 0, ""},
      {head + twelve, "", 0, ""},
  };
  for (const Case& c : cases) {
    write("st", c.text);
    // With -frames the program can compare the count with the statistics beforehand and refuse.
    // Without it, the shortage shows only when the input goes on, so the same single line of
    // statistics ends with status 1.
    const Outcome r = run(in + "-bitrate 200 -pass2 st -o out.m4v " + c.args);
    EXPECT_EQ(r.status, c.status) << c.text << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << c.args << "\nstderr: " << r.err;
  }
}

// The statistics file that overflowed a signed subtraction in the second pass is refused.
TEST_F(Press, SecondPassRefusesTheOverflowFinding) {
  const fs::path finding = quor_test::shared_dir() / "findings" / "stats_len_intmin.stats";
  if (!fs::exists(finding)) GTEST_SKIP() << "no " << finding;
  write("in.yuv", pictures(176, 144, 20));
  // The picture size and frame count are given so that the bad length is the reason for the
  // refusal; the message check below confirms it.
  const Outcome r = run("-i in.yuv -w 176 -h 144 -csp i420 -frames 20 -bitrate 300 -pass2 " + finding.string() +
                        " -o x.m4v");
  EXPECT_EQ(r.status, kRefused) << r.err;
  EXPECT_NE(r.err.find("frame length outside"), std::string::npos) << r.err;
}

// A per-frame file that cannot be written completely ends the run.
TEST_F(Press, PerFrameFileOnAFullDisk) {
  write("in.yuv", pictures(16, 16, 3));
  // Only the second frame's file leads to the full device, so frame 0 is saved normally and the
  // failure comes in the middle of the run.
  fs::create_symlink("/dev/full", dir_ / "frame00001.m4v");
  const Outcome r = run("-i in.yuv -w 16 -h 16 -max_bframes 0 -save -o out.m4v");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error writing output file ./frame00001.m4v\n"), std::string::npos) << r.err;
  // Stopping at once is the point: with two more frames after the first, a run that merely noted
  // the error would have gone on to create this file.
  EXPECT_FALSE(fs::exists(dir_ / "frame00002.m4v"));
}

// The metric, dump and masking plug-ins run; tools the encoder does not build yet are named.
TEST_F(Press, QualityPluginsAndMissingFeatures) {
  write("in.yuv", pictures(48, 32, 3));
  const std::string in = "-i in.yuv -w 48 -h 32 -csp i420 ";
  // All the metric options together on one run. Its stream also serves below as the reference that
  // masking and the extra tools must differ from.
  Outcome r = run(in + "-ssim 1 -psnrhvsm -dump -ssim_file table.txt -o plain.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("SSIM: avg: [01]\\.[0-9]{3} min: .*\n.*psnrhvsm y: [0-9.]+.*\n"
                                                  "    0: key=2")))
      << r.out;
  EXPECT_NE(r.out.find("Average SSIM: "), std::string::npos);
  EXPECT_LT(r.out.find("Average SSIM: "), r.out.find("\nTot: "));
  // 46 is the length of the two heading lines, 18 + 28 characters. The rows below them hold
  // measured values and are not compared.
  EXPECT_EQ(slurp(dir_ / "table.txt").substr(0, 46), "SSIM Error Metric\nquant   avg     min     max\n");
  // Number 002 is the third and last frame, so both files existing shows that the dump ran to the
  // end of the input.
  EXPECT_TRUE(fs::exists(dir_ / "ori-002.pgm") && fs::exists(dir_ / "enc-002.pgm"));
  r = run(in + "-masking 2 -o masked.m4v");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(dir_ / "masked.m4v"), slurp(dir_ / "plain.m4v"));
  r = run(in + "-ssim_file " + path("no/dir/t.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error opening output file " + path("no/dir/t.txt")), std::string::npos) << r.err;
  // a statistics file that cannot be written completely fails the run
  r = run(in + "-pass1 /dev/full");
  EXPECT_EQ(r.status, 1);
  // The message names the release step: the loss is reported when the encoder is closed, after the
  // frames have been coded, and must still reach the exit status.
  EXPECT_NE(r.err.find("Encore RELEASE problem return value -1\n"), std::string::npos) << r.err;

  r = run(in + "-gmc -bvhq -o tools.m4v");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
  // No complaint is not enough; the stream has to change as well, which it would not if -gmc were
  // accepted and ignored.
  EXPECT_NE(slurp(dir_ / "tools.m4v"), slurp(dir_ / "plain.m4v"));
  // 300 gets through option parsing and is turned down when the encoder is set up, so the run ends
  // with 1 and the INIT message, not with kRefused.
  r = run(in + "-max_bframes 300");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Encore INIT problem, return value -1\n"), std::string::npos) << r.err;
}

}  // namespace
