/*
 * Keeps a block of quantization weights together with the reciprocals derived from them. Loading
 * an inter matrix derives its tables at once, as they depend on the weights alone. Intra
 * reciprocals also depend on the quantizer, so a load only marks them stale and init_intra_matrix
 * rebuilds them when needed. That call has to come after a load and before MPEG intra
 * quantization.
 */
#include "quant/quant_matrix.h"

#include <cstring>

#include "records_coding.h"

namespace quor {

namespace {

constexpr uint8_t default_intra_matrix[64] = {
    8,  17, 18, 19, 21, 23, 25, 27,  //
    17, 18, 19, 21, 23, 25, 27, 28,  //
    20, 21, 22, 23, 24, 26, 28, 30,  //
    21, 22, 23, 24, 26, 28, 30, 32,  //
    22, 23, 24, 26, 28, 30, 32, 35,  //
    23, 24, 26, 28, 30, 32, 35, 38,  //
    25, 26, 28, 30, 32, 35, 38, 41,  //
    27, 28, 30, 32, 35, 38, 41, 45};

constexpr uint8_t default_inter_matrix[64] = {
    16, 17, 18, 19, 20, 21, 22, 23,  //
    17, 18, 19, 20, 21, 22, 23, 24,  //
    18, 19, 20, 21, 22, 23, 24, 25,  //
    19, 20, 21, 22, 23, 24, 26, 27,  //
    20, 21, 22, 23, 25, 26, 27, 28,  //
    21, 22, 23, 24, 26, 27, 28, 30,  //
    22, 23, 24, 26, 27, 28, 30, 31,  //
    23, 24, 25, 27, 28, 30, 31, 33};

}  // namespace

const uint8_t* get_default_intra_matrix() { return default_intra_matrix; }
const uint8_t* get_default_inter_matrix() { return default_inter_matrix; }

bool quant_matrix_valid(const uint8_t bytes[64]) {
  if (!bytes) return false;
  for (int i = 0; i < 64; ++i)
    if (bytes[i] == 0) return false;
  return true;
}

void init_mpeg_matrix(QuantMatrices* block) {
  std::memset(block->m, 0, sizeof block->m);
  set_intra_matrix(block, default_intra_matrix);
  set_inter_matrix(block, default_inter_matrix);
}

bool set_intra_matrix(QuantMatrices* block, const uint8_t bytes[64]) {
  if (!quant_matrix_valid(bytes)) return false;
  uint16_t* m = block->m + kIntraMatrix;
  m[0] = 8;
  for (int i = 1; i < 64; ++i) m[i] = bytes[i];
  // No clamped quantizer equals 0, so the next init_intra_matrix cannot mistake reciprocals of the
  // old weights for current ones.
  block->m[kIntraRecipQuant] = 0;
  return true;
}

bool set_inter_matrix(QuantMatrices* block, const uint8_t bytes[64]) {
  if (!quant_matrix_valid(bytes)) return false;
  uint16_t* m = block->m;
  for (int i = 0; i < 64; ++i) {
    const uint32_t w = bytes[i];
    m[kInterMatrix + i] = static_cast<uint16_t>(w);
    m[kInterHalf + i] = static_cast<uint16_t>(w == 1 ? 1 : w >> 1);
    // For w = 1 the formula gives 65537, which would wrap to 1 in 16 bits. For w = 16 the three
    // derived entries are 8, 4097 and 4095.
    m[kInterRecipUp + i] = static_cast<uint16_t>(w == 1 ? 65535 : 65536 / w + 1);
    m[kInterRecipDown + i] = static_cast<uint16_t>(65536 / w - 1);
  }
  return true;
}

void init_intra_matrix(QuantMatrices* block, int32_t q) {
  q = clamp_quant(q);
  uint16_t* m = block->m;
  if (m[kIntraRecipQuant] == q) return;
  for (int i = 0; i < 64; ++i) {
    // The weights must be loaded by now, since qw is the divisor of the next step.
    const uint32_t qw = static_cast<uint32_t>(q) * m[kIntraMatrix + i];
    // 2^17 / qw rounded to nearest: q = 2 and weight 17 give 131089 / 34 = 3855. A qw of 1 gives
    // 131072, which needs the high half as well.
    const uint32_t recip = ((1u << 17) + (qw >> 1)) / qw;
    m[kIntraRecip + i] = static_cast<uint16_t>(recip);
    m[kIntraRecipHigh + i] = static_cast<uint16_t>(recip >> 16);
  }
  m[kIntraRecipQuant] = static_cast<uint16_t>(q);
}

const uint16_t* get_intra_matrix(const QuantMatrices* block) { return block->m + kIntraMatrix; }
const uint16_t* get_inter_matrix(const QuantMatrices* block) { return block->m + kInterMatrix; }

int is_custom_intra_matrix(const QuantMatrices* block) {
  // Entry 0 of a loaded matrix is 8, as in the default, so a matrix that differed only there does
  // not count as custom.
  for (int i = 0; i < 64; ++i)
    if (block->m[kIntraMatrix + i] != default_intra_matrix[i]) return 1;
  return 0;
}

int is_custom_inter_matrix(const QuantMatrices* block) {
  for (int i = 0; i < 64; ++i)
    if (block->m[kInterMatrix + i] != default_inter_matrix[i]) return 1;
  return 0;
}

int32_t get_dc_scaler(int32_t q, bool is_luma) {
  // Luminance gives 8, 16, 32 and 46 for q = 4, 8, 24 and 31; chrominance gives 8, 10, 18 and 25.
  if (q <= 4) return 8;
  if (is_luma) {
    if (q <= 8) return 2 * q;
    if (q <= 24) return q + 8;
    return 2 * q - 16;
  }
  if (q <= 24) return (q + 13) / 2;
  return q - 6;
}

}  // namespace quor
