// Debug text overlay: short texts painted into a picture with a 16 x 24-pixel font.
#pragma once
#include <cstdint>

#include "image/image.h"

namespace quor {

// Glyph rows of the characters 33 ... 96, six rows of four cells each (bit 3 the leftmost cell).
// ascii33 ends with one blank glyph that no character selects.
extern const uint16_t ascii33[33][6];
extern const uint16_t ascii65[26][6];
extern const uint16_t ascii91[6][6];

inline constexpr int kFontCell = 4;     // pixels per glyph cell, both ways
inline constexpr int kFontAdvance = 20; // pen advance per character, glyph or not
inline constexpr int kTextCapacity = 256;

// The glyph of a character, or null (space, control codes, codes above 122). Small letters take
// the glyphs of the capitals.
const uint16_t* font_glyph(unsigned char ch);

// Formats the text (cut at kTextCapacity - 1 characters) and paints it with its top-left corner at
// (x, y): ink sets luma to 255 and the chroma sample under it to 127, background is left alone.
// Only the width x height picture is touched; stride is the luma stride, chroma has half of it.
void image_printf(Image* image, int stride, int width, int height, int x, int y, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

}  // namespace quor
