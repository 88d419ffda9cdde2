/* Selection of the input format, the probe of the checks, and opening the chosen reader. */
#include "press/formats.h"

#include <string.h>
#include <sys/stat.h>

#include "common/y4m.h"

static int is_stdin(const char *name) { return !name || !strcmp(name, "stdin") || !strcmp(name, "-"); }

static int ends_with(const char *s, const char *tail) {
  /* The length test keeps the pointer below from starting before the string. */
  size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

/* A name that opens but is no file to read frames from (a directory) is refused like a missing one. */
static int readable(const char *name) {
  /* Opening a directory for reading can succeed on POSIX systems, so the kind of file is tested
     too. */
  struct stat st;
  FILE *f = fopen(name, "rb");
  int ok = f != NULL && fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode);
  if (f) fclose(f);
  return ok;
}

/* A name ending in one of these overrides the type already set; other names and standard input
   keep it. */
static void select_type(press_settings *s) {
  if (is_stdin(s->input)) return;
  if (ends_with(s->input, "avi") || ends_with(s->input, "avs")) s->type = INPUT_AVI;
  else if (ends_with(s->input, ".y4m")) s->type = INPUT_Y4M;
}

/* The status is set to refused at the start, so each return of 0 below needs only its message. A
   return of 1 leaves it unused. */
int input_probe(press_settings *s, int *status) {
  press_input in;
  select_type(s);
  memset(&in, 0, sizeof in);
  *status = PRESS_EXIT_REFUSED;
  if (is_stdin(s->input)) {
    /* y4m is recognised on standard input by its signature */
    uint8_t head[Y4M_SIGNATURE_LENGTH];
    size_t got;
    if (s->type == INPUT_AVI) {
      fprintf(stderr, "quor-press: AVI input cannot be read from standard input\n");
      return 0;
    }
    /* The peeked bytes are kept in input.c and handed out again by input_fread and input_getc. An
       input shorter than the signature does not match and goes on with the type it had. */
    got = input_peek_stdin(head, sizeof head);
    if (!(got == Y4M_SIGNATURE_LENGTH && !memcmp(head, Y4M_SIGNATURE, Y4M_SIGNATURE_LENGTH)) && s->type != INPUT_Y4M)
      return 1;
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
    /* avi_open can fail with the file and its state already in the record, so the record is closed
       on success and failure alike. */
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

/* The record is zeroed first, so input_close finds null pointers if the file cannot be opened. */
int input_open(press_input *in, press_settings *s) {
  memset(in, 0, sizeof *in);
  in->name = is_stdin(s->input) ? "stdin" : s->input;
  /* This comes before the file is opened here, because avi_open opens it by name itself. */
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
