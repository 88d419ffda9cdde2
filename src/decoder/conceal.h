// Concealment of the macroblocks a damaged picture lost. The loops only mark what they could
// not decode; once the whole picture has been read (the packets after the damage too), every
// lost macroblock is guessed from the decoded ones around it and from the reference.
#pragma once
#include <cstdint>

#include "decoder/decoder.h"

namespace quor {

// What became of each macroblock of the picture being decoded.
enum MbState : uint8_t {
  kMbDecoded = 0,
  kMbLost = 1,         // nothing of it is known
  kMbTextureLost = 2,  // its mode and vectors (and intra DC levels) were read, its texture not
  kMbConcealed = 3,    // guessed by conceal_lost
  kMbSuspect = 4,      // decoded, but its packet's texture did not end where it should have
  kMbWeighed = 5,      // has pixels of its own that the reference may beat (conceal_lost only)
};

// Sets the state of macroblocks [from, to) of the picture.
void mark_macroblocks(Decoder* dec, int from, int to, MbState state);

// Guesses every lost macroblock of an I-, P- or S-picture: P and S from the motion of the
// neighbours (or the global motion) that fits the surrounding pixels best; I from the
// picture before, moved as it moved (the first picture spatially from the surrounding pixels).
// Counts the damaged macroblocks into cur_concealed (also of B-pictures, which keep the loop's
// first guess).
void conceal_lost(Decoder* dec);

}  // namespace quor
