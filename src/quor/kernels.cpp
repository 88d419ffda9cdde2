// Kernel selection: every pointer gets its reference, then the variants the flags allow.
#include <atomic>
#include <mutex>

#include "bitstream/cbp.h"
#include "bitstream/mbcoding.h"
#include "dct/dct.h"
#include "image/colorspace.h"
#include "image/gmc.h"
#include "image/interpolate8x8.h"
#include "image/qpel.h"
#include "motion/sad.h"
#include "quant/mbtransquant.h"
#include "quant/quant.h"
#include "utils/cpu.h"
#include "utils/emms.h"
#include "utils/mem_transfer.h"

namespace quor {

namespace {
std::atomic<uint32_t> selected_flags{0};
std::once_flag default_init;
// Set by explicit and default initialisation alike; default_init covers only the latter.
std::atomic<bool> initialised{false};
}  // namespace

// The release store comes last, so a thread that reads true with acquire also sees the kernel
// pointers and tables set before it. A later call selects again with its own flags.
void init_kernels(uint32_t flags) {
  emms = emms_c;
  mem_transfer_init(flags);
  interpolate8x8_init(flags);
  sad_init(flags);
  qpel_init(flags);
  init_GMC(flags);
  colorspace_init_kernels(flags);
  init_vlc_tables();
  cbp_init(flags);
  dct_init(flags);
  quant_init(flags);
  mbtransquant_init(flags);
  selected_flags.store(flags, std::memory_order_relaxed);
  initialised.store(true, std::memory_order_release);
}

uint32_t kernel_flags() { return selected_flags.load(std::memory_order_relaxed); }

void ensure_initialised() {
  if (initialised.load(std::memory_order_acquire)) return;
  std::call_once(default_init, [] {
    // Checked again inside the once block, so that an explicit initialisation finished in the
    // meantime is not replaced by the detected flags.
    if (!initialised.load(std::memory_order_acquire)) init_kernels(detect_cpu_flags());
  });
}

}  // namespace quor
