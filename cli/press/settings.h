/* quor-press settings: filled with defaults, changed by the command line, checked once. */
#ifndef QUOR_PRESS_SETTINGS_H
#define QUOR_PRESS_SETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRESS_MAX_ZONES 1024

enum { PRESS_EXIT_REFUSED = -1, PRESS_EXIT_FAILED = 1 };
enum { INPUT_RAW = 0, INPUT_PGM = 1, INPUT_AVI = 2, INPUT_Y4M = 3 };

typedef struct {
  int32_t start_frame;
  int32_t key_frame;
  int32_t mode; /* 1 quantizer, 2 weight */
  int32_t value; /* quantizer or weight times 100 */
  int32_t greyscale;
  int32_t chroma_opt;
  int32_t bframe_threshold;
  int32_t cartoon;
} press_zone;

typedef struct {
  int use_assembler;
  int width, height;
  int csp;
  int bitrate, size_kb, cq;
  int single;
  const char *pass1, *pass2;
  int pass2_frames; /* frame lines of the -pass2 file */
  int full1pass;
  int max_bframes;
  int par, par_width, par_height;
  int packed, chroma_me;
  int threads, slices;
  int bquant_ratio, bquant_offset;
  press_zone zones[PRESS_MAX_ZONES];
  int zone_count;
  int quality, start, vhqmode, metric;
  float framerate; /* 0: not set */
  int fps_num, fps_den;
  int max_key_interval;
  const char *input;
  int stats;
  int ssim_print, ssim_level, ssim_wanted;
  int psnrhvsm;
  const char *ssim_file, *timecode;
  int dump, masking, type, frames, drop;
  int imin, imax, pmin, pmax, bmin, bmax;
  int qtype;
  uint8_t intra_matrix[64], inter_matrix[64];
  int matrix_loaded;
  int save, debug;
  const char *out, *avi, *mkv;
  int vop_debug, trellis, bvhq, turbo, interlaced, closed_gop, bstrict, bdirect;
  int qpel, gmc; /* 1 asked for, 2 on by the defaults or a preset (not under a Simple profile -level) */
  int spec_idct; /* reconstruct with the reference-design inverse DCT, not the accurate one */
  int data_partitioned, rvlc; /* -dp, -rvlc */
  int packet_bits; /* -packet_bits */
  int time_frame;  /* -timeframe: the first frame's place on the time line, in frames */
  int drift_refresh; /* -driftrefresh 1, -nodriftrefresh 0, -1: with a constant quantizer */
  int vbvsize, vbvmax, vbvpeak;
  const char *level;  /* -level NAME: the stream is made for that level; null: the lowest that fits */
  const char *fourcc; /* -fourcc: of the AVI output; null: FMP4 */
  int reaction, averaging, smoother;
  int kboost, kthresh, chigh, clow, ostrength, oimprove, odegrade, overhead, kreduction;
  int progress;
  /* what the command line gave, for inputs that carry their own values */
  int par_given, interlaced_given;
  /* the video signal written into the stream: given when any of its options is */
  int signal_given, range_given;
  int video_format, video_range, colour_primaries, transfer, matrix;
} press_settings;

void settings_defaults(press_settings *s);
/* Scans the command line. Returns 1 to go on, or 0 with *status set when the program ends. */
int settings_scan(press_settings *s, int argc, char **argv, int *status);
/* The help text of -help (on standard error); --help writes it with the further options on
 * standard output. */
void settings_help(void);
/* 1 when --help or --version is asked for: their text stands alone, without the banner. */
int settings_asks_about_itself(int argc, char **argv);
/* 1 when an output option names "-": the program's text then goes to standard error. */
int settings_stream_to_stdout(int argc, char **argv);
/* Sorts the zones by start frame (selection sort, equal starts may swap). */
void settings_sort_zones(press_settings *s);
/* Adds a quantizer zone at frame 0 unless the first zone starts there (the list sorted again). */
void settings_add_frame0_zone(press_settings *s, int value);
int settings_gcd(int a, int b);
/* Clears the packed-mode letter of a key frame's compatibility user data (stream file only). */
void press_unpack_userdata(uint8_t *frame, int bytes);

#ifdef __cplusplus
}
#endif

#endif
