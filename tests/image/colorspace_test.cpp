// Colour conversion: hand-computed pixels for every layout, field handling, bottom-up storage,
// round trips, the macroblock padding, and the argument checks of the global convert service.
#include "image/colorspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel_table.h"
#include "quor.h"
#include "utils/cpu.h"

namespace {

using quor::Image;

// An internal picture with the library's geometry: 64/32-sample margins, stride = edged width.
struct TestImage {
  // ew and eh are the luma plane's width and height with the margins included; the chroma planes
  // use half of each.
  int width, height, ew, eh;
  std::vector<uint8_t> ybuf, ubuf, vbuf;
  Image img;
  // fill goes into every byte, margins included, so a test can pick a value and later tell the
  // samples a conversion wrote from those it left alone.
  TestImage(int w, int h, uint8_t fill = 0) : width(w), height(h) {
    // The size is rounded up to whole macroblocks and eight more are added, 64 samples on each
    // side: width 100 becomes 7 + 8 = 15 macroblocks, so ew is 240, and width 2 gives 144.
    ew = 16 * ((w + 15) / 16 + 8);
    eh = 16 * ((h + 15) / 16 + 8);
    ybuf.assign(size_t(ew) * (eh + 1) + 64, fill);
    ubuf.assign(size_t(ew / 2) * (eh / 2) + 64, fill);
    vbuf.assign(size_t(ew / 2) * (eh / 2) + 64, fill);
    // The Image holds bare pointers into the vectors, placed past the top and left margins. A
    // copied TestImage would still point into the original's buffers, so it is passed by
    // reference.
    img.y = ybuf.data() + 64 * ew + 64;
    img.u = ubuf.data() + 32 * (ew / 2) + 32;
    img.v = vbuf.data() + 32 * (ew / 2) + 32;
  }
  // The column comes first and the row second in these accessors. Nothing checks the range, and
  // the padding test relies on this to read samples beyond the picture's own width and height.
  uint8_t& Y(int x, int r) { return img.y[r * ew + x]; }
  uint8_t& U(int x, int r) { return img.u[r * (ew / 2) + x]; }
  uint8_t& V(int x, int r) { return img.v[r * (ew / 2) + x]; }
  // Only plane 0 is handed over, which is enough for packed pixels and for planar pictures in one
  // buffer. Tests that need separate chroma planes call image_input or image_output themselves.
  int input(int csp, void* p0, int s0, int interlacing = 0) {
    void* planes[4] = {p0, nullptr, nullptr, nullptr};
    int32_t strides[4] = {s0, 0, 0, 0};
    return quor::image_input(&img, width, height, ew, planes, strides, csp, interlacing);
  }
  int output(int csp, void* p0, int s0, int interlacing = 0) {
    void* planes[4] = {p0, nullptr, nullptr, nullptr};
    int32_t strides[4] = {s0, 0, 0, 0};
    return quor::image_output(&img, width, height, ew, planes, strides, csp, interlacing);
  }
};

// Runs every test once with the portable references and once with the detected variants.
class Colorspace : public ::testing::TestWithParam<uint32_t> {
 protected:
  // The kernel choice is global state, not part of a picture, so it must be made before a test
  // converts anything. TearDown puts the detected kernels back for the tests that run after this
  // fixture.
  void SetUp() override { quor::init_kernels(GetParam() ? quor::detect_cpu_flags() : QUOR_PROC_FORCE); }
  void TearDown() override { quor::init_kernels(quor::detect_cpu_flags()); }
};
INSTANTIATE_TEST_SUITE_P(Kernels, Colorspace, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param ? "detected" : "reference"; });

struct Rgb {
  int r, g, b;
};

// Byte layout of the 24- and 32-bit codes; alpha -1 for 24-bit.
struct Layout8 {
  // ri, gi, bi and ai are byte offsets inside one pixel of bpp bytes, in memory order: for BGRA ri
  // is 2, so red is the third byte.
  int csp, bpp, ri, gi, bi, ai;
  const char* name;
};
const Layout8 kLayouts8[] = {
    {QUOR_CSP_BGRA, 4, 2, 1, 0, 3, "BGRA"}, {QUOR_CSP_ABGR, 4, 3, 2, 1, 0, "ABGR"},
    {QUOR_CSP_RGBA, 4, 0, 1, 2, 3, "RGBA"}, {QUOR_CSP_ARGB, 4, 1, 2, 3, 0, "ARGB"},
    {QUOR_CSP_BGR, 3, 2, 1, 0, -1, "BGR"},  {QUOR_CSP_RGB, 3, 0, 1, 2, -1, "RGB"},
};

// Pattern of every 2x2 group: red, green / blue, red.
const Rgb kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255};

// Feeds pure red, green and blue pixels through each layout and compares with values computed by
// hand. A swapped channel shows at once, because the three colours have clearly different luma.
TEST_P(Colorspace, RgbInputPixels) {
  for (const Layout8& L : kLayouts8) {
    // Width 2 is smaller than one 16-pixel step, and 36 is two such steps plus four columns, so
    // short rows and leftover columns are both covered.
    for (int w : {2, 36}) {
      SCOPED_TRACE(std::string(L.name) + " width " + std::to_string(w));
      // The 16 spare bytes per row make the stride differ from the row length, so a conversion
      // that treated the rows as contiguous would pick up filler as pixels.
      const int stride = w * L.bpp + 16;
      std::vector<uint8_t> pic(size_t(stride) * 2, 0x77);  // alpha bytes stay 0x77: ignored
      for (int x = 0; x < w; ++x) {
        for (int r = 0; r < 2; ++r) {
          const Rgb c = r == 0 ? ((x & 1) ? kGreen : kRed) : ((x & 1) ? kRed : kBlue);
          uint8_t* p = &pic[size_t(r) * stride + size_t(x) * L.bpp];
          p[L.ri] = uint8_t(c.r);
          p[L.gi] = uint8_t(c.g);
          p[L.bi] = uint8_t(c.b);
        }
      }
      TestImage t(w, 2);
      ASSERT_EQ(t.input(L.csp, pic.data(), stride), 0);
      for (int x = 0; x < w; x += 2) {
        EXPECT_EQ(t.Y(x, 0), 82);
        EXPECT_EQ(t.Y(x + 1, 0), 145);
        EXPECT_EQ(t.Y(x, 1), 41);
        EXPECT_EQ(t.Y(x + 1, 1), 82);
        // The four pixels of a group share one chroma sample. Two reds, a green and a blue sum to
        // R 510, G 255 and B 255, which comes out as Cb 119 and Cr 156.
        EXPECT_EQ(t.U(x / 2, 0), 119);
        EXPECT_EQ(t.V(x / 2, 0), 156);
      }
    }
  }
}

TEST_P(Colorspace, Rgb16InputPixels) {
  struct Case {
    int csp;
    uint16_t red, green, blue;
    // Only green luma depends on the code, since 5-6-5 gives green a sixth bit: 63 << 2 is 252 and
    // yields 143, while 31 << 3 is 248 and yields 141. Red and blue have five bits in both, so
    // they peak at 248 and their luma stays just below the 24-bit results, 80 against 82 for red.
    int y_green;
  } cases[] = {{QUOR_CSP_RGB555, 0x7c00, 0x03e0, 0x001f, 141}, {QUOR_CSP_RGB565, 0xf800, 0x07e0, 0x001f, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csp);
    // Bits that the widening drops must not matter: 0x8000 in 5-5-5.
    const uint16_t top = c.csp == QUOR_CSP_RGB555 ? 0x8000 : 0;
    const uint16_t words[4] = {uint16_t(c.red | top), c.green, c.blue, c.red};
    uint8_t pic[8];
    for (int i = 0; i < 4; ++i) {
      // The words are stored low byte first by hand, so the test does not depend on the byte order
      // of the machine it runs on.
      pic[2 * i] = uint8_t(words[i]);
      pic[2 * i + 1] = uint8_t(words[i] >> 8);
    }
    TestImage t(2, 2);
    ASSERT_EQ(t.input(c.csp, pic, 4), 0);
    EXPECT_EQ(t.Y(0, 0), 80);
    EXPECT_EQ(t.Y(1, 0), c.y_green);
    EXPECT_EQ(t.Y(0, 1), 40);
    EXPECT_EQ(t.Y(1, 1), 80);
    EXPECT_EQ(t.U(0, 0), 119);
    EXPECT_EQ(t.V(0, 0), 155);
  }
}

// Full black and white must land on luma 16 and 235, the ends of the video range, and grey input
// must leave both chroma samples at exactly 128.
TEST_P(Colorspace, BlackAndWhiteRoundTheNeutralPoint) {
  for (int value : {0, 255}) {
    uint8_t pic[4 * 3];
    std::memset(pic, value, sizeof pic);
    TestImage t(2, 2);
    ASSERT_EQ(t.input(QUOR_CSP_BGR, pic, 6), 0);
    EXPECT_EQ(t.Y(0, 0), value ? 235 : 16);
    EXPECT_EQ(t.U(0, 0), 128);
    EXPECT_EQ(t.V(0, 0), 128);
  }
  // The tables hold products with the offset already taken off. Luma entry 235 is 9535 * (235 -
  // 16), and chroma entries count from 128, so entry 128 is 0 and entry 1 is the factor times
  // -127.
  EXPECT_EQ(quor::RGB_Y_tab[235], 9535 * 219);
  EXPECT_EQ(quor::R_V_tab[0], -13074 * 128);
  EXPECT_EQ(quor::G_U_tab[255], 3203 * 127);
  EXPECT_EQ(quor::G_V_tab[128], 0);
  EXPECT_EQ(quor::B_U_tab[1], -16531 * 127);
}

// Output: groups (Cb 90, Cr 240) and (Cb 150, Cr 60), luma chosen so that components clip.
struct OutPixel {
  // One luma value and the colour it gives with the chroma of its column pair.
  int y;
  Rgb rgb;
};
// Fills a two-row picture whose colours repeat every four columns. Columns 0 and 1 share the first
// chroma pair, columns 2 and 3 the second. The order of row0 must stay in step with the colours in
// expected_output.
void fill_output_picture(TestImage& t) {
  // Luma 16 with Cb 90 and Cr 240 gives red of about 178.7, which truncates to 178, while green
  // and blue fall below zero and clip to 0. Luma 82 with the same chroma takes red just over 255,
  // so it clips at the other end.
  const OutPixel row0[4] = {{82, {255, 0, 0}}, {16, {178, 0, 0}}, {100, {0, 144, 142}}, {180, {82, 237, 235}}};
  for (int x = 0; x < t.width; ++x) {
    t.Y(x, 0) = uint8_t(row0[x % 4].y);
    // The remainder is taken before the exclusive or, so columns 0 and 1 swap, and so do 2 and 3.
    // The swap never leaves a chroma group, so each luma value keeps its chroma and therefore its
    // colour.
    t.Y(x, 1) = uint8_t(row0[x % 4 ^ 1].y);  // neighbours swapped in the second row
  }
  for (int x = 0; x < t.width / 2; ++x) {
    t.U(x, 0) = (x & 1) ? 150 : 90;
    t.V(x, 0) = (x & 1) ? 60 : 240;
  }
}
// Returns the colour fill_output_picture put at column x of row r, undoing the swap of the second
// row.
Rgb expected_output(int x, int r) {
  const Rgb colours[4] = {{255, 0, 0}, {178, 0, 0}, {0, 144, 142}, {82, 237, 235}};
  return colours[r == 0 ? x % 4 : (x % 4) ^ 1];
}

TEST_P(Colorspace, RgbOutputPixels) {
  for (const Layout8& L : kLayouts8) {
    for (int w : {4, 36}) {
      SCOPED_TRACE(std::string(L.name) + " width " + std::to_string(w));
      TestImage t(w, 2);
      fill_output_picture(t);
      const int stride = w * L.bpp + 16;
      // The filler serves two checks: the alpha byte must change from 0x77 to 0, and the first
      // byte after each row must still be 0x77.
      std::vector<uint8_t> pic(size_t(stride) * 2, 0x77);
      ASSERT_EQ(t.output(L.csp, pic.data(), stride), 0);
      for (int r = 0; r < 2; ++r) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = &pic[size_t(r) * stride + size_t(x) * L.bpp];
          const Rgb e = expected_output(x, r);
          EXPECT_EQ(p[L.ri], e.r) << x << "," << r;
          EXPECT_EQ(p[L.gi], e.g) << x << "," << r;
          EXPECT_EQ(p[L.bi], e.b) << x << "," << r;
          if (L.ai >= 0) {
            EXPECT_EQ(p[L.ai], 0);
          }
        }
        EXPECT_EQ(pic[size_t(r) * stride + size_t(w) * L.bpp], 0x77);  // nothing past the row
      }
    }
  }
  // A black and a white pixel with neutral chroma. White stops at 254 because the result is
  // truncated: 9535 * 219 / 8192 is 254.9, and all three components lose the fraction.
  TestImage t(2, 2);
  t.Y(0, 0) = 16;
  t.Y(1, 0) = 235;
  t.U(0, 0) = t.V(0, 0) = 128;
  uint8_t pic[12];
  ASSERT_EQ(t.output(QUOR_CSP_RGB, pic, 6), 0);
  EXPECT_EQ(pic[0] | pic[1] | pic[2], 0);
  EXPECT_EQ(pic[3], 254);
  EXPECT_EQ(pic[4], 254);
  EXPECT_EQ(pic[5], 254);
}

// The truncation error of each component travels along the row, restarting at every row.
TEST_P(Colorspace, Rgb16OutputCarriesTheError) {
  struct Case {
    int csp;
    // Row 0 in 5-5-5 starts with red 0, green 144 and blue 142. Blue becomes 142 >> 3 = 17 with 6
    // left over, so the word is 18 << 5 | 17 = 0x251. The next blue is 143, and 143 + 6 = 149
    // gives 18, so the word is 0x252; without the carry it would have stayed at 17.
    uint16_t row0[6], row1[6];
  } cases[] = {
      {QUOR_CSP_RGB555, {0x251, 0x252, 0x252, 0x252, 0x273, 0x272}, {0x252, 0x272, 0x252, 0x272, 0x252, 0x252}},
      {QUOR_CSP_RGB565, {0x491, 0x492, 0x492, 0x4b2, 0x4d3, 0x4d2}, {0x4b2, 0x4d2, 0x4b2, 0x4d2, 0x492, 0x492}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csp);
    TestImage t(6, 2);
    for (int x = 0; x < 6; ++x) {
      // Both rows hold the same six luma values, rising in row 0 and falling in row 1. The carried
      // error depends on the order, so row 1 is not row 0 reversed, and its first word shows that
      // it started without an error from the row above.
      t.Y(x, 0) = uint8_t(100 + x);
      t.Y(x, 1) = uint8_t(105 - x);
    }
    for (int x = 0; x < 3; ++x) {
      t.U(x, 0) = 150;
      t.V(x, 0) = 60;
    }
    uint8_t pic[24];
    ASSERT_EQ(t.output(c.csp, pic, 12), 0);
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(pic[2 * x] | (pic[2 * x + 1] << 8), c.row0[x]) << x;
      EXPECT_EQ(pic[12 + 2 * x] | (pic[12 + 2 * x + 1] << 8), c.row1[x]) << x;
    }
  }
}

struct Layout422 {
  int csp, y0, u, v;  // byte positions inside a four-byte group; the second luma is at y0 + 2
};
const Layout422 kLayouts422[] = {{QUOR_CSP_YUY2, 0, 1, 3}, {QUOR_CSP_UYVY, 1, 0, 2}, {QUOR_CSP_YVYU, 0, 3, 1}};

// Checks luma positions and chroma averaging on the way in, then writes the picture out again. The
// second half therefore depends on the averaged chroma of the first half, not on the source bytes.
TEST_P(Colorspace, Packed422InAndOut) {
  for (const Layout422& L : kLayouts422) {
    // 34 columns are two 16-pixel steps and one further pair, so the leftover path is taken as
    // well as the wide one.
    for (int w : {2, 34}) {
      SCOPED_TRACE(std::to_string(L.csp) + " width " + std::to_string(w));
      const int stride = 2 * w + 4;
      std::vector<uint8_t> pic(size_t(stride) * 2, 0);
      for (int g = 0; g < w / 2; ++g) {
        for (int r = 0; r < 2; ++r) {
          uint8_t* p = &pic[size_t(r) * stride + 4 * g];
          p[L.y0] = uint8_t(10 * r + g);
          p[L.y0 + 2] = uint8_t(100 + 10 * r + g);
          p[L.u] = uint8_t(r ? 61 + g : 20 + g);  // rounded mean 41 + g
          p[L.v] = uint8_t(r ? 80 : 40 + g);      // rounded mean 60 + (g + 1) / 2
        }
      }
      TestImage t(w, 2);
      ASSERT_EQ(t.input(L.csp, pic.data(), stride), 0);
      for (int g = 0; g < w / 2; ++g) {
        EXPECT_EQ(t.Y(2 * g, 0), g);
        EXPECT_EQ(t.Y(2 * g + 1, 0), 100 + g);
        EXPECT_EQ(t.Y(2 * g, 1), 10 + g);
        EXPECT_EQ(t.Y(2 * g + 1, 1), 110 + g);
        EXPECT_EQ(t.U(g, 0), 41 + g);
        // The mean of two rows rounds up at a half. For group 1 the Cr bytes are 41 and 80, so (41
        // + 80 + 1) >> 1 is 61, which matches 60 + (1 + 1) / 2.
        EXPECT_EQ(t.V(g, 0), 60 + (g + 1) / 2);
      }
      // Output writes each chroma sample to both rows of its pair.
      std::vector<uint8_t> out(pic.size(), 0xee);
      ASSERT_EQ(t.output(L.csp, out.data(), stride), 0);
      for (int g = 0; g < w / 2; ++g) {
        for (int r = 0; r < 2; ++r) {
          const uint8_t* p = &out[size_t(r) * stride + 4 * g];
          EXPECT_EQ(p[L.y0], 10 * r + g);
          EXPECT_EQ(p[L.y0 + 2], 100 + 10 * r + g);
          EXPECT_EQ(p[L.u], 41 + g);
          EXPECT_EQ(p[L.v], 60 + (g + 1) / 2);
        }
      }
      // The first byte after row 0 lies in the four spare bytes of the stride and must keep its
      // marker.
      EXPECT_EQ(out[size_t(2 * w)], 0xee);
    }
  }
}

// Chroma of field pictures: progressive averages rows 2k and 2k+1, interlaced rows 4k and 4k+2
// (top field) and 4k+1 and 4k+3 (bottom field). Luma is the same either way.
TEST_P(Colorspace, InterlacedChromaComesFromOneField) {
  // Four rows are the least that give each field its own pair of rows, and so one chroma row per
  // field.
  const int w = 34, h = 4, stride = 2 * w;
  // The values are chosen so that each way of pairing rows has its own mean. For Cb, progressive
  // gives (0 + 100 + 1) / 2 = 50 and (200 + 50 + 1) / 2 = 125; interlaced gives (0 + 200 + 1) / 2
  // = 100 and (100 + 50 + 1) / 2 = 75.
  const uint8_t cb_rows[4] = {0, 100, 200, 50}, cr_rows[4] = {10, 20, 30, 41};
  std::vector<uint8_t> pic(size_t(stride) * h);
  for (int r = 0; r < h; ++r)
    for (int g = 0; g < w / 2; ++g) {
      uint8_t* p = &pic[size_t(r) * stride + 4 * g];
      p[0] = uint8_t(r * 40 + g);
      p[2] = uint8_t(r * 40 + g + 1);
      p[1] = cb_rows[r];
      p[3] = cr_rows[r];
    }
  TestImage prog(w, h), inter(w, h);
  ASSERT_EQ(prog.input(QUOR_CSP_YUY2, pic.data(), stride, 0), 0);
  ASSERT_EQ(inter.input(QUOR_CSP_YUY2, pic.data(), stride, 1), 0);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) ASSERT_EQ(prog.Y(x, r), inter.Y(x, r));
  for (int x = 0; x < w / 2; ++x) {
    EXPECT_EQ(prog.U(x, 0), 50);
    EXPECT_EQ(prog.U(x, 1), 125);
    EXPECT_EQ(inter.U(x, 0), 100);
    EXPECT_EQ(inter.U(x, 1), 75);
    EXPECT_EQ(prog.V(x, 0), 15);
    EXPECT_EQ(prog.V(x, 1), 36);
    EXPECT_EQ(inter.V(x, 0), 20);
    EXPECT_EQ(inter.V(x, 1), 31);
  }

  // RGB input: a field-wise colour (rows 0 and 2 red, rows 1 and 3 blue) keeps its chroma only
  // when read interlaced.
  std::vector<uint8_t> rgb(size_t(w) * 4 * h);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(r) * w + x) * 4];
      p[0] = (r & 1) ? 255 : 0;  // B
      p[1] = 0;
      p[2] = (r & 1) ? 0 : 255;  // R
      p[3] = 0;
    }
  TestImage rp(w, h), ri(w, h);
  ASSERT_EQ(rp.input(QUOR_CSP_BGRA, rgb.data(), w * 4, 0), 0);
  ASSERT_EQ(ri.input(QUOR_CSP_BGRA, rgb.data(), w * 4, 1), 0);
  for (int x = 0; x < w / 2; ++x) {
    EXPECT_EQ(rp.U(x, 0), rp.U(x, 1));  // both mix red and blue
    // 1020 is the sum of four samples of 255. The shift rounds towards minus infinity, so about
    // -37.2 becomes -38 and Cb is 90, not 91.
    EXPECT_EQ(ri.U(x, 0), 90);          // pure red: ((-1212 * 1020 + 16384) >> 15) + 128
    EXPECT_EQ(ri.V(x, 0), 240);
    EXPECT_EQ(ri.U(x, 1), 240);         // pure blue: ((3596 * 1020 + 16384) >> 15) + 128
    EXPECT_EQ(ri.V(x, 1), 110);
  }

  // Output: interlaced rows 0 and 2 come from chroma row 0, rows 1 and 3 from chroma row 1.
  TestImage src(w, h);
  // Luma is constant, so a difference between two output rows can only come from the chroma row
  // they used.
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) src.Y(x, r) = 128;
  for (int x = 0; x < w / 2; ++x) {
    src.U(x, 0) = 60;
    src.U(x, 1) = 200;
    src.V(x, 0) = 128;
    src.V(x, 1) = 128;
  }
  std::vector<uint8_t> po(size_t(stride) * h), io(size_t(stride) * h);
  ASSERT_EQ(src.output(QUOR_CSP_YUY2, po.data(), stride, 0), 0);
  ASSERT_EQ(src.output(QUOR_CSP_YUY2, io.data(), stride, 1), 0);
  const int prog_rows[4] = {60, 60, 200, 200}, inter_rows[4] = {60, 200, 60, 200};
  for (int r = 0; r < h; ++r) {
    EXPECT_EQ(po[size_t(r) * stride + 1], prog_rows[r]) << r;
    EXPECT_EQ(io[size_t(r) * stride + 1], inter_rows[r]) << r;
  }
  std::vector<uint8_t> pb(size_t(w) * 4 * h), ib(size_t(w) * 4 * h);
  ASSERT_EQ(src.output(QUOR_CSP_BGRA, pb.data(), w * 4, 0), 0);
  ASSERT_EQ(src.output(QUOR_CSP_BGRA, ib.data(), w * 4, 1), 0);
  // Copies one BGRA row out of a buffer so that whole rows can be compared.
  auto row = [&](std::vector<uint8_t>& b, int r) { return std::vector<uint8_t>(&b[size_t(r) * w * 4], &b[size_t(r + 1) * w * 4]); };
  EXPECT_EQ(row(pb, 0), row(pb, 1));
  EXPECT_NE(row(pb, 1), row(pb, 2));
  EXPECT_EQ(row(ib, 0), row(ib, 2));
  EXPECT_EQ(row(ib, 1), row(ib, 3));
  EXPECT_NE(row(ib, 0), row(ib, 1));
  // Ties the two modes together: interlaced row 1 and progressive row 2 both take chroma row 1,
  // and with equal luma they must hold the same bytes.
  EXPECT_EQ(row(ib, 0), row(pb, 0));
  EXPECT_EQ(row(ib, 1), row(pb, 2));
}

// A bottom-up picture has its first row in memory at the bottom; the internal picture is top-down.
TEST_P(Colorspace, BottomUpStorageFlipsRows) {
  const int w = 36, h = 6;
  // The generator has a fixed seed, so a failure repeats with the same pixels.
  std::mt19937 rng(7);
  struct Case {
    int csp, bpp;
  } cases[] = {{QUOR_CSP_BGR, 3}, {QUOR_CSP_BGRA, 4}, {QUOR_CSP_YUY2, 2}, {QUOR_CSP_RGB565, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csp);
    const int stride = w * c.bpp;
    std::vector<uint8_t> pic(size_t(stride) * h), flipped(pic.size());
    for (auto& b : pic) b = uint8_t(rng());
    // Builds the same picture stored upside down; reading it with the flip bit must give the
    // internal picture of the plain one.
    for (int r = 0; r < h; ++r) std::memcpy(&flipped[size_t(h - 1 - r) * stride], &pic[size_t(r) * stride], stride);
    TestImage a(w, h), b(w, h);
    ASSERT_EQ(a.input(c.csp, pic.data(), stride), 0);
    ASSERT_EQ(b.input(int(c.csp | QUOR_CSP_VFLIP), flipped.data(), stride), 0);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) ASSERT_EQ(a.Y(x, r), b.Y(x, r)) << x << "," << r;
    // Chroma agrees too because the height is even and flipping keeps the row pairs together: rows
    // 0 and 1 are stored as rows 5 and 4, and their mean does not depend on the order.
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w / 2; ++x) {
        ASSERT_EQ(a.U(x, r), b.U(x, r));
        ASSERT_EQ(a.V(x, r), b.V(x, r));
      }
    // And out again: the flipped output is the plain output upside down.
    std::vector<uint8_t> o1(pic.size()), o2(pic.size());
    // The 16-bit layout can be compared row by row as well, since its carried truncation error
    // does not pass from one row to the next.
    ASSERT_EQ(a.output(c.csp, o1.data(), stride), 0);
    ASSERT_EQ(a.output(int(c.csp | QUOR_CSP_VFLIP), o2.data(), stride), 0);
    for (int r = 0; r < h; ++r)
      EXPECT_EQ(std::memcmp(&o1[size_t(r) * stride], &o2[size_t(h - 1 - r) * stride], stride), 0) << r;
  }
  // Planar: luma and chroma rows both reversed.
  uint8_t y[4 * 4], u[2 * 2], v[2 * 2];
  for (int i = 0; i < 16; ++i) y[i] = uint8_t(i);
  for (int i = 0; i < 4; ++i) u[i] = uint8_t(50 + i), v[i] = uint8_t(90 + i);
  void* planes[4] = {y, u, v, nullptr};
  int32_t strides[4] = {4, 2, 2, 0};
  TestImage t(4, 4);
  ASSERT_EQ(quor::image_input(&t.img, 4, 4, t.ew, planes, strides, int(QUOR_CSP_PLANAR | QUOR_CSP_VFLIP), 0), 0);
  // The last stored luma row, 12 to 15, becomes row 0, and the first stored row ends up last, so
  // its fourth sample 3 is at the bottom right. The chroma planes flip on their own: Cb row 1
  // starts with 52.
  EXPECT_EQ(t.Y(0, 0), 12);
  EXPECT_EQ(t.Y(3, 3), 3);
  EXPECT_EQ(t.U(0, 0), 52);
  EXPECT_EQ(t.V(1, 1), 91);
}

TEST_P(Colorspace, PlanarLayouts) {
  // One buffer: luma, then the first chroma plane at S * h, the second at S * h + S/2 * h/2.
  const int w = 6, h = 4, s = 8;
  std::vector<uint8_t> buf(size_t(s) * h + 2 * size_t(s / 2) * (h / 2));
  // Each byte holds its own index, so a sample taken from a wrong row, column or plane has a wrong
  // value.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
  const uint8_t* first = &buf[size_t(s) * h];
  const uint8_t* second = first + (s / 2) * (h / 2);
  for (int csp : {QUOR_CSP_I420, QUOR_CSP_YV12}) {
    SCOPED_TRACE(csp);
    TestImage t(w, h);
    ASSERT_EQ(t.input(csp, buf.data(), s), 0);
    // The two codes differ only in the order of the chroma planes: I420 has Cb first, YV12 has Cr
    // first.
    const uint8_t* cb = csp == QUOR_CSP_I420 ? first : second;
    const uint8_t* cr = csp == QUOR_CSP_I420 ? second : first;
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) EXPECT_EQ(t.Y(x, r), buf[size_t(r) * s + x]);
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w / 2; ++x) {
        EXPECT_EQ(t.U(x, r), cb[r * (s / 2) + x]);
        EXPECT_EQ(t.V(x, r), cr[r * (s / 2) + x]);
      }
    std::vector<uint8_t> out(buf.size(), 0xee);
    ASSERT_EQ(t.output(csp, out.data(), s), 0);
    for (int r = 0; r < h; ++r) {
      EXPECT_EQ(std::memcmp(&out[size_t(r) * s], &buf[size_t(r) * s], w), 0);
      EXPECT_EQ(out[size_t(r) * s + w], 0xee);  // nothing beyond the width
    }
    for (size_t i = size_t(s) * h; i < buf.size(); ++i)
      if ((i - size_t(s) * h) % (s / 2) < size_t(w / 2)) {
        // Chroma rows are four bytes apart and hold three samples, so only offsets 0 to 2 of each
        // row are compared; the fourth byte is padding.
        EXPECT_EQ(out[i], buf[i]) << i;
      }
  }
  // Three planes; a missing chroma plane reads as grey.
  uint8_t y[w * h], u[3 * 2];
  std::memset(y, 77, sizeof y);
  std::memset(u, 1, sizeof u);
  void* planes[4] = {y, u, nullptr, nullptr};
  int32_t strides[4] = {w, 3, 3, 0};
  // The picture starts filled with 5, so a chroma value of 128 must have been written by the call
  // and cannot be a leftover.
  TestImage t(w, h, 5);
  ASSERT_EQ(quor::image_input(&t.img, w, h, t.ew, planes, strides, QUOR_CSP_PLANAR, 0), 0);
  EXPECT_EQ(t.Y(5, 3), 77);
  // Cb is grey although its plane was supplied and filled with 1: one missing chroma plane is
  // enough to make both neutral.
  EXPECT_EQ(t.U(0, 0), 128);
  EXPECT_EQ(t.V(2, 1), 128);
  // The internal picture hands out its own planes.
  void* out_planes[4] = {};
  int32_t out_strides[4] = {};
  ASSERT_EQ(quor::image_output(&t.img, w, h, t.ew, out_planes, out_strides, QUOR_CSP_INTERNAL, 0), 0);
  EXPECT_EQ(out_planes[0], t.img.y);
  EXPECT_EQ(out_planes[1], t.img.u);
  EXPECT_EQ(out_planes[2], t.img.v);
  EXPECT_EQ(out_strides[0], t.ew);
  EXPECT_EQ(out_strides[1], t.ew / 2);
  EXPECT_EQ(out_strides[2], t.ew / 2);
}

TEST_P(Colorspace, UnsupportedCodesTouchNothing) {
  TestImage t(16, 16, 9);
  std::vector<uint8_t> pic(16 * 16 * 4, 0x33);
  // The slice and internal codes are in this list because they are refused as input, although
  // image_output accepts both.
  for (int csp : {0, 0x3, QUOR_CSP_SLICE, QUOR_CSP_INTERNAL, 0x20000, 0x7777}) {
    EXPECT_EQ(t.input(csp, pic.data(), 64), -1) << csp;
  }
  for (int csp : {0, 0x3, 0x20000, 0x7777}) EXPECT_EQ(t.output(csp, pic.data(), 64), -1) << csp;
  // These codes succeed without writing a picture, which differs from an unknown code: the result
  // is 0, yet the buffers must still hold their fill values below.
  EXPECT_EQ(t.output(QUOR_CSP_SLICE, pic.data(), 64), 0);
  EXPECT_EQ(t.output(QUOR_CSP_NULL, pic.data(), 64), 0);
  EXPECT_EQ(t.input(QUOR_CSP_NULL, pic.data(), 64), 0);
  for (uint8_t b : pic) ASSERT_EQ(b, 0x33);
  for (uint8_t b : t.ybuf) ASSERT_EQ(b, 9);
}

// The last column and row are replicated to whole macroblocks.
TEST_P(Colorspace, InputPadsToWholeMacroblocks) {
  // A 100x50 picture fills up to 112x64 in luma and from 50x25 to 56x32 in chroma, so padding is
  // needed on both sides in all planes.
  const int w = 100, h = 50, s = 100;
  std::vector<uint8_t> buf(size_t(s) * h + 2 * size_t(s / 2) * (h / 2));
  std::mt19937 rng(3);
  for (auto& b : buf) b = uint8_t(rng());
  TestImage t(w, h);
  ASSERT_EQ(t.input(QUOR_CSP_YV12, buf.data(), s), 0);
  for (int r = 0; r < h; ++r)
    for (int x = w; x < 112; ++x) ASSERT_EQ(t.Y(x, r), t.Y(w - 1, r)) << x << "," << r;
  for (int r = h; r < 64; ++r)
    for (int x = 0; x < 112; ++x) ASSERT_EQ(t.Y(x, r), t.Y(x, h - 1)) << x << "," << r;
  for (int r = 0; r < 32; ++r)
    for (int x = 0; x < 56; ++x) {
      // Clamping both coordinates covers the right edge, the bottom edge and the corner in one
      // rule: a chroma sample past column 49 or row 24 repeats the nearest one inside.
      const int sx = x < 50 ? x : 49, sr = r < 25 ? r : 24;
      ASSERT_EQ(t.U(x, r), t.U(sx, sr)) << x << "," << r;
      ASSERT_EQ(t.V(x, r), t.V(sx, sr)) << x << "," << r;
    }
  EXPECT_EQ(t.Y(112, 0), 0);  // beyond the macroblock: untouched
  EXPECT_EQ(t.Y(0, 64), 0);
}

// I420 -> layout -> I420 stays within what the fixed-point formulas lose.
// Bands of rows that tile the picture write what one whole-picture call writes, top-down and
// bottom-up, also with an odd number of chroma rows in the last band and a missing chroma plane.
TEST_P(Colorspace, InputInBandsMatchesOneCall) {
  struct Case {
    int csp, width, height;
    // The cuts are multiples of 16, so bands start on macroblock rows. With height 50 and a cut at
    // 48 the last band has two luma rows and a single chroma row; height 46 cut at 32 leaves 14
    // luma rows and 7 chroma rows.
    std::vector<int> cuts;  // first rows of the bands after the first
  };
  const Case cases[] = {
      {QUOR_CSP_I420, 100, 50, {16, 32, 48}},
      {int(QUOR_CSP_YV12 | QUOR_CSP_VFLIP), 100, 50, {32}},
      {int(QUOR_CSP_I420 | QUOR_CSP_VFLIP), 64, 46, {16, 32}},
      {QUOR_CSP_PLANAR, 48, 38, {16}},
      {int(QUOR_CSP_PLANAR | QUOR_CSP_VFLIP), 48, 38, {16, 32}},
      {QUOR_CSP_YV12, 36, 16, {16}},  // an empty last band
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "csp " << c.csp << " " << c.width << "x" << c.height);
    ASSERT_TRUE(quor::image_input_in_bands(c.csp));
    const int s = c.width + 6;
    std::vector<uint8_t> buf(size_t(s) * c.height + 2 * size_t(s / 2) * (c.height / 2));
    std::mt19937 rng(uint32_t(c.csp + c.height));
    for (auto& b : buf) b = uint8_t(rng());
    // The flip bit is masked off first, so that the flipped planar case is recognised as planar
    // too.
    const bool planar = (c.csp & ~int(QUOR_CSP_VFLIP)) == QUOR_CSP_PLANAR;
    // The planar case has its own luma and Cb planes and no Cr plane (grey).
    void* planes[4] = {buf.data(), planar ? buf.data() + size_t(s) * c.height : nullptr, nullptr, nullptr};
    int32_t strides[4] = {s, planar ? s / 2 : 0, 0, 0};
    // Both pictures start with the same fill, so the buffers can be compared as a whole and a
    // stray write into a margin shows up.
    TestImage one(c.width, c.height, 7), bands(c.width, c.height, 7);
    ASSERT_EQ(quor::image_input(&one.img, c.width, c.height, one.ew, planes, strides, c.csp, 0), 0);
    std::vector<int> rows = {0};
    rows.insert(rows.end(), c.cuts.begin(), c.cuts.end());
    // Adding 0 and the height turns the cuts into half-open bands: cuts 16, 32, 48 with height 50
    // become 0-16, 16-32, 32-48 and 48-50.
    rows.push_back(c.height);
    for (size_t i = 0; i + 1 < rows.size(); ++i)
      quor::image_input_band(&bands.img, c.width, c.height, bands.ew, planes, strides, c.csp, rows[i], rows[i + 1]);
    // The finish call is made once, after the last band. The comparison with the single call then
    // covers the macroblock padding as well as the picture.
    quor::image_input_finish(&bands.img, c.width, c.height, bands.ew);
    EXPECT_TRUE(one.ybuf == bands.ybuf);
    EXPECT_TRUE(one.ubuf == bands.ubuf);
    EXPECT_TRUE(one.vbuf == bands.vbuf);
  }
  EXPECT_FALSE(quor::image_input_in_bands(QUOR_CSP_BGRA));
  EXPECT_FALSE(quor::image_input_in_bands(QUOR_CSP_YUY2));
}

TEST_P(Colorspace, RoundTripsStayWithinTheFormulaError) {
  const int w = 38, h = 6;
  // In-gamut source: one RGB colour per 2x2 group, away from the clipping ends.
  std::mt19937 rng(11);
  std::vector<uint8_t> bgr(size_t(w) * h * 3);
  for (int r = 0; r < h; r += 2)
    for (int x = 0; x < w; x += 2) {
      // Components lie between 32 and 223. One colour fills a whole 2x2 group because the group
      // shares its chroma; mixed colours would average into combinations that clip on the way back
      // to RGB.
      const uint8_t c[3] = {uint8_t(32 + rng() % 192), uint8_t(32 + rng() % 192), uint8_t(32 + rng() % 192)};
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) std::memcpy(&bgr[(size_t(r + dy) * w + x + dx) * 3], c, 3);
    }
  // The random RGB only serves to produce a valid internal picture. The comparison below is
  // between src and back, so the loss of this first conversion is not counted.
  TestImage src(w, h);
  ASSERT_EQ(src.input(QUOR_CSP_BGR, bgr.data(), w * 3), 0);

  struct Case {
    // bpp is 0 for planar layouts, whose stride is then simply the width.
    int csp, bpp, tolerance;
  } cases[] = {
      // Lossless layouts.
      {QUOR_CSP_PLANAR, 0, 0}, {QUOR_CSP_I420, 0, 0}, {QUOR_CSP_YV12, 0, 0}, {QUOR_CSP_YUY2, 2, 0},
      {QUOR_CSP_UYVY, 2, 0}, {QUOR_CSP_YVYU, 2, 0},
      // RGB truncates each component by less than 1 on the way out and rounds on the way in.
      {QUOR_CSP_BGRA, 4, 2}, {QUOR_CSP_ABGR, 4, 2}, {QUOR_CSP_RGBA, 4, 2}, {QUOR_CSP_ARGB, 4, 2},
      {QUOR_CSP_BGR, 3, 2}, {QUOR_CSP_RGB, 3, 2},
      // 16-bit: each component is off by at most 7 after the carried truncation.
      {QUOR_CSP_RGB555, 2, 8}, {QUOR_CSP_RGB565, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csp);
    std::vector<uint8_t> buf(size_t(w) * h * 4);
    void* planes[4] = {buf.data(), nullptr, nullptr, nullptr};
    int32_t strides[4] = {c.bpp ? w * c.bpp : w, 0, 0, 0};
    if (c.csp == QUOR_CSP_PLANAR) {
      planes[1] = buf.data() + w * h;
      planes[2] = buf.data() + w * h + w * h / 2;
      strides[1] = w / 2;
    }
    ASSERT_EQ(quor::image_output(&src.img, w, h, src.ew, planes, strides, c.csp, 0), 0);
    TestImage back(w, h);
    ASSERT_EQ(quor::image_input(&back.img, w, h, back.ew, planes, strides, c.csp, 0), 0);
    int worst = 0;
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) worst = std::max(worst, std::abs(back.Y(x, r) - src.Y(x, r)));
    for (int r = 0; r < h / 2; ++r)
      for (int x = 0; x < w / 2; ++x) {
        worst = std::max(worst, std::abs(back.U(x, r) - src.U(x, r)));
        worst = std::max(worst, std::abs(back.V(x, r) - src.V(x, r)));
      }
    // The packed 4:2:2 layouts can demand a tolerance of 0: output writes each chroma sample to
    // both rows, and averaging two equal values returns the same value.
    EXPECT_LE(worst, c.tolerance);
  }
}

// The processor kernel converts what fits its 16-pixel steps inside the packed rows, the
// reference the remaining even columns.
struct Call {
  // ref tells which of the two functions was called; the offsets are measured from the pointers
  // the test passed in.
  bool ref;
  ptrdiff_t x_offset, y_offset, u_offset;
  int width, height;
};
// The conversion functions have a fixed signature with no room for a context pointer, so the fakes
// report through these globals. The test sets the three base pointers first and clears calls
// before each case.
std::vector<Call> calls;
uint8_t* call_base;
uint8_t* call_ybase;
uint8_t* call_ubase;
// Stores only the addresses and sizes of a call. The fakes never touch pixels, which is why the
// test can pass one-byte arrays.
void record(bool ref, uint8_t* x, uint8_t* y, uint8_t* u, int w, int h) {
  calls.push_back({ref, x - call_base, y - call_ybase, u - call_ubase, w, h});
}
void fake_kernel(uint8_t* x, int, uint8_t* y, uint8_t* u, uint8_t*, int, int, int w, int h, int) {
  record(false, x, y, u, w, h);
}
void fake_ref(uint8_t* x, int, uint8_t* y, uint8_t* u, uint8_t*, int, int, int w, int h, int) {
  record(true, x, y, u, w, h);
}

TEST(SafePackedConv, SplitsTheWidthBetweenKernelAndReference) {
  uint8_t x[1], y[1], u[1], v[1];
  call_base = x;
  call_ybase = y;
  call_ubase = u;
  struct Case {
    // Width and height are cut to even numbers first, and with interlacing the height to a
    // multiple of four: 37x11 becomes 36x8. If nothing is left, as with width 1, -4 or height 1,
    // neither function is called.
    int width, height, stride, bpp, interlacing;
    // When both functions are the same there is nothing to split: width 37 with a tight stride of
    // 74 gives one call for 36 columns.
    bool same_kernel;
    // A row must have room for the width rounded up to 16. For 100 columns of 4 bytes that is 448,
    // so stride 404 leaves 96 columns to the kernel and 4 to the reference, starting at byte 384,
    // luma 96, chroma 48. With 3 bytes and width 64 the last two columns go to the reference
    // although the stride of 192 holds the rounded width.
    std::vector<Call> expected;
  } cases[] = {
      {64, 10, 192, 3, 0, false, {{false, 0, 0, 0, 62, 10}, {true, 186, 62, 31, 2, 10}}},
      {100, 10, 300, 3, 0, false, {{false, 0, 0, 0, 96, 10}, {true, 288, 96, 48, 4, 10}}},
      {100, 11, 448, 4, 0, false, {{false, 0, 0, 0, 100, 10}}},
      {101, 11, 404, 4, 0, false, {{false, 0, 0, 0, 96, 10}, {true, 384, 96, 48, 4, 10}}},
      {101, 11, 500, 3, 0, false, {{false, 0, 0, 0, 100, 10}}},
      {37, 11, 80, 2, 1, false, {{false, 0, 0, 0, 32, 8}, {true, 64, 32, 16, 4, 8}}},
      {10, 6, 20, 2, 0, false, {{false, 0, 0, 0, 0, 6}, {true, 0, 0, 0, 10, 6}}},
      {37, 7, 74, 2, 0, true, {{false, 0, 0, 0, 36, 6}}},
      {1, 8, 80, 2, 0, false, {}},
      {-4, 8, 80, 2, 0, false, {}},
      {8, 1, 80, 2, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " stride " + std::to_string(c.stride));
    calls.clear();
    quor::safe_packed_conv(x, c.stride, y, u, v, 128, 64, c.width, c.height, 0, fake_kernel,
                           c.same_kernel ? fake_kernel : fake_ref, c.bpp, c.interlacing);
    ASSERT_EQ(calls.size(), c.expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].ref, c.expected[i].ref) << i;
      EXPECT_EQ(calls[i].x_offset, c.expected[i].x_offset) << i;
      EXPECT_EQ(calls[i].y_offset, c.expected[i].y_offset) << i;
      EXPECT_EQ(calls[i].u_offset, c.expected[i].u_offset) << i;
      EXPECT_EQ(calls[i].width, c.expected[i].width) << i;
      EXPECT_EQ(calls[i].height, c.expected[i].height) << i;
    }
  }
}

// ---- the global convert service ----------------------------------------------------------------

class Convert : public ::testing::Test {
 protected:
  // The chroma planes are 17 samples wide, an odd number, and the picture is no multiple of 16 in
  // either direction.
  static constexpr int W = 34, H = 6;
  std::vector<uint8_t> src, dst;
  global_convert_params p{};
  // Tests also call this by hand to get a valid request and a clean destination again. It resets
  // only the fields it assigns: interlacing and the entries of planes and strides after the first
  // keep what a test last put there.
  void SetUp() override {
    global_init_params init = {QUOR_VERSION, 0, 0};
    ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
    src.resize(W * H * 3 / 2);
    // The same seed on each call makes the source identical, so outputs from before and after a
    // repeated SetUp can be compared.
    std::mt19937 rng(5);
    for (auto& b : src) b = uint8_t(rng());
    // Four bytes per pixel are enough for the widest layout, and 0x5a marks what a conversion has
    // not written.
    dst.assign(W * H * 4, 0x5a);
    p.version = QUOR_VERSION;
    p.input.csp = QUOR_CSP_YV12;
    p.input.plane[0] = src.data();
    p.input.stride[0] = W;
    p.output.csp = QUOR_CSP_BGRA;
    p.output.plane[0] = dst.data();
    p.output.stride[0] = W * 4;
    p.width = W;
    p.height = H;
  }
  int run() { return quor_global(nullptr, QUOR_GLOBAL_CONVERT, &p, nullptr); }
  bool dst_untouched() const {
    for (uint8_t b : dst)
      if (b != 0x5a) return false;
    return true;
  }
};

TEST_F(Convert, BadCallsReturnAnErrorAndTouchNothing) {
  struct Case {
    const char* what;
    // Each entry spoils a valid request in one respect. A bad colour code answers with the format
    // error, bad sizes, planes and strides with the general failure. The huge width is one whose
    // row length in bytes, 0x40000000 * 4, no longer fits in 32 bits.
    void (*change)(global_convert_params&);
    int expected;
  } cases[] = {
      {"unknown input code", [](global_convert_params& q) { q.input.csp = QUOR_CSP_BGRA; }, QUOR_E_BAD_FORMAT},
      {"I420 input", [](global_convert_params& q) { q.input.csp = QUOR_CSP_I420; }, QUOR_E_BAD_FORMAT},
      {"unknown output code", [](global_convert_params& q) { q.output.csp = 0x20000; }, QUOR_E_BAD_FORMAT},
      {"output code 3", [](global_convert_params& q) { q.output.csp = 3; }, QUOR_E_BAD_FORMAT},
      {"zero width", [](global_convert_params& q) { q.width = 0; }, QUOR_E_FAILED},
      {"zero height", [](global_convert_params& q) { q.height = 0; }, QUOR_E_FAILED},
      {"negative width", [](global_convert_params& q) { q.width = -34; }, QUOR_E_FAILED},
      {"negative height", [](global_convert_params& q) { q.height = -6; }, QUOR_E_FAILED},
      {"odd width", [](global_convert_params& q) { q.width = 33; }, QUOR_E_FAILED},
      {"odd height", [](global_convert_params& q) { q.height = 5; }, QUOR_E_FAILED},
      {"null input plane", [](global_convert_params& q) { q.input.plane[0] = nullptr; }, QUOR_E_FAILED},
      {"null chroma plane of three",
       [](global_convert_params& q) {
         // The second plane is filled in so that the third, still null, is the missing one.
         q.input.csp = QUOR_CSP_INTERNAL;
         q.input.plane[1] = q.input.plane[0];
       },
       QUOR_E_FAILED},
      {"null output plane", [](global_convert_params& q) { q.output.plane[0] = nullptr; }, QUOR_E_FAILED},
      {"null planar output chroma",
       [](global_convert_params& q) {
         // As with the input planes: the first chroma plane gets a pointer and a fitting stride of
         // 34 / 2 = 17, which leaves the second one null.
         q.output.csp = QUOR_CSP_PLANAR;
         q.output.stride[1] = 17;
         q.output.plane[1] = q.output.plane[0];
       },
       QUOR_E_FAILED},
      {"negative input stride", [](global_convert_params& q) { q.input.stride[0] = -34; }, QUOR_E_FAILED},
      {"negative output stride", [](global_convert_params& q) { q.output.stride[0] = -136; }, QUOR_E_FAILED},
      {"input stride below width", [](global_convert_params& q) { q.input.stride[0] = 32; }, QUOR_E_FAILED},
      {"output stride below a row", [](global_convert_params& q) { q.output.stride[0] = 34 * 4 - 1; }, QUOR_E_FAILED},
      {"huge width", [](global_convert_params& q) { q.width = 0x40000000; }, QUOR_E_FAILED},
  };
  for (const Case& c : cases) {
    SetUp();
    c.change(p);
    EXPECT_EQ(run(), c.expected) << c.what;
    EXPECT_TRUE(dst_untouched()) << c.what;
  }
}

TEST_F(Convert, YV12ToEveryLayoutMatchesImageOutput) {
  // The one-buffer source is V before U; the internal-picture source takes three planes.
  TestImage t(W, H);
  for (int r = 0; r < H; ++r) std::memcpy(&t.Y(0, r), &src[r * W], W);
  for (int r = 0; r < H / 2; ++r) {
    std::memcpy(&t.V(0, r), &src[W * H + r * (W / 2)], W / 2);
    std::memcpy(&t.U(0, r), &src[W * H + (W / 2) * (H / 2) + r * (W / 2)], W / 2);
  }
  for (int csp : {QUOR_CSP_YUY2, QUOR_CSP_UYVY, QUOR_CSP_YVYU, QUOR_CSP_BGRA, QUOR_CSP_ABGR, QUOR_CSP_RGBA,
                  QUOR_CSP_BGR, QUOR_CSP_RGB555, QUOR_CSP_RGB565, QUOR_CSP_ARGB, QUOR_CSP_RGB}) {
    for (int il = 0; il < 2; ++il) {
      SCOPED_TRACE(std::to_string(csp) + (il ? " interlaced" : ""));
      // The expected buffer has the same marker as the destination, so comparing whole buffers
      // also checks the unused tail after the 2- and 3-byte layouts.
      std::vector<uint8_t> expected(dst.size(), 0x5a);
      const int bpp = quor::csp_bytes_per_pixel(csp);
      ASSERT_EQ(t.output(csp, expected.data(), W * bpp, il), 0);
      SetUp();
      p.output.csp = csp;
      p.output.stride[0] = W * bpp;
      p.interlacing = il;
      ASSERT_EQ(run(), 0);
      EXPECT_EQ(dst, expected);
      // The same through three planes: luma stride from plane 0, chroma half of it.
      std::vector<uint8_t> dst2(dst.size(), 0x5a);
      // Here the planes are given as Y, U, V, while the one-buffer source stores V first; equal
      // results show that both orders are understood.
      p.input.csp = QUOR_CSP_INTERNAL;
      p.input.plane[0] = &t.Y(0, 0);
      p.input.plane[1] = &t.U(0, 0);
      p.input.plane[2] = &t.V(0, 0);
      p.input.stride[0] = t.ew;
      p.output.plane[0] = dst2.data();
      ASSERT_EQ(run(), 0);
      EXPECT_EQ(dst2, expected);
    }
  }
}

TEST_F(Convert, RowsFollowTheInputStride) {
  // A luma stride wider than the picture: rows are taken stride bytes apart.
  const int s = W + 6;
  std::vector<uint8_t> wide(size_t(s) * H + 2 * size_t(s / 2) * (H / 2), 0);
  for (int r = 0; r < H; ++r) std::memcpy(&wide[size_t(r) * s], &src[r * W], W);
  for (int r = 0; r < H / 2; ++r) {
    // The chroma planes move with the stride too: with s = 40 V starts at 40 * 6 = 240 and U at
    // 240 + 20 * 3 = 300, with rows 20 bytes apart.
    std::memcpy(&wide[size_t(s) * H + r * (s / 2)], &src[W * H + r * (W / 2)], W / 2);
    std::memcpy(&wide[size_t(s) * H + (s / 2) * (H / 2) + r * (s / 2)],
                &src[W * H + (W / 2) * (H / 2) + r * (W / 2)], W / 2);
  }
  ASSERT_EQ(run(), 0);
  const std::vector<uint8_t> tight = dst;
  SetUp();
  p.input.plane[0] = wide.data();
  p.input.stride[0] = s;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(dst, tight);
}

TEST_F(Convert, InputFlipBitIsIgnoredAndOutputFlipIsHonoured) {
  ASSERT_EQ(run(), 0);
  const std::vector<uint8_t> plain = dst;
  SetUp();
  p.input.csp = static_cast<int32_t>(QUOR_CSP_YV12 | QUOR_CSP_VFLIP);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(dst, plain);
  SetUp();
  p.output.csp = static_cast<int32_t>(QUOR_CSP_BGRA | QUOR_CSP_VFLIP);
  ASSERT_EQ(run(), 0);
  // Row 0 of the flipped result must equal row 5 of the plain one, and so on up the picture.
  for (int r = 0; r < H; ++r)
    EXPECT_EQ(std::memcmp(&dst[size_t(r) * W * 4], &plain[size_t(H - 1 - r) * W * 4], W * 4), 0) << r;
}

TEST_F(Convert, NoPictureAndSliceOutputsWriteNothing) {
  for (int csp : {QUOR_CSP_NULL, QUOR_CSP_SLICE}) {
    SetUp();
    p.output.csp = csp;
    const picture_planes before = p.output;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(dst_untouched());
    // The output record must come back unchanged as well, unlike the internal code, which replaces
    // its planes and strides.
    EXPECT_EQ(std::memcmp(&before, &p.output, sizeof before), 0);
  }
}

// Nothing is converted: the call overwrites the planes and strides in the request with pointers
// into the source buffer, so dst stays as it was and the results depend on src staying alive.
TEST_F(Convert, InternalOutputHandsBackTheSourcePlanes) {
  p.output.csp = QUOR_CSP_INTERNAL;
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(dst_untouched());
  EXPECT_EQ(p.output.plane[0], src.data());
  EXPECT_EQ(p.output.plane[1], src.data() + W * H + (W / 2) * (H / 2));  // U follows V in YV12
  // Luma takes 34 * 6 = 204 bytes, so V starts at 204 and U, after 17 * 3 = 51 more, at 255.
  EXPECT_EQ(p.output.plane[2], src.data() + W * H);
  EXPECT_EQ(p.output.stride[0], W);
  EXPECT_EQ(p.output.stride[1], W / 2);
}

}  // namespace
