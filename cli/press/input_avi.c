#include "press/input.h"
int avi_open(press_input *in, press_settings *s, int probe) { (void)in; (void)s; (void)probe; return -1; }
