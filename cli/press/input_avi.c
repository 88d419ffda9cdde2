#include "press/input.h"
int avi_open(press_input *in, press_settings *s, int probe) {
  (void)in, (void)probe;
  fprintf(stderr, "quor-press: %s: AVI input is not available in this build yet\n", s->input);
  return -1;
}
