// quor-decode as a program: it never overwrites its input, leaves no partial output behind, reads
// and writes standard streams, counts damaged and missing pictures, takes the frame rate from
// the stream, names the size limit a stream exceeds, and reads long inputs in pieces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "decoder/synthetic_stream.h"
#include "encoder/encoder_test_util.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;

using program_test::Outcome;

class QuorDecode : public program_test::Program {
 protected:
  void SetUp() override { open("quor-decode", "quor_decode_"); }
  // Bytes only, so that a brace list of them is not taken for text.
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const { Program::write(name, bytes); }
  // A clean stream of our encoder, 64x48.
  std::string good_stream(int frames = 4, encoder_create_params c = {}) const {
    const std::vector<uint8_t> s = enc_test::encode_stream(64, 48, frames, 6, 2, 1, c);
    EXPECT_FALSE(s.empty());
    write("good.m4v", s);
    return path("good.m4v");
  }
};

TEST_F(QuorDecode, NeverWritesOverItsInput) {
  const std::string in = good_stream();
  const std::string before = slurp(in);
  const Outcome r = run(in + " " + in);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(in), before);
  // The same file under another name.
  fs::create_hard_link(in, path("link.m4v"));
  EXPECT_EQ(run(in + " " + path("link.m4v")).status, 2);
  EXPECT_EQ(slurp(in), before);
}

TEST_F(QuorDecode, NeverWritesOverItsStandardInput) {
  const std::string in = good_stream();
  const std::string before = slurp(in);
  const Outcome r = run("- " + in, in);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("OUTPUT " + in + " is the input file"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(in), before);
}

// Output that cannot be written fails the run with a message naming it.
TEST_F(QuorDecode, LostOutputIsNamed) {
  const std::string in = good_stream();
  Outcome r = run("--md5 " + in, "/dev/null", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write the MD5 to standard output: No space left on device"), std::string::npos) << r.err;
  r = run(in + " -", "/dev/null", "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
  r = run(in + " /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write /dev/full"), std::string::npos) << r.err;
}

// The pictures are written under a temporary name beside the output, renamed when complete: a
// signal leaves neither a partial file nor the temporary one.
TEST_F(QuorDecode, SignalLeavesNoPartialOutput) {
  if (!quor_test::program_emulator().empty()) GTEST_SKIP() << "the signal goes to the program itself, not an emulator";
  const std::string in = good_stream(8);
  // more than the first piece the decoder reads before it opens its output
  std::string stream;
  while (stream.size() < (3u << 20)) stream += slurp(in);
  const std::string fifo = path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string out = path("out.yuv");
    execl(program_.c_str(), program_.c_str(), fifo.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  {
    std::ofstream feed(fifo, std::ios::binary);
    feed.write(stream.data(), std::streamsize(stream.size()));
    feed.flush();
    // the temporary file appears once the decoder has opened its output
    bool part = false;
    for (int i = 0; i < 500 && !part; ++i) {
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("out.yuv.part", 0) == 0) part = true;
      if (!part) usleep(10000);
    }
    EXPECT_TRUE(part);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind("out.yuv", 0), std::string::npos) << e.path();
}

TEST_F(QuorDecode, FailedRunLeavesNoOutputItCreated) {
  write("empty.m4v", {});
  const Outcome r = run(path("empty.m4v") + " " + path("out.yuv"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(path("out.yuv")));
  // A file that was there before is not removed.
  write("kept.yuv", {1, 2, 3});
  EXPECT_EQ(run(path("empty.m4v") + " " + path("kept.yuv")).status, 1);
  EXPECT_TRUE(fs::exists(path("kept.yuv")));
}

TEST_F(QuorDecode, StandardInputAndOutput) {
  const std::string in = good_stream();
  const Outcome file = run("--md5 " + in + " " + path("out.yuv"));
  ASSERT_EQ(file.status, 0) << file.err;
  const Outcome piped = run("- -", in);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, slurp(path("out.yuv")));
  EXPECT_EQ(piped.out.size(), size_t(4 * 64 * 48 * 3 / 2));
}

// The input is read in pieces: a stream of several MiB, whose pictures fall across the pieces'
// edges, decodes whole from a file and from standard input alike.
TEST_F(QuorDecode, LongInputReadInPieces) {
  const std::vector<uint8_t> one = enc_test::encode_stream(176, 144, 6, 2, 3, 2);
  ASSERT_FALSE(one.empty());
  std::vector<uint8_t> s;
  while (s.size() < (5u << 20)) s.insert(s.end(), one.begin(), one.end());
  const size_t pictures = 6 * (s.size() / one.size());
  write("long.m4v", s);
  const Outcome file = run("-v --md5 " + path("long.m4v"));
  ASSERT_EQ(file.status, 0) << file.err.substr(0, 500);
  EXPECT_EQ(file.err.find("damaged"), std::string::npos);
  size_t lines = 0;
  for (char c : file.err) lines += c == '\n';
  EXPECT_EQ(lines, pictures);
  const Outcome piped = run("--md5 -", path("long.m4v"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, file.out);
}

TEST_F(QuorDecode, CountsDamagedAndMissingPictures) {
  std::vector<uint8_t> s = enc_test::encode_stream(64, 48, 6, 6, 2, 1);
  ASSERT_FALSE(s.empty());
  const Outcome clean = run("--md5 " + good_stream(6));
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err.find("damaged"), std::string::npos) << clean.err;
  // Cut into the middle of the fourth picture's data: it is damaged, the rest is missing.
  size_t vop = 0, count = 0;
  for (size_t i = 0; i + 4 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6 && ++count == 4) vop = i;
  ASSERT_GT(vop, 0u);
  s.resize(vop + 12);
  write("cut.m4v", s);
  const Outcome cut = run("--md5 " + path("cut.m4v"));
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.err.find("1 of 4 pictures damaged, 0 missing"), std::string::npos) << cut.err;
  const Outcome strict = run("--strict " + path("cut.m4v") + " " + path("strict.yuv"));
  EXPECT_EQ(strict.status, 1) << strict.err;
  EXPECT_FALSE(fs::exists(path("strict.yuv")));
  // A picture header cut short yields no picture: missing.
  const std::vector<uint8_t> lone_p = {0, 0, 1, 0xB6, 0x50};
  s.insert(s.end(), lone_p.begin(), lone_p.end());
  write("lost.m4v", s);
  const Outcome lost = run("--md5 " + path("lost.m4v"));
  EXPECT_NE(lost.err.find("1 missing"), std::string::npos) << lost.err;
}

TEST_F(QuorDecode, OptionsThatCannotActAreNamed) {
  const std::string in = good_stream();
  const Outcome dering = run("--md5 --dering " + in);
  EXPECT_EQ(dering.status, 0);
  EXPECT_NE(dering.err.find("--dering needs --deblock"), std::string::npos) << dering.err;
  for (const char* bad : {"0", "25x", "1:0", "99999999999", "30:-1", "2147483648:1", ""}) {
    const Outcome r = run("--md5 --fps '" + std::string(bad) + "' " + in);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--fps needs"), std::string::npos) << bad << ": " << r.err;
  }
  EXPECT_EQ(run("--md5 --fps 2147483647:1 " + in).status, 0);
  const Outcome help = run("--help");
  EXPECT_NE(help.out.find("Exit status: 0 success, 1 failure"), std::string::npos);
}

// --idct forces a transform: on our stream the forced other one changes the pictures, the one the
// encoder used does not; anything but its two words is refused.
TEST_F(QuorDecode, IdctOptionForcesTheTransform) {
  encoder_create_params c = enc_test::create_record(64, 48);
  c.global_flags = QUOR_GLOBAL_SPEC_IDCT;
  const std::vector<uint8_t> s = enc_test::encode_stream(64, 48, 8, 1, 2, 1, c);
  write("spec.m4v", s);
  const std::string in = path("spec.m4v");
  const Outcome plain = run("--md5 " + in), spec = run("--md5 --idct spec " + in),
                accurate = run("--md5 --idct accurate " + in);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(spec.out, plain.out);
  EXPECT_EQ(accurate.status, 0) << accurate.err;
  EXPECT_NE(accurate.out, plain.out);
  for (const char* bad : {"float", "", "SPEC"}) {
    const Outcome r = run("--md5 --idct '" + std::string(bad) + "' " + in);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--idct needs spec or accurate"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run("--md5 " + in + " --idct").status, 2);
}

TEST_F(QuorDecode, Y4mStatesTheStreamsRateAndAspect) {
  encoder_create_params c = enc_test::create_record(64, 48);
  c.time_increment = 1001;
  c.time_resolution = 30000;
  const std::string in = good_stream(3, c);
  ASSERT_EQ(run(in + " " + path("out.y4m")).status, 0);
  EXPECT_EQ(slurp(path("out.y4m")).substr(0, 44), "YUV4MPEG2 W64 H48 F30000:1001 Ip A1:1 C420jp");
  ASSERT_EQ(run("--fps 24 " + in + " " + path("fps.y4m")).status, 0);
  EXPECT_EQ(slurp(path("fps.y4m")).substr(0, 30), "YUV4MPEG2 W64 H48 F24:1 Ip A1:");
}

TEST_F(QuorDecode, NamesTheSizeLimitAStreamExceeds) {
  std::vector<uint8_t> s = quor_test::vol_header(8191, 8191, 0);
  const std::vector<uint8_t> vop = quor_test::intra_vop();
  s.insert(s.end(), vop.begin(), vop.end());
  write("huge.m4v", s);
  const Outcome r = run("--md5 " + path("huge.m4v"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("8191x8191 at byte 0 exceeds the decoder's limit of 8190x8190"), std::string::npos) << r.err;
}

}  // namespace
