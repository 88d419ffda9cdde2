/* Plug-in list of quor-press. A plug-in this library does not have yet is named when asked for,
 * never silently left out. */
#include "press/plugins.h"

#include <stdio.h>
#include <string.h>

typedef struct {
  const char *name;   /* exported name */
  const char *what;   /* what it does, for the message */
  quor_plugin_func func; /* null: not in this library */
} plugin_kind;

enum { SINGLE, PASS2, PASS1, LUMIMASKING, DUMP, SSIM, PSNRHVSM, KINDS };

static const plugin_kind kinds[KINDS] = {
    {"quor_plugin_single", "single-pass rate control", quor_plugin_single},
    {"quor_plugin_2pass2", "two-pass rate control (second pass)", quor_plugin_2pass2},
    {"quor_plugin_2pass1", "two-pass rate control (first pass)", quor_plugin_2pass1},
    {"quor_plugin_lumimasking", "adaptive quantization (-masking)", quor_plugin_lumimasking},
    {"quor_plugin_dump", "the picture dump (-dump)", quor_plugin_dump},
    {"quor_plugin_ssim", "the SSIM metric (-ssim, -ssim_file)", quor_plugin_ssim},
    {"quor_plugin_psnrhvsm", "the PSNR-HVS-M metric (-psnrhvsm)", quor_plugin_psnrhvsm},
};

static int missing(int kind) {
  fprintf(stderr, "quor-press: %s (%s) is not available in this quorlib\n", kinds[kind].what, kinds[kind].name);
  return -1;
}

static int add(press_plugins *p, int kind) {
  if (!kinds[kind].func) return missing(kind);
  p->list[p->count].func = kinds[kind].func;
  p->list[p->count].param = &p->params[p->count];
  p->count++;
  return 0;
}

static int add_without_param(press_plugins *p, int kind) {
  if (add(p, kind) != 0) return -1;
  p->list[p->count - 1].param = NULL;
  return 0;
}

/* The SSIM table is written when the encoder ends, which does not report a failure: a file that
 * cannot be created is found before encoding. */
static int writable(const char *name) {
  FILE *f = fopen(name, "w");
  if (!f) {
    fprintf(stderr, "Error opening output file %s\n", name);
    return 0;
  }
  fclose(f);
  return 1;
}

/* Constant quantizer q (times 100): a zone at frame 0, and weights turned into quantizers. */
static int fixed_quantizer_zones(press_settings *s, int q, int scale_weights) {
  int k;
  settings_add_frame0_zone(s, q);
  for (k = 0; k < s->zone_count; ++k) {
    press_zone *z = &s->zones[k];
    if (z->mode != 2) continue;
    if (scale_weights && z->value <= 0) {
      /* a weight of 0 would divide by zero, a negative one give a negative quantizer */
      fprintf(stderr, "quor-press: the zone at frame %d has weight %.2f; weights must be positive\n", z->start_frame,
              z->value / 100.0);
      return -1;
    }
    z->mode = 1;
    z->value = scale_weights ? (int)(100.0 * q / z->value) : q;
  }
  return 0;
}

int plugins_build(press_plugins *p, press_settings *s, int cpu_flags) {
  memset(p, 0, sizeof *p);
  if (s->single) {
    if (s->bitrate == 0 && fixed_quantizer_zones(s, s->cq, 1) != 0) return -1;
    {
      single_vbv_params *v = &p->params[p->count].single_vbv;
      single_params *r = &v->single;
      r->version = QUOR_VERSION;
      r->bitrate = s->bitrate;
      r->reaction_delay_factor = s->reaction;
      r->averaging_period = s->averaging;
      r->smoothing_buffer = s->smoother;
      if (s->vbvsize > 0) {
        /* the buffer as the second pass gets it: three quarters full at the start */
        r->version = QUOR_VERSION | QUOR_SINGLE_VBV_FLAG;
        v->vbv_size = s->vbvsize;
        v->vbv_initial = s->vbvsize * 3 / 4;
        v->vbv_max_rate = s->vbvmax;
        v->vbv_peak_rate = s->vbvpeak;
      }
      if (add(p, SINGLE) != 0) return -1;
    }
  }
  if (s->pass2) {
    twopass2_params *r = &p->params[p->count].pass2;
    r->version = QUOR_VERSION;
    r->bitrate = s->bitrate;
    r->filename = s->pass2;
    r->iframe_boost = s->kboost;
    r->high_scene_degradation = s->chigh;
    r->low_scene_improvement = s->clow;
    r->overflow_strength = s->ostrength;
    r->max_overflow_improvement = s->oimprove;
    r->max_overflow_degradation = s->odegrade;
    r->iframe_reduction = s->kreduction;
    r->iframe_reduction_distance = s->kthresh;
    r->container_overhead = s->overhead;
    r->vbv_size = s->vbvsize;
    r->vbv_initial = s->vbvsize * 3 / 4;
    r->vbv_max_rate = s->vbvmax;
    r->vbv_peak_rate = s->vbvpeak;
    if (add(p, PASS2) != 0) return -1;
  }
  if (s->pass1) {
    twopass1_params *r = &p->params[p->count].pass1;
    if (!s->full1pass) fixed_quantizer_zones(s, 200, 0);
    r->version = QUOR_VERSION;
    r->filename = s->pass1;
    if (add(p, PASS1) != 0) return -1;
  }
  if (s->masking) {
    lumimasking_params *r = &p->params[p->count].masking;
    r->version = 0;
    r->method = s->masking == 2 ? QUOR_MASKING_VARIANCE : QUOR_MASKING_LUMINANCE;
    if (add(p, LUMIMASKING) != 0) return -1;
  }
  if (s->dump && add_without_param(p, DUMP) != 0) return -1;
  if (s->ssim_wanted) {
    ssim_params *r = &p->params[p->count].ssim;
    r->print_each = s->ssim_print;
    r->stat_path = s->ssim_file;
    r->visualize = 0;
    r->accuracy = s->ssim_print ? s->ssim_level : 2;
    r->cpu_flags = cpu_flags;
    if (s->ssim_file && !writable(s->ssim_file)) return -1;
    if (add(p, SSIM) != 0) return -1;
  }
  if (s->psnrhvsm && add_without_param(p, PSNRHVSM) != 0) return -1;
  return 0;
}
