/*
 * Checks the picture-plane helpers sample by sample: plane layout, copy and swap, edge extension,
 * chroma smoothing, clearing, dumping and macroblock output. The tests load a Picture with a
 * simple formula of x and y, run one helper, and compare chosen samples or whole planes with
 * values worked out by hand. Picture coordinates may be negative or lie beyond the size, which is
 * how the margins around the visible area are reached. Margins start at zero, so a sample a helper
 * must leave alone is recognised by still being 0. Output plays the caller's side for
 * output_slice, with tightly packed planes prefilled with 0xee to reveal stray writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/image.h"
#include "image/picture_fixture.h"
#include "utils/mem_align.h"

namespace {

using namespace quor;
using image_test::Picture;

TEST(Image, GeometryOfASixteenBySixteenPicture) {
  // The figures follow from a luma margin of 64 and a chroma margin of 32 on each side. A 16 x 16
  // picture gives 16 + 128 = 144 columns and rows; the luma origin is 64 * 144 + 64 = 9280, and
  // the size is 144 * 144 + 208 = 20944.
  EXPECT_EQ(image_luma_bytes(144, 144), 20944u);
  EXPECT_EQ(image_luma_origin(144), 9280u);
  EXPECT_EQ(image_chroma_bytes(144, 144), 72u * 72 + 64);
  EXPECT_EQ(image_chroma_origin(144), 32u * 72 + 32);
  Picture p(16, 16);
  ASSERT_EQ(p.ew, 144);
  // Each plane is a 64-aligned block with the origin at its offset, zero-filled.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.img.y - 9280) % 64, 0u);
  // Only the start of the chroma block is 64-aligned: the origin offset 2336 is 36 * 64 + 32, so
  // img.u itself sits 32 bytes past such a boundary. For luma, 9280 is 145 * 64 and the origin is
  // aligned too.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.img.u - image_chroma_origin(144)) % 64, 0u);
  // The index runs from the first byte of the block to its last, so the margins before and after
  // the picture are covered as well.
  for (int i = -9280; i < 20944 - 9280; ++i) ASSERT_EQ(p.img.y[i], 0) << i;
  for (int i = -2336; i < 72 * 72 + 64 - 2336; ++i) ASSERT_EQ(p.img.v[i], 0) << i;
}

TEST(Image, FailedCreateLeavesEveryPointerNull) {
  // Creation must fail for each of the three counts, and a plane obtained before the failure must
  // not remain in the structure.
  for (long n = 1; n <= 3; ++n) {
    Image img;
    quor_malloc_fail_after(n);
    EXPECT_EQ(image_create(&img, 144, 144), -1) << n;
    quor_malloc_fail_after(0);
    EXPECT_EQ(img.y, nullptr);
    EXPECT_EQ(img.u, nullptr);
    EXPECT_EQ(img.v, nullptr);
    image_destroy(&img, 144);  // harmless
  }
}

TEST(Image, SwapAndCopy) {
  Picture a(32, 16), b(32, 16);
  a.Y(3, 2) = 7;
  a.U(1, 1) = 9;
  a.Y(-1, 16) = 5;   // the left margin of row `height` is part of the run
  a.Y(-1, 0) = 6;    // the left margin of row 0 is not
  // The copy is one linear run of ew * 16 bytes from the origin. With ew = 160, sample (-1, 16) is
  // byte 2559, the last of the run, while (-1, 0) is byte -1 and stays out.
  image_copy(&b.img, &a.img, a.ew, 16);
  EXPECT_EQ(b.Y(3, 2), 7);
  EXPECT_EQ(b.U(1, 1), 9);
  EXPECT_EQ(b.Y(-1, 16), 5);
  EXPECT_EQ(b.Y(-1, 0), 0);
  uint8_t* ay = a.img.y;
  // The swap exchanges the plane pointers and moves no samples, so afterwards b holds the very
  // address a had.
  image_swap(&a.img, &b.img);
  EXPECT_EQ(b.img.y, ay);
}

TEST(Image, EdgesReplicateTheCorners) {
  Picture p(32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) p.Y(x, y) = static_cast<uint8_t>(x + 8 * y);
  // Chroma starts at 100 so that even its corner (0, 0) differs from the zeroed margin.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) p.U(x, y) = p.V(x, y) = static_cast<uint8_t>(100 + x + y);
  image_setedges(&p.img, p.ew, p.eh, 32, 32, 64);
  EXPECT_EQ(p.Y(-64, -64), p.Y(0, 0));
  // With ew = 160, column ew - 65 is 95, which is 31 + 64, the outermost sample of the right
  // margin; the same holds for the rows.
  EXPECT_EQ(p.Y(p.ew - 65, p.eh - 65), p.Y(31, 31));
  EXPECT_EQ(p.Y(-1, 5), p.Y(0, 5));
  EXPECT_EQ(p.Y(40, 5), p.Y(31, 5));
  EXPECT_EQ(p.Y(7, -30), p.Y(7, 0));
  EXPECT_EQ(p.Y(7, 95), p.Y(7, 31));
  EXPECT_EQ(p.U(-32, -32), p.U(0, 0));
  EXPECT_EQ(p.V(p.ew / 2 - 33, p.eh / 2 - 33), p.V(15, 15));
  EXPECT_EQ(p.U(16 + 31, 3), p.U(15, 3));
}

// Width 100, height 50: whole macroblocks (112 x 64) for builds 18 ... 56 and above 62.
TEST(Image, EdgesFollowTheBuildNumber) {
  struct Case {
    int build;
    bool aligned;
  } cases[] = {{64, true}, {63, true}, {18, true}, {56, true}, {60, false}, {57, false}, {62, false},
               {10, false}, {17, false}, {-1, false}};
  for (const Case& c : cases) {
    Picture p(100, 50);  // ew 240: the right margin starts at column 112
    // The whole 112 x 64 macroblock area is filled, not just 100 x 50, so the source column and
    // row reveal which size was used. In row 10 the right margin becomes 122 from column 111 or
    // 110 from column 99. The added 1 keeps every sample above zero, and the largest value, 175,
    // does not wrap.
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 112; ++x) p.Y(x, y) = static_cast<uint8_t>(1 + x + y);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 56; ++x) p.U(x, y) = static_cast<uint8_t>(1 + 2 * x + y);
    image_setedges(&p.img, p.ew, p.eh, 100, 50, c.build);
    // W and H are the size the margins are copied from. The right margin begins at column 112 in
    // both cases, but the bottom margin begins at row H, so an unaligned build overwrites rows 50
    // to 63 of the filled area.
    const int W = c.aligned ? 112 : 100, H = c.aligned ? 64 : 50;
    SCOPED_TRACE(c.build);
    EXPECT_EQ(p.Y(112, 10), p.Y(W - 1, 10));
    EXPECT_EQ(p.Y(175, 10), p.Y(W - 1, 10));
    EXPECT_EQ(p.Y(20, H), p.Y(20, H - 1));
    EXPECT_EQ(p.Y(20, H + 63), p.Y(20, H - 1));
    EXPECT_EQ(p.Y(-64, H + 10), p.Y(0, H - 1));
    EXPECT_EQ(p.Y(130, -5), p.Y(W - 1, 0));
    EXPECT_EQ(p.U(56, 5), p.U(W / 2 - 1, 5));
    EXPECT_EQ(p.U(3, H / 2 + 31), p.U(3, H / 2 - 1));
    if (!c.aligned) {
      // Columns between the visible width and the aligned end keep what they held.
      EXPECT_EQ(p.Y(105, 10), 1 + 105 + 10);
      EXPECT_EQ(p.Y(105, -3), 0);
      EXPECT_EQ(p.Y(105, 55), 1 + 105 + 55);  // a bottom-margin row, outside the copied width
    }
  }
}

TEST(Image, EdgesOfAnOddSizedPicture) {
  // 34 x 18 at an old build: chroma 17 x 9 extended from its last column and row.
  Picture p(34, 18);
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 34; ++x) p.Y(x, y) = static_cast<uint8_t>(x * 7 + y);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 17; ++x) p.V(x, y) = static_cast<uint8_t>(x * 3 + y * 11);
  // Build 1 selects the unaligned size, although the planes are laid out for 48 x 32. Hence the
  // right margin starts at column ew - 128 = 48 in luma and ew / 2 - 64 = 24 in chroma, while the
  // bottom margins start right at rows 18 and 9.
  image_setedges(&p.img, p.ew, p.eh, 34, 18, 1);
  EXPECT_EQ(p.Y(p.ew - 128, 17), p.Y(33, 17));
  EXPECT_EQ(p.Y(33, 18), p.Y(33, 17));
  EXPECT_EQ(p.V(p.ew / 2 - 64, 8), p.V(16, 8));
  EXPECT_EQ(p.V(16, 9), p.V(16, 8));
  EXPECT_EQ(p.V(p.ew / 2 - 33, 9 + 31), p.V(16, 8));
  EXPECT_EQ(p.V(-32, 40), p.V(0, 8));
}

// Any number of bands of the edge extension, in any order, writes what one call writes.
TEST(Image, EdgesInBandsMatchOneCall) {
  struct Case {
    int width, height, build;
  };
  for (const Case c : {Case{34, 18, 1}, Case{100, 50, 64}, Case{64, 48, 64}}) {
    for (int bands : {2, 3, 7, 40}) {
      SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " build " << c.build << ", " << bands);
      Picture one(c.width, c.height), parts(c.width, c.height);
      for (Picture* p : {&one, &parts}) {
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x) p->Y(x, y) = static_cast<uint8_t>(x * 7 + y * 3);
        for (int y = 0; y < c.height / 2; ++y)
          for (int x = 0; x < c.width / 2; ++x) {
            p->U(x, y) = static_cast<uint8_t>(x * 5 + y);
            p->V(x, y) = static_cast<uint8_t>(x * 3 + y * 11);
          }
      }
      image_setedges(&one.img, one.ew, one.eh, c.width, c.height, c.build);
      // Bands run from last to first, so a band that relied on margin samples written by an
      // earlier-numbered one would give a different result.
      for (int b = bands - 1; b >= 0; --b)
        image_setedges_band(&parts.img, parts.ew, parts.eh, c.width, c.height, c.build, b, bands);
      const size_t luma = image_luma_bytes(one.ew, one.eh), chroma = image_chroma_bytes(one.ew, one.eh);
      // Stepping back by the origin offset compares the entire allocation, including the margins
      // and any columns the extension must leave alone.
      EXPECT_EQ(std::memcmp(one.img.y - image_luma_origin(one.ew), parts.img.y - image_luma_origin(one.ew), luma), 0);
      EXPECT_EQ(std::memcmp(one.img.u - image_chroma_origin(one.ew), parts.img.u - image_chroma_origin(one.ew), chroma), 0);
      EXPECT_EQ(std::memcmp(one.img.v - image_chroma_origin(one.ew), parts.img.v - image_chroma_origin(one.ew), chroma), 0);
    }
  }
}

TEST(Image, ChromaOptimizeAveragesInRasterOrder) {
  Picture p(8, 8);  // chroma 4 x 4: interior positions (1, 1), (2, 1), (1, 2), (2, 2)
  // Each interior position has neighbours that give a different average when the updated values
  // are not used: (2, 1) would be (100 + 12 + 16 + 0) >> 2 = 32 instead of 7.
  const uint8_t cb[4][4] = {{0, 8, 16, 0}, {4, 100, 0, 12}, {40, 0, 0, 20}, {0, 60, 200, 0}};
  auto load = [&] {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        p.U(x, y) = cb[y][x];
        p.V(x, y) = static_cast<uint8_t>(cb[y][x] + 1);
      }
  };
  for (int y = 0; y < 8; ++y) std::memset(&p.Y(0, y), 128, 8);
  load();
  image_chroma_optimize(&p.img, 8, 8, p.ew);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) ASSERT_EQ(p.U(x, y), cb[y][x]);  // mid-range luma: nothing changes

  for (int y = 0; y < 8; ++y) std::memset(&p.Y(0, y), 16, 8);
  // Luma (5, 5) belongs to the 2 x 2 block under chroma (2, 2) alone, so the other three interior
  // positions are still averaged. One sample of 17 among 16s is enough to exclude a position.
  p.Y(5, 5) = 17;  // chroma (2, 2) is no longer surrounded by extreme luma
  image_chroma_optimize(&p.img, 8, 8, p.ew);
  EXPECT_EQ(p.U(1, 1), 3);   // (4 + 0 + 8 + 0) >> 2
  EXPECT_EQ(p.U(2, 1), 7);   // (3 + 12 + 16 + 0) >> 2 with the updated left neighbour
  EXPECT_EQ(p.U(1, 2), 25);  // (40 + 0 + 3 + 60) >> 2 with the updated upper neighbour
  EXPECT_EQ(p.U(2, 2), 0);
  EXPECT_EQ(p.V(1, 1), 4);   // (5 + 1 + 9 + 1) >> 2
  EXPECT_EQ(p.U(0, 1), 4);   // border untouched
}

TEST(Image, ClearFillsTheVisiblePlanesOnly) {
  Picture p(20, 10);
  image_clear(&p.img, 20, 10, p.ew, 0, 128, 130);
  // Row 0 gets a foreign value between the two calls, so the second clear has to overwrite
  // existing content.
  std::memset(&p.Y(0, 0), 9, 20);
  image_clear(&p.img, 20, 10, p.ew, 1, 128, 130);
  EXPECT_EQ(p.Y(19, 9), 1);
  // Column 20 and row 10 are the first samples outside the visible area; for chroma the limits are
  // column 10 and row 5.
  EXPECT_EQ(p.Y(20, 9), 0);
  EXPECT_EQ(p.Y(0, 10), 0);
  EXPECT_EQ(p.U(9, 4), 128);
  EXPECT_EQ(p.V(9, 4), 130);
  EXPECT_EQ(p.U(10, 4), 0);
  EXPECT_EQ(p.V(0, 5), 0);
}

TEST(Image, DumpWritesOneGreyMap) {
  Picture p(4, 2);
  for (int x = 0; x < 4; ++x) {
    p.Y(x, 0) = static_cast<uint8_t>('a' + x);
    p.Y(x, 1) = static_cast<uint8_t>('e' + x);
  }
  p.U(0, 0) = 'U';
  p.U(1, 0) = 'u';
  p.V(0, 0) = 'V';
  p.V(1, 0) = 'v';
  // The process id in the name keeps test programs running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("quor_dump_" + std::to_string(::getpid()) + ".pgm");
  ASSERT_EQ(image_dump_yuvpgm(&p.img, p.ew, 4, 2, path.c_str()), 0);
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The map is height * 3 / 2 = 3 rows tall: two luma rows, then one row holding the Cb half-row
  // followed by the Cr half-row.
  EXPECT_EQ(bytes, "P5\n#quor\n4 3\n255\nabcdefghUuVv");
  std::filesystem::remove(path);
  EXPECT_EQ(image_dump_yuvpgm(&p.img, p.ew, 4, 2, "/nonexistent-dir/x.pgm"), -1);
}

// The caller's planes are exactly width x height (chroma half of it), with guard bytes after.
struct Output {
  int width, height;
  std::vector<uint8_t> y, u, v;
  // Holds raw pointers into the three vectors, so they must not be resized, and a copied Output
  // would still point at the planes of its source.
  picture_planes planes{};
  Output(int w, int h) : width(w), height(h), y(w * h + 64, 0xee), u((w / 2) * (h / 2) + 64, 0xee),
                         v((w / 2) * (h / 2) + 64, 0xee) {
    planes.csp = QUOR_CSP_PLANAR;
    planes.plane[0] = y.data();
    planes.plane[1] = u.data();
    planes.plane[2] = v.data();
    // Strides equal the widths, without padding. A write past the end of a row therefore lands in
    // the next row, and only one past the last row reaches the guard bytes.
    planes.stride[0] = w;
    planes.stride[1] = planes.stride[2] = w / 2;
  }
  bool guards_intact() const {
    // n is the index of the first guard byte, which is the plane's size in samples.
    auto intact = [](const std::vector<uint8_t>& b, size_t n) {
      for (size_t i = n; i < b.size(); ++i)
        if (b[i] != 0xee) return false;
      return true;
    };
    return intact(y, width * height) && intact(u, (width / 2) * (height / 2)) &&
           intact(v, (width / 2) * (height / 2));
  }
};

TEST(Image, OutputSliceCopiesTheRunOfMacroblocks) {
  Picture p(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) p.Y(x, y) = static_cast<uint8_t>(x + y);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) p.U(x, y) = p.V(x, y) = static_cast<uint8_t>(2 * x + y);
  Output out(50, 32);
  output_slice(&p.img, p.ew, 50, 32, &out.planes, 0, 1, 2);  // width 50, two macroblocks
  // The fill stays below 0xee (at most 94 in luma and 77 in chroma), so a copied sample cannot be
  // mistaken for an untouched one.
  EXPECT_EQ(out.y[16 * 50 + 31], p.Y(31, 16));
  EXPECT_EQ(out.y[31 * 50 + 31], p.Y(31, 31));
  EXPECT_EQ(out.y[16 * 50 + 32], 0xee);  // 32 columns only
  EXPECT_EQ(out.y[15 * 50], 0xee);        // macroblock row 1 only
  EXPECT_EQ(out.u[8 * 25 + 15], p.U(15, 8));
  EXPECT_EQ(out.u[8 * 25 + 16], 0xee);  // 16 chroma columns
  EXPECT_EQ(out.v[15 * 25 + 0], p.V(0, 15));
  EXPECT_TRUE(out.guards_intact());
}

TEST(Image, OutputSliceClipsToThePicture) {
  // 322 x 40: the last macroblock column has 2 visible columns, the last row 8 visible rows.
  struct Case {
    int width, height;
  } cases[] = {{322, 40}, {50, 20}, {18, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Picture p(c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) p.Y(x, y) = static_cast<uint8_t>(x * 3 + y);
    for (int y = 0; y < c.height / 2; ++y)
      for (int x = 0; x < c.width / 2; ++x) p.U(x, y) = p.V(x, y) = static_cast<uint8_t>(x + 5 * y);
    Output out(c.width, c.height);
    // Rounded up to whole macroblocks: 322 x 40 gives 21 x 3, so each row is sent as runs of 10
    // and 11.
    const int mbw = (c.width + 15) / 16, mbh = (c.height + 15) / 16;
    for (int row = 0; row < mbh; ++row) {
      output_slice(&p.img, p.ew, c.width, c.height, &out.planes, 0, row, mbw / 2);  // two runs per row
      output_slice(&p.img, p.ew, c.width, c.height, &out.planes, mbw / 2, row, mbw - mbw / 2);
      // Starts at the last column and asks for 4 macroblocks where one is left. It rewrites the
      // same samples, so the comparison below still holds if the count is clipped.
      output_slice(&p.img, p.ew, c.width, c.height, &out.planes, mbw - 1, row, 4);  // count past the end
    }
    EXPECT_TRUE(out.guards_intact());
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) ASSERT_EQ(out.y[y * c.width + x], p.Y(x, y)) << x << "," << y;
    for (int y = 0; y < c.height / 2; ++y)
      for (int x = 0; x < c.width / 2; ++x) ASSERT_EQ(out.v[y * (c.width / 2) + x], p.V(x, y));
  }
}

}  // namespace
