/* The elementary-stream file and what the writers share. */
#define _XOPEN_SOURCE 700
#include "common/output.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/files.h"

/* Carries bytes from the writers to an elementary stream, AVI or Matroska file, or to standard
   output. A named file is written under the name cli_part_begin gives, and output_close settles it
   through cli_part_end once the data are flushed and closed. The first failure sticks in `failed`:
   it keeps finish from running and makes the close return -1. */
int output_create(media_output *out, const char *name) {
  out->name = name;
  if (!strcmp(name, "-")) {
    out->name = "standard output";
    out->file = cli_take_stdout();
    out->pipe = out->borrowed = 1;
    if (!out->file) {
      fprintf(stderr, "Error opening output file %s\n", out->name);
      return -1;
    }
    return 0;
  }
  out->part = cli_part_begin(name);
  out->file = out->part ? fopen(out->part, "w+b") : NULL;
  if (!out->file) {
    fprintf(stderr, "Error opening output file %s\n", name);
    cli_part_end(out->part, name, 0);
    out->part = NULL;
    return -1;
  }
  return 0;
}

int output_error(media_output *out) {
  if (out->failed) return -1;
  out->failed = 1;
  if (!out->quiet)
    fprintf(stderr, "Error writing output file %s: %s\n", out->name, errno ? strerror(errno) : "write failed");
  return -1;
}

int output_put(media_output *out, const void *data, size_t n) {
  if (out->md5) md5_update(out->md5, data, n);
  if (!out->file) return 0;
  /* Cleared so that a short write which sets no errno is reported as "write failed", not with an
     older error. */
  errno = 0;
  return n == 0 || fwrite(data, 1, n, out->file) == n ? 0 : output_error(out);
}

static int m4v_write(media_output *out, const uint8_t *data, size_t n, int key) {
  (void)key;
  return output_put(out, data, n);
}

int m4v_output_open(media_output *out, const char *name) {
  memset(out, 0, sizeof *out);
  out->write = m4v_write;
  return output_create(out, name);
}

int output_close(media_output *out) {
  int r = out->failed ? -1 : 0;
  /* Nothing to flush or rename here, but the state of an open that failed after setting it is
     still freed. */
  if (!out->file) {
    if (out->release) out->release(out);
    free(out->state);
    out->state = NULL;
    return r;
  }
  if (!out->failed && out->finish && out->finish(out) != 0) r = -1;
  errno = 0;
  if (fflush(out->file) != 0 && r == 0) r = output_error(out);
  if (!out->borrowed && fclose(out->file) != 0 && r == 0) r = output_error(out);
  out->file = NULL;
  if (out->part) {
    errno = 0;
    if (cli_part_end(out->part, out->name, r == 0) != 0 && r == 0) {
      fprintf(stderr, "Error writing output file %s: %s\n", out->name, errno ? strerror(errno) : "rename failed");
      r = -1;
    }
    out->part = NULL;
  }
  if (out->release) out->release(out);
  free(out->state);
  out->state = NULL;
  return r;
}

void output_discard(media_output *out) {
  /* Makes output_close skip finish and pass 0 to cli_part_end, so no index or headers are
     completed. */
  out->failed = 1;
  output_close(out);
}
