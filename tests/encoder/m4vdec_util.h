// Runs the independent decoder of the shared tools over a stream of ours, for the encoder tests.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_paths.h"

namespace enc_test {

inline std::filesystem::path m4vdec_path() { return quor_test::shared_dir() / "tools" / "m4vdec"; }
inline bool m4vdec_present() { return std::filesystem::exists(m4vdec_path()); }

// The independent decoder's I420 pictures of w x h, or nothing when it is absent (the caller
// skips). A refusal or bytes after the last whole picture are recorded as failures; the files
// stay behind when the test has failed.
inline std::vector<std::vector<uint8_t>> decode_with_m4vdec(const std::vector<uint8_t>& stream, const std::string& name,
                                                            int w, int h) {
  namespace fs = std::filesystem;
  std::vector<std::vector<uint8_t>> out;
  const fs::path m4vdec = m4vdec_path();
  if (!fs::exists(m4vdec)) return out;
  const fs::path dir = fs::temp_directory_path() / ("quor_enc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path m4v = dir / (name + ".m4v"), yuv = dir / (name + ".yuv"), log = dir / (name + ".log");
  { std::ofstream(m4v, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size())); }
  const std::string cmd = m4vdec.string() + " -strict " + m4v.string() + " " + yuv.string() + " > " + log.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << name << ": " << cmd;
  std::ifstream decoded(yuv, std::ios::binary);
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  while (decoded.read(reinterpret_cast<char*>(pic.data()), std::streamsize(pic.size()))) out.push_back(pic);
  EXPECT_EQ(decoded.gcount(), 0) << name << ": bytes after the last whole picture";
  decoded.close();
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  return out;
}

}  // namespace enc_test
