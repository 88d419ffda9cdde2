/*
 * Fails each Matroska open: reports `name` on stderr, never fills in `out`.
 */
#include "press/output.h"
int mkv_output_open(press_output *out, const char *name, const press_stream_info *info) {
  (void)out, (void)info;
  fprintf(stderr, "quor-press: %s: Matroska output is not available in this build yet\n", name);
  return -1;
}
