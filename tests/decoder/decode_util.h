// Drives a decoder through the public interface as a caller does, for the decoder tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quor.h"

namespace quor_test {

struct DecodedPicture {
  int type = 0;  // QUOR_TYPE_IVOP ...
  int width = 0, height = 0;
  std::vector<uint8_t> yuv;  // I420: luma, then (w+1)/2 x (h+1)/2 Cb and Cr; empty unless kept
  int concealed = 0;         // damaged macroblocks shown from the reference
};

struct DecodeRun {
  int create_result = 0;
  int first_error = 0;  // first negative result of a decode call, 0 when none
  int calls = 0;
  int overconsumed = 0;  // calls that claimed more bytes than they were given
  std::vector<DecodedPicture> pictures;
};

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Decodes a whole stream: every call is offered the rest of the input (or at most `chunk`
// bytes of it, re-offered from where the decoder stopped), then flush calls. Output goes
// through the library's conversion into three caller planes.
inline DecodeRun decode_stream(const std::vector<uint8_t>& stream, bool keep_pixels = true, size_t chunk = 0,
                               int32_t decode_flags = 0, int max_calls = 1 << 20) {
  DecodeRun run;
  dec_create_params create{};
  create.version = QUOR_VERSION;
  run.create_result = quor_decore(nullptr, QUOR_OP_CREATE, &create, nullptr);
  if (run.create_result < 0) return run;
  void* dec = create.handle;
  int width = 0, height = 0;
  std::vector<uint8_t> planes;
  auto setup = [&](dec_frame& f) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    planes.assign(size_t(width) * height + 2 * size_t(cw) * ch, 0);
    f.output.csp = width > 0 ? QUOR_CSP_PLANAR : QUOR_CSP_NULL;
    f.output.plane[0] = planes.data();
    f.output.plane[1] = planes.data() + size_t(width) * height;
    f.output.plane[2] = planes.data() + size_t(width) * height + size_t(cw) * ch;
    f.output.stride[0] = width;
    f.output.stride[1] = f.output.stride[2] = cw;
  };
  auto take = [&](const dec_stats& s) {
    if (s.type == QUOR_TYPE_VOL) {
      width = s.data.vol.width;
      height = s.data.vol.height;
    } else if (s.type > 0) {
      DecodedPicture p;
      p.type = s.type;
      p.width = width;
      p.height = height;
      p.concealed = s.data.vop.concealed;
      if (keep_pixels) p.yuv = planes;
      run.pictures.push_back(std::move(p));
    }
  };
  size_t pos = 0;
  while (pos < stream.size() && run.calls < max_calls) {
    const size_t len = chunk ? std::min(chunk, stream.size() - pos) : stream.size() - pos;
    // A buffer of the exact size, so that a read past it is caught by the sanitizers.
    std::vector<uint8_t> piece(stream.begin() + long(pos), stream.begin() + long(pos + len));
    size_t used = 0;
    while (used < len && run.calls < max_calls) {
      dec_frame f{};
      dec_stats s{};
      f.version = QUOR_VERSION;
      s.version = QUOR_VERSION;
      f.decode_flags = decode_flags;
      f.bitstream = piece.data() + used;
      f.length = int32_t(len - used);
      setup(f);
      const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &s);
      run.calls++;
      if (r < 0) {
        if (!run.first_error) run.first_error = r;
        break;
      }
      if (size_t(r) > len - used) run.overconsumed++;
      take(s);
      if (r == 0) break;
      used += std::min(size_t(r), len - used);
    }
    pos += len;
  }
  for (int i = 0; i < 8; i++) {
    dec_frame f{};
    dec_stats s{};
    f.version = QUOR_VERSION;
    s.version = QUOR_VERSION;
    f.length = -1;
    setup(f);
    const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &s);
    run.calls++;
    if (r < 0 || s.type <= 0) break;
    take(s);
  }
  quor_decore(dec, QUOR_OP_DESTROY, nullptr, nullptr);
  return run;
}

}  // namespace quor_test
