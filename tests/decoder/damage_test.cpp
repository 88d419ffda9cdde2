// Damaged copies of every shared stream: truncated at random points and with random bit flips.
// Each must decode to the end without a crash, an error code or a read past the input (the
// sanitizer build checks memory and leaks).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decoder/decode_util.h"
#include "encoder/encoder_test_util.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using quor_test::shared_dir;

constexpr int kCuts = 25;
constexpr int kFlips = 100;
constexpr int kFlipsPerCopy = 10;

std::vector<std::string> shared_streams() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(shared_dir() / "streams", ec))
    if (e.path().extension() == ".m4v") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("none");
  return names;
}

void expect_clean(const quor_test::DecodeRun& run, const std::string& what) {
  EXPECT_EQ(run.create_result, 0) << what;
  // Damage may turn a VOL into one the decoder refuses (QUOR_E_FAILED); nothing else fails.
  EXPECT_TRUE(run.first_error == 0 || run.first_error == QUOR_E_FAILED) << what << ": " << run.first_error;
  EXPECT_EQ(run.overconsumed, 0) << what;
}

class Damage : public testing::TestWithParam<std::string> {
 protected:
  std::vector<uint8_t> load() {
    return quor_test::read_file(shared_dir() / "streams" / (GetParam() + ".m4v"));
  }
  std::mt19937 rng{static_cast<uint32_t>(std::hash<std::string>{}(GetParam()))};
};

TEST_P(Damage, TruncatedCopiesDecode) {
  QUOR_REQUIRE_SHARED();
  const auto bytes = load();
  ASSERT_FALSE(bytes.empty());
  std::uniform_int_distribution<size_t> cut(0, bytes.size() - 1);
  for (int i = 0; i < kCuts; i++) {
    const size_t n = cut(rng);
    std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + long(n));
    // Chunked feeding on every other copy, as a demultiplexing caller would hand it over.
    expect_clean(quor_test::decode_stream(copy, false, i & 1 ? 4096 : 0), "cut at " + std::to_string(n));
  }
}

TEST_P(Damage, BitFlippedCopiesDecode) {
  QUOR_REQUIRE_SHARED();
  const auto bytes = load();
  ASSERT_FALSE(bytes.empty());
  std::uniform_int_distribution<size_t> bit(0, bytes.size() * 8 - 1);
  for (int c = 0; c < kFlips / kFlipsPerCopy; c++) {
    auto copy = bytes;
    std::string where = "flipped bits";
    for (int k = 0; k < kFlipsPerCopy; k++) {
      const size_t b = bit(rng);
      copy[b / 8] ^= uint8_t(0x80 >> (b % 8));
      where += ' ';
      where += std::to_string(b);
    }
    expect_clean(quor_test::decode_stream(copy, false), where);
  }
}

// Byte offsets of the VOP start codes of a stream.
std::vector<size_t> vop_starts(const std::vector<uint8_t>& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) at.push_back(i);
  return at;
}

// Every VOP whose header can be read yields a picture: when a VOP lacks its last bytes, its
// macroblock loop reads on into the next start code, and that next VOP must still be decoded.
TEST(DamagedVop, NextVopKeepsItsPicture) {
  const int frames = 8;
  const std::vector<uint8_t> stream = enc_test::encode_stream(64, 48, frames, 4, 2, 1);
  const std::vector<size_t> vops = vop_starts(stream);
  ASSERT_EQ(vops.size(), size_t(frames));
  const quor_test::DecodeRun intact = quor_test::decode_stream(stream);
  for (const auto& p : intact.pictures) EXPECT_EQ(p.concealed, 0);
  for (size_t k = 1; k + 1 < vops.size(); ++k) {
    for (const size_t cut : {1, 2, 3, 5}) {
      if (vops[k + 1] - vops[k] < cut + 8) continue;
      std::vector<uint8_t> copy(stream.begin(), stream.begin() + long(vops[k + 1] - cut));
      copy.insert(copy.end(), stream.begin() + long(vops[k + 1]), stream.end());
      const quor_test::DecodeRun run = quor_test::decode_stream(copy);
      EXPECT_EQ(run.first_error, 0);
      EXPECT_EQ(run.pictures.size(), vops.size()) << "VOP " << k << " without its last " << cut << " bytes";
      // A damaged picture says so; the ones before it do not.
      if (run.pictures.size() == vops.size()) {
        if (run.pictures[k].yuv != intact.pictures[k].yuv) {
          EXPECT_GT(run.pictures[k].concealed, 0) << "VOP " << k << " without its last " << cut << " bytes";
        }
        for (size_t j = 0; j < k; ++j) EXPECT_EQ(run.pictures[j].concealed, 0);
      }
    }
  }
}

// A stream may end with the visual object sequence end code (after the last picture's stuffing,
// as our writer puts it): the same pictures, no error, nothing lost.
TEST(SequenceEndCode, StreamEndingWithItDecodesAlike) {
  const std::vector<uint8_t> plain = enc_test::encode_stream(64, 48, 4, 6, 2, 1);
  std::vector<uint8_t> ended = plain;
  for (const uint8_t b : {0x00, 0x00, 0x01, 0xB1}) ended.push_back(b);
  const quor_test::DecodeRun a = quor_test::decode_stream(plain), b = quor_test::decode_stream(ended);
  EXPECT_EQ(b.first_error, 0);
  ASSERT_EQ(b.pictures.size(), a.pictures.size());
  for (size_t i = 0; i < a.pictures.size(); ++i) {
    EXPECT_EQ(b.pictures[i].yuv, a.pictures[i].yuv) << i;
    EXPECT_EQ(b.pictures[i].concealed, 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Damage, testing::ValuesIn(shared_streams()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
