// Decoder instance: stream state, the pictures it keeps, and the macroblock reconstruction that
// the frame loops call.
#pragma once
#include <cstdint>
#include <cstring>

#include "bitstream/bitstream.h"
#include "bitstream/headers.h"
#include "bitstream/mbcoding.h"
#include "dct/idct.h"
#include "mc/gmc.h"
#include "image/image.h"
#include "postproc/postprocessing.h"
#include "quor.h"
#include "records.h"

namespace quor {

struct QuantMatrices;

// What a B-VOP reads of the co-located macroblock of the newest reference, compact: the
// reference's own records are too far apart for the B-VOP loop's sequential reads.
struct ColocatedMb {
  Vector vectors[4];
  int8_t mode;
  int8_t field;  // an inter macroblock with field prediction
  int8_t top_field_ref, bottom_field_ref;
  int8_t one_vector;  // the four vectors are equal
};

struct Decoder {
  StreamHeaders hdr;  // stream parameters, size, build number, times
  QuantMatrices* qm;
  int32_t dimensions_fixed;
  // Size the pictures were made for; 0 while there are none.
  int32_t width, height;
  int32_t edged_width, edged_height;
  Image cur;      // being decoded
  Image refs[2];  // [0] newest reference, [1] the one before
  Image pp_copy;  // post-processing copy
  Image qtmp;     // quarter-sample scratch
  Image gmc_image;
  PostprocState postproc;  // tables and grain generator of this instance
  int32_t mb_width, mb_height;
  Macroblock* mbs;       // of cur
  Macroblock* last_mbs;  // of refs[0]
  ColocatedMb* colocated;  // of refs[0], made from last_mbs by the first B-VOP that needs it
  int32_t colocated_ready;
  int32_t previous_coding_type;
  int32_t frames;
  // refs[0] has gone to the caller (low-delay delivery): no later call delivers it again.
  int32_t ref_delivered;
  Vector p_fmv[2], p_bmv[2];  // B-VOP vector predictors, per field
  int32_t t_frame;             // ticks of one frame, learnt from the first B-VOP (field direct mode)
  int32_t edges_done[2];
  GmcParameters gmc;
  picture_planes* slice_target;
  int32_t thread_count;
  int32_t* quant_store;
  DpInfo* dp_info;  // one per macroblock
  uint8_t* mb_state;  // MbState of each macroblock of cur
  // Pictures of this VOL cannot be decoded (an unsupported tool): its VOPs are refused.
  int32_t unsupported;
  // The picture size the caller knows (given at creation, reported in a VOL record, or the first
  // one); no picture of another size is delivered until it has been reported.
  int32_t told_width, told_height;
  // A size change whose pictures are made at the next call (the held reference of the old size
  // was delivered in this one, possibly as the decoder's own planes).
  int32_t resize_pending;
  // The output record could not take the picture of this call.
  int32_t output_failed;
  // Concealed macroblocks of cur and of refs[0].
  int32_t cur_concealed, ref_concealed;
  // First macroblock of the latest concealment in cur: decoding resumes at a later packet.
  int32_t damaged_from;
  // VOP times (ticks) of cur and of refs[0].
  int64_t cur_time, ref_time;
  // The call's statistics record has the fields after its union.
  int32_t more_stats;

  // The caller's QUOR_IDCT_* choice, and the transform of the VOP being decoded.
  int32_t idct_request;
  IdctKind idct_kind;

  // Per VOP.
  VopInfo vop;
  int32_t interlacing;
  int32_t alt_scan;
};

// Vectors that the B-VOP loop makes and its prediction reads at once go through memory as
// single 8-byte stores and loads: a load that spans two smaller stores (or a wide load over
// several vectors) waits for them to drain instead of taking their values.
inline void set_vector(Vector* d, int32_t x, int32_t y) {
  const uint64_t u = uint64_t(uint32_t(x)) | uint64_t(uint32_t(y)) << 32;
  std::memcpy(static_cast<void*>(d), &u, sizeof u);
}
inline Vector load_vector(const Vector* s) {
  uint64_t u;
  std::memcpy(&u, static_cast<const void*>(s), sizeof u);
  asm("" : "+r"(u));  // one general register: not merged with its neighbour into a wide load
  return Vector{int32_t(uint32_t(u)), int32_t(uint32_t(u >> 32))};
}

// The inverse DCT for the stream as its headers stand (see QUOR_IDCT_AUTO).
IdctKind decoder_idct_kind(int32_t request, const StreamHeaders& hdr);

// Reconstruction of one macroblock; each returns 0, or -1 when its data is damaged (the
// caller then conceals the rest of the picture).
// dc_levels: the intra DC differentials when data partitioning carried them ahead of the
// texture, else null (they are read here when the quantizer is below the threshold).
int decoder_mbintra(Decoder* dec, Macroblock* mb, int x, int y, int ac_pred, int cbp, Bitstream* bs, int quant,
                    int dc_threshold, int bound, const int16_t* dc_levels = nullptr);
// vectors: the four (equal for one-vector macroblocks) in the stream's unit; ref 0 is refs[0].
int decoder_mbinter(Decoder* dec, Macroblock* mb, int x, int y, int cbp, Bitstream* bs, int rounding, int ref,
                    bool single_vector, const Vector* vectors);
int decoder_mbinter_field(Decoder* dec, Macroblock* mb, int x, int y, int cbp, Bitstream* bs, int rounding);
// Field prediction of a B macroblock: forward fields from refs[1], backward from refs[0],
// averaged when both; vectors[0..1] / b_vectors[0..1] are the top and bottom field vectors
// (vertical component in frame units), fwd_ref / bwd_ref their reference fields.
int decoder_bf_field(Decoder* dec, Macroblock* mb, int x, int y, Bitstream* bs, bool forward, bool backward,
                     const int* fwd_ref, const int* bwd_ref);
// Both fields of the macroblock from the fields field_ref[0..1] of r; add averages into cur.
void decoder_predict_fields(Decoder* dec, const Image& r, int x, int y, const Vector* mv, const int* field_ref,
                            int rounding, bool add);
int decoder_mbgmc(Decoder* dec, Macroblock* mb, int x, int y, int fcode, int cbp, Bitstream* bs, int rounding);
int decoder_bf_interpolate_mbinter(Decoder* dec, Macroblock* mb, int x, int y, Bitstream* bs, bool direct);
// Residual of the coded blocks, added into cur at the macroblock.
int decoder_mb_decode(Decoder* dec, int cbp, Bitstream* bs, uint8_t* y, uint8_t* u, uint8_t* v,
                      const Macroblock* mb);
// Copies the macroblock from refs[0] (zero vector, no residual).
void decoder_mb_copy(Decoder* dec, int x, int y);
// Limits every vector so that no prediction starts more than one macroblock outside the picture.
void validate_vector(Vector* mv, int x, int y, const Decoder* dec);

}  // namespace quor
