// Block transfers between 8-bit pixel blocks and 8x8 blocks of 16-bit coefficients.
// Pixel blocks take a pointer and a stride; coefficient blocks are 64 contiguous values.
#pragma once
#include <cstdint>

#include "kernel_module.h"

namespace quor {

using Transfer8to16CopyFn = void(int16_t* dst, const uint8_t* src, int stride);
using Transfer16to8CopyFn = void(uint8_t* dst, const int16_t* src, int stride);
// dct = cur - ref; cur takes the prediction (ref).
using Transfer8to16SubFn = void(int16_t* dct, uint8_t* cur, const uint8_t* ref, int stride);
using Transfer8to16SubRoFn = void(int16_t* dct, const uint8_t* cur, const uint8_t* ref, int stride);
// Prediction (ref1 + ref2 + 1) >> 1 whatever the rounding type.
using Transfer8to16Sub2Fn = void(int16_t* dct, uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                                 int stride);
using Transfer8to16Sub2RoFn = void(int16_t* dct, const uint8_t* cur, const uint8_t* ref1, const uint8_t* ref2,
                                   int stride);
// dst = clip(dst + src), the sum in 16 bits.
using Transfer16to8AddFn = void(uint8_t* dst, const int16_t* src, int stride);
using TransferCopyFn = void(uint8_t* dst, const uint8_t* src, int stride);

// The aliases name function types, not pointers, so each of these lines declares a function. A
// definition with other parameters would be a separate overload, and the declared one would fail
// to link.
Transfer8to16CopyFn transfer_8to16copy_c;
Transfer16to8CopyFn transfer_16to8copy_c;
// cur and ref share one stride, so both blocks must lie in buffers with the same row distance. cur
// is not const because it is overwritten with the prediction.
Transfer8to16SubFn transfer_8to16sub_c;
Transfer8to16SubRoFn transfer_8to16subro_c;
Transfer8to16Sub2Fn transfer_8to16sub2_c;
Transfer8to16Sub2RoFn transfer_8to16sub2ro_c;
// dst is both input and output: it must hold the prediction before the call and holds the
// reconstructed pixels after it.
Transfer16to8AddFn transfer_16to8add_c;
// The three copies share one type, so the compiler cannot catch a mix-up of block sizes; the size
// is fixed inside each function.
TransferCopyFn transfer8x8_copy_c;
// Eight pixels wide and four rows high.
TransferCopyFn transfer8x4_copy_c;
TransferCopyFn transfer16x16_copy_c;

#if QUOR_X86_SIMD
// Each variant must give the same result as its _c reference for the same input, including the
// wrapping sum in the add, since the flag word alone decides which one runs.
Transfer8to16CopyFn transfer_8to16copy_sse2;
Transfer16to8CopyFn transfer_16to8copy_sse2;
Transfer8to16SubFn transfer_8to16sub_sse2;
Transfer8to16SubRoFn transfer_8to16subro_sse2;
Transfer8to16Sub2Fn transfer_8to16sub2_sse2;
Transfer8to16Sub2RoFn transfer_8to16sub2ro_sse2;
Transfer16to8AddFn transfer_16to8add_sse2;
TransferCopyFn transfer8x8_copy_sse2;
TransferCopyFn transfer8x4_copy_sse2;
TransferCopyFn transfer16x16_copy_sse2;
// There are seven AVX2 kernels and no copies; mem_transfer_select leaves the copy pointers alone
// in its AVX2 step.
Transfer8to16CopyFn transfer_8to16copy_avx2;
Transfer16to8CopyFn transfer_16to8copy_avx2;
Transfer8to16SubFn transfer_8to16sub_avx2;
Transfer8to16SubRoFn transfer_8to16subro_avx2;
Transfer8to16Sub2Fn transfer_8to16sub2_avx2;
Transfer8to16Sub2RoFn transfer_8to16sub2ro_avx2;
Transfer16to8AddFn transfer_16to8add_avx2;
#endif
#if QUOR_ARM_SIMD
Transfer8to16CopyFn transfer_8to16copy_neon;
Transfer16to8CopyFn transfer_16to8copy_neon;
Transfer8to16SubFn transfer_8to16sub_neon;
Transfer8to16SubRoFn transfer_8to16subro_neon;
Transfer8to16Sub2Fn transfer_8to16sub2_neon;
Transfer8to16Sub2RoFn transfer_8to16sub2ro_neon;
Transfer16to8AddFn transfer_16to8add_neon;
TransferCopyFn transfer8x8_copy_neon;
TransferCopyFn transfer8x4_copy_neon;
TransferCopyFn transfer16x16_copy_neon;
#endif

// One row per kernel: the name callers use, its function type and the C reference. A new kernel
// needs a row here, and its SIMD variants also need a declaration above and an assignment in
// mem_transfer_select.
#define QUOR_MEM_TRANSFER_KERNELS(X)                                     \
  X(transfer_8to16copy, Transfer8to16CopyFn, transfer_8to16copy_c)       \
  X(transfer_16to8copy, Transfer16to8CopyFn, transfer_16to8copy_c)       \
  X(transfer_8to16sub, Transfer8to16SubFn, transfer_8to16sub_c)          \
  X(transfer_8to16subro, Transfer8to16SubRoFn, transfer_8to16subro_c)    \
  X(transfer_8to16sub2, Transfer8to16Sub2Fn, transfer_8to16sub2_c)       \
  X(transfer_8to16sub2ro, Transfer8to16Sub2RoFn, transfer_8to16sub2ro_c) \
  X(transfer_16to8add, Transfer16to8AddFn, transfer_16to8add_c)          \
  X(transfer8x8_copy, TransferCopyFn, transfer8x8_copy_c)                \
  X(transfer8x4_copy, TransferCopyFn, transfer8x4_copy_c)                \
  X(transfer16x16_copy, TransferCopyFn, transfer16x16_copy_c)
// Passes the list as a macro, so the module expands the rows with an X of its own.
QUOR_KERNEL_MODULE(mem_transfer, QUOR_MEM_TRANSFER_KERNELS)

// Assigns the variants the flag word allows (the references are in place).
void mem_transfer_select(uint32_t flags);

}  // namespace quor
