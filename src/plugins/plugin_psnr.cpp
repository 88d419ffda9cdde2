// Prints the per-plane PSNR of every coded frame.
#include <cstdio>

#include "pixel/psnr.h"
#include "plugins/plugin_common.h"
#include "plugins/plugins.h"

namespace quor {
namespace {

// Prints the PSNR of the three planes after each frame, computed from the squared error sums in
// the record, which the info call asks for by flag. No state is kept, so the handle stays null and
// the callbacks ignore it.
int psnr_create(const plugin_create_params*, void** out) {
  *out = nullptr;  // no state
  return 0;
}

int psnr_destroy(void*) { return 0; }

int psnr_after(void*, PluginData* d) {
  // Chroma planes have half the width and half the height: 352x288 gives 101376 luma and 25344
  // chroma samples.
  const int luma = d->width * d->height, chroma = luma / 4;
  std::printf("y_psnr=%2.2f u_psnr=%2.2f v_psnr=%2.2f\n", sse_to_PSNR(d->sse_y, luma), sse_to_PSNR(d->sse_u, chroma),
              sse_to_PSNR(d->sse_v, chroma));
  return 0;
}

}  // namespace
}  // namespace quor

extern "C" QUOR_API int quor_plugin_psnr(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  return plugins::dispatch_observer<void>(handle, op, param1, param2, QUOR_PLUGIN_WANTS_SSE, psnr_create,
                                          psnr_destroy, plugins::ignore_call<void>, psnr_after);
}
