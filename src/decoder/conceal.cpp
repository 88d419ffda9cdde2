// Concealment of lost macroblocks, after the whole picture has been read.
#include "decoder/conceal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/decoder_loops.h"

namespace quor {

void mark_macroblocks(Decoder* dec, int from, int to, MbState state) {
  const int count = dec->mb_width * dec->mb_height;
  from = std::clamp(from, 0, count);
  to = std::clamp(to, from, count);
  if (dec->mb_state && to > from) std::memset(dec->mb_state + from, state, size_t(to - from));
}

namespace {

struct Context {
  Decoder* dec;
  int mbw, mbh, stride, cstride;

  MbState state(int x, int y) const { return MbState(dec->mb_state[y * mbw + x]); }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < mbw && y < mbh; }
  // A neighbour whose vectors were decoded.
  bool known(int x, int y) const {
    return inside(x, y) && (state(x, y) == kMbDecoded || state(x, y) == kMbTextureLost);
  }
  // A neighbour whose pixels can be matched against (guessed ones too).
  bool usable(int x, int y) const { return inside(x, y) && state(x, y) != kMbLost; }
  uint8_t* luma(int x, int y) const { return dec->cur.y + 16 * y * stride + 16 * x; }
};

// How well the luma of macroblock (x, y) joins its usable neighbours: the sum of absolute
// differences across the shared edges, and the number of edge pixels compared.
struct EdgeFit {
  int64_t sad = 0;
  int pixels = 0;
};

EdgeFit edge_fit(const Context& c, int x, int y) {
  EdgeFit f;
  const uint8_t* p = c.luma(x, y);
  const int s = c.stride;
  auto side = [&](const uint8_t* a, const uint8_t* b, int step) {
    for (int k = 0; k < 16; k++) f.sad += std::abs(a[k * step] - b[k * step]);
    f.pixels += 16;
  };
  if (c.usable(x, y - 1)) side(p, p - s, 1);
  if (c.usable(x, y + 1)) side(p + 15 * s, p + 16 * s, 1);
  if (c.usable(x - 1, y)) side(p, p - 1, s);
  if (c.usable(x + 1, y)) side(p + 15, p + 16, s);
  return f;
}

bool has_frame_vector(const Macroblock& m) {
  return (m.mode == QUOR_MODE_INTER || m.mode == QUOR_MODE_INTER_Q || m.mode == QUOR_MODE_INTER4V) &&
         !m.field_prediction;
}

Vector mean_vector(const Vector& a, const Vector& b) { return Vector{(a.x + b.x) / 2, (a.y + b.y) / 2}; }

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Candidate vectors for a lost macroblock, most likely first: the decoded neighbours' (their
// blocks next to it; guessed vectors would only spread a guess), their median, the co-located
// one of the previous picture, zero.
int candidates(const Context& c, const Macroblock* mbs, bool with_previous, int x, int y, Vector* out) {
  int n = 0;
  Vector nb[4];
  int nn = 0;
  struct Side {
    int dx, dy, b0, b1;
  };
  static constexpr Side sides[4] = {{-1, 0, 1, 3}, {0, -1, 2, 3}, {1, 0, 0, 2}, {0, 1, 0, 1}};
  for (const Side& sd : sides) {
    const int nx = x + sd.dx, ny = y + sd.dy;
    if (!c.known(nx, ny)) continue;
    const Macroblock& m = mbs[ny * c.mbw + nx];
    if (m.mode == QUOR_MODE_NOT_CODED) {
      nb[nn++] = Vector{0, 0};
    } else if (has_frame_vector(m) || m.mode == QUOR_MODE_NOT_CODED_GMC) {
      nb[nn++] = m.mode == QUOR_MODE_INTER4V ? mean_vector(m.vectors[sd.b0], m.vectors[sd.b1]) : m.vectors[0];
    }
  }
  if (nn >= 3) {
    out[n++] = Vector{median3(nb[0].x, nb[1].x, nb[2].x), median3(nb[0].y, nb[1].y, nb[2].y)};
    if (nn == 4) {
      // The median of four: the mean of the middle two.
      int xs[4] = {nb[0].x, nb[1].x, nb[2].x, nb[3].x}, ys[4] = {nb[0].y, nb[1].y, nb[2].y, nb[3].y};
      std::sort(xs, xs + 4);
      std::sort(ys, ys + 4);
      out[n++] = Vector{(xs[1] + xs[2]) / 2, (ys[1] + ys[2]) / 2};
    }
  } else if (nn == 2) {
    out[n++] = mean_vector(nb[0], nb[1]);
  }
  for (int k = 0; k < nn; k++) out[n++] = nb[k];
  if (with_previous) {
    const Macroblock& m = c.dec->last_mbs[y * c.mbw + x];
    if (has_frame_vector(m) || m.mode == QUOR_MODE_NOT_CODED_GMC)
      out[n++] = m.mode == QUOR_MODE_INTER4V ? mean_vector(mean_vector(m.vectors[0], m.vectors[1]),
                                                             mean_vector(m.vectors[2], m.vectors[3]))
                                             : m.vectors[0];
  }
  out[n++] = Vector{0, 0};
  // Drop repeats.
  int kept = 0;
  for (int k = 0; k < n; k++) {
    bool seen = false;
    for (int j = 0; j < kept && !seen; j++) seen = out[j].x == out[k].x && out[j].y == out[k].y;
    if (!seen) out[kept++] = out[k];
  }
  return kept;
}

void set_inter(Macroblock* mb, Vector v, bool gmc) {
  mb->mode = QUOR_MODE_INTER;
  mb->cbp = 0;
  mb->mcsel = gmc ? 1 : 0;
  mb->field_prediction = 0;
  for (int k = 0; k < 4; k++) {
    mb->vectors[k] = v;
    mb->b_vectors[k] = Vector{0, 0};
  }
}

// The prediction of (x, y) from refs[0] with one of the candidates (index count: global motion).
void predict(Context& c, Macroblock* mb, int x, int y, const Vector* cand, int k, int count) {
  Bitstream none{};
  if (k == count) {
    decoder_mbgmc(c.dec, mb, x, y, c.dec->vop.fcode_forward, 0, &none, c.dec->vop.rounding_type);
    return;
  }
  mb->mode = QUOR_MODE_INTER;
  const Vector v[4] = {cand[k], cand[k], cand[k], cand[k]};
  decoder_mbinter(c.dec, mb, x, y, 0, &none, c.dec->vop.rounding_type, 0, true, v);
}

// Motion-compensated guess of (x, y): of the candidates, the one whose edges fit the usable
// neighbours best (the first when there are none). Returns that fit.
EdgeFit conceal_temporal(Context& c, int x, int y, bool with_previous_vectors, bool gmc) {
  Decoder* dec = c.dec;
  Macroblock* mb = &dec->mbs[y * c.mbw + x];
  Vector cand[12];
  int count = 0;
  if (dec->vop.coding_type == VOP_TYPE_I) {
    // No vectors in this picture: those of the previous one at and around the macroblock.
    const int off[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (const auto& o : off) {
      const int nx = x + o[0], ny = y + o[1];
      if (!with_previous_vectors || !c.inside(nx, ny)) continue;
      const Macroblock& m = dec->last_mbs[ny * c.mbw + nx];
      if (has_frame_vector(m) || m.mode == QUOR_MODE_NOT_CODED_GMC) cand[count++] = m.vectors[0];
    }
    cand[count++] = Vector{0, 0};
  } else {
    count = candidates(c, dec->mbs, with_previous_vectors, x, y, cand);
  }
  const int total = count + (gmc ? 1 : 0);  // the last: global motion
  int best = 0;
  int64_t best_cost = -1;
  for (int k = 0; k < total && total > 1; k++) {
    bool seen = false;
    for (int j = 0; j < k && j < count && !seen; j++) seen = k < count && cand[j].x == cand[k].x && cand[j].y == cand[k].y;
    if (seen) continue;
    predict(c, mb, x, y, cand, k, count);
    const EdgeFit f = edge_fit(c, x, y);
    if (f.pixels == 0) break;
    if (best_cost < 0 || f.sad < best_cost) {
      best_cost = f.sad;
      best = k;
    }
  }
  predict(c, mb, x, y, cand, best, count);
  set_inter(mb, best == count ? mb->vectors[0] : cand[best], best == count);
  return edge_fit(c, x, y);
}

// Distance in macroblocks from (x, y) to the nearest decoded one in direction (dx, dy); 0 when
// there is none before a guessed one or the picture's edge.
int nearest(const Context& c, int x, int y, int dx, int dy) {
  for (int d = 1;; d++) {
    const int nx = x + d * dx, ny = y + d * dy;
    if (!c.inside(nx, ny)) return 0;
    const MbState s = c.state(nx, ny);
    if (s == kMbDecoded || s == kMbTextureLost) return d;
    if (s == kMbConcealed) return 0;
  }
}

// One plane of the macroblock from the pixels next to the nearest usable macroblocks above,
// below, left and right, each weighted by the inverse of its distance.
void fill_plane(uint8_t* block, int stride, int size, const int* dist) {
  // Far from every decoded pixel the guess tends to mid grey, as if that were 16 pixels away.
  constexpr int kGreyDistance = 16;
  // dist: above, below, left, right in macroblocks (0: none).
  const uint8_t* above = dist[0] ? block - (size * (dist[0] - 1) + 1) * stride : nullptr;
  const uint8_t* below = dist[1] ? block + (size * dist[1]) * stride : nullptr;
  const uint8_t* left = dist[2] ? block - size * (dist[2] - 1) - 1 : nullptr;
  const uint8_t* right = dist[3] ? block + size * dist[3] : nullptr;
  uint8_t out[16 * 16];
  for (int r = 0; r < size; r++)
    for (int k = 0; k < size; k++) {
      int64_t sum = 0, weight = 0;
      auto add = [&](int value, int d) {
        const int64_t w = 65536 / d;
        sum += w * value;
        weight += w;
      };
      if (above) add(above[k], size * (dist[0] - 1) + r + 1);
      if (below) add(below[k], size * (dist[1] - 1) + size - r);
      if (left) add(left[r * stride], size * (dist[2] - 1) + k + 1);
      if (right) add(right[r * stride], size * (dist[3] - 1) + size - k);
      add(128, kGreyDistance * size / 16);
      out[r * size + k] = uint8_t(weight ? (sum + weight / 2) / weight : 128);
    }
  for (int r = 0; r < size; r++) std::memcpy(block + r * stride, out + r * size, size_t(size));
}

void conceal_spatial(Context& c, int x, int y) {
  int dist[4];
  const int dirs[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  for (int k = 0; k < 4; k++) dist[k] = nearest(c, x, y, dirs[k][0], dirs[k][1]);
  fill_plane(c.luma(x, y), c.stride, 16, dist);
  const int co = 8 * y * c.cstride + 8 * x;
  fill_plane(c.dec->cur.u + co, c.cstride, 8, dist);
  fill_plane(c.dec->cur.v + co, c.cstride, 8, dist);
  Macroblock* mb = &c.dec->mbs[y * c.mbw + x];
  mb->mode = QUOR_MODE_INTRA;
  mb->cbp = 0;
  mb->mcsel = 0;
  mb->field_prediction = 0;
  for (int k = 0; k < 4; k++) mb->vectors[k] = mb->b_vectors[k] = Vector{0, 0};
}

// The pixels of one macroblock, kept aside.
struct Pixels {
  uint8_t y[16 * 16], u[8 * 8], v[8 * 8];

  void save(const Context& c, int x, int y0) { move(c, x, y0, false); }
  void restore(const Context& c, int x, int y0) { move(c, x, y0, true); }
  void move(const Context& c, int x, int y0, bool back) {
    uint8_t* py = c.luma(x, y0);
    const int co = 8 * y0 * c.cstride + 8 * x;
    uint8_t* pu = c.dec->cur.u + co;
    uint8_t* pv = c.dec->cur.v + co;
    for (int r = 0; r < 16; r++) back ? std::memcpy(py + r * c.stride, y + 16 * r, 16) : std::memcpy(y + 16 * r, py + r * c.stride, 16);
    for (int r = 0; r < 8; r++) {
      back ? std::memcpy(pu + r * c.cstride, u + 8 * r, 8) : std::memcpy(u + 8 * r, pu + r * c.cstride, 8);
      back ? std::memcpy(pv + r * c.cstride, v + 8 * r, 8) : std::memcpy(v + 8 * r, pv + r * c.cstride, 8);
    }
  }
};

// A damaged intra picture whose data partitions all read as far as their markers can still
// carry wrong DC levels: each one is predicted from the one before, so a single wrong level
// spreads over the rest of its packet. A level no picture of 8-bit samples can have shows
// that; the whole packet is then distrusted (replaced by the reference where it fits better,
// in the first picture filled from its surroundings).
void distrust_impossible_dc(Decoder* dec, bool reference) {
  constexpr int kMargin = 48;  // beyond what rounding to the DC scaler can give
  constexpr int kMaxDc = 8 * 255;
  const int count = dec->mb_width * dec->mb_height;
  for (int k = 0; k < count; k++) {
    const MbState s = MbState(dec->mb_state[k]);
    if (s != kMbDecoded && s != kMbTextureLost && s != kMbSuspect) continue;
    const Macroblock& mb = dec->mbs[k];
    if (mb.mode != QUOR_MODE_INTRA && mb.mode != QUOR_MODE_INTRA_Q) continue;
    bool impossible = false;
    for (int b = 0; b < 6; b++) {
      const int dc = mb.dc_ac_values[b][0];
      impossible |= dc < -kMargin || dc > kMaxDc + kMargin;
    }
    if (!impossible) continue;
    const int first = dec->dp_info[k].packet;
    int end = k + 1;
    while (end < count && dec->dp_info[end].packet == first) end++;
    for (int j = first; j < end; j++) {
      const MbState t = MbState(dec->mb_state[j]);
      if (t == kMbDecoded || t == kMbTextureLost || t == kMbSuspect) dec->mb_state[j] = reference ? kMbSuspect : kMbLost;
    }
    k = end - 1;
  }
}

}  // namespace

void conceal_lost(Decoder* dec) {
  if (!dec->mb_state) return;
  const int mbw = dec->mb_width, mbh = dec->mb_height, count = mbw * mbh;
  int damaged = 0;
  for (int i = 0; i < count; i++) damaged += dec->mb_state[i] != kMbDecoded;
  const int type = dec->vop.coding_type;
  const bool reference = dec->frames > 0;
  if (damaged == 0) return;
  if (type == VOP_TYPE_I && dec->hdr.data_partitioned) distrust_impossible_dc(dec, reference);
  damaged = 0;
  for (int i = 0; i < count; i++) damaged += dec->mb_state[i] != kMbDecoded;
  dec->cur_concealed = damaged;
  if (type == VOP_TYPE_B) return;  // no picture predicts from it: the loop's first guess stays
  // Partitioned data without its texture: the intra macroblocks of a predicted picture have
  // nothing of value left, and in an intra picture the reference is a better guess than the
  // DC levels alone (these are often damaged as well).
  for (int i = 0; i < count; i++) {
    if (dec->mb_state[i] == kMbSuspect) {
      const int m = dec->mbs[i].mode;
      const int x = i % mbw, y = i / mbw;
      Bitstream none{};
      if (type == VOP_TYPE_I) {
        dec->mb_state[i] = reference ? kMbWeighed : kMbDecoded;
      } else if (m == QUOR_MODE_INTRA || m == QUOR_MODE_INTRA_Q) {
        dec->mb_state[i] = kMbLost;
      } else if (m == QUOR_MODE_NOT_CODED || m == QUOR_MODE_NOT_CODED_GMC || !dec->mbs[i].cbp) {
        dec->mb_state[i] = kMbDecoded;
      } else {
        // Its vectors stand; its texture is dropped.
        Macroblock* mb = &dec->mbs[i];
        mb->cbp = 0;
        if (mb->mcsel)
          decoder_mbgmc(dec, mb, x, y, dec->vop.fcode_forward, 0, &none, dec->vop.rounding_type);
        else
          decoder_mbinter(dec, mb, x, y, 0, &none, dec->vop.rounding_type, 0, false, mb->vectors);
        dec->mb_state[i] = kMbTextureLost;
      }
      continue;
    }
    if (dec->mb_state[i] != kMbTextureLost) continue;
    const int m = dec->mbs[i].mode;
    if (type == VOP_TYPE_I && reference)
      dec->mb_state[i] = kMbWeighed;
    else if (type != VOP_TYPE_I && (m == QUOR_MODE_INTRA || m == QUOR_MODE_INTRA_Q))
      dec->mb_state[i] = kMbLost;
  }
  Context c{dec, mbw, mbh, dec->edged_width, dec->edged_width / 2};
  if (reference) extend_reference_edges(dec, 0);
  const bool previous_vectors = dec->previous_coding_type == VOP_TYPE_P || dec->previous_coding_type == VOP_TYPE_S;
  bool any = false;
  for (int i = 0; i < count; i++) {
    const MbState state = MbState(dec->mb_state[i]);
    if (state != kMbLost && state != kMbWeighed) continue;
    const int x = i % mbw, y = i / mbw;
    if (reference) {
      Macroblock* mb = &dec->mbs[i];
      // What the damaged data gave, kept only where it fits the surroundings far better than
      // the reference (its own edges are often damaged as well).
      Pixels own;
      EdgeFit own_fit;
      if (state == kMbWeighed) {
        own.save(c, x, y);
        own_fit = edge_fit(c, x, y);
      }
      const int mode = mb->mode;
      const EdgeFit fit = conceal_temporal(c, x, y, previous_vectors, type == VOP_TYPE_S);
      if (state == kMbWeighed && (fit.pixels == 0 || 4 * own_fit.sad <= fit.sad)) {
        own.restore(c, x, y);
        mb->mode = mode;
      }
      if (type == VOP_TYPE_I) {  // an intra picture has no motion for later pictures to use
        mb->mode = QUOR_MODE_INTRA;
        mb->mcsel = 0;
        zero_vectors(mb);
      }
    } else {
      conceal_spatial(c, x, y);
    }
    dec->mb_state[i] = kMbConcealed;
    any = true;
  }
  if (!any) return;
  for (int y = 0; y < mbh; y++) {
    bool row = false;
    for (int x = 0; x < mbw && !row; x++) row = dec->mb_state[y * mbw + x] == kMbConcealed;
    if (row) output_rows(dec, 0, y, mbw);
  }
}

}  // namespace quor
