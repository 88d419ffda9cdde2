// quor-decode's post-processing options reach the decoder, and bad values are refused.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

// Standard output of a command, and its exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  // The shell drops standard error, so the returned text holds standard output alone and messages
  // cannot make two outputs differ.
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return {out, -1};
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the command and gives a wait status, not an exit code; a command ended by a
  // signal yields -1, which matches neither the 0 nor the 2 expected below.
  const int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(QuorDecodeCli, PostprocessingOptions) {
  QUOR_REQUIRE_SHARED();
  const fs::path tool = fs::path(QUOR_BINARY_DIR) / "quor-decode";
  if (!fs::exists(tool)) GTEST_SKIP() << "quor-decode not built";
  const std::string input = (quor_test::shared_dir() / "streams" / "sp_intra_q4.m4v").string();
  auto with = [&](const char* options) {
    std::string cmd = quor_test::program_command(tool);
    // Options go in unquoted so that the shell splits them: "--brightness -12" arrives as two
    // arguments, and "" adds none.
    cmd.append(" --md5 ").append(options).append(" ").append(input);
    return run(cmd);
  };
  const auto plain = with("");
  // Stops here on failure, since the comparisons below mean nothing without a good baseline.
  ASSERT_EQ(plain.second, 0);
  for (const char* opt : {"--deblock", "--deblock --dering", "--film-grain", "--brightness -12"}) {
    const auto r = with(opt);
    EXPECT_EQ(r.second, 0) << opt;
    EXPECT_NE(r.first, plain.first) << opt;
  }
  EXPECT_NE(with("--deblock --dering").first, with("--deblock").first);
  EXPECT_EQ(with("--dering").first, plain.first);  // acts only with --deblock
  EXPECT_EQ(with("--brightness 0").first, plain.first);
  // The bare "--brightness" is followed directly by the input path, which lands where its number
  // belongs.
  for (const char* bad : {"--brightness", "--brightness 256", "--brightness -300", "--brightness 7x"})
    EXPECT_EQ(with(bad).second, 2) << bad;
}

}  // namespace
