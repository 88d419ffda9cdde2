/* Statistics-file checker of quor-press (see stats_file.h). */
#include "common/stats_file.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "quor.h"

/* Lets check() read a file or a block of memory through the same callback. */
typedef struct {
  int (*get)(void *source); /* next byte, or EOF */
  void *source;
} byte_source;

typedef struct {
  const unsigned char *data;
  unsigned long size, pos;
} memory_source;

static int get_file(void *f) { return getc((FILE *)f); }

/* Bytes are returned as unsigned values, so a 0xFF byte in the data is not mistaken for EOF. */
static int get_memory(void *m) {
  memory_source *s = (memory_source *)m;
  return s->pos < s->size ? s->data[s->pos++] : EOF;
}

static int blank(int c) { return c == ' ' || c == '\t'; }

static int frame_type(int c) {
  switch (c) {
    case 'I': case 'i': return 1;
    case 'P': case 'p': case 'S': case 's': return 2;
    case 'B': case 'b': return 3;
    default: return 0;
  }
}

/* One line, fed byte by byte so that lines of any length need no buffer. Numbers are maximal
 * runs of an optional sign and digits; blanks and CRs separate them and may end the line. */
enum { LINE_START, LINE_IGNORED, LINE_FIELDS, LINE_BAD };

/* Zeroed for each line, which also selects LINE_START. The value holds the magnitude only; its
   sign is kept apart until the number ends. */
typedef struct {
  int state, type;
  int count; /* numbers read */
  int in_number, digits, negative;
  long long value;
  long long fields[7];
} line_state;

/* Closes the number being read, if there is one. A sign without digits is bad, and so is a value
   outside 32 bits: -2147483648 passes, +2147483648 does not. */
static void end_number(line_state *l) {
  if (!l->in_number) return;
  l->in_number = 0;
  if (!l->digits || l->value > (l->negative ? 2147483648LL : 2147483647LL)) {
    l->state = LINE_BAD;
    return;
  }
  l->fields[l->count++] = l->negative ? -l->value : l->value;
}

/* The count is tested here, before a number begins, so end_number cannot write past fields[6]. */
static void start_number(line_state *l, int negative) {
  if (l->count >= 7) {
    l->state = LINE_BAD; /* an eighth number */
    return;
  }
  l->in_number = 1;
  l->digits = 0;
  l->value = 0;
  l->negative = negative;
}

static void feed(line_state *l, int c) {
  switch (l->state) {
    case LINE_START:
      /* A line of blanks alone stays in LINE_START, which check() passes over just like
         LINE_IGNORED. */
      if (blank(c)) return;
      l->type = frame_type(c);
      l->state = l->type ? LINE_FIELDS : LINE_IGNORED;
      return;
    case LINE_FIELDS:
      if (blank(c) || c == '\r') {
        end_number(l);
      } else if (c == '+' || c == '-') {
        /* A sign also ends the number before it, so "3-4" reads as 3 and -4. If that first number
           was out of range, the line stays bad and no new one starts. */
        end_number(l);
        if (l->state == LINE_FIELDS) start_number(l, c == '-');
      } else if (c >= '0' && c <= '9') {
        if (!l->in_number) start_number(l, 0);
        /* start_number may just have refused an eighth number. */
        if (l->state != LINE_FIELDS) return;
        l->digits++;
        /* Growth stops once the value is past the limit. The largest value reached is 21474836489,
           which fits long long and is still refused by end_number. */
        if (l->value <= 2147483648LL) l->value = l->value * 10 + (c - '0');
      } else {
        l->state = LINE_BAD;
      }
      return;
    default: return;
  }
}

static int check(byte_source *in, int width, int height, stats_file_check *r) {
  /* Sizes round up to whole macroblocks: 1920x1080 gives 120 x 68 = 8160. */
  const long long mbw = width > 0 ? (width + 15) / 16 : 0, mbh = height > 0 ? (height + 15) / 16 : 0;
  const long long mb_count = mbw * mbh;
  const long long max_length = QUOR_ENC_MAX_FRAME_BYTES((long long)(width > 0 ? width : 0),
                                                        (long long)(height > 0 ? height : 0));
  long long number = 0;
  int c = 0;
  line_state l;
  memset(r, 0, sizeof *r);
  for (;;) {
    int seen = 0;
    memset(&l, 0, sizeof l);
    while ((c = in->get(in->source)) != EOF && c != '\n') {
      feed(&l, c);
      seen = 1;
    }
    /* Tells the end after a final newline from a last line without one, which is still checked. */
    if (c == EOF && !seen) break;
    ++number;
    if (l.state == LINE_FIELDS) {
      /* The newline is not fed to the state machine, so a number that reaches the line end is
         closed here. */
      end_number(&l);
      if (l.state == LINE_FIELDS && l.count < 6) l.state = LINE_BAD;
    }
    if (l.state == LINE_BAD) {
      r->line = number;
      r->reason = "not a frame line (a letter and six or seven integers)";
      return -1;
    }
    if (l.state == LINE_FIELDS) {
      const long long *f = l.fields;
      /* Only the first failing test gives the reason. The header length is compared with a frame
         length that has already passed its own range test. */
      if (f[0] < 1 || f[0] > 31)
        r->reason = "quantizer outside 1...31";
      else if (f[1] < 0 || f[2] < 0 || f[3] < 0 || f[1] + f[2] + f[3] > mb_count)
        r->reason = "macroblock counts do not fit the picture";
      else if (f[4] < 0 || f[4] > max_length)
        r->reason = "frame length outside 0...the largest frame of the picture";
      else if (f[5] < 0 || f[5] > f[4])
        r->reason = "header length outside 0...the frame length";
      else if (l.count == 7 && (f[6] < 0 || f[6] > max_length))
        r->reason = "eighth value outside 0...the largest frame of the picture";
      if (r->reason) {
        r->line = number;
        return -1;
      }
      if (r->frames < INT_MAX) r->frames++;
      if (l.type == 1 && r->intra_frames < INT_MAX) r->intra_frames++;
    }
    if (c == EOF) break;
  }
  if (!r->frames) {
    r->reason = "holds no frame lines";
    return -1;
  }
  return 0;
}

int stats_file_check_path(const char *path, int width, int height, stats_file_check *r) {
  FILE *f = fopen(path, "rb");
  byte_source in;
  int result;
  if (!f) {
    memset(r, 0, sizeof *r);
    r->reason = "cannot be opened";
    return -1;
  }
  in.get = get_file;
  in.source = f;
  result = check(&in, width, height, r);
  /* A read error looks like the end of input to check(), so its approval counts only if the stream
     has no error. The line stays 0, which stands for the whole file. */
  if (result == 0 && ferror(f)) {
    r->reason = "cannot be read";
    result = -1;
  }
  fclose(f);
  return result;
}

int stats_file_check_bytes(const unsigned char *data, unsigned long size, int width, int height,
                           stats_file_check *r) {
  memory_source m;
  byte_source in;
  m.data = data;
  m.size = size;
  m.pos = 0;
  in.get = get_memory;
  in.source = &m;
  return check(&in, width, height, r);
}
