// Creates an encoder from a record chosen by the input (sizes including odd, zero and huge ones,
// time base, key interval, quantizers, flags, slices, zones, optionally a plug-in), encodes a
// few small frames whose picture content the input also chooses, flushes and destroys it.
// Every call must return a code of the interface, no frame may exceed the record's length, and
// whatever was encoded must decode with our decoder without an error, picture for picture
// equal to the encoder's reconstruction when the plug-in is there to report it.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "decode_driver.h"
#include "quor.h"

namespace {

struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  int8_t s8() { return int8_t(u8()); }
  uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
  uint32_t u32() { return uint32_t(u16()) | (uint32_t(u16()) << 16); }
};

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "encode fuzzer: %s\n", what);
  abort();
}

int32_t pick_size(Bytes& in) {
  const uint8_t s = in.u8();
  if (s < 0xf0) return 2 * (1 + s % 48);
  static const int32_t odd[16] = {0,    -2,   1,    3,     95,   8192,    8194, INT_MAX,
                                  INT_MIN, 8190, 8191, 4096, 1026, -8190, 98, 2};
  return odd[s & 15];
}

int32_t pick_time(Bytes& in, bool resolution) {
  const uint8_t s = in.u8();
  if (s < 0xf0) return resolution ? 1 + s : s % 4;
  static const int32_t odd[16] = {0,     -1,      1,   1001,   30000, 65535, 65536, 65537,
                                  100000, INT_MAX, 999, 25,     24,    -1001, 7,     INT_MIN};
  return odd[s & 15];
}

bool valid_size(int32_t v) { return v > 0 && v <= QUOR_ENC_MAX_SIZE && (v & 1) == 0; }

// The recording plug-in: what the encoder reports after each coded frame.
struct Recon {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> pictures;  // I420 of each frame, in coding order
  int info_flags = 0;
  bool created = false, destroyed = false;
};
Recon* g_recon = nullptr;

void copy_plane(std::vector<uint8_t>& to, const void* plane, int stride, int w, int h) {
  const auto* p = static_cast<const uint8_t*>(plane);
  for (int y = 0; y < h; y++) to.insert(to.end(), p + ptrdiff_t(y) * stride, p + ptrdiff_t(y) * stride + w);
}

int recording_plugin(void* handle, int op, void* param1, void* param2) {
  switch (op) {
    case QUOR_PLUGIN_INFO:
      static_cast<plugin_info*>(param1)->flags = g_recon->info_flags;
      return 0;
    case QUOR_PLUGIN_CREATE: {
      auto* pc = static_cast<plugin_create_params*>(param1);
      auto* r = static_cast<Recon*>(pc->param);
      r->created = true;
      *static_cast<void**>(param2) = r;
      return 0;
    }
    case QUOR_PLUGIN_DESTROY:
      static_cast<Recon*>(handle)->destroyed = true;
      return 0;
    case QUOR_PLUGIN_AFTER: {
      auto* r = static_cast<Recon*>(handle);
      const auto* d = static_cast<const PluginData*>(param1);
      const picture_planes& c = d->current;
      std::vector<uint8_t> pic;
      if (c.plane[0] && c.plane[1] && c.plane[2]) {
        copy_plane(pic, c.plane[0], c.stride[0], d->width, d->height);
        copy_plane(pic, c.plane[1], c.stride[1], d->width / 2, d->height / 2);
        copy_plane(pic, c.plane[2], c.stride[2], d->width / 2, d->height / 2);
      }
      r->pictures.push_back(std::move(pic));
      return 0;
    }
    default:
      return 0;
  }
}

// Our decoder, fed every frame the encoder returns as one chunk.
struct Checker {
  void* dec = nullptr;
  int width = 0, height = 0;
  std::vector<uint8_t> planes;
  std::vector<std::vector<uint8_t>> pictures;

  void setup(dec_frame& f) {
    planes.assign(size_t(width) * height * 3 / 2 + 16, 0);
    f.output.csp = width > 0 ? QUOR_CSP_PLANAR : QUOR_CSP_NULL;
    f.output.plane[0] = planes.data();
    f.output.plane[1] = planes.data() + size_t(width) * height;
    f.output.plane[2] = planes.data() + size_t(width) * height + size_t(width / 2) * (height / 2);
    f.output.stride[0] = width;
    f.output.stride[1] = f.output.stride[2] = width / 2;
  }
  void take(const dec_stats& s) {
    if (s.type == QUOR_TYPE_VOL) {
      width = s.data.vol.width;
      height = s.data.vol.height;
    } else if (s.type > 0) {
      pictures.emplace_back(planes.begin(), planes.begin() + long(size_t(width) * height * 3 / 2));
    }
  }
  void feed(const uint8_t* data, size_t len) {
    if (!dec) {
      dec_create_params c{};
      c.version = QUOR_VERSION;
      if (quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr) < 0) fault("decoder create failed");
      dec = c.handle;
    }
    std::vector<uint8_t> piece(data, data + len);
    size_t used = 0;
    for (int calls = 0; used < len && calls < 64; calls++) {
      dec_frame f{};
      dec_stats s{};
      f.version = s.version = QUOR_VERSION;
      f.decode_flags = QUOR_DEC_LOW_DELAY;
      std::vector<uint8_t> view(piece.begin() + long(used), piece.end());
      f.bitstream = view.data();
      f.length = int32_t(view.size());
      setup(f);
      const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &s);
      if (r < 0) fault("our decoder refused an encoded frame");
      if (size_t(r) > view.size()) fault("decoder claimed more bytes than given");
      if (std::getenv("QUOR_FUZZ_VERBOSE"))
        std::fprintf(stderr, "  decode %zu of %zu bytes -> %d (type %d)\n", used, len, r, s.type);
      take(s);
      if (r == 0) break;
      used += size_t(r);
    }
  }
  void finish() {
    if (!dec) return;
    for (int i = 0; i < 4; i++) {
      dec_frame f{};
      dec_stats s{};
      f.version = s.version = QUOR_VERSION;
      f.length = -1;
      setup(f);
      const int r = quor_decore(dec, QUOR_OP_DECODE, &f, &s);
      if (std::getenv("QUOR_FUZZ_VERBOSE")) std::fprintf(stderr, "  flush -> %d (type %d)\n", r, s.type);
      if (r < 0 || s.type <= 0) break;
      take(s);
    }
    quor_decore(dec, QUOR_OP_DESTROY, nullptr, nullptr);
    dec = nullptr;
  }
};

int bytes_per_pixel(int32_t csp) {
  switch (csp & ~int32_t(QUOR_CSP_VFLIP)) {
    case QUOR_CSP_YUY2:
    case QUOR_CSP_UYVY:
    case QUOR_CSP_RGB565:
      return 2;
    case QUOR_CSP_RGB:
      return 3;
    case QUOR_CSP_BGRA:
      return 4;
    default:
      return 0;  // planar
  }
}

// One input picture in the layout the frame record names.
struct Source {
  std::vector<uint8_t> buffer;
  void fill(Bytes& in, encoder_frame_params& f, int w, int h, int frame, uint8_t pattern, uint32_t seed,
            const std::vector<uint8_t>& tile) {
    static const int32_t csps[10] = {QUOR_CSP_PLANAR, QUOR_CSP_I420, QUOR_CSP_YV12, QUOR_CSP_YUY2, QUOR_CSP_UYVY,
                                     QUOR_CSP_BGRA,   QUOR_CSP_RGB,  QUOR_CSP_RGB565, QUOR_CSP_SLICE,
                                     QUOR_CSP_INTERNAL};
    const uint8_t c = in.u8();
    f.input.csp = csps[(c & 15) % 10] | ((c & 0x80) ? int32_t(QUOR_CSP_VFLIP) : 0);
    const int pad = 2 * ((c >> 4) & 3);
    const int bpp = bytes_per_pixel(f.input.csp);
    size_t total;
    int row;
    if (bpp) {
      row = w * bpp + pad;
      total = size_t(row) * h;
      f.input.stride[0] = row;
    } else {
      row = w + pad;
      total = size_t(row) * h + 2 * size_t(row / 2) * (h / 2);
      f.input.stride[0] = row;
      f.input.stride[1] = f.input.stride[2] = row / 2;
    }
    buffer.assign(total, 0);
    const int dx = int(seed & 7) - 3, dy = int((seed >> 3) & 7) - 3;
    uint32_t x32 = seed * 2654435761u + uint32_t(frame) + 1;
    for (size_t i = 0; i < total; i++) {
      const int x = int(i % size_t(row)) - frame * dx, y = int(i / size_t(row)) - frame * dy;
      uint8_t v;
      switch (pattern & 3) {
        case 0: v = uint8_t(pattern); break;
        case 1: v = uint8_t(x * int(seed & 15) + y * int((seed >> 4) & 15) + frame * 5); break;
        case 2:
          x32 ^= x32 << 13;
          x32 ^= x32 >> 17;
          x32 ^= x32 << 5;
          v = uint8_t(x32);
          break;
        default:
          v = tile.empty() ? 0 : tile[size_t(unsigned(x * 31 + y * 17)) % tile.size()];
          break;
      }
      buffer[i] = v;
    }
    f.input.plane[0] = buffer.data();
    if (!bpp) {
      f.input.plane[1] = buffer.data() + size_t(row) * h;
      f.input.plane[2] = buffer.data() + size_t(row) * h + size_t(row / 2) * (h / 2);
    }
  }
};

// Some matrices become extremes the encoder must still reconstruct exactly (with quantizers 1
// and 2 the levels reach the coefficient range): chosen by the first byte read for them.
void extreme_matrix(uint8_t (&m)[64]) {
  switch (m[0]) {
    case 0xFF: std::fill(std::begin(m), std::end(m), uint8_t(1)); break;
    case 0xFE: std::fill(std::begin(m), std::end(m), uint8_t(255)); break;
    case 0xFD:
      for (int i = 0; i < 64; i++) m[i] = (i + i / 8) & 1 ? 255 : 1;
      break;
    case 0xFC:
      std::fill(std::begin(m), std::end(m), uint8_t(1));
      m[0] = 255;
      break;
    default: break;
  }
}

constexpr int32_t kVopFlags = 0x77ff;
constexpr int32_t kVolFlags = QUOR_VOL_MPEG_QUANT | QUOR_VOL_EXTRA_STATS | QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_GMC |
                              QUOR_VOL_INTERLACED;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quor_fuzz::init_library_once();
  Bytes in{data, size};

  // The creation record.
  encoder_create_params c{};
  c.version = QUOR_VERSION;
  c.width = pick_size(in);
  c.height = pick_size(in);
  // Large legal sizes only as a thin strip, so that a run stays quick.
  if (valid_size(c.width) && valid_size(c.height) && int64_t(c.width) * c.height > 96 * 96 * 2) {
    if (c.width > c.height) c.height = 16;
    else c.width = 16;
  }
  const uint8_t g = in.u8();
  c.global_flags = g & (QUOR_GLOBAL_PACKED | QUOR_GLOBAL_CLOSED_GOP | QUOR_GLOBAL_EXTRA_STATS |
                        QUOR_GLOBAL_DIVX_USERDATA);
  const bool with_plugin = g & 0x40;
  c.max_bframes = (g & 0x80) ? int32_t(in.s8()) % 3 : 0;
  c.time_increment = pick_time(in, false);
  c.time_resolution = pick_time(in, true);
  c.max_key_interval = in.s8();
  c.frame_drop_ratio = int32_t(in.u8() % 120) - 10;
  c.bquant_ratio = int32_t(in.u8()) - 20;
  c.bquant_offset = int32_t(in.s8()) * 4;
  for (int i = 0; i < 3; i++) {
    c.quant_floor[i] = int32_t(in.u8() % 40) - 4;
    c.quant_ceiling[i] = int32_t(in.u8() % 40) - 4;
  }
  const uint8_t prof = in.u8();
  static const int32_t profiles[8] = {0, 0x01, 0x03, 0x08, 0xf0, 0xf3, 0xf5, 0x7f};
  c.profile = prof < 0xf8 ? profiles[prof & 7] : prof;
  c.first_frame_number = in.s8();
  c.thread_count = int32_t(in.u8() % 6) - 1;
  const uint8_t sl = in.u8();
  c.slice_count = sl < 250 ? int32_t(sl % 10) - 1 : 1000;
  const uint8_t zc = in.u8();
  std::vector<zone_entry> zones;
  if (zc < 250) {
    zones.resize(zc % 5);
    int32_t frame = 0;
    for (auto& z : zones) {
      frame += in.u8() % 3;  // sorted by frame
      z.frame = frame;
      z.mode = int32_t(in.u8() % 4);
      z.increment = int32_t(in.s8()) * 10;
      z.base = int32_t(in.u8() % 120);
    }
    c.zone_count = int32_t(zones.size());
  } else {
    c.zone_count = zc == 250 ? QUOR_ENC_MAX_ZONES + 1 : 1;  // refused: too many, or no list
  }
  c.zone_list = zones.empty() ? nullptr : zones.data();

  Recon recon;
  plugin_entry plugin{recording_plugin, &recon};
  if (with_plugin) {
    recon.info_flags = in.u8() & 15;
    c.plugin_count = 1;
    c.plugin_list = &plugin;
  }
  g_recon = &recon;

  const bool refused_expected = !valid_size(c.width) || !valid_size(c.height) ||
                                (c.time_increment > 0 && c.time_resolution <= 0) ||
                                c.zone_count > QUOR_ENC_MAX_ZONES || (c.zone_count > 0 && !c.zone_list);
  if (std::getenv("QUOR_FUZZ_VERBOSE"))
    std::fprintf(stderr, "create %dx%d flags %#x bframes %d time %d/%d key %d\n", c.width, c.height, c.global_flags,
                 c.max_bframes, c.time_increment, c.time_resolution, c.max_key_interval);
  int r = quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr);
  if (r == QUOR_E_FAILED) {
    if (!refused_expected) fault("a valid creation record was refused");
    if (c.handle) fault("a refused create left a handle");
    return 0;
  }
  if (r != 0) fault("create returned an unexpected code");
  if (refused_expected) fault("an invalid creation record was accepted");
  if (!c.handle) fault("create succeeded without a handle");
  void* enc = c.handle;
  const int w = c.width, h = c.height;

  // Picture content shared by the frames: a pattern, its seed and a tile of input bytes.
  const uint8_t pattern = in.u8();
  const uint32_t seed = in.u32();
  std::vector<uint8_t> tile;
  if ((pattern & 3) == 3)
    for (int i = 0, n = 1 + in.u8() % 64; i < n; i++) tile.push_back(in.u8());

  Checker check;
  const int frames = 1 + in.u8() % 5;
  int coded = 0;        // frames returned with bytes
  int reported = 0;     // frames reported in the statistics (once each, display order)
  bool lost = false;    // a frame refused for want of room: the encoder resumes with an intra frame
  bool mismatch_possible = false;
  // The chroma the encoder keeps for a luma-only frame is not what the stream carries (the
  // stream has none), so once one was coded only luma is compared.
  bool luma_only = false;
  // Variable timing running backwards gives times no header can state: such frames are refused.
  bool backwards = false;
  uint8_t intra_matrix[64], inter_matrix[64];
  Source src;
  // Flush calls until the end of the stream: up to two B-frames and the held report.
  for (int i = 0; i <= frames + 4; i++) {
    const bool flush = i >= frames;
    encoder_frame_params f{};
    f.version = QUOR_VERSION;
    f.input.csp = QUOR_CSP_NULL;
    int32_t expected_fail = 0;  // besides a frame that does not fit
    if (!flush) {
      f.vol_flags = in.u8() & kVolFlags;
      const uint8_t m = in.u8();
      if (m & 1) {
        for (auto& v : intra_matrix) v = in.u8();
        extreme_matrix(intra_matrix);
        f.quant_intra_matrix = intra_matrix;
      }
      if (m & 2) {
        for (auto& v : inter_matrix) v = in.u8();
        extreme_matrix(inter_matrix);
        f.quant_inter_matrix = inter_matrix;
      }
      f.aspect_ratio_info = (m >> 2) & 15;
      f.par_width = in.u8();
      f.par_height = in.u8();
      f.time_increment = in.s8();
      f.vop_flags = in.u16() & kVopFlags;
      if (f.vop_flags & QUOR_VOP_LUMA_ONLY) luma_only = true;
      f.motion_flags = int32_t(in.u32());
      f.type = int32_t(in.u8() % 8) - 1;
      const uint8_t q = in.u8();
      f.quant = q < 0xf8 ? int32_t(q % 34) - 1 : (q & 1) + 1;  // the extremes 1 and 2 more often
      f.bframe_threshold = in.s8();
      src.fill(in, f, w, h, i, pattern, seed, tile);
      if (f.type < QUOR_TYPE_AUTO || f.type > QUOR_TYPE_SVOP) expected_fail = QUOR_E_FAILED;
      const int32_t base = f.input.csp & ~int32_t(QUOR_CSP_VFLIP);
      if (!expected_fail && (base == QUOR_CSP_SLICE || base == QUOR_CSP_INTERNAL)) expected_fail = QUOR_E_BAD_FORMAT;
      if (!expected_fail && c.time_increment <= 0 && f.time_increment < 0) backwards = true;
    }
    const uint8_t lm = flush ? 0 : in.u8();
    // Packed, one call can return a reference frame and a B-frame: twice the size.
    const int32_t max_bytes = QUOR_ENC_MAX_FRAME_BYTES(w, h) * ((c.global_flags & QUOR_GLOBAL_PACKED) ? 2 : 1);
    int32_t length = lm < 0xc0 ? 0 : int32_t(lm - 0xc0) * 48 + in.u8();
    std::vector<uint8_t> out(size_t(length > 0 ? length : max_bytes));
    f.bitstream = out.data();
    f.length = length;
    encoder_frame_stats s{};
    s.version = QUOR_VERSION;
    r = quor_encore(enc, QUOR_OP_ENCODE, &f, &s);
    if (std::getenv("QUOR_FUZZ_VERBOSE"))
      std::fprintf(stderr, "frame %d: time %d vol %#x vop %#x me %#x type %d quant %d csp %#x length %d -> %d (type %d)\n", i,
                   f.time_increment, f.vol_flags, f.vop_flags, f.motion_flags, f.type, f.quant, f.input.csp, length, r, s.type);
    if (r >= 0 || r == QUOR_E_END_OF_STREAM)
      if (s.type >= QUOR_TYPE_IVOP && s.type <= QUOR_TYPE_SVOP) reported++;
    if (flush && r == QUOR_E_END_OF_STREAM) break;
    if (r < 0) {
      if (r == expected_fail) continue;
      // Only a frame that did not fit the caller's length, or one of backward times, may be refused.
      if (r == QUOR_E_FAILED && (length > 0 || backwards) && !expected_fail) {
        lost = true;
        continue;
      }
      std::fprintf(stderr, "frame %d: code %d, length %d\n", i, r, length);
      fault("encode returned an unexpected code");
    }
    if (expected_fail) fault("a refused frame record was encoded");
    if (r > (length > 0 ? length : max_bytes)) fault("a frame exceeded its length");
    if (r > 0) {
      // With B-frames the report of a frame can come with a later call (display order).
      const bool delayed = c.max_bframes > 0 && s.type == QUOR_TYPE_NOTHING;
      if (!delayed && (s.type < QUOR_TYPE_IVOP || s.type > QUOR_TYPE_SVOP)) fault("statistics name no frame type");
      if (!delayed && c.max_bframes <= 0 && s.length != r) fault("statistics length differs from the result");
      if (!coded && s.type != QUOR_TYPE_IVOP) mismatch_possible = true;  // no sequence header yet
      check.feed(out.data(), size_t(r));
      if (const char* dump = std::getenv("QUOR_FUZZ_DUMP")) {  // the stream, for other decoders
        if (FILE* d = std::fopen(dump, coded ? "ab" : "wb")) {
          std::fwrite(out.data(), 1, size_t(r), d);
          std::fclose(d);
        }
      }
      coded++;
    }
  }
  if (quor_encore(enc, QUOR_OP_DESTROY, nullptr, nullptr) != 0) fault("destroy failed");
  check.finish();
  if (with_plugin && recon.created && !recon.destroyed) fault("plug-in not destroyed");
  if (!mismatch_possible) {
    // With B-frames a call may return two pictures (packed), a placeholder or a frame held
    // back: each frame is reported once, and a refused call may take stored B-frames with it.
    const int expected = c.max_bframes <= 0 ? coded : lost ? -1 : reported;
    if (expected >= 0 && int(check.pictures.size()) != expected) {
      std::fprintf(stderr, "decoded %zu of %d frames\n", check.pictures.size(), expected);
      fault("decoded picture count differs");
    }
    if (with_plugin && recon.pictures.size() == check.pictures.size())
      for (size_t i = 0; i < check.pictures.size(); i++) {
        if (recon.pictures[i].size() != check.pictures[i].size()) {
          fault("the plug-in saw a picture of another size");
        } else if (luma_only ? !std::equal(recon.pictures[i].begin(), recon.pictures[i].begin() + long(size_t(w) * h),
                                    check.pictures[i].begin())
                      : recon.pictures[i] != check.pictures[i]) {
          size_t at = 0;
          while (at < recon.pictures[i].size() && at < check.pictures[i].size() &&
                 recon.pictures[i][at] == check.pictures[i][at])
            at++;
          std::fprintf(stderr, "picture %zu of %zu (%dx%d): first difference at byte %zu of %zu/%zu\n", i,
                       check.pictures.size(), w, h, at, recon.pictures[i].size(), check.pictures[i].size());
          fault("decoded picture differs from the encoder's reconstruction");
        }
      }
  }
  g_recon = nullptr;
  return 0;
}
