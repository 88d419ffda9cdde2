/*
 * Compares the selected deblocking and brightness kernels byte for byte with their C references.
 * make_line() shapes ten samples across an edge, EdgeBuf lays eight such lines into two identical
 * guarded buffers, and the checks run the variant on one and the reference on the other. want()
 * has to come first, because it decides whether there is something to check and names the kernel
 * that fail() and bench() report. The deblocking kernels also need a PostprocState prepared by
 * init_deblock().
 */
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "checkkernels/checkkernels.h"
#include "postproc/postprocessing.h"

using namespace quor;

namespace {

// Ten samples of one line across an edge, of a kind that reaches a chosen mode of the filter.
void make_line(uint8_t* s, int kind, int quant) {
  // Samples 0 to 4 lie before the edge and 5 to 9 after it. A base near 0 or 255 could wrap into a
  // false step, so clip() saturates: 250 + 8 becomes 255, not 2.
  const int base = ck::rand_int(0, 255);
  auto clip = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  switch (kind) {
    case 0:  // random: default mode, deringing near everywhere
      for (int k = 0; k < 10; k++) s[k] = uint8_t(ck::rng()());
      break;
    case 1:  // flat with +-1 noise: smooth mode
      for (int k = 0; k < 10; k++) s[k] = clip(base + ck::rand_int(-1, 1));
      break;
    case 2: {  // a step at the edge around the quantizer, sides flat or slightly noisy
      // For quant 8 the step runs from -27 to 27, so it falls on both sides of limits that grow
      // with the quantizer. A noise of 0 leaves both sides flat.
      const int step = ck::rand_int(-3 * quant - 3, 3 * quant + 3);
      const int noise = ck::rand_int(0, 2);
      for (int k = 0; k < 10; k++) s[k] = clip(base + (k >= 5 ? step : 0) + ck::rand_int(-noise, noise));
      break;
    }
    case 3:  // all 0 or all 255
      std::memset(s, (ck::rng()() & 1) ? 255 : 0, 10);
      break;
    case 4:  // 0 / 255 extremes
      for (int k = 0; k < 10; k++) s[k] = (ck::rng()() & 1) ? 255 : 0;
      break;
    case 5: {  // ramp
      const int slope = ck::rand_int(-8, 8);
      for (int k = 0; k < 10; k++) s[k] = clip(base + slope * k);
      break;
    }
    default: {  // small texture: default mode with small differences, edges near quant + 2
      const int amp = ck::rand_int(1, quant + 4 > 1 ? quant + 4 : 1);
      for (int k = 0; k < 10; k++) s[k] = clip(base + ck::rand_int(-amp, amp));
      break;
    }
  }
}

constexpr int kKinds = 7;
// These go to the kernels unclamped, so zero, negative values and values past 255 are compared
// too.
const int kQuants[] = {-5, -3, -2, 0, 1, 2, 3, 4, 5, 8, 12, 16, 20, 24, 31, 40, 63, 127, 255, 256, 300};

// One edge laid out at the very end of a guarded buffer; vertical == false for a horizontal
// edge (lines are columns).
struct EdgeBuf {
  int stride, offset;
  bool vertical;
  size_t size;
  std::unique_ptr<ck::Guarded> a, b;
  EdgeBuf(int stride_, int offset_, bool vertical_) : stride(stride_), offset(offset_), vertical(vertical_) {
    // Ends the buffer on the last sample of the last line, so one byte further is already a guard.
    // With stride 16 and offset 0, a vertical edge takes 7 * 16 + 10 = 122 bytes and a horizontal
    // one 9 * 16 + 8 = 152.
    size = vertical ? size_t(7 * stride + offset + 10) : size_t(9 * stride + offset + 8);
    a = std::make_unique<ck::Guarded>(size);
    b = std::make_unique<ck::Guarded>(size);
  }
  // Address of the first sample after the edge.
  uint8_t* at(ck::Guarded& g) { return g.data() + offset + (vertical ? 5 : 5 * stride); }
  // kind_mask is one kind number for all eight lines, or negative to draw a kind per line; it is
  // not a set of bits.
  void fill(int quant, int kind_mask) {
    ck::fill_random(a->data(), size);
    uint8_t* img = at(*a);
    for (int line = 0; line < 8; line++) {
      uint8_t s[10];
      int kind = kind_mask < 0 ? ck::rand_int(0, kKinds - 1) : kind_mask;
      // Limits the quantizer for shaping the samples only: at 300 a step could reach 903, far
      // beyond the 8-bit range.
      make_line(s, kind, quant < 1 ? 1 : quant > 64 ? 64 : quant);
      for (int k = 0; k < 10; k++) {
        if (vertical)
          img[line * stride + k - 5] = s[k];
        else
          img[(k - 5) * stride + line] = s[k];
      }
    }
    std::memcpy(b->data(), a->data(), size);
  }
};

void check_deblock(const char* name, Deblock8x8Fn* fn, Deblock8x8Fn* ref, bool vertical) {
  if (!ck::want(name, fn, ref)) return;
  PostprocState* tables = new PostprocState();
  init_deblock(tables);
  // The smallest stride packs the lines without a gap: ten samples per row for a vertical edge,
  // eight columns for a horizontal one. A stray write then lands in a neighbouring line.
  const int strides[] = {vertical ? 10 : 8, 11, 16, 33, 144, 353};
  for (int stride : strides) {
    for (int offset : {0, 1, 3}) {
      EdgeBuf buf(stride, offset, vertical);
      for (int quant : kQuants)
        for (int dering = 0; dering <= 1; dering++)
          for (int kind = -1; kind < kKinds; kind++)
            for (int trial = 0; trial < 12 && !ck::failed_current(); trial++) {
              buf.fill(quant, kind);
              fn(tables, buf.at(*buf.a), stride, quant, dering ? QUOR_DEC_DERING_LUMA : 0);
              ref(tables, buf.at(*buf.b), stride, quant, dering ? QUOR_DEC_DERING_LUMA : 0);
              if (!buf.a->guards_intact()) ck::fail("wrote outside the lines (stride %d)", stride);
              // Compares the whole buffer, so a changed byte between the lines counts as a
              // difference too; the guards only cover what lies outside it.
              if (std::memcmp(buf.a->data(), buf.b->data(), buf.size) != 0)
                ck::fail("differs (stride %d, quant %d, dering %d, kind %d)", stride, quant, dering, kind);
            }
    }
  }
  EdgeBuf buf(64, 0, vertical);
  buf.fill(8, -1);
  ck::bench([&] { fn(tables, buf.at(*buf.a), 64, 8, 0); }, [&] { ref(tables, buf.at(*buf.b), 64, 8, 0); });
  ck::bench([&] { fn(tables, buf.at(*buf.a), 64, 8, 1); }, [&] { ref(tables, buf.at(*buf.b), 64, 8, 1); });
  delete tables;
}

// Two edges in two guarded buffers, each with its own layout of lines.
void check_deblock_pair(const char* name, Deblock8x8PairFn* fn, Deblock8x8PairFn* ref, bool vertical) {
  if (!ck::want(name, fn, ref)) return;
  PostprocState* tables = new PostprocState();
  init_deblock(tables);
  const int strides[] = {vertical ? 10 : 8, 11, 16, 33, 72, 144, 353};
  for (int stride : strides) {
    EdgeBuf e0(stride, 0, vertical), e1(stride, 3, vertical);
    for (int quant : kQuants)
      for (int dering = 0; dering <= 1; dering++)
        for (int kind = -1; kind < kKinds; kind++)
          for (int trial = 0; trial < 12 && !ck::failed_current(); trial++) {
            e0.fill(quant, kind);
            // Odd trials mix the kinds on the second edge while the first keeps its own, so the
            // two halves of a pair can need different modes in one call.
            e1.fill(quant, trial & 1 ? -1 : kind);
            const int d = dering ? QUOR_DEC_DERING_CHROMA : 0;
            fn(tables, e0.at(*e0.a), e1.at(*e1.a), stride, quant, d);
            ref(tables, e0.at(*e0.b), e1.at(*e1.b), stride, quant, d);
            if (!e0.a->guards_intact() || !e1.a->guards_intact())
              ck::fail("wrote outside the lines (stride %d)", stride);
            if (std::memcmp(e0.a->data(), e0.b->data(), e0.size) != 0 ||
                std::memcmp(e1.a->data(), e1.b->data(), e1.size) != 0)
              ck::fail("differs (stride %d, quant %d, dering %d, kind %d)", stride, quant, dering, kind);
          }
  }
  EdgeBuf e0(64, 0, vertical), e1(64, 0, vertical);
  e0.fill(8, -1);
  e1.fill(8, -1);
  ck::bench([&] { fn(tables, e0.at(*e0.a), e1.at(*e1.a), 64, 8, 0); },
            [&] { ref(tables, e0.at(*e0.b), e1.at(*e1.b), 64, 8, 0); });
  delete tables;
}

void check_brightness() {
  if (!ck::want("image_brightness", image_brightness, image_brightness_c)) return;
  const int offsets[] = {INT_MIN, -100000, -256, -255, -254, -128, -20, -1, 0, 1, 20, 127, 128, 254, 255, 256, 99999,
                         INT_MAX};
  for (int pattern = 0; pattern < 4 && !ck::failed_current(); pattern++)
    for (int trial = 0; trial < 60 && !ck::failed_current(); trial++) {
      const int width = trial < 40 ? ck::rand_int(1, 100) : ck::rand_int(100, 400);
      const int height = ck::rand_int(1, 6);
      const int stride = width + ck::rand_int(0, 40);
      // The last row ends at width rather than stride, so the guard follows its last pixel: width
      // 10, height 3 and stride 14 give 38 bytes. Row padding is part of the comparison below.
      const size_t size = size_t(stride) * (height - 1) + width;
      ck::Guarded a(size), b(size);
      for (size_t i = 0; i < size; i++)
        a.data()[i] = pattern == 0 ? uint8_t(ck::rng()()) : pattern == 1 ? 0 : pattern == 2 ? 255 : uint8_t(ck::rng()() & 1 ? 255 : 0);
      const int offset = trial % 3 == 0 ? ck::rand_int(-300, 300) : offsets[ck::rand_int(0, std::size(offsets) - 1)];
      std::memcpy(b.data(), a.data(), size);
      image_brightness(a.data(), stride, width, height, offset);
      image_brightness_c(b.data(), stride, width, height, offset);
      if (!a.guards_intact()) ck::fail("wrote outside the plane (%dx%d, stride %d)", width, height, stride);
      if (std::memcmp(a.data(), b.data(), size) != 0)
        ck::fail("differs (%dx%d, stride %d, offset %d)", width, height, stride, offset);
    }
  std::vector<uint8_t> pa(416 * 288), pb(416 * 288);
  ck::fill_random(pa.data(), pa.size());
  pb = pa;
  ck::bench([&] { image_brightness(pa.data(), 416, 352, 288, 7); },
            [&] { image_brightness_c(pb.data(), 416, 352, 288, 7); });
}

}  // namespace

// The pointers are read anew each time the group runs, so each level set by init_kernels() passes
// in its own variants. The flag picks the line layout and must match the kernel.
CHECK_GROUP(postprocessing) {
  check_deblock("deblock8x8_h", deblock8x8_h, deblock8x8_h_c, false);
  check_deblock("deblock8x8_v", deblock8x8_v, deblock8x8_v_c, true);
  check_deblock_pair("deblock8x8_h2", deblock8x8_h2, deblock8x8_h2_c, false);
  check_deblock_pair("deblock8x8_v2", deblock8x8_v2, deblock8x8_v2_c, true);
  check_brightness();
}
