// The exported entry points and the global services.
#include <unistd.h>

#include "kernels/kernel_table.h"
#include "quor.h"
#include "api/dispatch.h"
#include "utils/cpu.h"
#include "utils/emms.h"

namespace quor {
namespace {

// Unless QUOR_PROC_FORCE is set, the caller's word is ignored and the detected flags are used.
// When it is set, the whole word goes to init_kernels, the force bit included.
int run_init(global_init_params* p) {
  if (!version_ok(p->version)) return QUOR_E_BAD_VERSION;
  const uint32_t word = static_cast<uint32_t>(p->cpu_flags);
  init_kernels((word & QUOR_PROC_FORCE) ? word : detect_cpu_flags());
  return 0;
}

int run_info(global_info_t* p) {
  if (!version_ok(p->version)) return QUOR_E_BAD_VERSION;
  p->actual_version = QUOR_VERSION;
  p->build = QUOR_BUILD;
  p->cpu_flags = static_cast<int32_t>(detect_cpu_flags());
  // sysconf returns -1 when the count is unavailable, so thread_count falls back to 1 and is never
  // zero or negative.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  p->thread_count = n > 0 ? static_cast<int32_t>(n) : 1;
  return 0;
}

int run_levels(global_levels* p) {
  if (!version_ok(p->version)) return QUOR_E_BAD_VERSION;
  list_levels(*p);
  return 0;
}

int run_convert(global_convert_params* p) {
  if (!version_ok(p->version)) return QUOR_E_BAD_VERSION;
  ensure_initialised();
  int r = convert_picture(*p);
  // The result is held in r so that this also runs when convert_picture returns an error code.
  emms();
  return r;
}

}  // namespace
}  // namespace quor

extern "C" QUOR_API int quor_global(void*, int op, void* param1, void*) {
  using namespace quor;
  // This list is what lets the default case below stand for QUOR_GLOBAL_CONVERT. A new operation
  // needs both an entry here and its own case, or its record would be cast to
  // global_convert_params.
  if (op != QUOR_GLOBAL_INIT && op != QUOR_GLOBAL_INFO && op != QUOR_GLOBAL_CONVERT && op != QUOR_GLOBAL_LEVELS)
    return QUOR_E_FAILED;
  if (!param1) return QUOR_E_FAILED;
  // No exception may cross the C interface, so whatever is thrown becomes QUOR_E_FAILED.
  try {
    switch (op) {
      case QUOR_GLOBAL_INIT: return run_init(static_cast<global_init_params*>(param1));
      case QUOR_GLOBAL_INFO: return run_info(static_cast<global_info_t*>(param1));
      case QUOR_GLOBAL_LEVELS: return run_levels(static_cast<global_levels*>(param1));
      default: return run_convert(static_cast<global_convert_params*>(param1));
    }
  } catch (...) {
    return QUOR_E_FAILED;
  }
}

extern "C" QUOR_API int quor_encore(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  try {
    switch (op) {
      // Creation ignores the handle argument and works from param1 alone; the kernels must be
      // ready before it starts.
      case QUOR_OP_CREATE: ensure_initialised(); return enc_create(param1);
      case QUOR_OP_DESTROY: return enc_destroy(handle);
      case QUOR_OP_ENCODE: {
        const int r = enc_encode(handle, param1, param2);
        emms();
        return r;
      }
      default: return QUOR_E_FAILED;
    }
  } catch (...) {
    return QUOR_E_FAILED;
  }
}

extern "C" QUOR_API int quor_decore(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  try {
    switch (op) {
      // As in quor_encore, initialisation comes first, so a caller may skip QUOR_GLOBAL_INIT.
      case QUOR_OP_CREATE: ensure_initialised(); return decoder_create(param1);
      case QUOR_OP_DESTROY: return decoder_destroy(handle);
      case QUOR_OP_DECODE: return decoder_decode(handle, param1, param2);
      default: return QUOR_E_FAILED;
    }
  } catch (...) {
    return QUOR_E_FAILED;
  }
}
