/*
 * Compares each pass of the two selected QpelFuncs sets with the same pass of the C sets. kSlots
 * pairs a name with a pointer to member, so one loop can pick the same pass from all four sets,
 * and check_pass() runs variant and reference on equal buffers with varied count, stride, rounding
 * and start. want() must come before check_pass(), since it sets the name that failures and
 * timings are reported under.
 */
#include <string>

#include "checkkernels/checkkernels.h"
#include "mc/qpel.h"

namespace {

using quor::QpelFuncs;
using quor::QpelPassFn;

struct Slot {
  const char* name;
  QpelPassFn* QpelFuncs::*member;
  int n;
  bool vertical;
};
constexpr Slot kSlots[] = {
    {"H_Pass_16", &QpelFuncs::H_Pass_16, 16, false},
    {"H_Pass_Avrg_16", &QpelFuncs::H_Pass_Avrg_16, 16, false},
    {"H_Pass_Avrg_Up_16", &QpelFuncs::H_Pass_Avrg_Up_16, 16, false},
    {"V_Pass_16", &QpelFuncs::V_Pass_16, 16, true},
    {"V_Pass_Avrg_16", &QpelFuncs::V_Pass_Avrg_16, 16, true},
    {"V_Pass_Avrg_Up_16", &QpelFuncs::V_Pass_Avrg_Up_16, 16, true},
    {"H_Pass_8", &QpelFuncs::H_Pass_8, 8, false},
    {"H_Pass_Avrg_8", &QpelFuncs::H_Pass_Avrg_8, 8, false},
    {"H_Pass_Avrg_Up_8", &QpelFuncs::H_Pass_Avrg_Up_8, 8, false},
    {"V_Pass_8", &QpelFuncs::V_Pass_8, 8, true},
    {"V_Pass_Avrg_8", &QpelFuncs::V_Pass_Avrg_8, 8, true},
    {"V_Pass_Avrg_Up_8", &QpelFuncs::V_Pass_Avrg_Up_8, 8, true},
};

// Source patterns: random, flat extremes, and alternating extremes (largest positive and
// negative filter sums, so the clipping on both sides is reached).
void fill(uint8_t* p, size_t n, int pattern) {
  for (size_t i = 0; i < n; ++i) {
    switch (pattern) {
      case 0: p[i] = static_cast<uint8_t>(ck::rng()()); break;
      case 1: p[i] = 0; break;
      case 2: p[i] = 255; break;
      case 3: p[i] = (i / 3) & 1 ? 255 : 0; break;
      default: p[i] = (ck::rng()() & 1) ? 255 : 0; break;
    }
  }
}

void check_pass(const Slot& slot, QpelPassFn* fn, QpelPassFn* ref, bool add) {
  const int n = slot.n;
  // The case is derived from iter: its lowest bit picks count, the next one rounding, and iter % 5
  // the pattern, so 20 iterations meet every combination and 400 repeat them 20 times. Iteration 7
  // has count n + 1, rounding 1 and pattern 2.
  for (int iter = 0; iter < 400 && !ck::failed_current(); ++iter) {
    const int stride = n + 1 + ck::rand_int(0, 40);
    const int count = (iter & 1) ? n + 1 : n;  // N + 1 feeds a second pass
    const int rounding = (iter >> 1) & 1;
    const int offset = ck::rand_int(0, 31);  // unaligned starts
    const size_t size = static_cast<size_t>(stride) * (n + 2) + 64;
    ck::Guarded src(size), d1(size), d2(size);
    fill(src.data(), size, iter % 5);
    fill(d1.data(), size, 0);
    // Both destinations start with the same random bytes, so a pass that averages into its
    // destination gets equal input, and a stray write inside the buffer shows up in the full
    // comparison.
    std::memcpy(d2.data(), d1.data(), size);
    fn(d1.data() + offset, src.data() + offset, count, stride, rounding);
    ref(d2.data() + offset, src.data() + offset, count, stride, rounding);
    if (std::memcmp(d1.data(), d2.data(), size) != 0)
      ck::fail("%s%s differs (count %d, stride %d, rounding %d, pattern %d)", slot.name, add ? " add" : "", count,
               stride, rounding, iter % 5);
    if (!d1.guards_intact()) ck::fail("writes outside the block");
  }
  if (!ck::bench_enabled()) return;
  const int stride = 64;
  ck::Guarded src(stride * 20), dst(stride * 20);
  fill(src.data(), src.size(), 0);
  const int count = slot.vertical ? n : n + 1;
  ck::bench([&] { fn(dst.data(), src.data(), count, stride, 0); },
            [&] { ref(dst.data(), src.data(), count, stride, 0); });
}

}  // namespace

CHECK_GROUP(qpel) {
  // The table slots hold filter sets: the sets are covered here, their passes one by one below.
  ck::want("quor_QP_Funcs", quor::quor_QP_Funcs, &quor::quor_QP_Funcs_C);
  // Neither return value is used: asking is enough to mark the slot as covered for
  // check_coverage().
  ck::want("quor_QP_Add_Funcs", quor::quor_QP_Add_Funcs, &quor::quor_QP_Add_Funcs_C);
  for (const Slot& s : kSlots) {
    QpelPassFn* fn = (*quor::quor_QP_Funcs).*s.member;
    QpelPassFn* ref = quor::quor_QP_Funcs_C.*s.member;
    if (ck::want(s.name, fn, ref)) check_pass(s, fn, ref, false);
    const std::string add = std::string(s.name) + "_Add";
    QpelPassFn* afn = (*quor::quor_QP_Add_Funcs).*s.member;
    QpelPassFn* aref = quor::quor_QP_Add_Funcs_C.*s.member;
    if (ck::want(add.c_str(), afn, aref)) check_pass(s, afn, aref, true);
  }
}
