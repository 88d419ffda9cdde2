// Drives a plug-in through its calls the way the encoder does, without an encoder.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quor.h"

namespace plugin_test {

struct Harness {
  quor_plugin_func func;
  void* handle = nullptr;
  std::vector<zone_entry> zones;
  int32_t time_increment = 1, time_resolution = 25;
  int32_t mb_width = 11, mb_height = 9;

  explicit Harness(quor_plugin_func f) : func(f) {}
  Harness(const Harness&) = delete;
  ~Harness() { destroy(); }

  int create(void* param) {
    plugin_create_params pc{};
    pc.version = QUOR_VERSION;
    pc.zone_count = int32_t(zones.size());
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
  int destroy() {
    if (!handle) return 0;
    plugin_destroy_params d{QUOR_VERSION, 0};
    const int r = func(handle, QUOR_PLUGIN_DESTROY, &d, nullptr);
    handle = nullptr;
    return r;
  }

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
    d.quant = quant;
    func(handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
    return d;
  }
  int after(int32_t frame_number, int32_t type, int32_t quant, int32_t length, int32_t header_length = 0) {
    PluginData d = record(frame_number);
    d.type = type;
    d.quant = quant;
    d.length = length;
    d.intra_mbs = type == QUOR_TYPE_IVOP ? mb_width * mb_height : 0;
    d.inter_mbs = mb_width * mb_height - d.intra_mbs;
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

// A file in a fresh temporary folder, removed with it.
struct TempFile {
  std::filesystem::path dir, path;
  explicit TempFile(const std::string& name) {
    char tmpl[] = "/tmp/quor-plugin-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir / name;
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
  void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const char* c_str() const { return path.c_str(); }
};

}  // namespace plugin_test
