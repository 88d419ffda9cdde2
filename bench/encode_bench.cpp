// Whole-encoder speed in frames per second through the public interface: one intra frame, then
// P-frames at a fixed quantizer, on the QCIF, CIF and 720p sequences of the shared content
// (skipped when they are absent). Arguments: sequence (0 QCIF, 1 CIF, 2 720p), motion preset,
// threads (1: one slice on the caller's thread; more: that many threads on 8 slices).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quor.h"

namespace {

struct Sequence {
  const char* file;
  int width, height, frames;
};
// Indexed by the first benchmark argument, so the order has to match the argument list at the end.
constexpr Sequence kSequences[3] = {
    {"qcif_gizmo_real.yuv", 176, 144, 100}, {"cif_van_real.yuv", 352, 288, 50}, {"hd720_forest_zoom.yuv", 1280, 720, 30}};
constexpr int kSlicesThreaded = 8;

struct Preset {
  const char* name;
  int vol, vop, motion;
};
// The first is simple_encoder's default; the others add four vectors and quarter samples.
constexpr Preset kPresets[3] = {
    {"default", 0, QUOR_VOP_HALF_SAMPLE, QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16},
    {"4mv", 0, QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS,
     QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16 | QUOR_ME_HALFREFINE8},
    {"qpel_4mv", QUOR_VOL_QUARTER_SAMPLE, QUOR_VOP_HALF_SAMPLE | QUOR_VOP_FOUR_VECTORS,
     QUOR_ME_ADVDIAMOND16 | QUOR_ME_HALFREFINE16 | QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE16 |
         QUOR_ME_QUARTERREFINE8},
};

constexpr int kQuant = 4;

std::filesystem::path content_dir() {
  const char* env = std::getenv("QUOR_SHARED");
  const std::filesystem::path shared =
      env ? std::filesystem::path(env) : std::filesystem::path(QUOR_SOURCE_DIR).parent_path() / "shared";
  return shared / "content";
}

// The sequence's first frames as I420, or empty when the file is missing or short.
std::vector<uint8_t> load(const Sequence& s) {
  // QCIF takes 176 * 144 * 3 / 2 = 38016 bytes a picture, so its 100 frames need 3801600 bytes.
  const size_t bytes = size_t(s.width) * s.height * 3 / 2 * size_t(s.frames);
  std::vector<uint8_t> data(bytes);
  std::ifstream in(content_dir() / s.file, std::ios::binary);
  // A read that ends early also sets the stream's fail state, so a short file is treated like a
  // missing one and the benchmark is skipped.
  if (!in || !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(bytes))) data.clear();
  return data;
}

void BM_Encode(benchmark::State& state) {
  const Sequence& seq = kSequences[state.range(0)];
  const Preset& preset = kPresets[state.range(1)];
  const int threads = int(state.range(2));
  // Threads over slices, or over the rows of one slice (a wavefront).
  const int slices = threads > 1 && state.range(3) ? kSlicesThreaded : 1;
  if (threads == 1 && state.range(3)) {
    state.SkipWithError("one thread: the same as one slice");
    return;
  }
  const std::vector<uint8_t> pictures = load(seq);
  if (pictures.empty()) {
    state.SkipWithError((std::string("sequence not found: ") + (content_dir() / seq.file).string()).c_str());
    return;
  }
  global_init_params init{};
  init.version = QUOR_VERSION;
  quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr);

  const size_t luma = size_t(seq.width) * seq.height, picture = luma * 3 / 2;
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(seq.width, seq.height)));
  int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    encoder_create_params c{};
    c.version = QUOR_VERSION;
    c.width = seq.width;
    c.height = seq.height;
    c.time_increment = 1;
    c.time_resolution = 25;
    c.max_key_interval = 300;
    c.thread_count = threads;
    c.slice_count = slices;
    if (quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr) < 0) {
      state.SkipWithError("the encoder refused the creation record");
      return;
    }
    for (int n = 0;; ++n) {
      encoder_frame_params f{};
      f.version = QUOR_VERSION;
      f.vol_flags = preset.vol;
      f.vop_flags = preset.vop;
      f.motion_flags = preset.motion;
      f.quant = kQuant;
      f.bitstream = out.data();
      f.length = int32_t(out.size());
      f.input.csp = QUOR_CSP_NULL;
      if (n < seq.frames) {
        uint8_t* y = const_cast<uint8_t*>(pictures.data()) + picture * size_t(n);
        f.input.csp = QUOR_CSP_PLANAR;
        f.input.plane[0] = y;
        f.input.plane[1] = y + luma;
        f.input.plane[2] = y + luma + luma / 4;
        f.input.stride[0] = seq.width;
        f.input.stride[1] = f.input.stride[2] = seq.width / 2;
      }
      const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, nullptr);
      if (r == QUOR_E_END_OF_STREAM) break;
      if (r < 0) {
        quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
        state.SkipWithError("encoding failed");
        return;
      }
      bytes += r;
    }
    frames += seq.frames;
    quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["kbit/s@25"] = double(bytes) * 8 * 25 / double(frames) / 1000;
  std::string label = std::string(seq.file) + " " + preset.name + " q" + std::to_string(kQuant);
  if (threads > 1) label += " slices " + std::to_string(slices) + " threads " + std::to_string(threads);
  state.SetLabel(label);
}
BENCHMARK(BM_Encode)->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {1, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
