/* Decoded pictures as raw I420 or YUV4MPEG2: rows go from the decoder's planes to the file. */
#if defined(__unix__) || defined(__APPLE__)
#define _XOPEN_SOURCE 700
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>
/* Writes decoded pictures plane by plane, leaving out the padding between rows, with a YUV4MPEG2
   header and frame marks when asked. With writev and a file, rows go from the decoder's memory
   straight to the descriptor; otherwise a picture is gathered in a buffer and handed to
   output_put, which also serves md5 without a file. Both paths feed the same bytes to the digest
   in the same order. Header text goes through stdio, so it must be flushed before rows bypass it. */
#define HAVE_WRITEV 1
#ifndef IOV_MAX
#define IOV_MAX 16 /* the least any system allows */
#endif
#endif
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"
#include "common/output.h"
#include "common/y4m.h"

typedef struct {
  media_info info;
  int y4m;
  int header_written;
  uint8_t *frame; /* one whole picture, written with one call */
  size_t frame_cap;
} picture_writer;

#ifdef HAVE_WRITEV
/* Writes every byte of the n rows, resuming after short writes. */
static int write_rows(int fd, struct iovec *iov, int n) {
  while (n > 0) {
    ssize_t done = writev(fd, iov, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    /* Drops the rows written whole, then moves into the one cut short. For rows of 4, 4 and 2
       bytes with 6 written, the first goes and the second resumes 2 bytes in. */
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

/* Rows go straight from the decoder's picture to the file: no copy into a frame buffer. */
static int put_rows(media_output *out, const picture_planes *pic, int width, int height) {
  enum { MAX_IOV = IOV_MAX < 1024 ? IOV_MAX : 1024 };
  /* Chroma rounds up, so odd sizes keep their last column and row: 5x3 has chroma planes of 3x2. */
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  struct iovec iov[MAX_IOV];
  int n = 0, fd, plane, row;
  /* Pushes out the buffered stream header and FRAME line; without this the rows would reach the
     descriptor ahead of them. */
  if (fflush(out->file) != 0) out->failed = 1;
  fd = fileno(out->file);
  for (plane = 0; plane < 3 && !out->failed; plane++) {
    const uint8_t *src = (const uint8_t *)pic->plane[plane];
    const int w = plane ? cw : width, h = plane ? ch : height;
    for (row = 0; row < h && !out->failed; row++) {
      const uint8_t *line = src + (size_t)row * pic->stride[plane];
      if (out->md5) md5_update(out->md5, line, (size_t)w);
      iov[n].iov_base = (void *)line;
      iov[n].iov_len = (size_t)w;
      /* Batches run across planes and end when the array is full or at the last row of the last
         plane. A 1920x1080 picture has 2160 rows: 1024, 1024 and 112 with the larger limit. */
      if (++n == MAX_IOV || (plane == 2 && row == h - 1)) {
        if (write_rows(fd, iov, n) < 0) out->failed = 1;
        n = 0;
      }
    }
  }
  return out->failed ? -1 : 0;
}
#endif

/* The picture gathered into one buffer and written with one call. */
static int put_frame(media_output *out, picture_writer *w, const picture_planes *pic, int width, int height) {
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  /* Luma plus two chroma planes: 5x3 needs 15 + 2 * 6 = 27 bytes. */
  const size_t need = (size_t)width * height + 2 * (size_t)cw * ch;
  uint8_t *dst;
  int plane, row;
  /* The buffer only grows, and is reused for later pictures until picture_release frees it. */
  if (need > w->frame_cap) {
    uint8_t *n = (uint8_t *)realloc(w->frame, need);
    if (!n) {
      fprintf(stderr, "%s: out of memory\n", cli_program);
      return -1;
    }
    w->frame = n;
    w->frame_cap = need;
  }
  dst = w->frame;
  for (plane = 0; plane < 3; plane++) {
    const uint8_t *src = (const uint8_t *)pic->plane[plane];
    const int pw = plane ? cw : width, ph = plane ? ch : height;
    for (row = 0; row < ph; row++, dst += pw) memcpy(dst, src + (size_t)row * pic->stride[plane], (size_t)pw);
  }
  output_put(out, w->frame, need);
  return out->failed ? -1 : 0;
}

static int picture_write(media_output *out, const picture_planes *pic, int width, int height) {
  picture_writer *w = (picture_writer *)out->state;
  if (w->y4m) {
    char line[160];
    if (!w->header_written) {
      y4m_info info;
      memset(&info, 0, sizeof info);
      info.width = width;
      info.height = height;
      info.fps_num = w->info.fps_num;
      info.fps_den = w->info.fps_den;
      info.interlace = 'p';
      info.par_num = w->info.par_width;
      info.par_den = w->info.par_height;
      info.range = w->info.range;
      output_put(out, line, (size_t)y4m_format_header(line, sizeof line, &info));
      w->header_written = 1;
      /* Kept to compare with later pictures: the one stream header fixes the size for all of them. */
      w->info.width = width;
      w->info.height = height;
    } else if (width != w->info.width || height != w->info.height) {
      fprintf(stderr, "%s: picture size changed to %dx%d; YUV4MPEG2 cannot hold it\n", cli_program, width,
              height);
      return -1;
    }
    output_put(out, "FRAME\n", 6);
  }
#ifdef HAVE_WRITEV
  if (out->file) return put_rows(out, pic, width, height);
#endif
  return put_frame(out, w, pic, width, height);
}

static void picture_release(media_output *out) { free(((picture_writer *)out->state)->frame); }

int picture_output_open(media_output *out, FILE *file, const char *name, int y4m, md5_state *md5) {
  picture_writer *w;
  memset(out, 0, sizeof *out);
  w = (picture_writer *)calloc(1, sizeof *w);
  if (!w) {
    fprintf(stderr, "%s: out of memory\n", cli_program);
    return -1;
  }
  w->y4m = y4m;
  out->state = w;
  out->picture = picture_write;
  out->release = picture_release;
  out->name = name;
  out->file = file;
  out->quiet = 1;
  /* The caller keeps ownership of the file: output_close flushes it and frees the state, but
     leaves it open. */
  out->borrowed = 1;
  out->md5 = md5;
  return 0;
}

/* Points into the writer's state, so it is valid only until output_close. With y4m, rate, aspect
   and range must be set before the first picture, as the header is written once. */
media_info *picture_output_info(media_output *out) { return &((picture_writer *)out->state)->info; }
