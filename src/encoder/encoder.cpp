// Encoder instance: validation of the creation record, time base, buffers, slice jobs.
#include "encoder/encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bitstream/headers.h"
#include "encoder/levels.h"
#include "image/image.h"
#include "motion/vop_type_decision.h"
#include "quant/quant_matrix.h"
#include "api/dispatch.h"
#include "utils/emms.h"
#include "utils/mem_align.h"
#include "utils/thread_pool.h"

namespace quor {
namespace {

constexpr int32_t kVariableTimingResolution = 25;
constexpr int32_t kVariableTimingKeyInterval = 250;

// Touched here rather than at first use: the first frames would otherwise fault the pages in
// on several threads at once, which contend for the page-table locks.
template <class T>
T* alloc_zeroed(size_t count) {
  // No constructor runs on this memory, so the types put here must be usable as all-zero bytes:
  // null pointers, zero counts. The cleanup code relies on it when a set-up stops halfway.
  void* p = quor_malloc(count * sizeof(T), 64);
  if (p) std::memset(p, 0, count * sizeof(T));
  return static_cast<T*>(p);
}

bool valid_size(int32_t v) { return v > 0 && (v & 1) == 0 && v <= QUOR_ENC_MAX_SIZE; }

bool create_record_ok(const encoder_create_params& c) {
  if (!valid_size(c.width) || !valid_size(c.height)) return false;
  if (c.time_increment > 0 && c.time_resolution <= 0) return false;
  if (c.zone_count > QUOR_ENC_MAX_ZONES) return false;
  if (c.zone_count > 0 && !c.zone_list) return false;
  if (c.plugin_count > 0) {
    if (!c.plugin_list) return false;
    for (int32_t i = 0; i < c.plugin_count; ++i)
      if (!c.plugin_list[i].func) return false;
  }
  if (c.max_bframes > QUOR_ENC_MAX_BFRAMES) return false;
  if (c.global_flags & QUOR_GLOBAL_VIDEO_SIGNAL) {
    const auto code_ok = [](int32_t v) { return v >= 1 && v <= 255; };
    if (c.video_format < 0 || c.video_format > 7 || c.video_range < 0 || c.video_range > 1) return false;
    // Zero primaries mean that no colour description is set (enc_create derives colour_description
    // from this field), so the two other codes go unchecked; otherwise all three must lie in 1 to
    // 255.
    if (c.colour_primaries != 0 &&
        !(code_ok(c.colour_primaries) && code_ok(c.transfer_characteristics) && code_ok(c.matrix_coefficients)))
      return false;
  }
  return true;
}

// Time base in 16 bits, as the stream headers carry it.
void reduce_time_base(int32_t* increment, int32_t* resolution) {
  // A zero increment means variable timing, with nothing to reduce. Otherwise both values must be
  // positive, which create_record_ok has ensured; 1000/25000 has the divisor 1000 and becomes
  // 1/25.
  if (*increment == 0) return;
  const uint32_t d = gcd(uint32_t(*increment), uint32_t(*resolution));
  *increment = int32_t(uint32_t(*increment) / d);
  *resolution = int32_t(uint32_t(*resolution) / d);
  if (*increment > 65535 || *resolution > 65535) {
    int32_t* large = *increment > *resolution ? increment : resolution;
    int32_t* small = large == increment ? resolution : increment;
    // The factor is about 1/65535, so dividing by f brings the larger value to about 65535 and
    // roughly keeps the ratio: 1001/120000 has f near 1.831 and ends with an increment of 546.
    const float f = float(*large) * 0.0000152590219f;
    *large = int32_t(float(*large) / f);
    *small = int32_t(float(*small) / f);
    // The smaller value can be truncated to nothing, as with 1/100000, where 1 / 1.526 gives 0. An
    // increment of zero would read as variable timing further on.
    if (*small < 1) *small = 1;
  }
}

// Resets the whole record first, so whatever must last (the stamps in enc_create) is set after
// this call. On failure the half-made record is left to the caller, whose release goes through
// destroy_frame_state.
bool create_frame_state(FrameState* f, const CodecParams& p) {
  *f = FrameState{};
  f->macroblocks = alloc_zeroed<Macroblock>(size_t(p.mb_width) * p.mb_height);
  if (!f->macroblocks) return false;
  if (image_create(&f->image, p.edged_width, p.edged_height) < 0) return false;
  f->interp_rounding = -1;
  return true;
}

void destroy_frame_state(FrameState* f, const CodecParams& p) {
  image_destroy(&f->image, p.edged_width);
  quor_free(f->macroblocks);
  f->macroblocks = nullptr;
}

// Clears pointer and count, so that enc_create can drop a failed set-up and prepare a single job
// in its place. Jobs come zeroed, so members that were never allocated are null here.
void free_jobs(Encoder* enc) {
  if (!enc->jobs) return;
  for (int32_t i = 0; i < enc->job_count; ++i) {
    quor_free(enc->jobs[i].scratch);
    quor_free(enc->jobs[i].matrices);
    quor_free(enc->jobs[i].region);
    quor_free(enc->jobs[i].draft);
  }
  quor_free(enc->jobs);
  enc->jobs = nullptr;
  enc->job_count = 0;
}

// J jobs with their own scratch; jobs after the first also get an output region large enough
// for every macroblock of their rows. False when an allocation failed (nothing is left).
bool prepare_jobs(Encoder* enc, int32_t count) {
  const CodecParams& p = enc->params;
  enc->jobs = alloc_zeroed<SliceJob>(size_t(count));
  if (!enc->jobs) return false;
  // Set before the loop so that free_jobs reaches every job, also when an allocation below fails.
  enc->job_count = count;
  int32_t rows[kMaxJobs + 1] = {};
  compute_job_rows(enc->slice_count, p.mb_height, count, rows);
  for (int32_t i = 0; i < count; ++i) {
    SliceJob& job = enc->jobs[i];
    job.enc = enc;
    // 17 rows: a two-pass quarter-sample prediction keeps 17 filtered rows at column 32.
    job.scratch = alloc_zeroed<uint8_t>(size_t(17) * p.edged_width);
    if (!job.scratch) return false;
    job.matrices = static_cast<QuantMatrices*>(quor_malloc(sizeof(QuantMatrices), 64));
    if (!job.matrices) return false;
    const int32_t job_rows = rows[i + 1] - rows[i];
    job.draft_size = size_t(job_rows) * p.mb_width * kMaxMacroblockBytes;
    job.draft = static_cast<uint8_t*>(quor_malloc(job.draft_size, 64));
    if (!job.draft) return false;
    if (i == 0) continue;
    // Every region allows packet overhead for all slices of the frame, more than its share. With
    // 10 rows of 45 macroblocks and 4 slices that is 10 * 45 * 1536 + 4 * 64 = 691456 bytes.
    job.region_size = size_t(job_rows) * p.mb_width * kMaxMacroblockBytes +
                      size_t(enc->slice_count) * kPacketOverheadBytes;
    job.region = static_cast<uint8_t*>(quor_malloc(job.region_size, 64));
    if (!job.region) return false;
  }
  return true;
}

// The slot count stays 0 until the array exists, so this can run on a partly built wave without
// walking a null array. prepare_wave and stop_pool may both call it for the same failure.
void free_wave(Encoder* enc) {
  for (int32_t i = 0; i < enc->wave_slot_count; ++i) {
    quor_free(enc->wave_slots[i].scratch);
    quor_free(enc->wave_slots[i].matrices);
  }
  quor_free(enc->wave_slots);
  enc->wave_slots = nullptr;
  enc->wave_slot_count = 0;
  delete[] enc->wave_rows;
  enc->wave_rows = nullptr;
}

// The wave slots and row records for `threads` threads on one job; false when an allocation
// failed (nothing is left).
bool prepare_wave(Encoder* enc, int32_t threads) {
  const CodecParams& p = enc->params;
  // WaveRow holds atomics and cache-line aligned members with initial values, so it needs new[]
  // and its constructors; free_wave pairs it with delete[], not quor_free.
  enc->wave_rows = new (std::nothrow) WaveRow[size_t(p.mb_height)];
  enc->wave_slots = alloc_zeroed<SliceJob>(size_t(threads));
  if (!enc->wave_rows || !enc->wave_slots) {
    free_wave(enc);
    return false;
  }
  enc->wave_slot_count = threads;
  for (int32_t i = 0; i < threads; ++i) {
    SliceJob& slot = enc->wave_slots[i];
    slot.enc = enc;
    slot.scratch = alloc_zeroed<uint8_t>(size_t(17) * p.edged_width);
    slot.matrices = static_cast<QuantMatrices*>(quor_malloc(sizeof(QuantMatrices), 64));
    if (!slot.scratch || !slot.matrices) {
      free_wave(enc);
      return false;
    }
  }
  return true;
}

// May run twice for one failure: start_pool calls it when the workers do not start, and enc_create
// again on the wavefront path. The pointers are cleared, so the second call ends at the null pool.
void stop_pool(Encoder* enc) {
  free_wave(enc);
  quor_free(enc->analysis_scratch);
  enc->analysis_scratch = nullptr;
  if (!enc->pool) return;
  // The pool was built by placement new in quor_malloc memory, so its destructor is called by hand
  // before the memory goes back.
  enc->pool->~ThreadPool();
  quor_free(enc->pool);
  enc->pool = nullptr;
}

// Workers for all jobs but the caller's; false (no pool) when they cannot be had.
bool start_pool(Encoder* enc, int32_t threads) {
  enc->analysis_scratch = quor_malloc(analysis_scratch_bytes(enc->params), 64);
  if (!enc->analysis_scratch) return false;
  void* memory = quor_malloc(sizeof(ThreadPool), 64);
  if (!memory) return false;
  enc->pool = new (memory) ThreadPool();
  if (enc->pool->start(threads - 1)) return true;
  stop_pool(enc);
  return false;
}

// False when a plug-in's destroy call failed (everything is released all the same).
bool release(Encoder* enc, bool destroy_plugins, int32_t num_frames) {
  const CodecParams& p = enc->params;
  if (enc->queue) {
    for (int32_t i = 0; i <= p.max_bframes; ++i) image_destroy(&enc->queue[i].image, p.edged_width);
    quor_free(enc->queue);
  }
  if (enc->bframes.states) {
    for (int32_t i = 0; i < p.max_bframes; ++i) destroy_frame_state(&enc->bframes.states[i], p);
    quor_free(enc->bframes.states);
  }
  quor_free(enc->bframes.slots);
  image_destroy(&enc->gmc_image, p.edged_width);
  image_destroy(&enc->inter_hv, p.edged_width);
  image_destroy(&enc->inter_v, p.edged_width);
  image_destroy(&enc->inter_h, p.edged_width);
  image_destroy(&enc->bframes.past_hv, p.edged_width);
  image_destroy(&enc->bframes.past_v, p.edged_width);
  image_destroy(&enc->bframes.past_h, p.edged_width);
  image_destroy(&enc->bframes.source, p.edged_width);
  image_destroy(&enc->source, p.edged_width);
  image_destroy(&enc->trial_source, p.edged_width);
  image_destroy(&enc->trial_kept, p.edged_width);
  quor_free(enc->trial_changes);
  quor_free(enc->trial_macroblocks);
  // The storage records are destroyed, not what current and reference point to: those pointers
  // swap roles, also with the B-frame slots, while the storage names each record exactly once.
  destroy_frame_state(&enc->reference_state, p);
  destroy_frame_state(&enc->current_state, p);
  quor_free(enc->gme_scratch);
  quor_free(enc->draft_lengths);
  quor_free(enc->lambda_buffer);
  quor_free(enc->quant_change_buffer);
  bool plugins_ok = true;
  // Plug-ins are told before the zones are freed: each got a pointer to enc->zones on creation and
  // may still hold it.
  if (enc->plugins && destroy_plugins) {
    plugin_destroy_params d{};
    d.version = QUOR_VERSION;
    d.num_frames = num_frames;
    for (int32_t i = 0; i < enc->plugin_count; ++i) {
      PluginSlot& s = enc->plugins[i];
      if (!s.func) continue;
      // MMX code shares its registers with the x87 unit; without emms, floating point in the
      // plug-in could go wrong.
      emms();
      // A failure is noted but does not end the loop, so later plug-ins still get their call. A
      // negative num_frames, from a failed creation, passes null instead of the record.
      if (s.func(s.handle, QUOR_PLUGIN_DESTROY, num_frames >= 0 ? &d : nullptr, nullptr) < 0) plugins_ok = false;
    }
  }
  quor_free(enc->plugins);
  quor_free(p.quant_matrices);
  quor_free(enc->zones);
  stop_pool(enc);
  free_jobs(enc);
  quor_free(enc);
  return plugins_ok;
}

}  // namespace

// Tasks must not depend on each other's order: only without a pool do they surely run from 0
// upward. context must stay valid until the last task ends; parallel_for passes the address of a
// local.
void run_tasks(Encoder* enc, int32_t count, void (*task)(void*, int), void* context) {
  if (enc->pool) {
    enc->pool->run(count, task, context);
    return;
  }
  for (int32_t i = 0; i < count; ++i) task(context, i);
}

int32_t band_count(const Encoder* enc) {
  if (!enc->pool) return 1;
  // A few bands per thread: one that loses its processor for a while holds up less.
  return std::min(4 * (enc->pool->workers() + 1), enc->params.mb_height);
}

// Multiplying before dividing spreads the remainder: 9 macroblock rows in 4 bands start at rows 0,
// 2, 4 and 6, so at luma rows 0, 32, 64 and 96, and the last band runs to height.
int32_t band_first_row(const Encoder* enc, int32_t i, int32_t n, int32_t height) {
  if (i >= n) return height;
  return std::min(height, 16 * int32_t(int64_t(enc->params.mb_height) * i / n));
}

int32_t band_first_macroblock(const Encoder* enc, int32_t i, int32_t n) {
  const CodecParams& p = enc->params;
  return p.mb_width * int32_t(int64_t(p.mb_height) * i / n);
}

void copy_picture(Encoder* enc, Image* dst, const Image* src, uint32_t height) {
  const int32_t n = band_count(enc);
  const uint32_t ew = uint32_t(enc->params.edged_width);
  parallel_for(enc, n, [&](int i) {
    // Each band ends where the next one starts, since both come from the same formula, so the
    // bands leave no gap and no two tasks are given the same luma row.
    image_copy_rows(dst, src, ew, uint32_t(band_first_row(enc, i, n, int32_t(height))),
                    uint32_t(band_first_row(enc, i + 1, n, int32_t(height))));
  });
}

void set_edges(Encoder* enc, Image* image) {
  const CodecParams& p = enc->params;
  const int32_t n = band_count(enc);
  parallel_for(enc, n, [&](int i) {
    image_setedges_band(image, uint32_t(p.edged_width), uint32_t(p.edged_height), uint32_t(p.width),
                        uint32_t(p.height), kQuorBuildNumber, i, n);
  });
}

uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

void compute_job_rows(int32_t S, int32_t H, int32_t J, int32_t* rows) {
  // Fixed point with 10 fraction bits; acc carries the rounding error from job to job. 5 slices
  // for 2 jobs give step 2560, then n = 3 with 2048 carried on, then n = 2. J must not exceed S:
  // then step is at least 1024 and each job gets a slice.
  const int32_t step = S * 1024 / J;
  int32_t acc = step, done = 0;
  for (int32_t i = 0; i < J; ++i) {
    const int32_t n = (acc + 512) >> 10;
    rows[i] = slice_first_row(done, S, H);
    acc += step - n * 1024;
    done += n;
  }
  rows[J] = H;
}

// Nothing is allocated until the record has passed the checks, and the handle is stored only at
// the very end, so running out of memory on the way leaves it null. The record also carries
// results back: level, level_exceeded and thread_count.
int enc_create(void* record) {
  if (!record) return QUOR_E_FAILED;
  auto* c = static_cast<encoder_create_params*>(record);
  if (!version_ok(c->version)) return QUOR_E_BAD_VERSION;
  if (!create_record_ok(*c)) return QUOR_E_FAILED;
  c->handle = nullptr;

  Encoder* enc = alloc_zeroed<Encoder>(1);
  if (!enc) return QUOR_E_NO_MEMORY;
  CodecParams& p = enc->params;
  p.profile = c->profile;
  p.global_flags = c->global_flags;
  if (p.global_flags & QUOR_GLOBAL_PACKED) p.global_flags |= QUOR_GLOBAL_DIVX_USERDATA;
  if (p.global_flags & QUOR_GLOBAL_REVERSIBLE_VLC) p.global_flags |= QUOR_GLOBAL_DATA_PARTITIONED;
  if (p.global_flags & QUOR_GLOBAL_VIDEO_SIGNAL) {
    p.signal.present = 1;
    p.signal.video_format = c->video_format;
    p.signal.video_range = c->video_range;
    p.signal.colour_description = c->colour_primaries != 0;
    p.signal.colour_primaries = c->colour_primaries;
    p.signal.transfer_characteristics = c->transfer_characteristics;
    p.signal.matrix_coefficients = c->matrix_coefficients;
  }

  p.width = c->width;
  p.height = c->height;
  p.mb_width = (p.width + 15) / 16;
  p.mb_height = (p.height + 15) / 16;
  p.edged_width = 16 * p.mb_width + 2 * kEdgeSize;
  p.edged_height = 16 * p.mb_height + 2 * kEdgeSize;

  p.time_increment = c->time_increment > 0 ? c->time_increment : 0;
  p.time_resolution = p.time_increment > 0 ? c->time_resolution : kVariableTimingResolution;
  reduce_time_base(&p.time_increment, &p.time_resolution);

  enc->current = &enc->current_state;
  enc->reference = &enc->reference_state;
  enc->current_state.interp_rounding = enc->reference_state.interp_rounding = -1;
  enc->packet_bits = (c->global_flags & QUOR_GLOBAL_PACKET_BITS) && c->packet_bits > 0 ? c->packet_bits : 0;
  // Clamped to 1 .. mb_height so that every slice has at least one row. As there are never more
  // jobs than slices, this also keeps the rows array in prepare_jobs large enough.
  enc->slice_count = c->slice_count < 1 ? 1 : (c->slice_count > p.mb_height ? p.mb_height : c->slice_count);

  // Usable only once enc exists. With -1 as the frame count, plug-ins already created get a null
  // destroy record.
  auto fail = [&]() {
    release(enc, true, -1);
    c->handle = nullptr;
    return QUOR_E_NO_MEMORY;
  };

  if (c->zone_count > 0) {
    enc->zones = alloc_zeroed<zone_entry>(size_t(c->zone_count));
    if (!enc->zones) return fail();
    std::memcpy(enc->zones, c->zone_list, sizeof(zone_entry) * size_t(c->zone_count));
    enc->zone_count = c->zone_count;
  }

  if (c->plugin_count > 0) {
    enc->plugins = alloc_zeroed<PluginSlot>(size_t(c->plugin_count));
    if (!enc->plugins) return fail();
    enc->plugin_count = c->plugin_count;
    p.rebuild_bframes = true;
    for (int32_t i = 0; i < c->plugin_count; ++i) {
      const plugin_entry& e = c->plugin_list[i];
      plugin_info info{};
      info.version = QUOR_VERSION;
      info.flags = 0;
      // The requests of all plug-ins are gathered before the buffers that depend on them are
      // allocated. A plug-in that fails this query adds no flags but is still asked to create.
      if (e.func(nullptr, QUOR_PLUGIN_INFO, &info, nullptr) >= 0) p.plugin_requests |= info.flags;
      plugin_create_params pc{};
      pc.version = QUOR_VERSION;
      pc.zone_count = enc->zone_count;
      pc.zone_list = enc->zones;
      pc.width = p.width;
      pc.height = p.height;
      pc.mb_width = p.mb_width;
      pc.mb_height = p.mb_height;
      pc.time_increment = p.time_increment;
      pc.time_resolution = p.time_resolution;
      pc.param = e.param;
      void* handle = nullptr;
      if (e.func(nullptr, QUOR_PLUGIN_CREATE, &pc, &handle) >= 0) {
        enc->plugins[i].func = e.func;
        enc->plugins[i].handle = handle;
      }
    }
  }

  // Both need the unaltered picture, so they are turned into the source request before the images
  // are allocated further down.
  if ((p.global_flags & QUOR_GLOBAL_EXTRA_STATS) || (p.plugin_requests & QUOR_PLUGIN_WANTS_SSE))
    p.plugin_requests |= QUOR_PLUGIN_WANTS_SOURCE;

  const size_t mb_count = size_t(p.mb_width) * p.mb_height;
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_QUANT_CHANGES) {
    enc->quant_change_buffer = alloc_zeroed<int32_t>(mb_count);
    if (!enc->quant_change_buffer) return fail();
  }
  if (p.plugin_requests & QUOR_PLUGIN_WANTS_LAMBDA) {
    enc->lambda_buffer = alloc_zeroed<float>(mb_count * 6);
    if (!enc->lambda_buffer) return fail();
  }

  // Fixed before the states and the queue are allocated, because release walks both by this
  // number.
  p.max_bframes = c->max_bframes < 0 ? 0 : c->max_bframes;
  if (p.global_flags & QUOR_GLOBAL_LEVEL_FIELDS) {
    p.level_bitrate = c->level_bitrate > 0 ? c->level_bitrate : 0;
    p.level_vbv_size = c->level_vbv_size > 0 ? c->level_vbv_size : 0;
    constexpr int32_t kAdvancedVolFlags =
        QUOR_VOL_MPEG_QUANT | QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_GMC | QUOR_VOL_INTERLACED;
    const LevelChoice l =
        choose_level(level_needs(p, p.max_bframes > 0 || (c->level_vol_flags & kAdvancedVolFlags)));
    c->level = p.profile ? p.profile : l.indication;
    c->level_exceeded = !p.profile && l.exceeded ? 1 : 0;
  }
  p.bquant_ratio = c->bquant_ratio < 0 ? 0 : c->bquant_ratio;
  p.bquant_offset = c->bquant_offset;
  for (int i = 0; i < 3; ++i) {
    p.quant_floor[i] = c->quant_floor[i] <= 0 ? 2 : c->quant_floor[i];
    p.quant_ceiling[i] = c->quant_ceiling[i] <= 0 ? 31 : c->quant_ceiling[i];
  }
  p.frame_drop_ratio = c->frame_drop_ratio < 0 ? 0 : c->frame_drop_ratio;
  if (c->max_key_interval > 0) {
    p.max_key_interval = c->max_key_interval;
  } else if (p.time_increment > 0) {
    // Ten seconds of pictures: 30000/1001 gives 300000 / 1001 = 299. An increment longer than ten
    // seconds would give 0, hence the minimum of 1.
    const int64_t k = int64_t(p.time_resolution) * 10 / p.time_increment;
    p.max_key_interval = k < 1 ? 1 : int32_t(k);
  } else {
    p.max_key_interval = kVariableTimingKeyInterval;
  }

  p.quant_matrices = static_cast<QuantMatrices*>(quor_malloc(sizeof(QuantMatrices), 64));
  if (!p.quant_matrices) return fail();
  if (!create_frame_state(&enc->current_state, p) || !create_frame_state(&enc->reference_state, p))
    return fail();

  if (p.plugin_requests & QUOR_PLUGIN_WANTS_SOURCE) {
    if (image_create(&enc->source, p.edged_width, p.edged_height) < 0) return fail();
    if (image_create(&enc->bframes.source, p.edged_width, p.edged_height) < 0) return fail();
  }
  for (Image* img : {&enc->bframes.past_h, &enc->bframes.past_v, &enc->bframes.past_hv, &enc->inter_h, &enc->inter_v,
                     &enc->inter_hv, &enc->gmc_image})
    if (image_create(img, p.edged_width, p.edged_height) < 0) return fail();
  enc->gme_scratch = alloc_zeroed<uint8_t>(size_t(16) * p.edged_width);
  if (!enc->gme_scratch) return fail();
  enc->draft_lengths = alloc_zeroed<DraftLengths>(size_t(p.mb_width) * p.mb_height);
  if (!enc->draft_lengths) return fail();

  if (p.max_bframes > 0) {
    enc->bframes.states = alloc_zeroed<FrameState>(size_t(p.max_bframes));
    enc->bframes.slots = alloc_zeroed<FrameState*>(size_t(p.max_bframes));
    if (!enc->bframes.states || !enc->bframes.slots) return fail();
    for (int32_t i = 0; i < p.max_bframes; ++i) {
      if (!create_frame_state(&enc->bframes.states[i], p)) return fail();
      // The slots hold the order, the states the storage: release frees the records through
      // states, so the slots may be permuted.
      enc->bframes.slots[i] = &enc->bframes.states[i];
    }
  }
  enc->queue = alloc_zeroed<QueueEntry>(size_t(p.max_bframes) + 1);
  if (!enc->queue) return fail();
  for (int32_t i = 0; i <= p.max_bframes; ++i)
    if (image_create(&enc->queue[i].image, p.edged_width, p.edged_height) < 0) return fail();

  enc->run.frame_number = c->first_frame_number;
  if ((c->global_flags & QUOR_GLOBAL_FIRST_STAMP) && c->first_stamp > 0) {
    // The first frame's seconds count from its own second: its "reference" lies there too.
    enc->run.stamp = c->first_stamp;
    // Has to follow create_frame_state, which resets the record and with it any stamp set earlier.
    enc->current_state.stamp = enc->reference_state.stamp = c->first_stamp;
  }
  enc->run.force_intra = 1;  // nothing to predict from: the first frame is intra whatever the caller asks
  enc->run.last_mv_spread = -1.0f;

  // Slice jobs: a failed set-up falls back to one job and does not fail the creation.
  const int32_t threads = c->thread_count;
  const int32_t jobs = threads <= 0 ? 1 : (threads < enc->slice_count ? threads : enc->slice_count);
  if (threads <= 0 || !prepare_jobs(enc, jobs)) {
    free_jobs(enc);
    // The record tells the caller what was achieved: 0 here, 1 when the jobs stand without
    // workers, else the number of threads in use.
    c->thread_count = 0;
    if (!prepare_jobs(enc, 1)) return fail();
    enc->thread_count = 0;
  } else {
    enc->thread_count = threads;
    // The jobs stay as they are without workers: only the speed differs. No more workers than
    // jobs: the slice passes take most of the time, and idle workers spinning beside them
    // slow the caller down.
    // One slice on several threads: its rows run as a wavefront, which keeps about one thread
    // busy per two macroblocks of width and cannot use more threads than rows.
    const int32_t wave = std::min({threads, p.mb_height, (p.mb_width + 1) / 2, ThreadPool::kMaxWorkers + 1});
    // For a picture 45 macroblocks wide, wave is at most 23 however many threads were asked for.
    // With several jobs the slices are shared out instead and wave is ignored.
    if (jobs > 1) {
      c->thread_count = start_pool(enc, jobs) ? jobs : 1;
    } else if (wave > 1) {
      // The pool comes first because the wave slots are counted from its workers plus the calling
      // thread. A failure of either drops both, and the single job codes alone.
      if (!start_pool(enc, wave) || !prepare_wave(enc, enc->pool->workers() + 1)) {
        stop_pool(enc);
        c->thread_count = 1;
      } else {
        c->thread_count = wave;
      }
    } else {
      c->thread_count = 1;
    }
  }

  init_mpeg_matrix(p.quant_matrices);
  c->handle = enc;
  return 0;
}

// The encoder is gone after this call even when a plug-in's failure makes it return QUOR_E_FAILED,
// so the handle must not be used or destroyed again.
int enc_destroy(void* handle) {
  if (!handle) return QUOR_E_FAILED;
  auto* enc = static_cast<Encoder*>(handle);
  // A plug-in that lost data (a statistics file not written) must not pass for success.
  return release(enc, true, enc->run.frame_number) ? 0 : QUOR_E_FAILED;
}

}  // namespace quor
