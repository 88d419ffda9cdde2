#include "image/font.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace quor;

namespace {

// The glyph rows as published, one hexadecimal digit per row (8 = leftmost cell), transcribed
// apart from the library's table so that a slip in either shows.
const std::map<char, const char*> kPublished = {
    {'!', "222202"}, {'"', "550000"}, {'#', "6F66F6"}, {'$', "6BE7D6"}, {'%', "D9249B"}, {'&', "685AA5"},
    {'\'', "220000"}, {'(', "244442"}, {')', "422224"}, {'*', "096F69"}, {'+', "022722"}, {',', "000062"},
    {'-', "000F00"}, {'.', "000066"}, {'/', "112488"}, {'0', "69BD96"}, {'1', "222222"}, {'2', "69248F"},
    {'3', "692196"}, {'4', "26AF22"}, {'5', "F8E196"}, {'6', "78E996"}, {'7', "E11222"}, {'8', "696996"},
    {'9', "69971E"}, {':', "002020"}, {';', "020062"}, {'<', "124421"}, {'=', "0F00F0"}, {'>', "421124"},
    {'?', "692202"}, {'@', "69BB86"}, {'A', "699F99"}, {'B', "E9E99E"}, {'C', "698896"}, {'D', "CA99AC"},
    {'E', "F8E88F"}, {'F', "F8E888"}, {'G', "78B996"}, {'H', "99F999"}, {'I', "722227"}, {'J', "7222A4"},
    {'K', "99E999"}, {'L', "88888F"}, {'M', "9FF999"}, {'N', "9DDBB9"}, {'O', "699996"}, {'P', "E9E888"},
    {'Q', "6999A5"}, {'R', "E9E999"}, {'S', "694296"}, {'T', "722222"}, {'U', "99999F"}, {'V', "999666"},
    {'W', "999FF9"}, {'X', "996999"}, {'Y', "994248"}, {'Z', "F1248F"}, {'[', "644446"}, {'\\', "884211"},
    {']', "622226"}, {'^', "500000"}, {'_', "00000F"}, {'`', "420000"}};

constexpr uint8_t kBack = 0x11;

// A picture whose planes are exactly as large as the picture (plus the even-stride column of an
// odd width), so that AddressSanitizer sees any write outside them.
struct Canvas {
  int w, h, stride;
  std::vector<uint8_t> y, u, v;
  Image img;
  Canvas(int width, int height)
      : w(width), h(height), stride(width + (width & 1)), y(size_t(stride) * height, kBack),
        u(size_t(stride / 2) * ((height + 1) / 2), kBack), v(u.size(), kBack) {
    img.y = y.data();
    img.u = u.data();
    img.v = v.data();
  }
};

// Whether the published glyph of ch has ink at glyph pixel (c, r).
bool ink(char ch, int c, int r) {
  if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  auto it = kPublished.find(ch);
  if (it == kPublished.end()) return false;
  const char digit[2] = {it->second[r / 4], 0};
  return (std::stoi(digit, nullptr, 16) >> (3 - c / 4)) & 1;
}

// Paints text at (x, y) and compares every sample of the three planes with the published font.
void expect_text(Canvas& cv, int x, int y, const std::string& text) {
  image_printf(&cv.img, cv.stride, cv.w, cv.h, x, y, "%s", text.c_str());
  std::vector<uint8_t> ey(cv.y.size(), kBack), ec(cv.u.size(), kBack);
  for (size_t k = 0; k < text.size(); ++k)
    for (int r = 0; r < 24; ++r)
      for (int c = 0; c < 16; ++c) {
        const int px = x + int(k) * 20 + c, py = y + r;
        if (px < 0 || py < 0 || px >= cv.w || py >= cv.h || !ink(text[k], c, r)) continue;
        ey[size_t(py) * cv.stride + px] = 255;
        ec[size_t(py / 2) * (cv.stride / 2) + px / 2] = 127;
      }
  for (size_t i = 0; i < ey.size(); ++i)
    ASSERT_EQ(cv.y[i], ey[i]) << "luma " << i % cv.stride << "," << i / cv.stride << " of \"" << text << "\" in "
                              << cv.w << "x" << cv.h;
  for (size_t i = 0; i < ec.size(); ++i) {
    ASSERT_EQ(cv.u[i], ec[i]) << "cb " << i << " of \"" << text << "\"";
    ASSERT_EQ(cv.v[i], ec[i]) << "cr " << i << " of \"" << text << "\"";
  }
}

}  // namespace

TEST(Font, EveryGlyphMatchesThePublishedRows) {
  for (int ch = 0; ch < 256; ++ch) {
    const uint16_t* g = font_glyph(static_cast<unsigned char>(ch));
    char key = char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    auto it = ch < 128 ? kPublished.find(key) : kPublished.end();
    if (it == kPublished.end()) {
      EXPECT_EQ(g, nullptr) << "code " << ch;
      continue;
    }
    ASSERT_NE(g, nullptr) << "code " << ch;
    for (int r = 0; r < 6; ++r) EXPECT_EQ(g[r], std::stoi(std::string(1, it->second[r]), nullptr, 16)) << char(ch);
  }
  for (int r = 0; r < 6; ++r) EXPECT_EQ(ascii33[32][r], 0);  // the blank glyph after '@'
}

// Every text the encoder and the decoder draw, with the numbers they print.
TEST(Font, PaintsTheCallersTexts) {
  const char* texts[] = {"12  st:34567890  if:3", "IVOP", "PVOP", "BVOP", "CLOSED GOP BVOP->PVOP",
                         "broken b-frame, mising ref frames", "broken b-frame, tpp=12 tbp=-3"};
  for (const char* t : texts) {
    Canvas cv(720, 48);
    expect_text(cv, 5, 5, t);
  }
}

TEST(Font, CapitalThenSmallLetterAndSpace) {
  Canvas cv(100, 30);
  expect_text(cv, 3, 2, "Ab c");
  // The space painted nothing between b and c: columns 43 ... 62 hold background only.
  for (int r = 0; r < 30; ++r)
    for (int c = 43; c < 63; ++c) EXPECT_EQ(cv.y[size_t(r) * cv.stride + c], kBack);
}

TEST(Font, ClipsAtTheRightAndBottomEdgesOfOddAndTinyPictures) {
  struct Case {
    int w, h, x, y;
    const char* text;
  } cases[] = {
      {35, 33, 5, 5, "AB"},  {17, 25, 1, 1, "W8"}, {5, 7, 0, 0, "M"},    {1, 1, 0, 0, "#"},   {3, 40, 1, 20, "@@"},
      {16, 24, 0, 0, "B"},   {40, 9, -7, -3, "XY"}, {101, 51, 95, 45, "ZZ"}, {7, 5, 6, 4, "%"}, {33, 31, 33, 0, "A"},
  };
  for (const Case& c : cases) {
    Canvas cv(c.w, c.h);
    expect_text(cv, c.x, c.y, c.text);
  }
}

TEST(Font, FortyCharactersAndCodesAboveTheFont) {
  const std::string forty = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!?#$";
  Canvas cv(816, 26);
  expect_text(cv, 8, 1, forty);
  EXPECT_EQ(cv.y[size_t(1) * cv.stride + 8 + 39 * 20 + 5], 255) << "the 40th glyph ('$') is painted";

  // Bytes above 127 (and the control codes) have no glyph: nothing is painted for them.
  Canvas hi(200, 30);
  const char text[] = {char(0xC3), char(0x84), char(0xFF), char(0x80), '\t', 'A', 0};
  expect_text(hi, 0, 0, text);
}

TEST(Font, LongTextIsCutAtTheBufferCapacity) {
  const std::string huge(5000, 'I');
  Canvas cv(64, 24);
  image_printf(&cv.img, cv.stride, cv.w, cv.h, 0, 0, "%s", huge.c_str());
  EXPECT_EQ(cv.y[4], 255);
  // Far to the right or below the picture, nothing at all.
  Canvas off(64, 24);
  image_printf(&off.img, off.stride, off.w, off.h, 64, 0, "AAAA");
  image_printf(&off.img, off.stride, off.w, off.h, 0, 24, "AAAA");
  image_printf(&off.img, off.stride, off.w, off.h, -2000000000, 0, "%s", huge.c_str());
  for (uint8_t s : off.y) ASSERT_EQ(s, kBack);
}
