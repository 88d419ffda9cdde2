/*
 * Chooses the level a stream is labelled with from a constant table of limits. level_needs copies
 * the stream's size, timing, bitrate and buffer size out of the encoder parameters; choose_level
 * walks the table in order and asks level_holds about each row of the wanted profile. The first
 * row that holds wins, so the order of the rows decides the result. Nothing here is changed at run
 * time, so calls do not affect each other.
 */
#include "encoder/levels.h"

#include "api/dispatch.h"
#include "records.h"

namespace quor {
namespace {

constexpr int32_t kVbvUnit = 16384;  // the buffer sizes are counted in units of 16384 bits

// Within a profile the rows must stay in rising order: choose_level takes the first that holds,
// and takes the profile's last row as its highest.
constexpr quor_level kLevels[] = {
    // name, indication, advanced, width, height, MB per picture, MB/s, VBV, bit/s, packet bits
    {"sp@l0", 0x08, 0, 176, 144, 99, 1485, 10 * kVbvUnit, 64000, 2048},
    {"sp@l0b", 0x09, 0, 176, 144, 99, 1485, 20 * kVbvUnit, 128000, 2048},
    {"sp@l1", 0x01, 0, 176, 144, 99, 1485, 10 * kVbvUnit, 64000, 2048},
    {"sp@l2", 0x02, 0, 352, 288, 396, 5940, 40 * kVbvUnit, 128000, 4096},
    {"sp@l3", 0x03, 0, 352, 288, 396, 11880, 40 * kVbvUnit, 384000, 8192},
    {"sp@l4a", 0x04, 0, 640, 480, 1200, 36000, 80 * kVbvUnit, 4000000, 16384},
    {"sp@l5", 0x05, 0, 720, 576, 1620, 40500, 112 * kVbvUnit, 8000000, 16384},
    {"sp@l6", 0x06, 0, 1280, 720, 3600, 108000, 248 * kVbvUnit, 12000000, 16384},
    {"asp@l0", 0xF0, 1, 176, 144, 99, 2970, 10 * kVbvUnit, 128000, 2048},
    {"asp@l1", 0xF1, 1, 176, 144, 99, 2970, 10 * kVbvUnit, 128000, 2048},
    {"asp@l2", 0xF2, 1, 352, 288, 396, 5940, 40 * kVbvUnit, 384000, 4096},
    {"asp@l3", 0xF3, 1, 352, 288, 396, 11880, 40 * kVbvUnit, 768000, 4096},
    {"asp@l4", 0xF4, 1, 352, 576, 792, 23760, 80 * kVbvUnit, 3000000, 8192},
    {"asp@l5", 0xF5, 1, 720, 576, 1620, 48600, 112 * kVbvUnit, 8000000, 16384},
};

}  // namespace

std::span<const quor_level> level_table() { return kLevels; }

// The record points at the table itself, which has static storage and must not be freed.
void list_levels(global_levels& p) {
  p.count = int32_t(std::size(kLevels));
  p.levels = kLevels;
}

LevelNeeds level_needs(const CodecParams& p, bool advanced) {
  LevelNeeds n;
  n.width = p.width;
  n.height = p.height;
  n.time_resolution = p.time_resolution;
  n.time_increment = p.time_increment;
  n.advanced = advanced;
  n.bitrate = p.level_bitrate;
  n.vbv_size = p.level_vbv_size;
  return n;
}

bool level_holds(const quor_level& l, const LevelNeeds& n) {
  if (n.advanced && !l.advanced) return false;
  // Partial macroblocks count as whole ones: 176x144 gives 11 * 9 = 99 and fits a limit of 99,
  // while 177x144 gives 12 * 9 = 108 and does not. The row's width and height are not compared.
  const int64_t mbs = int64_t((n.width + 15) / 16) * ((n.height + 15) / 16);
  if (mbs > l.max_macroblocks) return false;
  // Macroblocks per second: mbs * resolution / increment, compared without rounding.
  if (n.time_increment > 0 && mbs * n.time_resolution > int64_t(l.max_macroblock_rate) * n.time_increment)
    return false;
  if (n.bitrate > l.bitrate) return false;
  if (n.vbv_size > l.vbv_size) return false;
  return true;
}

LevelChoice choose_level(const LevelNeeds& n) {
  LevelChoice c;
  const quor_level* highest = nullptr;
  for (const quor_level& l : kLevels) {
    if (bool(l.advanced) != n.advanced) continue;
    highest = &l;
    // An indication of 0 means none found yet, which works because no row has that value. The loop
    // runs on after a match but keeps the first.
    if (!c.indication && level_holds(l, n)) c.indication = l.indication;
  }
  if (!c.indication) {
    c.indication = highest->indication;
    c.exceeded = true;
  }
  return c;
}

}  // namespace quor
