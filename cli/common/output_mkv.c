/* Matroska output: one video track V_MPEG4/ISO/ASP whose codec private data are the stream headers
 * before the first picture, one SimpleBlock per picture in coding order with its display time
 * (pictures after B-frames are held until the B-frames that show before them are in), a cluster
 * per intra frame (or per 30 s), cues for seeking, and the sizes and duration completed at close.
 * A writer of our own: the Matroska libraries are C++ and far larger than these few elements. */
#define _XOPEN_SOURCE 700
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "common/output.h"

typedef struct {
  uint8_t *data;
  size_t size, cap;
  int failed;
} bytes;

typedef struct {
  media_info info;
  int started;
  off_t segment_size_pos, segment_start, duration_pos, seek_cues_pos;
  bytes cluster, cues;
  int64_t cluster_time;
  off_t cluster_pos; /* relative to the segment */
  off_t written;     /* bytes written so far: the position in the file */
  int live;          /* a stream that cannot be rewound: no seek head, sizes or duration */
  int cluster_key;   /* the cluster starts with an intra picture */
  long long frames;  /* pictures shown so far */
  bytes held[2 + 255]; /* a reference picture, then the B-pictures coded after it */
  int held_key, held_count;
} mkv_writer;

static void grow(bytes *b, const void *p, size_t n) {
  if (b->failed) return;
  if (b->size + n > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    uint8_t *d;
    while (cap < b->size + n) cap *= 2;
    d = (uint8_t *)realloc(b->data, cap);
    if (!d) {
      b->failed = 1;
      return;
    }
    b->data = d;
    b->cap = cap;
  }
  memcpy(b->data + b->size, p, n);
  b->size += n;
}

static void put_id(bytes *b, uint32_t id) {
  uint8_t v[4];
  int n = id > 0xffffff ? 4 : id > 0xffff ? 3 : id > 0xff ? 2 : 1, k;
  for (k = 0; k < n; ++k) v[k] = (uint8_t)(id >> (8 * (n - 1 - k)));
  grow(b, v, (size_t)n);
}

/* Element size as a variable-length integer; eight bytes when asked (sizes patched later). */
static void put_size(bytes *b, uint64_t size, int eight) {
  uint8_t v[8];
  int n = 1, k;
  if (eight) n = 8;
  else
    while (n < 8 && size >= ((uint64_t)1 << (7 * n)) - 1) n++;
  for (k = 0; k < n; ++k) v[k] = (uint8_t)(size >> (8 * (n - 1 - k)));
  v[0] |= (uint8_t)(0x80 >> (n - 1));
  grow(b, v, (size_t)n);
}

static void put_uint(bytes *b, uint32_t id, uint64_t value) {
  uint8_t v[8];
  int n = 1, k;
  while (n < 8 && value >> (8 * n)) n++;
  for (k = 0; k < n; ++k) v[k] = (uint8_t)(value >> (8 * (n - 1 - k)));
  put_id(b, id);
  put_size(b, (uint64_t)n, 0);
  grow(b, v, (size_t)n);
}

static void put_binary(bytes *b, uint32_t id, const void *p, size_t n) {
  put_id(b, id);
  put_size(b, n, 0);
  grow(b, p, n);
}

static void put_float(bytes *b, uint32_t id, double value) {
  uint8_t v[8];
  uint64_t bits;
  int k;
  memcpy(&bits, &value, 8);
  for (k = 0; k < 8; ++k) v[k] = (uint8_t)(bits >> (8 * (7 - k)));
  put_id(b, id);
  put_size(b, 8, 0);
  grow(b, v, 8);
}

static void put_master(bytes *b, uint32_t id, const bytes *body) {
  put_id(b, id);
  put_size(b, body->size, 0);
  grow(b, body->data, body->size);
  if (body->failed) b->failed = 1;
}

static int flush(media_output *out, bytes *b) {
  int r = 0;
  if (b->failed) {
    fprintf(stderr, "Error writing output file %s: out of memory\n", out->name);
    out->failed = 1;
    r = -1;
  } else {
    r = output_put(out, b->data, b->size);
    if (out->state) ((mkv_writer *)out->state)->written += (off_t)b->size;
  }
  b->size = 0;
  return r;
}

static int64_t time_ms(const mkv_writer *w, long long frame) {
  return (int64_t)((double)frame * 1000.0 * w->info.fps_den / w->info.fps_num + 0.5);
}

/* The stream headers: everything before the first picture's start code. */
static size_t headers_length(const uint8_t *data, size_t n) {
  size_t i;
  for (i = 0; i + 4 <= n; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xb6) return i;
  return 0;
}

static int start(media_output *out, mkv_writer *w, const uint8_t *first, size_t n) {
  bytes b = {0}, body = {0}, entry = {0}, video = {0};
  static const uint8_t unknown[8] = {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const media_info *i = &w->info;
  int r;
  /* EBML header */
  put_binary(&body, 0x4286, "\x01", 1);
  put_binary(&body, 0x42F7, "\x01", 1);
  put_binary(&body, 0x42F2, "\x04", 1);
  put_binary(&body, 0x42F3, "\x08", 1);
  put_binary(&body, 0x4282, "matroska", 8);
  put_binary(&body, 0x4287, "\x02", 1);
  put_binary(&body, 0x4285, "\x02", 1);
  put_master(&b, 0x1A45DFA3, &body);
  put_id(&b, 0x18538067);
  w->segment_size_pos = (off_t)b.size;
  grow(&b, unknown, 8);
  w->segment_start = (off_t)b.size;
  if (!w->live) {
    /* SeekHead: the cues' place is filled in at close (8-byte position) */
    body.size = 0;
    put_id(&entry, 0x53AB);
    put_size(&entry, 4, 0);
    grow(&entry, "\x1C\x53\xBB\x6B", 4);
    put_id(&entry, 0x53AC);
    put_size(&entry, 8, 0);
    w->seek_cues_pos = (off_t)(b.size + 4 + 1 + 2 + 1 + entry.size); /* SeekHead, its size, Seek, its size */
    grow(&entry, "\0\0\0\0\0\0\0\0", 8);
    put_master(&body, 0x4DBB, &entry);
    put_master(&b, 0x114D9B74, &body);
  }
  /* Info */
  body.size = 0;
  put_uint(&body, 0x2AD7B1, 1000000);
  put_binary(&body, 0x4D80, "quor-press", 10);
  put_binary(&body, 0x5741, "quor-press", 10);
  put_id(&b, 0x1549A966);
  put_size(&b, body.size + (w->live ? 0 : 11), 0);
  grow(&b, body.data, body.size);
  w->duration_pos = (off_t)b.size + 3;
  if (!w->live) put_float(&b, 0x4489, 0);
  /* Tracks */
  body.size = entry.size = 0;
  put_uint(&entry, 0xD7, 1);
  put_uint(&entry, 0x73C5, 1);
  put_uint(&entry, 0x83, 1);
  put_uint(&entry, 0x9C, 0);
  put_binary(&entry, 0x86, "V_MPEG4/ISO/ASP", 15);
  put_binary(&entry, 0x63A2, first, headers_length(first, n));
  put_uint(&entry, 0x23E383, (uint64_t)((double)i->fps_den * 1e9 / i->fps_num + 0.5));
  put_uint(&video, 0xB0, (uint64_t)i->width);
  put_uint(&video, 0xBA, (uint64_t)i->height);
  if (i->par_width != i->par_height && i->par_width > 0 && i->par_height > 0) {
    /* display size in pixels: the width stretched (or narrowed) by the pixel aspect ratio */
    put_uint(&video, 0x54B0, ((uint64_t)i->width * (uint64_t)i->par_width + (uint64_t)i->par_height / 2) /
                                 (uint64_t)i->par_height);
    put_uint(&video, 0x54BA, (uint64_t)i->height);
  }
  if (i->signal) {
    /* the stream's video signal type again, where players look for it */
    bytes colour = {0};
    put_uint(&colour, 0x55B1, (uint64_t)i->matrix_coefficients);
    put_uint(&colour, 0x55B9, i->video_range ? 2 : 1);
    put_uint(&colour, 0x55BA, (uint64_t)i->transfer_characteristics);
    put_uint(&colour, 0x55BB, (uint64_t)i->colour_primaries);
    put_master(&video, 0x55B0, &colour);
    free(colour.data);
  }
  put_master(&entry, 0xE0, &video);
  put_master(&body, 0xAE, &entry);
  put_master(&b, 0x1654AE6B, &body);
  if (body.failed || entry.failed || video.failed) b.failed = 1;
  free(body.data);
  free(entry.data);
  free(video.data);
  r = flush(out, &b);
  free(b.data);
  w->started = 1;
  return r;
}

static int write_cluster(media_output *out, mkv_writer *w) {
  bytes head = {0}, cue = {0}, pos = {0};
  int r;
  if (!w->cluster.size) return 0;
  if (w->cluster_key) {
    put_uint(&pos, 0xF7, 1);
    put_uint(&pos, 0xF1, (uint64_t)w->cluster_pos);
    put_uint(&cue, 0xB3, (uint64_t)w->cluster_time);
    put_master(&cue, 0xB7, &pos);
    put_master(&w->cues, 0xBB, &cue);
  }
  put_id(&head, 0x1F43B675);
  put_size(&head, w->cluster.size, 0);
  r = flush(out, &head);
  free(head.data);
  free(cue.data);
  free(pos.data);
  if (r == 0) r = flush(out, &w->cluster);
  return r;
}

static int write_block(media_output *out, mkv_writer *w, const bytes *b, int key, long long shown_at) {
  const int64_t t = time_ms(w, shown_at);
  uint8_t head[4];
  if (!w->cluster.size || key || t - w->cluster_time > 30000 || t - w->cluster_time < -30000) {
    if (write_cluster(out, w) != 0) return -1;
    w->cluster_pos = w->written - w->segment_start;
    w->cluster_time = t;
    w->cluster_key = key;
    put_uint(&w->cluster, 0xE7, (uint64_t)t);
  }
  head[0] = 0x81; /* track 1 */
  head[1] = (uint8_t)((uint64_t)(t - w->cluster_time) >> 8);
  head[2] = (uint8_t)(t - w->cluster_time);
  head[3] = key ? 0x80 : 0;
  put_id(&w->cluster, 0xA3);
  put_size(&w->cluster, b->size + 4, 0);
  grow(&w->cluster, head, 4);
  grow(&w->cluster, b->data, b->size);
  if (b->failed) w->cluster.failed = 1;
  return w->cluster.failed ? flush(out, &w->cluster) : 0;
}

/* The held reference shows after the B-pictures coded behind it. */
static int release(media_output *out, mkv_writer *w) {
  int k, r = 0;
  if (!w->held_count) return 0;
  r = write_block(out, w, &w->held[0], w->held_key, w->frames + w->held_count - 1);
  for (k = 1; k < w->held_count && r == 0; ++k) r = write_block(out, w, &w->held[k], 0, w->frames + k - 1);
  w->frames += w->held_count;
  for (k = 0; k < w->held_count; ++k) w->held[k].size = 0;
  w->held_count = 0;
  return r;
}

/* One picture with what precedes it: a reference is held, a B-picture joins the held group. */
static int take_picture(media_output *out, mkv_writer *w, const uint8_t *p, size_t n, int coding_type) {
  const int b_picture = coding_type == 2;
  if (!b_picture || !w->held_count || w->held_count == (int)(sizeof w->held / sizeof w->held[0])) {
    if (release(out, w) != 0) return -1;
    w->held_key = coding_type == 0;
  }
  grow(&w->held[w->held_count++], p, n);
  return 0;
}

/* Splits at picture start codes (00 00 01 B6): packed frames hold more than one picture. */
static int mkv_write(media_output *out, const uint8_t *data, size_t n, int key) {
  mkv_writer *w = (mkv_writer *)out->state;
  size_t begin = 0, i;
  int type = -1;
  (void)key;
  if (!w->started && start(out, w, data, n) != 0) return -1;
  for (i = 0; i + 4 < n; ++i) {
    if (data[i] || data[i + 1] || data[i + 2] != 1 || data[i + 3] != 0xb6) continue;
    if (type >= 0) {
      if (take_picture(out, w, data + begin, i - begin, type) != 0) return -1;
      begin = i;
    }
    type = data[i + 4] >> 6;
    i += 3;
  }
  return take_picture(out, w, data + begin, n - begin, type < 0 ? 1 : type);
}

static int patch(media_output *out, off_t at, const uint8_t *v, size_t n) {
  if (fseeko(out->file, at, SEEK_SET) != 0) {
    fprintf(stderr, "Error writing output file %s: it cannot be rewound to complete its headers\n", out->name);
    out->failed = 1;
    return -1;
  }
  return output_put(out, v, n);
}

static int mkv_finish(media_output *out) {
  mkv_writer *w = (mkv_writer *)out->state;
  bytes cues = {0}, v = {0};
  off_t cues_pos, end;
  uint8_t size[8], seek[8];
  int k, r;
  if (!w->started) return 0; /* no frame: an empty file */
  if (release(out, w) != 0 || write_cluster(out, w) != 0) return -1;
  cues_pos = w->written - w->segment_start;
  put_master(&cues, 0x1C53BB6B, &w->cues);
  r = flush(out, &cues);
  free(cues.data);
  if (r != 0) return -1;
  if (w->live) return 0;
  end = w->written;
  for (k = 0; k < 8; ++k) {
    size[k] = (uint8_t)((uint64_t)(end - w->segment_start) >> (8 * (7 - k)));
    seek[k] = (uint8_t)((uint64_t)cues_pos >> (8 * (7 - k)));
  }
  size[0] |= 0x01;
  put_float(&v, 0x4489, (double)time_ms(w, w->frames));
  r = patch(out, w->segment_size_pos, size, 8) || patch(out, w->seek_cues_pos, seek, 8) ||
      patch(out, w->duration_pos - 3, v.data, v.size);
  free(v.data);
  if (r == 0 && fseeko(out->file, end, SEEK_SET) != 0) r = -1;
  return r ? -1 : 0;
}

static void mkv_release(media_output *out) {
  mkv_writer *w = (mkv_writer *)out->state;
  size_t k;
  free(w->cluster.data);
  free(w->cues.data);
  for (k = 0; k < sizeof w->held / sizeof w->held[0]; ++k) free(w->held[k].data);
}

int mkv_output_open(media_output *out, const char *name, const media_info *info) {
  mkv_writer *w;
  memset(out, 0, sizeof *out);
  w = (mkv_writer *)calloc(1, sizeof *w);
  if (!w) {
    fprintf(stderr, "Error opening output file %s: out of memory\n", name);
    return -1;
  }
  w->info = *info;
  out->state = w;
  out->write = mkv_write;
  out->finish = mkv_finish;
  out->release = mkv_release;
  if (output_create(out, name) != 0) return -1;
  w->live = out->pipe;
  return 0;
}
