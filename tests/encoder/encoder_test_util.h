// Helpers shared by the encoder tests: records, a generated sequence, a recording plug-in.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quor.h"

namespace enc_test {

// Sum of the squared differences of n samples.
inline int64_t sse(const uint8_t* a, const uint8_t* b, size_t n) {
  int64_t e = 0;
  for (size_t i = 0; i < n; ++i) e += (int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  return e;
}

// PSNR of `samples` samples from their squared error, 99 dB when they are the same; one formula
// for every side of a comparison.
inline double psnr(int64_t sse, size_t samples) {
  return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(samples) / double(sse));
}

inline encoder_create_params create_record(int w, int h) {
  encoder_create_params c;
  std::memset(&c, 0, sizeof c);
  c.version = QUOR_VERSION;
  c.width = w;
  c.height = h;
  c.time_increment = 1;
  c.time_resolution = 25;
  return c;
}

// A planar I420 picture with texture that moves by (dx, dy) samples per frame.
struct Picture {
  int w, h;
  std::vector<uint8_t> data;
  Picture(int width, int height) : w(width), h(height), data(size_t(width) * height * 3 / 2) {}
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + size_t(w) * h; }
  uint8_t* v() { return u() + size_t(w / 2) * (h / 2); }
  void fill(int frame, int dx = 1, int dy = 0) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const int x = c - frame * dx, yy = r - frame * dy;
        y()[r * w + c] = uint8_t(128 + 60 * ((x / 8 + yy / 8) & 1) + ((x * 7 + yy * 3) & 31) - 16);
      }
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        u()[r * (w / 2) + c] = uint8_t(100 + ((c + r + frame) & 15));
        v()[r * (w / 2) + c] = uint8_t(150 - ((c * 2 + frame) & 15));
      }
  }
  picture_planes planes() {
    picture_planes p{};
    p.csp = QUOR_CSP_PLANAR;
    p.plane[0] = y();
    p.plane[1] = u();
    p.plane[2] = v();
    p.stride[0] = w;
    p.stride[1] = p.stride[2] = w / 2;
    return p;
  }
};

// n raw I420 pictures of the texture moving by one sample right and down per frame.
inline std::string raw_pictures(int w, int h, int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    Picture p(w, h);
    p.fill(i, 1, 1);
    bytes.append(reinterpret_cast<const char*>(p.data.data()), p.data.size());
  }
  return bytes;
}

inline encoder_frame_params frame_record(void* out, int length) {
  encoder_frame_params f;
  std::memset(&f, 0, sizeof f);
  f.version = QUOR_VERSION;
  f.vop_flags = QUOR_VOP_HALF_SAMPLE;
  f.motion_flags = QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16;
  f.bitstream = out;
  f.length = length;
  f.input.csp = QUOR_CSP_NULL;
  return f;
}

inline encoder_frame_stats stats_record() {
  encoder_frame_stats s;
  std::memset(&s, 0, sizeof s);
  s.version = QUOR_VERSION;
  return s;
}

// A stream of `frames` pictures of the moving texture (dx, dy per frame) at a fixed quantizer;
// plugin, when given, is the creation record's one plug-in. Empty when a call fails.
inline std::vector<uint8_t> encode_stream(int w, int h, int frames, int quant, int dx = 1, int dy = 0,
                                          encoder_create_params c = {}, plugin_entry* plugin = nullptr) {
  if (c.version == 0) c = create_record(w, h);
  if (plugin) {
    c.plugin_count = 1;
    c.plugin_list = plugin;
  }
  if (quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr) != 0) return {};
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h))), stream;
  for (int n = 0; n <= frames; ++n) {
    Picture pic(w, h);
    pic.fill(n, dx, dy);
    encoder_frame_params f = frame_record(out.data(), int(out.size()));
    if (n < frames) f.input = pic.planes();
    f.quant = quant;
    encoder_frame_stats st = stats_record();
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, &st);
    if (n == frames) break;
    if (r <= 0) {
      stream.clear();
      break;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return stream;
}

// What the recording plug-in saw: one entry per call.
struct PluginCall {
  int plugin;  // index given in the param pointer
  int op;
  int frame_number;
  int type;
  int quant;
  int num_frames;  // destroy: num_frames, -1 for a null record
  bool had_source;
  int zone_frame;  // frame of the zone in force, -1 for none
};

struct PluginLog {
  std::vector<PluginCall> calls;
  int info_flags = 0;   // flags the plug-in asks for
  int fail_create = 0;  // create returns -1
  int set_quant = 0;    // frame call: quant to set (0: leave)
  int before_quant = -1;  // before call: quant to set (-1: leave)
};

inline PluginLog* g_info_log = nullptr;

// param points at a PluginLog; every plug-in instance logs into it with its own index.
struct PluginParam {
  PluginLog* log;
  int index;
};

inline int recording_plugin(void* handle, int op, void* param1, void* param2) {
  PluginParam* self = static_cast<PluginParam*>(handle);
  PluginCall call{};
  call.op = op;
  call.frame_number = call.type = call.quant = call.num_frames = -1;
  switch (op) {
    case QUOR_PLUGIN_INFO: {
      // The info call has neither handle nor parameter: the test's log is reached globally.
      if (!g_info_log) return -1;
      call.plugin = -1;
      g_info_log->calls.push_back(call);
      static_cast<plugin_info*>(param1)->flags = g_info_log->info_flags;
      return 0;
    }
    case QUOR_PLUGIN_CREATE: {
      auto* pc = static_cast<plugin_create_params*>(param1);
      self = static_cast<PluginParam*>(pc->param);
      call.plugin = self->index;
      self->log->calls.push_back(call);
      if (self->log->fail_create) return -1;
      *static_cast<void**>(param2) = self;
      return 0;
    }
    case QUOR_PLUGIN_DESTROY: {
      auto* d = static_cast<plugin_destroy_params*>(param1);
      call.plugin = self->index;
      call.num_frames = d ? d->num_frames : -1;
      self->log->calls.push_back(call);
      return 0;
    }
    case QUOR_PLUGIN_BEFORE:
    case QUOR_PLUGIN_FRAME:
    case QUOR_PLUGIN_AFTER: {
      auto* d = static_cast<PluginData*>(param1);
      call.plugin = self->index;
      call.frame_number = d->frame_number;
      call.type = d->type;
      call.quant = d->quant;
      call.had_source = d->source.plane[0] != nullptr;
      call.zone_frame = d->zone ? d->zone->frame : -1;
      self->log->calls.push_back(call);
      if (op == QUOR_PLUGIN_FRAME && self->log->set_quant) d->quant = self->log->set_quant;
      if (op == QUOR_PLUGIN_BEFORE && self->log->before_quant >= 0) d->quant = self->log->before_quant;
      return 0;
    }
    default: return QUOR_E_FAILED;
  }
  (void)param2;
}

}  // namespace enc_test

namespace enc_test {

// A plug-in that keeps the encoder's reconstruction of every frame (I420, display order) from
// its after calls. Pass &recon_plugin with the recorder as the plug-in's parameter.
struct ReconRecorder {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<int> numbers, types;  // frame number and type of each after call
};

// The reconstruction an after call shows, as one I420 picture of the frame's size.
inline std::vector<uint8_t> current_picture(const PluginData* d) {
  std::vector<uint8_t> pic;
  for (int plane = 0; plane < 3; ++plane) {
    const int pw = plane ? d->width / 2 : d->width, ph = plane ? d->height / 2 : d->height;
    const auto* src = static_cast<const uint8_t*>(d->current.plane[plane]);
    for (int r = 0; r < ph; ++r) {
      const uint8_t* row = src + ptrdiff_t(r) * d->current.stride[plane];
      pic.insert(pic.end(), row, row + pw);
    }
  }
  return pic;
}

inline int recon_plugin(void* handle, int op, void* param1, void* param2) {
  if (op == QUOR_PLUGIN_CREATE) {
    *static_cast<void**>(param2) = static_cast<plugin_create_params*>(param1)->param;
    return 0;
  }
  auto* self = static_cast<ReconRecorder*>(handle);
  if (op != QUOR_PLUGIN_AFTER || !self) return 0;
  const auto* d = static_cast<const PluginData*>(param1);
  self->pictures.push_back(current_picture(d));
  self->numbers.push_back(d->frame_number);
  self->types.push_back(d->type);
  return 0;
}

// Decodes a whole stream through the public decoder; one I420 picture of w x h per delivered
// frame, its type into types and its macroblock quantizers into quants when given.
inline std::vector<std::vector<uint8_t>> decode_with_quor(const std::vector<uint8_t>& stream, int w, int h,
                                                          std::vector<int>* types = nullptr,
                                                          std::vector<std::vector<int32_t>>* quants = nullptr,
                                                          const dec_create_params* create = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  dec_create_params dc{};
  if (create) dc = *create;
  if (dc.version == 0) dc.version = QUOR_VERSION;
  if (quor_decore(nullptr, QUOR_OP_CREATE, &dc, nullptr) < 0) return out;
  const size_t luma = size_t(w) * h, chroma = luma / 4, mbs = size_t((w + 15) / 16) * ((h + 15) / 16);
  std::vector<uint8_t> pic(luma + 2 * chroma);
  size_t pos = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    const bool flushing = pos >= stream.size();
    dec_frame f{};
    f.version = QUOR_VERSION;
    f.bitstream = flushing ? nullptr : stream.data() + pos;
    f.length = flushing ? -1 : int32_t(stream.size() - pos);
    f.output.csp = QUOR_CSP_PLANAR;
    f.output.plane[0] = pic.data();
    f.output.plane[1] = pic.data() + luma;
    f.output.plane[2] = pic.data() + luma + chroma;
    f.output.stride[0] = w;
    f.output.stride[1] = f.output.stride[2] = w / 2;
    dec_stats st{};
    st.version = QUOR_VERSION;
    const int r = quor_decore(dc.handle, QUOR_OP_DECODE, &f, &st);
    if (r < 0) break;
    if (st.type > 0) {
      out.push_back(pic);
      if (types) types->push_back(st.type);
      const int32_t* q = st.data.vop.quant_store;
      if (quants) quants->push_back(q ? std::vector<int32_t>(q, q + mbs) : std::vector<int32_t>());
    }
    if (flushing && st.type <= 0) break;
    if (!flushing) pos = r > 0 ? pos + size_t(r) : stream.size();
  }
  quor_decore(dc.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return out;
}

}  // namespace enc_test
