#include "press/output.h"
int mkv_output_open(press_output *out, const char *name, const press_stream_info *info) { (void)out; (void)name; (void)info; return -1; }
