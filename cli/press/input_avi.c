/* AVI input without an operating-system service: RIFF AVI 1.0 with its idx1 index, and OpenDML
 * files (RIFF AVIX parts) with their super-index, for the first video stream holding uncompressed
 * frames in one of the layouts the encoder's colour conversion takes. */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "press/input.h"
#include "quor.h"

/* The first character goes into the low byte, so a code compares directly with le32() of the four
   bytes in the file. */
#define FOURCC(a, b, c, d) ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)

/* Limits on the frame table and on the nesting of lists, which bounds the recursion over a damaged
   file. */
enum { MAX_FRAMES = 1 << 24, MAX_DEPTH = 8 };

typedef struct {
  off_t offset; /* of the frame's bytes in the file */
  uint32_t size;
} avi_frame;

/* Filled by read_riff and then build_index; avi_read later uses only the frame table and the last
   two fields. A position of 0 means absent, since a chunk body cannot start at the beginning of
   the file. */
typedef struct {
  off_t file_size;
  int stream;       /* number of the first video stream */
  int streams_seen; /* stream lists read so far */
  uint8_t strh[56];
  size_t strh_size;
  uint8_t bih[40];
  size_t bih_size;
  off_t indx_pos; /* super-index body, 0 when absent */
  uint32_t indx_size;
  off_t movi_pos; /* the 'movi' word of the first RIFF part */
  off_t movi_end;
  off_t idx1_pos;
  uint32_t idx1_size;
  off_t avix_movi[64][2]; /* movi lists of the OpenDML parts */
  int avix_count;
  avi_frame *frames;
  int frame_count, frame_cap;
  int truncated;
  int picture_read, last_read; /* a picture was read into the buffer; the frame it stands for */
} avi_state;

static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

/* Each read seeks first, so callers may read in whatever order they like. A short read counts as a
   failure. */
static int read_at(FILE *f, off_t pos, void *buf, size_t n) {
  return fseeko(f, pos, SEEK_SET) == 0 && fread(buf, 1, n, f) == n ? 0 : -1;
}

/* Appends a frame even when it runs past the end of the file, but marks the file truncated, and
   avi_open then refuses it. */
static int add_frame(avi_state *a, off_t offset, uint32_t size) {
  if (a->frame_count == a->frame_cap) {
    int cap = a->frame_cap ? a->frame_cap * 2 : 256;
    avi_frame *n;
    /* Doubling from 256 reaches MAX_FRAMES exactly, so the table can be filled to that limit. */
    if (cap > MAX_FRAMES) return -1;
    n = (avi_frame *)realloc(a->frames, sizeof *n * (size_t)cap);
    if (!n) return -1;
    a->frames = n;
    a->frame_cap = cap;
  }
  /* Subtracting from the file size avoids adding two untrusted values: in a file of 1000 bytes,
     offset 900 allows a size of 100 but not 101. */
  if (offset < 0 || offset > a->file_size || (off_t)size > a->file_size - offset) a->truncated = 1;
  a->frames[a->frame_count].offset = offset;
  a->frames[a->frame_count].size = size;
  a->frame_count++;
  return 0;
}

/* The stream number as two digits, then the kind: stream 1 with 'd' and 'c' gives "01dc". */
static uint32_t chunk_id(int stream, char a, char b) {
  return FOURCC('0' + stream / 10, '0' + stream % 10, a, b);
}
static int is_frame_chunk(const avi_state *a, uint32_t id) {
  return id == chunk_id(a->stream, 'd', 'c') || id == chunk_id(a->stream, 'd', 'b');
}

/* Stream header list: strh, strf and indx of the first video stream. */
static int read_strl(FILE *f, avi_state *a, off_t pos, off_t end) {
  uint8_t h[8];
  /* Streams of each kind are counted, because chunk names use the position among them: a video
     stream listed after one audio stream is number 1. */
  const int number = a->streams_seen++;
  int video = 0;
  while (pos + 8 <= end && read_at(f, pos, h, 8) == 0) {
    const uint32_t id = le32(h), size = le32(h + 4);
    const off_t body = pos + 8;
    if (body + (off_t)size > end) break;
    /* Eight bytes are the least that hold the stream type and the handler. A shorter header is
       filled up with zeros. */
    if (id == FOURCC('s', 't', 'r', 'h') && size >= 8) {
      uint8_t strh[56];
      size_t n = size < sizeof strh ? size : sizeof strh;
      memset(strh, 0, sizeof strh);
      if (read_at(f, body, strh, n) != 0) return -1;
      /* Only the first video stream sets this, so strf and indx of other streams are passed over.
         Both count only after their strh. */
      video = le32(strh) == FOURCC('v', 'i', 'd', 's') && a->stream < 0;
      if (video) {
        a->stream = number;
        memcpy(a->strh, strh, sizeof strh);
        a->strh_size = n;
      }
    } else if (id == FOURCC('s', 't', 'r', 'f') && video) {
      a->bih_size = size < sizeof a->bih ? size : sizeof a->bih;
      memset(a->bih, 0, sizeof a->bih);
      if (read_at(f, body, a->bih, a->bih_size) != 0) return -1;
    } else if (id == FOURCC('i', 'n', 'd', 'x') && video) {
      a->indx_pos = body;
      a->indx_size = size;
    }
    /* Chunks are padded to an even length: a size of 5 takes 6 bytes. */
    pos = body + size + (size & 1);
  }
  return 0;
}

/* Walks the chunks between pos and end. It goes down into hdrl, hands each strl to read_strl, and
   only notes where movi and idx1 lie, since the frames can be located only once the stream number
   is known. */
static int read_list(FILE *f, avi_state *a, off_t pos, off_t end, int depth) {
  uint8_t h[12];
  if (depth > MAX_DEPTH) return -1;
  while (pos + 8 <= end && read_at(f, pos, h, 8) == 0) {
    const uint32_t id = le32(h), size = le32(h + 4);
    const off_t body = pos + 8, next = body + size + (size & 1);
    if (id == FOURCC('L', 'I', 'S', 'T') && size >= 4 && read_at(f, body, h + 8, 4) == 0) {
      const uint32_t kind = le32(h + 8);
      /* A list that claims more than its parent holds is cut at the parent's end, and the walk
         stops after it. */
      const off_t list_end = next > end ? end : body + size;
      /* The first four bytes of a list's body are its kind, so its chunks start after them. */
      if (kind == FOURCC('h', 'd', 'r', 'l') && read_list(f, a, body + 4, list_end, depth + 1) != 0) return -1;
      if (kind == FOURCC('s', 't', 'r', 'l') && read_strl(f, a, body + 4, list_end) != 0) return -1;
      if (kind == FOURCC('m', 'o', 'v', 'i')) {
        /* The first movi list is the base for idx1 offsets; later ones are kept in file order for
           scan_movi. */
        if (!a->movi_pos) {
          a->movi_pos = body;
          a->movi_end = list_end;
        } else if (a->avix_count < 64) {
          a->avix_movi[a->avix_count][0] = body;
          a->avix_movi[a->avix_count++][1] = list_end;
        }
      }
    } else if (id == FOURCC('i', 'd', 'x', '1')) {
      a->idx1_pos = body;
      a->idx1_size = size;
    }
    if (next > end) break;
    pos = next;
  }
  return 0;
}

/* One standard index (ix##): offsets relative to its base, pointing at the frame bytes. */
static int read_std_index(FILE *f, avi_state *a, off_t pos, uint32_t size) {
  uint8_t h[24], e[8];
  uint32_t count, k;
  uint64_t base;
  if (size < 24 || read_at(f, pos, h, 24) != 0) return -1;
  if (le16(h) != 2 || h[3] != 1) return -1; /* two words per entry, an index of chunks */
  count = le32(h + 4);
  /* The base has 64 bits, so the 32-bit offsets of the entries can reach frames beyond 4 GiB. */
  base = le64(h + 12);
  /* Dividing the size avoids overflow in count * 8: a size of 1024 allows (1024 - 24) / 8 = 125
     entries. */
  if (count > (size - 24) / 8) return -1;
  for (k = 0; k < count; ++k) {
    uint64_t at;
    if (read_at(f, pos + 24 + (off_t)k * 8, e, 8) != 0) return -1;
    /* an offset past the file (also one that does not fit the arithmetic) is a truncated file */
    at = base + le32(e);
    /* With the base known to lie within the file, adding a 32-bit offset cannot have wrapped
       around. */
    if (base > (uint64_t)a->file_size || at > (uint64_t)a->file_size) {
      a->truncated = 1;
      /* This is no failure: if frames were already found, build_index keeps them along with the
         mark, and avi_open reports a truncated file. */
      return 0;
    }
    /* The top bit of the size word is a flag in OpenDML, not part of the length. */
    if (add_frame(a, (off_t)at, le32(e + 4) & 0x7fffffff) != 0) return -1;
  }
  return 0;
}

/* Each 16-byte entry begins with the 64-bit position of a standard index chunk, whose frames are
   added in entry order. */
static int read_super_index(FILE *f, avi_state *a) {
  uint8_t h[24], e[16], ch[8];
  uint32_t count, k;
  if (a->indx_size < 24 || read_at(f, a->indx_pos, h, 24) != 0) return -1;
  /* A short file may hold its standard index directly in indx, without the upper level. */
  if (h[3] == 1) return read_std_index(f, a, a->indx_pos, a->indx_size);
  if (le16(h) != 4 || h[3] != 0) return -1;
  count = le32(h + 4);
  if (count > (a->indx_size - 24) / 16) return -1;
  for (k = 0; k < count; ++k) {
    uint64_t at;
    if (read_at(f, a->indx_pos + 24 + (off_t)k * 16, e, 16) != 0) return -1;
    at = le64(e);
    /* The 8-byte header of the index chunk must fit before the end of the file. */
    if (at > (uint64_t)a->file_size || (uint64_t)a->file_size - at < 8) {
      a->truncated = 1;
      return 0;
    }
    /* The position is that of the chunk header, so the index body starts 8 bytes later and its
       size is in the second word. */
    if (read_at(f, (off_t)at, ch, 8) != 0) return -1;
    if (read_std_index(f, a, (off_t)at + 8, le32(ch + 4)) != 0) return -1;
  }
  return 0;
}

/* idx1 offsets count from the 'movi' word, or (some writers) from the file start. */
static int read_idx1(FILE *f, avi_state *a) {
  uint8_t e[16], ch[4];
  const uint32_t count = a->idx1_size / 16;
  off_t base = a->movi_pos;
  uint32_t k;
  int checked = 0;
  for (k = 0; k < count; ++k) {
    if (read_at(f, a->idx1_pos + (off_t)k * 16, e, 16) != 0) return -1;
    if (!is_frame_chunk(a, le32(e))) continue;
    /* The first frame entry decides for the whole index: unless its chunk name is found at the
       offset counted from 'movi', offsets count from the file start. */
    if (!checked) {
      checked = 1;
      if (read_at(f, base + le32(e + 8), ch, 4) != 0 || le32(ch) != le32(e)) base = 0;
    }
    /* The 8 skips the chunk header. With 'movi' at 2048, an entry offset of 4 gives frame bytes at
       2060. */
    if (add_frame(a, base + (off_t)le32(e + 8) + 8, le32(e + 12)) != 0) return -1;
  }
  return 0;
}

/* Without an index: the frame chunks of the movi lists in order (also inside 'rec ' lists). */
static int scan_movi(FILE *f, avi_state *a, off_t pos, off_t end, int depth) {
  uint8_t h[12];
  if (depth > MAX_DEPTH) return -1;
  while (pos + 8 <= end) {
    uint32_t id, size;
    /* The list promises more chunks than the file holds. */
    if (read_at(f, pos, h, 8) != 0) {
      a->truncated = 1;
      return 0;
    }
    id = le32(h);
    size = le32(h + 4);
    if (id == FOURCC('L', 'I', 'S', 'T') && size >= 4) {
      /* Skips the list's name, size and kind (12 bytes); its size counts from byte 8. */
      if (scan_movi(f, a, pos + 12, pos + 8 + (off_t)size, depth + 1) != 0) return -1;
    } else if (is_frame_chunk(a, id) && add_frame(a, pos + 8, size) != 0) {
      return -1;
    }
    /* Moves on by at least 8 bytes, so chunks of size 0 cannot stall the loop. */
    pos += 8 + (off_t)size + (size & 1);
  }
  return 0;
}

/* Tries the OpenDML index, then idx1, then a scan of the movi lists. An index that fails or yields
   no frames gives way to the next. */
static int build_index(FILE *f, avi_state *a) {
  int k;
  if (a->indx_pos && read_super_index(f, a) == 0 && a->frame_count > 0) return 0;
  /* Drops what the failed attempt left behind, or its frames would come twice. This also clears a
     mark set by read_riff, so truncation is judged anew from the frames. */
  a->frame_count = 0;
  a->truncated = 0;
  if (a->idx1_pos && read_idx1(f, a) == 0 && a->frame_count > 0) return 0;
  a->frame_count = 0;
  a->truncated = 0;
  /* The 4 skips the 'movi' word. Without a movi list the end is 0, so nothing is scanned. */
  if (scan_movi(f, a, a->movi_pos + 4, a->movi_end, 0) != 0) return -1;
  for (k = 0; k < a->avix_count; ++k)
    if (scan_movi(f, a, a->avix_movi[k][0] + 4, a->avix_movi[k][1], 0) != 0) return -1;
  return 0;
}

/* The RIFF parts: "AVI " first, then OpenDML's "AVIX". */
static int read_riff(FILE *f, avi_state *a) {
  uint8_t h[12];
  off_t pos = 0;
  while (pos + 12 <= a->file_size && read_at(f, pos, h, 12) == 0 && le32(h) == FOURCC('R', 'I', 'F', 'F')) {
    const uint32_t kind = le32(h + 8), size = le32(h + 4);
    off_t end = pos + 8 + (off_t)size;
    if (pos == 0 && kind != FOURCC('A', 'V', 'I', ' ')) return -1;
    /* Other data after the first part ends the walk without an error. */
    if (pos > 0 && kind != FOURCC('A', 'V', 'I', 'X')) break;
    if (size < 4) return -1;
    if (end > a->file_size) {
      a->truncated = 1;
      end = a->file_size;
    }
    if (read_list(f, a, pos + 12, end, 0) != 0) return -1;
    pos = end + (size & 1);
  }
  /* Still at 0 means that the file does not begin with a RIFF header. */
  return pos == 0 ? -1 : 0;
}

/* Layout of the frames as the encoder takes them; 0 for none we can read. */
static int layout(uint32_t compression, int bits, int top_down, int width, int *stride) {
  /* The stride is set only together with a layout, so callers test the result before using it. */
  switch (compression) {
    case FOURCC('Y', 'V', '1', '2'): *stride = width; return QUOR_CSP_YV12;
    case FOURCC('I', '4', '2', '0'):
    case FOURCC('I', 'Y', 'U', 'V'): *stride = width; return QUOR_CSP_I420;
    case FOURCC('Y', 'U', 'Y', '2'):
    case FOURCC('Y', 'U', 'Y', 'V'): *stride = 2 * width; return QUOR_CSP_YUY2;
    case FOURCC('U', 'Y', 'V', 'Y'): *stride = 2 * width; return QUOR_CSP_UYVY;
    case FOURCC('Y', 'V', 'Y', 'U'): *stride = 2 * width; return QUOR_CSP_YVYU;
    case 0: /* uncompressed RGB, rows padded to four bytes, bottom-up unless the height is negative */
      /* A 24-bit row of width 5 has 15 bytes and is padded to 16. */
      if (bits == 24) {
        *stride = (3 * width + 3) & ~3;
        return (int)(QUOR_CSP_BGR | (top_down ? 0 : QUOR_CSP_VFLIP));
      }
      if (bits == 32) {
        *stride = 4 * width;
        return (int)(QUOR_CSP_BGRA | (top_down ? 0 : QUOR_CSP_VFLIP));
      }
      return 0;
    default: return 0;
  }
}

static size_t frame_bytes(int csp, int stride, int height) {
  /* The flip flag does not change the size. At 320x240, I420 takes 320 * 240 * 3 / 2 = 115200
     bytes and YUY2 takes 640 * 240 = 153600. */
  const int base = csp & ~(int)QUOR_CSP_VFLIP;
  return base == QUOR_CSP_YV12 || base == QUOR_CSP_I420 ? (size_t)stride * height * 3 / 2 : (size_t)stride * height;
}

static int avi_read(press_input *in, int frame) {
  avi_state *a = (avi_state *)in->state;
  const avi_frame *fr;
  /* Becomes the chunk that supplies the picture. With sizes 9000, 0, 0, asking for frame 2 first
     reads chunk 0. */
  int from = frame;
  if (frame < 0 || frame >= a->frame_count) return 0;
  /* An empty chunk repeats the previous picture: the one read last, or (when frames before were
   * skipped) the last chunk before it that holds one. */
  if (a->frames[frame].size == 0 && a->picture_read && frame == a->last_read + 1) {
    /* Moving this on lets a run of empty chunks reuse the buffer without reading again. */
    a->last_read = frame;
    return 1;
  }
  while (from >= 0 && a->frames[from].size == 0) from--;
  if (from < 0) {
    fprintf(stderr, "quor-press: %s: frame %d is empty (a repeat of the picture before) and no picture comes before it\n",
            in->name, frame);
    in->failed = 1;
    return -1;
  }
  fr = &a->frames[from];
  /* A larger chunk is accepted, and only the bytes of one picture are read from it. */
  if (fr->size < in->frame_bytes) {
    fprintf(stderr, "quor-press: %s: frame %d holds %u bytes, a picture needs %zu\n", in->name, from, fr->size,
            in->frame_bytes);
    in->failed = 1;
    return -1;
  }
  if (read_at(in->file, fr->offset, in->picture, in->frame_bytes) != 0)
    return input_fail(in, ferror(in->file) ? strerror(errno) : "the file ends inside a frame");
  a->picture_read = 1;
  a->last_read = frame;
  return 1;
}

/* Runs from input_close, which closes the file and frees the picture itself. The state is null if
   its allocation failed. */
static void avi_close(press_input *in) {
  avi_state *a = (avi_state *)in->state;
  if (a) free(a->frames);
  free(a);
  in->state = NULL;
}

static void print_fourcc(const char *format, uint32_t code) {
  /* The code is passed as four characters and as a number; a format without the final %d ignores
     the extra argument. */
  fprintf(stderr, format, (char)(code & 0xff), (char)(code >> 8 & 0xff), (char)(code >> 16 & 0xff),
          (char)(code >> 24 & 0xff), (int)code);
}

/* The opening sequence: run by the probe (which takes size, length and rate) and again to read. */
int avi_open(press_input *in, press_settings *s, int probe) {
  avi_state *a;
  FILE *f = fopen(s->input, "rb");
  uint32_t handler, compression;
  int width, height, rect_w, rect_h, bits, top_down, csp, stride, k;
  int32_t bitmap_height;
  uint8_t out_header[40];
  if (!f) {
    fprintf(stderr, "Couldn't open file '%s'!\n", s->input);
    return -1;
  }
  a = (avi_state *)calloc(1, sizeof *a);
  /* The record takes the file and the state before the checks, so the error returns below leave
     the release to input_close. */
  in->name = s->input;
  in->file = f;
  in->state = a;
  in->close = avi_close;
  if (!a) return -1;
  /* Marks that no video stream was found yet, since 0 is a valid stream number. */
  a->stream = -1;
  if (fseeko(f, 0, SEEK_END) != 0 || (a->file_size = ftello(f)) < 0 || read_riff(f, a) != 0) {
    fprintf(stderr, "Can't open avi/avs file %s\n", s->input);
    return -1;
  }
  if (a->stream < 0) {
    fprintf(stderr, "Can't open stream from file '%s'!\n", s->input);
    return -1;
  }
  /* The full 56 bytes are needed for the rectangle at their end. Scale (20) and rate (24) must not
     be zero because both are divided or divided by below. */
  if (a->strh_size < 56 || le32(a->strh + 20) == 0 || le32(a->strh + 24) == 0 || build_index(f, a) != 0) {
    fprintf(stderr, "Can't get stream info from file '%s'!\n", s->input);
    return -1;
  }
  if (a->truncated) {
    fprintf(stderr, "quor-press: %s is truncated: its frames run past the end of the file\n", s->input);
    return -1;
  }
  handler = le32(a->strh + 4);
  /* Right minus left and, below, bottom minus top, as signed 16-bit values. */
  rect_w = (int16_t)le16(a->strh + 52) - (int16_t)le16(a->strh + 48);
  rect_h = (int16_t)le16(a->strh + 54) - (int16_t)le16(a->strh + 50);
  if (handler != FOURCC('Y', 'V', '1', '2')) {
    print_fourcc("Non YV12 input colorspace %c%c%c%c! Attempting conversion...\n", handler);
    if (a->bih_size == 0) {
      fprintf(stderr, "AVIStreamReadFormat read 0 bytes.\n");
      return -1;
    }
    fprintf(stderr, "AVIStreamReadFormat read %d bytes.\n", (int)a->bih_size);
    fprintf(stderr, "width = %d, height = %d, planes = %d\n", (int32_t)le32(a->bih + 4), (int32_t)le32(a->bih + 8),
            le16(a->bih + 12));
    print_fourcc("Compression = %c%c%c%c, %d\n", le32(a->bih + 16));
    fprintf(stderr, "Bits Per Pixel = %d\n", le16(a->bih + 14));
  }
  width = (int32_t)le32(a->bih + 4);
  bitmap_height = (int32_t)le32(a->bih + 8);
  top_down = bitmap_height < 0;
  /* a negative height means top-down rows; its size is checked below, so that the most negative one
   * counts as too large */
  height = bitmap_height < -4095 || bitmap_height > 4095 ? 4096 : (int)(top_down ? -bitmap_height : bitmap_height);
  bits = le16(a->bih + 14);
  /* A YV12 handler settles the layout, whatever the bitmap header names as compression. */
  compression = handler == FOURCC('Y', 'V', '1', '2') ? handler : le32(a->bih + 16);
  if (rect_w == 0 && rect_h == 0) { /* writers that leave the rectangle empty */
    rect_w = width;
    rect_h = height;
  }
  /* The upper limit also keeps the size calculations within int: 4095 * 4095 * 3 is 50307075. */
  if (rect_w != width || rect_h != height || rect_w < 1 || rect_w > 4095 || rect_h < 1 || rect_h > 4095) {
    fprintf(stderr, "quor-press: %s: frame rectangle %dx%d and bitmap %dx%ld must agree and lie within 1...4095\n",
            s->input, rect_w, rect_h, width, top_down ? -(long)bitmap_height : (long)bitmap_height);
    return -1;
  }
  csp = layout(compression, bits, top_down, width, &stride);
  if (!csp) {
    print_fourcc("quor-press: frames stored as %c%c%c%c (%d) cannot be read: only uncompressed YV12, I420, YUY2, "
                 "UYVY, YVYU and 24- or 32-bit RGB frames can\n",
                 compression);
    return -1;
  }
  if (handler != FOURCC('Y', 'V', '1', '2')) {
    /* the frames are handed over in their own layout; this is the 4:2:0 header a converter gives */
    memcpy(out_header, a->bih, sizeof out_header);
    out_header[0] = 40, out_header[1] = out_header[2] = out_header[3] = 0;
    out_header[14] = 12, out_header[15] = 0;
    memcpy(out_header + 16, "YV12", 4);
    /* The picture size in little-endian order: 115200 becomes the bytes 0, 194, 1, 0. This header
       is only printed. */
    for (k = 0; k < 4; ++k) out_header[20 + k] = (uint8_t)((uint32_t)(width * height * 3 / 2) >> (8 * k));
    fprintf(stderr, "AVIStreamGetFrameOpen successful.\n");
    for (k = 0; k < 40; ++k) fprintf(stderr, "%2d ", out_header[k]);
    fprintf(stderr, "\n");
  } else {
    csp = s->csp; /* raw YV12 frames are read as -csp names them */
  }
  if (probe) {
    /* A negative count asks for the whole file, and a larger one is cut to what the index holds. */
    if (s->frames < 0 || s->frames > a->frame_count) s->frames = a->frame_count;
    s->width = width;
    s->height = height;
    /* A rate that is already set is kept. */
    if (s->framerate == 0) {
      uint32_t rate = le32(a->strh + 24), scale = le32(a->strh + 20), g = rate, t = scale;
      /* For 50/2 the divisor is 2, which gives 25/1. It cannot be zero, since both values were
         tested above. */
      while (t) { /* greatest common divisor */
        const uint32_t r = g % t;
        g = t;
        t = r;
      }
      rate /= g;
      scale /= g;
      /* Tested after the reduction, so 4000000000/2 passes as 2000000000/1. */
      if (rate > 0x7fffffff || scale > 0x7fffffff) {
        fprintf(stderr, "quor-press: %s: frame rate %u/%u does not fit the encoder's time base (at most %d); give "
                        "-framerate\n",
                s->input, rate, scale, 0x7fffffff);
        return -1;
      }
      s->fps_num = (int)rate;
      s->fps_den = (int)scale;
      s->framerate = (float)((double)rate / scale);
    }
    s->type = INPUT_AVI;
    /* The probe needs no picture buffer; the file and the state stay in the record for
       input_close. */
    return 0;
  }
  in->width = width;
  in->height = height;
  in->csp = csp;
  in->stride = stride;
  in->read = avi_read;
  return input_alloc(in, frame_bytes(csp, stride, height));
}
