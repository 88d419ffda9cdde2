// Quantizer and dequantizer variants against their references.
#include <cstring>

#include "checkkernels/checkkernels.h"
#include "quant/quant_h263.h"
#include "quant/quant_matrix.h"
#include "quant/quant_mpeg.h"

using namespace quor;

namespace {

// The name appears in failure messages. The matrices are shared between the checks and do not stay
// constant, because check_intra calls init_intra_matrix on them.
struct Matrices {
  const char* name;
  QuantMatrices m;
};

// Default, all 1, all 255 and a random matrix, each as both intra and inter matrix.
std::vector<Matrices>& matrix_sets() {
  // Built on the first call and kept, so the random matrix is the same in all checks of a run.
  static std::vector<Matrices> sets;
  if (sets.empty()) {
    uint8_t ones[64], max[64], rnd[64];
    std::memset(ones, 1, 64);
    std::memset(max, 255, 64);
    for (auto& v : rnd) v = static_cast<uint8_t>(ck::rand_int(1, 255));
    // Sized once before any reference is handed out. Growing it later would invalidate the
    // references that callers hold.
    sets.resize(4);
    sets[0].name = "default";
    init_mpeg_matrix(&sets[0].m);
    const uint8_t* m[3] = {ones, max, rnd};
    const char* names[3] = {"all 1", "all 255", "random"};
    for (int i = 0; i < 3; ++i) {
      sets[i + 1].name = names[i];
      // Must come before the two set calls, because it loads the defaults and would overwrite the
      // custom matrices.
      init_mpeg_matrix(&sets[i + 1].m);
      set_intra_matrix(&sets[i + 1].m, m[i]);
      set_inter_matrix(&sets[i + 1].m, m[i]);
    }
  }
  return sets;
}

// Input blocks: random in a range, the extremes, and zeros.
void make_input(int16_t* b, int kind, int range) {
  switch (kind) {
    case 0: ck::fill_random(b, 64, -range, range); break;
    case 1: for (int i = 0; i < 64; ++i) b[i] = static_cast<int16_t>(ck::rand_int(0, 1) ? range : -range); break;
    // Covers the full 16-bit range and ignores the range argument.
    case 2: ck::fill_random(b, 64, -32768, 32767); break;
    case 3: std::memset(b, 0, 128); break;
    default:  // sparse small values, as after quantization
      std::memset(b, 0, 128);
      // Positions may repeat and a drawn value may be 0, so a block has at most six nonzero
      // values.
      for (int j = 0; j < 6; ++j) b[ck::rand_int(0, 63)] = static_cast<int16_t>(ck::rand_int(-40, 40));
  }
}

// Goes beyond 1..31 on both sides, so variants must also agree with the reference on quantizers
// out of range.
const int kQuants[] = {-3, 0, 1, 2, 3, 4, 5, 8, 9, 16, 24, 25, 30, 31, 32, 100};

// Calls run with true for the variant and with false for the reference, on the same input but
// separate outputs. It reports just the first problem found: a write outside, then the return
// value, then the first differing coefficient.
template <class Run>
void compare(const char* what, const int16_t* in, int q, const char* mat, Run run) {
  if (ck::failed_current()) return;
  // 128 bytes are exactly 64 values, so a write past the last one touches the guard.
  ck::Guarded gv(128), gr(128);
  int16_t* v = reinterpret_cast<int16_t*>(gv.data());
  int16_t* r = reinterpret_cast<int16_t*>(gr.data());
  const uint32_t sv = run(true, v, in), sr = run(false, r, in);
  if (!gv.guards_intact()) return ck::fail("%s q=%d %s: wrote outside the block", what, q, mat);
  if (sv != sr) return ck::fail("%s q=%d %s: returned %u, reference %u", what, q, mat, sv, sr);
  for (int i = 0; i < 64; ++i)
    if (v[i] != r[i])
      return ck::fail("%s q=%d %s: value %d is %d, reference %d (input %d)", what, q, mat, i, v[i], r[i], in[i]);
}

// mpeg selects all matrix sets instead of the default one. is_quant tells whether the kernel
// depends on the tables that init_intra_matrix prepares for one quantizer.
void check_intra(const char* name, QuantIntraFn* fn, QuantIntraFn* ref, bool is_quant, bool mpeg) {
  int16_t in[64];
  for (auto& set : matrix_sets()) {
    if (!mpeg && &set != &matrix_sets()[0]) break;
    for (int q : kQuants)
      for (int luma = 0; luma < 2; ++luma) {
        // The scaler is looked up for q limited to 1..31, while the kernel gets q itself. For q =
        // 100 it receives 100 together with the scaler of 31.
        const int d = get_dc_scaler(q < 1 ? 1 : q > 31 ? 31 : q, luma);
        // Has to run again for each q before the calls, since the set is shared and still holds
        // what the previous quantizer left there.
        if (mpeg && is_quant) init_intra_matrix(&set.m, q);
        // Kind 3 is a block of zeros that does not vary, so it runs once where the other kinds run
        // 300 times.
        for (int kind = 0; kind < 5; ++kind)
          for (int n = 0; n < (kind == 3 ? 1 : 300); ++n) {
            make_input(in, kind, is_quant ? 2048 : 2048);
            compare(name, in, q, set.name, [&](bool variant, int16_t* out, const int16_t* src) {
              return (variant ? fn : ref)(out, src, q, d, &set.m);
            });
          }
      }
  }
  QuantMatrices& m = matrix_sets()[0].m;
  // The loops above may have left this set prepared for another quantizer, so it is set up for the
  // 5 that the benchmark passes.
  init_intra_matrix(&m, 5);
  ck::fill_random(in, 64, -2048, 2047);
  int16_t out[64];
  ck::bench([&] { fn(out, in, 5, 10, &m); }, [&] { ref(out, in, 5, 10, &m); });
}

// Works like check_intra but without a DC scaler and without preparing the matrices per quantizer.
void check_inter(const char* name, QuantInterFn* fn, QuantInterFn* ref, bool mpeg) {
  int16_t in[64];
  for (auto& set : matrix_sets()) {
    if (!mpeg && &set != &matrix_sets()[0]) break;
    for (int q : kQuants)
      for (int kind = 0; kind < 5; ++kind)
        for (int n = 0; n < (kind == 3 ? 1 : 300); ++n) {
          make_input(in, kind, 2048);
          compare(name, in, q, set.name, [&](bool variant, int16_t* out, const int16_t* src) {
            return (variant ? fn : ref)(out, src, q, &set.m);
          });
        }
  }
  QuantMatrices& m = matrix_sets()[0].m;
  ck::fill_random(in, 64, -2048, 2047);
  int16_t out[64];
  ck::bench([&] { fn(out, in, 5, &m); }, [&] { ref(out, in, 5, &m); });
}

// Every single value of the 16-bit range through the quantizers at every quantizer.
void check_every_value(const char* name, QuantInterFn* fn, QuantInterFn* ref, const QuantMatrices* m) {
  int16_t in[64];
  // After a failure the remaining blocks of this q still go round the loop, but compare returns at
  // once for them.
  for (int q = 1; q <= 31 && !ck::failed_current(); ++q)
    for (int base = -32768; base < 32768; base += 64) {
      // The last base is 32704, so the sweep ends at 32704 + 63 = 32767 after 1024 blocks. A value
      // appears at one position alone, the one equal to its remainder modulo 64; the random blocks
      // of check_inter vary the positions.
      for (int i = 0; i < 64; ++i) in[i] = static_cast<int16_t>(base + i);
      compare(name, in, q, "sweep", [&](bool variant, int16_t* out, const int16_t* src) {
        return (variant ? fn : ref)(out, src, q, m);
      });
    }
}

}  // namespace

CHECK_GROUP(quant) {
  QuantMatrices& def = matrix_sets()[0].m;
  if (ck::want("quant_h263_intra", quant_h263_intra, quant_h263_intra_c))
    check_intra("quant_h263_intra", quant_h263_intra, quant_h263_intra_c, true, false);
  if (ck::want("quant_h263_inter", quant_h263_inter, quant_h263_inter_c)) {
    // The H.263 sweep uses just the default set, in line with check_inter, which stops after that
    // set when mpeg is false.
    check_every_value("quant_h263_inter", quant_h263_inter, quant_h263_inter_c, &def);
    check_inter("quant_h263_inter", quant_h263_inter, quant_h263_inter_c, false);
  }
  if (ck::want("dequant_h263_intra", dequant_h263_intra, dequant_h263_intra_c))
    check_intra("dequant_h263_intra", dequant_h263_intra, dequant_h263_intra_c, false, false);
  if (ck::want("dequant_h263_inter", dequant_h263_inter, dequant_h263_inter_c)) {
    check_every_value("dequant_h263_inter", dequant_h263_inter, dequant_h263_inter_c, &def);
    check_inter("dequant_h263_inter", dequant_h263_inter, dequant_h263_inter_c, false);
  }
  if (ck::want("quant_mpeg_intra", quant_mpeg_intra, quant_mpeg_intra_c))
    check_intra("quant_mpeg_intra", quant_mpeg_intra, quant_mpeg_intra_c, true, true);
  if (ck::want("quant_mpeg_inter", quant_mpeg_inter, quant_mpeg_inter_c)) {
    // Here the sweep is repeated for all four sets, because a matrix entry can change how a
    // coefficient is rounded or limited.
    for (auto& set : matrix_sets()) check_every_value("quant_mpeg_inter", quant_mpeg_inter, quant_mpeg_inter_c, &set.m);
    check_inter("quant_mpeg_inter", quant_mpeg_inter, quant_mpeg_inter_c, true);
  }
  if (ck::want("dequant_mpeg_intra", dequant_mpeg_intra, dequant_mpeg_intra_c))
    check_intra("dequant_mpeg_intra", dequant_mpeg_intra, dequant_mpeg_intra_c, false, true);
  if (ck::want("dequant_mpeg_inter", dequant_mpeg_inter, dequant_mpeg_inter_c)) {
    for (auto& set : matrix_sets())
      check_every_value("dequant_mpeg_inter", dequant_mpeg_inter, dequant_mpeg_inter_c, &set.m);
    check_inter("dequant_mpeg_inter", dequant_mpeg_inter, dequant_mpeg_inter_c, true);
  }
}
