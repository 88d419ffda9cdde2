// The encoder instance: everything that lives from create to destroy.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bitstream/bitstream.h"
#include "image/image.h"
#include "motion/estimation_bvop.h"
#include "motion/estimation_pvop.h"
#include "quor.h"
#include "records.h"

namespace quor {

struct Encoder;
class ThreadPool;

// Where a job is in its rows: the packet it is in and the quantizer the decoder holds.
struct SliceCursor {
  int32_t packet_start;  // first macroblock of the current packet
  int32_t packet_end;    // first macroblock of the next packet (or the frame's end)
  int32_t quant;         // quantizer in force before the next macroblock
};

// Bits of one macroblock in a job's draft: its header, then its blocks. With data partitioning
// the header is partition A without the vectors and part_b partition B, which lies between.
struct DraftLengths {
  uint32_t header;
  uint32_t blocks;
  uint32_t part_b = 0;
  uint8_t starts_packet = 0;  // a packet starts here by its predecessor's bits
};

// Cache-line aligned: jobs and wave slots side by side are written by different threads.
struct alignas(64) SliceJob {
  Encoder* enc;
  FrameState* frame;  // the frame being coded
  int32_t first_row, end_row;
  uint8_t* scratch;   // 17 rows of edged_width samples, owned by this job
  // The encoder's parameters with a matrix block of the job's own: the intra reciprocals are
  // brought up to date per quantizer while coding, so jobs on threads must not share them.
  CodecParams params;
  QuantMatrices* matrices;
  Bitstream* bs;      // job 0: the frame's writer; others: their own region
  FrameState* stats;  // the counters the job accumulates (the macroblock writers add bits)
  Bitstream own_bs;
  FrameState own_stats;
  uint8_t* region;    // jobs 1..J-1: output region, sized for the worst case of their rows
  size_t region_size;
  // P- and S-frames: each macroblock is rebuilt right after the search, while the pictures are
  // in cache, and its header and blocks go to the draft; its vectors and the packet headers need
  // the frame's fcode, known only when every row is searched, and are written with the draft's
  // bits into the output then.
  SliceCursor rebuilt;  // the cursor after the rows rebuilt so far
  uint8_t* draft;       // sized for the worst case of the job's rows
  size_t draft_size;
  Bitstream draft_bs;
  // B-frames, jobs 1..J-1: bits before the job's first packet header, which continue the packet
  // before the job; kAllLead when the job has no header.
  uint64_t lead_bits;
  // Packets by bits: bits of the current packet so far.
  uint64_t packet_bits_so_far;
};

inline constexpr uint64_t kAllLead = ~uint64_t{0};

// One slice on several threads: the macroblock rows are searched and rebuilt as a wavefront,
// each row by any thread, each thread with scratch of its own (a wave slot, see Encoder).
// Each row's block bits go to a writer of its own; the frame's bits are then written in order.
// Each counter has a cache line of its own: the threads of the rows below poll them while the
// row's own threads write the rest.
struct WaveRow {
  alignas(64) std::atomic<int32_t> searched{0};  // macroblocks of the row searched so far
  alignas(64) std::atomic<int32_t> rebuilt{0};   // macroblocks of the row rebuilt so far
  alignas(64) Bitstream blocks;                  // the row's block bits (a part of job 0's draft)
  // The row's search counters (each row's own: rows run on any thread).
  alignas(64) MotionRows motion;
  BMotionRows bmotion;
};

struct PluginSlot {
  quor_plugin_func func;  // null when the plug-in's create failed
  void* handle;
};

// A caller's frame record kept in the input queue, with copies of its matrices.
struct QueueEntry {
  encoder_frame_params frame;
  uint8_t intra_matrix[64];
  uint8_t inter_matrix[64];
  Image image;
};

// Frames decided as B wait here until the reference that follows them in display order is
// coded.
struct BFrameStore {
  // max_bframes records with picture and macroblocks; a stored frame's record swaps with
  // current's, so the slots hold the stored frames in display order and spares after them.
  FrameState** slots;
  FrameState* states;
  int32_t next;           // the stored frame to code next
  int32_t stored;         // frames stored
  int32_t flush_pending;  // stored frames (or a held report) wait for the next call
  int32_t report_held;    // the after call of current (the last reference) waits for a later call
  Image source;           // the unaltered picture of the B-frame being coded, for the after call
  // Half-sample planes of the past reference: the last coded P-frame's, swapped in after it.
  Image past_h, past_v, past_hv;
};

// What the encoder carries from one frame to the next: the frame counters, what the next
// frames start from, and the sequence header the last intra frame wrote.
struct RunState {
  int32_t frame_number;      // of the next picture taken
  int32_t frames_since_key;  // pictures taken from the last intra frame on, counting both
  int32_t predicted_since_key;  // P- and S-frames coded since the last intra frame
  int64_t stamp;             // display time of the next picture taken, in time_resolution units
  int32_t fcode;             // vector range the next P-frame starts from
  int32_t rounding_type;     // of the last P-frame; an intra frame sets 1, so the next P takes 0
  float last_mv_spread;      // of the last P-frame's vectors; -1 after an intra frame
  // Set at the end of the stream: frames are no longer dropped.
  bool drops_over;
  // Set when an output did not fit: the next frame must not predict from a lost one.
  int32_t force_intra;
  // The sequence header in force, which each intra frame writes.
  int32_t vol_flags;
  int32_t aspect_ratio_info, par_width, par_height;
};

struct Encoder {
  CodecParams params;  // read-only after enc_create
  RunState run;

  int32_t zone_count;
  zone_entry* zones;

  int32_t plugin_count;
  PluginSlot* plugins;

  int32_t* quant_change_buffer;
  float* lambda_buffer;

  FrameState current_state, reference_state;  // storage; current/reference swap roles
  FrameState* current;
  FrameState* reference;

  Image source;  // the unaltered picture of the frame being coded, for the after call
  // The S-frame trial, made on the first candidate: the unaltered picture and the planned
  // quantizers of a candidate S-frame, and its reconstruction and macroblocks as an S-frame.
  Image trial_source, trial_kept;
  int32_t* trial_changes;
  Macroblock* trial_macroblocks;
  int32_t trial_rest;  // candidates taken as S without a trial after a trial kept S
  Image inter_h, inter_v, inter_hv, gmc_image;  // half-sample planes of the reference; warped picture
  uint8_t* gme_scratch;  // one 16-row prediction at edged_width for the global-motion evaluation
  // P- and S-frames: each macroblock's header and block bits in its job's draft (see SliceJob).
  DraftLengths* draft_lengths;

  int32_t queue_head, queue_tail, queue_size;
  QueueEntry* queue;

  BFrameStore bframes;

  int32_t thread_count;  // jobs prepared (0: set-up fell back to one)
  ThreadPool* pool;      // workers for the jobs beyond the caller's; null: all on the calling thread
  void* analysis_scratch;  // the frame-type analysis's rows side by side, with the pool
  int32_t job_count;     // jobs used per frame
  SliceJob* jobs;
  // One job with workers: a slot (scratch, parameters and counters) per thread of the pool,
  // and a record per macroblock row (null without).
  int32_t wave_slot_count;
  SliceJob* wave_slots;
  WaveRow* wave_rows;

  int32_t slice_count;
  int32_t packet_bits;  // > 0: packets also by bits in I/P/S-frames
};

// Worst-case bytes of one coded macroblock (every coefficient as a fixed-length escape).
inline constexpr size_t kMaxMacroblockBytes = 1536;
// Headers, stuffing and packet headers of one frame beyond its macroblocks.
inline constexpr size_t kFrameOverheadBytes = 4096;
inline constexpr size_t kPacketOverheadBytes = 64;

// Row where slice s of S starts in a picture of H macroblock rows.
inline int32_t slice_first_row(int32_t s, int32_t S, int32_t H) {
  return static_cast<int32_t>((int64_t(s) * H + S - 1) / S);
}
// First row of the slice that holds row y.
inline int32_t slice_start_of_row(int32_t y, int32_t S, int32_t H) {
  return slice_first_row(static_cast<int32_t>(int64_t(y) * S / H), S, H);
}

// Most slice jobs: one per macroblock row of the largest picture.
inline constexpr int32_t kMaxJobs = (QUOR_ENC_MAX_SIZE + 15) / 16;

// First row of each of the J jobs that share S slices of H rows; rows[J] = H.
void compute_job_rows(int32_t S, int32_t H, int32_t J, int32_t* rows);

// task(context, i) for i in 0 .. count - 1: on the workers where there are, else in order on
// the calling thread.
void run_tasks(Encoder* enc, int32_t count, void (*task)(void*, int), void* context);
template <typename Work>
void parallel_for(Encoder* enc, int32_t count, Work work) {
  run_tasks(enc, count, [](void* context, int i) { (*static_cast<Work*>(context))(i); }, &work);
}
// Bands of a whole-picture pass: one per thread, at most one per macroblock row.
int32_t band_count(const Encoder* enc);
// First luma row of band i of n over the picture's macroblock rows; band n starts at `height`.
int32_t band_first_row(const Encoder* enc, int32_t i, int32_t n, int32_t height);
// First macroblock of band i of n over the picture's macroblock rows.
int32_t band_first_macroblock(const Encoder* enc, int32_t i, int32_t n);
// image_copy in bands of rows on the workers.
void copy_picture(Encoder* enc, Image* dst, const Image* src, uint32_t height);
// The margins of a reference picture (image_setedges), in bands on the workers.
void set_edges(Encoder* enc, Image* image);

// Greatest common divisor, for reducing the time base and the pixel aspect ratio.
uint32_t gcd(uint32_t a, uint32_t b);

// Slice loops (slice.cpp).
void SliceCodeI(SliceJob* job);
// B-frames: a video packet can only start at a transmitted macroblock after the first column,
// so a job's first macroblocks may end the previous job's packet (see SliceCodeB); its output
// is neither aligned nor stuffed at either end, and the join appends it bit by bit.
void SliceCodeB(SliceJob* job);
bool code_bframe_slices(Encoder* enc, FrameState* frame, Bitstream* bs);
// Splits the frame's slices over the jobs and codes them in order into bs; false on overflow.
bool code_slices(Encoder* enc, FrameState* frame, Bitstream* bs, void (*loop)(SliceJob*));
// Half-sample planes of a reference (six-tap under quarter-sample), in bands on the workers.
void interpolate_reference(Encoder* enc, const Image* reference, Image* h, Image* v, Image* hv, int rounding);
// P- and S-frame motion search, each job's rows on its own thread where there are workers;
// each row but a job's last is rebuilt (compensation, transform, reconstruction) right after
// the search of the row below it. With build_planes the half-sample planes of the reference
// (rounding of frame) are built first, or in bands ahead of the search when there is one job.
void search_and_rebuild(Encoder* enc, FrameState* frame, const FrameState* reference, bool build_planes);
// Then, once the frame's fcode is known, the jobs' last rows and the bits of every row.
bool write_predicted_slices(Encoder* enc, FrameState* frame, Bitstream* bs);
// The same for a B-frame between the encoder's reference (past) and current (future) frames.
void search_bframe_motion(Encoder* enc, FrameState* frame, int32_t trb_complement, int32_t trd);

// Plug-in calls (plugins.cpp). quant_inout: the before call's and the frame call's quantizer.
void call_plugins(Encoder* enc, FrameState* frame, const Image* source, int op, int* type_inout,
                  int* quant_inout, encoder_frame_stats* stats_out);

}  // namespace quor
