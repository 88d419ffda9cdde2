#include <cstdio>
// Slice jobs and the macroblock loops of intra and predicted frames.
#include <algorithm>
#include <cstring>

#include "bitstream/headers.h"
#include "bitstream/mbcoding.h"
#include "bitstream/mbcoding_partitioned.h"
#include "encoder/encoder.h"
#include "mc/halfpel_planes.h"
#include "motion/estimation_bvop.h"
#include "motion/estimation_pvop.h"
#include "motion/motion_comp.h"
#include "pixel/sad.h"
#include "utils/mem_transfer.h"
#include "prediction/mbprediction.h"
#include "quant/mbtransquant.h"
#include "quant/quant_matrix.h"
#include "utils/thread_pool.h"

namespace quor {
namespace {

// The quantizer the decoder holds before macroblock m: the frame header's for the first, else
// the planned one of the macroblock before (a packet header carries it, so a job needs nothing
// from the job before).
int32_t quant_before(const FrameState* f, int32_t m) { return m > 0 ? f->macroblocks[m - 1].quant : f->vop_quant; }

// A video packet header before macroblock mb_number; the writer is stuffed already.
void start_packet(SliceJob* job, int32_t mb_number) {
  const FrameState* f = job->frame;
  const CodecParams& p = job->enc->params;
  write_video_packet_header(job->bs, f->coding_type, f->fcode, f->bcode, p.mb_width * p.mb_height, mb_number,
                            quant_before(f, mb_number));
}

// A job that does not start the frame opens a packet at its first row.
SliceCursor open_first_packet(SliceJob* job) {
  const int32_t m = job->first_row * job->enc->params.mb_width;
  if (m > 0) start_packet(job, m);
  return SliceCursor{m, m, quant_before(job->frame, m)};
}

// Moves the cursor to row y; true when a packet starts there.
bool enter_row(const SliceJob* job, int32_t y, SliceCursor* c) {
  const CodecParams& p = job->enc->params;
  const int32_t S = job->enc->slice_count, H = p.mb_height;
  const int32_t m = slice_start_of_row(y, S, H) * p.mb_width;
  const bool starts = c->packet_start < m;
  if (starts) {
    c->packet_start = m;
    c->quant = quant_before(job->frame, m);
  }
  const int32_t slice = int32_t(int64_t(y) * S / H);
  c->packet_end = (slice + 1 < S ? slice_first_row(slice + 1, S, H) : H) * p.mb_width;
  return starts;
}

// Packet header at the start of each slice inside the job's rows.
void packet_for_row(SliceJob* job, int32_t y, SliceCursor* c) {
  if (!enter_row(job, y, c)) return;
  BitstreamPadAlways(job->bs);
  start_packet(job, c->packet_start);
}

void clear_vectors(Macroblock* mb) {
  for (int i = 0; i < 4; ++i) {
    mb->vectors[i] = Vector{0, 0};
    mb->qvectors[i] = Vector{0, 0};
    mb->block_costs[i] = 0;
  }
  mb->mb_cost = 0;
}

// The change macroblock index sends to reach its planned quantizer: the planned change when the
// quantizer in force is the planned one before it, else the difference (a change left to it).
void take_change(const FrameState* f, Macroblock* mb, int32_t index, const SliceCursor* c) {
  if (c->quant != quant_before(f, index)) mb->quant_change = mb->quant - c->quant;
}

// A greyscale intra macroblock carries no chroma: the decoder's chroma blocks hold their
// predicted DC alone (their AC predictors are zero, every chroma block of the frame being flat).
// The reconstruction and the prediction memory take exactly that.
void rebuild_grey_chroma(const Encoder* enc, FrameState* f, Macroblock* mb, int32_t x, int32_t y,
                         const int16_t dc_levels[2], const int16_t* levels, int16_t* samples) {
  const int32_t scaler = get_dc_scaler(mb->quant, false);
  for (int b = 0; b < 2; ++b) {
    // After prediction the block holds the DC difference, which the writer drops.
    const int32_t predicted = dc_levels[b] - levels[(4 + b) * 64];
    int16_t* block = samples + (4 + b) * 64;
    std::memset(block, 0, 64 * sizeof(int16_t));
    const int32_t dc = std::clamp(predicted * scaler, -2048, 2047);
    block[0] = static_cast<int16_t>(dc);
    int16_t* mem = mb->dc_ac_values[4 + b];
    std::memset(mem, 0, sizeof mb->dc_ac_values[4 + b]);
    mem[0] = static_cast<int16_t>(dc);
  }
  MBiDCT(&enc->params, samples, 3);
  MBTrans16to8(enc->params.edged_width, f, mb->dct_type, x, y, samples, 0, 3);
}

// An intra macroblock's quantizer change and mode (which nothing of its rebuild reads).
void settle_intra_quant(const FrameState* f, Macroblock* mb, int32_t index, SliceCursor* c) {
  take_change(f, mb, index, c);
  c->quant = mb->quant;
  mb->mode = mb->quant_change ? QUOR_MODE_INTRA_Q : QUOR_MODE_INTRA;
}

// An intra macroblock's levels (predicted) and reconstruction, in a packet from packet_start.
void rebuild_intra_pixels(SliceJob* job, Macroblock* mb, int32_t x, int32_t y, int32_t packet_start, int16_t* samples,
                          int16_t* levels) {
  Encoder* enc = job->enc;
  FrameState* f = job->frame;
  clear_vectors(mb);
  MBTransQuantIntra(&job->params, f, mb, x, y, samples, levels);
  const int16_t chroma_dc[2] = {levels[4 * 64], levels[5 * 64]};
  MBPrediction(f, x, y, enc->params.mb_width, levels, packet_start, get_dc_scaler(mb->quant, true),
               get_dc_scaler(mb->quant, false));
  if (f->vop_flags & QUOR_VOP_LUMA_ONLY) rebuild_grey_chroma(enc, f, mb, x, y, chroma_dc, levels, samples);
}

// An intra macroblock up to its levels (predicted) and reconstruction; MBCoding writes it.
void rebuild_intra_mb(SliceJob* job, Macroblock* mb, int32_t x, int32_t y, SliceCursor* c, int16_t* samples,
                      int16_t* levels) {
  settle_intra_quant(job->frame, mb, y * job->enc->params.mb_width + x, c);
  rebuild_intra_pixels(job, mb, x, y, c->packet_start, samples, levels);
}

// An inter macroblock's quantizer change. The stream carries one only on an inter macroblock
// with coded blocks, or with an empty pattern when it cannot be left to the next macroblock of
// the packet; the macroblock then keeps the quantizer in force. Only this macroblock is written.
void settle_inter_quant(const FrameState* f, Macroblock* mb, int32_t index, SliceCursor* c) {
  take_change(f, mb, index, c);
  if (mb->quant_change == 0) return;
  if (mb->cbp != 0) {
    mb->mode = QUOR_MODE_INTER_Q;
  } else if (index + 1 < c->packet_end) {
    const Macroblock* next = mb + 1;
    const int32_t diff = next->quant - c->quant;
    if (next->mode == QUOR_MODE_NOT_CODED || next->mode == QUOR_MODE_INTER4V || diff > 2 || diff < -2) {
      mb->mode = QUOR_MODE_INTER_Q;
    } else {
      mb->quant_change = 0;  // the next macroblock carries the whole change
    }
  } else {
    mb->quant_change = 0;  // the next packet header restarts the quantizer
  }
  c->quant = clamp_quant(int64_t(c->quant) + mb->quant_change);
}

// A skipped P-frame macroblock makes every B-frame stored before it (and so predicted from it)
// copy the past reference there. The skip is taken when the distortion this induces in the
// stored B-frames, beyond what coding them at their quantizer would leave anyway, costs fewer
// bits than the skip saves: the zero-vector macroblock header in this frame and the B-frame
// macroblocks that follow it uncoded. Costs in bits as in the rate-distortion decisions, where
// a squared error of quant^2 weighs one bit. The first two macroblocks of a later video packet
// are never skipped, nor, in a packed stream, the first four of the frame.
bool skip_allowed_by_bframes(const Encoder* enc, const FrameState* f, int32_t x, int32_t y,
                             int32_t index, int32_t packet_start) {
  const BFrameStore& store = enc->bframes;
  if (store.next >= store.stored) return true;
  if (packet_start > 1 && (index == packet_start || index == packet_start + 1)) return false;
  // Packed B-frames need a few macroblocks they can code to stay longer than a placeholder.
  if ((enc->params.global_flags & QUOR_GLOBAL_PACKED) && index < 4) return false;
  const int ew = enc->params.edged_width, cw = ew / 2;
  const ptrdiff_t o = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
  const ptrdiff_t co = 8 * (static_cast<ptrdiff_t>(y) * cw + x);
  // Squared error per macroblock that coding at the B-frames' quantizer leaves, in quant^2.
  // Measured: 96 against 24, 48 and no limit on the shared sequences, the best worst case.
  constexpr int64_t kCodedError = 96;
  const int64_t saved_bits = 5 + (store.stored - store.next);
  int64_t induced = 0;  // in bits
  for (int32_t i = store.next; i < store.stored; ++i) {
    const Image& b = store.slots[i]->image;
    const int64_t q = std::max<int32_t>(1, store.slots[i]->reported_quant);
    uint64_t sse = 0;
    for (int k = 0; k < 4; ++k) {
      const ptrdiff_t ko = o + 8 * (k & 1) + 8 * static_cast<ptrdiff_t>(k >> 1) * ew;
      sse += sse8_8bit(f->image.y + ko, b.y + ko, ew);
    }
    sse += sse8_8bit(f->image.u + co, b.u + co, cw) + sse8_8bit(f->image.v + co, b.v + co, cw);
    const int64_t excess = static_cast<int64_t>(sse) - kCodedError * q * q;
    if (excess > 0) induced += excess / (q * q);
    if (induced > saved_bits) return false;
  }
  return true;
}

// Removes the chroma residual of a greyscale frame, whose stream carries none: the
// reconstruction then holds what the decoder gets.
void drop_chroma_residual(const FrameState* f, int16_t* samples) {
  if (f->vop_flags & QUOR_VOP_LUMA_ONLY) std::memset(samples + 4 * 64, 0, 2 * 64 * sizeof(int16_t));
}

// Data partitioning of the frame's packets (the sequence header leaves it out with interlacing).
bool partitioned(const SliceJob* job) {
  return (job->enc->params.global_flags & QUOR_GLOBAL_DATA_PARTITIONED) &&
         !(job->frame->vol_flags & QUOR_VOL_INTERLACED) && job->frame->coding_type != VOP_TYPE_B;
}
bool reversible(const SliceJob* job) {
  return partitioned(job) && (job->enc->params.global_flags & QUOR_GLOBAL_REVERSIBLE_VLC);
}

// Packets by bits as well as by slices (not in interlaced frames; B-frames keep slices).
bool packets_by_bits(const SliceJob* job) {
  return job->enc->packet_bits > 0 && !(job->frame->vol_flags & QUOR_VOL_INTERLACED) &&
         job->frame->coding_type != VOP_TYPE_B;
}

// True when the packet has reached its bits, so that a new one starts at index (the cursor
// takes it).
bool bits_start_packet(SliceJob* job, int32_t index, SliceCursor* c) {
  if (!packets_by_bits(job) || index <= c->packet_start ||
      job->packet_bits_so_far < uint64_t(job->enc->packet_bits))
    return false;
  c->packet_start = index;
  c->quant = quant_before(job->frame, index);
  job->packet_bits_so_far = 0;
  return true;
}

// The vector differences against the predictors of the packets as written: the search took
// them with the slices' bounds only.
void recompute_vector_diffs(SliceJob* job) {
  const FrameState* f = job->frame;
  const int32_t w = job->enc->params.mb_width, H = job->enc->params.mb_height, S = job->enc->slice_count;
  const bool qpel = (f->vol_flags & QUOR_VOL_QUARTER_SAMPLE) != 0;
  int32_t bound = job->first_row * w;
  for (int32_t y = job->first_row; y < job->end_row; ++y) {
    bound = std::max(bound, slice_start_of_row(y, S, H) * w);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t index = y * w + x;
      if (job->enc->draft_lengths[index].starts_packet) bound = index;
      Macroblock* mb = &f->macroblocks[index];
      const int n = MBVectorCount(f, mb);
      for (int k = 0; k < n && mb->mode != QUOR_MODE_NOT_CODED; ++k) {
        const Vector pred = qpel ? get_qpmv2(f->macroblocks, w, bound, x, y, k) : get_pmv2(f->macroblocks, w, bound, x, y, k);
        const Vector v = qpel ? mb->qvectors[k] : mb->vectors[k];
        mb->vector_diffs[k] = Vector{v.x - pred.x, v.y - pred.y};
      }
    }
  }
}

// A partitioned macroblock into the draft: partition A (without vectors), B, then the texture.
void draft_partitioned_mb(SliceJob* job, Macroblock* mb, int16_t* levels, int32_t index) {
  const FrameState* f = job->frame;
  Bitstream* draft = &job->draft_bs;
  DraftLengths& n = job->enc->draft_lengths[index];
  const uint64_t a = BitstreamWritePos(draft);
  if (mb->mode == QUOR_MODE_NOT_CODED) {
    BitstreamPutBit(draft, 1);
    n = DraftLengths{1, 0, 0};
    return;
  }
  MBCodingPartitionA(f, mb, levels, draft);
  const uint64_t b = BitstreamWritePos(draft);
  MBCodingPartitionB(f, mb, levels, draft);
  const uint64_t c = BitstreamWritePos(draft);
  MBCodingTexture(f, mb, levels, reversible(job), draft, job->stats);
  n = DraftLengths{uint32_t(b - a), uint32_t(BitstreamWritePos(draft) - c), uint32_t(c - b)};
}

// The partitions of macroblocks [from, to) from the draft, where macroblock from starts at bit
// offset; the vectors go after partition A's pieces in P- and S-frames. Returns the offset of to.
uint64_t write_partitions(SliceJob* job, Bitstream* draft, uint64_t offset, int32_t from, int32_t to) {
  const FrameState* f = job->frame;
  const DraftLengths* n = job->enc->draft_lengths;
  uint64_t at = offset;
  for (int32_t i = from; i < to; ++i) {
    BitstreamSeekBit(draft, at);
    BitstreamCopyBits(draft, job->bs, n[i].header);
    if (f->coding_type != VOP_TYPE_I && n[i].header > 1 && MBVectorCount(f, &f->macroblocks[i]) > 0)
      MBCodingVectors(f, &f->macroblocks[i], job->bs, job->stats);
    at += n[i].header + n[i].part_b + n[i].blocks;
  }
  put_partition_marker(job->bs, f->coding_type);
  at = offset;
  for (int32_t i = from; i < to; ++i) {
    BitstreamSeekBit(draft, at + n[i].header);
    BitstreamCopyBits(draft, job->bs, n[i].part_b);
    at += n[i].header + n[i].part_b + n[i].blocks;
  }
  at = offset;
  for (int32_t i = from; i < to; ++i) {
    BitstreamSeekBit(draft, at + n[i].header + n[i].part_b);
    BitstreamCopyBits(draft, job->bs, n[i].blocks);
    at += n[i].header + n[i].part_b + n[i].blocks;
  }
  return at;
}

// The job's packets from its draft: each packet's partitions, then the next header.
void write_partitioned_packets(SliceJob* job) {
  if (job->draft_bs.overflow) {
    job->bs->overflow = true;
    return;
  }
  const int32_t w = job->enc->params.mb_width, H = job->enc->params.mb_height, S = job->enc->slice_count;
  Bitstream draft;
  BitstreamInit(&draft, job->draft, BitstreamLength(&job->draft_bs));
  open_first_packet(job);
  if (packets_by_bits(job) && job->frame->coding_type != VOP_TYPE_I) recompute_vector_diffs(job);
  int32_t from = job->first_row * w;
  uint64_t offset = 0;
  for (int32_t index = from + 1; index < job->end_row * w; ++index) {
    const int32_t y = index / w;
    const bool slice_start = index % w == 0 && slice_start_of_row(y, S, H) == y;
    if (!slice_start && !job->enc->draft_lengths[index].starts_packet) continue;
    offset = write_partitions(job, &draft, offset, from, index);
    BitstreamPadAlways(job->bs);
    start_packet(job, index);
    from = index;
  }
  write_partitions(job, &draft, offset, from, job->end_row * w);
  BitstreamPadAlways(job->bs);
}

}  // namespace

void SliceCodeI(SliceJob* job) {
  const CodecParams& p = job->enc->params;
  FrameState* f = job->frame;
  alignas(64) int16_t samples[6 * 64];
  alignas(64) int16_t levels[6 * 64];
  if (partitioned(job)) {
    BitstreamInitWriter(&job->draft_bs, job->draft, job->draft_size);
    SliceCursor cursor{-1, -1, 0};
    for (int32_t y = job->first_row; y < job->end_row; ++y) {
      if (enter_row(job, y, &cursor)) job->packet_bits_so_far = 0;
      for (int32_t x = 0; x < p.mb_width; ++x) {
        const int32_t index = y * p.mb_width + x;
        Macroblock* mb = &f->macroblocks[index];
        const bool new_packet = bits_start_packet(job, index, &cursor);
        rebuild_intra_mb(job, mb, x, y, &cursor, samples, levels);
        draft_partitioned_mb(job, mb, levels, index);
        DraftLengths& n = job->enc->draft_lengths[index];
        n.starts_packet = new_packet;
        job->packet_bits_so_far += n.header + n.part_b + n.blocks;
      }
    }
    write_partitioned_packets(job);
    return;
  }
  SliceCursor cursor = open_first_packet(job);
  job->packet_bits_so_far = 0;
  for (int32_t y = job->first_row; y < job->end_row; ++y) {
    const int32_t before = cursor.packet_start;
    packet_for_row(job, y, &cursor);
    if (cursor.packet_start != before) job->packet_bits_so_far = 0;
    for (int32_t x = 0; x < p.mb_width; ++x) {
      const int32_t index = y * p.mb_width + x;
      Macroblock* mb = &f->macroblocks[index];
      if (bits_start_packet(job, index, &cursor)) {
        BitstreamPadAlways(job->bs);
        start_packet(job, index);
      }
      const uint64_t at = BitstreamWritePos(job->bs);
      rebuild_intra_mb(job, mb, x, y, &cursor, samples, levels);
      MBCoding(f, mb, levels, job->bs, job->stats);
      job->packet_bits_so_far += BitstreamWritePos(job->bs) - at;
    }
  }
  BitstreamPadAlways(job->bs);
}

namespace {

// Compensation, transform and reconstruction of an inter macroblock.
void rebuild_inter_pixels(SliceJob* job, Macroblock* mb, int32_t x, int32_t y, int16_t* samples, int16_t* levels) {
  Encoder* enc = job->enc;
  const CodecParams& p = enc->params;
  FrameState* f = job->frame;
  const bool qpel = f->vol_flags & QUOR_VOL_QUARTER_SAMPLE;
  MBMotionCompensation(mb, x, y, &enc->reference->image, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                       &enc->gmc_image, &f->image, samples, p.width, p.height, p.edged_width, qpel ? 1 : 0,
                       f->rounding_type, job->scratch);
  mb->field_prediction = 0;
  if (mb->cbp != 0) {
    drop_chroma_residual(f, samples);
    mb->cbp = MBTransQuantInter(&job->params, f, mb, x, y, samples, levels) & 0xff;
  }
}

// A rebuilt inter macroblock's quantizer change and the skip decision, which its rebuild does not
// read: they need the quantizer in force, known only in coding order. With one slice on several
// threads every macroblock is rebuilt before these run, so they may read this macroblock, those
// before it and of the next only what its rebuild leaves alone (mode, quantizer), as here.
void settle_inter_mb(SliceJob* job, Macroblock* mb, int32_t x, int32_t y, SliceCursor* c) {
  Encoder* enc = job->enc;
  const CodecParams& p = enc->params;
  FrameState* f = job->frame;
  const bool qpel = f->vol_flags & QUOR_VOL_QUARTER_SAMPLE;
  const int32_t index = y * p.mb_width + x;
  settle_inter_quant(f, mb, index, c);

  const bool moved = mb->vectors[0].x || mb->vectors[0].y || mb->vectors[1].x || mb->vectors[1].y ||
                     mb->vectors[2].x || mb->vectors[2].y || mb->vectors[3].x || mb->vectors[3].y;
  if (mb->cbp != 0 || moved) {
    job->stats->inter_mbs++;
  } else {
    job->stats->skipped_mbs++;
  }

  bool zero_vector;
  if (f->coding_type == VOP_TYPE_S) {
    zero_vector = mb->mcsel == 1;
  } else if (qpel) {
    zero_vector = mb->qvectors[0].x == 0 && mb->qvectors[0].y == 0;
  } else {
    zero_vector = mb->vectors[0].x == 0 && mb->vectors[0].y == 0;
  }
  if ((mb->cbp == 0 && mb->mode == QUOR_MODE_INTER && zero_vector) || mb->mode == QUOR_MODE_NOT_CODED) {
    if (f->coding_type == VOP_TYPE_S || skip_allowed_by_bframes(enc, f, x, y, index, c->packet_start)) {
      mb->mode = QUOR_MODE_NOT_CODED;
      return;
    }
    // The stored B-frames would copy this macroblock from the past reference: a zero vector
    // is coded instead, so that they predict it.
    mb->mode = QUOR_MODE_INTER;
    mb->cbp = 0;
    const Vector pred = qpel ? get_qpmv2(f->macroblocks, p.mb_width, c->packet_start, x, y, 0)
                             : get_pmv2(f->macroblocks, p.mb_width, c->packet_start, x, y, 0);
    for (int i = 0; i < 4; ++i) mb->vectors[i] = mb->qvectors[i] = Vector{0, 0};
    mb->vector_diffs[0] = Vector{-pred.x, -pred.y};
  }
}

void rebuild_inter_mb(SliceJob* job, Macroblock* mb, int32_t x, int32_t y, SliceCursor* c, int16_t* samples,
                      int16_t* levels) {
  rebuild_inter_pixels(job, mb, x, y, samples, levels);
  settle_inter_mb(job, mb, x, y, c);
}

// Marks a packet start by bits in the draft and adds the macroblock's bits (its vectors
// estimated: the frame's vector range is settled after the search) to the packet's.
void count_packet_bits(SliceJob* job, const Macroblock* mb, int32_t index, bool new_packet) {
  DraftLengths& n = job->enc->draft_lengths[index];
  n.starts_packet = new_packet;
  if (!packets_by_bits(job)) return;
  const FrameState* f = job->frame;
  uint64_t bits = n.header + n.part_b + n.blocks;
  const int vectors = mb->mode == QUOR_MODE_NOT_CODED ? 0 : MBVectorCount(f, mb);
  for (int k = 0; k < vectors; ++k)
    bits += uint64_t(CodeVector_CalcBits(mb->vector_diffs[k].x, f->fcode) + CodeVector_CalcBits(mb->vector_diffs[k].y, f->fcode));
  job->packet_bits_so_far += bits;
}

// P- or S-frame row y up to its bits, which go to the job's draft but for the vectors.
void rebuild_row_p(SliceJob* job, int32_t y, SliceCursor* c) {
  const int32_t w = job->enc->params.mb_width;
  FrameState* f = job->frame;
  Bitstream* draft = &job->draft_bs;
  alignas(64) int16_t samples[6 * 64];
  alignas(64) int16_t levels[6 * 64];
  if (enter_row(job, y, c)) job->packet_bits_so_far = 0;
  for (int32_t x = 0; x < w; ++x) {
    const int32_t index = y * w + x;
    Macroblock* mb = &f->macroblocks[index];
    const bool new_packet = bits_start_packet(job, index, c);
    if (mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q) {
      rebuild_intra_mb(job, mb, x, y, c, samples, levels);
      job->stats->intra_mbs++;
    } else {
      rebuild_inter_mb(job, mb, x, y, c, samples, levels);
    }
    if (partitioned(job)) {
      draft_partitioned_mb(job, mb, levels, index);
      count_packet_bits(job, mb, index, new_packet);
      continue;
    }
    const uint64_t start = BitstreamWritePos(draft);
    if (mb->mode == QUOR_MODE_NOT_CODED) {
      BitstreamPutBit(draft, 1);
    } else {
      MBCodingHeader(f, mb, levels, draft);
    }
    const uint64_t middle = BitstreamWritePos(draft);
    if (mb->mode != QUOR_MODE_NOT_CODED) MBCodingBlocks(f, mb, levels, draft, job->stats);
    job->enc->draft_lengths[index] = DraftLengths{uint32_t(middle - start), uint32_t(BitstreamWritePos(draft) - middle)};
    count_packet_bits(job, mb, index, new_packet);
  }
}

// The half-sample planes of the reference built band by band just ahead of the rows the search
// reaches, so that the search and the reconstruction find them in cache.
class PlaneBands {
 public:
  PlaneBands(const Encoder* enc, const Image* reference, int rounding)
      : p_(enc->params), enc_(enc), reference_(reference), rounding_(rounding),
        six_tap_((enc->run.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0),
        rows_(image_interpolate_rows(uint32_t(p_.edged_height))) {}

  // Every band that the search of macroblock row y (vectors within fcode) can read.
  void reach(int32_t y, int32_t fcode) {
    // Band b holds rows -32 + 8b to -25 + 8b. A candidate of row y ends above row 16 (y + 1) plus
    // the longest vector, under 8 << fcode rows (the quarter-sample averages read one more row).
    const int32_t bottom = 16 * (y + 1) + (8 << fcode) + 8;
    build(std::min(rows_, (bottom + 32) / 8 + 1));
  }
  void finish() { build(rows_); }

 private:
  void build(int32_t end) {
    // The diagonal six-tap plane filters the horizontal plane over the next band as well.
    const int32_t end0 = std::min(rows_, end + 1);
    band(0, end0);
    band(1, end0 == rows_ ? rows_ : end);
  }
  void band(int pass, int32_t end) {
    if (end <= done_[pass]) return;
    const Encoder* e = enc_;
    image_interpolate_band(reference_->y, e->inter_h.y, e->inter_v.y, e->inter_hv.y, uint32_t(p_.edged_width),
                           uint32_t(p_.edged_height), six_tap_, rounding_, done_[pass], end, pass);
    done_[pass] = end;
  }

  const CodecParams& p_;
  const Encoder* enc_;
  const Image* reference_;
  int rounding_, six_tap_;
  int32_t rows_;
  int32_t done_[2] = {0, 0};
};

// The search of row y reads the rows above it as the search left them (vectors, costs, modes),
// so row y - 1 is rebuilt only after it. A job's last row waits for SliceCodeP: the next job's
// search reads it, possibly at the same time.
void search_and_rebuild_rows(SliceJob* job, const FrameState* reference, MotionRows* rows, PlaneBands* bands) {
  Encoder* enc = job->enc;
  job->rebuilt = SliceCursor{-1, -1, 0};
  for (int32_t y = job->first_row; y < job->end_row; ++y) {
    if (bands) bands->reach(y, job->frame->fcode);
    rows->first_row = y;
    rows->end_row = y + 1;
    MotionEstimationRows(&job->params, job->frame, reference, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                         &enc->gmc_image, enc->slice_count, rows);
    if (y > job->first_row) rebuild_row_p(job, y - 1, &job->rebuilt);
  }
  if (bands) bands->finish();
}

// The rest of a job's rows after search_and_rebuild: its last row rebuilt, then the draft with
// the vectors and packet headers.
void SliceCodeP(SliceJob* job) {
  if (job->end_row > job->first_row) rebuild_row_p(job, job->end_row - 1, &job->rebuilt);
  if (partitioned(job)) {
    write_partitioned_packets(job);
    return;
  }
  const size_t length = BitstreamLength(&job->draft_bs);
  if (job->draft_bs.overflow) {
    job->bs->overflow = true;
    return;
  }
  Bitstream draft;
  BitstreamInit(&draft, job->draft, length);
  const int32_t w = job->enc->params.mb_width;
  FrameState* f = job->frame;
  SliceCursor cursor = open_first_packet(job);
  if (packets_by_bits(job)) recompute_vector_diffs(job);
  uint64_t pending = 0;  // draft bits to copy before what comes next
  for (int32_t y = job->first_row; y < job->end_row; ++y) {
    BitstreamCopyBits(&draft, job->bs, pending);
    pending = 0;
    packet_for_row(job, y, &cursor);
    for (int32_t index = y * w; index < (y + 1) * w; ++index) {
      const DraftLengths& n = job->enc->draft_lengths[index];
      const Macroblock* mb = &f->macroblocks[index];
      if (n.starts_packet) {
        BitstreamCopyBits(&draft, job->bs, pending);
        pending = 0;
        BitstreamPadAlways(job->bs);
        start_packet(job, index);
      }
      pending += n.header;
      if (MBVectorCount(f, mb) > 0) {
        BitstreamCopyBits(&draft, job->bs, pending);
        pending = 0;
        MBCodingVectors(f, mb, job->bs, job->stats);
      }
      pending += n.blocks;
    }
  }
  BitstreamCopyBits(&draft, job->bs, pending);
  BitstreamPadAlways(job->bs);
}

// One slice as a wavefront on the pool (Encoder::wave_rows): the rebuild of row y - 1 follows
// the search of row y on the same task, two macroblocks behind it, and each macroblock's
// rebuild waits until the row above is rebuilt two macroblocks further, past the neighbours
// its prediction reads. The search of a row reads the row above as its search left it, which
// holds since a macroblock of that row is rebuilt only once this row's search is past its
// right neighbour. What needs the quantizer in force (its changes, the modes they select, the
// skip decisions) is settled in coding order by write_wave_rows.

// The slot of the thread running the task, set up for the frame by prepare_wave_slots.
SliceJob* wave_slot(Encoder* enc) { return &enc->wave_slots[ThreadPool::thread_index()]; }

void prepare_wave_slots(Encoder* enc, FrameState* frame) {
  const CodecParams& p = enc->params;
  for (int32_t i = 0; i < enc->wave_slot_count; ++i) {
    SliceJob& slot = enc->wave_slots[i];
    slot.frame = frame;
    slot.params = p;
    *slot.matrices = *p.quant_matrices;
    slot.params.quant_matrices = slot.matrices;
    slot.own_stats = FrameState{};
    slot.stats = &slot.own_stats;
  }
  for (int32_t y = 0; y < p.mb_height; ++y) {
    WaveRow& row = enc->wave_rows[y];
    row.searched.store(0, std::memory_order_relaxed);
    row.rebuilt.store(0, std::memory_order_relaxed);
  }
}

// A P- or S-frame coded as a wavefront: one job on the pool, no data partitioning (its
// partitions are drafted and written by the job loops, on one thread) and no packets by bits
// (where they start depends on every bit before, so the job loops place them).
bool wave_predicted(const Encoder* enc, const FrameState* frame) {
  if (!enc->wave_rows || enc->job_count != 1) return false;
  if (frame->vol_flags & QUOR_VOL_INTERLACED) return true;
  return !(enc->params.global_flags & QUOR_GLOBAL_DATA_PARTITIONED) && enc->packet_bits <= 0;
}

// The bits of row y's blocks in job 0's draft.
uint8_t* wave_row_draft(const Encoder* enc, int32_t y) {
  return enc->jobs[0].draft + size_t(y) * enc->params.mb_width * kMaxMacroblockBytes;
}

// Row y's compensation, transform, reconstruction and block bits, column by column as the
// search of the row below moves on (see RowsHook).
class RowRebuild {
 public:
  RowRebuild(SliceJob* slot, int32_t y)
      : slot_(slot), enc_(slot->enc), f_(slot->frame), y_(y), w_(enc_->params.mb_width), row_(enc_->wave_rows[y]),
        above_(y > 0 ? &enc_->wave_rows[y - 1].rebuilt : nullptr),
        packet_start_(slice_start_of_row(y, enc_->slice_count, enc_->params.mb_height) * w_) {
    BitstreamInitWriter(&row_.blocks, wave_row_draft(enc_, y), size_t(w_) * kMaxMacroblockBytes);
  }

  // Rebuilds the columns before end.
  void reach(int32_t end) {
    for (; next_ < end; ++next_) column(next_);
    row_.rebuilt.store(next_, std::memory_order_release);
  }

  // The search of the row below, at `searched` macroblocks, has read what column c of this row
  // holds as its search left it once it is past c + 1.
  static void after_search(void* context, int searched) {
    auto* r = static_cast<RowRebuild*>(context);
    r->reach(searched >= r->w_ ? r->w_ : searched - 1);
  }

 private:
  void column(int32_t x) {
    if (above_) ThreadPool::wait_until_reached(*above_, std::min(x + 2, w_));
    const int32_t index = y_ * w_ + x;
    Macroblock* mb = &f_->macroblocks[index];
    Bitstream* blocks = &row_.blocks;
    const uint64_t start = BitstreamWritePos(blocks);
    if (mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q) {
      rebuild_intra_pixels(slot_, mb, x, y_, packet_start_, samples_, levels_);
    } else {
      rebuild_inter_pixels(slot_, mb, x, y_, samples_, levels_);
    }
    // A macroblock the search left uncoded has no residual, and one that becomes uncoded has
    // none either, so the block bits do not depend on the skip decision.
    if (mb->mode != QUOR_MODE_NOT_CODED) {
      if (f_->vop_flags & QUOR_VOP_LUMA_ONLY) {
        // As the header writer does: a greyscale stream carries no chroma.
        mb->cbp &= ~3;
        levels_[4 * 64] = 0;
        levels_[5 * 64] = 0;
      }
      MBCodingBlocks(f_, mb, levels_, blocks, slot_->stats);
    }
    enc_->draft_lengths[index] = DraftLengths{0, uint32_t(BitstreamWritePos(blocks) - start)};
    // Published every column: the row below waits for it.
    row_.rebuilt.store(x + 1, std::memory_order_release);
  }

  SliceJob* slot_;
  Encoder* enc_;
  FrameState* f_;
  int32_t y_, w_;
  WaveRow& row_;
  const std::atomic<int32_t>* above_;
  int32_t packet_start_;
  int32_t next_ = 0;
  alignas(64) int16_t samples_[6 * 64];
  alignas(64) int16_t levels_[6 * 64];
};

// Task t of mb_height + 1: the search of row t with the rebuild of row t - 1 two macroblocks
// behind it (so that the pictures it reads are still in cache), then the rest of that row.
void search_and_rebuild_wave(Encoder* enc, FrameState* frame, const FrameState* reference, MotionRows* rows) {
  const CodecParams& p = enc->params;
  const int32_t H = p.mb_height;
  prepare_wave_slots(enc, frame);
  for (int32_t y = 0; y < H; ++y) {
    MotionRows& m = enc->wave_rows[y].motion;
    m = MotionRows{y, y + 1, nullptr, 0, 0, 0};
    m.above = y > 0 ? &enc->wave_rows[y - 1].searched : nullptr;
    m.searched = &enc->wave_rows[y].searched;
  }
  parallel_for(enc, H + 1, [&](int t) {
    SliceJob* slot = wave_slot(enc);
    if (t == H) {
      RowRebuild(slot, t - 1).reach(p.mb_width);
      return;
    }
    MotionRows* m = &enc->wave_rows[t].motion;
    m->scratch = slot->scratch;
    if (t > 0) {
      RowRebuild rebuild(slot, t - 1);
      m->hook = &RowRebuild::after_search;
      m->hook_context = &rebuild;
      MotionEstimationRows(&slot->params, frame, reference, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                           &enc->gmc_image, enc->slice_count, m);
      m->hook = nullptr;
      rebuild.reach(p.mb_width);
    } else {
      MotionEstimationRows(&slot->params, frame, reference, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                           &enc->gmc_image, enc->slice_count, m);
    }
  });
  for (int32_t y = 0; y < H; ++y) rows[y] = enc->wave_rows[y].motion;
  FrameState& stats = enc->jobs[0].own_stats;
  for (int32_t i = 0; i < enc->wave_slot_count; ++i) stats.texture_bits += enc->wave_slots[i].own_stats.texture_bits;
}

// The frame's bits in coding order after search_and_rebuild_wave: each macroblock's quantizer
// change, mode and skip decision, its header and vectors, then its blocks from its row's bits.
void write_wave_rows(SliceJob* job) {
  Encoder* enc = job->enc;
  const int32_t w = enc->params.mb_width;
  FrameState* f = job->frame;
  alignas(64) int16_t levels[6 * 64] = {};  // the header writer's greyscale clearing only
  SliceCursor cursor = open_first_packet(job);
  for (int32_t y = job->first_row; y < job->end_row; ++y) {
    packet_for_row(job, y, &cursor);
    WaveRow& row = enc->wave_rows[y];
    const size_t length = BitstreamLength(&row.blocks);
    if (row.blocks.overflow) {
      job->bs->overflow = true;
      return;
    }
    Bitstream blocks;
    BitstreamInit(&blocks, wave_row_draft(enc, y), length);
    for (int32_t x = 0; x < w; ++x) {
      const int32_t index = y * w + x;
      Macroblock* mb = &f->macroblocks[index];
      if (mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q) {
        settle_intra_quant(f, mb, index, &cursor);
        job->stats->intra_mbs++;
      } else {
        settle_inter_mb(job, mb, x, y, &cursor);
      }
      if (mb->mode == QUOR_MODE_NOT_CODED) {
        BitstreamPutBit(job->bs, 1);
      } else {
        MBCodingHeader(f, mb, levels, job->bs);
      }
      if (MBVectorCount(f, mb) > 0) MBCodingVectors(f, mb, job->bs, job->stats);
      BitstreamCopyBits(&blocks, job->bs, enc->draft_lengths[index].blocks);
    }
  }
  BitstreamPadAlways(job->bs);
}

// Ends a B-frame packet before the next header. A job writing its own region cannot stuff the
// packet its first macroblocks continue (the join appends them to the previous job's bits):
// it notes where they end and starts its first header on the next byte instead.
void end_bframe_packet(SliceJob* job) {
  if (job->bs != &job->own_bs || job->lead_bits != kAllLead) {
    BitstreamPadAlways(job->bs);
    return;
  }
  job->lead_bits = BitstreamWritePos(job->bs);
  BitstreamPutBits(job->bs, 0, int(-job->lead_bits & 7));
}

}  // namespace

namespace {

// The quantizer change toward the planned one of a B-frame macroblock coded with its own vectors
// and a residual: -2, 0 or 2, none that the decoder's clipping would change.
int32_t bframe_quant_step(const SliceJob* job, const Macroblock* mb, int32_t index, int32_t in_force) {
  const FrameState* f = job->frame;
  if (!f->bquant_plan || mb->cbp == 0) return 0;
  if (mb->mode != QUOR_MODE_FORWARD && mb->mode != QUOR_MODE_BACKWARD && mb->mode != QUOR_MODE_INTERPOLATE) return 0;
  const int32_t want = job->enc->quant_change_buffer[index] - in_force;
  const int32_t step = want >= 2 ? 2 : want <= -2 ? -2 : 0;
  return clamp_quant(in_force + step) == in_force + step ? step : 0;
}

// A B-frame macroblock up to its bits in bs (none when it is not transmitted); *quant is the
// quantizer in force before it, and after it on return.
// The first *spelled skippable direct macroblocks up to the frame's spelled_skips are coded in full.
void code_bframe_mb(SliceJob* job, Macroblock* mb, int32_t x, int32_t y, Bitstream* bs, int32_t* spelled,
                    int32_t* quant) {
  Encoder* enc = job->enc;
  const CodecParams& p = job->params;
  FrameState* f = job->frame;
  const FrameState* past = enc->reference;
  const FrameState* future = enc->current;
  const BFrameStore& store = enc->bframes;
  const bool keep_picture = p.rebuild_bframes;
  const int qpel = (enc->run.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  const int ew = p.edged_width, cs = ew / 2;
  alignas(64) int16_t samples[6 * 64];
  alignas(64) int16_t levels[6 * 64];
  const int32_t in_force = *quant;
  mb->quant_change = bframe_quant_step(job, mb, y * p.mb_width + x, in_force);
  mb->quant = in_force + mb->quant_change;
  *quant = mb->quant;
  if (mb->mode == QUOR_MODE_NOT_CODED) {
    // Nothing is transmitted; the decoder copies the past reference.
    if (keep_picture) {
      const ptrdiff_t luma = 16 * (static_cast<ptrdiff_t>(y) * ew + x);
      const ptrdiff_t chroma = 8 * (static_cast<ptrdiff_t>(y) * cs + x);
      for (int i = 0; i < 4; ++i) {
        const ptrdiff_t q = 8 * (static_cast<ptrdiff_t>(i >> 1) * ew + (i & 1));
        transfer8x8_copy(f->image.y + luma + q, past->image.y + luma + q, ew);
      }
      transfer8x8_copy(f->image.u + chroma, past->image.u + chroma, cs);
      transfer8x8_copy(f->image.v + chroma, past->image.v + chroma, cs);
    }
    return;
  }
  mb->field_prediction = 0;
  // Only a macroblock the search left with residual is transformed: a skipped one is
  // rebuilt from its prediction alone, as the decoder does.
  if (mb->cbp != 0 || keep_picture) {
    MBMotionCompensationBVOP(&p, qpel, mb, x, y, &f->image, &past->image, &store.past_h, &store.past_v,
                             &store.past_hv, &future->image, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                             samples, job->scratch);
    if (mb->cbp != 0) {
      drop_chroma_residual(f, samples);
      alignas(64) int16_t prediction_error[6 * 64];
      if (mb->quant_change) std::memcpy(prediction_error, samples, sizeof samples);
      mb->cbp = MBTransQuantInterBVOP(&p, f, mb, x, y, samples, levels) & 0xff;
      if (mb->quant_change && mb->cbp == 0) {
        // Nothing left to carry the change: the macroblock keeps the quantizer in force.
        mb->quant_change = 0;
        mb->quant = *quant = in_force;
        std::memcpy(samples, prediction_error, sizeof samples);
        mb->cbp = MBTransQuantInterBVOP(&p, f, mb, x, y, samples, levels) & 0xff;
      }
    }
  }
  if (mb->mode == QUOR_MODE_DIRECT_16) mb->mode = QUOR_MODE_DIRECT;
  if ((mb->mode == QUOR_MODE_DIRECT || mb->mode == QUOR_MODE_DIRECT_SKIPPED) && mb->cbp == 0 &&
      mb->vector_diffs[3].x == 0 && mb->vector_diffs[3].y == 0)
    mb->mode = *spelled < f->spelled_skips ? (++*spelled, QUOR_MODE_DIRECT) : QUOR_MODE_DIRECT_SKIPPED;
  MBCodingBVOP(f, mb, levels, f->fcode, f->bcode, bs, job->stats);
}

}  // namespace

void SliceCodeB(SliceJob* job) {
  Encoder* enc = job->enc;
  const CodecParams& p = job->params;
  FrameState* f = job->frame;
  // A packet header can only precede a transmitted macroblock (the decoder looks for one only
  // there) and in B-frames never the first of a row: each slice's packet starts at its first
  // transmitted macroblock after the first column, where the search reset its predictors.
  // The macroblocks of a slice before that point still belong to the packet before it, so a
  // job that starts a slice may begin with bits of the previous job's last packet.
  job->lead_bits = kAllLead;
  int32_t packet_start = 0;
  int32_t spelled = 0;
  // A frame whose quantizer changes is coded by one job (the quantizer runs through it); in any
  // other every macroblock keeps the frame's.
  int32_t quant = f->vop_quant;
  for (int32_t y = job->first_row; y < job->end_row; ++y) {
    const int32_t m = slice_start_of_row(y, enc->slice_count, p.mb_height) * p.mb_width;
    for (int32_t x = 0; x < p.mb_width; ++x) {
      const int32_t index = y * p.mb_width + x;
      Macroblock* mb = &f->macroblocks[index];
      if (mb->mode != QUOR_MODE_NOT_CODED && x > 0 && packet_start < m) {
        end_bframe_packet(job);
        start_packet(job, index);
        packet_start = m;
      }
      code_bframe_mb(job, mb, x, y, job->bs, &spelled, &quant);
    }
  }
  // The frame's last packet is stuffed after the join.
}

namespace {

// One slice on the pool: a B-frame's macroblocks depend on no other of the frame and one slice
// has no packet header after the frame's, so the rows are coded side by side, each into its
// own bits, which then follow each other.
bool code_bframe_rows_wave(Encoder* enc, FrameState* frame, Bitstream* bs) {
  const CodecParams& p = enc->params;
  const int32_t H = p.mb_height, w = p.mb_width;
  prepare_wave_slots(enc, frame);
  parallel_for(enc, H, [&](int y) {
    SliceJob* slot = wave_slot(enc);
    Bitstream* row = &enc->wave_rows[y].blocks;
    BitstreamInitWriter(row, wave_row_draft(enc, y), size_t(w) * kMaxMacroblockBytes);
    int32_t spelled = 0;  // none: frames that spell skips are coded in order
    int32_t quant = frame->vop_quant;  // no plan: every row at the frame's quantizer
    for (int32_t x = 0; x < w; ++x)
      code_bframe_mb(slot, &frame->macroblocks[y * w + x], x, y, row, &spelled, &quant);
  });
  for (int32_t y = 0; y < H; ++y) {
    Bitstream* row = &enc->wave_rows[y].blocks;
    const uint64_t bits = BitstreamWritePos(row);
    const size_t length = BitstreamLength(row);
    if (row->overflow) return false;
    Bitstream from;
    BitstreamInit(&from, wave_row_draft(enc, y), length);
    BitstreamCopyBits(&from, bs, bits);
  }
  for (int32_t i = 0; i < enc->wave_slot_count; ++i) {
    const FrameState& s = enc->wave_slots[i].own_stats;
    frame->texture_bits += s.texture_bits;
    frame->intra_mbs += s.intra_mbs;
    frame->inter_mbs += s.inter_mbs;
    frame->skipped_mbs += s.skipped_mbs;
    frame->vector_bits += s.vector_bits;
  }
  return !bs->overflow;
}

}  // namespace

// Appends n bytes to a byte-aligned writer; false when they do not fit.
static bool append_bytes(Bitstream* bs, const uint8_t* data, size_t n) {
  const size_t have = BitstreamLength(bs);
  if (bs->overflow || size_t(bs->wend - bs->wstart) - have < n) {
    bs->overflow = true;
    return false;
  }
  std::memcpy(bs->wstart + have, data, n);
  bs->wptr = bs->wstart + have + n;
  bs->acc = 0;
  bs->acc_bits = 0;
  return true;
}

namespace {

// Frame, rows and parameters of every job for one pass over the frame; returns the job count.
int32_t assign_jobs(Encoder* enc, FrameState* frame) {
  const CodecParams& p = enc->params;
  const int32_t count = enc->job_count;
  int32_t rows[kMaxJobs + 1];
  compute_job_rows(enc->slice_count, p.mb_height, count, rows);
  for (int32_t i = 0; i < count; ++i) {
    SliceJob& job = enc->jobs[i];
    job.frame = frame;
    job.params = p;
    *job.matrices = *p.quant_matrices;
    job.params.quant_matrices = job.matrices;
    job.first_row = rows[i];
    job.end_row = rows[i + 1];
  }
  return count;
}

// Each job touches only its own rows, scratch and counters, so the jobs may run side by side.
template <typename Work>
void run_jobs(Encoder* enc, int32_t count, Work work) {
  auto task = [](void* context, int i) { (*static_cast<Work*>(context))(i); };
  if (enc->pool) {
    enc->pool->run(count, task, &work);
  } else {
    for (int32_t i = 0; i < count; ++i) task(&work, i);
  }
}

}  // namespace

void interpolate_reference(Encoder* enc, const Image* reference, Image* h, Image* v, Image* hv, int rounding) {
  const CodecParams& p = enc->params;
  const int six_tap = (enc->run.vol_flags & QUOR_VOL_QUARTER_SAMPLE) ? 1 : 0;
  const int rows = image_interpolate_rows(uint32_t(p.edged_height));
  const int32_t bands = std::min<int32_t>(band_count(enc), rows);
  for (int pass = 0; pass < 2; ++pass)
    run_jobs(enc, bands, [&](int i) {
      image_interpolate_band(reference->y, h->y, v->y, hv->y, uint32_t(p.edged_width), uint32_t(p.edged_height), six_tap,
                             rounding, rows * i / bands, rows * (i + 1) / bands, pass);
    });
}

void search_and_rebuild(Encoder* enc, FrameState* frame, const FrameState* reference, bool build_planes) {
  const int32_t count = assign_jobs(enc, frame);
  MotionRows rows[kMaxJobs];
  for (int32_t i = 0; i < count; ++i) {
    SliceJob& job = enc->jobs[i];
    rows[i] = MotionRows{job.first_row, job.end_row, job.scratch, 0, 0, 0};
    job.own_stats = FrameState{};
    job.stats = &job.own_stats;
    BitstreamInitWriter(&job.draft_bs, job.draft, job.draft_size);
  }
  MotionEstimationStart(frame);
  if (wave_predicted(enc, frame)) {
    if (build_planes)
      interpolate_reference(enc, &reference->image, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                            frame->rounding_type);
    search_and_rebuild_wave(enc, frame, reference, rows);
    MotionEstimationFinish(frame, rows, enc->params.mb_height);
    return;
  }
  if (build_planes && count == 1) {
    PlaneBands bands(enc, &reference->image, frame->rounding_type);
    search_and_rebuild_rows(&enc->jobs[0], reference, &rows[0], &bands);
  } else {
    if (build_planes)
      interpolate_reference(enc, &reference->image, &enc->inter_h, &enc->inter_v, &enc->inter_hv,
                            frame->rounding_type);
    run_jobs(enc, count, [&](int i) { search_and_rebuild_rows(&enc->jobs[i], reference, &rows[i], nullptr); });
  }
  MotionEstimationFinish(frame, rows, count);
}

void search_bframe_motion(Encoder* enc, FrameState* frame, int32_t trb_complement, int32_t trd) {
  const int32_t count = assign_jobs(enc, frame);
  const FrameState* past = enc->reference;
  const FrameState* future = enc->current;
  const BFrameStore& store = enc->bframes;
  BMotionRows rows[kMaxJobs];
  for (int32_t i = 0; i < count; ++i) {
    const SliceJob& job = enc->jobs[i];
    rows[i] = BMotionRows{job.first_row, job.end_row, job.scratch, 0, 0};
  }
  const uint32_t vol_flags = uint32_t(enc->run.vol_flags);
  MotionEstimationBVOPStart(frame, future, vol_flags);
  if (enc->wave_rows && count == 1) {
    // One slice: the rows as a wavefront, each two macroblocks behind the row above.
    const int32_t H = enc->params.mb_height;
    prepare_wave_slots(enc, frame);
    for (int32_t y = 0; y < H; ++y) {
      BMotionRows& m = enc->wave_rows[y].bmotion;
      m = BMotionRows{y, y + 1, nullptr, 0, 0};
      m.above = y > 0 ? &enc->wave_rows[y - 1].searched : nullptr;
      m.searched = &enc->wave_rows[y].searched;
    }
    run_jobs(enc, H, [&](int y) {
      SliceJob* slot = wave_slot(enc);
      BMotionRows* m = &enc->wave_rows[y].bmotion;
      m->scratch = slot->scratch;
      MotionEstimationBVOPRows(&slot->params, vol_flags, frame, trb_complement, trd, &past->image, &store.past_h,
                               &store.past_v, &store.past_hv, future, &future->image, &enc->inter_h, &enc->inter_v,
                               &enc->inter_hv, enc->slice_count, m);
    });
    for (int32_t y = 0; y < H; ++y) rows[y] = enc->wave_rows[y].bmotion;
    MotionEstimationBVOPFinish(frame, rows, H);
    return;
  }
  run_jobs(enc, count, [&](int i) {
    MotionEstimationBVOPRows(&enc->jobs[i].params, vol_flags, frame, trb_complement, trd, &past->image,
                             &store.past_h, &store.past_v, &store.past_hv, future, &future->image, &enc->inter_h,
                             &enc->inter_v, &enc->inter_hv, enc->slice_count, &rows[i]);
  });
  MotionEstimationBVOPFinish(frame, rows, count);
}

namespace {

// Appends a job's output (jobs 1..J-1) to the frame's; false when it did not fit.
using AppendJob = bool (*)(Bitstream* bs, SliceJob* job);

// I-, P- and S-frames: every job's output ends byte aligned.
bool append_aligned(Bitstream* bs, SliceJob* job) {
  const size_t n = BitstreamLength(&job->own_bs);
  return !job->own_bs.overflow && append_bytes(bs, job->region, n);
}

// B-frames: the job's bits before its first header end the packet before it, whose stuffing
// follows them; then come the job's packets, from the byte after those bits.
bool append_bframe_job(Bitstream* bs, SliceJob* job) {
  const size_t n = BitstreamLength(&job->own_bs);
  if (job->own_bs.overflow) return false;
  const uint64_t total = BitstreamWritePos(&job->own_bs);
  const uint64_t lead = job->lead_bits == kAllLead ? total : job->lead_bits;
  Bitstream from;
  BitstreamInit(&from, job->region, n);
  BitstreamCopyBits(&from, bs, lead);
  if (lead < total) {
    BitstreamPadAlways(bs);
    BitstreamAlignRead(&from);
    BitstreamCopyBits(&from, bs, total - BitstreamPos(&from));
  }
  return !bs->overflow;
}

// Runs loop on the assigned jobs, each writing its own output, and joins them into bs.
bool write_jobs(Encoder* enc, FrameState* frame, Bitstream* bs, void (*loop)(SliceJob*), AppendJob append) {
  const int32_t count = enc->job_count;
  for (int32_t i = 0; i < count; ++i) {
    SliceJob& job = enc->jobs[i];
    if (i == 0) {
      job.bs = bs;
    } else {
      BitstreamInitWriter(&job.own_bs, job.region, job.region_size);
      job.bs = &job.own_bs;
    }
  }
  run_jobs(enc, count, [&](int i) { loop(&enc->jobs[i]); });

  // Join: job outputs follow each other; counters are summed.
  bool ok = !bs->overflow;
  for (int32_t i = 0; i < count; ++i) {
    SliceJob& job = enc->jobs[i];
    if (i > 0) ok = ok && append(bs, &job);
    frame->texture_bits += job.own_stats.texture_bits;
    frame->intra_mbs += job.own_stats.intra_mbs;
    frame->inter_mbs += job.own_stats.inter_mbs;
    frame->skipped_mbs += job.own_stats.skipped_mbs;
    frame->vector_bits += job.own_stats.vector_bits;
  }
  return ok;
}

// Splits the frame's slices over the jobs with their counters cleared, then writes them.
bool assign_and_write_jobs(Encoder* enc, FrameState* frame, Bitstream* bs, void (*loop)(SliceJob*),
                           AppendJob append) {
  const int32_t count = assign_jobs(enc, frame);
  for (int32_t i = 0; i < count; ++i) {
    enc->jobs[i].own_stats = FrameState{};
    enc->jobs[i].stats = &enc->jobs[i].own_stats;
  }
  return write_jobs(enc, frame, bs, loop, append);
}

}  // namespace

bool code_slices(Encoder* enc, FrameState* frame, Bitstream* bs, void (*loop)(SliceJob*)) {
  return assign_and_write_jobs(enc, frame, bs, loop, append_aligned);
}

bool write_predicted_slices(Encoder* enc, FrameState* frame, Bitstream* bs) {
  if (wave_predicted(enc, frame)) return write_jobs(enc, frame, bs, write_wave_rows, append_aligned);
  return write_jobs(enc, frame, bs, SliceCodeP, append_aligned);
}

bool code_bframe_slices(Encoder* enc, FrameState* frame, Bitstream* bs) {
  // Skips spelled out are counted in coding order.
  bool ok;
  if (frame->bquant_plan) {
    // The quantizer in force runs through the frame: one job codes it in order.
    const int32_t jobs = enc->job_count;
    enc->job_count = 1;
    ok = assign_and_write_jobs(enc, frame, bs, SliceCodeB, append_bframe_job);
    enc->job_count = jobs;
  } else {
    ok = enc->wave_rows && enc->job_count == 1 && enc->slice_count == 1 && frame->spelled_skips == 0
             ? code_bframe_rows_wave(enc, frame, bs)
             : assign_and_write_jobs(enc, frame, bs, SliceCodeB, append_bframe_job);
  }
  BitstreamPadAlways(bs);
  return ok && !bs->overflow;
}

}  // namespace quor
