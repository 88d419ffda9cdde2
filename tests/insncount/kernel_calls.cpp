// Calls each kernel that has an Arm variant, reference first and then the variant, between two
// marker calls, so that an instruction-counting run of an emulator (scripts/arm-insn-count.sh)
// can attribute the instructions executed in between: timings under an emulator mean nothing,
// instruction counts do. Each kernel runs `calls` times on the same random data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dct/fdct.h"
#include "dct/idct.h"
#include "image/colorspace.h"
#include "kernels/kernel_table.h"
#include "mc/interpolate8x8.h"
#include "mc/qpel.h"
#include "pixel/sad.h"
#include "utils/mem_transfer.h"

// The markers: the counting script looks for their names in the emulator's log.
extern "C" __attribute__((noinline)) void quor_count_begin(const char* label) { __asm__ volatile("" ::"r"(label)); }
// The empty asm statement counts as a side effect, so the compiler can't drop calls to a function
// that does nothing else; noinline keeps it a real call that shows up by name.
extern "C" __attribute__((noinline)) void quor_count_end() { __asm__ volatile(""); }

#if QUOR_ARM_SIMD
namespace {

using namespace quor;

// Each plane is 384 x 64 = 24576 bytes, far larger than a 16x16 block, which leaves room around
// the block for filters that read neighbouring samples.
constexpr int kStride = 384, kRows = 64;
// The generator is static: successive calls continue one sequence, so the planes differ from each
// other, yet each run of the program gets the same bytes. Reordering or adding calls changes the
// data of the later ones.
std::vector<uint8_t> pix(size_t n) {
  static std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Both closures hold references to locals of main, so an entry must not outlive them.
struct Entry {
  std::string name;
  std::function<void()> ref, variant;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 16;
  // The entries below name the _c and _neon functions directly, so the selection made here does
  // not decide which of the two an entry calls.
  init_kernels(QUOR_PROC_FORCE);  // builds the shared tables
  auto a = pix(kStride * kRows), b = pix(kStride * kRows), c = pix(kStride * kRows), d = pix(kStride * kRows);
  // Starting 8 rows down and about 8 columns in keeps reads before the block inside the plane. A
  // and D lie at offset 3080, a multiple of 8; B (3081) and C (3079) are odd, so they exercise
  // unaligned access.
  uint8_t* A = a.data() + 8 * kStride + 8;
  uint8_t* B = b.data() + 8 * kStride + 9;
  uint8_t* C = c.data() + 8 * kStride + 7;
  uint8_t* D = d.data() + 8 * kStride + 8;
  int16_t blk[64], blk2[64];
  std::mt19937 rng(3);
  // Refills blk only, with both bounds included. Its generator is separate from the one in pix, so
  // the number of planes drawn does not alter the coefficients.
  auto coeffs = [&](int lo, int hi) {
    for (auto& x : blk) x = static_cast<int16_t>(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  int32_t quad[4];
  uint16_t sums[4];
  uint32_t squares[4];
  // Storing each result in a volatile keeps the compiler from discarding a call whose value is
  // otherwise unused.
  volatile uint32_t sink = 0;
  std::vector<Entry> e;
// Nothing runs at this point: the closures capture by reference and read the buffers as they stand
// when the loop at the end calls them.
#define PAIR(label, expr_ref, expr_neon) e.push_back({label, [&] { expr_ref; }, [&] { expr_neon; }})
  PAIR("sad16", sink = sad16_c(A, B, kStride, kSadNoStop), sink = sad16_neon(A, B, kStride, kSadNoStop));
  PAIR("sad8", sink = sad8_c(A, B, kStride), sink = sad8_neon(A, B, kStride));
  PAIR("sad16bi", sink = sad16bi_c(A, B, C, kStride), sink = sad16bi_neon(A, B, C, kStride));
  PAIR("sad8bi", sink = sad8bi_c(A, B, C, kStride), sink = sad8bi_neon(A, B, C, kStride));
  PAIR("dev16", sink = dev16_c(A, kStride), sink = dev16_neon(A, kStride));
  PAIR("sad16v", sink = sad16v_c(A, B, kStride, quad), sink = sad16v_neon(A, B, kStride, quad));
  PAIR("sse8_16bit", sink = sse8_16bit_c(blk, blk2, 16), sink = sse8_16bit_neon(blk, blk2, 16));
  PAIR("sse8_8bit", sink = sse8_8bit_c(A, B, kStride), sink = sse8_8bit_neon(A, B, kStride));
  PAIR("blocksum8", sink = blocksum8_c(A, kStride, sums, squares), sink = blocksum8_neon(A, kStride, sums, squares));
  // The transforms restore their input each call (a copy of 128 bytes, the same in both).
  int16_t work[64];
  coeffs(-255, 255);
  // The outer parentheses keep the comma between the copy and the transform from splitting the
  // macro's arguments.
  PAIR("fdct", (std::memcpy(work, blk, 128), fdct_int32(work)), (std::memcpy(work, blk, 128), fdct_neon(work)));
  coeffs(-512, 511);
  std::memcpy(blk2, blk, 128);
  PAIR("idct", (std::memcpy(work, blk2, 128), idct_int32(work)), (std::memcpy(work, blk2, 128), idct_neon(work)));
  // Only work is restored here. D is not reset, so the next call starts from whatever this one
  // left in it.
  PAIR("idct_add", (std::memcpy(work, blk2, 128), idct_add_c(work, D, kStride)),
       (std::memcpy(work, blk2, 128), idct_add_neon(work, D, kStride)));
  PAIR("transfer_8to16copy", transfer_8to16copy_c(work, A, kStride), transfer_8to16copy_neon(work, A, kStride));
  PAIR("transfer_16to8copy", transfer_16to8copy_c(D, blk2, kStride), transfer_16to8copy_neon(D, blk2, kStride));
  PAIR("transfer_8to16sub", transfer_8to16sub_c(work, D, B, kStride), transfer_8to16sub_neon(work, D, B, kStride));
  PAIR("transfer_8to16subro", transfer_8to16subro_c(work, A, B, kStride),
       transfer_8to16subro_neon(work, A, B, kStride));
  PAIR("transfer_8to16sub2", transfer_8to16sub2_c(work, D, B, C, kStride),
       transfer_8to16sub2_neon(work, D, B, C, kStride));
  PAIR("transfer_8to16sub2ro", transfer_8to16sub2ro_c(work, A, B, C, kStride),
       transfer_8to16sub2ro_neon(work, A, B, C, kStride));
  PAIR("transfer_16to8add", transfer_16to8add_c(D, blk2, kStride), transfer_16to8add_neon(D, blk2, kStride));
  PAIR("transfer8x8_copy", transfer8x8_copy_c(D, A, kStride), transfer8x8_copy_neon(D, A, kStride));
  PAIR("transfer8x4_copy", transfer8x4_copy_c(D, A, kStride), transfer8x4_copy_neon(D, A, kStride));
  PAIR("transfer16x16_copy", transfer16x16_copy_c(D, A, kStride), transfer16x16_copy_neon(D, A, kStride));
// Pastes both suffixes onto one name, so a kernel listed here needs a _c and a _neon form with the
// same signature.
#define INTERP(name) PAIR(#name, name##_c(D, B, kStride, 0), name##_neon(D, B, kStride, 0))
  INTERP(interpolate8x8_halfpel_h);
  INTERP(interpolate8x8_halfpel_v);
  INTERP(interpolate8x8_halfpel_hv);
  INTERP(interpolate8x4_halfpel_hv);
  INTERP(interpolate16x16_halfpel_h);
  INTERP(interpolate16x16_halfpel_v);
  INTERP(interpolate16x16_halfpel_hv);
  INTERP(interpolate8x8_halfpel_add);
  INTERP(interpolate8x8_halfpel_h_add);
  INTERP(interpolate8x8_halfpel_hv_add);
  INTERP(interpolate8x8_6tap_lowpass_h);
  INTERP(interpolate8x8_6tap_lowpass_v);
#undef INTERP
  // Written out because these kernels take several sources; avg4 below gets A twice to fill its
  // four.
  PAIR("interpolate8x8_avg2", interpolate8x8_avg2_c(D, A, B, kStride, 0, 8),
       interpolate8x8_avg2_neon(D, A, B, kStride, 0, 8));
  PAIR("interpolate8x8_avg4", interpolate8x8_avg4_c(D, A, B, C, A, kStride, 0),
       interpolate8x8_avg4_neon(D, A, B, C, A, kStride, 0));
// The reference suffix is a capital _C here, unlike in INTERP. The count is given per kernel: the
// plain horizontal passes get 17 and 9, one more than their width.
#define QPEL(name, count) PAIR(#name, name##_C(D, B, count, kStride, 0), name##_neon(D, B, count, kStride, 0))
  QPEL(H_Pass_16, 17);
  QPEL(H_Pass_Avrg_16, 16);
  QPEL(V_Pass_16, 16);
  QPEL(V_Pass_Avrg_Up_16, 16);
  QPEL(H_Pass_8, 9);
  QPEL(V_Pass_8, 8);
  PAIR("V_Pass_16_Add", V_Pass_16_Add_C(D, B, 16, kStride, 0), V_Pass_16_Add_neon(D, B, 16, kStride, 0));
#undef QPEL
  // Colour conversion of a whole 176x144 picture per call.
  constexpr int W = 176, H = 144;
  // Sized for 4 bytes per pixel, the largest format below; narrower ones use only the front. Both
  // directions share these buffers, so a conversion can read what an earlier entry wrote.
  std::vector<uint8_t> packed = pix(W * H * 4), y = pix(W * H), u = pix(W * H / 4), v = pix(W * H / 4);
#define CONV(name, bpp)                                                                                  \
  PAIR(#name, name##_c(packed.data(), W * bpp, y.data(), u.data(), v.data(), W, W / 2, W, H, 0),       \
       name##_neon(packed.data(), W * bpp, y.data(), u.data(), v.data(), W, W / 2, W, H, 0))
  CONV(yuyv_to_yv12, 2);
  CONV(uyvy_to_yv12, 2);
  CONV(yv12_to_yuyv, 2);
  CONV(yv12_to_uyvy, 2);
  CONV(bgra_to_yv12, 4);
  CONV(yv12_to_bgra, 4);
  CONV(rgba_to_yv12, 4);
  CONV(yv12_to_rgba, 4);
  CONV(bgr_to_yv12, 3);
  CONV(yv12_to_bgr, 3);
  CONV(yuyvi_to_yv12, 2);
  CONV(yv12_to_bgrai, 4);
#undef CONV
#undef PAIR
  const bool picture = true;
  for (const Entry& k : e) {
    // One conversion already covers 176 x 144 = 25344 pixels, so it runs once whatever the
    // argument. The choice rests on "yv12" in the label: a picture kernel named without it would
    // run `calls` times.
    const int n = k.name.find("yv12") != std::string::npos && picture ? 1 : calls;
    // The label carries the repeat count, as in "sad16 reference 16", so a total can be divided
    // down to one call. Both strings are built before the first marker, outside the counted
    // stretch.
    const std::string ref = k.name + " reference " + std::to_string(n);
    const std::string neon = k.name + " neon " + std::to_string(n);
    quor_count_begin(ref.c_str());
    // The loop and the std::function call are counted too, but equally for both forms, so they
    // weigh most on the smallest kernels.
    for (int i = 0; i < n; ++i) k.ref();
    quor_count_end();
    quor_count_begin(neon.c_str());
    for (int i = 0; i < n; ++i) k.variant();
    quor_count_end();
    // Printed after the closing marker, so the output adds nothing to either count.
    std::printf("%s\n", k.name.c_str());
  }
  return 0;
}
#else
// Still builds and exits with 0 where the variants are absent, but makes no marker calls.
int main() {
  std::puts("kernel_calls: built without the Arm variants");
  return 0;
}
#endif
