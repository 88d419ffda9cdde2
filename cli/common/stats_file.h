/* The two-pass statistics file as quor-press checks it before a second pass: the reader rules of
 * the library's second pass, with the line at fault named. */
#ifndef QUOR_CLI_STATS_FILE_H
#define QUOR_CLI_STATS_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  long long line;     /* the line at fault, counted from 1; 0 for the file as a whole */
  const char *reason; /* null when the file was accepted */
  int frames;         /* frame lines read */
  int intra_frames;
} stats_file_check;

/* Reads the file as the second pass would for a width x height picture: every frame line (a
 * frame letter I P S B, either case, then six or seven integers) must parse and describe a frame
 * of that picture (quantizer 1...31, macroblock counts within the picture, frame length within
 * 0...QUOR_ENC_MAX_FRAME_BYTES, header length within 0...the length, an eighth value within the
 * length bound); comment, empty and other-letter lines are skipped. 0 when accepted; -1 with
 * r->line and r->reason set. */
int stats_file_check_path(const char *path, int width, int height, stats_file_check *r);

/* The same over bytes in memory. */
int stats_file_check_bytes(const unsigned char *data, unsigned long size, int width, int height,
                           stats_file_check *r);

#ifdef __cplusplus
}
#endif

#endif
