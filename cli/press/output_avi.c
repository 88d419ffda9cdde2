/*
 * Refuses each AVI open with -1 after a message, leaving `out` untouched.
 */
#include "press/output.h"
int avi_output_open(press_output *out, const char *name, const press_stream_info *info) {
  (void)out, (void)info;
  fprintf(stderr, "quor-press: %s: AVI output is not available in this build yet\n", name);
  return -1;
}
