#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "checkkernels/checkkernels.h"
#include "kernels/kernel_table.h"
#include "utils/cpu.h"

namespace ck {
namespace {

struct Group {
  const char* name;
  void (*fn)();
};

std::vector<Group>& groups() {
  static std::vector<Group> g;
  return g;
}

struct State {
  bool bench = false;
  const char* filter = nullptr;
  std::string isa = "c";
  std::string kernel;
  bool kernel_failed = false;
  int failures = 0;
  int checked = 0;
  std::set<std::pair<std::string, const void*>> seen;
  std::set<std::pair<std::string, const void*>> covered;  // asked for at the current level
  std::set<std::pair<std::string, const void*>> uncovered;
  std::mt19937 rng{1234};
} st;

}  // namespace

Registrar::Registrar(const char* group, void (*fn)()) { groups().push_back({group, fn}); }

std::mt19937& rng() { return st.rng; }
bool bench_enabled() { return st.bench; }
bool failed_current() { return st.kernel_failed; }

bool want(const char* name, const void* fn, const void* ref) {
  st.kernel = std::string(name) + "_" + st.isa;
  st.kernel_failed = false;
  if (!fn || !ref) {
    st.kernel = name;
    fail("kernel pointer not set");
    return false;
  }
  st.covered.insert({name, fn});
  if (st.filter && !std::strstr(name, st.filter)) return false;
  if (fn == ref) return false;
  if (!st.seen.insert({name, fn}).second) return false;
  ++st.checked;
  return true;
}

void fail(const char* fmt, ...) {
  if (!st.kernel_failed) ++st.failures;
  st.kernel_failed = true;
  std::fprintf(stderr, "FAIL %s: ", st.kernel.c_str());
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

namespace {
using Clock = std::chrono::steady_clock;

double run_ns(const std::function<void()>& f, long iters) {
  auto t0 = Clock::now();
  for (long i = 0; i < iters; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

long calibrate(const std::function<void()>& f) {  // an iteration count that runs for about 2 ms
  long iters = 1;
  while (run_ns(f, iters) < 2e6 && iters <= (1L << 28)) iters *= 4;
  return iters;
}

// Best of several runs per call of each function; the runs alternate so that a busy machine
// disturbs both alike.
void time_pair(const std::function<void()>& a, const std::function<void()>& b, double& ta, double& tb) {
  const long ia = calibrate(a), ib = calibrate(b);
  ta = tb = 1e300;
  for (int rep = 0; rep < 9; ++rep) {
    ta = std::min(ta, run_ns(a, ia) / double(ia));
    tb = std::min(tb, run_ns(b, ib) / double(ib));
  }
}
// A kernel that does nothing, to show what one call through a kernel pointer costs on its own.
// Called through a volatile pointer, so it cannot be inlined or dropped.
__attribute__((noinline)) void empty_kernel(uint8_t*, const uint8_t*, int) {}
}  // namespace

void bench(const std::function<void()>& variant, const std::function<void()>& reference, int calls) {
  if (!st.bench || st.kernel_failed) return;
  static bool overhead_shown = false;
  if (!overhead_shown) {
    overhead_shown = true;
    double e1, e2;
    time_pair([] {}, [] {}, e1, e2);
    std::printf("checkkernels: empty call %.1f ns per timed call (batched groups share it among their calls)\n",
                std::min(e1, e2));
    // The floor of every batched kernel line: a call of a kernel that does nothing, through a pointer.
    void (*volatile empty_ptr)(uint8_t*, const uint8_t*, int) = empty_kernel;
    uint8_t block[8];
    auto batch = [&] {
      auto* fn = empty_ptr;
      for (int k = 0; k < BenchBlocks::kCount; ++k) fn(block, block, k);
    };
    time_pair(batch, batch, e1, e2);
    std::printf("checkkernels: empty kernel %.1f ns per call through its pointer (included in the lines below)\n",
                std::min(e1, e2) / BenchBlocks::kCount);
  }
  double v, r;
  time_pair(variant, reference, v, r);
  v /= calls;
  r /= calls;
  std::printf("%-36s %10.1f ns  (reference %10.1f ns)  %6.2fx\n", st.kernel.c_str(), v, r, r / v);
  std::fflush(stdout);
}

}  // namespace ck

namespace {

const char* isa_name(uint32_t bit) {
  switch (bit) {
    case QUOR_PROC_SSE2: return "sse2";
    case QUOR_PROC_SSSE3: return "ssse3";
    case QUOR_PROC_SSE41: return "sse41";
    case QUOR_PROC_AVX2: return "avx2";
    case QUOR_PROC_NEON: return "neon";
    case QUOR_PROC_DOTPROD: return "dotprod";
    default: return "c";
  }
}

// Every slot of the table that holds a variant must have been asked for by a check group.
void check_coverage() {
  for (const quor::KernelEntry& e : quor::kernel_registry()) {
    const void* fn = e.current();
    if (fn == e.reference || ck::st.covered.count({e.name, fn})) continue;
    if (!ck::st.uncovered.insert({e.name, fn}).second) continue;  // reported at a lower level
    ck::st.kernel = std::string(e.name) + "_" + ck::st.isa;
    ck::st.kernel_failed = false;
    ck::fail("a variant is selected but no check covers the slot");
  }
}

void run_level(uint32_t mask, const std::string& isa) {
  quor::init_kernels(QUOR_PROC_FORCE | mask);
  ck::st.isa = isa;
  ck::st.covered.clear();
  for (auto& g : ck::groups()) g.fn();
  if (!ck::st.filter) check_coverage();
}

void usage() {
  std::puts(
      "usage: checkkernels [--bench] [--kernel NAME] [--seed N]\n"
      "  checks every processor variant of the kernel table against its reference, bit-exact;\n"
      "  --bench also times each variant against its reference and prints the speed-up.");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bench") ck::st.bench = true;
    else if (a == "--kernel" && i + 1 < argc) ck::st.filter = argv[++i];
    else if (a == "--seed" && i + 1 < argc) ck::st.rng.seed(static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0)));
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else { usage(); return 2; }
  }
  const uint32_t detected = quor::detect_cpu_flags() & quor::kSimdFlags;
  std::printf("checkkernels: processor variants available: 0x%x\n", detected);

  // References only: every pointer must hold its reference.
  run_level(0, "c");
  // Then instruction sets added one by one, so each new pointer is named after the set that brought it.
  uint32_t cumulative = 0;
  for (uint32_t bit : {QUOR_PROC_SSE2, QUOR_PROC_SSSE3, QUOR_PROC_SSE41, QUOR_PROC_AVX2, QUOR_PROC_NEON,
                       QUOR_PROC_DOTPROD}) {
    if (!(detected & bit)) continue;
    cumulative |= bit;
    run_level(cumulative, isa_name(bit));
  }
  // Every forced subset must select only kernels that match their references.
  for (uint32_t mask = 1; mask <= detected; ++mask) {
    if ((mask & detected) != mask) continue;
    char label[32];
    std::snprintf(label, sizeof label, "flags%#x", mask);
    run_level(mask, label);
  }
  quor::init_kernels(quor::detect_cpu_flags());

  std::printf("checkkernels: %d variants checked, %d failed\n", ck::st.checked, ck::st.failures);
  return ck::st.failures ? 1 : 0;
}
