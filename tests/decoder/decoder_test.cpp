// Frame loop of the decoder: delivery order around B-VOPs, statistics, flushing, and what it
// does with streams that give it nothing to decode into or no memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitstream/bitstream.h"
#include "bitstream/headers.h"
#include "decoder/decode_util.h"
#include "decoder/synthetic_stream.h"
#include "test_paths.h"
#include "utils/mem_align.h"

namespace {

using quor_test::intra_vop;
using quor_test::shared_dir;
using quor_test::vol_header;

struct Call {
  int result;
  int type;
};

class DecoderFixture : public testing::Test {
 protected:
  void SetUp() override {
    dec_create_params c{};
    c.version = QUOR_VERSION;
    ASSERT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
    dec = c.handle;
  }
  void TearDown() override { quor_decore(dec, QUOR_OP_DESTROY, nullptr, nullptr); }

  // One decode call on bytes [pos, end) into planes sized from the last VOL.
  Call decode(const std::vector<uint8_t>& s, size_t pos, int32_t flags = 0) {
    dec_frame f{};
    dec_stats st{};
    f.version = st.version = QUOR_VERSION;
    f.decode_flags = flags;
    f.bitstream = pos < s.size() ? s.data() + pos : nullptr;
    f.length = pos < s.size() ? int32_t(s.size() - pos) : -1;
    planes.assign(size_t(width) * height * 3 / 2 + 16, 0);
    f.output.csp = width ? QUOR_CSP_I420 : QUOR_CSP_NULL;
    f.output.plane[0] = planes.data();
    f.output.stride[0] = width;
    const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &st);
    if (st.type == QUOR_TYPE_VOL) {
      width = st.data.vol.width;
      height = st.data.vol.height;
      refused_flags = st.data.vol.decode_flags;
    }
    return Call{r, st.type};
  }

  // Calls until the input is used up; the types reported, in call order.
  std::vector<int> run(const std::vector<uint8_t>& s, int32_t flags = 0, size_t max_calls = 1000) {
    std::vector<int> types;
    size_t pos = 0;
    while (pos < s.size() && types.size() < max_calls) {
      const Call c = decode(s, pos, flags);
      EXPECT_GE(c.result, 0);
      if (c.result <= 0) break;
      types.push_back(c.type);
      pos += size_t(c.result);
    }
    return types;
  }

  void* dec = nullptr;
  int width = 0, height = 0;
  int32_t refused_flags = 0;  // decode_flags of the latest sequence-header report
  std::vector<uint8_t> planes;
};

std::vector<uint8_t> stream(const char* name) { return quor_test::read_file(shared_dir() / "streams" / name); }

TEST_F(DecoderFixture, ReordersAroundBFramesAndFlushesTheHeldReference) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("asp_b2.m4v");  // I0 P3 B1 B2 P6 B4 B5 ...
  const auto types = run(s, 0, 7);
  const std::vector<int> expected = {QUOR_TYPE_VOL,  QUOR_TYPE_NOTHING, QUOR_TYPE_IVOP, QUOR_TYPE_BVOP,
                                     QUOR_TYPE_BVOP, QUOR_TYPE_PVOP,    QUOR_TYPE_BVOP};
  EXPECT_EQ(types, expected);
}

TEST_F(DecoderFixture, FlushDeliversOnceThenEndsTheStream) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("asp_b2.m4v");
  std::vector<uint8_t> head;
  size_t pos = 0;
  for (int i = 0; i < 3; i++) pos += size_t(decode(s, pos).result);  // VOL, I0, P3 (delivers I0)
  const Call flush = decode(s, s.size());
  EXPECT_EQ(flush.result, 0);
  EXPECT_EQ(flush.type, QUOR_TYPE_PVOP);
  const Call again = decode(s, s.size());
  EXPECT_EQ(again.result, QUOR_E_END_OF_STREAM);
  EXPECT_EQ(again.type, QUOR_TYPE_NOTHING);
}

TEST_F(DecoderFixture, FlushOfAFreshDecoderEndsTheStream) {
  EXPECT_EQ(decode({}, 0).result, QUOR_E_END_OF_STREAM);
}

TEST_F(DecoderFixture, StreamStartingWithAPictureOtherThanIntraWaitsForOne) {
  QUOR_REQUIRE_SHARED();
  auto s = stream("sp_ip_4mv.m4v");
  // Drop the first I-VOP: find the first two VOP start codes and cut between them.
  const uint8_t vop[4] = {0, 0, 1, 0xB6};
  auto first = std::search(s.begin(), s.end(), vop, vop + 4);
  auto second = std::search(first + 4, s.end(), vop, vop + 4);
  ASSERT_NE(second, s.end());
  s.erase(first, second);
  // The P-VOPs before the second I-VOP are skipped: the first picture shown is that I-VOP,
  // followed by its 29 P-VOPs.
  const auto run = quor_test::decode_stream(s, false);
  EXPECT_EQ(run.first_error, 0);
  ASSERT_EQ(run.pictures.size(), 30u);
  EXPECT_EQ(run.pictures[0].type, QUOR_TYPE_IVOP);
  for (size_t i = 1; i < run.pictures.size(); i++) EXPECT_EQ(run.pictures[i].type, QUOR_TYPE_PVOP);
}

TEST_F(DecoderFixture, LowDelayPlaceholderByteShowsTheHeldReference) {
  const std::vector<uint8_t> placeholder = {0x7F};
  const Call c = decode(placeholder, 0, QUOR_DEC_LOW_DELAY);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.type, QUOR_TYPE_NOTHING);
}

TEST_F(DecoderFixture, PicturesWithoutAPlaceToGoAreSkipped) {
  struct Case {
    const char* what;
    std::vector<uint8_t> head;
  } cases[] = {
      {"no VOL", {}},
      {"0x0 VOL", vol_header(0, 0, 0)},
      {"binary-only shape VOL", vol_header(0, 0, 2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = c.head;
    const auto v = intra_vop();
    s.insert(s.end(), v.begin(), v.end());
    for (size_t pos = 0, n = 0; pos < s.size() && n < 8; n++) {
      const Call r = decode(s, pos);
      ASSERT_GE(r.result, 0);
      EXPECT_LE(r.type, 0);  // nothing delivered
      if (r.result == 0) break;
      pos += size_t(r.result);
    }
  }
}

TEST_F(DecoderFixture, FailedResizeLeavesASafeDecoderThatRecoversAtTheNextVol) {
  const auto vol = vol_header(176, 144, 0);
  quor::quor_malloc_fail_after(3);
  const Call failed = decode(vol, 0, QUOR_DEC_LOW_DELAY);
  quor::quor_malloc_fail_after(0);
  EXPECT_EQ(failed.result, QUOR_E_NO_MEMORY);
  // A picture without the size it needs is skipped, not decoded into released planes.
  const auto v = intra_vop();
  const Call skipped = decode(v, 0, QUOR_DEC_LOW_DELAY);
  EXPECT_GE(skipped.result, 0);
  EXPECT_EQ(skipped.type, QUOR_TYPE_NOTHING);
  // The same VOL again sizes the decoder.
  const Call again = decode(vol, 0, QUOR_DEC_LOW_DELAY);
  EXPECT_GT(again.result, 0);
  EXPECT_EQ(again.type, QUOR_TYPE_VOL);
  EXPECT_EQ(width, 176);
  const Call picture = decode(v, 0, QUOR_DEC_LOW_DELAY);
  EXPECT_GT(picture.result, 0);
  EXPECT_EQ(picture.type, QUOR_TYPE_IVOP);  // low delay: delivered at once
}

TEST_F(DecoderFixture, InterlacedPartitionedLayerIsRefusedAndItsPicturesSkipped) {
  const Call refused = decode(vol_header(176, 144, 0, true, true), 0, QUOR_DEC_LOW_DELAY);
  EXPECT_EQ(refused.result, QUOR_E_FAILED);
  EXPECT_EQ(refused.type, QUOR_TYPE_VOL);
  EXPECT_EQ(refused_flags, QUOR_LAYER_PARTITIONED_INTERLACED);
  const Call skipped = decode(intra_vop(), 0, QUOR_DEC_LOW_DELAY);
  EXPECT_GE(skipped.result, 0);
  EXPECT_EQ(skipped.type, QUOR_TYPE_NOTHING);
  // A decodable layer makes its pictures decodable again.
  EXPECT_EQ(decode(vol_header(176, 144, 0), 0, QUOR_DEC_LOW_DELAY).type, QUOR_TYPE_VOL);
  EXPECT_EQ(decode(intra_vop(), 0, QUOR_DEC_LOW_DELAY).type, QUOR_TYPE_IVOP);
}

TEST(DecoderCreate, FixedSizeAllocationFailureReturnsNoMemoryWithoutAHandle) {
  for (long n = 1; n <= 12; n++) {
    dec_create_params c{};
    c.version = QUOR_VERSION;
    c.width = 352;
    c.height = 288;
    quor::quor_malloc_fail_after(n);
    const int r = quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr);
    quor::quor_malloc_fail_after(0);
    if (r == 0) {
      ASSERT_NE(c.handle, nullptr);
      quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
      break;
    }
    EXPECT_EQ(r, QUOR_E_NO_MEMORY) << "failing allocation " << n;
    EXPECT_EQ(c.handle, nullptr);
  }
}

TEST(DecoderCreate, RefusesRecordsOfAnotherMajorVersion) {
  dec_create_params c{};
  c.version = 0x00020000;
  EXPECT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), QUOR_E_BAD_VERSION);
}

TEST_F(DecoderFixture, SizeChangeBetweenSequencesResizes) {
  QUOR_REQUIRE_SHARED();
  auto s = stream("sp_intra_q4.m4v");
  const auto cif = stream("sp_ip_4mv.m4v");
  s.insert(s.end(), cif.begin(), cif.end());
  const auto run = quor_test::decode_stream(s);
  EXPECT_EQ(run.first_error, 0);
  ASSERT_EQ(run.pictures.size(), 90u);
  EXPECT_EQ(run.pictures.front().width, 176);
  EXPECT_EQ(run.pictures.back().width, 352);
}

// The same pictures through the internal planes, three caller planes and a packed RGB layout.
TEST(DecoderOutput, LayoutsAgreeAndStatisticsCarryTheQuantizers) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("sp_intra_q4.m4v");  // 176x144, every macroblock at quantizer 4
  dec_create_params c{};
  c.version = QUOR_VERSION;
  ASSERT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  const int w = 176, h = 144;
  std::vector<uint8_t> planar(w * h * 3 / 2), bgra(w * h * 4), internal(w * h * 3 / 2), converted(w * h * 4);
  size_t pos = 0;
  int shown = 0;
  for (int call = 0; call < 40 && pos < s.size() && shown < 3; call++) {
    // Each layout decodes the same bytes in its own decoder state: decode once per layout.
    dec_frame f{};
    dec_stats st{};
    f.version = st.version = QUOR_VERSION;
    f.decode_flags = QUOR_DEC_LOW_DELAY;
    f.bitstream = s.data() + pos;
    f.length = int32_t(s.size() - pos);
    f.output.csp = QUOR_CSP_INTERNAL;
    const int r = quor_decore(c.handle, QUOR_OP_DECODE, &f, &st);
    ASSERT_GT(r, 0);
    pos += size_t(r);
    if (st.type <= 0) continue;
    shown++;
    ASSERT_NE(st.data.vop.quant_store, nullptr);
    EXPECT_EQ(st.data.vop.quant_store_stride, 11);
    for (int i = 0; i < 11 * 9; i++) EXPECT_EQ(st.data.vop.quant_store[i], 4) << "macroblock " << i;
    // Internal planes copied out, then the same picture converted by the global service.
    for (int y = 0; y < h; y++)
      std::memcpy(&internal[size_t(y) * w], static_cast<uint8_t*>(f.output.plane[0]) + y * f.output.stride[0], w);
    for (int p = 1; p < 3; p++)
      for (int y = 0; y < h / 2; y++)
        std::memcpy(&internal[size_t(w) * h + size_t(p - 1) * (w / 2) * (h / 2) + size_t(y) * (w / 2)],
                    static_cast<uint8_t*>(f.output.plane[p]) + y * f.output.stride[p], w / 2);
    // Redecode the picture into caller layouts through a second decoder at the same point.
    dec_create_params c2{};
    c2.version = QUOR_VERSION;
    ASSERT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c2, nullptr), 0);
    for (int layout = 0; layout < 2; layout++) {
      size_t p2 = 0;
      for (int k = 0; k < 40 && p2 < pos; k++) {
        dec_frame g{};
        g.version = QUOR_VERSION;
        g.decode_flags = QUOR_DEC_LOW_DELAY;
        g.bitstream = s.data() + p2;
        g.length = int32_t(pos - p2);
        if (layout == 0) {
          g.output.csp = QUOR_CSP_PLANAR;
          g.output.plane[0] = planar.data();
          g.output.plane[1] = planar.data() + w * h;
          g.output.plane[2] = planar.data() + w * h + w * h / 4;
          g.output.stride[0] = w;
          g.output.stride[1] = g.output.stride[2] = w / 2;
        } else {
          g.output.csp = QUOR_CSP_BGRA;
          g.output.plane[0] = bgra.data();
          g.output.stride[0] = w * 4;
        }
        const int r2 = quor_decore(c2.handle, QUOR_OP_DECODE, &g, nullptr);
        ASSERT_GT(r2, 0);
        p2 += size_t(r2);
      }
    }
    quor_decore(c2.handle, QUOR_OP_DESTROY, nullptr, nullptr);
    EXPECT_EQ(planar, internal) << "picture " << shown;
    global_convert_params cv{};
    cv.version = QUOR_VERSION;
    cv.input.csp = QUOR_CSP_INTERNAL;
    cv.input.plane[0] = internal.data();
    cv.input.plane[1] = internal.data() + w * h;
    cv.input.plane[2] = internal.data() + w * h + w * h / 4;
    cv.input.stride[0] = w;
    cv.output.csp = QUOR_CSP_BGRA;
    cv.output.plane[0] = converted.data();
    cv.output.stride[0] = w * 4;
    cv.width = w;
    cv.height = h;
    ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_CONVERT, &cv, nullptr), 0);
    EXPECT_EQ(bgra, converted) << "picture " << shown;
  }
  EXPECT_EQ(shown, 3);
  quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
}

}  // namespace

namespace {

// A packed stream as the other maker's AVI files carry it, built from a B-frame stream: the
// "p" user data after the VOL, each reference VOP packed with the B-VOP that follows it, then
// a not-coded placeholder VOP for the slot the B-VOP left free.
struct PackedStream {
  std::vector<std::vector<uint8_t>> chunks;
};

int vop_type_at(const std::vector<uint8_t>& s, size_t pos) { return s[pos + 4] >> 6; }

// Not-coded VOP with the time of the reference whose header starts at pos.
std::vector<uint8_t> placeholder_for(const std::vector<uint8_t>& s, size_t pos, int increment_bits) {
  quor::Bitstream in;
  quor::BitstreamInit(&in, s.data() + pos + 4, s.size() - pos - 4);
  quor::BitstreamSkip(&in, 2);
  while (quor::BitstreamGetBit(&in)) {
  }
  quor::BitstreamSkip(&in, 1);
  const uint32_t increment = quor::BitstreamGetBits(&in, increment_bits);
  std::vector<uint8_t> out(16);
  quor::Bitstream w;
  quor::BitstreamInitWriter(&w, out.data(), out.size());
  quor::BitstreamPutBits(&w, 0x000001B6, 32);
  quor::BitstreamPutBits(&w, 1, 2);  // P
  quor::BitstreamPutBits(&w, 0, 1);  // same second as the reference
  quor::BitstreamPutBits(&w, 1, 1);
  quor::BitstreamPutBits(&w, increment, increment_bits);
  quor::BitstreamPutBits(&w, 1, 1);
  quor::BitstreamPutBits(&w, 0, 1);  // not coded
  quor::BitstreamPadAlways(&w);
  out.resize(quor::BitstreamLength(&w));
  return out;
}

PackedStream pack(const std::vector<uint8_t>& s, int increment_bits) {
  const uint8_t code[4] = {0, 0, 1, 0xB6};
  std::vector<size_t> vops;
  for (auto it = std::search(s.begin(), s.end(), code, code + 4); it != s.end();
       it = std::search(it + 4, s.end(), code, code + 4))
    vops.push_back(size_t(it - s.begin()));
  vops.push_back(s.size());
  PackedStream p;
  std::vector<uint8_t> head(s.begin(), s.begin() + long(vops[0]));
  const char user[] = "\x00\x00\x01\xB2" "DivX503b1393p";
  head.insert(head.end(), user, user + sizeof user - 1);
  auto slice = [&](size_t i) { return std::vector<uint8_t>(s.begin() + long(vops[i]), s.begin() + long(vops[i + 1])); };
  for (size_t i = 0; i + 1 < vops.size(); i++) {
    std::vector<uint8_t> chunk = i == 0 ? head : std::vector<uint8_t>{};
    const auto ref = slice(i);
    chunk.insert(chunk.end(), ref.begin(), ref.end());
    const bool b_follows = i + 2 < vops.size() && vop_type_at(s, vops[i + 1]) == 2;
    if (b_follows) {
      const auto b = slice(i + 1);
      chunk.insert(chunk.end(), b.begin(), b.end());
    }
    p.chunks.push_back(chunk);
    // A reference alone in its chunk is shown by its own call.
    if (b_follows) p.chunks.push_back(placeholder_for(s, vops[i], increment_bits));
    if (b_follows) i++;
  }
  return p;
}

TEST(DecoderPacked, LowDelayCallerGetsEveryPictureInDisplayOrder) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("asp_mpegquant.m4v");  // one B-VOP between references, resolution 25
  const auto plain = quor_test::decode_stream(s);
  ASSERT_EQ(plain.pictures.size(), 40u);
  const PackedStream packed = pack(s, 5);

  dec_create_params c{};
  c.version = QUOR_VERSION;
  ASSERT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  std::vector<quor_test::DecodedPicture> shown;
  int width = 0, height = 0;
  std::vector<uint8_t> planes;
  for (const auto& chunk : packed.chunks) {
    // One call per chunk, as a caller with a container does (the VOL call comes first).
    size_t used = 0;
    for (int k = 0; k < 3 && used < chunk.size(); k++) {
      dec_frame f{};
      dec_stats st{};
      f.version = st.version = QUOR_VERSION;
      f.decode_flags = QUOR_DEC_LOW_DELAY;
      f.bitstream = chunk.data() + used;
      f.length = int32_t(chunk.size() - used);
      planes.assign(size_t(width) * height * 3 / 2, 0);
      f.output.csp = width ? QUOR_CSP_I420 : QUOR_CSP_NULL;
      f.output.plane[0] = planes.data();
      f.output.stride[0] = width;
      const int r = quor_decore(c.handle, QUOR_OP_DECODE, &f, &st);
      ASSERT_GE(r, 0);
      used += size_t(r);
      if (st.type == QUOR_TYPE_VOL) {
        width = st.data.vol.width;
        height = st.data.vol.height;
        continue;
      }
      if (st.type > 0) shown.push_back({st.type, width, height, planes});
      break;
    }
  }
  dec_frame flush{};
  flush.version = QUOR_VERSION;
  flush.decode_flags = QUOR_DEC_LOW_DELAY;
  flush.length = -1;
  EXPECT_EQ(quor_decore(c.handle, QUOR_OP_DECODE, &flush, nullptr), QUOR_E_END_OF_STREAM);
  quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);

  ASSERT_EQ(shown.size(), plain.pictures.size());
  for (size_t i = 0; i < shown.size(); i++) {
    // The placeholder shows the held reference as a P picture.
    EXPECT_EQ(shown[i].type, plain.pictures[i].type) << "picture " << i;
    // Same pictures (I420 here, three planes there: equal for even sizes).
    EXPECT_TRUE(shown[i].yuv == plain.pictures[i].yuv) << "picture " << i;
  }
}

}  // namespace

namespace {

// Row-by-row delivery into one caller picture that is kept between calls (not-coded
// macroblocks are left as the previous picture had them) gives the same pictures.
TEST(DecoderSlices, RowDeliveryBuildsTheSamePictures) {
  QUOR_REQUIRE_SHARED();
  for (const char* name : {"sp_ip_4mv.m4v", "sp_odd_size.m4v", "sp_resync.m4v", "dp_partitioned.m4v"}) {
    SCOPED_TRACE(name);
    const auto s = stream(name);
    const auto plain = quor_test::decode_stream(s);
    dec_create_params c{};
    c.version = QUOR_VERSION;
    ASSERT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
    int w = 0, h = 0;
    std::vector<uint8_t> pic;
    size_t pos = 0, shown = 0;
    while (pos < s.size()) {
      dec_frame f{};
      dec_stats st{};
      f.version = st.version = QUOR_VERSION;
      f.decode_flags = QUOR_DEC_LOW_DELAY;
      f.bitstream = s.data() + pos;
      f.length = int32_t(s.size() - pos);
      const int cw = (w + 1) / 2, ch = (h + 1) / 2;
      f.output.csp = QUOR_CSP_SLICE;
      f.output.plane[0] = pic.data();
      f.output.plane[1] = pic.data() + size_t(w) * h;
      f.output.plane[2] = pic.data() + size_t(w) * h + size_t(cw) * ch;
      f.output.stride[0] = w;
      f.output.stride[1] = f.output.stride[2] = cw;
      const int r = quor_decore(c.handle, QUOR_OP_DECODE, &f, &st);
      ASSERT_GT(r, 0);
      pos += size_t(r);
      if (st.type == QUOR_TYPE_VOL) {
        w = st.data.vol.width;
        h = st.data.vol.height;
        pic.assign(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2), 0);
      } else if (st.type > 0) {
        ASSERT_LT(shown, plain.pictures.size());
        size_t diff = 0, first = 0;
        for (size_t k = 0; k < pic.size(); k++)
          if (pic[k] != plain.pictures[shown].yuv[k] && !diff++) first = k;
        EXPECT_EQ(diff, 0u) << "picture " << shown << ", first difference at byte " << first << ": "
                            << int(pic[first]) << " vs " << int(plain.pictures[shown].yuv[first]) << " of " << diff;
        shown++;
      }
    }
    EXPECT_EQ(shown, plain.pictures.size());
    quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  }
}

}  // namespace

namespace {

// A global-motion layer (three warp points) with an I-VOP and S-VOPs whose macroblock data is
// arbitrary: whatever the warp points, prediction stays inside the pictures (the sanitizer
// build checks) and every S-VOP is delivered.
std::vector<uint8_t> gmc_stream(int accuracy, bool qpel, const int (*points)[6], int count, uint32_t seed) {
  std::vector<uint8_t> buf(1 << 16);
  quor::Bitstream bs;
  quor::BitstreamInitWriter(&bs, buf.data(), buf.size());
  quor::BitstreamPutBits(&bs, 0x00000120, 32);
  quor::BitstreamPutBits(&bs, 0, 1);
  quor::BitstreamPutBits(&bs, 17, 8);  // advanced simple
  quor::BitstreamPutBits(&bs, 1, 1);   // layer identifier
  quor::BitstreamPutBits(&bs, 2, 4);   // version 2
  quor::BitstreamPutBits(&bs, 4, 3);
  quor::BitstreamPutBits(&bs, 1, 4);  // square pixels
  quor::BitstreamPutBits(&bs, 1, 1);  // control parameters
  quor::BitstreamPutBits(&bs, 1, 2);
  quor::BitstreamPutBits(&bs, 1, 1);  // low delay
  quor::BitstreamPutBits(&bs, 0, 1);
  quor::BitstreamPutBits(&bs, 0, 2);  // rectangular
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 25, 16);
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 0, 1);
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 80, 13);
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 48, 13);
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 0, 1);  // progressive
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 2, 2);  // global motion compensation
  quor::BitstreamPutBits(&bs, 3, 6);  // warp points
  quor::BitstreamPutBits(&bs, uint32_t(accuracy), 2);
  quor::BitstreamPutBits(&bs, 0, 1);  // no brightness change
  quor::BitstreamPutBits(&bs, 0, 1);  // 8 bit
  quor::BitstreamPutBits(&bs, 0, 1);  // H.263
  quor::BitstreamPutBits(&bs, qpel ? 1 : 0, 1);
  quor::BitstreamPutBits(&bs, 1, 1);  // no complexity estimation
  quor::BitstreamPutBits(&bs, 1, 1);  // no resync markers
  quor::BitstreamPutBits(&bs, 0, 1);
  quor::BitstreamPutBits(&bs, 0, 1);  // newpred
  quor::BitstreamPutBits(&bs, 0, 1);  // reduced resolution
  quor::BitstreamPutBits(&bs, 0, 1);  // scalability
  quor::BitstreamPadAlways(&bs);
  uint32_t r = seed;
  auto noise = [&](int bytes) {
    for (int i = 0; i < bytes; i++) {
      r = r * 1103515245u + 12345u;
      quor::BitstreamPutBits(&bs, (r >> 16) & 0xff, 8);
    }
  };
  auto vop_head = [&](int type, int tick) {
    quor::BitstreamPutBits(&bs, 0x000001B6, 32);
    quor::BitstreamPutBits(&bs, uint32_t(type), 2);
    quor::BitstreamPutBits(&bs, 0, 1);
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, uint32_t(tick), 5);
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, 1, 1);  // coded
    if (type == 3) quor::BitstreamPutBits(&bs, tick & 1, 1);  // rounding
    quor::BitstreamPutBits(&bs, 0, 3);
  };
  vop_head(0, 0);
  quor::BitstreamPutBits(&bs, 6, 5);  // quant
  noise(300);
  quor::BitstreamPadAlways(&bs);
  for (int k = 0; k < count; k++) {
    vop_head(3, k + 1);
    for (int i = 0; i < 6; i++) {
      quor::put_sprite_trajectory(&bs, points[k][i]);
      quor::BitstreamPutBits(&bs, 1, 1);
    }
    quor::BitstreamPutBits(&bs, 6, 5);  // quant
    quor::BitstreamPutBits(&bs, 2, 3);  // f_code
    noise(200);
    quor::BitstreamPadAlways(&bs);
  }
  buf.resize(quor::BitstreamLength(&bs));
  return buf;
}

TEST(DecoderGlobalMotion, AnyWarpStaysInsideThePictures) {
  static const int points[][6] = {
      {0, 0, 0, 0, 0, 0},                                    // no motion
      {5, -3, 0, 0, 0, 0},                                   // translation only: one-point form
      {16383, -16383, 16383, -16383, -16383, 16383},         // extremes
      {-16383, 16383, -16383, 16383, 16383, -16383},
      {40, 20, 8, -6, 6, 8},                                 // zoom and rotation
      {-200, 150, -90, 70, 300, -300},
  };
  const int n = int(sizeof points / sizeof points[0]);
  for (int accuracy = 0; accuracy < 4; accuracy++) {
    for (bool qpel : {false, true}) {
      SCOPED_TRACE(testing::Message() << "accuracy " << accuracy << (qpel ? " qpel" : ""));
      const auto s = gmc_stream(accuracy, qpel, points, n, uint32_t(accuracy * 2 + qpel));
      const auto run = quor_test::decode_stream(s, false, 0, QUOR_DEC_LOW_DELAY);
      EXPECT_EQ(run.first_error, 0);
      ASSERT_EQ(run.pictures.size(), size_t(n + 1));
      for (int k = 1; k <= n; k++) EXPECT_EQ(run.pictures[size_t(k)].type, QUOR_TYPE_SVOP);
    }
  }
}

}  // namespace

namespace {

// One decode call with a given output record; stats may be null.
struct RawCall {
  int result;
  dec_stats stats;
};
RawCall call(void* dec, const std::vector<uint8_t>& s, const picture_planes& out, bool with_stats, int32_t flags = 0) {
  dec_frame f{};
  RawCall c{};
  f.version = c.stats.version = QUOR_VERSION;
  f.decode_flags = flags;
  f.bitstream = s.empty() ? nullptr : s.data();
  f.length = s.empty() ? -1 : int32_t(s.size());
  f.output = out;
  c.result = quor_decore(dec, QUOR_OP_DECODE, &f, with_stats ? &c.stats : nullptr);
  return c;
}

// A decoder created without a size, destroyed at the end of the scope.
struct ScopedDecoder {
  void* handle = nullptr;
  ScopedDecoder() {
    dec_create_params p{};
    p.version = QUOR_VERSION;
    EXPECT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &p, nullptr), 0);
    handle = p.handle;
  }
  ~ScopedDecoder() { quor_decore(handle, QUOR_OP_DESTROY, nullptr, nullptr); }
  ScopedDecoder(const ScopedDecoder&) = delete;
  ScopedDecoder& operator=(const ScopedDecoder&) = delete;
};

picture_planes i420(std::vector<uint8_t>& buf, int w, int h) {
  buf.assign(size_t(w) * h * 3 / 2, 0);
  picture_planes p{};
  p.csp = QUOR_CSP_I420;
  p.plane[0] = buf.data();
  p.stride[0] = w;
  return p;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(DecoderLimits, CreateRefusesPicturesLargerThanTheEncoderWrites) {
  const struct {
    int w, h, expect;
  } cases[] = {{20000, 20000, QUOR_E_FAILED}, {8191, 8191, QUOR_E_FAILED}, {8192, 16, QUOR_E_FAILED},
               {16, 9000, QUOR_E_FAILED},     {8190, 16, 0},                {16, 8191, 0}};
  for (const auto& c : cases) {
    dec_create_params p{};
    p.version = QUOR_VERSION;
    p.width = c.w;
    p.height = c.h;
    EXPECT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &p, nullptr), c.expect) << c.w << "x" << c.h;
    if (c.expect == 0) {
      EXPECT_EQ(quor_decore(p.handle, QUOR_OP_DESTROY, nullptr, nullptr), 0);
    } else {
      EXPECT_EQ(p.handle, nullptr);
    }
  }
}

TEST(DecoderLimits, SequenceHeaderAboveTheLimitFailsWithItsSize) {
  ScopedDecoder d;
  ASSERT_NE(d.handle, nullptr);
  const picture_planes none{QUOR_CSP_NULL, {}, {}};
  const RawCall big = call(d.handle, vol_header(8191, 8191, 0), none, true);
  EXPECT_EQ(big.result, QUOR_E_FAILED);
  EXPECT_EQ(big.stats.type, QUOR_TYPE_VOL);
  EXPECT_EQ(big.stats.data.vol.width, 8191);
  EXPECT_EQ(big.stats.data.vol.height, 8191);
  EXPECT_EQ(call(d.handle, vol_header(8191, 8191, 0), none, false).result, QUOR_E_FAILED);
  // Wider than the old limit's side but within the area the encoder can write.
  const RawCall wide = call(d.handle, vol_header(8190, 64, 0), none, true);
  EXPECT_GT(wide.result, 0);
  EXPECT_EQ(wide.stats.type, QUOR_TYPE_VOL);
  EXPECT_EQ(wide.stats.data.vol.width, 8190);
#if !defined(__SANITIZE_ADDRESS__)
  // More samples than 4096 x 4096, as the encoder may write them (about 250 MB of pictures).
  const RawCall large = call(d.handle, vol_header(8190, 2100, 0), none, true);
  EXPECT_GT(large.result, 0);
  EXPECT_EQ(large.stats.data.vol.height, 2100);
#endif
}

// Every output record is checked before the decoder writes through it.
TEST(DecoderOutputChecks, BadRecordsFailBeforeAnythingIsWritten) {
  const int w = 176, h = 144;
  std::vector<uint8_t> buf;
  const picture_planes good = i420(buf, w, h);
  struct Case {
    const char* what;
    picture_planes out;
    int expect;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto edit, int expect) {
    picture_planes o = good;
    edit(o);
    cases.push_back({what, o, expect});
  };
  add("null plane", [](picture_planes& o) { o.plane[0] = nullptr; }, QUOR_E_FAILED);
  add("negative stride", [](picture_planes& o) { o.stride[0] = -w; }, QUOR_E_FAILED);
  add("narrow stride", [](picture_planes& o) { o.stride[0] = w - 1; }, QUOR_E_FAILED);
  add("unknown colour space", [](picture_planes& o) { o.csp = 0x20000; }, QUOR_E_BAD_FORMAT);
  add("planar without chroma", [](picture_planes& o) { o.csp = QUOR_CSP_PLANAR; }, QUOR_E_FAILED);
  add("packed RGB too narrow", [](picture_planes& o) { o.csp = QUOR_CSP_BGRA, o.stride[0] = 3 * w; }, QUOR_E_FAILED);
  add("slices without chroma", [](picture_planes& o) { o.csp = QUOR_CSP_SLICE; }, QUOR_E_FAILED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedDecoder d;
    ASSERT_NE(d.handle, nullptr);
    const picture_planes none{QUOR_CSP_NULL, {}, {}};
    ASSERT_EQ(call(d.handle, vol_header(w, h, 0), none, true, QUOR_DEC_LOW_DELAY).stats.type, QUOR_TYPE_VOL);
    std::fill(buf.begin(), buf.end(), uint8_t(0xEE));
    const RawCall r = call(d.handle, intra_vop(), c.out, true, QUOR_DEC_LOW_DELAY);
    EXPECT_EQ(r.result, c.expect);
    EXPECT_EQ(r.stats.type, QUOR_TYPE_NOTHING);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0xEE; }));
    // The good record still works.
    EXPECT_EQ(call(d.handle, intra_vop(), good, true, QUOR_DEC_LOW_DELAY).stats.type, QUOR_TYPE_IVOP);
    }
}

// A caller without a statistics record is never given a picture of a size it was not told.
TEST(DecoderOutputChecks, SizeChangeIsReportedBeforeAPictureOfTheNewSize) {
  ScopedDecoder d;
  ASSERT_NE(d.handle, nullptr);
  std::vector<uint8_t> small_buf, large_buf;
  const picture_planes small = i420(small_buf, 176, 144), large = i420(large_buf, 352, 288);
  // The first size counts as known: pictures are delivered without statistics.
  EXPECT_GT(call(d.handle, concat({vol_header(176, 144, 0), intra_vop()}), small, false, QUOR_DEC_LOW_DELAY).result,
            0);
  const auto next = concat({vol_header(352, 288, 0), intra_vop()});
  EXPECT_EQ(call(d.handle, next, small, false, QUOR_DEC_LOW_DELAY).result, QUOR_E_SIZE_CHANGED);
  EXPECT_EQ(call(d.handle, next, small, false, QUOR_DEC_LOW_DELAY).result, QUOR_E_SIZE_CHANGED);  // until told
  const RawCall told = call(d.handle, next, small, true, QUOR_DEC_LOW_DELAY);
  EXPECT_EQ(told.result, 0);
  EXPECT_EQ(told.stats.type, QUOR_TYPE_VOL);
  EXPECT_EQ(told.stats.data.vol.width, 352);
  EXPECT_EQ(told.stats.data.vol.height, 288);
  const RawCall vol = call(d.handle, next, large, true, QUOR_DEC_LOW_DELAY);
  ASSERT_GT(vol.result, 0);
  EXPECT_EQ(vol.stats.type, QUOR_TYPE_VOL);
  const RawCall pic = call(d.handle, intra_vop(), large, false, QUOR_DEC_LOW_DELAY);
  EXPECT_GT(pic.result, 0);
}

// The reference held back for reordering is delivered at a size change, in its own size.
TEST(DecoderOutputChecks, HeldReferenceOfTheOldSizeIsDeliveredAtASizeChange) {
  ScopedDecoder d;
  ASSERT_NE(d.handle, nullptr);
  std::vector<uint8_t> small_buf, large_buf;
  const picture_planes small = i420(small_buf, 176, 144), large = i420(large_buf, 352, 288);
  const picture_planes none{QUOR_CSP_NULL, {}, {}};
  ASSERT_EQ(call(d.handle, vol_header(176, 144, 0), none, true).stats.type, QUOR_TYPE_VOL);
  EXPECT_EQ(call(d.handle, intra_vop(), small, true).stats.type, QUOR_TYPE_NOTHING);  // held back
  EXPECT_EQ(call(d.handle, intra_vop(), small, true).stats.type, QUOR_TYPE_IVOP);     // the first
  const RawCall at_change = call(d.handle, vol_header(352, 288, 0), small, true);
  EXPECT_GT(at_change.result, 0);
  EXPECT_EQ(at_change.stats.type, QUOR_TYPE_IVOP);  // the second, not dropped
  const RawCall told = call(d.handle, intra_vop(), small, true);
  EXPECT_EQ(told.result, 0);
  EXPECT_EQ(told.stats.type, QUOR_TYPE_VOL);
  EXPECT_EQ(told.stats.data.vol.width, 352);
  EXPECT_EQ(call(d.handle, intra_vop(), large, true).stats.type, QUOR_TYPE_NOTHING);  // held back
  EXPECT_EQ(call(d.handle, {}, large, true).stats.type, QUOR_TYPE_IVOP);              // flush
}

}  // namespace
