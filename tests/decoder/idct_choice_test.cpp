// Which inverse DCT the decoder takes for a stream: the one our encoder reconstructed with when
// the stream says it is ours (its user data, or the container's FourCC), the accurate one for
// other encoders' streams, or the one the caller forces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

constexpr int kW = 64, kH = 48, kFrames = 10;

struct Encoded {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> recon;  // display order
};

// A moving texture at the finest quantizer, one intra frame then P-frames: the two transforms
// give different pictures on it.
Encoded encode(bool spec) {
  Encoded e;
  enc_test::ReconRecorder rec;
  plugin_entry plugin = {enc_test::recon_plugin, &rec};
  encoder_create_params c = enc_test::create_record(kW, kH);
  c.max_key_interval = 300;
  c.global_flags = spec ? QUOR_GLOBAL_SPEC_IDCT : 0;
  e.stream = enc_test::encode_stream(kW, kH, kFrames, 1, 1, 1, c, &plugin);
  e.recon = rec.pictures;
  return e;
}

// The stream without its user data blocks, as if another encoder had written it.
std::vector<uint8_t> strip_user_data(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB2) {
      i += 4;
      while (i + 3 <= s.size() && !(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) ++i;
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool contains(const std::vector<uint8_t>& s, const std::string& text) {
  return std::search(s.begin(), s.end(), text.begin(), text.end()) != s.end();
}

std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& stream, int32_t idct, int32_t fourcc = 0,
                                         int32_t version = QUOR_VERSION | QUOR_DEC_CREATE_IDCT_FLAG) {
  dec_create_params dc{};
  dc.version = version;
  dc.idct = idct;
  dc.fourcc = fourcc;
  return enc_test::decode_with_quor(stream, kW, kH, nullptr, nullptr, &dc);
}

TEST(IdctChoice, EncoderMarksTheAccurateTransformOnly) {
  const Encoded spec = encode(true), accurate = encode(false);
  ASSERT_FALSE(spec.stream.empty());
  ASSERT_FALSE(accurate.stream.empty());
  EXPECT_TRUE(contains(accurate.stream, "QuoRidct=accurate"));
  EXPECT_FALSE(contains(spec.stream, "QuoRidct=accurate"));
  EXPECT_TRUE(contains(spec.stream, "QuoR0064"));
  EXPECT_TRUE(contains(accurate.stream, "QuoR0064"));
  // The case shows something: the two transforms' pictures differ on it.
  EXPECT_NE(decode(spec.stream, QUOR_IDCT_SPEC), decode(spec.stream, QUOR_IDCT_ACCURATE));
}

// Each encoder transform, each request, with the user data kept or removed, under either FourCC.
TEST(IdctChoice, PerStreamRuleAndOverrides) {
  struct Row {
    bool enc_spec;
    bool keep_user_data;
    int32_t fourcc;
    int32_t request;
    bool want_spec;
  };
  const Row rows[] = {
      // Ours, as written: the decoder follows the encoder.
      {true, true, 0, QUOR_IDCT_AUTO, true},
      {false, true, 0, QUOR_IDCT_AUTO, false},
      {true, true, QUOR_FOURCC_QUOR, QUOR_IDCT_AUTO, true},
      {false, true, QUOR_FOURCC_QUOR, QUOR_IDCT_AUTO, false},
      // Unknown requests act as the automatic choice.
      {true, true, 0, 77, true},
      // No user data: another encoder's stream gets the accurate transform; one the container
      // calls ours is from a build before the mark, which reconstructed with the reference transform.
      {true, false, 0, QUOR_IDCT_AUTO, false},
      {true, false, QUOR_FOURCC_QUOR, QUOR_IDCT_AUTO, true},
      // Forced, whatever the stream says.
      {false, true, 0, QUOR_IDCT_SPEC, true},
      {true, true, 0, QUOR_IDCT_ACCURATE, false},
      {true, false, 0, QUOR_IDCT_SPEC, true},
      {false, false, QUOR_FOURCC_QUOR, QUOR_IDCT_ACCURATE, false},
  };
  const Encoded spec = encode(true), accurate = encode(false);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.enc_spec ? "spec" : "accurate") + " encoder, user data " +
                 (r.keep_user_data ? "kept" : "removed") + ", fourcc " + std::to_string(r.fourcc) + ", request " +
                 std::to_string(r.request));
    const Encoded& e = r.enc_spec ? spec : accurate;
    const std::vector<uint8_t> stream = r.keep_user_data ? e.stream : strip_user_data(e.stream);
    const auto got = decode(stream, r.request, r.fourcc);
    ASSERT_EQ(got.size(), size_t(kFrames));
    EXPECT_TRUE(got == decode(stream, r.want_spec ? QUOR_IDCT_SPEC : QUOR_IDCT_ACCURATE));
    // The encoder's own pictures exactly when the decoder took the encoder's transform.
    EXPECT_EQ(got == e.recon, r.want_spec == r.enc_spec);
  }
}

// A record without the flag may be one of an earlier header that ends before idct: whatever
// lies there is not read, and the decoder decides per stream.
TEST(IdctChoice, RecordWithoutTheFlagDecidesPerStream) {
  const Encoded spec = encode(true);
  const auto got = decode(spec.stream, QUOR_IDCT_ACCURATE, 0, QUOR_VERSION);
  ASSERT_EQ(got.size(), size_t(kFrames));
  EXPECT_TRUE(got == spec.recon);
}

// The mark holds until the next sequence header: streams of both kinds one after the other each
// decode as their encoder reconstructed them.
TEST(IdctChoice, JoinedStreamsSwitchAtTheirSequenceHeaders) {
  const Encoded spec = encode(true), accurate = encode(false);
  for (bool spec_first : {true, false}) {
    SCOPED_TRACE(spec_first ? "spec stream first" : "accurate stream first");
    const Encoded& a = spec_first ? spec : accurate;
    const Encoded& b = spec_first ? accurate : spec;
    std::vector<uint8_t> joined = a.stream;
    joined.insert(joined.end(), b.stream.begin(), b.stream.end());
    const auto got = decode(joined, QUOR_IDCT_AUTO);
    ASSERT_EQ(got.size(), size_t(2 * kFrames));
    for (int n = 0; n < kFrames; ++n) {
      EXPECT_TRUE(got[size_t(n)] == a.recon[size_t(n)]) << "picture " << n;
      EXPECT_TRUE(got[size_t(kFrames + n)] == b.recon[size_t(n)]) << "picture " << kFrames + n;
    }
  }
}

}  // namespace
