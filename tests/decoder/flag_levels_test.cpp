// Every forced processor-flag level must decode and encode bit for bit like the portable
// kernels: the MD5 of the decoded pictures of each stream, and the bytes of one encoded
// sequence, are the same at every subset of the detected instruction sets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "decoder/decode_util.h"
#include "md5.h"
#include "quor.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

#ifdef __OPTIMIZE__
constexpr int kDecodeCalls = 12;  // the VOL and about ten pictures
#else
constexpr int kDecodeCalls = 4;  // unoptimised (sanitizer) builds: a few pictures
#endif

// Without QUOR_PROC_FORCE in flags, as in init_flags(0), the library goes back to its default
// selection; the tests add the bit to pin one exact level. A failed assertion here returns from
// this helper alone, so the calling test carries on but is still marked failed.
void init_flags(uint32_t flags) {
  global_init_params init{};
  init.version = QUOR_VERSION;
  init.cpu_flags = int32_t(flags);
  ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
}

// The C level, then every subset of the detected instruction sets; the default selection is
// restored when the fixture ends.
class FlagLevels : public ::testing::Test {
 protected:
  // levels begins with 0, and both tests count on that: the pass with mask 0 supplies the
  // reference that later masks are compared with. A processor with none of the four sets leaves
  // just that one level.
  void SetUp() override {
    global_info info{};
    info.version = QUOR_VERSION;
    ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INFO, &info, nullptr), 0);
    const uint32_t simd = QUOR_PROC_SSE2 | QUOR_PROC_SSSE3 | QUOR_PROC_SSE41 | QUOR_PROC_AVX2;
    const uint32_t detected = uint32_t(info.cpu_flags) & simd;
    // Counting up to detected visits each subset, and the test below drops numbers with a bit
    // outside it. If detected were binary 101, then 0, 1, 4 and 5 would be kept, while 2 and 3
    // would be dropped.
    for (uint32_t mask = 0; mask <= detected; ++mask)
      if ((mask & detected) == mask) levels.push_back(mask);
  }
  // Runs even after a failed assertion, so a forced level does not leak into later tests of the
  // same process.
  void TearDown() override { init_flags(0); }
  static std::string label(uint32_t mask) {
    char s[32];
    std::snprintf(s, sizeof s, "flags %#x", mask);
    return s;
  }
  std::vector<uint32_t> levels;
};

// A mismatch is reported without stopping, so one run lists each stream and level that differs. A
// decode error or too few pictures ends the test, since a digest would then prove little.
TEST_F(FlagLevels, DecodedPicturesMatchAtEveryLevel) {
  QUOR_REQUIRE_SHARED();
  std::vector<fs::path> streams;
  for (const auto& e : fs::directory_iterator(quor_test::shared_dir() / "streams"))
    if (e.path().extension() == ".m4v") streams.push_back(e.path());
  // Directory order is unspecified; sorting keeps the order of runs and failures stable.
  std::sort(streams.begin(), streams.end());
  ASSERT_FALSE(streams.empty());
  for (const fs::path& path : streams) {
    const std::vector<uint8_t> stream = quor_test::read_file(path);
    std::string reference;
    for (uint32_t mask : levels) {
      // The level has to be set before decode_stream runs, because it is global state and not an
      // argument of the decode.
      init_flags(QUOR_PROC_FORCE | mask);
      const quor_test::DecodeRun run = quor_test::decode_stream(stream, true, 0, 0, kDecodeCalls);
      ASSERT_EQ(run.first_error, 0) << path.filename() << " " << label(mask);
      ASSERT_GE(run.pictures.size(), 2u) << path.filename();
      quor_test::Md5 md5;
      // One digest runs over the pictures in delivery order, so a changed, missing or reordered
      // picture alters it.
      for (const auto& p : run.pictures) md5.update(p.yuv.data(), p.yuv.size());
      const std::string digest = md5.hex();
      if (mask == 0) reference = digest;
      EXPECT_EQ(digest, reference) << path.filename() << " differs at " << label(mask) << " over "
                                   << run.pictures.size() << " pictures";
    }
  }
}

// The three flag words are copied into each frame record; name is used only in failure messages.
struct EncodeSetup {
  const char* name;
  int32_t vol_flags, vop_flags, motion_flags;
};

// Bytes of five frames of a real sequence, coded with the tools of `setup`.
std::vector<uint8_t> encode_sequence(const std::vector<uint8_t>& yuv, int w, int h, const EncodeSetup& setup) {
  encoder_create_params c{};
  c.version = QUOR_VERSION;
  c.width = w;
  c.height = h;
  c.time_increment = 1;
  c.time_resolution = 30;
  c.max_key_interval = 4;  // one intra frame inside the run as well
  c.slice_count = 2;
  // Fatal assertions need a void function, so the checks in this helper are the non-fatal kind.
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  std::vector<uint8_t> out, buffer(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  const size_t frame_bytes = size_t(w) * h * 3 / 2;
  // Calls 0 to 4 each pass a picture, and call 5 passes none, to flush. That last call may end the
  // stream or return more bytes, which are appended like the others.
  for (int n = 0; n < 6; n++) {
    encoder_frame_params f{};
    f.version = QUOR_VERSION;
    f.vol_flags = setup.vol_flags;
    f.vop_flags = setup.vop_flags;
    f.motion_flags = setup.motion_flags;
    f.bitstream = buffer.data();
    f.input.csp = QUOR_CSP_NULL;
    if (n < 5) {
      f.input.csp = QUOR_CSP_I420;
      // The file holds packed I420 frames, so at 176x144 frame n starts at n * 38016. The cast is
      // needed because the record's plane pointer is not const.
      f.input.plane[0] = const_cast<uint8_t*>(yuv.data() + size_t(n) * frame_bytes);
      f.input.stride[0] = w;
      f.quant = 3 + n;  // quantizer changes between frames
    }
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (n == 5 && r == QUOR_E_END_OF_STREAM) break;
    EXPECT_GT(r, 0) << setup.name << " frame " << n;
    if (r > 0) out.insert(out.end(), buffer.begin(), buffer.begin() + r);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return out;
}

TEST_F(FlagLevels, EncodedBytesMatchAtEveryLevel) {
  QUOR_REQUIRE_SHARED();
  const int w = 176, h = 144;
  std::vector<uint8_t> yuv = quor_test::read_file(quor_test::shared_dir() / "content" / "qcif_gizmo_real.yuv");
  ASSERT_GE(yuv.size(), size_t(w) * h * 3 / 2 * 5);
  // Some tools appear in one entry only, such as trellis in the first and interlacing in the
  // second, so both are needed to compare them all.
  const EncodeSetup setups[] = {
      {"half-sample, four vectors", 0, QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS | QUOR_VOP_TRELLIS,
       QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16 | QUOR_ME_HALFREFINE8 | QUOR_ME_CHROMA_P | QUOR_ME_EXTRASTARTS16},
      {"MPEG quantization, quarter-sample, interlaced, rate-distortion",
       QUOR_VOL_MPEG_QUANT | QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_INTERLACED,
       QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS | QUOR_VOP_RD_MODES | QUOR_VOP_HVS_METRIC | QUOR_VOP_CHROMA_OPT,
       QUOR_ME_ADVDIAMOND16 | QUOR_ME_ADVDIAMOND8 | QUOR_ME_HALFREFINE16 | QUOR_ME_QUARTERREFINE16 |
           QUOR_ME_QUARTERREFINE8 | QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_SEARCH_RD |
           QUOR_ME_CHROMA_P},
  };
  for (const EncodeSetup& setup : setups) {
    std::vector<uint8_t> reference;
    for (uint32_t mask : levels) {
      init_flags(QUOR_PROC_FORCE | mask);
      const std::vector<uint8_t> bytes = encode_sequence(yuv, w, h, setup);
      // Without this, an encoder that failed at each level would pass, as empty outputs compare
      // equal.
      ASSERT_FALSE(bytes.empty()) << setup.name;
      if (mask == 0) reference = bytes;
      // Comparing digests keeps a failure message short; the sizes show whether the lengths differ
      // too.
      EXPECT_EQ(quor_test::md5_hex(bytes.data(), bytes.size()), quor_test::md5_hex(reference.data(), reference.size()))
          << setup.name << " differs at " << label(mask) << " (" << bytes.size() << " against " << reference.size()
          << " bytes)";
    }
  }
}

// The digest itself: RFC 1321 test vectors.
TEST(Md5, KnownDigests) {
  EXPECT_EQ(quor_test::md5_hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(quor_test::md5_hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  // At 80 bytes this input is longer than one 64-byte MD5 block, which the two shorter inputs
  // never exceed.
  const std::string long_text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  EXPECT_EQ(quor_test::md5_hex(long_text.data(), long_text.size()), "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
