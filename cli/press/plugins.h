/* The plug-in list quor-press hands to the encoder, and which plug-ins this library has. */
#ifndef QUOR_PRESS_PLUGINS_H
#define QUOR_PRESS_PLUGINS_H

#include "press/settings.h"
#include "quor.h"

#define PRESS_MAX_PLUGINS 8

typedef struct {
  plugin_entry list[PRESS_MAX_PLUGINS];
  int count;
  /* Without the single-pass plug-in, constant-quantizer runs set each frame's quantizer from the
   * quantizer zones themselves. */
  int zone_quantizers;
  int32_t params[PRESS_MAX_PLUGINS][16]; /* parameter records */
} press_plugins;

/* Builds the list in the settings' order, adjusting the zones as the rate-control modes need.
 * 0, or -1 after a message naming what this library cannot do. */
int plugins_build(press_plugins *p, press_settings *s, int cpu_flags);

#endif
