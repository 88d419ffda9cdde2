// Decoding speed of whole streams through the public interface, single thread, output into
// caller planes (I420). items_per_second is pictures per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quor.h"

namespace {

namespace fs = std::filesystem;

fs::path shared_dir() {
  // A non-null QUOR_SHARED wins; otherwise the directory is "shared" next to the source directory.
  if (const char* env = std::getenv("QUOR_SHARED")) return env;
  return fs::path(QUOR_SOURCE_DIR).parent_path() / "shared";
}

std::vector<uint8_t> load(const std::string& name) {
  // A file that cannot be opened leaves the stream in a failed state, so the iterators yield
  // nothing and the result is empty; BM_Decode tests for that.
  std::ifstream f(shared_dir() / "streams" / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Decodes the stream once; returns the number of pictures delivered.
int64_t decode_once(const std::vector<uint8_t>& s, std::vector<uint8_t>& planes) {
  dec_create_params create{};
  create.version = QUOR_VERSION;
  if (quor_decore(nullptr, QUOR_OP_CREATE, &create, nullptr) < 0) return -1;
  int width = 0, height = 0;
  int64_t pictures = 0;
  size_t pos = 0;
  for (bool flushing = false;;) {
    dec_frame f{};
    dec_stats st{};
    f.version = st.version = QUOR_VERSION;
    // Once all input is consumed, the calls pass a null bitstream with length -1 to drain pictures
    // the decoder still holds.
    flushing = pos >= s.size();
    f.bitstream = flushing ? nullptr : s.data() + pos;
    f.length = flushing ? -1 : int32_t(s.size() - pos);
    const size_t luma = size_t(width) * height;
    // Until a VOL has been reported the size is 0x0, so nothing is allocated and the output format
    // is QUOR_CSP_NULL. Only plane 0 is passed, so the one buffer has to hold luma and both chroma
    // planes: 352x288 needs 101376 * 3 / 2 = 152064 bytes.
    if (planes.size() < luma * 3 / 2) planes.resize(luma * 3 / 2);
    f.output.csp = width ? QUOR_CSP_I420 : QUOR_CSP_NULL;
    f.output.plane[0] = planes.data();
    f.output.stride[0] = width;
    const int r = quor_decore(create.handle, QUOR_OP_DECODE, &f, &st);
    if (r < 0) break;
    // A VOL report carries the picture size, not a picture, so it is not counted; the next pass
    // round the loop sizes the buffer from it.
    if (st.type == QUOR_TYPE_VOL) {
      width = st.data.vol.width;
      height = st.data.vol.height;
    } else if (st.type > 0) {
      pictures++;
    }
    // While draining there is no input position to advance; the loop goes on until a call delivers
    // nothing.
    if (flushing) {
      if (st.type <= 0) break;
      continue;
    }
    // With nothing consumed, the same call would repeat forever, so the rest of the input is given
    // up and draining starts.
    if (r == 0) {
      pos = s.size();
      continue;
    }
    pos += size_t(r);
  }
  quor_decore(create.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return pictures;
}

void BM_Decode(benchmark::State& state, const char* name) {
  global_init_params init{};
  init.version = QUOR_VERSION;
  quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr);
  const auto stream = load(name);
  if (stream.empty()) {
    state.SkipWithError(("stream not found: " + (shared_dir() / "streams" / name).string()).c_str());
    return;
  }
  // Kept across iterations: once the first one has grown the buffer, later ones decode without
  // allocating it again.
  std::vector<uint8_t> planes;
  int64_t pictures = 0;
  for (auto _ : state) {
    const int64_t n = decode_once(stream, planes);
    if (n <= 0) {
      state.SkipWithError("stream did not decode");
      return;
    }
    pictures += n;
  }
  state.SetItemsProcessed(pictures);
  state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Decode, qcif_sp_intra_q4, "sp_intra_q4.m4v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, qcif_asp_matrix, "asp_matrix.m4v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, cif_asp_b2, "asp_b2.m4v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, cif_sp_ip_4mv, "sp_ip_4mv.m4v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, cif_asp_qpel, "asp_qpel.m4v")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, hd720_asp_720p, "asp_720p.m4v")->Unit(benchmark::kMillisecond);

}  // namespace
