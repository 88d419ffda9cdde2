// The derived lookup tables of the macroblock layer, computed at compile time from the code
// tables: what the writers emit for an event, and what the readers find by a peek.
#pragma once
#include <cstdint>

namespace quor {

// Writer: the code of one coefficient event.
struct CoeffVLC {
  uint32_t code;  // complete code without the trailing sign bit
  uint8_t len;    // its length; 128 asks for the fixed-length escape
};
struct CoeffEvent {
  uint8_t len;  // code length without the sign bit
  uint8_t last;
  uint8_t run;
  uint8_t level;  // 0: no code starts with this prefix
};
// One or two whole events (codes with their sign bits) at the start of a 12-bit peek, packed
// in 32 bits so that the table stays as small as DCT3D. An entry with one event repeats it as
// the second one at the same scan position: the reader stores both without a branch.
//   bits 0-3   bits of all the entry's events; 0: none fits (long code, escape, invalid)
//   bit 4      the entry's final event is the block's last
//   bits 7-12  run of the first event
//   bits 13-19 scan steps from the first event to the second: 1 + its run, or 0
//   bits 20-25, 26-31 signed levels of the first and the second event (magnitudes up to 27),
//              taken by shifts alone
using CoeffEvents = uint32_t;
constexpr CoeffEvents pack_events(int bits, bool last, int run0, int step, int level0, int level1) {
  return uint32_t(bits) | uint32_t(last) << 4 | uint32_t(run0) << 7 | uint32_t(step) << 13 |
         (uint32_t(level0) & 63) << 20 | (uint32_t(level1) & 63) << 26;
}
constexpr int events_level0(CoeffEvents x) { return static_cast<int32_t>(x << 6) >> 26; }
constexpr int events_level1(CoeffEvents x) { return static_cast<int32_t>(x) >> 26; }
// Reader lookups: value and code length by a fixed-width peek (length 0: no code).
struct CodeLookup {
  int8_t value;
  uint8_t len;
};

// The tables are constant objects defined (and evaluated) in one translation unit; the names
// below are references to them whose address is known at compile time, so a lookup costs
// no more than in a plain array.
namespace detail {
template <class T>
struct Table {
  T v;
};
extern const Table<CoeffVLC[2][2][64][64]> kCoeffVLC;
extern const Table<CoeffEvent[2][4096]> kDCT3D;
extern const Table<CoeffEvents[2][4096]> kDCT3DEvents;
extern const Table<int16_t[32][64]> kH263InterLevels;
extern const Table<CodeLookup[64]> kMcbpcIntra;
extern const Table<CodeLookup[512]> kMcbpcInter;
extern const Table<CodeLookup[64]> kCbpy;
extern const Table<CodeLookup[4096]> kMv;
}  // namespace detail

// [intra][last][magnitude 0..63][run 0..63]
inline constexpr const CoeffVLC (&coeff_VLC)[2][2][64][64] = detail::kCoeffVLC.v;
// [intra][next 12 bits]
inline constexpr const CoeffEvent (&DCT3D)[2][4096] = detail::kDCT3D.v;
inline constexpr const CoeffEvents (&DCT3D_events)[2][4096] = detail::kDCT3DEvents.v;

// [quant 1..31][32 + level]: an inter level of -32..31 dequantized (H.263), no saturation needed.
inline constexpr const int16_t (&h263_inter_levels)[32][64] = detail::kH263InterLevels.v;

inline constexpr const CodeLookup (&mcbpc_intra_table)[64] = detail::kMcbpcIntra.v;   // next 6 bits
inline constexpr const CodeLookup (&mcbpc_inter_table)[512] = detail::kMcbpcInter.v;  // next 9 bits
inline constexpr const CodeLookup (&cbpy_table)[64] = detail::kCbpy.v;                // next 6 bits
// motion_code by the 12 bits after a leading 0
inline constexpr const CodeLookup (&mv_table)[4096] = detail::kMv.v;

}  // namespace quor
