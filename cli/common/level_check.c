/* Stream reading for the level check: start codes, the VOL fields the levels depend on, and
 * the type, time stamp and length of every picture. */
#include "common/level_check.h"

#include <stdlib.h>
#include <string.h>

#include "quor.h"

/* Measures an MPEG-4 stream held in memory against the library's level table. level_check walks
   the start codes, takes the stream's properties from the first readable VOL header and records
   one picture entry per VOP. It then sorts a copy by time and runs check on both orders: silently
   over the table to find the lowest level that fits, then with messages for the level the stream
   claims. The bit reader is shared by all header parsing and lets a read run past the end, to be
   noticed afterwards by overrun. */
typedef struct {
  const uint8_t *p;
  size_t bits, pos; /* in bits */
} bit_reader;

/* Bits beyond the end read as zero while pos still advances, so callers can parse a whole header
   and test overrun once. Counts above 32 serve to skip, since the high bits are shifted out. */
static uint32_t get(bit_reader *b, int n) {
  uint32_t v = 0;
  int k;
  for (k = 0; k < n; ++k) {
    uint32_t bit = 0;
    if (b->pos < b->bits) bit = (b->p[b->pos >> 3] >> (7 - (b->pos & 7))) & 1;
    b->pos++;
    v = (v << 1) | bit;
  }
  return v;
}

static int overrun(const bit_reader *b) { return b->pos > b->bits; }

typedef struct {
  int valid;
  int width, height, object_type, resolution, time_bits;
  int advanced_tools; /* interlace, global motion, MPEG quantization, quarter-sample */
  int interlaced, quant_bits;
  int resync; /* resync markers in use: the packet lengths are checked */
} vol_info;

/* Reads the fields in header order, and each width depends on what came before, so no read may be
   dropped or moved. Returns -1 for a truncated header or one outside these profiles; valid is set
   last, after every check has passed. */
static int read_vol(bit_reader *b, vol_info *v) {
  /* Version 1 applies when the header names none; it shortens the sprite field to one bit and has
     no quarter-sample bit. */
  int verid = 1, shape, sprite, k;
  memset(v, 0, sizeof *v);
  get(b, 1); /* random_accessible_vol */
  v->object_type = (int)get(b, 8);
  if (get(b, 1)) {
    verid = (int)get(b, 4);
    get(b, 3);
  }
  /* The aspect ratio code 15 is followed by an explicit width and height of 8 bits each. */
  if (get(b, 4) == 15) get(b, 16);
  if (get(b, 1)) {
    get(b, 3); /* chroma_format, low_delay */
    if (get(b, 1)) get(b, 79); /* VBV parameters with their markers */
  }
  shape = (int)get(b, 2);
  if (shape != 0) return -1; /* only rectangular pictures belong to these profiles */
  get(b, 1);
  v->resolution = (int)get(b, 16);
  if (v->resolution < 1) return -1;
  while ((1 << v->time_bits) < v->resolution) v->time_bits++;
  /* The loop finds the smallest width that holds every tick below the resolution: 25 gives 5 bits,
     30000 gives 15. A resolution of 1 would give 0, but the field has at least one bit. */
  if (v->time_bits < 1) v->time_bits = 1;
  get(b, 1);
  /* A fixed picture interval is as wide as a time increment, so time_bits must be known by now. */
  if (get(b, 1)) get(b, v->time_bits);
  get(b, 1);
  v->width = (int)get(b, 13);
  get(b, 1);
  v->height = (int)get(b, 13);
  get(b, 1);
  v->interlaced = (int)get(b, 1);
  if (v->interlaced) v->advanced_tools = 1;
  get(b, 1);                            /* obmc_disable */
  sprite = (int)get(b, verid == 1 ? 1 : 2);
  if (sprite == 1) return -1; /* static sprites: beyond these profiles */
  if (sprite == 2) {
    v->advanced_tools = 1;
    get(b, 9);
  }
  v->quant_bits = 5;
  if (get(b, 1)) { /* not_8_bit */
    v->quant_bits = (int)get(b, 4);
    get(b, 4);
  }
  if (get(b, 1)) {          /* quant_type */
    v->advanced_tools = 1;
    /* Two optional matrices, each of up to 64 bytes and ended early by a zero byte. */
    for (k = 0; k < 2; ++k)
      if (get(b, 1)) {
        int n = 0;
        while (n < 64 && get(b, 8) != 0 && !overrun(b)) ++n;
      }
  }
  if (verid != 1 && get(b, 1)) v->advanced_tools = 1; /* quarter_sample */
  /* Packets are measured only behind a plain header: complexity estimation is not read. */
  if (get(b, 1)) v->resync = !get(b, 1);
  if (overrun(b) || v->width < 1 || v->height < 1) return -1;
  v->valid = 1;
  return 0;
}

typedef struct {
  int64_t time;     /* ticks */
  int64_t bits;
  int macroblocks;  /* 0 for a picture that is not coded */
  int64_t packet;   /* bits of its longest video packet; 0: not measured */
  int index;        /* in stream order */
} picture;

/* qsort is not stable, so equal times fall back to stream order. Times are compared rather than
   subtracted because a 64-bit difference may not fit the int result. */
static int by_time(const void *a, const void *b) {
  const picture *x = a, *y = b;
  if (x->time != y->time) return x->time < y->time ? -1 : 1;
  return x->index - y->index;
}

static const quor_level *table(int *count) {
  global_levels t;
  memset(&t, 0, sizeof t);
  t.version = QUOR_VERSION;
  if (quor_global(NULL, QUOR_GLOBAL_LEVELS, &t, NULL) < 0) {
    *count = 0;
    return NULL;
  }
  *count = t.count;
  return t.levels;
}

/* Violations of level l by the stream; each printed to `report` when it is not null. */
static int check(const quor_level *l, const vol_info *v, int advanced, const picture *pics, const picture *sorted,
                 int n, FILE *report) {
  /* Partly covered macroblocks count in full: 176x144 gives 11 * 9 = 99. */
  const int mbs = ((v->width + 15) / 16) * ((v->height + 15) / 16);
  const int64_t res = v->resolution;
  int bad = 0, k, j = 0;
  /* The buffer starts full, so the first picture may use up to vbv_size bits. */
  double fill = l->vbv_size;
  int64_t window = 0;
  if (advanced && !l->advanced) {
    ++bad;
    if (report) fprintf(report, "  stream: uses tools beyond the Simple profile (object type %d, B-, S-pictures, "
                                "interlace, global motion, MPEG quantization or quarter-sample)\n", v->object_type);
  }
  if (mbs > l->max_macroblocks) {
    ++bad;
    if (report) fprintf(report, "  stream: %dx%d has %d macroblocks per picture, the level at most %d\n", v->width,
                        v->height, mbs, (int)l->max_macroblocks);
  }
  /* Macroblocks per second over the pictures of the last second before each picture. */
  for (k = 0; k < n; ++k) {
    /* sorted[j] is the oldest picture no more than one second before picture k; window sums the
       macroblocks from j to k. */
    window += sorted[k].macroblocks;
    while (sorted[j].time + res < sorted[k].time) window -= sorted[j++].macroblocks;
    if (k > j) {
      const int64_t span = sorted[k].time - sorted[j].time;
      /* The oldest picture only marks the start of the span. With CIF at 25 pictures per second,
         26 pictures span 25 ticks and 25 * 396 = 9900 macroblocks count, which is 9900 per second.
         Cross-multiplying avoids a division, and coded pictures sharing one time stamp exceed any
         rate. */
      const int64_t coded = window - sorted[j].macroblocks;
      if (coded > 0 && (span == 0 || coded * res > (int64_t)l->max_macroblock_rate * span)) {
        ++bad;
        if (report)
          fprintf(report, "  picture %d: %.0f macroblocks per second, the level at most %d\n", sorted[k].index,
                  span ? (double)coded * (double)res / (double)span : 1e30, (int)l->max_macroblock_rate);
      }
    }
  }
  /* Packets are compared only when resync markers are in use; a picture that was not measured
     holds 0. */
  for (k = 0; v->resync && k < n; ++k)
    if (pics[k].packet > l->packet_bits) {
      ++bad;
      if (report)
        fprintf(report, "  picture %d: a video packet of %lld bits, the level at most %d\n", k,
                (long long)pics[k].packet, (int)l->packet_bits);
    }
  /* The buffer: pictures leave it in stream order, one at each time stamp in turn. */
  for (k = 0; k < n; ++k) {
    if (k > 0) {
      /* Refills at the level's bitrate for the time passed, up to the buffer size: one tick of
         1/25 s at 64000 bits/s adds 2560 bits. */
      fill += (double)l->bitrate * (double)(sorted[k].time - sorted[k - 1].time) / (double)res;
      if (fill > l->vbv_size) fill = l->vbv_size;
    }
    if ((double)pics[k].bits > fill) {
      ++bad;
      if (report)
        fprintf(report, "  picture %d: %lld bits with %.0f in the VBV buffer (%d bits filled at %d bits/s)\n", k,
                (long long)pics[k].bits, fill, (int)l->vbv_size, (int)l->bitrate);
      /* Restarting from empty keeps one oversized picture from being charged to the following ones
         as well. */
      fill = 0;
    } else {
      fill -= (double)pics[k].bits;
    }
  }
  return bad;
}

/* Bits of the longest video packet of the picture whose header b has read up to vop_coded, its
 * data up to `end`: resync markers are byte aligned, `zeros` zero bits and a one. */
static int64_t longest_packet(bit_reader *b, const vol_info *v, int type, const uint8_t *data, size_t vop,
                              size_t end) {
  int zeros = 16, fcode = 1, bcode = 1;
  size_t k, start = vop;
  int64_t longest = 0;
  if (type == 3) return 0; /* sprite trajectories: not read */
  if (type == 1) get(b, 1);
  get(b, 3);
  if (v->interlaced) get(b, 2);
  get(b, v->quant_bits);
  if (type != 0) fcode = (int)get(b, 3);
  if (type == 2) bcode = (int)get(b, 3);
  /* The marker grows with the vector range: 16 zeros for an intra picture, 15 + fcode for a
     P-picture, and for a B-picture 15 plus the larger code but at least 17. Codes 3 and 1 give 18. */
  if (type == 1) zeros = 15 + fcode;
  if (type == 2) zeros = (fcode > bcode ? fcode : bcode) + 15 < 17 ? 17 : (fcode > bcode ? fcode : bcode) + 15;
  if (overrun(b)) return 0;
  /* Starts behind the start code and the header bytes read so far, the partly read one included. */
  for (k = vop + 4 + b->pos / 8 + 1; k + 2 < end; ++k) {
    int lead = 0;
    /* The third byte must not be zero, or the loop counting its leading zeros would not end. For
       17 zeros it has the form 01xxxxxx, so lead is 1. */
    if (data[k] || data[k + 1] || !data[k + 2]) continue;
    while (!(data[k + 2] & (0x80 >> lead))) ++lead;
    if (16 + lead != zeros) continue;
    if ((int64_t)(k - start) * 8 > longest) longest = (int64_t)(k - start) * 8;
    start = k;
  }
  /* The last packet runs to the end of the picture; without any marker, that is the whole picture
     from its start code. */
  if ((int64_t)(end - start) * 8 > longest) longest = (int64_t)(end - start) * 8;
  return longest;
}

/* A following picture or a header that belongs to the next one ends the current picture. Other
   codes, such as user data (0xB2), are counted in its bits. */
static int is_picture_end(uint8_t code) { return code == 0xB6 || code <= 0x2F || code == 0xB0 || code == 0xB3 || code == 0xB5; }

int level_check(const uint8_t *data, size_t size, FILE *report, level_verdict *verdict) {
  vol_info v;
  picture *pics = NULL, *sorted = NULL;
  int n = 0, cap = 0, advanced = 0, count = 0, k, claimed = -1;
  int64_t last_base = 0, prev_base = 0;
  /* The largest size_t means that no header is waiting. Otherwise it is the first header since the
     last picture, and the bits from there on are charged to the next picture. */
  size_t i = 0, header_start = (size_t)-1;
  const quor_level *levels = table(&count);
  memset(&v, 0, sizeof v);
  memset(verdict, 0, sizeof *verdict);
  verdict->claimed = -1;
  while (i + 4 <= size) {
    uint8_t code;
    if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
      ++i;
      continue;
    }
    code = data[i + 3];
    /* The byte after the sequence start code is the claimed profile and level; a later one
       replaces it. */
    if (code == 0xB0 && i + 4 < size) claimed = data[i + 4];
    if ((code == 0xB0 || code == 0xB5 || code == 0xB3 || code <= 0x2F) && header_start == (size_t)-1) header_start = i;
    /* Once a VOL header has been read successfully, later ones are not parsed. */
    if (code >= 0x20 && code <= 0x2F && !v.valid) {
      bit_reader b = {data + i + 4, (size - i - 4) * 8, 0};
      if (read_vol(&b, &v) < 0) v.valid = 0;
      if (v.valid && v.object_type != 1) advanced = 1;
      if (v.valid && v.advanced_tools) advanced = 1;
    }
    if (code == 0xB3 && i + 7 <= size) { /* GOV: the time code's seconds */
      bit_reader b = {data + i + 4, 24, 0};
      const int64_t h = get(&b, 5), m = get(&b, 6);
      get(&b, 1);
      /* Both bases move to the new time, so B-pictures after the GOV count from it too: 0:01:05
         gives 65 seconds. */
      last_base = prev_base = h * 3600 + m * 60 + get(&b, 6);
    }
    if (code == 0xB6 && v.valid) {
      bit_reader b = {data + i + 4, (size - i - 4) * 8, 0};
      const int type = (int)get(&b, 2);
      int64_t modulo = 0, base, inc;
      size_t end = i + 4, start = header_start != (size_t)-1 ? header_start : i;
      picture *p;
      while (get(&b, 1) && !overrun(&b)) ++modulo;
      get(&b, 1);
      inc = get(&b, v.time_bits);
      get(&b, 1);
      if (type == 2) {
        /* A B-picture is shown before the reference decoded last, so its seconds count from the
           base before that one. At resolution 25, after a P-picture in second 1 with increment 2
           (tick 27), a B-picture with no second bits and increment 20 lands on tick 20. */
        base = prev_base + modulo;
        advanced = 1;
      } else {
        if (type == 3) advanced = 1;
        base = last_base + modulo;
        prev_base = last_base;
        last_base = base;
      }
      while (end + 4 <= size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1 && is_picture_end(data[end + 3])))
        ++end;
      /* No further header was found, so the picture takes the remaining bytes. */
      if (end + 4 > size) end = size;
      if (n == cap) {
        picture *grown = realloc(pics, sizeof *pics * (size_t)(cap = cap ? cap * 2 : 256));
        /* A failed realloc leaves the old array allocated, so it is freed here. */
        if (!grown) {
          free(pics);
          if (report) fprintf(report, "level: out of memory\n");
          return -1;
        }
        pics = grown;
      }
      p = &pics[n];
      p->time = base * v.resolution + inc;
      p->bits = (int64_t)(end - start) * 8;
      /* This reads the vop_coded bit, which must happen before longest_packet continues with the
         same reader. */
      p->macroblocks = get(&b, 1) ? ((v.width + 15) / 16) * ((v.height + 15) / 16) : 0;
      p->packet = p->macroblocks && v.resync ? longest_packet(&b, &v, type, data, i, end) : 0;
      p->index = n++;
      header_start = (size_t)-1;
      /* Resumes at the start code that ended the picture, so that header is still seen. */
      i = end;
      continue;
    }
    i += 4;
  }
  verdict->claimed = claimed;
  verdict->pictures = n;
  if (!v.valid || n == 0 || !levels) {
    if (report) fprintf(report, "level: %s\n", !v.valid ? "no readable VOL header" : "no picture");
    free(pics);
    return -1;
  }
  /* Both orders are needed: the rate check goes by time, while the buffer is emptied in stream
     order. */
  sorted = malloc(sizeof *sorted * (size_t)n);
  if (!sorted) {
    free(pics);
    return -1;
  }
  memcpy(sorted, pics, sizeof *sorted * (size_t)n);
  qsort(sorted, (size_t)n, sizeof *sorted, by_time);
  /* The first level in table order without violations is taken; lowest stays 0 when none fits. */
  for (k = 0; k < count && !verdict->lowest; ++k)
    if (check(&levels[k], &v, advanced, pics, sorted, n, NULL) == 0) verdict->lowest = levels[k].indication;
  if (report) {
    const quor_level *low = NULL;
    for (k = 0; k < count; ++k)
      if (levels[k].indication == verdict->lowest) low = &levels[k];
    if (low)
      fprintf(report, "lowest level: %s (0x%02X)\n", low->name, (unsigned)low->indication);
    else
      fprintf(report, "lowest level: none (the stream exceeds every level)\n");
  }
  {
    const quor_level *claim = NULL;
    for (k = 0; k < count; ++k)
      if (levels[k].indication == claimed) claim = &levels[k];
    /* Also reached when the stream has no sequence header: claimed is then -1, printed as 0xFF,
       and counts as one violation. */
    if (!claim) {
      verdict->violations = 1;
      if (report) fprintf(report, "claimed level: 0x%02X, not a Simple or Advanced Simple level\n", (unsigned)claimed & 0xFF);
    } else {
      if (report) fprintf(report, "claimed level: %s (0x%02X)\n", claim->name, (unsigned)claim->indication);
      verdict->violations = check(claim, &v, advanced, pics, sorted, n, report);
      if (report && verdict->violations) fprintf(report, "claimed level: %d violations\n", verdict->violations);
      if (report && !verdict->violations) fprintf(report, "claimed level: met\n");
    }
  }
  free(sorted);
  free(pics);
  return 0;
}
