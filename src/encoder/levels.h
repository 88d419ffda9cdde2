// Simple and Advanced Simple profile levels: the table and the choice of the lowest level a
// stream keeps to.
#pragma once

#include <cstdint>
#include <span>

#include "quor.h"

namespace quor {

std::span<const quor_level> level_table();

// What a stream needs of a level. Zero (or less) in a rate field: not known, not checked.
struct LevelNeeds {
  int32_t width = 0, height = 0;
  int32_t time_resolution = 0, time_increment = 0;  // fixed timing; increment 0: variable
  bool advanced = false;                            // tools beyond Simple
  int32_t bitrate = 0;
  int32_t vbv_size = 0;
};

struct LevelChoice {
  int32_t indication = 0;
  bool exceeded = false;  // no level fits: the profile's highest
};

struct CodecParams;
// The needs of the encoder's stream; advanced: its VOL uses tools beyond Simple.
LevelNeeds level_needs(const CodecParams& p, bool advanced);

bool level_holds(const quor_level& l, const LevelNeeds& n);
LevelChoice choose_level(const LevelNeeds& n);

}  // namespace quor
