// Writes the input and the reconstruction of every frame as grey maps (luma above both chroma planes).
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "plugins/plugin_common.h"
#include "plugins/plugins.h"
#include "utils/mem_align.h"

namespace quor {
namespace {

// Each frame gives two files, one of the source and one of the reconstruction, written in the
// after call under names made from the frame number. A file that cannot be written does not stop
// the encode: the state counts it and keeps the name of the first one. Destroy then prints both
// and turns them into an error code.
struct Dump {
  int32_t failed;  // files that could not be written completely
  char first_failed[32];
};

// A picture with a missing plane or a stride that is not positive counts as a failed write. The
// stride test also keeps the unsigned cast below from wrapping.
bool dump_picture(const picture_planes& p, int width, int height, const char* name) {
  if (!p.plane[0] || !p.plane[1] || !p.plane[2] || p.stride[0] <= 0) return false;
  Image img;
  img.y = static_cast<uint8_t*>(p.plane[0]);
  img.u = static_cast<uint8_t*>(p.plane[1]);
  img.v = static_cast<uint8_t*>(p.plane[2]);
  return image_dump_yuvpgm(&img, uint32_t(p.stride[0]), width, height, name) == 0;
}

int dump_create(const plugin_create_params*, void** out) {
  auto* s = static_cast<Dump*>(quor_malloc(sizeof(Dump), 64));
  if (!s) return QUOR_E_NO_MEMORY;
  // quor_malloc runs no constructor, so both fields are set by hand.
  s->failed = 0;
  s->first_failed[0] = 0;
  *out = s;
  return 0;
}

int dump_destroy(Dump* s) {
  int r = 0;
  if (s && s->failed) {
    std::printf("plugin_dump: %d picture files could not be written, the first %s\n", s->failed, s->first_failed);
    r = QUOR_E_FAILED;
  }
  quor_free(s);
  return r;
}

int dump_after(Dump* s, PluginData* d) {
  if (!s) return 0;
  char names[2][32];
  // Padded to three digits and wider when needed: frame 7 gives ori-007.pgm, frame 1000 gives
  // ori-1000.pgm.
  std::snprintf(names[0], sizeof names[0], "ori-%03i.pgm", d->frame_number);
  std::snprintf(names[1], sizeof names[1], "enc-%03i.pgm", d->frame_number);
  const bool ok[2] = {dump_picture(d->source, d->width, d->height, names[0]),
                      dump_picture(d->current, d->width, d->height, names[1])};
  // The count rises only for a failed file, and the name is copied only while the count was still
  // 0. Both arrays are 32 bytes, so the terminator comes along.
  for (int i = 0; i < 2; ++i)
    if (!ok[i] && s->failed++ == 0) std::memcpy(s->first_failed, names[i], sizeof s->first_failed);
  return 0;
}

}  // namespace
}  // namespace quor

extern "C" QUOR_API int quor_plugin_dump(void* handle, int op, void* param1, void* param2) {
  using namespace quor;
  return plugins::dispatch_observer<Dump>(handle, op, param1, param2, QUOR_PLUGIN_WANTS_SOURCE, dump_create,
                                          dump_destroy, plugins::ignore_call<Dump>, dump_after);
}

