/* Selection of the input format, the probe of the checks, and what the readers share. */
#include "press/input.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "common/y4m.h"

/* Standard input cannot be reopened: the probe's first bytes are kept for the reader. */
static uint8_t stdin_prefix[Y4M_SIGNATURE_LENGTH];
/* Bytes from stdin_prefix_pos up to stdin_prefix_len are still owed to the reader. Both are 0
   until input_probe fills the prefix; input_fread and input_getc then move the position. */
static size_t stdin_prefix_len, stdin_prefix_pos;
static int stdin_is_y4m;

static int is_stdin(const char *name) { return !name || !strcmp(name, "stdin"); }

static int ends_with(const char *s, const char *tail) {
  size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

/* Serves what is left of the probe's prefix first, then the file: with 9 bytes kept, a request for
   100 copies 9 and reads 91. A result below n means end of input or a read error, which the
   readers tell apart with ferror. */
size_t input_fread(press_input *in, void *buf, size_t n) {
  size_t got = 0;
  if (in->file == stdin && stdin_prefix_pos < stdin_prefix_len) {
    got = stdin_prefix_len - stdin_prefix_pos < n ? stdin_prefix_len - stdin_prefix_pos : n;
    memcpy(buf, stdin_prefix + stdin_prefix_pos, got);
    stdin_prefix_pos += got;
  }
  return got + fread((uint8_t *)buf + got, 1, n - got, in->file);
}

int input_getc(press_input *in) {
  if (in->file == stdin && stdin_prefix_pos < stdin_prefix_len) return stdin_prefix[stdin_prefix_pos++];
  return getc(in->file);
}

int input_fail(press_input *in, const char *what) {
  fprintf(stderr, "Error reading input file %s: %s\n", in->name, what);
  in->failed = 1;
  return -1;
}

int input_alloc(press_input *in, size_t bytes) {
  in->picture = (uint8_t *)malloc(bytes ? bytes : 1);
  in->frame_bytes = bytes;
  if (!in->picture) fprintf(stderr, "quor-press: out of memory for the input picture\n");
  return in->picture ? 0 : -1;
}

/* A name that opens but is no file to read frames from (a directory) is refused like a missing one. */
static int readable(const char *name) {
  struct stat st;
  FILE *f = fopen(name, "rb");
  int ok = f != NULL && fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode);
  if (f) fclose(f);
  return ok;
}

/* The name's ending overrides -type. Standard input has no ending to go by, so it keeps the type
   given. The AVI endings are matched without a dot, the y4m one with it. */
static void select_type(press_settings *s) {
  if (is_stdin(s->input)) return;
  if (ends_with(s->input, "avi") || ends_with(s->input, "avs")) s->type = INPUT_AVI;
  else if (ends_with(s->input, ".y4m")) s->type = INPUT_Y4M;
}

int input_probe(press_settings *s, int *status) {
  press_input in;
  select_type(s);
  /* Zeroing lets input_close run after a probe that failed early: it skips the members that are
     still null. */
  memset(&in, 0, sizeof in);
  *status = PRESS_EXIT_REFUSED;
  if (is_stdin(s->input)) {
    /* y4m is recognised on standard input by its signature */
    if (s->type == INPUT_AVI) {
      fprintf(stderr, "quor-press: AVI input cannot be read from standard input\n");
      return 0;
    }
    stdin_prefix_len = fread(stdin_prefix, 1, sizeof stdin_prefix, stdin);
    stdin_is_y4m = stdin_prefix_len == Y4M_SIGNATURE_LENGTH && !memcmp(stdin_prefix, Y4M_SIGNATURE, Y4M_SIGNATURE_LENGTH);
    /* A stream without the signature goes on to its own reader, which gets these bytes back
       through input_fread. */
    if (!stdin_is_y4m && s->type != INPUT_Y4M) return 1;
    s->type = INPUT_Y4M;
    in.name = "stdin";
    in.file = stdin;
    return y4m_open(&in, s, 1) == 0;
  }
  if (s->type == INPUT_AVI) {
    if (ends_with(s->input, "avs")) {
      fprintf(stderr, "quor-press: %s: AviSynth scripts are not supported on this platform\n", s->input);
      return 0;
    }
    const int r = avi_open(&in, s, 1);
    /* avi_open attaches its file and state before most of its checks, so this is needed after a
       failure as well as after success. */
    input_close(&in);
    return r == 0;
  }
  if (!readable(s->input)) {
    fprintf(stderr, "Error opening input file %s\n", s->input);
    return 0;
  }
  if (s->type == INPUT_Y4M) {
    in.name = s->input;
    in.file = fopen(s->input, "rb");
    if (!in.file || y4m_open(&in, s, 1) != 0) {
      if (in.file) fclose(in.file);
      return 0;
    }
    fclose(in.file);
  }
  return 1;
}

int input_open(press_input *in, press_settings *s) {
  memset(in, 0, sizeof *in);
  in->name = is_stdin(s->input) ? "stdin" : s->input;
  /* avi_open opens the file itself, so this has to come before the fopen below. */
  if (s->type == INPUT_AVI) return avi_open(in, s, 0);
  if (is_stdin(s->input)) {
    in->file = stdin;
  } else {
    in->file = fopen(s->input, "rb");
    if (!in->file) {
      fprintf(stderr, "Error opening input file %s\n", s->input);
      return -1;
    }
  }
  if (s->type == INPUT_Y4M) return y4m_open(in, s, 0);
  if (s->type == INPUT_PGM) return pgm_open(in, s);
  return raw_open(in, s);
}

void input_close(press_input *in) {
  /* The format's hook runs while the file is still open. The pointers cleared below make a second
     call do nothing. */
  if (in->close) in->close(in);
  if (in->file && in->file != stdin) fclose(in->file);
  free(in->picture);
  in->file = NULL;
  in->picture = NULL;
  in->close = NULL;
}
