/* YUV4MPEG2 stream and frame headers (8-bit 4:2:0 only), for the programs and their tests. */
#ifndef QUOR_CLI_Y4M_H
#define QUOR_CLI_Y4M_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define Y4M_SIGNATURE "YUV4MPEG2"
#define Y4M_SIGNATURE_LENGTH 9
#define Y4M_MAX_SIZE 65536 /* largest width or height accepted from a header */

typedef struct {
  int width, height;
  int fps_num, fps_den; /* left as the caller set them when the header has no F */
  int par_num, par_den; /* 0:0 unknown; left as set when the header has no A */
  char interlace;       /* 'p' progressive, 't' top field first, 'b' bottom first, 'm' mixed */
  char range;           /* XCOLORRANGE: 'F' full, 'L' limited, 0 not given (not written) */
} y4m_info;

/* Parses a stream header line (its line end optional). 0, or -1 when it is not a YUV4MPEG2 header
 * of 8-bit 4:2:0 pictures with a width and height. Unknown tags are skipped. */
int y4m_parse_header(const char *line, y4m_info *info);
/* Reads and parses the stream header line of in, whose first `consumed` bytes (a prefix of the
 * signature already matched by the caller) were read. 0, -1 bad header, -2 read error. */
int y4m_read_header(FILE *in, size_t consumed, y4m_info *info);
/* Reads the line before a picture: 1 a picture follows, 0 clean end of input, -1 not a FRAME
 * line, -2 read error. */
int y4m_read_frame_header(FILE *in);
/* Writes the stream header line into buf (C420jpeg); returns its length, or -1 if it does not fit. */
int y4m_format_header(char *buf, size_t size, const y4m_info *info);

#ifdef __cplusplus
}
#endif

#endif
