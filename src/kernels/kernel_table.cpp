// The kernel records, their registry and the selection.
#include "kernels/kernel_table.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <type_traits>
#include <vector>

#include "bitstream/cbp.h"
#include "dct/dct.h"
#include "dct/fdct.h"
#include "dct/idct.h"
#include "image/colorspace.h"
#include "mc/gmc.h"
#include "mc/interpolate8x8.h"
#include "postproc/postprocessing.h"
#include "mc/qpel.h"
#include "pixel/sad.h"
#include "pixel/ssim.h"
#include "quant/mbtransquant.h"
#include "quant/quant.h"
#include "quant/quant_h263.h"
#include "quant/quant_mpeg.h"
#include "utils/cpu.h"
#include "utils/emms.h"
#include "utils/mem_transfer.h"

namespace quor {

// X(module, LIST): every module with kernel slots.
#define QUOR_KERNEL_MODULES(X)                   \
  X(emms, QUOR_EMMS_KERNELS)                     \
  X(mem_transfer, QUOR_MEM_TRANSFER_KERNELS)     \
  X(interpolate8x8, QUOR_INTERPOLATE8X8_KERNELS) \
  X(sad, QUOR_SAD_KERNELS)                       \
  X(ssim, QUOR_SSIM_KERNELS)                     \
  X(qpel, QUOR_QPEL_KERNELS)                     \
  X(gmc, QUOR_GMC_KERNELS)                       \
  X(colorspace, QUOR_COLORSPACE_KERNELS)         \
  X(cbp, QUOR_CBP_KERNELS)                       \
  X(fdct, QUOR_FDCT_KERNELS)                     \
  X(idct, QUOR_IDCT_KERNELS)                     \
  X(quant_h263, QUOR_QUANT_H263_KERNELS)         \
  X(quant_mpeg, QUOR_QUANT_MPEG_KERNELS)         \
  X(mbtransquant, QUOR_MBTRANSQUANT_KERNELS)     \
  X(postprocessing, QUOR_POSTPROCESSING_KERNELS)

// The records, holding their references from the start.
#define QUOR_DEFINE_RECORD_(module, LIST) constinit module##_kernel_record module##_kernels;
// constinit guarantees constant initialisation, so the slots already hold their references when
// dynamic initialisers of other sources run.
QUOR_KERNEL_MODULES(QUOR_DEFINE_RECORD_)
#undef QUOR_DEFINE_RECORD_

namespace {

template <class T>
const void* address_of(T* p) {
  // A function pointer cannot be static_cast to const void*, so it needs reinterpret_cast; slots
  // that point to objects take the other branch.
  if constexpr (std::is_function_v<T>)
    return reinterpret_cast<const void*>(p);
  else
    return static_cast<const void*>(p);
}

std::vector<KernelEntry> build_registry() {
  std::vector<KernelEntry> all;
  auto add = [&all](const char* module, std::initializer_list<KernelEntry> entries) {
    // Elements of an initializer_list are const, so each entry is copied before its module name is
    // filled in.
    for (KernelEntry e : entries) {
      e.module = module;
      all.push_back(e);
    }
  };
// The lambda captures nothing and therefore converts to a plain function pointer. It reads the
// slot when called, so the registry stays correct after a later selection.
#define QUOR_ENTRY_(name, Fn, reference) {nullptr, #name, [] { return address_of(name); }, address_of(reference)},
#define QUOR_MODULE_ENTRIES_(module, LIST) add(#module, {LIST(QUOR_ENTRY_)});
  QUOR_KERNEL_MODULES(QUOR_MODULE_ENTRIES_)
#undef QUOR_MODULE_ENTRIES_
#undef QUOR_ENTRY_
  return all;
}

// Each module's variants for the flag word; the references are already in place.
void select_variants(uint32_t flags) {
  mem_transfer_select(flags);
  interpolate8x8_select(flags);
  sad_select(flags);
  ssim_select(flags);
  qpel_select(flags);
  init_GMC(flags);
  colorspace_select(flags);
  cbp_select(flags);
  dct_select(flags);
  quant_select(flags);
  mbtransquant_select(flags);
  postprocessing_select(flags);
}

// Lookup tables that the kernels share; they do not depend on the flags.
void build_tables() {
  // Neither call takes the flag word, which is why init_locked can run this once and keep the
  // tables across selections.
  quor_Init_QP();
  colorspace_init();
}

std::mutex init_mutex;
bool tables_built = false;  // guarded by init_mutex
// Stays 0 until the first selection, and 0 is also a possible flag word, so initialised is needed
// to tell the two apart.
std::atomic<uint32_t> selected_flags{0};
std::atomic<bool> initialised{false};

// The caller must hold init_mutex. Without the initialised test, a first call with flags 0 would
// match the initial selected_flags and return before anything was set up.
void init_locked(uint32_t flags) {
  if (initialised.load(std::memory_order_relaxed) && selected_flags.load(std::memory_order_relaxed) == flags) return;
  if (!tables_built) {
    build_tables();
    tables_built = true;
  }
// Puts the references back first. Otherwise, going from a wider flag word to a narrower one could
// leave variants in place that the new flags do not allow.
#define QUOR_RESET_RECORD_(module, LIST) module##_kernels = module##_kernel_record{};
  QUOR_KERNEL_MODULES(QUOR_RESET_RECORD_)
#undef QUOR_RESET_RECORD_
  select_variants(flags);
  // Checks every slot before the selection is published, so an empty one stops the process here
  // rather than at its first call.
  for (const KernelEntry& e : kernel_registry()) {
    if (!e.current()) {
      std::fprintf(stderr, "quor: kernel %s.%s left empty by the selection\n", e.module, e.name);
      std::abort();
    }
  }
  selected_flags.store(flags, std::memory_order_relaxed);
  // Stored last, with release order: a thread that reads true with acquire also sees the finished
  // slots and tables.
  initialised.store(true, std::memory_order_release);
}

}  // namespace

std::span<const KernelEntry> kernel_registry() {
  // Built on first use, which the language makes thread-safe for a local static, and not changed
  // afterwards, so the returned span stays valid.
  static const std::vector<KernelEntry> registry = build_registry();
  return registry;
}

const KernelEntry* find_kernel(std::string_view name) {
  // Compares slot names without the module and returns the first match.
  for (const KernelEntry& e : kernel_registry())
    if (name == e.name) return &e;
  return nullptr;
}

void init_kernels(uint32_t flags) {
  std::lock_guard<std::mutex> lock(init_mutex);
  init_locked(flags);
}

uint32_t kernel_flags() { return selected_flags.load(std::memory_order_relaxed); }

void ensure_initialised() {
  // Fast path that takes no lock once the library is initialised.
  if (initialised.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(init_mutex);
  // Checked again under the lock: another thread may have initialised meanwhile, and its flags
  // must not be replaced by the detected ones.
  if (!initialised.load(std::memory_order_relaxed)) init_locked(detect_cpu_flags());
}

}  // namespace quor
