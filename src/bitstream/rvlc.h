// Reversible codes of the texture of data-partitioned packets: every code reads the same both
// ways, so that a decoder can read a damaged packet's texture backward from its end.
#pragma once
#include <cstdint>

#include "bitstream/bitstream.h"

namespace quor {

// One entry of the reversible table: the code (sign bit excluded), its length, and the event it
// stands for in intra and in inter blocks.
struct RvlcEntry {
  uint16_t code;
  uint8_t len;
  uint8_t intra_last, intra_run, intra_level;
  uint8_t inter_last, inter_run, inter_level;
};
inline constexpr int kRvlcCodes = 169;
extern const RvlcEntry rvlc_table[kRvlcCodes];
// The escape code: 0000, then 1, last, run (6), 1, level (11), 1, 0000 and the sign.
inline constexpr uint32_t kRvlcEscape = 0;
inline constexpr int kRvlcEscapeBits = 4;
inline constexpr int kRvlcEscapeTotal = 30;

// One event (sign included) in reversible codes, or the escape when the table has no code.
void CodeEventReversible(Bitstream* bs, bool intra, int last, int run, int level);
// Events of one block in reversible codes: intra blocks from scan position 1.
void CodeCoeffReversible(Bitstream* bs, const int16_t qcoeff[64], const uint16_t* scan, bool intra);
// Bits of one event in reversible codes, sign included.
int rvlc_event_bits(bool intra, int last, int run, int level);

// Bits [begin, pos) of a buffer, read from the end toward the start.
struct ReverseBits {
  const uint8_t* data;
  uint64_t begin, pos;
  bool more(int n) const { return pos >= begin + uint64_t(n); }
  uint32_t get() {
    --pos;
    return (data[pos >> 3] >> (7 - (pos & 7))) & 1u;
  }
};

// One event read forward: the signed level (0 for no code), run and last through the pointers.
int get_coeff_reversible(Bitstream* bs, int* run, int* last, bool intra);
// One event read backward (its sign first); the same results.
int get_coeff_reversible_backward(ReverseBits* rb, int* run, int* last, bool intra);

}  // namespace quor
