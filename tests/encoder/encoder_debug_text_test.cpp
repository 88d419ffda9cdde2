// Frames with the debug flag carry their number, time stamp, distance to the key frame and
// type as text in the coded picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "decoder/decode_util.h"
#include "encoder/encoder_test_util.h"
#include "image/font.h"

namespace {

// Fraction of the text's ink samples that are bright in a decoded luma plane, and of the
// samples around them (within its box) that stay dark.
struct Match {
  double ink, background;
};
Match match(const uint8_t* luma, int w, int h, int x, int y, const char* text) {
  std::vector<uint8_t> mask(size_t(w) * h, 0), cu(size_t(w) * h / 4), cv(cu.size());
  quor::Image img;
  img.y = mask.data();
  img.u = cu.data();
  img.v = cv.data();
  quor::image_printf(&img, w, w, h, x, y, "%s", text);
  int ink = 0, ink_bright = 0, back = 0, back_dark = 0;
  const int right = std::min(w, x + 20 * int(std::strlen(text))), bottom = std::min(h, y + 24);
  for (int r = y; r < bottom; ++r)
    for (int c = x; c < right; ++c) {
      const bool bright = luma[size_t(r) * w + c] > 157;  // midway between ink and the grey 60
      if (mask[size_t(r) * w + c]) {
        ++ink;
        ink_bright += bright;
      } else {
        ++back;
        back_dark += !bright;
      }
    }
  return Match{ink ? double(ink_bright) / ink : 0, back ? double(back_dark) / back : 0};
}

}  // namespace

TEST(EncoderDebugText, FrameNumberStampAndTypeAreCoded) {
  const int w = 352, h = 288, frames = 3;
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.time_increment = 3;  // the stamp counts ticks of 3/25 s
  cp.time_resolution = 25;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h))), stream;
  std::vector<enc_test::Picture> pics;
  for (int n = 0; n <= frames; ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < frames) {
      pics.emplace_back(w, h);
      std::fill(pics.back().data.begin(), pics.back().data.end(), uint8_t(60));
      f.input = pics.back().planes();
    }
    f.quant = 2;
    f.vop_flags |= n == 1 ? 0 : QUOR_VOP_DEBUG;  // the second frame without
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (r <= 0) break;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);

  const quor_test::DecodeRun run = quor_test::decode_stream(stream);
  ASSERT_EQ(run.pictures.size(), size_t(frames));
  const struct {
    int frame;
    const char *line, *type;
  } want[] = {{0, "0  st:0  if:1", "IVOP"}, {2, "2  st:6  if:3", "PVOP"}};
  for (const auto& t : want) {
    const uint8_t* luma = run.pictures[size_t(t.frame)].yuv.data();
    for (const auto& [x, y, text] : {std::tuple{5, 5, t.line}, std::tuple{5, 200, t.type}}) {
      const Match m = match(luma, w, h, x, y, text);
      EXPECT_GT(m.ink, 0.95) << "frame " << t.frame << " \"" << text << "\"";
      EXPECT_GT(m.background, 0.95) << "frame " << t.frame << " \"" << text << "\"";
    }
  }
  // Without the flag the picture stays as it was.
  const Match none = match(run.pictures[1].yuv.data(), w, h, 5, 5, "1  st:3  if:2");
  EXPECT_LT(none.ink, 0.05);
}

// A B-frame is labelled as such; with closed groups, the B-frame left before an intra frame is
// coded as P and says so.
TEST(EncoderDebugText, BFrameAndClosedGroupTexts) {
  const int w = 352, h = 288;
  for (bool closed : {false, true}) {
    encoder_create_params cp = enc_test::create_record(w, h);
    cp.max_bframes = 1;
    cp.global_flags = closed ? QUOR_GLOBAL_CLOSED_GOP : 0;
    ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);
    std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h))), stream;
    const int types[] = {QUOR_TYPE_IVOP, QUOR_TYPE_BVOP, closed ? QUOR_TYPE_IVOP : QUOR_TYPE_PVOP};
    std::vector<enc_test::Picture> pics;
    for (int n = 0; n < 3; ++n) {
      pics.emplace_back(w, h);
      std::fill(pics.back().data.begin(), pics.back().data.end(), uint8_t(60));
    }
    for (int n = 0; n < 8; ++n) {
      encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
      if (n < 3) {
        f.input = pics[size_t(n)].planes();
        f.type = types[n];
      }
      f.quant = 2;
      f.vop_flags |= QUOR_VOP_DEBUG;
      const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
      if (r < 0) break;
      stream.insert(stream.end(), out.begin(), out.begin() + r);
    }
    quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
    const quor_test::DecodeRun run = quor_test::decode_stream(stream);
    ASSERT_EQ(run.pictures.size(), 3u);
    const uint8_t* second = run.pictures[1].yuv.data();
    EXPECT_EQ(run.pictures[1].type, closed ? QUOR_TYPE_PVOP : QUOR_TYPE_BVOP);
    const struct {
      int x, y;
      const char* text;
    } want[] = {{5, 5, "1  st:1  if:2"}, {5, 200, "BVOP"}, {5, 100, "CLOSED GOP BVOP->PVOP"}};
    for (const auto& t : want) {
      const Match m = match(second, w, h, t.x, t.y, t.text);
      if (t.y == 100 && !closed) {
        EXPECT_LT(m.ink, 0.05) << t.text;
        continue;
      }
      EXPECT_GT(m.ink, 0.95) << (closed ? "closed: " : "open: ") << t.text;
      // The frame decided as B was labelled so before it became a P-frame: both labels overlap.
      if (!(closed && t.y == 200)) {
        EXPECT_GT(m.background, 0.95) << (closed ? "closed: " : "open: ") << t.text;
      }
    }
    if (closed) {
      EXPECT_GT(match(second, w, h, 5, 200, "PVOP").ink, 0.95);
    }
  }
}
