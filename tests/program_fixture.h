// Runs one of the built programs with a folder of its own and keeps what it printed.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_paths.h"

namespace program_test {

struct Outcome {
  int status;
  std::string out, err;
};

class Program : public ::testing::Test {
 protected:
  // Skips the test when `name` is not built. The folder is named by `prefix`, the process and
  // the test; with `run_in_folder` the program runs there, so that files it writes land there.
  void open(const char* name, const std::string& prefix, bool run_in_folder = false) {
    namespace fs = std::filesystem;
    program_ = fs::path(QUOR_BINARY_DIR) / name;
    in_folder_ = run_in_folder;
    if (!fs::exists(program_)) GTEST_SKIP() << name << " not built at " << program_;
    dir_ = fs::temp_directory_path() / (prefix + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !std::getenv("QUOR_KEEP_TEST_FILES")) std::filesystem::remove_all(dir_);
  }
  // The program as a shell command (through the emulator in a cross build).
  std::string command() const { return quor_test::program_command(program_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       std::streamsize(bytes.size()));
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // `input` is fed to standard input; standard output goes to `output` when one is given.
  Outcome run(const std::string& args, const std::string& input = "/dev/null", const std::string& output = "") const {
    const std::string cmd = (in_folder_ ? "cd " + dir_.string() + " && " : std::string()) + command() + " " +
                            args + " < " + input + " > " + (output.empty() ? path("stdout") : output) + " 2> " +
                            path("stderr");
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir_ / "stdout"), slurp(dir_ / "stderr")};
  }

  std::filesystem::path program_, dir_;
  bool in_folder_ = false;
};

}  // namespace program_test
