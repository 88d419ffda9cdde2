/* Which reader reads the input of quor-press: chosen by the name, the -type option or, on
 * standard input, the YUV4MPEG2 signature. */
#ifndef QUOR_PRESS_FORMATS_H
#define QUOR_PRESS_FORMATS_H

#include "press/input.h"
#include "press/settings.h"

/* Probe of the checks: learns what the input tells about itself; 1 go on, 0 end with *status. */
int input_probe(press_settings *s, int *status);
/* Opens the input for reading and allocates its picture; 0, or -1 after a message. */
int input_open(press_input *in, press_settings *s);

#endif
