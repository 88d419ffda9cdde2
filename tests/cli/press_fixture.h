// Runs quor-press in a folder of its own, with pictures of the encoder tests' moving texture.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "encoder/encoder_test_util.h"

namespace press_test {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

constexpr int kRefused = 255;  // exit(-1)

class Press : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = fs::path(QUOR_BINARY_DIR) / "quor-press";
    if (!fs::exists(program_)) GTEST_SKIP() << "quor-press not built at " << program_;
    dir_ = fs::temp_directory_path() / ("quor_press_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !std::getenv("QUOR_KEEP_TEST_FILES")) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Runs in the test's folder (per-frame files land there); `input` is fed to standard input.
  Outcome run(const std::string& args, const std::string& input = "/dev/null") const {
    const std::string cmd = "cd " + dir_.string() + " && " + program_.string() + " " + args + " < " + input + " > " +
                            path("stdout") + " 2> " + path("stderr");
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "stdout"), slurp(dir_ / "stderr")};
  }
  static std::string pictures(int w, int h, int n) { return enc_test::raw_pictures(w, h, n); }

  fs::path program_, dir_;
};

}  // namespace press_test
