/* Checks an elementary stream against the Simple and Advanced Simple levels: picture size,
 * macroblocks per second over the pictures' time stamps, the VBV buffer filled at the level's
 * bit rate (full at the start, never above full) and drained by each picture's bytes at its
 * time, the longest video packet of each picture when resync markers are on, and the tools of
 * the profile. */
#ifndef QUOR_CLI_LEVEL_CHECK_H
#define QUOR_CLI_LEVEL_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int claimed;    /* profile_and_level_indication of the header, -1 without one */
  int lowest;     /* the lowest level the stream keeps to, 0 when none */
  int violations; /* against the claimed level (a claim the table does not hold counts one) */
  int pictures;
} level_verdict;

/* Reads the stream and, when `report` is not null, prints the lowest level, the claimed one and
 * every violation of the claimed one with its picture (in stream order). 0, or -1 when the stream
 * has no readable VOL header or no picture (a line says so). */
int level_check(const uint8_t *data, size_t size, FILE *report, level_verdict *verdict);

#ifdef __cplusplus
}
#endif

#endif
