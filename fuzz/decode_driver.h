// Drives a decoder with arbitrary bytes the way a caller does: chunk by chunk, each chunk offered
// again from where the previous call stopped, then flush calls. Each chunk lives in a buffer of
// its exact size so that any read past it is caught. Shared by the decode fuzzers and the corpus
// replay test, so that a saved input is replayed exactly as it was found.
//
// Input: two option bytes, then the stream.
//   byte 0: bits 0-2 output layout, bit 3 low delay, bit 4 fixed size at creation,
//           bit 5 discontinuity on the first call, bit 6 fail an allocation, bit 7 no statistics
//   byte 1: chunk size in units of 64 bytes (0: the whole rest of the input each call), or with
//           bit 6 of byte 0 the number of allocations that succeed before one fails
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quor.h"
#include "utils/mem_align.h"

namespace quor_fuzz {

constexpr int kMaxDecodeCalls = 4000;
// Every size the decoder accepts is tried, but no single allocation of the decoder may take more
// than this: larger pictures fail with QUOR_E_NO_MEMORY, which keeps runs quick and small.
constexpr size_t kMaxAllocation = size_t(16) << 20;

struct DecodeOutput {
  std::vector<uint8_t> buffer;
  int width = 0, height = 0;

  // Sets up frame.output for the layout the option byte chose, sized for the current picture.
  void prepare(dec_frame& frame, int layout) {
    const int w = width, h = height;
    std::memset(&frame.output, 0, sizeof frame.output);
    static const int32_t csps[8] = {QUOR_CSP_I420,    QUOR_CSP_PLANAR,   QUOR_CSP_BGRA, QUOR_CSP_INTERNAL,
                                    QUOR_CSP_NULL,    QUOR_CSP_SLICE,    QUOR_CSP_YUY2,
                                    static_cast<int32_t>(QUOR_CSP_RGB565 | QUOR_CSP_VFLIP)};
    frame.output.csp = csps[layout & 7];
    if (w <= 0 || h <= 0) {
      frame.output.csp = QUOR_CSP_NULL;
      return;
    }
    const size_t luma = size_t(w) * h, chroma = size_t(w / 2) * (h / 2);
    switch (layout & 7) {
      case 0:  // one buffer
        buffer.assign(luma + 2 * chroma, 0);
        frame.output.plane[0] = buffer.data();
        frame.output.stride[0] = w;
        break;
      case 1:
      case 5: {  // three planes; slices are written as three planes too
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        buffer.assign(luma + 2 * size_t(cw) * ch, 0);
        frame.output.plane[0] = buffer.data();
        frame.output.plane[1] = buffer.data() + luma;
        frame.output.plane[2] = buffer.data() + luma + size_t(cw) * ch;
        frame.output.stride[0] = w;
        frame.output.stride[1] = frame.output.stride[2] = cw;
        break;
      }
      case 2:
      case 6:
      case 7: {
        const int bpp = (layout & 7) == 2 ? 4 : 2;
        buffer.assign(size_t(w) * h * bpp, 0);
        frame.output.plane[0] = buffer.data();
        frame.output.stride[0] = w * bpp;
        break;
      }
      default:
        break;
    }
  }
};

inline bool valid_decode_result(int r) {
  return r >= 0 || r == QUOR_E_NO_MEMORY || r == QUOR_E_FAILED || r == QUOR_E_SIZE_CHANGED;
}

// Runs one input (option bytes and stream). fail_after > 0 makes that allocation fail, counted
// from the creation call, whatever the option bytes say. Returns null when every promise of the
// interface held, else what was broken. largest, when given, receives the most samples of a
// picture delivered with statistics.
inline const char* drive_decoder(const uint8_t* data, size_t size, long fail_after = 0, int64_t* largest = nullptr) {
  if (size < 2) return nullptr;
  const uint8_t opt = data[0], arg = data[1];
  data += 2;
  size -= 2;
  const int layout = opt & 7;
  const bool low_delay = opt & 8, fixed = opt & 16, discontinuity = opt & 32, no_stats = opt & 128;
  const bool fail_alloc = fail_after > 0 || (opt & 64);
  const size_t chunk = (opt & 64) ? 0 : size_t(arg) * 64;
  if (fail_after <= 0 && (opt & 64)) fail_after = arg + 1;

  DecodeOutput out;
  dec_create_params create{};
  create.version = QUOR_VERSION;
  if (fixed) {
    create.width = out.width = 176;
    create.height = out.height = 144;
  }
  quor::quor_malloc_limit(kMaxAllocation);
  if (fail_alloc) quor::quor_malloc_fail_after(fail_after);
  int r = quor_decore(nullptr, QUOR_OP_CREATE, &create, nullptr);
  if (r < 0) {
    quor::quor_malloc_fail_after(0);
    quor::quor_malloc_limit(0);
    if (r != QUOR_E_NO_MEMORY || !fail_alloc) return "create failed without an allocation failure";
    if (create.handle) return "a failed create left a handle behind";
    return nullptr;
  }
  if (!create.handle) return "create succeeded without a handle";
  void* dec = create.handle;

  const char* fault = nullptr;
  size_t pos = 0;
  int calls = 0;
  bool stop = false;
  while (pos < size && calls < kMaxDecodeCalls && !stop && !fault) {
    const size_t len = chunk ? std::min(chunk, size - pos) : size - pos;
    std::vector<uint8_t> piece(data + pos, data + pos + len);
    size_t used = 0;
    // The caller keeps offering the rest of its chunk until the decoder takes nothing more.
    while (used < len && calls < kMaxDecodeCalls) {
      dec_frame frame{};
      dec_stats stats{};
      frame.version = QUOR_VERSION;
      stats.version = QUOR_VERSION;
      frame.decode_flags =
          (low_delay ? QUOR_DEC_LOW_DELAY : 0) | (discontinuity && calls == 0 ? QUOR_DEC_DISCONTINUITY : 0);
      const size_t rest = len - used;
      std::vector<uint8_t> view(piece.begin() + long(used), piece.end());
      frame.bitstream = view.data();
      frame.length = int32_t(rest);
      out.prepare(frame, layout);
      r = quor_decore(dec, QUOR_OP_DECODE, &frame, no_stats ? nullptr : &stats);
      calls++;
      if (r < 0) {
        // Allocation can fail a decode call, and a layer the decoder cannot decode is refused;
        // the caller then drops the rest of its chunk.
        if (!valid_decode_result(r)) fault = "decode returned an unexpected code";
        if (r == QUOR_E_NO_MEMORY && !fail_alloc) stop = true;
        break;
      }
      if (size_t(r) > rest) {
        fault = "decode claimed more bytes than it was given";
        break;
      }
      if (!no_stats && stats.type == QUOR_TYPE_VOL) {
        if (!fixed) {
          out.width = stats.data.vol.width;
          out.height = stats.data.vol.height;
        }
      }
      if (largest && !no_stats && stats.type > 0)
        *largest = std::max(*largest, int64_t(out.width) * out.height);
      if (r == 0) break;
      used += size_t(r);
    }
    pos += len;
  }
  for (int i = 0; i < 4 && !stop && !fault; i++) {
    dec_frame frame{};
    frame.version = QUOR_VERSION;
    frame.length = -1;
    out.prepare(frame, layout);
    r = quor_decore(dec, QUOR_OP_DECODE, &frame, nullptr);
    if (!valid_decode_result(r) && r != QUOR_E_END_OF_STREAM) fault = "flush returned an unexpected code";
    if (r < 0) break;
  }
  quor::quor_malloc_fail_after(0);
  quor::quor_malloc_limit(0);
  if (quor_decore(dec, QUOR_OP_DESTROY, nullptr, nullptr) != 0 && !fault) fault = "destroy failed";
  return fault;
}

inline void init_library_once() {
  static bool initialised = [] {
    global_init_params init{};
    init.version = QUOR_VERSION;
    quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr);
    return true;
  }();
  (void)initialised;
}

}  // namespace quor_fuzz
