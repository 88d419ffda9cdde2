/* See files.h. */
#if defined(__unix__) || defined(__APPLE__)
#define _XOPEN_SOURCE 700
#include <sys/stat.h>
#include <unistd.h>
#define HAVE_STAT 1
#endif
#include "common/files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

const char *cli_program = "quor";

int cli_same_file(const char *a, const char *b) {
  if (!a || !b || !strcmp(a, "-") || !strcmp(b, "-")) return 0;
#ifdef HAVE_STAT
  {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
#else
  return strcmp(a, b) == 0;
#endif
}

FILE *cli_take_stdout(void) {
  static FILE *data;
#ifdef HAVE_STAT
  if (!data) {
    int fd;
    fflush(stdout);
    fd = dup(STDOUT_FILENO);
    if (fd < 0) return NULL;
    data = fdopen(fd, "wb");
    if (!data || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      if (data) fclose(data);
      else close(fd);
      data = NULL;
    }
  }
#else
  data = stdout;
#endif
  return data;
}

FILE *cli_open_input(const char *name) { return strcmp(name, "-") ? fopen(name, "rb") : stdin; }

int cli_open_output(cli_output *out, const char *name) {
  out->name = name;
  out->created = 0;
  if (!strcmp(name, "-")) {
    out->file = stdout;
    return 0;
  }
  {
    FILE *probe = fopen(name, "rb");
    out->created = probe == NULL;
    if (probe) fclose(probe);
  }
  out->file = fopen(name, "wb");
  if (!out->file) {
    const int e = errno;
    out->created = 0;
    errno = e;
    return -1;
  }
  return 0;
}

int cli_close_output(cli_output *out, int failed) {
  if (!out->file) return failed ? -1 : 0;
  if (fflush(out->file) != 0) failed = 1;
  if (out->file != stdout && fclose(out->file) != 0) failed = 1;
  out->file = NULL;
  if (failed && out->created) remove(out->name);
  out->created = 0;
  return failed ? -1 : 0;
}
