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
#include "program_fixture.h"

namespace press_test {

namespace fs = std::filesystem;

using program_test::Outcome;

constexpr int kRefused = 255;  // exit(-1)

class Press : public program_test::Program {
 protected:
  void SetUp() override { open("quor-press", "quor_press_", true); }
  static std::string pictures(int w, int h, int n) { return enc_test::raw_pictures(w, h, n); }
};

}  // namespace press_test
