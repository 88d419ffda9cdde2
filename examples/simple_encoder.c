/* Encodes raw I420 or y4m input into an MPEG-4 elementary stream, at a fixed quantizer or with
 * the library's rate-control plug-ins.
 *
 *   simple_encoder [-w W -h H] [-q Q] [-k KEYINT] [-preset ultrafast|fast|medium|slow|best] [-4mv] [-qpel]
 *                  [-trellis] [-chroma] [-wide] [-turbo] [-gmc] [-rd N] [-rdfast] [-bvhq] [-bf N] [-packed]
 *                  [-idct spec|accurate] [-drift-refresh] [-bquant R[,O]] [-closed-gop] [-slices N] [-packet-bits N] [-dp] [-rvlc] [-threads N] [-bitrate KBPS [-smoother N]]
 *                  [-pass1 FILE] [-pass2 FILE [-size KB] [-vbv SIZE,INITIAL,MAXRATE]]
 *                  [-recon FILE] [-masking M] [-ssim [N]] [-psnrhvsm] [-dump] [-vop-debug] INPUT OUTPUT.m4v
 *
 * A y4m file is recognised by its signature; anything else is raw I420 of the size given.
 * Prints the bytes and PSNR of every frame from the encoder's statistics record in display order
 * (with B-frames the encoder reports frames later than it returns their bytes), and the lines
 * of the quality plug-ins asked for. A preset sets
 * the tools first; the tool options after it add to it, -rd replaces its level. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <pthread.h>
/* Without this macro the helper record has no thread fields, and helper_post runs each job at once
   on the calling thread. */
#define HAVE_READ_AHEAD 1
#endif

#include "common/files.h"
#include "common/y4m.h"
#include "quor.h"

/* Turns the command line into encoder settings and a plug-in list, then codes one picture per call
   until the encoder reports the end of its stream. After the input ends, the calls carry no
   picture and bring out the frames still held. With several threads, two helpers overlap reading
   and writing with coding, using pairs of buffers that swap roles on each turn. The local plug-ins
   share static variables with main, which checks them for failures. Once main tries to open the
   stream file, its exits go through one cleanup block, where the status decides whether outputs
   are kept. */
static void usage(void) {
  fprintf(stderr,
          "usage: simple_encoder [-w W -h H] [-q Q] [-k KEYINT] [-preset ultrafast|fast|medium|slow|best] [-4mv] [-qpel]\n"
          "                      [-trellis] [-chroma] [-wide] [-turbo] [-gmc] [-rd N] [-rdfast] [-bvhq] [-bf N] [-packed]\n"
          "                      [-idct spec|accurate] [-drift-refresh] [-bquant R[,O]] [-closed-gop] [-slices N] [-packet-bits N] [-dp] [-rvlc] [-threads N] [-bitrate KBPS [-smoother N]]\n"
          "                      [-pass1 FILE] [-pass2 FILE [-size KB] [-vbv S,I,R]]\n"
          "                      [-recon FILE] [-masking M] [-ssim [N]] [-psnrhvsm] [-dump] [-vop-debug] INPUT OUTPUT.m4v\n"
          "  INPUT: raw I420 (needs -w and -h) or y4m (size and rate from its header); - reads standard input\n"
          "  OUTPUT.m4v: the stream; - writes standard output (the frame lines then go to standard error).\n"
          "          No output may be an input; an output this run created is removed when it fails.\n"
          "  -q Q: fixed quantizer 1..31 (default 4)   -k KEYINT: frames between key frames\n"
          "  -preset ultrafast|fast|medium|slow|best: a tested set of the tools below (default: none of them)\n"
          "  -4mv: four vectors per macroblock   -qpel: quarter-sample motion\n"
          "  -trellis: trellis quantization   -chroma: chroma in the motion search\n"
          "  -wide: square search with extra starts   -turbo: the fast sub-sample refinements\n"
          "  -gmc: global motion (S-frames where a warp of the reference predicts better)\n"
          "  -rd N: mode decision 0 by distortion, 1 by rate and distortion, 2..4 with more\n"
          "         rate-distortion vector refinement   -rdfast: the fast rate-distortion decision\n"
          "  -bvhq: rate-distortion B-frame decisions\n"
          "  -bf N: at most N consecutive B-frames (default 0)   -packed: packed B-frames\n"
          "  -idct spec|accurate: inverse DCT of the reconstruction (default accurate, which other\n"
          "         decoders match closely; spec is the exact one older quor decoders use)\n"
          "  -drift-refresh: rotating intra macroblocks against other decoders' drift at quantizers 3\n"
          "         and below (4 and below with -qpel)\n"
          "  -bquant R[,O]: B-frames take the quantizer x R/100 + O/100 (default: the same); under rate\n"
          "         control the encoder's rule, applied to the mean of the B-frame's and its reference's\n"
          "  -closed-gop: no B-frame refers across a key frame   -slices N: video packets per frame\n"
          "  -packet-bits N: also a new video packet once a packet holds N bits\n"
          "  -dp: data partitioning (headers and vectors of each packet ahead of its texture)\n"
          "  -rvlc: reversible texture codes, read backward after damage (implies -dp)\n"
          "  -threads N: code on N threads, 0 for one per processor (default 0; the output is the same)\n"
          "  -bitrate KBPS: one-pass rate control at KBPS kbit/s (with -pass2: the second pass's target)\n"
          "  -smoother N: one pass: divisor of the byte overflow (default 100; smaller follows the target closer)\n"
          "  -pass1 FILE: first of two passes, writes the statistics FILE\n"
          "  -pass2 FILE: second pass from the statistics FILE, to -bitrate KBPS or -size KB (1024 bytes)\n"
          "  -vbv S,I,R: with -pass2, a video buffer of S bits, I bits initially, filled at R bit/s\n"
          "  -recon FILE: write the encoder's reconstruction (I420, display order)\n"
          "  -masking M: adaptive quantization, 0 none, 1 luminance, 2 variance (default 0)\n"
          "  -ssim [N]: SSIM of every frame, accuracy 0 (Gaussian, slowest) ... 4 (fastest), default 2\n"
          "  -psnrhvsm: PSNR-HVS-M of every frame   -dump: ori-NNN.pgm and enc-NNN.pgm of every frame\n"
          "  -vop-debug: frame number, time stamp and type drawn into the coded pictures\n"
          EXIT_STATUS_HELP);
}

/* The rate-control plug-in, called through a watch that keeps its create result: the encoder
 * runs on without a plug-in that refused. */
static quor_plugin_func rc_plugin = NULL;
/* Negative after a refused create; main tests it right after creating the encoder, before the
   stream file is opened. */
static int rc_create_result = 0;

/* Passes handle and parameters through unchanged, so the library's plug-in works with its own
   instance. Main must set rc_plugin before it puts this function in the list. */
static int rc_plugin_watch(void *handle, int op, void *param1, void *param2) {
  int r = rc_plugin(handle, op, param1, param2);
  if (op == QUOR_PLUGIN_CREATE) rc_create_result = r;
  return r;
}

/* Writes the encoder's reconstruction of every frame, in display order, as planar I420. */
static FILE *recon_file = NULL;
/* Set once and never cleared, so one short write anywhere in the run makes main fail at the end. */
static int recon_failed = 0;

/* Acts when a frame is finished and d->current holds the reconstruction. A failed write is noted
   in recon_failed while the plug-in still returns 0, so coding goes on and main reports the error
   at the end. */
static int recon_plugin(void *handle, int op, void *param1, void *param2) {
  const PluginData *d = (const PluginData *)param1;
  int plane, row;
  (void)handle;
  if (op == QUOR_PLUGIN_CREATE) *(void **)param2 = recon_file;
  if (op != QUOR_PLUGIN_AFTER) return 0;
  for (plane = 0; plane < 3; ++plane) {
    /* The two chroma planes have half the width and height. Main accepts only even sizes, so the
       halves are exact. */
    const int w = plane ? d->width / 2 : d->width, h = plane ? d->height / 2 : d->height;
    const unsigned char *p = (const unsigned char *)d->current.plane[plane];
    /* Rows are written one by one because the stride may be larger than the width, and the padding
       must not reach the file. */
    for (row = 0; row < h; ++row)
      if (fwrite(p + (size_t)row * d->current.stride[plane], 1, (size_t)w, recon_file) != (size_t)w) recon_failed = 1;
  }
  return 0;
}

/* B-frames at a fixed quantizer: the frame's quantizer scaled by bquant_ratio percent plus
 * bquant_offset hundredths, as the library scales them under rate control. */
static int bquant_ratio = 0, bquant_offset = 0;

/* Uses no instance, only the two static values main fills in before the encoder is created. Only
   B-frames change; other types keep the quantizer they arrive with. */
static int bquant_plugin(void *handle, int op, void *param1, void *param2) {
  (void)handle;
  if (op == QUOR_PLUGIN_CREATE) *(void **)param2 = NULL;
  if (op == QUOR_PLUGIN_FRAME) {
    PluginData *d = (PluginData *)param1;
    if (d->type == QUOR_TYPE_BVOP) {
      /* With ratio 150 and offset 100, quantizer 4 becomes (600 + 100) / 100 = 7. The division
         drops the fraction: quantizer 5 gives 850 / 100 = 8. */
      const int q = (d->quant * bquant_ratio + bquant_offset) / 100;
      /* A small ratio or a negative offset can leave the legal range 1 to 31. Quantizer 2 with
         ratio 50 and offset -100 gives 0, which is raised to 1. */
      d->quant = q < 1 ? 1 : q > 31 ? 31 : q;
    }
  }
  return 0;
}

/* The coding tools of every frame. */
struct tools {
  /* The preset rows and main fill this record by position, so a field inserted in the middle
     shifts the values after it. rd is -1 for the fast decision, 0 for none, and 1 to 4 for the
     levels of -rd. */
  int four_mv, qpel, trellis, chroma, rd, bvhq, wide_search, turbo, bframes;
  int bquant_ratio, bquant_offset; /* B-frame quantizer at a fixed quantizer (0: the same) */
  int gmc;
};

/* Five tested combinations, from the quickest to the smallest streams. */
static int set_preset(const char *name, struct tools *t) {
  static const struct {
    const char *name;
    struct tools tools;
  } presets[] = {
      /*             4mv qpel trellis chroma rd bvhq wide turbo bf bquant  gmc */
      {"ultrafast", {0, 0, 0, 0, 0, 0, 0, 1, 2, 150, 100, 0}},
      {"fast", {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"medium", {1, 1, 1, 1, 1, 1, 0, 0, 2, 150, 100, 0}},
      {"slow", {1, 1, 1, 1, 2, 1, 0, 0, 2, 150, 100, 0}},
      {"best", {1, 1, 1, 1, 3, 1, 1, 0, 2, 150, 100, 1}},
  };
  size_t i;
  for (i = 0; i < sizeof presets / sizeof presets[0]; ++i) {
    /* A match replaces the whole record, so a tool option given before the preset is lost:
       -trellis followed by -preset fast codes without trellis. An unknown name leaves the record
       as it was. */
    if (strcmp(name, presets[i].name) == 0) {
      *t = presets[i].tools;
      return 1;
    }
  }
  return 0;
}

/* Frame flag words of the tools. */
static void set_flags(const struct tools *t, encoder_frame_params *f) {
  /* Indexed by the rd level. Levels 0 and 1 add no motion flags, level 2 refines the 16x16 vectors
     by rate and distortion, level 3 adds the 8x8 vectors and the predictor, and level 4 adds the
     search. */
  static const int rd_motion[5] = {0, 0, QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD,
                                   QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_HALFREFINE8_RD |
                                       QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_PREDICTOR_RD,
                                   QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_HALFREFINE8_RD |
                                       QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_PREDICTOR_RD | QUOR_ME_SEARCH_RD};
  /* The three flag words are assigned whole, so main adds the flags of -vop-debug and -gmc after
     this call; set before it, they would be overwritten. */
  f->vol_flags = QUOR_VOL_EXTRA_STATS | (t->qpel ? QUOR_VOL_QUARTER_SAMPLE : 0);
  f->vop_flags = QUOR_VOP_HALF_SAMPLE | (t->four_mv ? QUOR_VOP_FOUR_VECTORS : 0) | (t->trellis ? QUOR_VOP_TRELLIS : 0) |
                 (t->rd > 0 ? QUOR_VOP_RD_MODES : t->rd < 0 ? QUOR_VOP_RD_FAST : 0) | (t->bvhq ? QUOR_VOP_BFRAME_RD : 0);
  /* The square and the diamond search exclude each other. The table is read only for a positive
     rd, because the -1 of the fast decision would index before its start. */
  f->motion_flags = QUOR_ME_HALFREFINE16 |
                    (t->wide_search ? QUOR_ME_SQUARE16 | QUOR_ME_EXTRASTARTS16 : QUOR_ME_ADVDIAMOND16) |
                    (t->four_mv ? QUOR_ME_HALFREFINE8 : 0) |
                    (t->qpel ? QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 : 0) |
                    (t->chroma ? QUOR_ME_CHROMA_P | QUOR_ME_CHROMA_B : 0) | (t->rd > 0 ? rd_motion[t->rd] : 0) |
                    (t->turbo ? QUOR_ME_FASTREFINE16 | QUOR_ME_FASTREFINE8 | QUOR_ME_B_LATE_DIRECT |
                                    QUOR_ME_B_STRICT_INTERPOLATE | QUOR_ME_B_STRICT_REFINE : 0);
}

/* Accepts a decimal number that fills the whole text and lies in lo..hi; "12x" and an empty text
   fail. A number too large for long comes back from strtol as its limit and fails the range test.
   On failure *out keeps its value, which the -ssim option relies on for its default. */
static int parse_int(const char *text, int lo, int hi, int *out) {
  char *end;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return 0;
  *out = (int)v;
  return 1;
}

/* Bytes read from an input that cannot be rewound while looking for the y4m signature. */
static unsigned char pending[Y4M_SIGNATURE_LENGTH];
/* Nonzero only between the signature test in main and the first read_picture call, which uses the
   bytes up. */
static size_t pending_count = 0;

/* Reads one picture; 1 read, 0 clean end of input, -1 damaged input, -2 read error. */
static int read_picture(FILE *in, int y4m, unsigned char *buf, size_t size) {
  /* Counts the bytes placed in buf from both sources, the kept signature bytes and the file, so
     that the final test compares the whole picture. */
  size_t got = 0;
  if (y4m) {
    int r = y4m_read_frame_header(in);
    if (r <= 0) return r;
  }
  if (pending_count) {
    got = pending_count < size ? pending_count : size;
    memcpy(buf, pending, got);
    pending_count = 0;
  }
  got += fread(buf + got, 1, size - got, in);
  /* Tested before the count, so that a read error which delivers nothing is not taken for a clean
     end. */
  if (ferror(in)) return -2;
  /* Raw input may end here, between two pictures. In y4m a frame header has already been read, so
     missing picture data counts as damage. */
  if (got == 0 && !y4m) return 0;
  return got == size ? 1 : -1;
}

/* With -threads above 1 the next picture is read, and the last frame's bytes written, each on a
 * thread of its own while the encoder codes; one job at a time each, so input and output keep
 * their order. Where no thread can start, a job runs when it is posted. */
typedef struct helper {
  /* Called without the lock held. It works on the fields below, which stay unchanged while it runs
     because helper_post waits for it before setting new ones. */
  void (*job)(struct helper *);
  /* While this is 0 the lock and the condition must not be touched: they were never created or are
     already destroyed. */
  int running; /* the thread started */
  /* Guarded by the lock, like quit. It is cleared after the job returns, not when it starts, so 0
     means that result is ready. */
  int posted;  /* a job waits or runs */
  int quit;
  /* the jobs' fields */
  FILE *file;
  int y4m;
  /* Borrowed from main, which must leave the contents alone from helper_post until helper_wait
     returns. */
  unsigned char *buf;
  size_t size;
  /* Kept until the next job replaces it, so several waits in a row return the same value. Main
     depends on this once the input has ended. */
  int result;
#ifdef HAVE_READ_AHEAD
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t cond;
#endif
} helper;

/* The result is the code of read_picture: 1, 0, -1 or -2. */
static void read_job(helper *h) { h->result = read_picture(h->file, h->y4m, h->buf, h->size); }
/* The result is 1 for a complete write and 0 for a short one. */
static void write_job(helper *h) { h->result = fwrite(h->buf, 1, h->size, h->file) == h->size; }

#ifdef HAVE_READ_AHEAD
/* Waits for a job, runs it, then announces that it is done. One condition serves both directions:
   helper_post and helper_stop wake this thread with it, and this thread wakes helper_wait. */
static void *helper_main(void *arg) {
  helper *h = (helper *)arg;
  pthread_mutex_lock(&h->lock);
  for (;;) {
    while (!h->posted && !h->quit) pthread_cond_wait(&h->cond, &h->lock);
    /* Leaves only when no job is posted, so a job posted before quit still runs. */
    if (!h->posted) break;
    /* The lock is released for the job; held through a long read or write, it would keep main from
       even looking at the state. */
    pthread_mutex_unlock(&h->lock);
    h->job(h);
    /* Taking the lock again before clearing posted also makes the job's result and buffer visible
       to the thread that waits. */
    pthread_mutex_lock(&h->lock);
    h->posted = 0;
    pthread_cond_broadcast(&h->cond);
  }
  pthread_mutex_unlock(&h->lock);
  return NULL;
}
#endif

/* Expects a zeroed record. When it returns with running still 0, the helper remains usable, since
   helper_post then calls the job directly. */
static void helper_start(helper *h, int threaded) {
#ifdef HAVE_READ_AHEAD
  if (!threaded) return;
  pthread_mutex_init(&h->lock, NULL);
  pthread_cond_init(&h->cond, NULL);
  if (pthread_create(&h->thread, NULL, helper_main, h) == 0) {
    /* Written and read by the calling thread only; the new thread never looks at it, so it needs
       no lock. */
    h->running = 1;
    return;
  }
  /* helper_stop skips a helper that is not running, so the lock and the condition have to be
     released here. */
  pthread_cond_destroy(&h->cond);
  pthread_mutex_destroy(&h->lock);
#else
  (void)h;
  (void)threaded;
#endif
}

/* Waits for the last job; its result. */
static int helper_wait(helper *h) {
#ifdef HAVE_READ_AHEAD
  if (h->running) {
    pthread_mutex_lock(&h->lock);
    while (h->posted) pthread_cond_wait(&h->cond, &h->lock);
    pthread_mutex_unlock(&h->lock);
  }
#endif
  /* Read after posted was seen as 0 under the lock, so the job has finished writing it. Before the
     first job it is whatever main stored. */
  return h->result;
}

/* Runs job on the helper (after the last one), or now. */
static void helper_post(helper *h, void (*job)(helper *), unsigned char *buf, size_t size) {
  /* The fields below belong to the running job until it ends. This wait drops the job's result, so
     a caller that needs it calls helper_wait first. */
  helper_wait(h);
  h->job = job;
  h->buf = buf;
  h->size = size;
#ifdef HAVE_READ_AHEAD
  /* Setting posted under the lock, after the job's fields, ensures the thread sees the complete
     job when it wakes. */
  if (h->running) {
    pthread_mutex_lock(&h->lock);
    h->posted = 1;
    pthread_cond_broadcast(&h->cond);
    pthread_mutex_unlock(&h->lock);
    return;
  }
#endif
  job(h);
}

/* Finishes the last job, ends the thread and frees its lock. It may be called on a zeroed record
   that was never started, as main does when an allocation fails. */
static void helper_stop(helper *h) {
  helper_wait(h);
#ifdef HAVE_READ_AHEAD
  if (!h->running) return;
  pthread_mutex_lock(&h->lock);
  h->quit = 1;
  pthread_cond_broadcast(&h->cond);
  pthread_mutex_unlock(&h->lock);
  /* The condition and the lock may be destroyed only after the thread has left them, hence the
     join first. */
  pthread_join(h->thread, NULL);
  pthread_cond_destroy(&h->cond);
  pthread_mutex_destroy(&h->lock);
  h->running = 0;
#endif
}

/* log10 without the maths library: decades first, then the atanh series of ln. */
static double log10_of(double x) {
  /* Needs a positive, finite x: neither 0 nor infinity would ever leave the scaling loops. For 20
     the loops give one decade and x = 2, the series adds 0.30103, and the result is 1.30103. */
  double decades = 0, t, t2, term, sum = 0;
  int k;
  while (x >= 10) { x /= 10; decades += 1; }
  while (x < 1) { x *= 10; decades -= 1; }
  /* x now lies in 1..10, so t stays below 9/11 and its powers shrink steadily. The thirty terms
     summed below leave an error under one millionth. */
  t = (x - 1) / (x + 1);
  t2 = t * t;
  term = t;
  for (k = 1; k < 60; k += 2) {
    sum += term / k;
    term *= t2;
  }
  return decades + 2 * sum / 2.302585092994046;
}

/* Takes the summed squared error over the given number of samples. An error of 0 has no finite
   PSNR and prints as 99.99. An average squared error of 1 gives 10 * log10(65025), about 48.13 dB. */
static double psnr(double sse, double samples) {
  if (sse <= 0) return 99.99;
  return 10.0 * log10_of(255.0 * 255.0 * samples / sse);
}

/* Returns 2 for options or a picture size it cannot use, 1 for a failure of files, memory or the
   encoder, and 0 on success. Exits before the stream file is opened close by hand what is open so
   far; later ones go through the label done. */
int main(int argc, char **argv) {
  int width = 0, height = 0, quant = 4, keyint = 0, slices = 1, threads = 0, packed = 0, closed_gop = 0, spec_idct = 0, refresh = 0, resilience = 0, packet_bits = 0;
  struct tools tools = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int kbps = 0, size_kb = 0, vbv[3] = {0, 0, 0}, smoother = 0;
  const char *pass1_name = NULL, *pass2_name = NULL, *recon_name = NULL;
  /* The plug-in list holds only the addresses of these records, so they live in main, which
     destroys the encoder before it returns. */
  single_params single;
  twopass1_params pass1;
  twopass2_params pass2;
  /* At most six entries are used: rate control or the B-frame rule, then reconstruction, masking,
     dump, SSIM and PSNR-HVS-M. */
  plugin_entry plugins[7];
  int masking = 0, ssim = -1, psnrhvsm = 0, dump = 0, vop_debug = 0;
  lumimasking_params masking_params;
  ssim_params ssim_record;
  int rate_num = 25, rate_den = 1;
  const char *in_name = NULL, *out_name = NULL;
  int i, y4m, frames = 0, pictures = 0, status = 0;
  long long total = 0, p_mbs[3] = {0, 0, 0}; /* intra, inter, skipped in P-frames */
  double sse[3] = {0, 0, 0};
  FILE *in, *out, *report = stdout;
  cli_output out_file = {NULL, NULL, 0}, recon_out = {NULL, NULL, 0};
  unsigned char *pictures_buf[2] = {NULL, NULL}, *picture, *streams[2] = {NULL, NULL}, *stream;
  helper reader, writer;
  int next = 0;
  size_t picture_size, stream_size;
  global_init_params init;
  encoder_create_params create;
  encoder_frame_params frame;
  encoder_frame_stats stats;
  void *encoder;

  for (i = 1; i < argc; ++i) {
    const char *a = argv[i];
    /* An option that needs a value but stands last matches none of its tests and ends in the
       branch for incomplete options. */
    int has_value = i + 1 < argc;
    if (strcmp(a, "-w") == 0 && has_value) {
      if (!parse_int(argv[++i], 2, QUOR_ENC_MAX_SIZE, &width)) { fprintf(stderr, "bad width: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-h") == 0 && has_value) {
      if (!parse_int(argv[++i], 2, QUOR_ENC_MAX_SIZE, &height)) { fprintf(stderr, "bad height: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-q") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 31, &quant)) { fprintf(stderr, "bad quantizer: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-k") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 1000000, &keyint)) { fprintf(stderr, "bad key interval: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-threads") == 0 && has_value) {
      if (!parse_int(argv[++i], 0, 64, &threads)) { fprintf(stderr, "bad thread count: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-slices") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 1024, &slices)) { fprintf(stderr, "bad slice count: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-bitrate") == 0 && has_value) {
      /* The upper limit keeps kbps * 1000 at 2,000,000,000 or less, which fits a 32-bit int. */
      if (!parse_int(argv[++i], 1, 2000000, &kbps)) { fprintf(stderr, "bad bit rate: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-smoother") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 1000000, &smoother)) { fprintf(stderr, "bad smoothing buffer: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-size") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 2000000, &size_kb)) { fprintf(stderr, "bad size: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-recon") == 0 && has_value) {
      recon_name = argv[++i];
    } else if (strcmp(a, "-pass1") == 0 && has_value) {
      pass1_name = argv[++i];
    } else if (strcmp(a, "-pass2") == 0 && has_value) {
      pass2_name = argv[++i];
    } else if (strcmp(a, "-vbv") == 0 && has_value) {
      char tail;
      /* The extra %c detects trailing text: "1,2,3" converts three values, "1,2,3x" four, and
         anything but three is refused. */
      if (sscanf(argv[++i], "%d,%d,%d%c", &vbv[0], &vbv[1], &vbv[2], &tail) != 3 || vbv[0] <= 0 || vbv[1] < 0 ||
          vbv[2] <= 0) {
        fprintf(stderr, "bad buffer settings: %s (SIZE,INITIAL,MAXRATE in bits)\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "-rd") == 0 && has_value) {
      if (!parse_int(argv[++i], 0, 4, &tools.rd)) { fprintf(stderr, "bad rate-distortion level: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-preset") == 0 && has_value) {
      if (!set_preset(argv[++i], &tools)) { fprintf(stderr, "unknown preset: %s (ultrafast, fast, medium, slow or best)\n", argv[i]); return 2; }
    } else if (strcmp(a, "-masking") == 0 && has_value) {
      if (!parse_int(argv[++i], 0, 2, &masking)) { fprintf(stderr, "bad masking mode: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-ssim") == 0) {
      /* The accuracy is optional: a number right after the option. */
      ssim = 2;
      /* When the next argument is no number, ssim keeps the 2 just set and the argument is handled
         on its own in the next turn. An input file with a purely numeric name therefore cannot
         follow -ssim directly. */
      if (has_value && parse_int(argv[i + 1], 0, 1000, &ssim)) ++i;
    } else if (strcmp(a, "-psnrhvsm") == 0) {
      psnrhvsm = 1;
    } else if (strcmp(a, "-dump") == 0) {
      dump = 1;
    } else if (strcmp(a, "-vop-debug") == 0) {
      vop_debug = 1;
    } else if (strcmp(a, "-4mv") == 0) {
      tools.four_mv = 1;
    } else if (strcmp(a, "-bf") == 0 && has_value) {
      if (!parse_int(argv[++i], 0, QUOR_ENC_MAX_BFRAMES, &tools.bframes)) { fprintf(stderr, "bad B-frame count: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-packed") == 0) {
      packed = 1;
    } else if (strcmp(a, "-idct") == 0 && has_value) {
      ++i;
      if (strcmp(argv[i], "spec") != 0 && strcmp(argv[i], "accurate") != 0) { fprintf(stderr, "bad -idct (spec or accurate): %s\n", argv[i]); return 2; }
      spec_idct = strcmp(argv[i], "spec") == 0;
    } else if (strcmp(a, "-drift-refresh") == 0) {
      refresh = 1;
    } else if (strcmp(a, "-closed-gop") == 0) {
      closed_gop = 1;
    } else if (strcmp(a, "-packet-bits") == 0 && has_value) {
      if (!parse_int(argv[++i], 1, 1 << 30, &packet_bits)) { fprintf(stderr, "bad packet bits: %s\n", argv[i]); return 2; }
    } else if (strcmp(a, "-dp") == 0) {
      resilience |= QUOR_GLOBAL_DATA_PARTITIONED;
    } else if (strcmp(a, "-rvlc") == 0) {
      resilience |= QUOR_GLOBAL_REVERSIBLE_VLC;
    } else if (strcmp(a, "-qpel") == 0) {
      tools.qpel = 1;
    } else if (strcmp(a, "-trellis") == 0) {
      tools.trellis = 1;
    } else if (strcmp(a, "-chroma") == 0) {
      tools.chroma = 1;
    } else if (strcmp(a, "-bquant") == 0 && has_value) {
      if (sscanf(argv[++i], "%d,%d", &tools.bquant_ratio, &tools.bquant_offset) < 1 || tools.bquant_ratio < 0 ||
          tools.bquant_ratio > 1000 || tools.bquant_offset < -3100 || tools.bquant_offset > 3100) {
        fprintf(stderr, "bad B-frame quantizer rule: %s\n", argv[i]);
        return 2;
      }
    } else if (strcmp(a, "-turbo") == 0) {
      tools.turbo = 1;
    } else if (strcmp(a, "-rdfast") == 0) {
      /* Shares its field with -rd, so the later of the two options wins. */
      tools.rd = -1;
    } else if (strcmp(a, "-wide") == 0) {
      tools.wide_search = 1;
    } else if (strcmp(a, "-bvhq") == 0) {
      tools.bvhq = 1;
    } else if (strcmp(a, "-gmc") == 0) {
      tools.gmc = 1;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "unknown or incomplete option: %s\n", a);
      usage();
      return 2;
    } else if (!in_name) {
      /* A lone - passes the option test above, so it arrives here as a name and stands for
         standard input, or standard output as the second name. */
      in_name = a;
    } else if (!out_name) {
      out_name = a;
    } else {
      fprintf(stderr, "too many arguments: %s\n", a);
      usage();
      return 2;
    }
  }
  if (!in_name || !out_name) {
    usage();
    return 2;
  }
  if (strcmp(out_name, "-") == 0 && (ssim >= 0 || psnrhvsm)) {
    /* The metric plug-ins print on standard output. */
    fprintf(stderr, "-ssim and -psnrhvsm print on standard output: write the stream to a file\n");
    return 2;
  }
  if (pass1_name && pass2_name) {
    fprintf(stderr, "-pass1 and -pass2 are two separate runs\n");
    return 2;
  }
  /* The two comparisons are equal when both targets are given or neither is, and both cases are
     refused. */
  if (pass2_name && (kbps > 0) == (size_kb > 0)) {
    fprintf(stderr, "-pass2 needs either -bitrate or -size\n");
    return 2;
  }
  if ((size_kb > 0 || vbv[0] > 0) && !pass2_name) {
    fprintf(stderr, "-size and -vbv go with -pass2\n");
    return 2;
  }
  if (pass1_name && kbps > 0) {
    fprintf(stderr, "-pass1 codes at a fixed configuration: no -bitrate\n");
    return 2;
  }

  {
    /* No output may overwrite an input or another output. */
    const char *outputs[3] = {out_name, recon_name, pass1_name}, *inputs[2] = {in_name, pass2_name};
    /* This runs before any file is opened, since opening an output could already destroy an input.
       Names of options not given are NULL and are skipped. */
    int a, b;
    for (a = 0; a < 3; ++a) {
      if (!outputs[a]) continue;
      for (b = 0; b < 2; ++b)
        if (inputs[b] && cli_same_file(outputs[a], inputs[b])) {
          fprintf(stderr, "%s is an input: it cannot be written\n", outputs[a]);
          return 2;
        }
      for (b = a + 1; b < 3; ++b)
        if (outputs[b] && (cli_same_file(outputs[a], outputs[b]) || !strcmp(outputs[a], outputs[b]))) {
          fprintf(stderr, "%s is named for two outputs\n", outputs[a]);
          return 2;
        }
    }
  }
  in = cli_open_input(in_name);
  if (!in) { fprintf(stderr, "cannot open %s\n", in_name); return 1; }
  {
    char magic[Y4M_SIGNATURE_LENGTH];
    const size_t got = fread(magic, 1, sizeof magic, in);
    /* An input shorter than the signature counts as raw. */
    y4m = got == sizeof magic && memcmp(magic, Y4M_SIGNATURE, sizeof magic) == 0;
    if (!y4m && (in == stdin || fseek(in, 0, SEEK_SET) != 0)) {
      memcpy(pending, magic, got); /* a pipe: the bytes start the first picture */
      pending_count = got;
    }
  }
  if (y4m) {
    y4m_info info;
    memset(&info, 0, sizeof info);
    /* The rate starts as the 25/1 used for raw input. Size and rate are taken over only from a
       header that was read successfully, and they then replace -w and -h. */
    info.fps_num = rate_num;
    info.fps_den = rate_den;
    if (y4m_read_header(in, Y4M_SIGNATURE_LENGTH, &info) == 0) {
      width = info.width;
      height = info.height;
      rate_num = info.fps_num;
      rate_den = info.fps_den;
    } else {
      /* Marks a bad header for the test below; after that test y4m is 0 or 1 for the rest of the
         run. */
      y4m = -1;
    }
  }
  if (y4m < 0) {
    fprintf(stderr, "%s: not an 8-bit 4:2:0 y4m stream\n", in_name);
    fclose(in);
    return 1;
  }
  if (width <= 0 || height <= 0) {
    fprintf(stderr, "raw input needs -w and -h\n");
    fclose(in);
    return 2;
  }
  /* Chroma planes have half the width and height, so an odd size would not divide evenly. The
     upper limit is tested again because a y4m size did not pass through parse_int. */
  if ((width & 1) || (height & 1) || width > QUOR_ENC_MAX_SIZE || height > QUOR_ENC_MAX_SIZE) {
    fprintf(stderr, "picture size %dx%d: width and height must be even and at most %d\n", width, height,
            QUOR_ENC_MAX_SIZE);
    fclose(in);
    return 2;
  }

  memset(&init, 0, sizeof init);
  init.version = QUOR_VERSION;
  quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);

  memset(&create, 0, sizeof create);
  create.version = QUOR_VERSION;
  create.width = width;
  create.height = height;
  /* A frame lasts rate_den ticks of a clock with rate_num ticks per second: 30000/1001 frames per
     second gives increment 1001 and resolution 30000. */
  create.time_increment = rate_den;
  create.time_resolution = rate_num;
  create.max_key_interval = keyint;
  create.global_flags = QUOR_GLOBAL_EXTRA_STATS | (packed ? QUOR_GLOBAL_PACKED : 0) |
                        (closed_gop ? QUOR_GLOBAL_CLOSED_GOP : 0) | (spec_idct ? QUOR_GLOBAL_SPEC_IDCT : 0) |
                        (refresh ? QUOR_GLOBAL_DRIFT_REFRESH : 0) | resilience;
  create.max_bframes = tools.bframes;
  create.slice_count = slices;
  if (packet_bits > 0) {
    create.global_flags |= QUOR_GLOBAL_PACKET_BITS;
    create.packet_bits = packet_bits;
  }
  if (threads == 0) {
    global_info info;
    memset(&info, 0, sizeof info);
    info.version = QUOR_VERSION;
    /* Falls back to one thread when the query fails or gives no count. The cap on the next line
       matches the limit of the -threads option. */
    threads = quor_global(NULL, QUOR_GLOBAL_INFO, &info, NULL) >= 0 && info.thread_count > 0 ? info.thread_count : 1;
    if (threads > 64) threads = 64;
  }
  create.thread_count = threads;
  memset(plugins, 0, sizeof plugins);
  if (pass1_name) {
    memset(&pass1, 0, sizeof pass1);
    pass1.version = QUOR_VERSION;
    pass1.filename = pass1_name;
    rc_plugin = quor_plugin_2pass1;
    /* Slot 0 can be filled before it is counted, because the rate control is the first plug-in
       appended below. */
    plugins[0].param = &pass1;
  } else if (pass2_name) {
    memset(&pass2, 0, sizeof pass2);
    pass2.version = QUOR_VERSION;
    pass2.filename = pass2_name;
    /* The sign tells the two targets apart: -size 700 is passed as -700, -bitrate 700 as 700000
       bits per second. */
    pass2.bitrate = size_kb > 0 ? -size_kb : kbps * 1000;
    pass2.vbv_size = vbv[0];
    pass2.vbv_initial = vbv[1];
    pass2.vbv_max_rate = vbv[2];
    rc_plugin = quor_plugin_2pass2;
    plugins[0].param = &pass2;
  } else if (kbps > 0) {
    memset(&single, 0, sizeof single);
    single.version = QUOR_VERSION;
    single.bitrate = kbps * 1000;
    single.smoothing_buffer = smoother;
    rc_plugin = quor_plugin_single;
    plugins[0].param = &single;
  }
  if (rc_plugin) {
    plugins[create.plugin_count++].func = rc_plugin_watch;
    quant = 0; /* the plug-in decides */
    /* Under rate control the encoder applies the B-frame rule to the plug-in's quantizer. */
    create.bquant_ratio = tools.bquant_ratio;
    create.bquant_offset = tools.bquant_offset;
  }
  /* Only for a fixed quantizer; with rate control the encoder already got the rule above, and this
     plug-in would apply it a second time. */
  if (!rc_plugin && tools.bframes > 0 && tools.bquant_ratio > 0) {
    bquant_ratio = tools.bquant_ratio;
    bquant_offset = tools.bquant_offset;
    plugins[create.plugin_count++].func = bquant_plugin;
  }
  if (recon_name) {
    recon_file = cli_open_output(&recon_out, recon_name) == 0 ? recon_out.file : NULL;
    if (!recon_file) {
      fprintf(stderr, "cannot create %s\n", recon_name);
      fclose(in);
      return 1;
    }
    plugins[create.plugin_count++].func = recon_plugin;
  }
  /* Masking after the rate control, which fixes the frame quantizer it starts from. */
  if (masking) {
    memset(&masking_params, 0, sizeof masking_params);
    masking_params.method = masking == 2 ? QUOR_MASKING_VARIANCE : QUOR_MASKING_LUMINANCE;
    plugins[create.plugin_count].func = quor_plugin_lumimasking;
    plugins[create.plugin_count++].param = &masking_params;
  }
  if (dump) plugins[create.plugin_count++].func = quor_plugin_dump;
  if (ssim >= 0) {
    memset(&ssim_record, 0, sizeof ssim_record);
    ssim_record.print_each = 1;
    ssim_record.accuracy = ssim;
    plugins[create.plugin_count].func = quor_plugin_ssim;
    plugins[create.plugin_count++].param = &ssim_record;
  }
  if (psnrhvsm) plugins[create.plugin_count++].func = quor_plugin_psnrhvsm;
  create.plugin_list = plugins;
  /* The reconstruction file is already open at this point, so a refusal has to discard it as well
     as close the input. */
  if (quor_encore(NULL, QUOR_OP_CREATE, &create, NULL) < 0) {
    fprintf(stderr, "the encoder refused %dx%d at %d/%d frames per second\n", width, height, rate_num, rate_den);
    cli_close_output(&recon_out, 1);
    fclose(in);
    return 1;
  }
  encoder = create.handle;
  /* The threads the encoder works on (it may use fewer than asked); one reads the pictures
   * and writes the frames beside it only when it has several. */
  threads = create.thread_count > 1 ? create.thread_count : 1;
  /* Goes to standard error because standard output may carry the stream. */
  fprintf(stderr, "encoding on %d thread%s\n", threads, threads > 1 ? "s" : "");
  if (rc_plugin && rc_create_result < 0) {
    /* The encoder runs on without a refused plug-in: that is not what was asked for. */
    if (pass1_name)
      fprintf(stderr, "cannot create the statistics file %s\n", pass1_name);
    else if (pass2_name)
      fprintf(stderr, "cannot use the statistics file %s (unreadable, no intra frame, or bad settings)\n", pass2_name);
    else
      fprintf(stderr, "the rate control refused the settings\n");
    /* The encoder goes first, since its reconstruction plug-in holds the file that is closed next. */
    quor_encore(encoder, QUOR_OP_DESTROY, NULL, NULL);
    cli_close_output(&recon_out, 1);
    fclose(in);
    return 1;
  }

  /* Opened only after the encoder and the rate control accepted the settings, so a refused run
     does not touch the stream file. */
  out = cli_open_output(&out_file, out_name) == 0 ? out_file.file : NULL;
  if (out == stdout) report = stderr; /* the stream goes to standard output */
  /* One luma plane and two chroma planes of a quarter each: 176x144 takes 25344 + 2 * 6336 = 38016
     bytes. */
  picture_size = (size_t)width * height + 2 * ((size_t)(width / 2) * (height / 2));
  /* Packed mode returns a reference frame and a B-frame in one call. */
  stream_size = (size_t)QUOR_ENC_MAX_FRAME_BYTES(width, height) * (packed ? 2 : 1);
  pictures_buf[0] = malloc(picture_size);
  /* With one thread both entries name the same buffer, which is why the cleanup compares them
     before freeing. The streams below follow the same scheme. */
  pictures_buf[1] = threads > 1 ? malloc(picture_size) : pictures_buf[0];
  streams[0] = malloc(stream_size);
  streams[1] = threads > 1 ? malloc(stream_size) : streams[0];
  stream = streams[0];
  /* Both records must be zeroed before the first jump to done, which stops the helpers whether or
     not they were started. */
  memset(&reader, 0, sizeof reader);
  memset(&writer, 0, sizeof writer);
  reader.file = in;
  reader.y4m = y4m;
  writer.file = out;
  /* The loop asks for the writer's result before anything was written; a 0 here would look like a
     failed write. */
  writer.result = 1;
  if (!out || !pictures_buf[0] || !pictures_buf[1] || !streams[0] || !streams[1]) {
    if (out)
      fprintf(stderr, "out of memory\n");
    else
      fprintf(stderr, "cannot create %s\n", out_name);
    status = 1;
    goto done;
  }

  helper_start(&reader, threads > 1);
  helper_start(&writer, threads > 1);
  /* The first read starts before the loop, because each turn begins by waiting for a picture. */
  if (threads > 1) helper_post(&reader, read_job, pictures_buf[0], picture_size);
  for (;;) {
    int r, bytes;
    if (threads > 1) {
      r = helper_wait(&reader);
      /* The result and the buffer are saved first, since the next helper_post replaces both. On
         the first turn the picture is in buffer 0, next becomes 1, and the reader goes on with
         buffer 1 while the encoder works on 0. */
      picture = reader.buf;
      /* The encoder has taken its copy of the last picture: its buffer takes the one after. */
      next = 1 - next;
      /* Nothing is posted after the end of the input, so the wait returns the same 0 on each
         further turn and the loop makes its flush calls. */
      if (r > 0) helper_post(&reader, read_job, pictures_buf[next], picture_size);
      /* The writer still has the last frame's bytes: this frame goes into the other buffer. */
      stream = streams[next];
    } else {
      picture = pictures_buf[0];
      r = read_picture(in, y4m, picture, picture_size);
    }
    memset(&frame, 0, sizeof frame);
    frame.version = QUOR_VERSION;
    set_flags(&tools, &frame);
    if (vop_debug) frame.vop_flags |= QUOR_VOP_DEBUG;
    if (tools.gmc) {
      frame.vol_flags |= QUOR_VOL_GMC;
      frame.motion_flags |= QUOR_ME_GME_REFINE;
    }
    /* This is 0 under rate control, where the plug-in sets the quantizer. */
    frame.quant = quant;
    frame.bitstream = stream;
    frame.length = (int32_t)stream_size;
    if (r == -2) {
      fprintf(stderr, "cannot read %s\n", in_name);
      status = 1;
      break;
    }
    if (r < 0) {
      /* The number counts from 0, as the frame lines do: pictures has not yet been raised for the
         damaged one. */
      fprintf(stderr, "%s: picture %d is cut short\n", in_name, pictures);
      status = 1;
      break;
    }
    /* Without any picture there is nothing to flush, so empty input ends as an error before the
       encoder is called. */
    if (r == 0 && pictures == 0) {
      fprintf(stderr, "%s: no picture in the input\n", in_name);
      status = 1;
      break;
    }
    if (r > 0) {
      frame.input.csp = QUOR_CSP_PLANAR;
      frame.input.plane[0] = picture;
      frame.input.plane[1] = picture + (size_t)width * height;
      frame.input.plane[2] = picture + (size_t)width * height + (size_t)(width / 2) * (height / 2);
      frame.input.stride[0] = width;
      frame.input.stride[1] = frame.input.stride[2] = width / 2;
      ++pictures;
    } else {
      /* No picture means a flush call; these repeat until the encoder returns
         QUOR_E_END_OF_STREAM. */
      frame.input.csp = QUOR_CSP_NULL;
    }
    /* Cleared for each call, so that a type above 0 can only come from this call. */
    memset(&stats, 0, sizeof stats);
    stats.version = QUOR_VERSION;
    bytes = quor_encore(encoder, QUOR_OP_ENCODE, &frame, &stats);
    if (bytes < 0 && bytes != QUOR_E_END_OF_STREAM) {
      fprintf(stderr, "encoding failed with code %d\n", bytes);
      status = 1;
      break;
    }
    /* Reports the write of an earlier frame, so a full disk shows up at least one call late. It
       has to be asked before helper_post, which would drop the result. */
    if (!helper_wait(&writer)) {
      fprintf(stderr, "cannot write %s\n", out_name);
      status = 1;
      break;
    }
    if (bytes > 0) helper_post(&writer, write_job, stream, (size_t)bytes);
    if (bytes > 0) total += bytes;
    if (stats.type > 0) {
      const double luma = (double)width * height, chroma = luma / 4;
      /* The type is the index into the string: 1 prints I, 2 P, 3 B and 4 S. */
      fprintf(report, "frame %4d  %c  q %2d  %7d bytes  psnr y %6.2f u %6.2f v %6.2f\n", frames, "?IPBS"[stats.type],
             stats.quant, stats.length, psnr(stats.sse_y, luma), psnr(stats.sse_u, chroma),
             psnr(stats.sse_v, chroma));
      sse[0] += stats.sse_y;
      sse[1] += stats.sse_u;
      sse[2] += stats.sse_v;
      if (stats.type == QUOR_TYPE_PVOP) {
        p_mbs[0] += stats.intra_mbs;
        p_mbs[1] += stats.inter_mbs;
        p_mbs[2] += stats.skipped_mbs;
      }
      ++frames;
    }
    /* The last flush call can still report the last reference frame. */
    if (bytes == QUOR_E_END_OF_STREAM) break;
  }
  /* The last write posted in the loop has not been checked if the loop ended right after it. */
  if (!helper_wait(&writer) && status == 0) {
    fprintf(stderr, "cannot write %s\n", out_name);
    status = 1;
  }
  if (status == 0 && frames > 0) {
    /* The PSNR of the run comes from the summed errors over the samples of all frames; it is not
       the mean of the values printed per frame. */
    const double luma = (double)width * height * frames, chroma = luma / 4;
    /* Bits divided by the running time: 250000 bytes in 50 frames at 25 per second are 2,000,000
       bits in 2 seconds, or 1000 kbit/s. */
    fprintf(report, "%d frames, %lld bytes, %.1f kbit/s at %g fps, psnr y %.2f u %.2f v %.2f (whole run)\n", frames, total,
           (double)total * 8 * rate_num / rate_den / frames / 1000, (double)rate_num / rate_den, psnr(sse[0], luma),
           psnr(sse[1], chroma), psnr(sse[2], chroma));
    if (p_mbs[0] + p_mbs[1] + p_mbs[2] > 0) {
      /* Holds a hundredth of the macroblock count, so dividing by it gives percent directly. */
      const double all = (double)(p_mbs[0] + p_mbs[1] + p_mbs[2]) / 100;
      fprintf(report, "P-frame macroblocks: intra %.1f%%, inter %.1f%%, skipped %.1f%%\n", p_mbs[0] / all, p_mbs[1] / all,
             p_mbs[2] / all);
    }
  }

done:
  /* After an early break a helper may still be using a buffer or a file, so both stop before
     anything is freed or closed. */
  helper_stop(&reader);
  helper_stop(&writer);
  /* Destroying the encoder lets the plug-ins finish their files. A failure sets the status before
     the outputs are closed below, so they are discarded too. */
  if (quor_encore(encoder, QUOR_OP_DESTROY, NULL, NULL) < 0) {
    if (pass1_name)
      fprintf(stderr, "cannot write the statistics file %s\n", pass1_name);
    else
      fprintf(stderr, "a plug-in could not write its files\n");
    status = 1;
  }
  if (recon_file && recon_failed && status == 0) {
    fprintf(stderr, "cannot write %s\n", recon_name);
    status = 1;
  }
  if (pictures_buf[1] != pictures_buf[0]) free(pictures_buf[1]);
  free(pictures_buf[0]);
  if (streams[1] != streams[0]) free(streams[1]);
  free(streams[0]);
  /* Flushing before either output is closed lets a late write error of the stream discard the
     reconstruction as well. */
  if (out && fflush(out) != 0 && status == 0) {
    fprintf(stderr, "cannot write %s\n", out_name);
    status = 1;
  }
  /* A failed run leaves none of the files it created. */
  if (recon_file && cli_close_output(&recon_out, status != 0) < 0 && status == 0) {
    fprintf(stderr, "cannot write %s\n", recon_name);
    status = 1;
  }
  if (out && cli_close_output(&out_file, status != 0) < 0 && status == 0) {
    fprintf(stderr, "cannot write %s\n", out_name);
    status = 1;
  }
  fclose(in);
  return status;
}
