// The half-sample planes of a reference picture, built once per reference for motion search.
#pragma once
#include <cstdint>

namespace quor {

// Half-sample planes h, v and hv from the full-sample luma plane n (all four luma origins);
// six_tap selects the six-tap low-pass filters used with quarter-sample motion.
void image_interpolate(const uint8_t* n, uint8_t* h, uint8_t* v, uint8_t* hv, uint32_t ew, uint32_t eh,
                       int six_tap, int rounding);
// The same by bands of 8-sample block rows, for bands filled side by side: pass 0 of every band
// [first, end) of 0 .. image_interpolate_rows(eh), then pass 1 of every band (the six-tap
// diagonal plane reads the finished horizontal plane across band edges).
int image_interpolate_rows(uint32_t eh);
void image_interpolate_band(const uint8_t* n, uint8_t* h, uint8_t* v, uint8_t* hv, uint32_t ew, uint32_t eh,
                            int six_tap, int rounding, int first, int end, int pass);

}  // namespace quor
