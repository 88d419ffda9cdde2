// The example encoder as a program: bad arguments and unusable inputs end with a message that
// names the problem and a non-zero exit status; a good run writes a stream and its summary.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "program_fixture.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

using program_test::Outcome;

class SimpleEncoder : public program_test::Program {
 protected:
  void SetUp() override { open("simple_encoder", "quor_simple_"); }
  std::string pictures(int w, int h, int n) const { return enc_test::raw_pictures(w, h, n); }
};

TEST_F(SimpleEncoder, RefusesBadArgumentsAndInputs) {
  write("good.yuv", pictures(64, 48, 2));
  write("empty.yuv", "");
  write("short.yuv", pictures(64, 48, 1) + std::string(100, '\x80'));
  write("ten_bit.y4m", "YUV4MPEG2 W64 H48 F30:1 C420p10\nFRAME\n" + std::string(64 * 48 * 3, '\0'));
  write("no_size.y4m", "YUV4MPEG2 F30:1 C420jpeg\n");
  const std::string good = path("good.yuv"), out = path("out.m4v");
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", 2, "usage:"},
      {"-q 0 " + good + " " + out, 2, "bad quantizer: 0"},
      {"-q 32 " + good + " " + out, 2, "bad quantizer: 32"},
      {"-w 64 -h 48 -slices 0 " + good + " " + out, 2, "bad slice count: 0"},
      {"-w 64 -h 48 -threads 65 " + good + " " + out, 2, "bad thread count: 65"},
      {"-w 64 -h 48 -k -1 " + good + " " + out, 2, "bad key interval: -1"},
      {"-w 64x -h 48 " + good + " " + out, 2, "bad width: 64x"},
      {"-w 64 -h 48 " + good, 2, "usage:"},
      {"-w 64 -h 48 " + good + " " + out + " extra", 2, "too many arguments: extra"},
      {"-w 64 -h 48 -z " + good + " " + out, 2, "unknown or incomplete option: -z"},
      {"-w 64 -h 48 -q", 2, "unknown or incomplete option: -q"},
      {good + " " + out, 2, "raw input needs -w and -h"},
      {"-w 63 -h 48 " + good + " " + out, 2, "must be even"},
      {"-w 64 -h 48 " + path("missing.yuv") + " " + out, 1, "cannot open"},
      {"-w 64 -h 48 " + dir_.string() + " " + out, 1, "cannot read"},
      {"-w 64 -h 48 " + path("empty.yuv") + " " + out, 1, "no picture in the input"},
      {"-w 64 -h 48 " + path("short.yuv") + " " + out, 1, "picture 1 is cut short"},
      {path("ten_bit.y4m") + " " + out, 1, "not an 8-bit 4:2:0 y4m stream"},
      {path("no_size.y4m") + " " + out, 1, "not an 8-bit 4:2:0 y4m stream"},
      {"-w 64 -h 48 " + good + " " + path("no_such_dir/out.m4v"), 1, "cannot create"},
      {"-w 64 -h 48 -masking 3 " + good + " " + out, 2, "bad masking mode: 3"},
      {"-w 64 -h 48 -rd 5 " + good + " " + out, 2, "bad rate-distortion level: 5"},
      {"-w 64 -h 48 -preset slowest " + good + " " + out, 2, "unknown preset: slowest"},
      {"-w 64 -h 48 -bquant x " + good + " " + out, 2, "bad B-frame quantizer rule: x"},
      {"-w 64 -h 48 -bquant -5 " + good + " " + out, 2, "bad B-frame quantizer rule: -5"},
      {"-w 64 -h 48 -bf 256 " + good + " " + out, 2, "bad B-frame count: 256"},
      {"-w 64 -h 48 -bf -1 " + good + " " + out, 2, "bad B-frame count: -1"},
      {"-w 64 -h 48 -ssim " + good + " -", 2, "print on standard output"},
      {"-w 64 -h 48 -psnrhvsm " + good + " -", 2, "print on standard output"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
  }
}

TEST_F(SimpleEncoder, EncodesAndSummarises) {
  write("good.yuv", pictures(64, 48, 3));
  const Outcome r = run("-w 64 -h 48 -q 5 -4mv -slices 2 " + path("good.yuv") + " " + path("out.m4v"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stream = slurp(dir_ / "out.m4v");
  EXPECT_GT(stream.size(), 0u);
  EXPECT_NE(r.out.find("3 frames, " + std::to_string(stream.size()) + " bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frame    2  P  q  5"), std::string::npos) << r.out;
  // Threads code the same slices into the same bytes.
  const Outcome threaded = run("-w 64 -h 48 -q 5 -4mv -slices 2 -threads 3 " + path("good.yuv") + " " +
                               path("threads.m4v"));
  ASSERT_EQ(threaded.status, 0) << threaded.err;
  EXPECT_EQ(slurp(dir_ / "threads.m4v"), stream);
}

// Every preset, and the tools after a preset, make a stream the independent decoder reads; the
// B-frame rule raises the B-frames' quantizer (smaller B-frames than without it).
TEST_F(SimpleEncoder, PresetsAndToolsMakeStandardStreams) {
  write("good.yuv", pictures(64, 48, 6));
  const fs::path m4vdec = quor_test::shared_dir() / "tools" / "m4vdec";
  size_t plain = 0, raised = 0;
  for (const char* tools : {"-preset ultrafast", "-preset fast", "-preset medium", "-preset slow", "-preset best",
                            "-preset best -rd 4 -rdfast",
                            "-preset medium -bquant 0", "-4mv -qpel -rd 2 -bf 1 -bvhq -turbo -wide"}) {
    const Outcome r = run("-w 64 -h 48 -q 6 " + std::string(tools) + " " + path("good.yuv") + " " + path("out.m4v"));
    ASSERT_EQ(r.status, 0) << tools << "\n" << r.err;
    EXPECT_NE(r.out.find("6 frames, "), std::string::npos) << tools << "\n" << r.out;
    EXPECT_NE(r.out.find("P-frame macroblocks: intra "), std::string::npos) << tools << "\n" << r.out;
    if (std::string(tools) == "-preset medium") raised = slurp(dir_ / "out.m4v").size();
    if (std::string(tools) == "-preset medium -bquant 0") plain = slurp(dir_ / "out.m4v").size();
    if (!fs::exists(m4vdec)) continue;
    const std::string cmd = m4vdec.string() + " -strict " + path("out.m4v") + " > " + path("m4vdec.log") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << tools << "\n" << slurp(dir_ / "m4vdec.log");
    EXPECT_NE(slurp(dir_ / "m4vdec.log").find("frames 6 64x48"), std::string::npos) << tools;
  }
  EXPECT_LT(raised, plain);
}

// B-frames, packed or not, in closed groups or open: every frame reported once, in display order
// (the last one by the flush call that ends the stream), and the summary counting them all.
TEST_F(SimpleEncoder, BFrames) {
  write("good.yuv", pictures(64, 48, 7));
  for (const char* mode : {"", "-packed", "-closed-gop -k 4", "-packed -closed-gop -k 4"}) {
    const Outcome r = run("-w 64 -h 48 -q 5 -bf 2 " + std::string(mode) + " " + path("good.yuv") + " " +
                          path("out.m4v"));
    ASSERT_EQ(r.status, 0) << mode << "\n" << r.err;
    const std::string stream = slurp(dir_ / "out.m4v");
    EXPECT_NE(r.out.find("7 frames, " + std::to_string(stream.size()) + " bytes"), std::string::npos) << r.out;
    for (int n = 0; n < 7; ++n) {
      char line[32];
      std::snprintf(line, sizeof line, "frame %4d  ", n);
      EXPECT_NE(r.out.find(line), std::string::npos) << mode << "\n" << r.out;
    }
    EXPECT_NE(r.out.find("  B  q  5"), std::string::npos) << mode << "\n" << r.out;
  }
}

// The masking and metric plug-ins: their lines beside the frame lines; -ssim takes an optional level.
TEST_F(SimpleEncoder, QualityPluginsPrintTheirLines) {
  write("good.yuv", pictures(64, 48, 3));
  for (const char* ssim : {"-ssim", "-ssim 0", "-ssim 4"}) {
    const Outcome r = run("-w 64 -h 48 -q 5 -masking 2 -psnrhvsm " + std::string(ssim) + " " + path("good.yuv") +
                          " " + path("out.m4v"));
    ASSERT_EQ(r.status, 0) << ssim << "\n" << r.err;
    size_t lines = 0;
    for (size_t at = 0; (at = r.out.find("       SSIM: avg: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 3u) << r.out;
    EXPECT_NE(r.out.find("Average SSIM: 0."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Average psnrhvsm y: "), std::string::npos) << r.out;
  }
}

TEST_F(SimpleEncoder, ProtectsItsFilesAndTakesStandardStreams) {
  write("good.yuv", pictures(64, 48, 3));
  const std::string good = path("good.yuv"), before = slurp(dir_ / "good.yuv");
  // An output that is an input is refused and the input left as it was.
  for (const std::string& args : {"-w 64 -h 48 " + good + " " + good, "-w 64 -h 48 -recon " + good + " " + good + " " +
                                                                            path("o.m4v")}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("is an input"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir_ / "good.yuv"), before);
  }
  EXPECT_FALSE(fs::exists(dir_ / "o.m4v"));
  write("short.yuv", pictures(64, 48, 2) + std::string(100, '\x80'));
  ASSERT_EQ(run("-w 64 -h 48 " + good + " " + path("file.m4v")).status, 0);
  // With threads the reads and writes run beside the encoder: the same outcomes.
  for (const std::string threads : {"", "-threads 3 "}) {
    SCOPED_TRACE(threads);
    // A failed run removes the stream it created.
    const Outcome cut = run("-w 64 -h 48 " + threads + path("short.yuv") + " " + path("partial.m4v"));
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("picture 2 is cut short"), std::string::npos) << cut.err;
    EXPECT_FALSE(fs::exists(dir_ / "partial.m4v"));
    // Standard input and output: the same stream, the frame lines on standard error.
    const std::string cmd = command() + " -w 64 -h 48 " + threads + "- - < " + good + " > " +
                            path("piped.m4v") + " 2> " + path("stderr");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "piped.m4v"), slurp(dir_ / "file.m4v"));
    EXPECT_NE(slurp(dir_ / "stderr").find("3 frames"), std::string::npos);
    // A write that fails ends the run with a message.
    if (fs::exists("/dev/full")) {
      const Outcome full = run("-w 64 -h 48 " + threads + good + " /dev/full");
      EXPECT_EQ(full.status, 1);
      EXPECT_NE(full.err.find("cannot write /dev/full"), std::string::npos) << full.err;
    }
  }
}

}  // namespace
