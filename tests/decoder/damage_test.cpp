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

// Byte offsets of the start codes with the given code.
std::vector<size_t> start_codes(const std::vector<uint8_t>& s, uint8_t code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == code) at.push_back(i);
  return at;
}

// A header cut short or damaged before a VOP costs no picture: reading goes on at the next
// start code, and a damaged repeated layer header leaves the one before in force.
TEST(DamagedHeaders, PicturesAfterThemAreKept) {
  const int frames = 8;
  encoder_create_params c = enc_test::create_record(64, 48);
  c.max_key_interval = 4;  // a layer header before each intra frame
  const std::vector<uint8_t> stream = enc_test::encode_stream(64, 48, frames, 4, 2, 1, c);
  const std::vector<size_t> vops = start_codes(stream, 0xB6);
  const std::vector<size_t> vols = start_codes(stream, 0x20);
  ASSERT_EQ(vops.size(), size_t(frames));
  ASSERT_GE(vols.size(), 2u);
  const quor_test::DecodeRun intact = quor_test::decode_stream(stream);
  ASSERT_EQ(intact.pictures.size(), vops.size());

  using Bytes = std::vector<uint8_t>;
  auto insert = [&](size_t at, const Bytes& b) {
    Bytes s = stream;
    s.insert(s.begin() + long(at), b.begin(), b.end());
    return s;
  };
  auto cut_vol = [&](size_t keep) {  // the second layer header, only `keep` bytes of its fields
    const size_t from = vols[1] + 4 + keep, to = start_codes(stream, 0xB6)[4];
    Bytes s = stream;
    // up to the next start code after the layer header
    size_t next = from;
    while (next + 3 < to && !(s[next] == 0 && s[next + 1] == 0 && s[next + 2] == 1)) next++;
    s.erase(s.begin() + long(from), s.begin() + long(next));
    return s;
  };
  auto overwrite_vol = [&](const Bytes& b) {
    Bytes s = stream;
    std::copy(b.begin(), b.end(), s.begin() + long(vols[1] + 4));
    return s;
  };
  const struct {
    const char* what;
    Bytes stream;
  } cases[] = {
      {"group header without its fields", insert(vops[4], {0, 0, 1, 0xB3})},
      {"group header with one byte of its fields", insert(vops[4], {0, 0, 1, 0xB3, 0x00})},
      {"group header with two bytes of its fields", insert(vops[2], {0, 0, 1, 0xB3, 0x00, 0x10})},
      {"sequence header without its profile", insert(vops[3], {0, 0, 1, 0xB0})},
      {"repeated layer header without its fields", cut_vol(0)},
      {"repeated layer header cut after 3 bytes", cut_vol(3)},
      {"repeated layer header cut after 6 bytes", cut_vol(6)},
      {"repeated layer header overwritten", overwrite_vol({0xA9, 0x85, 0x05, 0x84, 0x12, 0x14, 0x63, 0x00})},
      {"repeated layer header of ones", overwrite_vol(Bytes(10, 0xFF))},
  };
  for (const auto& k : cases) {
    const quor_test::DecodeRun run = quor_test::decode_stream(k.stream);
    EXPECT_EQ(run.first_error, 0) << k.what;
    EXPECT_EQ(run.pictures.size(), vops.size()) << k.what;
    for (size_t i = 0; i < vops.size() && i < run.pictures.size(); ++i)
      EXPECT_EQ(run.pictures[i].yuv, intact.pictures[i].yuv) << k.what << ", picture " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Damage, testing::ValuesIn(shared_streams()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
