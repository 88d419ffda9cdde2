// Colour conversion variants against their references on guarded pictures of awkward sizes.
#include <cstdio>
#include <memory>

#include "checkkernels/checkkernels.h"
#include "image/colorspace.h"

namespace {

using quor::PackedConvFn;
using quor::PlanarCopyFn;

// fn holds the address of the kernel pointer rather than its value, so reading *fn when the check
// runs yields whichever variant is installed at that moment. ref is the fixed _c function that the
// variant has to reproduce.
struct PackedKernel {
  const char* name;
  PackedConvFn** fn;
  PackedConvFn* ref;
  // Bytes per packed pixel. It sizes the rows of the packed block, while the three planes don't
  // depend on it.
  int bpp;
  bool interlaced;
};

// One name supplies the label, the kernel pointer and the reference: K(bgr_to_yv12, 3, false)
// becomes "bgr_to_yv12", &quor::bgr_to_yv12 and quor::bgr_to_yv12_c.
#define K(name, bpp, il) {#name, &quor::name, quor::name##_c, bpp, il}
const PackedKernel kPacked[] = {
    K(yuyv_to_yv12, 2, false),   K(yuyvi_to_yv12, 2, true),   K(uyvy_to_yv12, 2, false),
    K(uyvyi_to_yv12, 2, true),   K(bgra_to_yv12, 4, false),   K(bgrai_to_yv12, 4, true),
    K(abgr_to_yv12, 4, false),   K(abgri_to_yv12, 4, true),   K(rgba_to_yv12, 4, false),
    K(rgbai_to_yv12, 4, true),   K(argb_to_yv12, 4, false),   K(argbi_to_yv12, 4, true),
    K(bgr_to_yv12, 3, false),    K(bgri_to_yv12, 3, true),    K(rgb_to_yv12, 3, false),
    K(rgbi_to_yv12, 3, true),    K(rgb555_to_yv12, 2, false), K(rgb555i_to_yv12, 2, true),
    K(rgb565_to_yv12, 2, false), K(rgb565i_to_yv12, 2, true), K(yv12_to_yuyv, 2, false),
    K(yv12_to_yuyvi, 2, true),   K(yv12_to_uyvy, 2, false),   K(yv12_to_uyvyi, 2, true),
    K(yv12_to_bgra, 4, false),   K(yv12_to_bgrai, 4, true),   K(yv12_to_abgr, 4, false),
    K(yv12_to_abgri, 4, true),   K(yv12_to_rgba, 4, false),   K(yv12_to_rgbai, 4, true),
    K(yv12_to_argb, 4, false),   K(yv12_to_argbi, 4, true),   K(yv12_to_bgr, 3, false),
    K(yv12_to_bgri, 3, true),    K(yv12_to_rgb, 3, false),    K(yv12_to_rgbi, 3, true),
    K(yv12_to_rgb555, 2, false), K(yv12_to_rgb555i, 2, true), K(yv12_to_rgb565, 2, false),
    K(yv12_to_rgb565i, 2, true),
};
#undef K

// One packed picture and its three planes, each plane a guarded block exactly as large as the
// rows it has (the last row ends at the block's end).
struct Planes {
  int w, h, xs, ys, uvs;
  std::unique_ptr<ck::Guarded> x, y, u, v;
  // The extras are padding bytes added to each stride, but the last row of a block gets none, so a
  // write past its final pixel lands in the guard. With w 18, h 6, bpp 3 and x_extra 1, xs is 55
  // and the packed block has 5 * 55 + 54 = 329 bytes.
  Planes(int w_, int h_, int bpp, int x_extra, int y_extra, int uv_extra)
      : w(w_), h(h_), xs(w_ * bpp + x_extra), ys(w_ + y_extra), uvs(w_ / 2 + uv_extra) {
    // Chroma rows round down, so a 62x7 picture has 3 of them. The minimum of one keeps ch - 1
    // from going negative for a height of 1.
    const int ch = h / 2 > 0 ? h / 2 : 1;
    x = std::make_unique<ck::Guarded>(size_t(h - 1) * xs + size_t(w) * bpp);
    y = std::make_unique<ck::Guarded>(size_t(h - 1) * ys + w);
    u = std::make_unique<ck::Guarded>(size_t(ch - 1) * uvs + w / 2);
    v = std::make_unique<ck::Guarded>(size_t(ch - 1) * uvs + w / 2);
    // Destinations get random bytes too. After copy_from(), a byte written by just one of the two
    // kernels then tends to show up as a difference.
    for (auto* g : {x.get(), y.get(), u.get(), v.get()}) ck::fill_random(g->data(), g->size());
  }
  // Both objects must have been built with the same size, bpp and extras, because the byte counts
  // come from this one.
  void copy_from(const Planes& o) {
    std::memcpy(x->data(), o.x->data(), x->size());
    std::memcpy(y->data(), o.y->data(), y->size());
    std::memcpy(u->data(), o.u->data(), u->size());
    std::memcpy(v->data(), o.v->data(), v->size());
  }
  // Compares the whole blocks, row padding and source planes included. A kernel that writes
  // between rows or changes its input therefore fails here even when the guards are intact.
  bool same(const Planes& o) const {
    auto eq = [](const ck::Guarded& a, const ck::Guarded& b) {
      return std::memcmp(const_cast<ck::Guarded&>(a).data(), const_cast<ck::Guarded&>(b).data(), a.size()) == 0;
    };
    return eq(*x, *o.x) && eq(*y, *o.y) && eq(*u, *o.u) && eq(*v, *o.v);
  }
  bool guards() const {
    return x->guards_intact() && y->guards_intact() && u->guards_intact() && v->guards_intact();
  }
  // Both directions share this argument order, packed picture first, so one call serves the
  // to_yv12 and the yv12_to kernels.
  void run(PackedConvFn* fn, int flip) {
    fn(x->data(), xs, y->data(), u->data(), v->data(), ys, uvs, w, h, flip);
  }
};

struct Size {
  int w, h;
};
// Widths are even, but several lie just past or short of a multiple of 16 (18, 34, 46, 62, 130),
// which leaves a tail for code that works in wide steps. Heights 7 and 9 add an odd last row.
const Size kSizes[] = {{2, 2}, {2, 4}, {16, 2}, {18, 6}, {32, 4}, {34, 10}, {46, 8}, {48, 4},
                       {62, 7}, {64, 12}, {100, 6}, {130, 9}, {1922, 4}};

// Runs the reference and the variant on identical copies for each size, flip and stride choice,
// then on saturated pictures, and stops at the first failure.
void check_packed(const PackedKernel& k) {
  for (const Size& s : kSizes) {
    for (int flip = 0; flip < 2; ++flip) {
      for (int extra = 0; extra < 3 && !ck::failed_current(); ++extra) {
        // extra 0: tight rows; 1: odd padding; 2: random padding on every plane.
        const int xe = extra == 0 ? 0 : extra == 1 ? 1 : ck::rand_int(0, 40);
        const int ye = extra == 0 ? 0 : extra == 1 ? 3 : ck::rand_int(0, 40);
        const int ue = extra == 0 ? 0 : extra == 1 ? 5 : ck::rand_int(0, 40);
        // The extras are drawn once, before both pictures are built, so the two have the same
        // layout. copy_from() and same() depend on that.
        Planes ref(s.w, s.h, k.bpp, xe, ye, ue), var(s.w, s.h, k.bpp, xe, ye, ue);
        var.copy_from(ref);
        ref.run(k.ref, flip);
        var.run(*k.fn, flip);
        // The guards come first because a write outside the picture is the more telling message;
        // the contents are compared when they are intact.
        if (!var.guards()) ck::fail("%dx%d flip %d strides +%d/+%d/+%d: write outside the picture", s.w, s.h, flip, xe, ye, ue);
        else if (!var.same(ref)) ck::fail("%dx%d flip %d strides +%d/+%d/+%d: differs from the reference", s.w, s.h, flip, xe, ye, ue);
      }
    }
  }
  // Saturated inputs: the clipping and rounding extremes.
  for (uint8_t value : {uint8_t(0), uint8_t(255)}) {
    if (ck::failed_current()) break;
    Planes ref(66, 4, k.bpp, 0, 0, 0), var(66, 4, k.bpp, 0, 0, 0);
    for (auto* g : {ref.x.get(), ref.y.get(), ref.u.get(), ref.v.get()}) std::memset(g->data(), value, g->size());
    // One luma sample at the opposite extreme breaks up the flat picture. For the yv12_to kernels,
    // value 0 puts a single 255 among zeros.
    ref.y->data()[5] = uint8_t(255 - value);
    var.copy_from(ref);
    ref.run(k.ref, 0);
    var.run(*k.fn, 0);
    if (!var.same(ref)) ck::fail("all-%d picture differs from the reference", value);
  }
  if (ck::bench_enabled()) {
    Planes a(1280, 720, k.bpp, 0, 0, 0);
    ck::bench([&] { a.run(*k.fn, 0); }, [&] { a.run(k.ref, 0); });
  }
}

// The planar copy takes separate source and destination strides, so it needs its own check. Here
// Planes serves for its y, u and v blocks, and bpp 1 merely gives the unused packed block a size.
void check_planar() {
  for (const Size& s : kSizes) {
    for (int flip = 0; flip < 2; ++flip) {
      for (int mode = 0; mode < 3 && !ck::failed_current(); ++mode) {
        // mode 0: tight strides; 1: odd strides; 2: no source chroma (grey fill).
        const int se = mode == 1 ? 7 : 0, de = mode == 1 ? 3 : 0;
        // In mode 1 the source and destination strides differ: at width 18 the luma strides are 25
        // and 21, the chroma strides 16 and 12. Mixing up the two strides would then change the
        // output.
        Planes src(s.w, s.h, 1, 0, se, se), ref(s.w, s.h, 1, 0, de, de), var(s.w, s.h, 1, 0, de, de);
        var.copy_from(ref);
        // Both chroma pointers go null together in mode 2; the stride arguments are still passed.
        const uint8_t* su = mode == 2 ? nullptr : src.u->data();
        const uint8_t* sv = mode == 2 ? nullptr : src.v->data();
        quor::yv12_to_yv12_c(ref.y->data(), ref.u->data(), ref.v->data(), ref.ys, ref.uvs, src.y->data(), su, sv,
                             src.ys, src.uvs, s.w, s.h, flip);
        quor::yv12_to_yv12(var.y->data(), var.u->data(), var.v->data(), var.ys, var.uvs, src.y->data(), su, sv,
                           src.ys, src.uvs, s.w, s.h, flip);
        if (!var.guards()) ck::fail("%dx%d flip %d mode %d: write outside the picture", s.w, s.h, flip, mode);
        else if (!var.same(ref)) ck::fail("%dx%d flip %d mode %d: differs from the reference", s.w, s.h, flip, mode);
      }
    }
  }
  if (ck::bench_enabled()) {
    Planes src(1280, 720, 1, 0, 0, 0), dst(1280, 720, 1, 0, 0, 0);
    // Taking the function as a parameter gives the variant and the reference the same planes and
    // arguments, so the timings are comparable.
    auto run = [&](PlanarCopyFn* fn) {
      fn(dst.y->data(), dst.u->data(), dst.v->data(), dst.ys, dst.uvs, src.y->data(), src.u->data(), src.v->data(),
         src.ys, src.uvs, 1280, 720, 0);
    };
    ck::bench([&] { run(quor::yv12_to_yv12); }, [&] { run(quor::yv12_to_yv12_c); });
  }
}

}  // namespace

CHECK_GROUP(colorspace) {
  // The installed variant and the reference go to want() along with the name, and the check runs
  // only if it returns true.
  if (ck::want("yv12_to_yv12", quor::yv12_to_yv12, quor::yv12_to_yv12_c)) check_planar();
  for (const PackedKernel& k : kPacked)
    if (ck::want(k.name, *k.fn, k.ref)) check_packed(k);
}
