// A picture of the library's geometry, for the tests of the picture and of what reads it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "image/image.h"

namespace image_test {

// A picture of the library's geometry for width x height.
struct Picture {
  int width, height, ew, eh;
  quor::Image img;
  Picture(int w, int h) : width(w), height(h), ew(16 * ((w + 15) / 16 + 8)), eh(16 * ((h + 15) / 16 + 8)) {
    EXPECT_EQ(image_create(&img, ew, eh), 0);
  }
  ~Picture() { image_destroy(&img, ew); }
  uint8_t& Y(int x, int y) { return img.y[y * ew + x]; }
  uint8_t& U(int x, int y) { return img.u[y * (ew / 2) + x]; }
  uint8_t& V(int x, int y) { return img.v[y * (ew / 2) + x]; }
};

}  // namespace image_test
