/* quor-press: the console encoder. Reads raw YUV, grey-map YUV, YUV4MPEG2 or AVI input and writes
 * an MPEG-4 Part 2 elementary stream, per-frame files, AVI or Matroska, printing per-frame lines
 * and final statistics. Uses the public interface of the library only. */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common/files.h"
#include "common/presets.h"
#include "press/formats.h"
#include "common/stats_file.h"
#include "press/input.h"
#include "common/output.h"
#include "press/plugins.h"
#include "press/settings.h"
#include "quor.h"

/* One row of the final statistics. quant counts frames by quantizer; frame_loop adds to it only
   for quantizers 0 to 31, so its sum can be smaller than count. */
typedef struct {
  int count;
  long long bytes;
  int quant[32];
} tally;

/* Zeroed in main, filled by frame_loop and read by print_progress and print_totals. n is also the
   loop's position in the input: the frame number is n plus the start frame. */
typedef struct {
  int n; /* frames read */
  long long total_bytes;
  double total_ms;
  /* The last slot takes reports of 8 bytes or less, whatever their type, and types outside 1 to 4. */
  tally types[5]; /* I P B S, then N */
  float psnr_sum[3];
  int status;
  /* Taken from CLOCK_MONOTONIC just before frame_loop; seconds_since reads the same clock, so the
     two must change together. */
  struct timespec started; /* wall clock at the first frame */
  int expected;            /* frames the run will read when known (progress), else 0 */
} run_totals;

/* An output naming one of the inputs (the same file, by device and inode: also through a link,
 * or when the input is standard input) would destroy it: refused. 1 when none does. */
static int outputs_spare_inputs(const press_settings *s) {
  const char *outputs[5][2] = {{"-o", s->out},         {"-avi", s->avi},   {"-mkv", s->mkv},
                               {"-pass1", s->pass1}, {"-ssim_file", s->ssim_file}};
  /* Standard input has no path to compare, so its name is replaced by null in the table below and
     descriptor 0 is compared instead. */
  const int from_stdin = !s->input || !strcmp(s->input, "stdin");
  const char *inputs[3][2] = {{"the input", from_stdin ? NULL : s->input},
                              {"the -pass2 statistics file", s->pass2},
                              {"the -timecode file", s->timecode}};
  int k, j;
  /* Outputs that were not asked for, and "-", name no file and are skipped. This has to run before
     open_outputs and begin_plugin_files, which create or truncate files. */
  for (k = 0; k < 5; ++k) {
    const char *out = outputs[k][1];
    if (!out || !strcmp(out, "-")) continue;
    if (from_stdin && cli_same_file_fd(0, out)) {
      fprintf(stderr, "quor-press: %s %s is the input file (standard input); refused\n", outputs[k][0], out);
      return 0;
    }
    for (j = 0; j < 3; ++j)
      if (inputs[j][1] && cli_same_file(out, inputs[j][1])) {
        fprintf(stderr, "quor-press: %s %s is %s %s; refused\n", outputs[k][0], out, inputs[j][0], inputs[j][1]);
        return 0;
      }
  }
  return 1;
}

/* A second pass needs statistics that describe the run: refused before anything is coded. */
static int check_statistics(press_settings *s) {
  stats_file_check r;
  if (stats_file_check_path(s->pass2, s->width, s->height, &r) != 0) {
    /* A positive line number places the fault inside the file; otherwise the reason concerns the
       file as a whole and completes the sentence after its name. */
    if (r.line > 0)
      fprintf(stderr, "quor-press: statistics file '%s', line %lld: %s\n", s->pass2, r.line, r.reason);
    else
      fprintf(stderr, "quor-press: statistics file '%s' %s\n", s->pass2, r.reason);
    return 0;
  }
  if (r.intra_frames == 0) {
    fprintf(stderr, "quor-press: statistics file '%s' lists no intra frame\n", s->pass2);
    return 0;
  }
  /* With no frame limit the length of the input is unknown here, so frame_loop makes the same
     comparison while reading, using the pass2_frames stored below. */
  if (s->frames > 0 && r.frames < s->frames) {
    fprintf(stderr, "quor-press: statistics file '%s' lists %d frames, %d asked\n", s->pass2, r.frames, s->frames);
    return 0;
  }
  s->pass2_frames = r.frames;
  return 1;
}

/* Checks after scanning up to the probe; 1 go on, 0 end with *status. */
/* The level table of the library; the entry of `name`, or null. */
static const quor_level *find_level(const char *name) {
  global_levels t;
  int k;
  memset(&t, 0, sizeof t);
  t.version = QUOR_VERSION;
  /* A failed query gives the same null as a name missing from the table, so level_settings reports
     both as an unknown level. */
  if (quor_global(NULL, QUOR_GLOBAL_LEVELS, &t, NULL) < 0) return NULL;
  for (k = 0; k < t.count; ++k)
    if (!strcmp(t.levels[k].name, name)) return &t.levels[k];
  return NULL;
}

/* Null when no -level was given; create_encoder then passes profile 0. */
static const quor_level *chosen_level(const press_settings *s) { return s->level ? find_level(s->level) : NULL; }

/* The tool beyond the Simple profile the settings ask for, or null. */
static const char *advanced_tool(const press_settings *s) {
  /* Only the first match is returned, so a run asking for several such tools is told of them one
     at a time. */
  if (s->max_bframes > 0) return "B-frames (use -max_bframes 0)";
  if (s->qpel) return "quarter-sample motion (-qpel)";
  if (s->gmc) return "global motion (-gmc)";
  if (s->interlaced) return "interlaced coding (-interlaced)";
  if (s->qtype) return "MPEG quantization (-qtype 1)";
  return NULL;
}

/* -level: refuses what the level does not allow and sets its buffer and rate. 1, or 0. */
static int level_settings(press_settings *s) {
  /* Needs the picture size and frame rate, so it runs after input_probe. It may also set the
     bitrate, so check_settings picks its default constant quantizer only afterwards. */
  const quor_level *l;
  long long mbs, rate_num;
  const char *tool;
  if (!s->level) return 1;
  l = find_level(s->level);
  if (!l) {
    fprintf(stderr, "quor-press: unknown level %s: sp@l0, sp@l0b, sp@l1 ... sp@l6 or asp@l0 ... asp@l5\n", s->level);
    return 0;
  }
  /* The value 2 is cleared here without a message, while a tool asked for explicitly stays set and
     is refused by advanced_tool. The clearing must therefore come before that call. */
  if (!l->advanced) {
    /* the tools that only the defaults or a preset turned on */
    if (s->qpel == 2) s->qpel = 0;
    if (s->gmc == 2) s->gmc = 0;
  }
  tool = l->advanced ? NULL : advanced_tool(s);
  if (tool) {
    fprintf(stderr, "quor-press: -level %s (Simple profile) does not allow %s\n", l->name, tool);
    return 0;
  }
  /* Partly covered macroblocks count as whole ones: 176x144 gives 11 * 9 = 99, and 178x144 gives
     12 * 9 = 108. */
  mbs = (long long)((s->width + 15) / 16) * ((s->height + 15) / 16);
  if (mbs > l->max_macroblocks) {
    fprintf(stderr, "quor-press: -level %s allows at most %d macroblocks per picture (%dx%d); %dx%d has %lld\n",
            l->name, (int)l->max_macroblocks, (int)l->width, (int)l->height, s->width, s->height, mbs);
    return 0;
  }
  /* Both sides are multiplied by fps_den to avoid a rounded division. For 99 macroblocks at
     30000/1001, 99 * 30000 = 2970000 is compared with the level's rate times 1001. An fps_den of 0
     skips the test. */
  rate_num = mbs * s->fps_num;
  if (s->fps_den > 0 && rate_num > (long long)l->max_macroblock_rate * s->fps_den) {
    fprintf(stderr,
            "quor-press: -level %s allows at most %d macroblocks per second; %dx%d at %d/%d frames per second "
            "needs %.0f\n",
            l->name, (int)l->max_macroblock_rate, s->width, s->height, s->fps_num, s->fps_den,
            (double)rate_num / s->fps_den);
    return 0;
  }
  if (s->bitrate > l->bitrate) {
    fprintf(stderr, "quor-press: -level %s allows at most %d bits per second; -bitrate asks for %d\n", l->name,
            (int)l->bitrate, s->bitrate);
    return 0;
  }
  /* Values left at 0 or below pass this test and are filled from the level at the end of the
     function. */
  if (s->vbvsize > l->vbv_size || s->vbvmax > l->bitrate || s->vbvpeak > l->bitrate) {
    fprintf(stderr, "quor-press: -level %s allows a VBV buffer of at most %d bits filled at %d bits per second\n",
            l->name, (int)l->vbv_size, (int)l->bitrate);
    return 0;
  }
  /* A single pass without a bitrate would fall back to a constant quantizer. A level needs rate
     control, so an explicit -cq is refused and otherwise three quarters of the level's bitrate are
     taken, for example 48000 of 64000. Dividing first keeps the product within range. */
  if (s->single && s->bitrate == 0) {
    if (s->cq) {
      fprintf(stderr, "quor-press: -level %s needs rate control: -cq cannot keep to its buffer\n", l->name);
      return 0;
    }
    if (!s->pass2) s->bitrate = l->bitrate / 4 * 3;
  }
  if (s->packet_bits > l->packet_bits) {
    fprintf(stderr, "quor-press: -level %s allows video packets of at most %d bits; -packet_bits asks for %d\n",
            l->name, (int)l->packet_bits, s->packet_bits);
    return 0;
  }
  /* With resync markers a packet ends one macroblock after -packet_bits: half the level's length
   * leaves room for that macroblock. */
  if (s->packet_bits <= 0 && (s->slices > 1 || s->data_partitioned || s->rvlc)) s->packet_bits = l->packet_bits / 2;
  /* Done after the refusals, so only unset values take the level's limits. create_encoder later
     hands vbvmax and vbvsize to the library as the rate and buffer behind the level in the header. */
  if (s->vbvsize <= 0) s->vbvsize = l->vbv_size;
  if (s->vbvmax <= 0) s->vbvmax = l->bitrate;
  if (s->vbvpeak <= 0) s->vbvpeak = l->bitrate;
  return 1;
}

/* The status starts as refused, so a check here can simply return 0. input_probe is given the
   pointer and may store another value. Checks that need the size, frame rate or frame count of the
   input stand after the probe. */
static int check_settings(press_settings *s, int *status) {
  *status = PRESS_EXIT_REFUSED;
  /* A size outside 1 to 4095 means it must come from the input's header. Raw input has none, so
     its type is switched to the grey-map one; other types are kept. */
  if (s->width <= 0 || s->width > 4095 || s->height <= 0 || s->height > 4095) {
    fprintf(stderr, "Trying to retrieve width and height from input header\n");
    if (s->type == INPUT_RAW) s->type = INPUT_PGM;
  }
  if (s->quality < 0) s->quality = 0;
  if (s->quality > 6) s->quality = 6;
  if (s->start < 0) {
    fprintf(stderr, "Bad starting frame number %d, cannot be negative\n", s->start);
    return 0;
  }
  /* Comparing the names catches the plain case of one file for both passes; outputs_spare_inputs
     below also finds the same file under another name. The file is opened only to learn early that
     it can be read. */
  if (s->pass2) {
    FILE *f;
    if (s->pass1 && !strcmp(s->pass1, s->pass2)) {
      fprintf(stderr, "Can't use the same statsfile for pass1 and pass2: %s\n", s->pass2);
      return 0;
    }
    f = fopen(s->pass2, "rb");
    if (!f) {
      fprintf(stderr, "Couldn't open statsfile '%s'!\n", s->pass2);
      return 0;
    }
    fclose(f);
  }
  if (!outputs_spare_inputs(s)) return 0;
  if (s->bitrate < 0) {
    fprintf(stderr, "Bad bitrate %d, cannot be negative\n", s->bitrate);
    return 0;
  }
  /* zone_at stops at the first zone that starts after the frame it looks for, so it gives right
     answers only on a sorted list. */
  settings_sort_zones(s);
  /* 15 selects the explicit par_width and par_height, which must then both be positive; 2 to 5
     index the ratio table in open_outputs. */
  if (s->par > 5 && s->par != 15) {
    fprintf(stderr, "Bad PAR: %d. Must be [1..5] or width:height\n", s->par);
    return 0;
  }
  if (s->par == 15 && (s->par_width <= 0 || s->par_height <= 0)) {
    fprintf(stderr, "Bad PAR: %d:%d. Must be [1..5] or width:height\n", s->par_width, s->par_height);
    return 0;
  }
  /* Only 0 is refused: a negative count stands for no limit, and later code tests frames > 0
     before using it as one. */
  if (s->frames == 0) {
    fprintf(stderr, "Wrong number of frames\n");
    return 0;
  }
  /* open_outputs copies exactly four bytes of this string, so a shorter one would be read past its
     end. */
  if (s->fourcc && strlen(s->fourcc) != 4) {
    fprintf(stderr, "quor-press: -fourcc %s is refused: a FourCC has four characters\n", s->fourcc);
    return 0;
  }
  if (s->avi && !strcmp(s->avi, "-")) {
    fprintf(stderr, "quor-press: -avi - is refused: AVI needs a file that can be rewound to complete its headers "
                    "(-mkv - streams Matroska to standard output)\n");
    return 0;
  }
  if (s->out && s->mkv && !strcmp(s->out, "-") && !strcmp(s->mkv, "-")) {
    fprintf(stderr, "quor-press: -o - and -mkv - cannot both write to standard output\n");
    return 0;
  }
  /* From here on the settings describe the real input. The statistics, target size and level
     checks below depend on that and must not move above this line. */
  if (!input_probe(s, status)) return 0;
  /* The rate must be positive for the target size below and for the default key frame interval in
     create_encoder. */
  if (s->framerate <= 0) s->framerate = 25.0f;
  if (s->pass2 && !check_statistics(s)) return 0;
  if (s->size_kb) {
    if (s->frames <= 0) {
      fprintf(stderr, "Bad target size; number of input frames unknown\n");
      return 0;
    }
    if (s->bitrate) {
      fprintf(stderr, "Parameter conflict: Do not specify both -bitrate and -size\n");
      return 0;
    }
    /* The frame limit is a frame number counted from the start of the input, so the start frame
       must lie below it. This also keeps the divisor below above zero. */
    if (s->frames <= s->start) {
      fprintf(stderr, "Bad target size; no frames to encode between start frame %d and frame limit %d\n", s->start,
              s->frames);
      return 0;
    }
    {
      /* The frames coded: those from the start frame up to the limit. */
      double rate = 1024.0f * s->framerate * ((float)(s->size_kb * 8LL) / (float)(s->frames - s->start));
      /* Bits per second are the total bits divided by the playing time. 1000 KB for 1000 frames at
         25 per second gives 1024 * 25 * 8000 / 1000 = 204800. The cap is needed because converting
         a larger double to int is undefined. */
      s->bitrate = rate >= 2147483647.0 ? 2147483647 : (int)rate;
    }
  }
  if (!level_settings(s)) return 0;
  /* Stands last because -size or -level may have set a bitrate by now, and then the run is rate
     controlled. */
  if (s->single && s->bitrate == 0 && s->cq == 0) s->cq = 400;
  return 1;
}

/* The drift refresh by default only with a constant quantizer: under rate control the step in
 * bytes it makes at low quantizers is not foreseen. */
static int drift_refresh(const press_settings *s) {
  /* A negative value means the choice was left to the default; 0 or more is taken as given. */
  return s->drift_refresh >= 0 ? s->drift_refresh : s->single && s->bitrate == 0;
}

/* The threads the encoder will work on (the rule of thread_count in quor.h): one per slice with
 * several slices, else at most one per two macroblock columns and one per macroblock row. */
static int threads_used(const press_settings *s) {
  /* Used for the printed message only: create_encoder passes the unclamped thread count. At
     352x288 there are 22 columns and 18 rows, so 16 threads with one slice give 11, and with four
     slices give 4. */
  const int mb_width = (s->width + 15) / 16, mb_height = (s->height + 15) / 16;
  int slices = s->slices < 1 ? 1 : s->slices, n = s->threads;
  if (mb_height > 0 && slices > mb_height) slices = mb_height;
  if (n > 64) n = 64;
  if (slices > 1) return n < slices ? n : slices;
  if (mb_width > 0 && n > (mb_width + 1) / 2) n = (mb_width + 1) / 2;
  if (mb_height > 0 && n > mb_height) n = mb_height;
  return n < 1 ? 1 : n;
}

/* Must run before create_encoder: it initialises the library and replaces a thread count of 0. It
   returns the CPU flags it passed, which plugins_build needs as well. */
static int library_setup(press_settings *s) {
  static const struct {
    unsigned bit;
    const char *word;
  } words[] = {{QUOR_PROC_ASM, "ASM "},     {QUOR_PROC_MMX, "MMX "},     {QUOR_PROC_MMXEXT, "MMXEXT "},
               {QUOR_PROC_SSE, "SSE "},     {QUOR_PROC_SSE2, "SSE2 "},   {QUOR_PROC_SSE3, "SSE3 "},
               {QUOR_PROC_SSSE3, "SSSE3 "}, {QUOR_PROC_SSE41, "SSE41 "}, {QUOR_PROC_AVX2, "AVX2 "},
               {QUOR_PROC_3DNOW, "3DNOW "}, {QUOR_PROC_3DNOWEXT, "3DNOWEXT "}, {QUOR_PROC_TSC, "TSC "}};
  global_init_params init;
  global_info info;
  size_t k;
  memset(&init, 0, sizeof init);
  init.version = QUOR_VERSION;
  init.cpu_flags = s->use_assembler ? 0 : (int32_t)QUOR_PROC_FORCE;
  init.debug = s->debug;
  quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);
  memset(&info, 0, sizeof info);
  info.version = QUOR_VERSION;
  quor_global(NULL, QUOR_GLOBAL_INFO, &info, NULL);
  if (info.build) fprintf(stderr, "quorlib build version: %s\n", info.build);
  /* The version holds one number per byte, highest first: 0x010203 prints as 1.2.3. The signed
     casts let a byte of 0xFF show as -1. */
  fprintf(stderr, "Bitstream version: %d.%d.%d\n", (signed char)(info.actual_version >> 16),
          (signed char)(info.actual_version >> 8), (signed char)info.actual_version);
  fprintf(stderr, "Detected CPU flags: ");
  for (k = 0; k < sizeof words / sizeof words[0]; ++k)
    if ((unsigned)info.cpu_flags & words[k].bit) fprintf(stderr, "%s", words[k].word);
  fprintf(stderr, "\n");
  fprintf(stderr, "Detected %d cpus,", info.thread_count);
  /* 0 asks for one thread per detected CPU. The result is stored in the settings, so the encoder
     gets it too. */
  if (s->threads == 0) s->threads = info.thread_count;
  fprintf(stderr, " using %d threads.\n", threads_used(s));
  return init.cpu_flags;
}

/* Which value of the creation record the encoder refuses, and why. */
static void explain_refusal(const encoder_create_params *c) {
  /* The library returns only an error number, so this tests the likely values again. It can print
     several lines, or none when the cause lies elsewhere. */
  const int32_t size[2] = {c->width, c->height};
  static const char *const what[2] = {"width", "height"};
  int k;
  for (k = 0; k < 2; ++k) {
    if (size[k] < 2 || size[k] > QUOR_ENC_MAX_SIZE)
      fprintf(stderr, "quor-press: the picture %s %d is refused: it must lie within 2...%d\n", what[k], (int)size[k],
              QUOR_ENC_MAX_SIZE);
    else if (size[k] & 1)
      fprintf(stderr, "quor-press: the picture %s %d is refused: the encoder takes even widths and heights only\n",
              what[k], (int)size[k]);
  }
  if (c->time_increment > 0 && c->time_resolution <= 0)
    fprintf(stderr, "quor-press: the frame rate %d/%d is refused: both numbers must be positive\n",
            (int)c->time_resolution, (int)c->time_increment);
  if (c->zone_count > QUOR_ENC_MAX_ZONES)
    fprintf(stderr, "quor-press: %d zones are refused: at most %d\n", (int)c->zone_count, QUOR_ENC_MAX_ZONES);
  if (c->max_bframes > QUOR_ENC_MAX_BFRAMES)
    fprintf(stderr, "quor-press: %d B-frames in a row are refused: at most %d\n", (int)c->max_bframes,
            QUOR_ENC_MAX_BFRAMES);
}

/* Fills the creation record from the settings. The handle is stored only on success, so after a
   failure encode still holds null and skips the destroy call. */
static int create_encoder(press_settings *s, press_plugins *plugins, void **handle) {
  encoder_create_params c;
  /* This array lives on the stack, so zone_list points to valid memory only until the function
     returns. The copy loop relies on zone_count being at most PRESS_MAX_ZONES. */
  zone_entry zones[PRESS_MAX_ZONES];
  int k, r;
  memset(&c, 0, sizeof c);
  c.version = QUOR_VERSION;
  c.profile = chosen_level(s) ? chosen_level(s)->indication : 0;
  c.width = s->width;
  c.height = s->height;
  for (k = 0; k < s->zone_count; ++k) {
    zones[k].frame = s->zones[k].start_frame;
    zones[k].mode = s->zones[k].mode;
    zones[k].increment = s->zones[k].value;
    zones[k].base = 100;
  }
  c.zone_count = s->zone_count;
  c.zone_list = s->zone_count ? zones : NULL;
  c.plugin_count = plugins->count;
  c.plugin_list = plugins->count ? plugins->list : NULL;
  c.thread_count = s->threads;
  c.max_bframes = s->max_bframes;
  c.global_flags = (s->packed ? QUOR_GLOBAL_PACKED : 0) | (s->closed_gop ? QUOR_GLOBAL_CLOSED_GOP : 0) |
                   (s->stats ? QUOR_GLOBAL_EXTRA_STATS : 0) | (s->spec_idct ? QUOR_GLOBAL_SPEC_IDCT : 0) |
                   (drift_refresh(s) ? QUOR_GLOBAL_DRIFT_REFRESH : 0) |
                   (s->data_partitioned ? QUOR_GLOBAL_DATA_PARTITIONED : 0) | (s->rvlc ? QUOR_GLOBAL_REVERSIBLE_VLC : 0);
  /* Time is counted in ticks of 1/fps_num second and a frame lasts fps_den ticks: 30000/1001
     becomes a resolution of 30000 with an increment of 1001. */
  c.time_increment = s->fps_den;
  c.time_resolution = s->fps_num;
  /* By default a key frame comes at least about every ten seconds. The rate is truncated before
     the product, so 29.97 gives 290 frames. */
  c.max_key_interval = s->max_key_interval > 0 ? s->max_key_interval : 10 * (int)s->framerate;
  c.frame_drop_ratio = s->drop;
  c.bquant_ratio = s->bquant_ratio;
  c.bquant_offset = s->bquant_offset;
  c.quant_floor[0] = s->imin;
  c.quant_floor[1] = s->pmin;
  c.quant_floor[2] = s->bmin;
  c.quant_ceiling[0] = s->imax;
  c.quant_ceiling[1] = s->pmax;
  c.quant_ceiling[2] = s->bmax;
  c.first_frame_number = s->start;
  c.slice_count = s->slices;
  /* The field counts only together with its flag, so both are set or neither is. The first time
     stamp and the video signal below follow the same pattern. */
  if (s->packet_bits > 0) {
    c.global_flags |= QUOR_GLOBAL_PACKET_BITS;
    c.packet_bits = s->packet_bits;
  }
  if (s->time_frame > 0) {
    c.global_flags |= QUOR_GLOBAL_FIRST_STAMP;
    /* The frame number is turned into ticks: frame 100 at 30000/1001 starts at tick 100100. The
       cast comes first so that the product is formed in 64 bits. */
    c.first_stamp = (int64_t)s->time_frame * s->fps_den;
  }
  if (s->signal_given) {
    c.global_flags |= QUOR_GLOBAL_VIDEO_SIGNAL;
    c.video_format = s->video_format;
    c.video_range = s->video_range;
    c.colour_primaries = s->colour_primaries;
    c.transfer_characteristics = s->transfer;
    c.matrix_coefficients = s->matrix;
  }
  c.global_flags |= QUOR_GLOBAL_LEVEL_FIELDS;
  /* The level in the header has to cover the highest rate, so the larger of the buffer's fill rate
     and the bitrate is passed. */
  c.level_bitrate = s->vbvmax > s->bitrate ? s->vbvmax : s->bitrate;
  c.level_vbv_size = s->vbvsize;
  /* The level is chosen before the first frame arrives, so the tools that frame_settings requests
     with each frame are announced here as well. Keep the two lists in step. */
  c.level_vol_flags = (s->qpel ? QUOR_VOL_QUARTER_SAMPLE : 0) | (s->gmc ? QUOR_VOL_GMC : 0) |
                      (s->interlaced ? QUOR_VOL_INTERLACED : 0) | (s->qtype ? QUOR_VOL_MPEG_QUANT : 0);
  r = quor_encore(NULL, QUOR_OP_CREATE, &c, NULL);
  if (r < 0) {
    fprintf(stderr, "Encore INIT problem, return value %d\n", r);
    explain_refusal(&c);
    return -1;
  }
  /* Only a warning: the encoder was created and the run goes on. */
  if (c.level_exceeded)
    fprintf(stderr,
            "quor-press: the stream exceeds every level of its profile (size, rate or bit rate); its header "
            "claims the highest, 0x%02X\n",
            (unsigned)c.level);
  *handle = c.handle;
  return 0;
}

/* The zone covering input frame n: the last in start order that began at or before it. */
static const press_zone *zone_at(const press_settings *s, int n) {
  /* With zones starting at 0, 100 and 250, frame 120 gets the one from 100. A frame before the
     first zone gets null, and of zones with equal starts the later in the list wins. */
  const press_zone *z = NULL;
  int k;
  for (k = 0; k < s->zone_count && s->zones[k].start_frame <= n; ++k) z = &s->zones[k];
  return z;
}

/* Expects a zeroed record, because fields that do not apply are left untouched. The frame type,
   the buffer and the input picture are the caller's part. */
static void frame_settings(const press_settings *s, int n, encoder_frame_params *f) {
  const press_zone *z = zone_at(s, n);
  f->vol_flags = (s->stats ? QUOR_VOL_EXTRA_STATS : 0) | (s->qpel ? QUOR_VOL_QUARTER_SAMPLE : 0) |
                 (s->gmc ? QUOR_VOL_GMC : 0) | (s->interlaced ? QUOR_VOL_INTERLACED : 0);
  if (s->qtype) {
    f->vol_flags |= QUOR_VOL_MPEG_QUANT;
    f->quant_intra_matrix = s->matrix_loaded ? s->intra_matrix : NULL;
    f->quant_inter_matrix = s->matrix_loaded ? s->inter_matrix : NULL;
  }
  f->aspect_ratio_info = s->par;
  if (s->par == 15) {
    f->par_width = s->par_width;
    f->par_height = s->par_height;
  }
  {
    /* The values are given by position, so their order must match the fields of press_tools. Both
       flag words come from this one record and therefore agree. */
    const press_tools t = {s->quality,     s->vhqmode, s->bvhq,  s->qpel,      s->gmc,
                           s->max_bframes, s->trellis, s->turbo, s->chroma_me, s->bstrict, s->bdirect};
    f->vop_flags = press_tools_vop_flags(&t) | (s->interlaced == 2 ? QUOR_VOP_TOP_FIELD_FIRST : 0) |
                   (s->vop_debug ? QUOR_VOP_DEBUG : 0) | (s->metric == 1 ? QUOR_VOP_HVS_METRIC : 0);
    f->motion_flags = press_tools_motion_flags(&t);
  }
  /* The options of a zone are added to the flags of the run and cannot clear any. The B-frame
     threshold matters only when B-frames are enabled. */
  if (z) {
    f->vop_flags |= (z->greyscale ? QUOR_VOP_LUMA_ONLY : 0) | (z->chroma_opt ? QUOR_VOP_CHROMA_OPT : 0) |
                    (z->cartoon ? QUOR_VOP_STATIC_BIAS : 0);
    f->motion_flags |= z->cartoon ? QUOR_ME_STATIC_DETECT : 0;
    if (s->max_bframes > 0) f->bframe_threshold = z->bframe_threshold;
  }
}

static float plane_psnr(int sse, int samples) {
  /* 48.131 is 20 * log10(255), the peak of 8-bit samples. A mean squared error of 1 gives 48.13 dB
     and one of 100 gives 28.13. An exact plane would be infinite, so 0 is returned and enters the
     averages as 0. */
  return sse ? (float)(48.131 - 10 * log10((float)sse / (float)samples)) : 0.0f;
}

/* Writes one encoder result to the current folder; counter 7 gives frame00007.m4v. An existing
   file of that name is overwritten. */
static int save_frame(int counter, const uint8_t *data, int r) {
  char name[64];
  FILE *f;
  int ok;
  snprintf(name, sizeof name, "%sframe%05d.m4v", "./", counter);
  f = fopen(name, "w+b");
  if (!f) {
    fprintf(stderr, "Error opening output file %s\n", name);
    return -1;
  }
  ok = fwrite(data, 1, (size_t)r, f) == (size_t)r;
  /* fclose stands first in the expression so that the file is closed even after a short write. Its
     result counts because buffered bytes may reach the disk only then. */
  ok = (fclose(f) == 0) && ok;
  if (!ok) fprintf(stderr, "Error writing output file %s\n", name);
  return ok ? 0 : -1;
}

/* encode zeroes this before its first jump to the clean-up, so close_outputs can run at any stage,
   also with outputs that were never opened. */
typedef struct {
  media_output stream; /* -o */
  media_output avi;    /* -avi: packed frames as they are, one chunk per frame time */
  media_output mkv;    /* -mkv: the bytes of the stream, each picture with its time stamp */
  /* Unlike the others this is an input: frame_loop takes one entry from it for each non-empty
     result. */
  FILE *timecodes;
} outputs;

/* On failure the outputs opened so far stay open; the caller's close_outputs discards them. */
static int open_outputs(outputs *o, const press_settings *s) {
  media_info info;
  memset(&info, 0, sizeof info);
  info.width = s->width;
  info.height = s->height;
  info.fps_num = s->fps_num;
  info.fps_den = s->fps_den;
  info.par_width = 1;
  info.par_height = 1;
  if (s->par == 15) {
    info.par_width = s->par_width;
    info.par_height = s->par_height;
  } else if (s->par >= 2 && s->par <= 5) {
    /* Indexed by the aspect_ratio_info code of MPEG-4 Part 2, where 2 is 12:11 and 5 is 40:33.
       Rows 0 and 1 only fill the places below the first code used here. */
    static const int ratio[6][2] = {{1, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    info.par_width = ratio[s->par][0];
    info.par_height = ratio[s->par][1];
  }
  if (s->signal_given) {
    info.signal = 1;
    info.video_range = s->video_range;
    info.colour_primaries = s->colour_primaries;
    info.transfer_characteristics = s->transfer;
    info.matrix_coefficients = s->matrix;
  }
  if (s->out && m4v_output_open(&o->stream, s->out) != 0) return -1;
  if (s->fourcc) memcpy(info.fourcc, s->fourcc, 4);
  if (s->avi && avi_output_open(&o->avi, s->avi, &info) != 0) return -1;
  if (s->mkv && mkv_output_open(&o->mkv, s->mkv, &info) != 0) return -1;
  return 0;
}

/* Completes the outputs, or (when the run failed) removes them. */
static int close_outputs(outputs *o, int failed) {
  int r = 0;
  if (failed) {
    output_discard(&o->stream);
    output_discard(&o->avi);
    output_discard(&o->mkv);
  } else {
    /* All three are closed even if one fails, and a single failure is enough for -1, which encode
       turns into a failed status. */
    r = output_close(&o->stream);
    if (output_close(&o->avi) != 0) r = -1;
    if (output_close(&o->mkv) != 0) r = -1;
  }
  if (o->timecodes) fclose(o->timecodes);
  return r;
}

/* The files the plug-ins write under the names of -pass1 and -ssim_file: temporary names until
 * the encoder is destroyed and has completed them. */
typedef struct {
  /* final_name is what the user asked for and part the temporary name. A null final_name marks a
     file that was not requested. */
  const char *final_name[2];
  char *part[2];
} plugin_files;

/* Swaps the temporary names into the settings, so it must run before plugins_build reads them.
   final_name is recorded before anything can fail, so that end_plugin_files also covers a
   half-finished start. */
static int begin_plugin_files(plugin_files *pf, press_settings *s) {
  const char **names[2] = {&s->pass1, &s->ssim_file};
  static const char *what[2] = {"statistics file", "SSIM file"};
  int k;
  memset(pf, 0, sizeof *pf);
  for (k = 0; k < 2; ++k) {
    FILE *f;
    if (!*names[k]) continue;
    pf->final_name[k] = *names[k];
    pf->part[k] = cli_part_begin(*names[k]);
    /* Creating the empty file now reports an unwritable place before any frame is coded. */
    f = pf->part[k] ? fopen(pf->part[k], "w") : NULL;
    if (!f || fclose(f) != 0) {
      fprintf(stderr, "Error opening output file %s: %s (the %s)\n", *names[k], strerror(errno), what[k]);
      return -1;
    }
    *names[k] = pf->part[k];
  }
  return 0;
}

/* Call it after the encoder is destroyed, because the plug-ins complete their files then. With ok
   the files take their final names; the settings get the user's names back either way. */
static void end_plugin_files(plugin_files *pf, press_settings *s, int ok) {
  int k;
  for (k = 0; k < 2; ++k) {
    if (!pf->final_name[k]) continue;
    if (cli_part_end(pf->part[k], pf->final_name[k], ok) != 0 && ok)
      fprintf(stderr, "quor-press: cannot write %s: %s\n", pf->final_name[k], strerror(errno));
    pf->part[k] = NULL;
  }
  s->pass1 = pf->final_name[0] ? pf->final_name[0] : s->pass1;
  s->ssim_file = pf->final_name[1] ? pf->final_name[1] : s->ssim_file;
}

/* The first length is what the call returned and the second what the report gives for its frame;
   they can differ, for example when a packed call returns two frames. While the encoder is being
   emptied, c is -1. */
static void print_line(const press_settings *s, int c, const encoder_frame_params *f, const encoder_frame_stats *st,
                       double ms, int r, const char *letter, const float psnr[3]) {
  printf("%5d: key=%i, time= %6.0f, len= %7d", c, f->out_flags & QUOR_OUT_KEYFRAME, ms, r);
  printf(" | type=%s, quant= %2d, len= %7d", letter, st->quant, st->length);
  if (s->stats) printf(", psnr y = %2.2f, psnr u = %2.2f, psnr v = %2.2f", psnr[0], psnr[1], psnr[2]);
  printf("\n");
}

static double seconds_since(const struct timespec *t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* The nanosecond difference may be negative and the sum still holds: from 5.9 s to 7.1 s it is 2
     - 0.8 = 1.2. */
  return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_nsec - t0->tv_nsec) / 1e9;
}

static void put_duration(char *buf, size_t size, double seconds) {
  /* Rounds to the nearest second, with negative times shown as zero: 3725.4 prints as 1:02:05. */
  const long s = seconds > 0 ? (long)(seconds + 0.5) : 0;
  snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

/* A progress line: on a terminal it rewrites itself, elsewhere each is a line of its own. The
 * last one, after the run, gives the totals of every frame. */
static void print_progress(const press_settings *s, const run_totals *t, int last) {
  /* Kilobits per second of playing time: 1000000 bytes in 200 frames at 25 per second give 8 * 25
     * 1000 / 200 = 1000. */
  const float rate = t->n ? 8 * s->framerate * (float)(t->total_bytes / 1000) / (float)t->n : 0.0f;
  /* Speed is based on the time measured around the encoder calls, while elapsed and remaining use
     the wall clock and include reading and writing. */
  const double fps = t->total_ms > 0 ? t->n * 1000 / t->total_ms : 0.0;
  const double elapsed = seconds_since(&t->started);
  const int tty = isatty(fileno(stderr));
  char when[64], left[32];
  put_duration(when, sizeof when, elapsed);
  if (tty) fputc('\r', stderr);
  if (s->frames > 0 && s->frames > s->start)
    fprintf(stderr, "%7d frames(%3d%%) encoded, %6.2f fps, Average Bitrate = %5.0fkbps", t->n,
            t->n * 100 / (s->frames - s->start), fps, rate);
  else
    fprintf(stderr, "%7d frames encoded, %6.2f fps, Average Bitrate = %5.0fkbps", t->n, fps, rate);
  fprintf(stderr, ", elapsed %s", when);
  if (!last && t->expected > t->n && t->n > 0) {
    /* Assumes the remaining frames take as long as those done: 100 of 400 frames in 10 seconds
       leave 30 seconds. */
    put_duration(left, sizeof left, elapsed * (t->expected - t->n) / t->n);
    fprintf(stderr, ", remaining %s", left);
  } else if (tty) {
    fputs("                     ", stderr); /* over the remaining time of the line before */
  }
  if (!tty || last) fputc('\n', stderr);
  fflush(stderr);
}

/* Each turn reads a picture, encodes it and writes what comes back. After the input ends, turns
   without a picture empty the encoder until it reports the end of the stream. Read and encode
   errors also go through this emptying, while write errors leave at once. Returns -1 if anything
   failed. */
static int frame_loop(press_settings *s, void *encoder, press_input *in, outputs *o,
                      uint8_t *buffer, int buffer_size, run_totals *t) {
  int exhausted = 0, output_counter = s->start, packed_b = 0, failed = 0;
  const int write_any = s->save || s->out || s->avi || s->mkv;
  for (;;) {
    /* frame numbers stay ints: an input longer than that ends there */
    const int c = t->n <= INT_MAX - s->start ? t->n + s->start : INT_MAX;
    encoder_frame_params f;
    encoder_frame_stats st;
    clock_t t0;
    double ms;
    int r, type = 0;
    /* The limit is a frame number, not a count: start 10 with -frames 50 codes frames 10 to 49,
       which is 40 frames. */
    if ((s->frames > 0 && c >= s->frames) || c == INT_MAX) exhausted = 1;
    if (!exhausted) {
      /* A positive result means a picture, 0 the end of the input and a negative one an error. */
      int got = in->read(in, c);
      if (got <= 0) exhausted = 1;
      if (got < 0) failed = 1;
      if (got > 0 && s->pass2 && c >= s->pass2_frames) {
        /* the input goes on past the statistics: the rest would be coded without rate control */
        fprintf(stderr, "quor-press: statistics file '%s' lists %d frames, the input has more (-frames %d)\n",
                s->pass2, s->pass2_frames, s->pass2_frames);
        failed = exhausted = 1;
      }
    }
    /* The last frame is requested as a P-frame, since a B-frame would need a later reference: with
       -frames 100 that is frame 99. Without a limit, frames - 1 is negative and becomes a huge
       unsigned number, so the rule does not apply. */
    if (s->max_bframes > 0 && (unsigned)c >= (unsigned)(s->frames - 1)) type = QUOR_TYPE_PVOP;
    if (s->quality == 0) type = QUOR_TYPE_IVOP;
    {
      int k;
      /* A zone acts on the type only at its first frame, and there it overrides both rules above.
         Starts are compared with the number of frames read, not with c. */
      for (k = 0; k < s->zone_count; ++k)
        if (s->zones[k].start_frame == t->n) type = s->zones[k].key_frame ? QUOR_TYPE_IVOP : QUOR_TYPE_AUTO;
    }
    memset(&f, 0, sizeof f);
    f.version = QUOR_VERSION;
    f.type = type;
    frame_settings(s, t->n, &f);
    /* The same buffer serves every call, so a result must be written out before the next turn. */
    f.bitstream = buffer;
    f.length = buffer_size;
    if (exhausted) {
      /* A null colour space tells the encoder that no picture comes, so it hands out what it still
         holds. */
      f.input.csp = QUOR_CSP_NULL;
    } else {
      f.input.csp = in->csp;
      f.input.plane[0] = in->picture;
      f.input.stride[0] = in->stride;
    }
    memset(&st, 0, sizeof st);
    st.version = QUOR_VERSION;
    /* clock() gives the processor time of the whole process, so with several threads it can run
       faster than the wall clock. */
    t0 = clock();
    r = quor_encore(encoder, QUOR_OP_ENCODE, &f, &st);
    ms = (double)(clock() - t0) * 1000.0 / CLOCKS_PER_SEC;
    /* A type of 0 or less means the call reported no coded frame, so there is nothing to count or
       print. With B-frames a report can belong to an earlier picture than the one just passed in. */
    if (st.type > 0) {
      static const char *letters[] = {"U", "I", "P", "B", "S"};
      const char *letter = st.type <= 4 ? letters[st.type] : "U";
      tally *ty = st.length > 8 && st.type >= 1 && st.type <= 4 ? &t->types[st.type - 1] : &t->types[4];
      float psnr[3];
      if (st.type == QUOR_TYPE_BVOP && s->packed) packed_b = 1;
      ty->count++;
      ty->bytes += st.length;
      if (st.quant >= 0 && st.quant < 32) ty->quant[st.quant]++;
      psnr[0] = plane_psnr(st.sse_y, s->width * s->height);
      /* Each chroma plane has half the width and half the height: 176x144 samples for a 352x288
         picture. */
      psnr[1] = plane_psnr(st.sse_u, (s->height / 2) * (s->width / 2));
      psnr[2] = plane_psnr(st.sse_v, (s->height / 2) * (s->width / 2));
      if (!s->progress)
        print_line(s, exhausted ? -1 : c, &f, &st, ms, r, letter, psnr);
      else if (t->n % s->progress == 1)
        print_progress(s, t, 0);
      if (s->stats) {
        t->psnr_sum[0] += psnr[0];
        t->psnr_sum[1] += psnr[1];
        t->psnr_sum[2] += psnr[2];
      }
    }
    if (r < 0) {
      /* The first error switches to emptying, so frames already accepted still come out. A second
         error then arrives with exhausted set and ends the loop, so this cannot repeat forever. */
      if (!exhausted) {
        /* an encoder error while reading: empty the encoder, then end with the error */
        fprintf(stderr, "quor-press: encoding frame %d failed (error %d)\n", c, r);
        failed = exhausted = 1;
        continue;
      }
      if (r != QUOR_E_END_OF_STREAM) {
        fprintf(stderr, "quor-press: emptying the encoder failed (error %d)\n", r);
        failed = 1;
      }
      break;
    }
    t->total_bytes += r;
    t->total_ms += ms;
    /* A result of 0 bytes is normal while the encoder holds pictures back: nothing is written, but
       the picture still counts as read. */
    if (r > 0 && write_any) {
      int fail = 0;
      /* A timecode file with fewer entries than there are non-empty results ends the run as
         failed. */
      if (o->timecodes) {
        char entry[64];
        if (fscanf(o->timecodes, "%63s", entry) != 1) {
          fprintf(stderr, "Error reading timecode file, frame %d\n", output_counter);
          failed = 1;
          break;
        }
      }
      if (s->save && save_frame(output_counter, buffer, r) != 0) fail = 1;
      if (!fail && s->avi && o->avi.write(&o->avi, buffer, (size_t)r, f.out_flags & QUOR_OUT_KEYFRAME) != 0) fail = 1;
      /* This edits the buffer in place, so its position matters: the per-frame file and the AVI
         above receive the packed bytes, the elementary stream and Matroska below the changed ones. */
      if ((f.out_flags & QUOR_OUT_KEYFRAME) && s->packed) press_unpack_userdata(buffer, r);
      /* The placeholder after packed B-frames comes with the reference's report; a short
       * B-frame of its own (a still picture of a few macroblocks) is a picture. */
      if (!(packed_b && r <= 8 && st.type != QUOR_TYPE_BVOP)) {
        if (!fail && s->out && o->stream.write(&o->stream, buffer, (size_t)r, 0) != 0) fail = 1;
        if (!fail && s->mkv && o->mkv.write(&o->mkv, buffer, (size_t)r, f.out_flags & QUOR_OUT_KEYFRAME) != 0)
          fail = 1;
      }
      if (fail) {
        failed = 1;
        break;
      }
      output_counter++;
      /* A packed B-frame sets packed_b, and the next result reported as another type clears it.
         The test above thus drops at most that one short result, and only from -o and -mkv. */
      if (st.type != QUOR_TYPE_BVOP) packed_b = 0;
    }
    /* Turns that only empty the encoder do not count, so n stays the number of pictures read. */
    if (!exhausted) t->n++;
  }
  return failed ? -1 : 0;
}

static void print_totals(const press_settings *s, const run_totals *t) {
  static const char *names[5] = {"I", "P", "B", "S", "N"};
  double avg_ms = -1.0;
  int avg_bytes = -1, k;
  float avg_psnr[3] = {0, 0, 0};
  printf("\n");
  printf("Tot: enctime(ms) =%7.2f,               length(bytes) = %7d\n", t->total_ms, (int)t->total_bytes);
  if (t->n > 0) {
    avg_ms = t->total_ms / t->n;
    avg_bytes = (int)(t->total_bytes / t->n);
    for (k = 0; k < 3; ++k) avg_psnr[k] = t->psnr_sum[k] / t->n;
  }
  printf("Avg: enctime(ms) =%7.2f, fps =%7.2f, length(bytes) = %7d", avg_ms, 1000 / avg_ms, avg_bytes);
  if (s->stats) printf(", psnr y = %2.2f, psnr u = %2.2f, psnr v = %2.2f", avg_psnr[0], avg_psnr[1], avg_psnr[2]);
  printf("\n");
  for (k = 0; k < 4; ++k) {
    const tally *ty = &t->types[k];
    int q, lo = 0, hi = 0;
    double sum = 0;
    if (!ty->count) continue;
    /* For quantizer 2 used three times and 5 once this gives lo 2, hi 5 and a mean of 11 / 4 =
       2.75. The scan starts at 1 because a lo of 0 means none found yet. */
    for (q = 1; q < 32; ++q)
      if (ty->quant[q]) {
        if (!lo) lo = q;
        hi = q;
        sum += (double)q * ty->quant[q];
      }
    printf("%s frames: %6d frames, size = %7d/%7d, quants = %2d / %.2f / %2d\n", names[k], ty->count,
           (int)(ty->bytes / ty->count), (int)ty->bytes, lo, sum / ty->count, hi);
  }
  if (t->types[4].count)
    printf("N frames: %6d frames, size = %7d/%7d\n", t->types[4].count,
           (int)(t->types[4].bytes / t->types[4].count), (int)t->types[4].bytes);
}

/* The frames the run will read: up to the frame limit, or what a raw or YUV4MPEG2 file holds
 * (the latter counted with plain FRAME lines). 0 unknown. */
static int expected_frames(const press_settings *s, const press_input *in) {
  /* The result only feeds the remaining time in print_progress, so an estimate is enough. Pipes
     and other inputs without a fixed size give 0. */
  struct stat st;
  long long n;
  if (s->frames > 0) return s->frames > s->start ? s->frames - s->start : 0;
  if ((s->type != INPUT_RAW && s->type != INPUT_Y4M) || !in->file || in->file == stdin || !in->frame_bytes) return 0;
  if (fstat(fileno(in->file), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (s->type == INPUT_RAW) {
    /* The start frames are part of the file and are taken off: 100 frames with start 10 leave 90. */
    n = (long long)st.st_size / (long long)in->frame_bytes - s->start;
  } else {
    const off_t at = ftello(in->file); /* after the header and the skipped start frames */
    /* The 6 bytes are the "FRAME" line with its newline before each picture. The position already
       lies past the start frames, so they are not subtracted again. */
    n = at < 0 ? 0 : ((long long)st.st_size - at) / (long long)(in->frame_bytes + 6);
  }
  return n > 0 && n < INT_MAX ? (int)n : 0;
}

/* Opening for reading, encoder creation, the loop; any failure ends the run with a non-zero status. */
static int encode(press_settings *s, int cpu_flags, run_totals *t) {
  /* Every failure jumps to one clean-up, so whatever it touches must be in a known state first.
     input_close runs even when input_open failed, so input_open must leave the record fit for
     closing. */
  press_input in;
  press_plugins plugins;
  outputs o;
  plugin_files pf;
  void *encoder = NULL;
  uint8_t *buffer = NULL;
  int buffer_size, status = PRESS_EXIT_FAILED;
  memset(&o, 0, sizeof o);
  memset(&pf, 0, sizeof pf);
  if (input_open(&in, s) != 0) goto done;
  if (s->timecode) {
    char line[256];
    o.timecodes = fopen(s->timecode, "r");
    if (!o.timecodes) {
      fprintf(stderr, "Couldn't open timecode file '%s'!\n", s->timecode);
      goto done;
    }
    /* The header line is skipped here. An empty file passes and fails at the first entry that
       frame_loop asks for. */
    if (!fgets(line, sizeof line, o.timecodes)) line[0] = 0; /* "# timecode format v2" */
  }
  /* packed, one call can return a reference frame and a B-frame */
  buffer_size = QUOR_ENC_MAX_FRAME_BYTES(s->width, s->height) * (s->packed && s->max_bframes > 0 ? 2 : 1);
  buffer = (uint8_t *)malloc((size_t)buffer_size);
  if (!buffer) {
    fprintf(stderr, "quor-press: out of memory for the output buffer\n");
    goto done;
  }
  (void)cpu_flags;
  if (begin_plugin_files(&pf, s) != 0) goto done;
  if (plugins_build(&plugins, s, cpu_flags) != 0) goto done;
  /* The encoder is created before the outputs are opened, so settings it refuses leave existing
     output files untouched. */
  if (create_encoder(s, &plugins, &encoder) != 0) goto done;
  if (open_outputs(&o, s) != 0) goto done;
  t->expected = expected_frames(s, &in);
  clock_gettime(CLOCK_MONOTONIC, &t->started);
  /* The loop's result alone is not enough: the input keeps its own failure mark, and either one
     fails the run. */
  if (frame_loop(s, encoder, &in, &o, buffer, buffer_size, t) == 0 && !in.failed) status = 0;
  /* A run without frames counts as failed, so the clean-up discards its empty outputs. */
  if (status == 0 && t->n == 0) {
    fprintf(stderr, "quor-press: no frame was read from %s%s; nothing was encoded\n", in.name ? in.name : "the input",
            s->start > 0 ? " at or after the start frame" : "");
    status = PRESS_EXIT_FAILED;
  }
  if (s->progress) print_progress(s, t, 1);
done:
  if (encoder) {
    /* Must come before end_plugin_files: an error here changes the status, and that decides
       whether the plug-ins' files get their final names. */
    int r = quor_encore(encoder, QUOR_OP_DESTROY, NULL, NULL);
    if (r != 0) {
      /* the files of the plug-ins are completed here */
      fprintf(stderr, "Encore RELEASE problem return value %d\n", r);
      if (pf.final_name[0]) fprintf(stderr, "quor-press: the statistics file %s may not be complete\n", pf.final_name[0]);
      if (pf.final_name[1]) fprintf(stderr, "quor-press: the SSIM file %s may not be complete\n", pf.final_name[1]);
      if (s->dump) fprintf(stderr, "quor-press: -dump could not write all its pictures into the current folder\n");
      status = PRESS_EXIT_FAILED;
    }
  }
  end_plugin_files(&pf, s, status == 0);
  input_close(&in);
  if (close_outputs(&o, status != 0) != 0) status = PRESS_EXIT_FAILED;
  free(buffer);
  return status;
}

int main(int argc, char **argv) {
  press_settings *s = (press_settings *)malloc(sizeof *s);
  run_totals t;
  int status = 0, cpu_flags;
  cli_part_signals();
  /* A stream on standard output is kept apart from every line of text, the library's included. */
  if (settings_stream_to_stdout(argc, argv) && !cli_take_stdout()) {
    fprintf(stderr, "quor-press: standard output cannot be kept for the stream\n");
    return PRESS_EXIT_FAILED;
  }
  if (!settings_asks_about_itself(argc, argv)) {
    printf("quor-press - raw mpeg4 bitstream encoder ");
    printf("\n\n");
    /* Flushed now so that the banner appears before the messages on standard error. */
    fflush(stdout);
  }
  if (!s) return PRESS_EXIT_FAILED;
  settings_defaults(s);
  /* The checks run only if the scan says to go on. Either of them leaves the exit status for an
     early end, which need not be an error. */
  if (!settings_scan(s, argc, argv, &status) || !check_settings(s, &status)) {
    free(s);
    return status;
  }
  cpu_flags = library_setup(s);
  memset(&t, 0, sizeof t);
  status = encode(s, cpu_flags, &t);
  /* The totals also appear after a failed run, as long as a frame was read. */
  if (t.n > 0) print_totals(s, &t);
  /* Cleared so that an old error number is not blamed on standard output. If a write failed
     earlier and the flush sets none, the plain words are printed instead. */
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "quor-press: cannot write the frame lines and totals to standard output: %s\n",
            errno ? strerror(errno) : "write failed");
    status = PRESS_EXIT_FAILED;
  }
  free(s);
  return status;
}
