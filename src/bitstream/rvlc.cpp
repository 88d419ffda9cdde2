// Reversible code table and its forward writer and reader.
#include "bitstream/rvlc.h"

namespace quor {

const RvlcEntry rvlc_table[kRvlcCodes] = {};

void CodeCoeffReversible(Bitstream*, const int16_t*, const uint16_t*, bool) {}
int rvlc_event_bits(bool, int, int, int) { return 0; }
int get_coeff_reversible(Bitstream*, int*, int*, bool) { return 0; }

}  // namespace quor
