// The statistics-file readers under arbitrary bytes: the library's (second pass) and quor-press's
// checker must agree on every file, line and frame count; what they accept must be within the
// picture's bounds; and a second pass built on an accepted file must code its frames without
// overflow. The first byte picks the picture size and the budget, the rest is the file. Shared by
// the fuzzer and the corpus replay test.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/stats_file.h"
#include "plugins/plugin_2pass1.h"
#include "quor.h"

namespace stats_fuzz {

// A file of the process's own, rewritten for every input (the second pass reads a path).
inline const char* scratch_path() {
  static char name[] = "/tmp/quor-stats-fuzz-XXXXXX";
  static const bool made = [] {
    const int fd = mkstemp(name);
    if (fd < 0) return false;
    close(fd);
    std::atexit([] { std::remove(name); });
    return true;
  }();
  (void)made;
  return name;
}

// "" when everything holds, otherwise what did not.
inline std::string run(const uint8_t* data, size_t size) {
  using namespace quor::plugins;
  static const int sizes[4][2] = {{176, 144}, {64, 48}, {352, 288}, {16, 16}};
  const uint8_t pick = size ? data[0] : 0;
  if (size) {
    ++data;
    --size;
  }
  const int w = sizes[pick & 3][0], h = sizes[pick & 3][1];
  const StatLimits limits = stat_limits(w, h);

  std::FILE* f = std::fopen(scratch_path(), "w+b");
  if (!f) return "";  // nothing to test without a file
  if (size && std::fwrite(data, 1, size, f) != size) {
    std::fclose(f);
    return "";
  }
  std::rewind(f);
  std::vector<StatEntry> entries;
  StatFault fault{};
  const int lib = read_stat_stream(f, limits, &entries, &fault);
  std::fclose(f);

  stats_file_check c;
  const int cli = stats_file_check_bytes(data, size, w, h, &c);
  if ((lib == 0) != (cli == 0)) return "the readers disagree on accepting the file";
  if (lib != 0) {
    if (fault.line != c.line) return "the readers name different lines";
    return "";
  }
  if (size_t(c.frames) != entries.size()) return "the readers count different frames";
  int intra = 0;
  for (const StatEntry& e : entries) {
    if (stat_entry_fault(e, limits)) return "an accepted entry is outside the bounds";
    intra += e.type == 1;
  }
  if (intra != c.intra_frames) return "the readers count different intra frames";

  // A second pass on the file: every frame it lists, with frame sizes from the bytes.
  twopass2_params p{};
  p.version = QUOR_VERSION;
  static const int32_t rates[4] = {-1, 800000, -2000000, 2147483647};
  p.bitrate = rates[(pick >> 2) & 3];
  p.filename = scratch_path();
  p.high_scene_degradation = pick & 0x10 ? 30 : 0;
  p.low_scene_improvement = pick & 0x10 ? 20 : 0;
  p.iframe_boost = pick & 0x20 ? 100 : 0;
  if (pick & 0x40) {
    p.vbv_size = 800000;
    p.vbv_initial = 600000;
    p.vbv_max_rate = 1200000;
  }
  plugin_create_params pc{};
  pc.version = QUOR_VERSION;
  pc.width = w;
  pc.height = h;
  pc.mb_width = (w + 15) / 16;
  pc.mb_height = (h + 15) / 16;
  pc.time_increment = 1;
  pc.time_resolution = 25;
  pc.param = &p;
  void* handle = nullptr;
  if (quor_plugin_2pass2(nullptr, QUOR_PLUGIN_CREATE, &pc, &handle) < 0) {
    if (intra > 0) return "the second pass refused a file the readers accepted";
    return "";
  }
  if (intra == 0) {
    quor_plugin_2pass2(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr);
    return "the second pass took a file without an intra frame";
  }
  std::string problem;
  for (size_t i = 0; i < entries.size() && i < 4096; ++i) {
    PluginData d{};
    d.version = QUOR_VERSION;
    d.width = w;
    d.height = h;
    d.mb_width = pc.mb_width;
    d.mb_height = pc.mb_height;
    d.time_increment = 1;
    d.time_resolution = 25;
    for (int t = 0; t < 3; ++t) {
      d.quant_floor[t] = 1;
      d.quant_ceiling[t] = 31;
    }
    d.frame_number = int32_t(i);
    d.bquant_ratio = 150;
    d.bquant_offset = 100;
    quor_plugin_2pass2(handle, QUOR_PLUGIN_BEFORE, &d, nullptr);
    if (d.quant < 1 || d.quant > 31) problem = "the second pass chose a quantizer outside 1...31";
    d.type = entries[i].type;
    d.length = data[i % (size ? size : 1)] * 37 % limits.max_length;
    d.stats.length = d.length;
    quor_plugin_2pass2(handle, QUOR_PLUGIN_AFTER, &d, nullptr);
  }
  quor_plugin_2pass2(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr);
  return problem;
}

}  // namespace stats_fuzz
