#include "dct/dct.h"

#include "dct/fdct.h"
#include "dct/idct.h"
#include "quor.h"

namespace quor {

void dct_select(uint32_t flags) {
#if QUOR_X86_SIMD
  if (flags & QUOR_PROC_SSE2) {
    fdct = fdct_sse2;
    idct = idct_sse2;
    idct_add = idct_add_sse2;
    idct_accurate = idct_accurate_sse2;
    idct_accurate_add = idct_accurate_add_sse2;
  }
  if (flags & QUOR_PROC_AVX2) {
    fdct = fdct_avx2;
    fdct2 = fdct2_avx2;
    idct = idct_avx2;
    idct_add = idct_add_avx2;
    idct_accurate = idct_accurate_avx2;
    idct_accurate_add = idct_accurate_add_avx2;
  }
#elif QUOR_ARM_SIMD
  if (flags & QUOR_PROC_NEON) {
    fdct = fdct_neon;
    idct = idct_neon;
    idct_add = idct_add_neon;
    // The accurate transform keeps its reference: vectorised by the compiler it runs about half
    // the instructions of the NEON form that was tried.
  }
#else
  (void)flags;
#endif
}

}  // namespace quor
