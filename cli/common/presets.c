/*
 * Turns a preset name into a set of encoder tools, and a set of tools into the two flag words of a
 * frame. A caller finds an index by name, takes the tools at that index of the table and passes
 * them to both flag functions. These only read the structure, and share one clamp of the quality
 * level.
 */
#include "common/presets.h"

#include <string.h>

#include "quor.h"

/* The rows follow the PRESS_PRESET_* enum, and the columns follow the field order of press_tools,
   since the values are positional. */
const press_preset press_presets[PRESS_PRESET_COUNT] = {
    /*              quality vhq bvhq qpel gmc bf trellis turbo chroma bstrict bdirect */
    {"ultrafast", {3, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1}},
    {"fast", {4, 0, 0, 0, 0, 2, 0, 1, 0, 0, 1}},
    {"medium", {6, 1, 1, 1, 0, 2, 1, 0, 1, 1, 0}},
    {"slow", {6, 1, 1, 1, 1, 2, 1, 0, 1, 1, 0}},
    {"best", {6, 4, 1, 1, 1, 2, 1, 0, 1, 0, 0}},
};

int press_preset_find(const char *name) {
  int k;
  /* A null name skips the loop and gives -1. The comparison is case-sensitive, so "Fast" is not
     found. */
  for (k = 0; name && k < PRESS_PRESET_COUNT; ++k)
    if (!strcmp(name, press_presets[k].name)) return k;
  return -1;
}

/* Keeps the level a valid index into the seven-entry tables below: -3 becomes 0 and 9 becomes 6. */
static int quality_of(const press_tools *t) { return t->quality < 0 ? 0 : t->quality > 6 ? 6 : t->quality; }

int press_tools_vop_flags(const press_tools *t) {
  static const int quality_vop[7] = {0, 0, 0, 0, 0, QUOR_VOP_FOUR_VECTORS, QUOR_VOP_FOUR_VECTORS};
  return quality_vop[quality_of(t)] | QUOR_VOP_HALF_SAMPLE | QUOR_VOP_ACPRED_BITS |
         (t->trellis ? QUOR_VOP_TRELLIS : 0) | (t->bvhq ? QUOR_VOP_BFRAME_RD : 0) |
         (t->vhqmode >= 1 && t->vhqmode <= 4 ? QUOR_VOP_RD_MODES : 0);
}

int press_tools_motion_flags(const press_tools *t) {
  static const int quality_motion[7] = {
      0, 0, 0, 0, QUOR_ME_HALFREFINE16, QUOR_ME_HALFREFINE16 | QUOR_ME_ADVDIAMOND16,
      QUOR_ME_HALFREFINE16 | QUOR_ME_SQUARE16 | QUOR_ME_HALFREFINE8 | QUOR_ME_EXTRASTARTS16};
  /* Mode 1 adds no motion flags; its effect comes from QUOR_VOP_RD_MODES in press_tools_vop_flags. */
  static const int vhq_motion[5] = {
      0, 0, QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD,
      QUOR_ME_HALFREFINE16_RD | QUOR_ME_HALFREFINE8_RD | QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_QUARTERREFINE8_RD |
          QUOR_ME_PREDICTOR_RD,
      QUOR_ME_HALFREFINE16_RD | QUOR_ME_HALFREFINE8_RD | QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_QUARTERREFINE8_RD |
          QUOR_ME_SEARCH_RD | QUOR_ME_PREDICTOR_RD};
  return (t->qpel ? QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 : 0) | (t->gmc ? QUOR_ME_GME_REFINE : 0) |
         (t->chroma_me ? QUOR_ME_CHROMA_P | QUOR_ME_CHROMA_B : 0) | quality_motion[quality_of(t)] |
         (t->bstrict ? QUOR_ME_B_STRICT_INTERPOLATE : 0) | (t->bdirect ? QUOR_ME_B_EARLY_DIRECT : 0) |
         (t->turbo ? QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8 | QUOR_ME_B_LATE_DIRECT |
                         QUOR_ME_B_STRICT_INTERPOLATE | QUOR_ME_B_STRICT_REFINE
                   : 0) |
         (t->vhqmode >= 0 && t->vhqmode <= 4 ? vhq_motion[t->vhqmode] : 0);
}
