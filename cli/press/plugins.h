/* The plug-in list quor-press hands to the encoder, and which plug-ins this library has. */
#ifndef QUOR_PRESS_PLUGINS_H
#define QUOR_PRESS_PLUGINS_H

#include "press/settings.h"
#include "quor.h"

#define PRESS_MAX_PLUGINS 8

typedef struct {
  plugin_entry list[PRESS_MAX_PLUGINS];
  int count;
  union {
    single_params single;
    single_vbv_params single_vbv;
    twopass1_params pass1;
    twopass2_params pass2;
    lumimasking_params masking;
    ssim_params ssim;
    int32_t words[16];
  } params[PRESS_MAX_PLUGINS];
} press_plugins;

/* Builds the list in the settings' order, adjusting the zones as the rate-control modes need.
 * 0, or -1 after a message naming what this library cannot do. */
int plugins_build(press_plugins *p, press_settings *s, int cpu_flags);

#endif
