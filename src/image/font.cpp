/*
 * Renders short formatted texts into a 4:2:0 picture from constant glyph tables. image_printf
 * formats into a stack buffer and walks a pen along it; font_glyph turns a character into six rows
 * of cell bits, and paint_glyph enlarges those cells and writes them into the three planes. Whole
 * characters outside the picture are skipped first, and the rest are clipped pixel by pixel.
 */
#include "image/font.h"

#include <cstdarg>
#include <cstdio>

namespace quor {

// One hex digit per glyph row, top row first: G(699F99) gives 6, 9, 9, 15, 9, 9, and 6 = 0110 inks
// the two middle cells.
#define G(h) {(0x##h >> 20) & 15, (0x##h >> 16) & 15, (0x##h >> 12) & 15, (0x##h >> 8) & 15, (0x##h >> 4) & 15, 0x##h & 15}

// ! " # $ % & ' ( ) * + , - . / 0 ... 9 : ; < = > ? @, then the blank glyph.
const uint16_t ascii33[33][6] = {
    G(222202), G(550000), G(6F66F6), G(6BE7D6), G(D9249B), G(685AA5), G(220000), G(244442), G(422224),
    G(096F69), G(022722), G(000062), G(000F00), G(000066), G(112488), G(69BD96), G(222222), G(69248F),
    G(692196), G(26AF22), G(F8E196), G(78E996), G(E11222), G(696996), G(69971E), G(002020), G(020062),
    G(124421), G(0F00F0), G(421124), G(692202), G(69BB86), G(000000)};

const uint16_t ascii65[26][6] = {
    G(699F99), G(E9E99E), G(698896), G(CA99AC), G(F8E88F), G(F8E888), G(78B996), G(99F999), G(722227),
    G(7222A4), G(99E999), G(88888F), G(9FF999), G(9DDBB9), G(699996), G(E9E888), G(6999A5), G(E9E999),
    G(694296), G(722222), G(99999F), G(999666), G(999FF9), G(996999), G(994248), G(F1248F)};

// [ \ ] ^ _ `
const uint16_t ascii91[6][6] = {G(644446), G(884211), G(622226), G(500000), G(00000F), G(420000)};

#undef G

const uint16_t* font_glyph(unsigned char ch) {
  if (ch >= 33 && ch <= 64) return ascii33[ch - 33];
  if (ch >= 65 && ch <= 90) return ascii65[ch - 65];
  if (ch >= 91 && ch <= 96) return ascii91[ch - 91];
  if (ch >= 97 && ch <= 122) return ascii65[ch - 97];
  return nullptr;
}

namespace {

void paint_glyph(Image* image, int stride, int width, int height, int x, int y, const uint16_t* glyph) {
  const int cs = stride / 2;
  for (int r = 0; r < 6 * kFontCell; ++r) {
    const int py = y + r;
    if (py < 0) continue;
    if (py >= height) break;
    const unsigned row = glyph[r / kFontCell];
    for (int c = 0; c < 4 * kFontCell; ++c) {
      const int px = x + c;
      if (px < 0) continue;
      if (px >= width) break;
      // Bit 3 is the leftmost cell, so columns 0 to 3 test 8 and columns 12 to 15 test 1.
      if (!(row & (8u >> (c / kFontCell)))) continue;
      image->y[py * stride + px] = 255;
      // Up to four luma pixels share this chroma sample; rewriting it is harmless because the
      // value is constant.
      image->u[(py / 2) * cs + px / 2] = 127;
      image->v[(py / 2) * cs + px / 2] = 127;
    }
  }
}

}  // namespace

void image_printf(Image* image, int stride, int width, int height, int x, int y, const char* format, ...) {
  char text[kTextCapacity];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A cut text still has n > 0 and a terminator, so the loop below stops at the terminator and not
  // at n.
  if (n <= 0 || width <= 0 || y >= height || y <= -6 * kFontCell) return;
  // The pen in 64 bits: a long text far to the right must not wrap around into the picture.
  int64_t pen = x;
  for (const char* p = text; *p && pen < width; ++p, pen += kFontAdvance) {
    if (pen + 4 * kFontCell <= 0) continue;
    if (const uint16_t* glyph = font_glyph(static_cast<unsigned char>(*p)))
      paint_glyph(image, stride, width, height, int(pen), y, glyph);
  }
}

}  // namespace quor
