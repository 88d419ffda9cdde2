// Encodes a short generated sequence with the plug-ins given, for the plug-in tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace plugin_test {

struct Encoded {
  std::vector<enc_test::Picture> sources;
  std::vector<uint8_t> stream;
  std::vector<encoder_frame_stats> stats;  // one per reported frame
};

// frames pictures of w x h moving texture at quantizer quant (in every frame record).
inline Encoded encode(int w, int h, int frames, int quant, std::vector<plugin_entry> plugins, int vop_flags = 0) {
  Encoded e;
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.plugin_count = int(plugins.size());
  cp.plugin_list = plugins.empty() ? nullptr : plugins.data();
  cp.max_key_interval = 300;
  if (quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr) != 0) {
    ADD_FAILURE() << "encoder create";
    return e;
  }
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  for (int n = 0; n < frames; ++n) {
    e.sources.emplace_back(w, h);
    e.sources.back().fill(n, 2, 1);
  }
  for (int n = 0; n <= frames; ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < frames) f.input = e.sources[size_t(n)].planes();
    f.quant = quant;
    f.vop_flags |= vop_flags;
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
    if (r < 0) break;
    if (st.type > 0) e.stats.push_back(st);
    e.stream.insert(e.stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return e;
}

// A plug-in's create record for a w x h picture.
inline plugin_create_params create_record(int w, int h, void* param) {
  plugin_create_params cp{};
  cp.version = QUOR_VERSION;
  cp.width = w;
  cp.height = h;
  cp.mb_width = (w + 15) / 16;
  cp.mb_height = (h + 15) / 16;
  cp.time_increment = 1;
  cp.time_resolution = 25;
  cp.param = param;
  return cp;
}

// An after-call record with source and current luma (and chroma) planes of the caller's.
inline PluginData after_record(int w, int h, uint8_t* const src[3], uint8_t* const cur[3], const int src_stride[3],
                               const int cur_stride[3]) {
  PluginData d{};
  d.version = QUOR_VERSION;
  d.width = w;
  d.height = h;
  d.mb_width = (w + 15) / 16;
  d.mb_height = (h + 15) / 16;
  d.type = QUOR_TYPE_PVOP;
  d.quant = 5;
  d.source.csp = d.current.csp = QUOR_CSP_PLANAR;
  for (int p = 0; p < 3; ++p) {
    d.source.plane[p] = src[p];
    d.current.plane[p] = cur[p];
    d.source.stride[p] = src_stride[p];
    d.current.stride[p] = cur_stride[p];
  }
  return d;
}

}  // namespace plugin_test
