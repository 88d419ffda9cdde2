/*
 * Reads and writes the text lines of a YUV4MPEG2 stream: the stream header and the line before
 * each picture. Lines are read into a fixed buffer and then parsed as strings, so a header already
 * in memory can be parsed directly. Tags absent from a header leave the caller's values in place,
 * so defaults belong in the record before parsing. When part of the signature was already taken
 * from the input, its length is passed in and the line is rebuilt from it.
 */
#include "common/y4m.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

enum { LINE_MAX_BYTES = 1024 };

static int parse_int(const char *s, const char **end, long lo, long hi, int *out) {
  char *e;
  long v;
  errno = 0;
  v = strtol(s, &e, 10);
  /* Refuses text without digits, overflow (reported through errno) and values out of range,
     leaving the outputs untouched. */
  if (e == s || errno || v < lo || v > hi) return -1;
  *out = (int)v;
  *end = e;
  return 0;
}

/* "N:D" with both parts in [lo, hi]; the token must end after D. */
static int parse_ratio(const char *s, long lo, int *num, int *den) {
  /* The lower bound is 1 for frame rates and 0 for aspect ratios, so that "A0:0" is accepted. */
  const char *e;
  int n, d;
  if (parse_int(s, &e, lo, 0x7fffffff, &n) || *e != ':' || parse_int(e + 1, &e, lo, 0x7fffffff, &d)) return -1;
  if (*e && *e != ' ' && *e != '\n') return -1;
  *num = n;
  *den = d;
  return 0;
}

/* Matches a whole token: "420" matches "420 W64" but not "420p10". */
static int token_is(const char *tok, const char *word) {
  size_t n = strlen(word);
  return strncmp(tok, word, n) == 0 && (tok[n] == 0 || tok[n] == ' ' || tok[n] == '\n');
}

int y4m_parse_header(const char *line, y4m_info *info) {
  const char *p;
  int width = 0, height = 0;
  if (strncmp(line, Y4M_SIGNATURE, Y4M_SIGNATURE_LENGTH) != 0) return -1;
  p = line + Y4M_SIGNATURE_LENGTH;
  if (*p && *p != ' ' && *p != '\n') return -1;
  while (*p == ' ') p++;
  while (*p && *p != '\n') {
    /* Where the skip to the end of the token starts; the number parsers for W and H move it past
       their digits. */
    const char *e = p + 1;
    switch (*p) {
      case 'W':
        if (parse_int(p + 1, &e, 1, Y4M_MAX_SIZE, &width)) return -1;
        break;
      case 'H':
        if (parse_int(p + 1, &e, 1, Y4M_MAX_SIZE, &height)) return -1;
        break;
      case 'F':
        if (parse_ratio(p + 1, 1, &info->fps_num, &info->fps_den)) return -1;
        break;
      case 'A':
        if (parse_ratio(p + 1, 0, &info->par_num, &info->par_den)) return -1;
        break;
      case 'I':
        /* The zero test is needed because strchr also finds the terminating null. A '?' keeps the
           caller's value. */
        if (p[1] == 0 || strchr("ptbm?", p[1]) == NULL) return -1;
        if (p[1] != '?') info->interlace = p[1];
        break;
      case 'C':
        /* A header without a C tag is accepted as well. */
        if (!token_is(p + 1, "420") && !token_is(p + 1, "420jpeg") && !token_is(p + 1, "420paldv") &&
            !token_is(p + 1, "420mpeg2"))
          return -1;
        break;
      case 'X':
        if (token_is(p + 1, "COLORRANGE=FULL")) info->range = 'F';
        if (token_is(p + 1, "COLORRANGE=LIMITED")) info->range = 'L';
        break; /* other X tags are comments */
      default: break; /* unknown tags */
    }
    for (p = e; *p && *p != ' ' && *p != '\n';) p++;
    while (*p == ' ') p++;
  }
  if (width <= 0 || height <= 0) return -1;
  info->width = width;
  info->height = height;
  return 0;
}

/* Reads up to and including the line end; 1 a line, 0 nothing before the end, -1 too long or
 * cut short, -2 read error. */
static int read_line(FILE *in, char *buf, size_t size) {
  size_t n = 0;
  int c;
  while ((c = getc(in)) != EOF) {
    /* Leaves room for this byte and the terminating null, so a 1024-byte buffer takes lines of up
       to 1023 bytes with their newline. */
    if (n + 2 > size) return -1;
    buf[n++] = (char)c;
    if (c == '\n') {
      buf[n] = 0;
      return 1;
    }
  }
  if (ferror(in)) return -2;
  return n == 0 ? 0 : -1;
}

int y4m_read_header(FILE *in, size_t consumed, y4m_info *info) {
  char line[LINE_MAX_BYTES];
  int r;
  if (consumed > Y4M_SIGNATURE_LENGTH) return -1;
  memcpy(line, Y4M_SIGNATURE, consumed);
  r = read_line(in, line + consumed, sizeof line - consumed);
  if (r < 0) return r;
  /* An input that ends here has no header, which is an error; before a picture the same result is
     a clean end. */
  if (r == 0) return -1;
  return y4m_parse_header(line, info);
}

int y4m_read_frame_header(FILE *in) {
  char line[LINE_MAX_BYTES];
  int r = read_line(in, line, sizeof line);
  if (r <= 0) return r;
  return token_is(line, "FRAME") ? 1 : -1;
}

int y4m_format_header(char *buf, size_t size, const y4m_info *info) {
  const char *range = info->range == 'F' ? " XCOLORRANGE=FULL" : info->range == 'L' ? " XCOLORRANGE=LIMITED" : "";
  int n = snprintf(buf, size, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C420jpeg%s\n", info->width, info->height,
                   info->fps_num, info->fps_den, info->interlace ? info->interlace : 'p', info->par_num,
                   info->par_den, range);
  /* snprintf returns the length it needed, so a result of size or more means the line was cut. */
  return n < 0 || (size_t)n >= size ? -1 : n;
}
