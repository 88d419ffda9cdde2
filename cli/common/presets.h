/* The named tool sets of quor-press and the GStreamer encoder (one table, so that both make the
 * same stream from the same name), and the frame flags that the tools give. */
#ifndef QUOR_CLI_PRESETS_H
#define QUOR_CLI_PRESETS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct press_tools {
  int quality;     /* 0..6: the motion search of the quality levels */
  int vhqmode;     /* 0..4: rate-distortion decisions */
  int bvhq;        /* rate-distortion decisions in B-frames */
  int qpel;        /* quarter-sample motion */
  int gmc;         /* global motion compensation */
  int max_bframes; /* consecutive B-frames */
  int trellis;     /* trellis quantization */
  int turbo;       /* faster motion refinements */
  int chroma_me;   /* chroma in the motion search */
  int bstrict;     /* B-frames: the interpolated vectors refined only where they start best */
  int bdirect;     /* B-frames: direct mode without further search where its cost is already low */
} press_tools;

/* From the quickest to the smallest streams; medium is the defaults. */
enum { PRESS_PRESET_ULTRAFAST, PRESS_PRESET_FAST, PRESS_PRESET_MEDIUM, PRESS_PRESET_SLOW, PRESS_PRESET_BEST };
#define PRESS_PRESET_COUNT 5
#define PRESS_PRESET_DEFAULTS PRESS_PRESET_MEDIUM

typedef struct press_preset {
  const char *name;
  press_tools tools;
} press_preset;

extern const press_preset press_presets[PRESS_PRESET_COUNT];

/* The index of the preset called `name`, or -1. */
int press_preset_find(const char *name);

/* The frame record's vop_flags and motion_flags of the tools (quality clamped to 0..6): the
 * quality level's flags, half-sample search, AC prediction by bits, and each tool's own. */
int press_tools_vop_flags(const press_tools *t);
int press_tools_motion_flags(const press_tools *t);

#ifdef __cplusplus
}
#endif

#endif
