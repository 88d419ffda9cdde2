// Drives a plug-in through its calls the way the encoder does, without an encoder, or encodes a
// short generated sequence with the plug-ins given.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace plugin_test {

// Holds one plug-in function and the handle it returned. Set the zones, timing and size first,
// then call create, then before and after for each frame; the destructor ends the handle if the
// test did not.
struct Harness {
  quor_plugin_func func;
  void* handle = nullptr;
  // Kept in order of their start frame, since record takes the last one that has started. The
  // create record and the frame records point into this vector, so it must not change while they
  // are in use.
  std::vector<zone_entry> zones;
  int32_t time_increment = 1, time_resolution = 25;
  int32_t mb_width = 11, mb_height = 9;

  explicit Harness(quor_plugin_func f) : func(f) {}
  // A copy would share the handle, and both destructors would end it.
  Harness(const Harness&) = delete;
  ~Harness() { destroy(); }

  // Returns the plug-in's own result, so a test can expect a refusal. Call it once per handle, as
  // a second call would overwrite the first.
  int create(void* param) {
    plugin_create_params pc{};
    pc.version = QUOR_VERSION;
    pc.zone_count = int32_t(zones.size());
    // An empty vector may still return a non-null data pointer, so the null is written out.
    pc.zone_list = zones.empty() ? nullptr : zones.data();
    pc.width = mb_width * 16;
    pc.height = mb_height * 16;
    pc.mb_width = mb_width;
    pc.mb_height = mb_height;
    pc.time_increment = time_increment;
    pc.time_resolution = time_resolution;
    pc.param = param;
    return func(nullptr, QUOR_PLUGIN_CREATE, &pc, &handle);
  }
  // Clearing the handle lets a test call this to check the result, with the destructor then doing
  // nothing. Without a handle it returns 0.
  int destroy() {
    if (!handle) return 0;
    plugin_destroy_params d{QUOR_VERSION, 0};
    const int r = func(handle, QUOR_PLUGIN_DESTROY, &d, nullptr);
    handle = nullptr;
    return r;
  }

  // Builds the frame record that before and after share. With zones starting at frames 0 and 4,
  // frame 3 gets the first and frame 5 the second; before the first start the zone stays null.
  PluginData record(int32_t frame_number) const {
    PluginData d;
    std::memset(&d, 0, sizeof d);
    d.version = QUOR_VERSION;
    d.width = mb_width * 16;
    d.height = mb_height * 16;
    d.mb_width = mb_width;
    d.mb_height = mb_height;
    d.time_increment = time_increment;
    d.time_resolution = time_resolution;
    for (int i = 0; i < 3; ++i) {
      // The widest bounds used here, 2 ... 31 for each of the three entries; a test narrows them
      // in the returned record.
      d.quant_floor[i] = 2;
      d.quant_ceiling[i] = 31;
    }
    d.frame_number = frame_number;
    // The zone in force, as the encoder finds it.
    for (const zone_entry& z : zones)
      if (z.frame <= frame_number) d.zone = const_cast<zone_entry*>(&z);
    return d;
  }
  // Before call; returns the record as the plug-in left it.
  PluginData before(int32_t frame_number, int32_t type = 0, int32_t quant = 0) {
    PluginData d = record(frame_number);
    d.type = type;
    // 0 leaves the choice to the plug-in, while another value stands for a quantizer fixed by the
    // caller.
    d.quant = quant;
    func(handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
    return d;
  }
  int after(int32_t frame_number, int32_t type, int32_t quant, int32_t length, int32_t header_length = 0) {
    PluginData d = record(frame_number);
    d.type = type;
    d.quant = quant;
    d.length = length;
    // The whole picture counts as intra or as inter, so the two always add up to the macroblock
    // count, 99 at the default size.
    d.intra_mbs = type == QUOR_TYPE_IVOP ? mb_width * mb_height : 0;
    d.inter_mbs = mb_width * mb_height - d.intra_mbs;
    // The frame figures are repeated in stats, so both places agree whichever one the plug-in
    // reads.
    d.stats.version = QUOR_VERSION;
    d.stats.type = type;
    d.stats.quant = quant;
    d.stats.length = length;
    d.stats.header_length = header_length;
    d.stats.intra_mbs = d.intra_mbs;
    d.stats.inter_mbs = d.inter_mbs;
    return func(handle, QUOR_PLUGIN_AFTER, &d, nullptr);
  }
};

// /dev/full opens and fails every write: a disk that is full.
inline bool have_dev_full() {
  std::FILE* f = std::fopen("/dev/full", "w+b");
  if (f) std::fclose(f);
  return f != nullptr;
}

// A file in a fresh temporary folder, removed with it.
struct TempFile {
  std::filesystem::path dir, path;
  explicit TempFile(const std::string& name) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quor-plugin-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir / name;
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // when this returns.
  void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Valid only as long as this object lives and path is unchanged.
  const char* c_str() const { return path.c_str(); }
};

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
    // All pictures exist before the first encode call, so the vector no longer grows once the
    // encoder has been given their planes.
    e.sources.emplace_back(w, h);
    e.sources.back().fill(n, 2, 1);
  }
  // One call more than there are pictures: the last passes none, so that a frame the encoder held
  // back can still come out.
  for (int n = 0; n <= frames; ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < frames) f.input = e.sources[size_t(n)].planes();
    f.quant = quant;
    f.vop_flags |= vop_flags;
    encoder_frame_stats st = enc_test::stats_record();
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, &st);
    // An error ends the run early but still destroys the encoder; callers notice it by the number
    // of stats.
    if (r < 0) break;
    if (st.type > 0) e.stats.push_back(st);
    // The buffer is used again by the next call, so the r bytes written are appended now.
    e.stream.insert(e.stream.end(), out.begin(), out.begin() + r);
  }
  // Ends the encoder before returning, so that a caller can read what the plug-ins wrote at their
  // end, such as a table file.
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return e;
}

// A plug-in's create record for a w x h picture.
inline plugin_create_params create_record(int w, int h, void* param) {
  plugin_create_params cp{};
  cp.version = QUOR_VERSION;
  cp.width = w;
  cp.height = h;
  // Rounds up, so a partly filled macroblock counts: a width of 41 gives 56 / 16 = 3.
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
  // Only the plane pointers are stored, so the caller's pictures have to outlive the record. A
  // luma-only test passes null chroma planes with stride 0; fields not set here stay 0.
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
