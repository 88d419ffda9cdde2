// Quantization matrices and the tables derived from them (one block per encoder/decoder).
#pragma once
#include <cstdint>

namespace quor {

// 512 16-bit entries in eight arrays of 64, row-major coefficient order:
//   0..63    intra matrix W (entry 0 always 8)
//   64..127  intra reciprocals for the current quantizer, low 16 bits
//   128..191 their high bits (non-zero only where q*W <= 2, which needs 2^17 or 2^16)
//   192      the quantizer the reciprocals were made for, 0 when stale
//   256..319 inter matrix W'
//   320..383 W'/2 (1 where W' is 1); 384..447 65536/W'+1 (65535 where W' is 1); 448..511 65536/W'-1
struct QuantMatrices {
  alignas(16) uint16_t m[512];
};

inline constexpr int kIntraMatrix = 0, kIntraRecip = 64, kIntraRecipHigh = 128, kIntraRecipQuant = 192,
                     kInterMatrix = 256, kInterHalf = 320, kInterRecipUp = 384, kInterRecipDown = 448;

// Default intra and non-intra matrices of ISO/IEC 14496-2, row-major.
const uint8_t* get_default_intra_matrix();
const uint8_t* get_default_inter_matrix();

// A usable matrix has every entry in 1..255 (a zero would reach the derivations' divisions).
bool quant_matrix_valid(const uint8_t bytes[64]);

// Zeroes the block and loads both default matrices.
void init_mpeg_matrix(QuantMatrices* block);
// Load a matrix; an invalid one is ignored (the block keeps its matrix) and false returned.
// The intra entry 0 is always stored as 8.
bool set_intra_matrix(QuantMatrices* block, const uint8_t bytes[64]);
bool set_inter_matrix(QuantMatrices* block, const uint8_t bytes[64]);
// Brings the intra reciprocals up to date for quantizer q (clamped to 1..31).
void init_intra_matrix(QuantMatrices* block, int32_t q);

const uint16_t* get_intra_matrix(const QuantMatrices* block);
const uint16_t* get_inter_matrix(const QuantMatrices* block);
int is_custom_intra_matrix(const QuantMatrices* block);
int is_custom_inter_matrix(const QuantMatrices* block);

// dc_scaler of ISO/IEC 14496-2 for quantizer q.
int32_t get_dc_scaler(int32_t q, bool is_luma);

}  // namespace quor
