/* quor-decode: decodes an MPEG-4 Part 2 elementary stream into raw I420 or YUV4MPEG2 pictures
 * in display order. Uses the public interface of the library only. */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"
#include "common/level_check.h"
#include "common/md5.h"
#include "common/output.h"
#include "common/version.h"
#include "quor.h"

enum { EXIT_DECODE = EXIT_FAILURE_RUN, EXIT_USAGE = EXIT_BAD_USAGE };

/* ---- options ------------------------------------------------------------------------------- */

typedef struct {
  const char *in_name, *out_name;
  int want_md5, verbose, force_y4m, strict, low_delay;
  int fps_num, fps_den, fps_given;
  int32_t pp_flags, brightness;
  int32_t idct; /* QUOR_IDCT_* */
  int level;    /* --level: check the stream against the levels instead of decoding */
} decode_settings;

typedef enum {
  OPT_SET,  /* no argument: the int field = 1 */
  OPT_BITS, /* no argument: the flags field gets the bits */
  OPT_VALUE /* one argument, taken by its own function */
} option_kind;

typedef struct {
  const char *name;
  option_kind kind;
  size_t field;
  int32_t bits;
  int (*take)(decode_settings *s, const char *text); /* OPT_VALUE: 0, or -1 after a message */
  const char *help; /* null: no help line */
} option;

#define F(member) offsetof(decode_settings, member)

static int take_brightness(decode_settings *s, const char *text) {
  char *end = NULL;
  long n = text ? strtol(text, &end, 10) : 0;
  if (!text || end == text || *end != 0 || n < -255 || n > 255) {
    fprintf(stderr, "quor-decode: --brightness needs a number from -255 to 255\n");
    return -1;
  }
  s->brightness = (int32_t)n;
  return 0;
}

static int take_idct(decode_settings *s, const char *text) {
  if (text && !strcmp(text, "spec")) {
    s->idct = QUOR_IDCT_SPEC;
  } else if (text && !strcmp(text, "accurate")) {
    s->idct = QUOR_IDCT_ACCURATE;
  } else {
    fprintf(stderr, "quor-decode: --idct needs spec or accurate\n");
    return -1;
  }
  return 0;
}

/* "N" or "N:D", both whole numbers from 1 to INT32_MAX; 0, or -1. */
static int parse_rate(const char *text, int *num, int *den) {
  char *end;
  long long n, d = 1;
  errno = 0;
  n = strtoll(text, &end, 10);
  if (end == text || errno || n < 1 || n > INT32_MAX) return -1;
  if (*end == ':') {
    const char *t = end + 1;
    d = strtoll(t, &end, 10);
    if (end == t || errno || d < 1 || d > INT32_MAX) return -1;
  }
  if (*end != 0) return -1;
  *num = (int)n;
  *den = (int)d;
  return 0;
}

static int take_fps(decode_settings *s, const char *text) {
  int n = 0, d = 1;
  if (!text || parse_rate(text, &n, &d) < 0) {
    fprintf(stderr, "quor-decode: --fps needs a rate N or N:D, whole numbers from 1 to %d\n", INT32_MAX);
    return -1;
  }
  s->fps_num = n;
  s->fps_den = d;
  s->fps_given = 1;
  return 0;
}

static const char usage_head[] =
    "usage: quor-decode [options] INPUT [OUTPUT]\n"
    "\n"
    "Decodes the MPEG-4 Part 2 elementary stream INPUT and writes its pictures in display order.\n"
    "  INPUT         stream file, or - for standard input\n"
    "  OUTPUT        picture file, or - for standard output; a name ending in .y4m gets YUV4MPEG2\n"
    "                (header and FRAME lines), anything else raw planar I420 (Y, Cb, Cr per picture).\n"
    "                May be left out together with --md5 or -v. It may not be INPUT; a file this run\n"
    "                created is removed when the run fails.\n"
    "Damaged pictures (shown partly from the picture before) and missing ones (a picture header\n"
    "without a picture; not the placeholders of packed B-frames) are counted on standard error.\n"
    "options:\n";

/* In help-text order; -h, --help and --version end the scan before the table is read. */
static const option options[] = {
    {"--md5", OPT_SET, F(want_md5), 0, NULL,
     "  --md5         print the MD5 of all output bytes (raw I420 when there is no OUTPUT)\n"},
    {"-v", OPT_SET, F(verbose), 0, NULL,
     "  -v            one line per picture on standard error: index, type (I P B S N), size,\n"
     "                position and length of its data in the input; a line with the colour\n"
     "                signal (format, range, primaries, transfer, matrix) when the stream has one\n"},
    {"--y4m", OPT_SET, F(force_y4m), 0, NULL, "  --y4m         write YUV4MPEG2 whatever the OUTPUT name\n"},
    {"--fps", OPT_VALUE, 0, 0, take_fps,
     "  --fps N[:D]   frame rate written into the YUV4MPEG2 header (default: the stream's fixed\n"
     "                rate, else the time between its first two pictures, else 25:1)\n"},
    {"--strict", OPT_SET, F(strict), 0, NULL, "  --strict      damaged or missing pictures fail the run (status 1)\n"},
    {"--low-delay", OPT_SET, F(low_delay), 0, NULL,
     "  --low-delay   deliver every reference picture as soon as it is decoded\n"},
    {"--deblock", OPT_BITS, F(pp_flags), QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA, NULL,
     "  --deblock     smooth the block edges of luma and chroma\n"},
    {"--dering", OPT_BITS, F(pp_flags), QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA, NULL,
     "  --dering      also remove ringing along the smoothed edges (acts with --deblock)\n"},
    {"--film-grain", OPT_BITS, F(pp_flags), QUOR_DEC_FILM_GRAIN, NULL,
     "  --film-grain  add a film-grain texture to luma\n"},
    {"--brightness", OPT_VALUE, 0, 0, take_brightness,
     "  --brightness N add N (-255...255) to every luma sample\n"},
    {"--level", OPT_SET, F(level), 0, NULL,
     "  --level       check the stream against the Simple and Advanced Simple levels instead of\n"
     "                decoding: prints the lowest level it keeps to (size, macroblocks per second,\n"
     "                VBV buffer and bit rate, video packets, tools) and every violation of the\n"
     "                level its header claims with its picture; status 1 when there is one\n"},
    {"--idct", OPT_VALUE, 0, 0, take_idct,
     "  --idct spec|accurate  inverse DCT for every stream (default: the one a stream of quor-press\n"
     "                was made with, as its user data says; accurate for other encoders' streams)\n"},
};

static void print_usage(FILE *to) {
  size_t k;
  fputs(usage_head, to);
  for (k = 0; k < sizeof options / sizeof options[0]; k++)
    if (options[k].help) fputs(options[k].help, to);
  fputs("  -h, --help    this text\n"
        "  --version     versions of the program and library, processor variants in use\n" EXIT_STATUS_HELP,
        to);
}

static const option *find_option(const char *name) {
  size_t k;
  for (k = 0; k < sizeof options / sizeof options[0]; k++)
    if (!strcmp(options[k].name, name)) return &options[k];
  return NULL;
}

/* Scans the command line in order; 1 go on, or 0 with *status set when the program ends. */
static int scan_options(decode_settings *s, int argc, char **argv, int *status) {
  int i;
  memset(s, 0, sizeof *s);
  s->fps_num = 25;
  s->fps_den = 1;
  *status = EXIT_USAGE;
  for (i = 1; i < argc; i++) {
    const char *a = argv[i];
    const option *o;
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      print_usage(stdout);
      *status = 0;
      return 0;
    }
    if (!strcmp(a, "--version")) {
      cli_print_version(stdout, "quor-decode");
      *status = 0;
      return 0;
    }
    o = find_option(a);
    if (o && o->kind == OPT_SET) {
      *(int *)((char *)s + o->field) = 1;
    } else if (o && o->kind == OPT_BITS) {
      *(int32_t *)((char *)s + o->field) |= o->bits;
    } else if (o) {
      if (o->take(s, i + 1 < argc ? argv[i + 1] : NULL) < 0) return 0;
      i++;
    } else if (a[0] == '-' && a[1] != 0) {
      fprintf(stderr, "quor-decode: unknown option %s (see --help)\n", a);
      return 0;
    } else if (!s->in_name) {
      s->in_name = a;
    } else if (!s->out_name) {
      s->out_name = a;
    } else {
      fprintf(stderr, "quor-decode: too many arguments (see --help)\n");
      return 0;
    }
  }
  if (!s->in_name || (!s->out_name && !s->want_md5 && !s->verbose && !s->level)) {
    print_usage(stderr);
    return 0;
  }
  if ((s->pp_flags & QUOR_DEC_DERING_LUMA) && !(s->pp_flags & QUOR_DEC_DEBLOCK_LUMA)) {
    fprintf(stderr, "quor-decode: --dering needs --deblock; ignored\n");
    s->pp_flags &= ~(QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA);
  }
  return 1;
}

/* ---- input --------------------------------------------------------------------------------- */

/* The input is read in pieces into a window that always holds the picture being decoded whole:
 * everything up to the start code after the next VOP, and at least kAhead bytes more when the
 * input has them. Peak memory follows the largest picture, not the length of the stream. */
enum { kAhead = 1 << 20, kMaxWindow = 64 << 20 }; /* no picture comes near the window's limit */

typedef struct {
  FILE *f;
  const char *name;
  uint8_t *buf;
  size_t cap, pos, end; /* unread data: buf[pos, end) */
  long base;            /* input offset of buf[0] */
  size_t scanned;       /* VOP start codes counted below this index */
  long vops;            /* VOP start codes seen so far */
  int eof, failed, stopped; /* stopped: the decoder takes no more; the rest is only counted */
} reader;

static int reader_open(reader *rd, const char *name) {
  memset(rd, 0, sizeof *rd);
  rd->name = name;
  rd->f = strcmp(name, "-") ? fopen(name, "rb") : stdin;
  if (!rd->f) {
    fprintf(stderr, "quor-decode: cannot open %s: %s\n", name, strerror(errno));
    return -1;
  }
  return 0;
}

static void reader_close(reader *rd) {
  if (rd->f && rd->f != stdin) fclose(rd->f);
  rd->f = NULL;
  free(rd->buf);
  rd->buf = NULL;
}

/* Index of the first 00 00 01 prefix at or after `from` that has a byte after it (followed by
 * `code` unless it is < 0), or SIZE_MAX. memchr finds the 01 bytes: far faster than a byte loop. */
static size_t find_code(const reader *rd, size_t from, int code) {
  const uint8_t *b = rd->buf;
  size_t j = from + 2; /* index of the prefix's 01 byte */
  while (j + 1 < rd->end) {
    const uint8_t *p = (const uint8_t *)memchr(b + j, 1, rd->end - 1 - j);
    if (!p) break;
    j = (size_t)(p - b);
    if (b[j - 1] == 0 && b[j - 2] == 0 && (code < 0 || b[j + 1] == code)) return j - 2;
    j++;
  }
  return SIZE_MAX;
}

/* Reads more input behind the unread data; moves the unread data to the front first, and grows
 * the window only when it is full of unread data. */
static int reader_more(reader *rd) {
  size_t got;
  if (rd->pos > 0) {
    memmove(rd->buf, rd->buf + rd->pos, rd->end - rd->pos);
    rd->base += (long)rd->pos;
    rd->scanned = rd->scanned > rd->pos ? rd->scanned - rd->pos : 0;
    rd->end -= rd->pos;
    rd->pos = 0;
  }
  if (rd->end == rd->cap) {
    size_t ncap = rd->cap ? rd->cap * 2 : 2 * kAhead;
    uint8_t *n = (uint8_t *)realloc(rd->buf, ncap);
    if (!n) {
      fprintf(stderr, "quor-decode: out of memory reading %s\n", rd->name);
      rd->failed = 1;
      return -1;
    }
    rd->buf = n;
    rd->cap = ncap;
  }
  got = fread(rd->buf + rd->end, 1, rd->cap - rd->end, rd->f);
  rd->end += got;
  if (got == 0) {
    if (ferror(rd->f)) {
      fprintf(stderr, "quor-decode: cannot read %s: %s\n", rd->name, strerror(errno));
      rd->failed = 1;
      return -1;
    }
    rd->eof = 1;
  }
  if (rd->scanned + 4 <= rd->end) {
    size_t at = rd->scanned;
    while ((at = find_code(rd, at, 0xB6)) != SIZE_MAX) {
      rd->vops++;
      at++;
    }
    rd->scanned = rd->end - 3; /* a prefix may still end in the next piece */
  }
  return 0;
}

/* Makes the window hold the next picture whole (or the rest of the input); 0 or -1. */
static int reader_fill(reader *rd) {
  while (!rd->eof && !rd->stopped) {
    if (rd->end - rd->pos >= kAhead) {
      const size_t vop = find_code(rd, rd->pos, 0xB6);
      if (vop != SIZE_MAX && find_code(rd, vop + 4, -1) != SIZE_MAX) return 0;
      if (rd->pos == 0 && rd->end == rd->cap && rd->cap >= kMaxWindow) return 0;
    }
    if (reader_more(rd) < 0) return -1;
  }
  return 0;
}

/* ---- decoding ------------------------------------------------------------------------------ */

typedef struct {
  long pos, bytes;
  int valid;
} span;

typedef struct {
  const decode_settings *set;
  void *decoder;
  reader in;
  cli_output file; /* the OUTPUT file, when there is one */
  media_output out;
  md5_state md5;
  int width, height;
  long pictures, damaged;
  span held; /* the data of the reference picture held back for reordering */
  long placeholders; /* VOPs of packed streams that bring no picture of their own */
  int status;
  /* YUV4MPEG2 of a stream without a fixed rate: the first picture waits for the second, whose
   * time gives the rate of the header. */
  int y4m, rate_from_times, time_resolution;
  uint8_t *first;
  int first_width, first_height;
  picture_planes first_planes;
  long long first_time;
} decode_run;

static int gcd(int a, int b) {
  while (b) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

static int ends_with(const char *s, const char *tail) {
  size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

static char type_letter(int type) {
  static const char letters[] = "?IPBSN";
  return type >= 1 && type <= 5 ? letters[type] : '?';
}

/* The pixel aspect ratio of the YUV4MPEG2 header: 0:0 when the stream gives none. */
static void stream_aspect(const dec_stats *stats, int *num, int *den) {
  static const int par[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
  const int aspect = stats->data.vol.aspect_ratio;
  *num = 0;
  *den = 0;
  if (aspect >= 1 && aspect <= 5) {
    *num = par[aspect][0];
    *den = par[aspect][1];
  } else if (aspect == 15 && stats->data.vol.par_width > 0 && stats->data.vol.par_height > 0) {
    *num = stats->data.vol.par_width;
    *den = stats->data.vol.par_height;
  }
}

/* OUTPUT in messages. */
static const char *output_label(const decode_settings *s) {
  return !strcmp(s->out_name, "-") ? "standard output" : s->out_name;
}

/* Opens the input (its first piece read), the output and a decoder; 0, or -1 after a message. */
static int open_run(decode_run *run) {
  const decode_settings *s = run->set;
  FILE *file = NULL;
  if (s->out_name && (cli_same_file(s->in_name, s->out_name) ||
                      (!strcmp(s->in_name, "-") && cli_same_file_fd(0, s->out_name)))) {
    fprintf(stderr, "quor-decode: OUTPUT %s is the input file\n", s->out_name);
    run->status = EXIT_USAGE;
    return -1;
  }
  run->status = EXIT_DECODE;
  if (reader_open(&run->in, s->in_name) < 0 || reader_fill(&run->in) < 0) return -1;
  if (s->out_name) {
    if (cli_open_output(&run->file, s->out_name) < 0) {
      fprintf(stderr, "quor-decode: cannot create %s: %s\n", s->out_name, strerror(errno));
      return -1;
    }
    file = run->file.file;
  }
  if (s->want_md5) md5_init(&run->md5);
  run->y4m = s->force_y4m || (s->out_name && ends_with(s->out_name, ".y4m"));
  if (picture_output_open(&run->out, file, s->out_name, run->y4m, s->want_md5 ? &run->md5 : NULL) < 0) return -1;
  picture_output_info(&run->out)->fps_num = s->fps_num;
  picture_output_info(&run->out)->fps_den = s->fps_den;
  {
    global_init_params init;
    dec_create_params create;
    int r;
    memset(&init, 0, sizeof init);
    init.version = QUOR_VERSION;
    quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);
    memset(&create, 0, sizeof create);
    create.version = QUOR_VERSION | QUOR_DEC_CREATE_IDCT_FLAG;
    create.idct = s->idct;
    r = quor_decore(NULL, QUOR_OP_CREATE, &create, NULL);
    if (r < 0) {
      fprintf(stderr, "quor-decode: cannot create a decoder (error %d)\n", r);
      return -1;
    }
    run->decoder = create.handle;
  }
  run->status = 0;
  return 0;
}

/* A sequence header: the picture size, and for the YUV4MPEG2 header the stream's own rate when it
 * has a fixed one (unless --fps says otherwise) and its pixel aspect ratio. */
static void take_vol(decode_run *run, const dec_stats *stats) {
  media_info *info = picture_output_info(&run->out);
  run->width = stats->data.vol.width;
  run->height = stats->data.vol.height;
  if (!run->set->fps_given && stats->data.vol.frame_ticks > 0 && stats->data.vol.time_resolution > 0 &&
      run->pictures == 0) {
    const int g = gcd(stats->data.vol.time_resolution, stats->data.vol.frame_ticks);
    info->fps_num = stats->data.vol.time_resolution / g;
    info->fps_den = stats->data.vol.frame_ticks / g;
  }
  run->time_resolution = stats->data.vol.time_resolution;
  if (run->pictures == 0)
    run->rate_from_times = run->y4m && !run->set->fps_given && stats->data.vol.frame_ticks <= 0 &&
                           stats->data.vol.time_resolution > 0;
  stream_aspect(stats, &info->par_width, &info->par_height);
  if (stats->video_signal_type) {
    static const char *const formats[8] = {"component", "PAL", "NTSC", "SECAM", "MAC", "unspecified", "6", "7"};
    info->range = stats->video_range ? 'F' : 'L';
    if (run->set->verbose) {
      fprintf(stderr, "signal %s, %s range", formats[stats->video_format & 7], stats->video_range ? "full" : "limited");
      if (stats->colour_primaries)
        fprintf(stderr, ", primaries %d, transfer %d, matrix %d", stats->colour_primaries,
                stats->transfer_characteristics, stats->matrix_coefficients);
      fprintf(stderr, "\n");
    }
  }
}

/* The rate of the header from the times of the first two pictures. */
static void rate_from_times(decode_run *run, long long second_time) {
  media_info *info = picture_output_info(&run->out);
  const long long ticks = second_time - run->first_time;
  if (ticks > 0 && ticks <= INT32_MAX) {
    const int g = gcd(run->time_resolution, (int)ticks);
    info->fps_num = run->time_resolution / g;
    info->fps_den = (int)ticks / g;
  }
}

/* Keeps a copy of the first picture until the second is there. 0, or -1 after a message. */
static int hold_first(decode_run *run, const picture_planes *pic, long long time) {
  const int w = run->width, h = run->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  int plane, row;
  uint8_t *dst = run->first = (uint8_t *)malloc((size_t)w * h + 2 * (size_t)cw * ch);
  if (!dst) {
    fprintf(stderr, "quor-decode: out of memory\n");
    return -1;
  }
  memset(&run->first_planes, 0, sizeof run->first_planes);
  for (plane = 0; plane < 3; plane++) {
    const int pw = plane ? cw : w, ph = plane ? ch : h;
    run->first_planes.plane[plane] = dst;
    run->first_planes.stride[plane] = pw;
    for (row = 0; row < ph; row++, dst += pw)
      memcpy(dst, (const uint8_t *)pic->plane[plane] + (size_t)row * pic->stride[plane], (size_t)pw);
  }
  run->first_time = time;
  run->first_width = w;
  run->first_height = h;
  return 0;
}

/* Writes the held first picture, with the rate the time given makes (or the default when < 0). */
static int release_first(decode_run *run, long long time) {
  int r;
  if (!run->first) return 0;
  if (time >= 0) rate_from_times(run, time);
  r = run->out.picture(&run->out, &run->first_planes, run->first_width, run->first_height);
  free(run->first);
  run->first = NULL;
  if (r < 0 && run->out.failed) fprintf(stderr, "quor-decode: cannot write %s\n", output_label(run->set));
  return r;
}

/* A picture delivered: its -v line, the damage count, the output. 0, or -1 ending the run. */
static int take_picture(decode_run *run, const dec_frame *frame, const dec_stats *stats, long call_pos, int r,
                        int flushing) {
  /* A reference is delivered one picture late unless the stream has no B-VOPs: its own data is
   * then the one held from the call that decoded it. */
  span own = {call_pos, (long)r, 1};
  if (stats->type != QUOR_TYPE_BVOP) {
    if (run->held.valid) {
      span t = run->held;
      run->held = own;
      own = t;
    }
    if (flushing) run->held.valid = 0;
  }
  if (run->width <= 0 || run->height <= 0 || !frame->output.plane[0]) {
    fprintf(stderr, "quor-decode: picture without a known size at byte %ld\n", call_pos);
    return -1;
  }
  if (run->set->verbose)
    fprintf(stderr, "frame %ld %c %dx%d pos %ld bytes %ld%s\n", run->pictures, type_letter(stats->type), run->width,
            run->height, own.pos, own.bytes, stats->data.vop.concealed > 0 ? " damaged" : "");
  if (stats->data.vop.concealed > 0) run->damaged++;
  if (run->rate_from_times) {
    const long long time = (long long)stats->time_seconds * run->time_resolution + stats->time_ticks;
    run->rate_from_times = 0;
    if (run->pictures == 0) {
      run->rate_from_times = 1; /* until the second picture */
      if (hold_first(run, &frame->output, time) < 0) return -1;
      run->pictures++;
      return 0;
    }
    if (release_first(run, time) < 0) return -1;
  }
  if (run->out.picture(&run->out, &frame->output, run->width, run->height) < 0) {
    if (run->out.failed) fprintf(stderr, "quor-decode: cannot write %s\n", output_label(run->set));
    return -1;
  }
  run->pictures++;
  return 0;
}

/* One decoder call on the rest of the input (a flush call once it is used up): it consumes at
 * most one picture's data. 1 go on, 0 done, -1 failed (after a message). */
static int decode_step(decode_run *run) {
  reader *in = &run->in;
  dec_frame frame;
  dec_stats stats;
  int flushing, r;
  long call_pos;
  size_t left;
  if (reader_fill(in) < 0) return -1;
  left = in->end - in->pos;
  flushing = left == 0;
  call_pos = in->base + (long)in->pos;
  memset(&frame, 0, sizeof frame);
  memset(&stats, 0, sizeof stats);
  frame.version = QUOR_VERSION;
  stats.version = QUOR_VERSION;
  frame.decode_flags = (run->set->low_delay ? QUOR_DEC_LOW_DELAY : 0) | run->set->pp_flags | QUOR_DEC_MORE_STATS;
  frame.brightness = run->set->brightness;
  frame.bitstream = flushing ? NULL : in->buf + in->pos;
  frame.length = flushing ? -1 : (left > 0x7fffffff ? 0x7fffffff : (int32_t)left);
  frame.output.csp = QUOR_CSP_INTERNAL;
  r = quor_decore(run->decoder, QUOR_OP_DECODE, &frame, &stats);
  if (r == QUOR_E_END_OF_STREAM) return 0;
  if (r == QUOR_E_FAILED && stats.type == QUOR_TYPE_VOL &&
      (stats.data.vol.decode_flags & QUOR_LAYER_PARTITIONED_INTERLACED)) {
    fprintf(stderr, "quor-decode: the layer at byte %ld is interlaced and data-partitioned, which is not supported\n",
            call_pos);
    return -1;
  }
  if (r == QUOR_E_FAILED && stats.type == QUOR_TYPE_VOL) {
    fprintf(stderr, "quor-decode: the picture size %dx%d at byte %ld exceeds the decoder's limit of %dx%d samples\n",
            stats.data.vol.width, stats.data.vol.height, call_pos, QUOR_DEC_MAX_SIZE, QUOR_DEC_MAX_SIZE);
    return -1;
  }
  if (r < 0) {
    fprintf(stderr, "quor-decode: decoding failed at byte %ld (error %d)\n", call_pos, r);
    return -1;
  }
  if (!flushing) in->pos += (size_t)r > left ? left : (size_t)r;
  run->placeholders += stats.placeholders;
  if (stats.type == QUOR_TYPE_VOL) {
    take_vol(run, &stats);
  } else if (stats.type > 0) {
    if (take_picture(run, &frame, &stats, call_pos, r, flushing) < 0) return -1;
  } else if (!flushing && r > 0) {
    run->held.pos = call_pos;
    run->held.bytes = r;
    run->held.valid = 1;
  }
  if (flushing && stats.type <= 0) return 0;
  /* nothing more can be read: flush (a new picture size is reported without using input) */
  if (!flushing && r == 0 && stats.type != QUOR_TYPE_VOL) {
    in->pos = in->end;
    in->stopped = 1;
  }
  return 1;
}

/* Counts the pictures the whole input announces (also when decoding stopped early), reports the
 * damaged and missing ones, and completes the output. */
static void finish_run(decode_run *run) {
  const decode_settings *s = run->set;
  long missing;
  if (run->decoder) quor_decore(run->decoder, QUOR_OP_DESTROY, NULL, NULL);
  while (!run->in.eof && !run->in.failed) {
    run->in.pos = run->in.end;
    if (reader_more(&run->in) < 0) run->status = EXIT_DECODE;
  }
  if (run->first && release_first(run, -1) < 0) run->status = EXIT_DECODE;
  missing = run->in.vops > run->pictures + run->placeholders ? run->in.vops - run->pictures - run->placeholders : 0;
  reader_close(&run->in);
  if (run->damaged || missing) {
    fprintf(stderr, "quor-decode: %ld of %ld pictures damaged, %ld missing%s\n", run->damaged, run->pictures, missing,
            s->strict ? "" : " (decoded as far as possible)");
    if (s->strict && run->status == 0) run->status = EXIT_DECODE;
  }
  if (run->status == 0 && run->pictures == 0) {
    fprintf(stderr, "quor-decode: no picture decoded from %s\n", s->in_name);
    run->status = EXIT_DECODE;
  }
  output_close(&run->out);
  if (run->file.file && cli_close_output(&run->file, run->out.failed || run->status != 0) < 0 && run->status == 0) {
    fprintf(stderr, "quor-decode: cannot write %s: %s\n", output_label(s), errno ? strerror(errno) : "write failed");
    run->status = EXIT_DECODE;
  }
}

/* --level: the whole stream in memory, then its verdict on standard output. */
static int check_level(const char *name) {
  FILE *f = cli_open_input(name);
  uint8_t *data = NULL;
  size_t size = 0, cap = 0;
  level_verdict v;
  int r;
  if (!f) {
    fprintf(stderr, "quor-decode: cannot open %s: %s\n", name, strerror(errno));
    return EXIT_DECODE;
  }
  for (;;) {
    size_t got;
    if (size == cap) {
      uint8_t *grown = cap < ((size_t)1 << 34) ? realloc(data, cap = cap ? cap * 2 : (1 << 20)) : NULL;
      if (!grown) {
        fprintf(stderr, "quor-decode: out of memory reading %s\n", name);
        free(data);
        if (f != stdin) fclose(f);
        return EXIT_DECODE;
      }
      data = grown;
    }
    got = fread(data + size, 1, cap - size, f);
    size += got;
    if (got == 0) break;
  }
  r = ferror(f) ? -1 : 0;
  if (f != stdin) fclose(f);
  if (r < 0) {
    fprintf(stderr, "quor-decode: cannot read %s\n", name);
    free(data);
    return EXIT_DECODE;
  }
  r = level_check(data, size, stdout, &v);
  free(data);
  return r < 0 || v.violations ? EXIT_DECODE : 0;
}

int main(int argc, char **argv) {
  decode_settings settings;
  decode_run run;
  int step;
  cli_program = "quor-decode";
  cli_part_signals();
  if (!scan_options(&settings, argc, argv, &run.status)) return run.status;
  if (settings.level) return check_level(settings.in_name);
  memset(&run, 0, sizeof run);
  run.set = &settings;
  if (open_run(&run) < 0) {
    const int status = run.status;
    reader_close(&run.in);
    output_close(&run.out);
    cli_close_output(&run.file, 1);
    return status;
  }
  while ((step = decode_step(&run)) > 0) {}
  if (step < 0) run.status = EXIT_DECODE;
  finish_run(&run);
  if (settings.want_md5) {
    char hex[33];
    FILE *to = settings.out_name && !strcmp(settings.out_name, "-") ? stderr : stdout;
    md5_final(&run.md5, hex);
    errno = 0;
    if ((fprintf(to, "%s\n", hex) < 0 || fflush(to) != 0) && to == stdout) {
      fprintf(stderr, "quor-decode: cannot write the MD5 to standard output: %s\n",
              errno ? strerror(errno) : "write failed");
      run.status = EXIT_DECODE;
    }
  }
  return run.status;
}
