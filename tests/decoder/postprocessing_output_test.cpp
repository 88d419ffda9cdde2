// Post-processing on the decoder's output path: it works on a copy of each delivered picture
// (references stay as decoded), with the quantizers of that picture, and reads the brightness
// only from records that have it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoder/decode_util.h"
#include "image/image.h"
#include "postproc/postprocessing.h"
#include "test_paths.h"

namespace {

using namespace quor;

// One delivered picture: its macroblock-aligned planes (read through the internal layout) and
// the quantizers the statistics report.
struct Delivered {
  int type;
  std::vector<uint8_t> y, u, v;
  std::vector<int32_t> quants;
};

struct Decoded {
  int mb_width = 0, mb_height = 0;
  std::vector<Delivered> pictures;
};

Decoded decode(const std::vector<uint8_t>& stream, int32_t flags, int32_t brightness, int32_t version = QUOR_VERSION) {
  Decoded run;
  dec_create_params create{};
  create.version = QUOR_VERSION;
  EXPECT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &create, nullptr), 0);
  void* dec = create.handle;
  size_t pos = 0;
  for (int calls = 0; calls < 10000; calls++) {
    const bool flushing = pos >= stream.size();
    dec_frame f{};
    dec_stats s{};
    f.version = version;
    s.version = QUOR_VERSION;
    f.decode_flags = flags;
    f.brightness = brightness;
    f.bitstream = flushing ? nullptr : stream.data() + pos;
    f.length = flushing ? -1 : int32_t(stream.size() - pos);
    f.output.csp = QUOR_CSP_INTERNAL;
    const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &s);
    if (r < 0) break;
    if (s.type == QUOR_TYPE_VOL) {
      run.mb_width = (s.data.vol.width + 15) / 16;
      run.mb_height = (s.data.vol.height + 15) / 16;
    } else if (s.type > 0) {
      Delivered d;
      d.type = s.type;
      const int w = 16 * run.mb_width, h = 16 * run.mb_height;
      auto grab = [&](std::vector<uint8_t>& out, const void* plane, int stride, int pw, int ph) {
        const auto* p = static_cast<const uint8_t*>(plane);
        for (int row = 0; row < ph; row++) out.insert(out.end(), p + row * stride, p + row * stride + pw);
      };
      grab(d.y, f.output.plane[0], f.output.stride[0], w, h);
      grab(d.u, f.output.plane[1], f.output.stride[1], w / 2, h / 2);
      grab(d.v, f.output.plane[2], f.output.stride[2], w / 2, h / 2);
      if (s.data.vop.quant_store)
        d.quants.assign(s.data.vop.quant_store, s.data.vop.quant_store + run.mb_width * run.mb_height);
      run.pictures.push_back(std::move(d));
    }
    if (flushing && s.type <= 0) break;
    if (!flushing) pos += size_t(r);
  }
  quor_decore(dec, QUOR_OP_DESTROY, nullptr, nullptr);
  return run;
}

std::vector<uint8_t> stream(const char* name) {
  return quor_test::read_file(quor_test::shared_dir() / "streams" / name);
}

// Filtering each plainly decoded picture with its own quantizers gives exactly what the
// decoder delivers with deblocking on; P-pictures match too, so the references stay unfiltered.
// The stream's size is not a multiple of 16: the last rows are filtered from decoded samples.
TEST(DecoderPostproc, DeliversTheFilteredCopyOfEachPicture) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("sp_odd_size.m4v");
  const uint32_t flags = QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA | QUOR_DEC_DERING_LUMA;
  const Decoded plain = decode(s, 0, 0), filtered = decode(s, int32_t(flags), 0);
  ASSERT_GT(plain.pictures.size(), 10u);
  ASSERT_EQ(plain.pictures.size(), filtered.pictures.size());
  const int mbw = plain.mb_width, mbh = plain.mb_height, ew = 16 * (mbw + 8), eh = 16 * (mbh + 8);
  auto state = std::make_unique<PostprocState>();
  init_postproc(state.get());
  Image img;
  ASSERT_EQ(image_create(&img, uint32_t(ew), uint32_t(eh)), 0);
  bool any_change = false;
  for (size_t i = 0; i < plain.pictures.size(); i++) {
    const Delivered& p = plain.pictures[i];
    ASSERT_EQ(p.quants.size(), size_t(mbw) * mbh);
    for (int row = 0; row < 16 * mbh; row++) std::copy_n(&p.y[size_t(row) * 16 * mbw], 16 * mbw, img.y + row * ew);
    for (int row = 0; row < 8 * mbh; row++) {
      std::copy_n(&p.u[size_t(row) * 8 * mbw], 8 * mbw, img.u + row * (ew / 2));
      std::copy_n(&p.v[size_t(row) * 8 * mbw], 8 * mbw, img.v + row * (ew / 2));
    }
    image_postproc(state.get(), &img, ew, p.quants.data(), mbw, mbh, mbw, flags, 0, 0, p.type == QUOR_TYPE_BVOP);
    const Delivered& f = filtered.pictures[i];
    EXPECT_EQ(f.type, p.type);
    for (int row = 0; row < 16 * mbh; row++)
      ASSERT_TRUE(std::equal(f.y.begin() + row * 16 * mbw, f.y.begin() + (row + 1) * 16 * mbw, img.y + row * ew))
          << "picture " << i << " luma row " << row;
    for (int row = 0; row < 8 * mbh; row++) {
      ASSERT_TRUE(std::equal(f.u.begin() + row * 8 * mbw, f.u.begin() + (row + 1) * 8 * mbw, img.u + row * (ew / 2)));
      ASSERT_TRUE(std::equal(f.v.begin() + row * 8 * mbw, f.v.begin() + (row + 1) * 8 * mbw, img.v + row * (ew / 2)));
    }
    any_change = any_change || f.y != p.y;
  }
  image_destroy(&img, uint32_t(ew));
  EXPECT_TRUE(any_change);
}

// Dering bits alone ask for nothing; brightness needs a record of minor version 1 or later.
TEST(DecoderPostproc, DeringAloneAndOldRecordsLeaveThePicturesAlone) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("sp_intra_q4.m4v");
  const Decoded plain = decode(s, 0, 0);
  const Decoded dering = decode(s, QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA, 0);
  const Decoded old = decode(s, 0, 40, QUOR_MAKE_VERSION(1, 0, 0));
  const Decoded bright = decode(s, 0, 40);
  ASSERT_FALSE(plain.pictures.empty());
  ASSERT_EQ(bright.pictures.size(), plain.pictures.size());
  for (size_t i = 0; i < plain.pictures.size(); i++) {
    EXPECT_EQ(dering.pictures[i].y, plain.pictures[i].y);
    EXPECT_EQ(old.pictures[i].y, plain.pictures[i].y);
    const auto& a = plain.pictures[i].y;
    const auto& b = bright.pictures[i].y;
    for (size_t k = 0; k < a.size(); k += 97) ASSERT_EQ(b[k], std::min(255, a[k] + 40));
    EXPECT_EQ(bright.pictures[i].u, plain.pictures[i].u);
    EXPECT_EQ(bright.pictures[i].v, plain.pictures[i].v);
  }
}

// Grain follows the instance, not the process: two decoders give the same grained pictures.
TEST(DecoderPostproc, FilmGrainIsTheSameInEveryInstance) {
  QUOR_REQUIRE_SHARED();
  const auto s = stream("sp_intra_q4.m4v");
  const Decoded a = decode(s, QUOR_DEC_FILM_GRAIN, 0);
  std::srand(4321);
  const Decoded b = decode(s, QUOR_DEC_FILM_GRAIN, 0);
  const Decoded plain = decode(s, 0, 0);
  ASSERT_EQ(a.pictures.size(), b.pictures.size());
  ASSERT_FALSE(a.pictures.empty());
  for (size_t i = 0; i < a.pictures.size(); i++) EXPECT_EQ(a.pictures[i].y, b.pictures[i].y);
  EXPECT_NE(a.pictures[0].y, plain.pictures[0].y);
}

}  // namespace
