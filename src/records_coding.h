// Values of the stream syntax shared by the encoder, the decoder and the units between them:
// frame coding types, macroblock modes, the quantizer range and the video signal description.
#pragma once
#include <cstdint>

namespace quor {

// vop_coding_type of a frame header; the public QUOR_TYPE_* codes are these plus one.
enum CodingType : int32_t {
  VOP_TYPE_I = 0,
  VOP_TYPE_P = 1,
  VOP_TYPE_B = 2,
  VOP_TYPE_S = 3,
};

// Macroblock modes of I-, P- and S-frames.
enum MacroblockMode : int32_t {
  QUOR_MODE_INTER = 0,
  QUOR_MODE_INTER_Q = 1,
  QUOR_MODE_INTER4V = 2,
  QUOR_MODE_INTRA = 3,
  QUOR_MODE_INTRA_Q = 4,
  QUOR_MODE_NOT_CODED = 16,  // also a B macroblock whose co-located one was not coded
  QUOR_MODE_NOT_CODED_GMC = 17,
};

// Macroblock modes of B-frames.
enum BMode : int32_t {
  QUOR_MODE_DIRECT = 0,
  QUOR_MODE_INTERPOLATE = 1,
  QUOR_MODE_BACKWARD = 2,
  QUOR_MODE_FORWARD = 3,
  QUOR_MODE_DIRECT_SKIPPED = 4,  // direct with no vector delta and no coefficients
  QUOR_MODE_DIRECT_16 = 5,       // direct from a co-located macroblock with one vector
};

// The quantizer range of the stream syntax (5 bits, 0 not allowed).
inline constexpr int32_t kMinQuant = 1, kMaxQuant = 31;
constexpr int32_t clamp_quant(int64_t q) { return q < kMinQuant ? kMinQuant : q > kMaxQuant ? kMaxQuant : int32_t(q); }

// Largest level magnitude a block can carry: the fixed-length escape has 12 bits, and its
// pattern for -2048 is forbidden.
inline constexpr int32_t kMaxLevel = 2047;

// video_signal_type of the visual object header: how the samples map to colour.
struct VideoSignal {
  int32_t present;                    // 0: not in the header (nothing else is read or written)
  int32_t video_format;               // 0 component ... 5 unspecified
  int32_t video_range;                // 1 full range 0...255, 0 limited
  int32_t colour_description;         // 1: the three codes below are present
  int32_t colour_primaries, transfer_characteristics, matrix_coefficients;  // 1...255
};

}  // namespace quor
