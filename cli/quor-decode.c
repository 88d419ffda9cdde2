/* quor-decode: decodes an MPEG-4 Part 2 elementary stream into raw I420 or YUV4MPEG2 pictures
 * in display order. Uses the public interface of the library only. */
#if defined(__unix__) || defined(__APPLE__)
#define _XOPEN_SOURCE 700
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>
#define HAVE_WRITEV 1
#ifndef IOV_MAX
#define IOV_MAX 16 /* the least any system allows */
#endif
#endif
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"
#include "common/md5.h"
#include "common/y4m.h"
#include "quor.h"

enum { EXIT_DECODE = EXIT_FAILURE_RUN, EXIT_USAGE = EXIT_BAD_USAGE };

static const char usage_text[] =
    "usage: quor-decode [options] INPUT [OUTPUT]\n"
    "\n"
    "Decodes the MPEG-4 Part 2 elementary stream INPUT and writes its pictures in display order.\n"
    "  INPUT         stream file, or - for standard input\n"
    "  OUTPUT        picture file, or - for standard output; a name ending in .y4m gets YUV4MPEG2\n"
    "                (header and FRAME lines), anything else raw planar I420 (Y, Cb, Cr per picture).\n"
    "                May be left out together with --md5 or -v. It may not be INPUT; a file this run\n"
    "                created is removed when the run fails.\n"
    "Damaged pictures (shown partly from the picture before) and missing ones (a picture header\n"
    "without a picture) are counted on standard error.\n"
    "options:\n"
    "  --md5         print the MD5 of all output bytes (raw I420 when there is no OUTPUT)\n"
    "  -v            one line per picture on standard error: index, type (I P B S N), size,\n"
    "                position and length of its data in the input\n"
    "  --y4m         write YUV4MPEG2 whatever the OUTPUT name\n"
    "  --fps N[:D]   frame rate written into the YUV4MPEG2 header (default: the stream's fixed\n"
    "                rate, else 25:1)\n"
    "  --strict      damaged or missing pictures fail the run (status 1)\n"
    "  --low-delay   deliver every reference picture as soon as it is decoded\n"
    "  --deblock     smooth the block edges of luma and chroma\n"
    "  --dering      also remove ringing along the smoothed edges (acts with --deblock)\n"
    "  --film-grain  add a film-grain texture to luma\n"
    "  --brightness N add N (-255...255) to every luma sample\n"
    "  -h, --help    this text\n"
    EXIT_STATUS_HELP;

/* ---- output -------------------------------------------------------------------------------- */

typedef struct {
  FILE *file; /* null: MD5 only */
  int y4m;
  int header_written;
  int y4m_width, y4m_height;
  int fps_num, fps_den;
  int aspect, par_w, par_h;
  int want_md5;
  md5_state md5;
  int failed;
  uint8_t *frame; /* one whole picture, written with one call */
  size_t frame_cap;
} sink;

static void sink_write(sink *s, const void *p, size_t n) {
  if (s->want_md5) md5_update(&s->md5, p, n);
  if (s->file && fwrite(p, 1, n, s->file) != n) s->failed = 1;
}

static void y4m_aspect(const sink *s, int *num, int *den) {
  static const int par[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
  if (s->aspect >= 1 && s->aspect <= 5) {
    *num = par[s->aspect][0];
    *den = par[s->aspect][1];
  } else if (s->aspect == 15 && s->par_w > 0 && s->par_h > 0) {
    *num = s->par_w;
    *den = s->par_h;
  } else {
    *num = 0;
    *den = 0;
  }
}

#ifdef HAVE_WRITEV
/* Writes every byte of the n rows, resuming after short writes. */
static int write_rows(int fd, struct iovec *iov, int n) {
  while (n > 0) {
    ssize_t done = writev(fd, iov, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    while (n > 0 && (size_t)done >= iov->iov_len) {
      done -= (ssize_t)iov->iov_len;
      iov++;
      n--;
    }
    if (n > 0) {
      iov->iov_base = (uint8_t *)iov->iov_base + done;
      iov->iov_len -= (size_t)done;
    }
  }
  return 0;
}
#endif

/* Writes one picture given as three planes; odd sizes carry their last chroma column and row. */
static int sink_picture(sink *s, const picture_planes *pic, int width, int height) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  int plane, row;
  if (s->y4m) {
    char line[160];
    if (!s->header_written) {
      y4m_info info;
      memset(&info, 0, sizeof info);
      info.width = width;
      info.height = height;
      info.fps_num = s->fps_num;
      info.fps_den = s->fps_den;
      info.interlace = 'p';
      y4m_aspect(s, &info.par_num, &info.par_den);
      sink_write(s, line, (size_t)y4m_format_header(line, sizeof line, &info));
      s->header_written = 1;
      s->y4m_width = width;
      s->y4m_height = height;
    } else if (width != s->y4m_width || height != s->y4m_height) {
      fprintf(stderr, "quor-decode: picture size changed to %dx%d; YUV4MPEG2 cannot hold it\n", width, height);
      return -1;
    }
    sink_write(s, "FRAME\n", 6);
  }
#ifdef HAVE_WRITEV
  /* Rows go straight from the decoder's picture to the file: no copy into a frame buffer. */
  if (s->file) {
    enum { MAX_IOV = IOV_MAX < 1024 ? IOV_MAX : 1024 };
    struct iovec iov[MAX_IOV];
    int n = 0, fd;
    if (fflush(s->file) != 0) s->failed = 1;
    fd = fileno(s->file);
    for (plane = 0; plane < 3 && !s->failed; plane++) {
      const uint8_t *src = (const uint8_t *)pic->plane[plane];
      const int w = plane ? cw : width, h = plane ? ch : height;
      for (row = 0; row < h && !s->failed; row++) {
        const uint8_t *line = src + (size_t)row * pic->stride[plane];
        if (s->want_md5) md5_update(&s->md5, line, (size_t)w);
        iov[n].iov_base = (void *)line;
        iov[n].iov_len = (size_t)w;
        if (++n == MAX_IOV || (plane == 2 && row == h - 1)) {
          if (write_rows(fd, iov, n) < 0) s->failed = 1;
          n = 0;
        }
      }
    }
    return s->failed ? -1 : 0;
  }
#endif
  {
    const size_t need = (size_t)width * height + 2 * (size_t)cw * ch;
    uint8_t *dst;
    if (need > s->frame_cap) {
      uint8_t *n = (uint8_t *)realloc(s->frame, need);
      if (!n) {
        fprintf(stderr, "quor-decode: out of memory\n");
        return -1;
      }
      s->frame = n;
      s->frame_cap = need;
    }
    dst = s->frame;
    for (plane = 0; plane < 3; plane++) {
      const uint8_t *src = (const uint8_t *)pic->plane[plane];
      const int w = plane ? cw : width, h = plane ? ch : height;
      for (row = 0; row < h; row++, dst += w) memcpy(dst, src + (size_t)row * pic->stride[plane], (size_t)w);
    }
    sink_write(s, s->frame, need);
  }
  return s->failed ? -1 : 0;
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

static int gcd(int a, int b) {
  while (b) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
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

static int ends_with(const char *s, const char *tail) {
  size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

static char type_letter(int type) {
  static const char letters[] = "?IPBSN";
  return type >= 1 && type <= 5 ? letters[type] : '?';
}

/* ---- main ---------------------------------------------------------------------------------- */

typedef struct {
  long pos, bytes;
  int valid;
} span;

int main(int argc, char **argv) {
  const char *in_name = NULL, *out_name = NULL;
  int verbose = 0, force_y4m = 0, low_delay = 0, i, status = 0;
  int32_t pp_flags = 0, brightness = 0;
  long pictures = 0;
  sink out;
  reader in;
  dec_create_params create;
  dec_frame frame;
  dec_stats stats;
  void *decoder;
  int width = 0, height = 0, r, strict = 0, fps_given = 0, dering_alone, output_to_stdout = 0;
  long damaged = 0, vops = 0, missing;
  span held = {0, 0, 0};
  cli_output file = {NULL, NULL, 0};

  memset(&out, 0, sizeof out);
  out.fps_num = 25;
  out.fps_den = 1;
  for (i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      fputs(usage_text, stdout);
      return 0;
    } else if (!strcmp(a, "--md5")) {
      out.want_md5 = 1;
    } else if (!strcmp(a, "-v")) {
      verbose = 1;
    } else if (!strcmp(a, "--y4m")) {
      force_y4m = 1;
    } else if (!strcmp(a, "--low-delay")) {
      low_delay = 1;
    } else if (!strcmp(a, "--deblock")) {
      pp_flags |= QUOR_DEC_DEBLOCK_LUMA | QUOR_DEC_DEBLOCK_CHROMA;
    } else if (!strcmp(a, "--dering")) {
      pp_flags |= QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA;
    } else if (!strcmp(a, "--film-grain")) {
      pp_flags |= QUOR_DEC_FILM_GRAIN;
    } else if (!strcmp(a, "--brightness")) {
      char *end = NULL;
      long n = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
      if (i + 1 >= argc || end == argv[i + 1] || *end != 0 || n < -255 || n > 255) {
        fprintf(stderr, "quor-decode: --brightness needs a number from -255 to 255\n");
        return EXIT_USAGE;
      }
      brightness = (int32_t)n;
      i++;
    } else if (!strcmp(a, "--fps")) {
      int n = 0, d = 1;
      if (i + 1 >= argc || parse_rate(argv[i + 1], &n, &d) < 0) {
        fprintf(stderr, "quor-decode: --fps needs a rate N or N:D, whole numbers from 1 to %d\n", INT32_MAX);
        return EXIT_USAGE;
      }
      out.fps_num = n;
      out.fps_den = d;
      fps_given = 1;
      i++;
    } else if (!strcmp(a, "--strict")) {
      strict = 1;
    } else if (a[0] == '-' && a[1] != 0) {
      fprintf(stderr, "quor-decode: unknown option %s (see --help)\n", a);
      return EXIT_USAGE;
    } else if (!in_name) {
      in_name = a;
    } else if (!out_name) {
      out_name = a;
    } else {
      fprintf(stderr, "quor-decode: too many arguments (see --help)\n");
      return EXIT_USAGE;
    }
  }
  if (!in_name || (!out_name && !out.want_md5 && !verbose)) {
    fputs(usage_text, stderr);
    return EXIT_USAGE;
  }

  dering_alone = (pp_flags & QUOR_DEC_DERING_LUMA) && !(pp_flags & QUOR_DEC_DEBLOCK_LUMA);
  if (dering_alone) {
    fprintf(stderr, "quor-decode: --dering needs --deblock; ignored\n");
    pp_flags &= ~(QUOR_DEC_DERING_LUMA | QUOR_DEC_DERING_CHROMA);
  }
  if (out_name && cli_same_file(in_name, out_name)) {
    fprintf(stderr, "quor-decode: OUTPUT %s is the input file\n", out_name);
    return EXIT_USAGE;
  }
  if (reader_open(&in, in_name) < 0 || reader_fill(&in) < 0) {
    reader_close(&in);
    return EXIT_DECODE;
  }
  if (out_name) {
    if (cli_open_output(&file, out_name) < 0) {
      fprintf(stderr, "quor-decode: cannot create %s: %s\n", out_name, strerror(errno));
      reader_close(&in);
      return EXIT_DECODE;
    }
    out.file = file.file;
    output_to_stdout = out.file == stdout;
    out.y4m = force_y4m || ends_with(out_name, ".y4m");
  } else {
    out.y4m = force_y4m;
  }
  if (out.want_md5) md5_init(&out.md5);

  {
    global_init_params init;
    memset(&init, 0, sizeof init);
    init.version = QUOR_VERSION;
    quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);
  }
  memset(&create, 0, sizeof create);
  create.version = QUOR_VERSION;
  r = quor_decore(NULL, QUOR_OP_CREATE, &create, NULL);
  if (r < 0) {
    fprintf(stderr, "quor-decode: cannot create a decoder (error %d)\n", r);
    reader_close(&in);
    return EXIT_DECODE;
  }
  decoder = create.handle;

  /* Every call consumes at most one picture's data; the rest of the input is offered each time.
   * After the input, flush calls deliver the picture held back for reordering. */
  for (;;) {
    int flushing;
    long call_pos;
    size_t left;
    if (reader_fill(&in) < 0) {
      status = EXIT_DECODE;
      break;
    }
    left = in.end - in.pos;
    flushing = left == 0;
    call_pos = in.base + (long)in.pos;
    memset(&frame, 0, sizeof frame);
    memset(&stats, 0, sizeof stats);
    frame.version = QUOR_VERSION;
    stats.version = QUOR_VERSION;
    frame.decode_flags = (low_delay ? QUOR_DEC_LOW_DELAY : 0) | pp_flags;
    frame.brightness = brightness;
    frame.bitstream = flushing ? NULL : in.buf + in.pos;
    frame.length = flushing ? -1 : (left > 0x7fffffff ? 0x7fffffff : (int32_t)left);
    frame.output.csp = QUOR_CSP_INTERNAL;
    r = quor_decore(decoder, QUOR_OP_DECODE, &frame, &stats);
    if (r == QUOR_E_END_OF_STREAM) break;
    if (r == QUOR_E_FAILED && stats.type == QUOR_TYPE_VOL) {
      fprintf(stderr, "quor-decode: the picture size %dx%d at byte %ld exceeds the decoder's limit of %dx%d samples\n",
              stats.data.vol.width, stats.data.vol.height, call_pos, QUOR_DEC_MAX_SIZE, QUOR_DEC_MAX_SIZE);
      status = EXIT_DECODE;
      break;
    }
    if (r < 0) {
      fprintf(stderr, "quor-decode: decoding failed at byte %ld (error %d)\n", call_pos, r);
      status = EXIT_DECODE;
      break;
    }
    if (!flushing) in.pos += (size_t)r > left ? left : (size_t)r;
    if (stats.type == QUOR_TYPE_VOL) {
      width = stats.data.vol.width;
      height = stats.data.vol.height;
      /* The stream's own rate when it has a fixed one, unless --fps says otherwise. */
      if (!fps_given && stats.data.vol.frame_ticks > 0 && stats.data.vol.time_resolution > 0 && !out.header_written) {
        const int g = gcd(stats.data.vol.time_resolution, stats.data.vol.frame_ticks);
        out.fps_num = stats.data.vol.time_resolution / g;
        out.fps_den = stats.data.vol.frame_ticks / g;
      }
      out.aspect = stats.data.vol.aspect_ratio;
      out.par_w = stats.data.vol.par_width;
      out.par_h = stats.data.vol.par_height;
    } else if (stats.type > 0) {
      /* A reference is delivered one picture late unless the stream has no B-VOPs: its own
       * data is then the one held from the call that decoded it. */
      span own = {call_pos, (long)r, 1};
      if (stats.type != QUOR_TYPE_BVOP) {
        if (held.valid) {
          span t = held;
          held = own;
          own = t;
        }
        if (flushing) held.valid = 0;
      }
      if (width <= 0 || height <= 0 || !frame.output.plane[0]) {
        fprintf(stderr, "quor-decode: picture without a known size at byte %ld\n", call_pos);
        status = EXIT_DECODE;
        break;
      }
      if (verbose)
        fprintf(stderr, "frame %ld %c %dx%d pos %ld bytes %ld%s\n", pictures, type_letter(stats.type), width, height,
                own.pos, own.bytes, stats.data.vop.concealed > 0 ? " damaged" : "");
      if (stats.data.vop.concealed > 0) damaged++;
      if (sink_picture(&out, &frame.output, width, height) < 0) {
        if (out.failed) fprintf(stderr, "quor-decode: cannot write %s\n", out_name);
        status = EXIT_DECODE;
        break;
      }
      pictures++;
    } else if (!flushing && r > 0) {
      held.pos = call_pos;
      held.bytes = r;
      held.valid = 1;
    }
    if (flushing && stats.type <= 0) break;
    /* nothing more can be read: flush (a new picture size is reported without using input) */
    if (!flushing && r == 0 && stats.type != QUOR_TYPE_VOL) {
      in.pos = in.end;
      in.stopped = 1;
    }
  }
  quor_decore(decoder, QUOR_OP_DESTROY, NULL, NULL);
  /* The pictures the whole input announces, also when decoding stopped early. */
  while (!in.eof && !in.failed) {
    in.pos = in.end;
    if (reader_more(&in) < 0) status = EXIT_DECODE;
  }
  vops = in.vops;
  reader_close(&in);
  free(out.frame);

  missing = vops > pictures ? vops - pictures : 0;
  if (damaged || missing) {
    fprintf(stderr, "quor-decode: %ld of %ld pictures damaged, %ld missing%s\n", damaged, pictures, missing,
            strict ? "" : " (decoded as far as possible)");
    if (strict && status == 0) status = EXIT_DECODE;
  }
  if (status == 0 && pictures == 0) {
    fprintf(stderr, "quor-decode: no picture decoded from %s\n", in_name);
    status = EXIT_DECODE;
  }
  if (file.file && cli_close_output(&file, out.failed || status != 0) < 0 && status == 0) {
    fprintf(stderr, "quor-decode: cannot write %s\n", out_name);
    status = EXIT_DECODE;
  }
  if (out.want_md5) {
    char hex[33];
    md5_final(&out.md5, hex);
    fprintf(output_to_stdout ? stderr : stdout, "%s\n", hex);
  }
  return status;
}
