// Prints the per-plane PSNR of every coded frame.
#include <cstdio>

#include "pixel/psnr.h"
#include "plugins/plugins.h"

extern "C" QUOR_API int quor_plugin_psnr(void*, int op, void* param1, void* param2) {
  using namespace quor;
  switch (op) {
    case QUOR_PLUGIN_INFO:
      if (!param1) return QUOR_E_FAILED;
      static_cast<plugin_info*>(param1)->flags = QUOR_PLUGIN_WANTS_SSE;
      return 0;
    case QUOR_PLUGIN_CREATE:
      if (param2) *static_cast<void**>(param2) = nullptr;
      return 0;
    case QUOR_PLUGIN_DESTROY:
    case QUOR_PLUGIN_BEFORE:
    case QUOR_PLUGIN_FRAME:
      return 0;
    case QUOR_PLUGIN_AFTER: {
      const auto* d = static_cast<const PluginData*>(param1);
      if (!d) return 0;
      const int luma = d->width * d->height, chroma = luma / 4;
      std::printf("y_psnr=%2.2f u_psnr=%2.2f v_psnr=%2.2f\n", sse_to_PSNR(d->sse_y, luma),
                  sse_to_PSNR(d->sse_u, chroma), sse_to_PSNR(d->sse_v, chroma));
      return 0;
    }
    default:
      return QUOR_E_FAILED;
  }
}
