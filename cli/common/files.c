/* See files.h. */
#if defined(__unix__) || defined(__APPLE__)
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#define HAVE_STAT 1
#endif
#include "common/files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opens, completes and discards the programs' files. An output is written under a temporary name
   that is also entered in parts; closing it flushes the stream and then renames or removes the
   file through cli_part_end. The signal handler goes through the same table, so an interrupted
   program leaves no registered partial file behind. */
const char *cli_program = "quor";

int cli_same_file(const char *a, const char *b) {
  if (!a || !b || !strcmp(a, "-") || !strcmp(b, "-")) return 0;
#ifdef HAVE_STAT
  {
    struct stat sa, sb;
    /* A name that does not exist yet cannot be one of the inputs. */
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
#else
  return strcmp(a, b) == 0;
#endif
}

int cli_same_file_fd(int fd, const char *name) {
#ifdef HAVE_STAT
  struct stat sa, sb;
  /* only a file can be overwritten: a terminal or /dev/null on both sides is no conflict */
  if (!name || !strcmp(name, "-") || fstat(fd, &sa) != 0 || !S_ISREG(sa.st_mode) || stat(name, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#else
  (void)fd;
  (void)name;
  return 0;
#endif
}

/* The temporary files being written, for the signal handler: a slot is filled before it counts. */
enum { MAX_PARTS = 16 };
static char *volatile parts[MAX_PARTS];

char *cli_part_begin(const char *final_name) {
  char *part;
  size_t n = strlen(final_name);
  int k;
#ifdef HAVE_STAT
  struct stat st;
  /* devices, pipes and the like are written as they are */
  if (stat(final_name, &st) == 0 && !S_ISREG(st.st_mode)) {
    part = (char *)malloc(n + 1);
    if (part) memcpy(part, final_name, n + 1);
    return part;
  }
#endif
  /* 32 extra bytes hold ".part-", the longest 64-bit process number and the terminator. */
  part = (char *)malloc(n + 32);
  if (!part) return NULL;
#ifdef HAVE_STAT
  snprintf(part, n + 32, "%s.part-%ld", final_name, (long)getpid());
#else
  snprintf(part, n + 32, "%s.part", final_name);
#endif
  for (k = 0; k < MAX_PARTS; ++k)
    if (!parts[k]) {
      parts[k] = part;
      break;
    }
  return part;
}

int cli_part_end(char *part, const char *final_name, int ok) {
  int k, r = 0, e = 0;
  if (!part) return ok ? 0 : -1;
  /* The slot is emptied before the name is freed below, so the handler never reads freed memory. */
  for (k = 0; k < MAX_PARTS; ++k)
    if (parts[k] == part) parts[k] = NULL;
  /* Equal names mean a device or pipe written directly: there is nothing to rename or remove. */
  if (strcmp(part, final_name) != 0) {
    if (ok && rename(part, final_name) != 0) {
      /* Kept because remove and free may change errno. */
      e = errno;
      ok = 0;
      r = -1;
    }
    if (!ok) remove(part);
  } else if (!ok) {
    r = -1;
  }
  free(part);
  if (e) errno = e;
  return ok && r == 0 ? 0 : -1;
}

#ifdef HAVE_STAT
/* Calls only functions that are allowed in a signal handler. With the default action restored, the
   raised signal ends the process, and its parent sees the real cause. */
static void remove_parts(int sig) {
  int k;
  for (k = 0; k < MAX_PARTS; ++k) {
    char *p = parts[k];
    if (p) unlink(p);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}
#endif

void cli_part_signals(void) {
#ifdef HAVE_STAT
  static const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
  int k;
  for (k = 0; k < 3; ++k) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_parts;
    sigemptyset(&sa.sa_mask);
    /* a signal ignored when the program started (nohup) stays ignored */
    if (sigaction(sigs[k], NULL, &sa) == 0 && sa.sa_handler == SIG_IGN) continue;
    /* The query above overwrote sa, so the handler is set again. */
    sa.sa_handler = remove_parts;
    sa.sa_flags = 0;
    sigaction(sigs[k], &sa, NULL);
  }
#endif
}

FILE *cli_take_stdout(void) {
  static FILE *data;
#ifdef HAVE_STAT
  if (!data) {
    int fd;
    /* Text already buffered must reach the real standard output before descriptor 1 is redirected. */
    fflush(stdout);
    /* The duplicate keeps the original destination for the data. */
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
  out->part = NULL;
  if (!strcmp(name, "-")) {
    out->file = stdout;
    return 0;
  }
  out->part = cli_part_begin(name);
  if (!out->part) {
    errno = ENOMEM;
    return -1;
  }
  out->file = fopen(out->part, "wb");
  if (!out->file) {
    const int e = errno;
    cli_part_end(out->part, name, 0);
    out->part = NULL;
    errno = e;
    return -1;
  }
  return 0;
}

int cli_close_output(cli_output *out, int failed) {
  int e = 0;
  if (!out->file) return failed ? -1 : 0;
  errno = 0;
  if (fflush(out->file) != 0 || ferror(out->file)) failed = 1, e = errno;
  /* Standard output is flushed but stays open. The first error is the one reported. */
  if (out->file != stdout && fclose(out->file) != 0 && !failed) failed = 1, e = errno;
  out->file = NULL;
  if (out->part) {
    /* A failed flush or close passes ok as 0, so the incomplete file is removed and an older one
       under the final name survives. */
    if (cli_part_end(out->part, out->name, !failed) != 0 && !failed) failed = 1, e = errno;
    out->part = NULL;
  }
  if (failed) errno = e;
  return failed ? -1 : 0;
}
