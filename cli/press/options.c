/* Command-line scanning of quor-press: one table of options (name, argument kind, where the value
 * goes, help line), scanned by exact name; the help text is the table read in order. */
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/presets.h"
#include "common/version.h"
#include "press/settings.h"
#include "quor.h"

/* Fills a press_settings record from argv. settings_defaults has to run first, because
   settings_scan changes just the fields whose options appear; each word found in the options table
   is then handled by its kind, either by a write at a byte offset in the record or by a call_
   function that reads its own arguments. The scan is left to right, so a later option overwrites
   what an earlier one or a preset stored. Zones pile up in one bounded array, which
   settings_sort_zones orders before settings_add_frame0_zone looks at its first entry. Two helpers
   inspect the raw argv without touching the record. */
typedef enum {
  KIND_SECTION, /* help line only */
  KIND_SET,     /* no argument: field = value */
  KIND_INT,     /* one argument, converted like atoi */
  KIND_STRING,  /* one argument, kept as given */
  KIND_CALL     /* its own scanner */
} option_kind;

/* Contract of a scanner: on entry *i is the index of the option word itself, on return it must be
   the index of the last word consumed, because the loop in settings_scan adds one more. Returning
   1 goes on with the scan; returning 0 ends it, and *status must then hold the exit code. */
typedef int (*option_call)(press_settings *s, int argc, char **argv, int *i, int *status);

/* One row of the table. Which members count depends on kind: field for the set, int and string
   kinds, value for KIND_SET, call for KIND_CALL. Section rows have a null name, so the lookup by
   name passes over them and they matter to the help text alone. */
typedef struct {
  const char *name;
  option_kind kind;
  size_t field; /* offset of an int or string field */
  int value;    /* KIND_SET: the value set */
  option_call call;
  const char *help; /* null: no help line */
} option;

/* Turns a member name into its byte offset, which lets a constant table point into a record that
   exists only at run time. */
#define F(member) offsetof(press_settings, member)

/* The offset carries no type, so a row of kind KIND_SET or KIND_INT must name a member declared as
   int. A float or a pointer member would be overwritten with int bits without any compiler
   warning; framerate, a float, therefore goes through its own scanner. */
static int *int_field(press_settings *s, size_t off) { return (int *)((char *)s + off); }
/* The same for KIND_STRING rows: the member must be a const char pointer. The pointer stored is
   the argv word itself, so the settings own no memory here. */
static const char **string_field(press_settings *s, size_t off) { return (const char **)((char *)s + off); }

/* atoi without its undefined overflow: out-of-range values saturate. */
static int to_int(const char *text) {
  /* Text that does not start with a number gives 0, and characters after the digits are ignored:
     "12x" is 12. Callers that treat 0 as "no number follows" rely on this. */
  long v = strtol(text, NULL, 10);
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

/* Converting a double outside the int range is undefined in C, so both ends are cut off before the
   cast. The fraction is dropped towards zero. */
static int saturate(double v) { return v >= 2147483647.0 ? INT_MAX : v <= -2147483648.0 ? INT_MIN : (int)v; }

/* Euclid's algorithm. For 125 and 10 the pairs are (125, 10), (10, 5), (5, 0), giving 5. With both
   arguments 0 the result is 0, so a caller that divides by it must make sure that at least one
   part is positive; y4m_open and the scanners below check this first. */
int settings_gcd(int a, int b) {
  while (b) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

/* A missing argument leaves the colour space as it was, while an unknown name stops the scan. */
static int call_csp(press_settings *s, int argc, char **argv, int *i, int *status) {
  if (*i + 1 >= argc) return 1;
  ++*i;
  if (!strcmp(argv[*i], "i420")) {
    s->csp = QUOR_CSP_I420;
  } else if (!strcmp(argv[*i], "yv12")) {
    s->csp = QUOR_CSP_YV12;
  } else {
    printf("Invalid colorspace\n");
    *status = PRESS_EXIT_REFUSED; /* nothing can be encoded: not a success */
    return 0;
  }
  return 1;
}

/* -bitrate and -progress: a following number is taken only when it is non-zero (positive). */
static int scan_counted(int argc, char **argv, int *i, int *setting, int positive_only) {
  /* The value is stored before it is known to be acceptable. When the next word is another option,
     as in "-bitrate -o", to_int gives 0 and the 0 return tells the caller to replace it with its
     default. */
  if (*i + 1 < argc) *setting = to_int(argv[*i + 1]);
  if (positive_only ? *setting > 0 : *setting != 0) {
    /* The test above also holds when the option is the last word and the setting was already
       non-zero; there is then no argument to step over. A word that was not accepted is not
       consumed, so settings_scan looks it up as the next option. */
    if (*i + 1 < argc) ++*i;
    return 1;
  }
  return 0;
}

static int call_bitrate(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  if (scan_counted(argc, argv, i, &s->bitrate, 0)) {
    /* Values up to 20000 are taken as kilobits per second and larger ones as bits per second:
       "-bitrate 900" stores 900000, and "-bitrate 900000" stores the same number. */
    if (s->bitrate <= 20000) s->bitrate *= 1000;
  } else {
    /* No usable number followed: 700 kbit/s, the default the help line names, already in bits per
       second. */
    s->bitrate = 700000;
  }
  return 1;
}

static int call_progress(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  /* Unlike the bit rate, a negative number does not count here, so the interval stored is positive
     in either case. */
  if (!scan_counted(argc, argv, i, &s->progress, 1)) s->progress = 10;
  return 1;
}

static int call_cq(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  /* Quantizers are kept in hundredths: "-cq 2.5" stores 250. The zone values below use the same
     scale. */
  if (*i + 1 < argc) s->cq = saturate(strtod(argv[++*i], NULL) * 100);
  return 1;
}

static int call_single(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)argc, (void)argv, (void)i, (void)status;
  s->single = 1;
  /* Going back to single pass has to drop the statistics names of an earlier -pass1 or -pass2;
     call_pass clears single in turn, so the last of these options decides. */
  s->pass1 = s->pass2 = NULL;
  return 1;
}

/* Shared by both passes; name points at the pass1 or pass2 member. The file name is optional, and
   a following word that starts with "-" is left for the scan as the next option, in which case
   quor.stats is used. */
static int call_pass(press_settings *s, int argc, char **argv, int *i, const char **name) {
  *name = "quor.stats";
  if (*i + 1 < argc && argv[*i + 1][0] != '-') *name = argv[++*i];
  s->single = 0;
  return 1;
}

static int call_pass1(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  return call_pass(s, argc, argv, i, &s->pass1);
}

static int call_pass2(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  return call_pass(s, argc, argv, i, &s->pass2);
}

/* Accepts either a preset number or a width:height pair. "4" fails the three-part match and is
   stored as preset 4, whereas "32:22" matches and becomes par 15 with parts 16 and 11. */
static int call_par(press_settings *s, int argc, char **argv, int *i, int *status) {
  int w, h;
  char colon;
  (void)status;
  if (*i + 1 >= argc) return 1;
  ++*i;
  /* The separator is read as any character and then compared, so "16x11" is not taken as a pair;
     it falls to the other branch, where to_int reads 16. */
  if (sscanf(argv[*i], "%d%c%d", &w, &colon, &h) == 3 && colon == ':') {
    /* zero or negative parts are refused after scanning (preset 15 with the parts kept) */
    int g = w > 0 && h > 0 ? settings_gcd(w, h) : 1;
    /* Value 15 means that the ratio is in par_width and par_height. With g set to 1 for parts that
       are not positive, the divisions below cannot divide by zero. */
    s->par = 15;
    s->par_width = w / g;
    s->par_height = h / g;
  } else {
    s->par = to_int(argv[*i]);
  }
  /* Makes y4m_open leave the pixel aspect of the stream header unused. */
  s->par_given = 1;
  return 1;
}

/* Stores the rate twice: as a float, and as a reduced fraction built from the decimals as typed.
   For "12.5" there is one decimal, so the fraction starts as 125/10 and is divided by 5 to give
   25/2. */
static int call_framerate(press_settings *s, int argc, char **argv, int *i, int *status) {
  const char *text, *dot;
  double value;
  int d = 0;
  (void)status;
  if (*i + 1 >= argc) return 1;
  text = argv[++*i];
  value = strtod(text, NULL);
  s->framerate = (float)value;
  /* The fraction is set before the checks, so that each early return below leaves a valid one
     behind. */
  s->fps_num = 25;
  s->fps_den = 1;
  /* Written as a negated comparison so that a NaN, which strtod can return, also ends here. */
  if (!(value > 0)) return 1; /* the rate falls back to 25 after scanning: so does the rational */
  dot = strchr(text, '.');
  /* Counts the characters after the point, trailing zeros included, as the first power of ten to
     try. */
  if (dot) d = (int)strlen(dot + 1);
  /* Drop decimals until both the numerator and 10^d fit an int. */
  for (; d >= 0; --d) {
    double den = 1, num;
    int k;
    for (k = 0; k < d; ++k) den *= 10;
    /* The numerator at d decimals. For "30.0000000" with seven zeros it is 300000000 over
       10000000, which reduces to 30/1. */
    num = value * (double)(long long)den;
    /* With "30.00000000", eight zeros, the numerator would be 3000000000 and fail the int limit;
       the loop then retries with seven decimals. A numerator that truncates to 0 is refused as
       well, since it would make a rate of zero. */
    if (den <= INT_MAX && num < 2147483648.0 && (long long)num > 0) {
      /* Both casts are within range because of the test above, and the positive numerator keeps
         the divisor from being 0. */
      int n = (int)(long long)num, dd = (int)(long long)den, g = settings_gcd(n, dd);
      s->fps_num = n / g;
      s->fps_den = dd / g;
      return 1;
    }
  }
  return 1; /* rates beyond an int keep 25/1 */
}

/* Takes the flags in hexadecimal or decimal. */
static int call_debug(press_settings *s, int argc, char **argv, int *i, int *status) {
  unsigned int x;
  (void)status;
  if (*i + 1 >= argc) return 1;
  ++*i;
  /* The hexadecimal form has to be tried first: "%d" would accept the leading 0 of "0x10" and stop
     there. */
  if (sscanf(argv[*i], "0x%x", &x) == 1)
    s->debug = (int)x;
  else if (sscanf(argv[*i], "%d", &s->debug) != 1)
    s->debug = 0;
  return 1;
}

/* Loads two 8x8 matrices from a binary file of exactly 128 bytes, intra entries first. The checks
   come before the copies, so a refused file leaves the matrices in the settings unchanged. */
static int call_qmatrix(press_settings *s, int argc, char **argv, int *i, int *status) {
  /* One byte more than a valid file holds: a longer file then reads as 129 and fails the size
     test, where a 128-byte buffer could not tell the difference. */
  uint8_t bytes[129];
  size_t got, k;
  FILE *f;
  if (*i + 1 >= argc) return 1;
  ++*i;
  f = fopen(argv[*i], "rb");
  if (!f) {
    fprintf(stderr, "Error opening input file %s\n", argv[*i]);
    *status = PRESS_EXIT_REFUSED;
    return 0;
  }
  got = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  if (got != 128) {
    fprintf(stderr, "Unexpected size of input file %s\n", argv[*i]);
    *status = PRESS_EXIT_REFUSED;
    return 0;
  }
  /* A zero entry is refused whichever of the two matrices it falls in; the message counts entries
     from 0 to 127 across both. */
  for (k = 0; k < 128; ++k)
    if (bytes[k] == 0) {
      fprintf(stderr, "Invalid quantization matrix file %s: entry %d is 0\n", argv[*i], (int)k);
      *status = PRESS_EXIT_REFUSED;
      return 0;
    }
  memcpy(s->intra_matrix, bytes, 64);
  memcpy(s->inter_matrix, bytes + 64, 64);
  s->matrix_loaded = 1;
  /* Custom matrices belong to MPEG4 quantization, so that type is switched on with them. A -qtype
     further along the command line still overrides it. */
  s->qtype = 1;
  return 1;
}

/* An optional argument: the next one unless it starts with "-". */
static int optional_int(int argc, char **argv, int *i, int fallback) {
  /* Negative numbers cannot be given this way, because their minus sign looks like the start of an
     option. A word such as "fast" is consumed and counts as 0. */
  return *i + 1 < argc && argv[*i + 1][0] != '-' ? to_int(argv[++*i]) : fallback;
}

/* Asks for both the computation and the printed values, whereas -ssim_file asks for the
   computation without setting ssim_print. Without an argument the level is 2. */
static int call_ssim(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  s->ssim_level = optional_int(argc, argv, i, 2);
  s->ssim_print = 1;
  s->ssim_wanted = 1;
  return 1;
}

static int call_ssim_file(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  if (*i + 1 >= argc) return 1;
  s->ssim_file = argv[++*i];
  /* The level is not touched here: it stays 0 from settings_defaults unless -ssim sets it. */
  s->ssim_wanted = 1;
  return 1;
}

/* The argument is mandatory: a missing or unknown word ends the scan, unlike most options here,
   where a missing argument is passed over. */
static int call_idct(press_settings *s, int argc, char **argv, int *i, int *status) {
  const char *v = *i + 1 < argc ? argv[*i + 1] : NULL;
  if (v && (!strcmp(v, "spec") || !strcmp(v, "accurate"))) {
    /* Gives 1 for spec and 0 for accurate, so the later of two -idct options wins. */
    s->spec_idct = !strcmp(v, "spec");
    ++*i;
    return 1;
  }
  fprintf(stderr, "-idct needs spec or accurate\n");
  *status = PRESS_EXIT_REFUSED;
  return 0;
}

/* Copies one set of tools over the settings. It serves both settings_defaults and -preset, so a
   preset undoes earlier options for these members. */
static void apply_tools(press_settings *s, const press_tools *t) {
  s->quality = t->quality;
  s->vhqmode = t->vhqmode;
  s->bvhq = t->bvhq;
  /* 2: on by the defaults or a preset, so left out for a Simple profile -level */
  s->qpel = t->qpel ? 2 : 0;
  /* An explicit -gmc or -qpel stores 1 through the table, which keeps a tool the user asked for
     distinct from one that merely came with a preset. */
  s->gmc = t->gmc ? 2 : 0;
  s->max_bframes = t->max_bframes;
  s->trellis = t->trellis;
  s->turbo = t->turbo;
  s->chroma_me = t->chroma_me;
  s->bstrict = t->bstrict;
  s->bdirect = t->bdirect;
}

/* The options after -preset change it. */
static int call_preset(press_settings *s, int argc, char **argv, int *i, int *status) {
  /* A missing name is passed as a null pointer, and a negative index leads to the refusal below. */
  const int k = press_preset_find(*i + 1 < argc ? argv[*i + 1] : NULL);
  if (k >= 0) {
    apply_tools(s, &press_presets[k].tools);
    ++*i;
    return 1;
  }
  fprintf(stderr, "-preset needs ultrafast, fast, medium, slow or best\n");
  *status = PRESS_EXIT_REFUSED;
  return 0;
}

/* Without an argument the field order is 1, bottom field first; 2 is top field first. */
static int call_interlaced(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  s->interlaced = optional_int(argc, argv, i, 1);
  /* Set even for "-interlaced 0", which is how a user keeps y4m_open from taking the field order
     out of the stream header. */
  s->interlaced_given = 1;
  return 1;
}

/* One zone text "frame,type,value[,options]"; errors skip the zone or end its options. */
static void scan_zone(press_settings *s, const char *text) {
  /* Built in a local copy and stored at the very end, so a text that fails halfway uses up no
     entry of the array. */
  press_zone z;
  int frame, consumed = 0;
  char type;
  const char *rest, *opt;
  size_t rest_len;
  /* The return value does not count %n, so it is 2 even when the second comma is missing; consumed
     then stays 0 and reveals it. For "100,q,2.5,ok" it is 6, the offset of "2.5". */
  if (sscanf(text, "%d,%c,%n", &frame, &type, &consumed) < 2 || consumed == 0) {
    fprintf(stderr, "Zone error, bad parameters %s\n", text);
    return;
  }
  rest = text + consumed;
  while (*rest && strchr(" \t\n\v\f\r", *rest)) ++rest;
  /* The value and its options end at the first white space; what follows is ignored. */
  rest_len = strcspn(rest, " \t\n\v\f\r");
  if (rest_len == 0) {
    fprintf(stderr, "Zone error, bad parameters %s\n", text);
    return;
  }
  if (s->zone_count >= PRESS_MAX_ZONES) {
    fprintf(stderr, "warning: too many zones; zone ignored\n");
    return;
  }
  memset(&z, 0, sizeof z);
  z.start_frame = frame;
  /* strtod stops at the comma before the options, so "2.5,ok" gives 250, in hundredths as for -cq. */
  z.value = saturate(strtod(rest, NULL) * 100);
  /* Mode 1 fixes the quantizer, mode 2 sets a weight; call_zq and call_zw store the same two
     numbers. */
  if (type == 'q' || type == 'Q') {
    z.mode = 1;
  } else if (type == 'w' || type == 'W') {
    z.mode = 2;
  } else {
    fprintf(stderr, "Bad zone type %c\n", type);
    return;
  }
  /* The search is limited to rest_len, so a comma after the white space cannot start an option
     list. */
  opt = memchr(rest, ',', rest_len);
  if (opt) {
    const char *end = rest + rest_len;
    /* Options are single letters and numbers written without separators. For "ok" the loop sets
       chroma_opt and then key_frame; for "3k" it reads a B-frame threshold of 3 and then the
       letter. */
    for (++opt; opt < end;) {
      int threshold, used = 0;
      /* A number is tried before the letters and may have several digits, so the position moves by
         the count %n reports, not by one. */
      if (sscanf(opt, "%d%n", &threshold, &used) == 1 && used > 0 && opt + used <= end) {
        z.bframe_threshold = threshold;
        opt += used;
        continue;
      }
      switch (*opt) {
        case 'k': case 'K': z.key_frame = 1; break;
        case 'g': case 'G': z.greyscale = 1; break;
        case 'o': case 'O': z.chroma_opt = 1; break;
        case 'c': case 'C': z.cartoon = 1; break;
        default:
          fprintf(stderr, "Error in zone %s option %c\n", text, *opt);
          /* Ends the loop but not the function: the zone is still stored, with the options read up
             to the unknown letter. The continue below belongs to the for loop and skips the ++opt
             that would step beyond end. */
          opt = end;
          continue;
      }
      ++opt;
    }
  }
  s->zones[s->zone_count++] = z;
}

/* Splits a list such as "0,q,2/100,w,1" into single zones. They are stored in reverse, frame 100
   before frame 0 here, so their order in the array means nothing until settings_sort_zones has
   run. */
static int call_zones(press_settings *s, int argc, char **argv, int *i, int *status) {
  char *copy;
  (void)status;
  if (*i + 1 >= argc) return 1;
  /* The loop writes a terminator over each slash, so it works on a copy and leaves argv intact. */
  copy = strdup(argv[++*i]);
  if (!copy) return 1;
  /* from the last text to the first, cutting at the last "/" each time */
  for (;;) {
    /* With no slash left, the remaining text is the first zone of the list and the last one to be
       scanned. */
    char *cut = strrchr(copy, '/');
    scan_zone(s, cut ? cut + 1 : copy);
    if (!cut) break;
    *cut = 0;
  }
  free(copy);
  return 1;
}

/* Common part of -zq and -zw, which take a start frame and a value as two separate words. Both
   must be present; otherwise no zone is added and neither word is consumed. */
static int call_zone_pair(press_settings *s, int argc, char **argv, int *i, int mode) {
  press_zone *z;
  if (*i + 2 >= argc) return 1;
  if (s->zone_count >= PRESS_MAX_ZONES) {
    fprintf(stderr, "warning: too many zones; zone ignored\n");
    return 1;
  }
  z = &s->zones[s->zone_count++];
  /* The entry is filled in place, so it is cleared first: the option members then stay 0, as these
     two forms have no way to set them. */
  memset(z, 0, sizeof *z);
  z->start_frame = to_int(argv[*i + 1]);
  z->mode = mode;
  z->value = saturate(strtod(argv[*i + 2], NULL) * 100);
  *i += 2;
  return 1;
}

static int call_zq(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  return call_zone_pair(s, argc, argv, i, 1);
}

static int call_zw(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)status;
  return call_zone_pair(s, argc, argv, i, 2);
}

/* Returns 0 to end the scan with status 0, so asking for help stops the program's normal course
   without counting as a failure. The text goes to standard error, that of --help to standard
   output. */
static int call_help(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)s, (void)argc, (void)argv, (void)i;
  settings_help();
  *status = 0;
  return 0;
}

/* Declared ahead because of a circle: print_help reads the options table, the table holds the
   address of call_long_help, and call_long_help calls print_help. */
static void print_help(FILE *to);

/* Describes the options whose table row has a null help line, so a new row without one needs its
   text here. The -preset lines repeat the contents of press_presets and have to follow any change
   made there. */
static const char further_help[] =
    "Further options:\n"
    " -i -                           : read standard input (as with no -i, or -i stdin); YUV4MPEG2\n"
    "                                  is recognised there by its signature\n"
    " -type 3                        : YUV4MPEG2 input (also chosen by a name ending in .y4m): size,\n"
    "                                  rate, pixel aspect, interlacing and XCOLORRANGE from its header\n"
    " -o -                           : write the elementary stream to standard output; every line of\n"
    "                                  text then goes to standard error\n"
    " -avi string                    : also write an AVI file (FourCC FMP4, one chunk per frame);\n"
    "                                  AVI needs a file that can be rewound: -avi - is refused\n"
    " -fourcc string                 : the FourCC of the AVI file, four characters (FMP4)\n"
    " -level name                    : make the stream for a device's level: sp@l0, sp@l0b, sp@l1 ...\n"
    "                                  sp@l6, asp@l0 ... asp@l5; refuses a size, rate, bit rate or\n"
    "                                  tool the level does not allow (a Simple profile level leaves\n"
    "                                  out the quarter-sample and global motion of the defaults and\n"
    "                                  presets), sets its VBV buffer and rate\n"
    "                                  (-bitrate: three quarters of the level's when not given) and\n"
    "                                  its video-packet length (with -slices, -dp: -packet_bits\n"
    "                                  half the level's). Without it the header names the\n"
    "                                  lowest level the size, rate, tools, -bitrate and -vbvsize fit\n"
    " -mkv string                    : also write a Matroska file; -mkv - streams it to standard output\n"
    " -packed, -closed_gop, -asm     : the defaults, stated\n"
    " -timecode filename             : one entry read per frame written (v2 time-code file)\n"
    " -zones list                    : zones frame,q|w,value[,options] joined by /\n"
    " -preset name                   : ultrafast, fast, medium (the defaults), slow or best: a tested\n"
    "                                  set of -quality, -vhqmode, -bvhq, -qpel, -gmc, -max_bframes,\n"
    "                                  -notrellis, -turbo, -nochromame, -bstrict and -bdirect; options\n"
    "                                  after it change it (ultrafast: -quality 3 -vhqmode 0 -nobvhq\n"
    "                                  -noqpel -notrellis -turbo -nochromame -bdirect; fast: the same\n"
    "                                  with -quality 4; medium: -quality 6 -vhqmode 1 -bvhq -qpel\n"
    "                                  -bstrict; slow: medium with -gmc; best: slow with -vhqmode 4\n"
    "                                  -nobstrict; all with -max_bframes 2)\n"
    " -nobvhq, -noqpel, -nogmc       : B-frames without R-D optimizations, half-sample motion only,\n"
    "                                  no global motion (the defaults are -bvhq -qpel, no -gmc)\n"
    " -bstrict, -nobstrict           : B-frames refine the interpolated vectors only where they\n"
    "                                  start as the best candidate (the default, and with -turbo),\n"
    "                                  or also where they start within an eighth of it\n"
    " -bdirect, -nobdirect           : B-frames take direct mode without a forward, backward or\n"
    "                                  interpolated search where its cost is already low (ultrafast\n"
    "                                  and fast), or search every macroblock (the default)\n"
    " -idct spec|accurate            : inverse DCT of the reconstruction (accurate); spec streams drift in\n"
    "                                  other decoders at low quantizers, accurate ones in old quor decoders\n"
    " -driftrefresh, -nodriftrefresh : rotating intra macroblocks against other decoders' drift at\n"
    "                                  low quantizers, or none (default: with a constant quantizer)\n"
    " -dp                            : data partitioning: each video packet carries the headers and\n"
    "                                  vectors (DC levels in I-frames) ahead of the texture, so that a\n"
    "                                  damaged texture leaves the motion; not with -interlaced\n"
    " -rvlc                          : reversible texture codes, read backward from a packet's end\n"
    "                                  after damage (implies -dp)\n"
    " -packet_bits integer           : a new video packet once the packet holds this many bits\n"
    "                                  (I-, P- and S-frames; besides the -slices starts)\n"
    " -timeframe integer             : the first frame's place on the stream's time line, in frames\n"
    "                                  (default 0): with -start n and -timeframe n the time stamps\n"
    "                                  are those of the whole input, so that streams coded from parts\n"
    "                                  of it can be joined behind group headers\n"
    " -progress [integer]            : on a terminal one updating line (frames, fps, bit rate,\n"
    "                                  elapsed and remaining time), else a line every n frames;\n"
    "                                  a last line with the totals after the run\n"
    "Video signal (written into the stream when any of these is given):\n"
    " -videoformat string            : component, pal, ntsc, secam, mac, unspecified (unspecified)\n"
    " -range string                  : limited (tv) or full (pc) sample range (limited)\n"
    " -colorprim string              : colour primaries: bt709, bt470m, bt470bg, smpte170m,\n"
    "                                  smpte240m, film, bt2020, or a code 1..255 (unspecified)\n"
    " -transfer string               : transfer characteristics: bt709, bt470m, bt470bg, smpte170m,\n"
    "                                  smpte240m, linear, or a code 1..255 (unspecified)\n"
    " -colormatrix string            : matrix: bt709, fcc, bt470bg, bt601 (smpte170m), smpte240m,\n"
    "                                  or a code 1..255 (unspecified)\n"
    " --help                         : this text on standard output\n"
    " --version                      : versions of the program and library, processor variants\n";

static int call_long_help(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)s, (void)argc, (void)argv, (void)i;
  print_help(stdout);
  fputs(further_help, stdout);
  *status = 0;
  return 0;
}

static int call_version(press_settings *s, int argc, char **argv, int *i, int *status) {
  (void)s, (void)argc, (void)argv, (void)i;
  cli_print_version(stdout, "quor-press");
  *status = 0;
  return 0;
}

/* An entry of a name list. Lists end with a null name, which is what stops the search in code_of;
   several names may share a code, as limited and tv do. */
typedef struct {
  const char *name;
  int code;
} named_code;

/* A name of the list or a number within lo...hi; -1 when it is neither. */
static int code_of(const char *text, const named_code *names, int lo, int hi) {
  char *end;
  long v;
  /* Names are tried first; a number goes through the range check below and may select a code that
     has no name in the list. */
  for (; names->name; ++names)
    if (!strcmp(text, names->name)) return names->code;
  v = strtol(text, &end, 10);
  /* The whole word must be a number: end equal to text means that no digits were read, and a
     remaining character refuses "9x". Since -1 marks failure, lo must not be negative. */
  return end != text && *end == 0 && v >= lo && v <= hi ? (int)v : -1;
}

/* Shared by the five video signal options. The result is written to field only when it is valid,
   so a refused word leaves the previous code in place; a missing argument changes nothing. */
static int call_signal(press_settings *s, int argc, char **argv, int *i, int *status, const char *what,
                       const named_code *names, int lo, int hi, int *field) {
  int v;
  if (*i + 1 >= argc) return 1;
  v = code_of(argv[++*i], names, lo, hi);
  if (v < 0) {
    fprintf(stderr, "quor-press: %s %s is not known (see --help)\n", what, argv[*i]);
    *status = PRESS_EXIT_REFUSED;
    return 0;
  }
  *field = v;
  /* One of these options is enough to have the signal description written, so the members not
     given go out with their defaults. */
  s->signal_given = 1;
  return 1;
}

/* Numbers up to 7 are accepted although the names end at 5, which is also the default. */
static int call_videoformat(press_settings *s, int argc, char **argv, int *i, int *status) {
  static const named_code names[] = {{"component", 0}, {"pal", 1}, {"ntsc", 2}, {"secam", 3},
                                     {"mac", 4},       {"unspecified", 5}, {"undef", 5}, {NULL, 0}};
  return call_signal(s, argc, argv, i, status, "-videoformat", names, 0, 7, &s->video_format);
}

static int call_range(press_settings *s, int argc, char **argv, int *i, int *status) {
  static const named_code names[] = {{"limited", 0}, {"tv", 0}, {"full", 1}, {"pc", 1}, {NULL, 0}};
  /* Keeps y4m_open from replacing the range with the one in the stream header. */
  s->range_given = 1;
  return call_signal(s, argc, argv, i, status, "-range", names, 0, 1, &s->video_range);
}

/* Zero is below the lower limit and is refused; code 2, unspecified, is the default from
   settings_defaults. */
static int call_colorprim(press_settings *s, int argc, char **argv, int *i, int *status) {
  static const named_code names[] = {{"bt709", 1},     {"unspecified", 2}, {"bt470m", 4}, {"bt470bg", 5},
                                     {"smpte170m", 6}, {"smpte240m", 7},   {"film", 8},   {"bt2020", 9},
                                     {NULL, 0}};
  return call_signal(s, argc, argv, i, status, "-colorprim", names, 1, 255, &s->colour_primaries);
}

/* bt601 is a second name for the code of smpte170m, here and for the colour matrix. */
static int call_transfer(press_settings *s, int argc, char **argv, int *i, int *status) {
  static const named_code names[] = {{"bt709", 1},     {"unspecified", 2}, {"bt470m", 4}, {"bt470bg", 5},
                                     {"smpte170m", 6}, {"bt601", 6},       {"smpte240m", 7}, {"linear", 8},
                                     {NULL, 0}};
  return call_signal(s, argc, argv, i, status, "-transfer", names, 1, 255, &s->transfer);
}

/* Code 4 is called fcc in this list but bt470m in the two before it, which is why each option
   keeps a list of its own. */
static int call_colormatrix(press_settings *s, int argc, char **argv, int *i, int *status) {
  static const named_code names[] = {{"bt709", 1},     {"unspecified", 2}, {"fcc", 4},       {"bt470bg", 5},
                                     {"smpte170m", 6}, {"bt601", 6},       {"smpte240m", 7}, {NULL, 0}};
  return call_signal(s, argc, argv, i, status, "-colormatrix", names, 1, 255, &s->matrix);
}

/* In help-text order; options without a help line sit beside their kin. */
static const option options[] = {
    {NULL, KIND_SECTION, 0, 0, NULL, "Usage : quor-press [OPTIONS]\n\n"},
    {NULL, KIND_SECTION, 0, 0, NULL, "Input options:\n"},
    {"-i", KIND_STRING, F(input), 0, NULL, " -i      string : input filename (stdin)\n"},
    {"-type", KIND_INT, F(type), 0, NULL, " -type   integer: input data type (yuv=0, pgm=1, avi/avs=2)\n"},
    {"-w", KIND_INT, F(width), 0, NULL, " -w      integer: frame width ([1.2048])\n"},
    {"-h", KIND_INT, F(height), 0, NULL, " -h      integer: frame height ([1.2048])\n"},
    {"-csp", KIND_CALL, 0, 0, call_csp, " -csp    string : colorspace of raw input file i420, yv12 (default)\n"},
    {"-frames", KIND_INT, F(frames), 0, NULL, " -frames integer: number of frames to encode\n"},
    {"-timecode", KIND_STRING, F(timecode), 0, NULL, NULL},
    {NULL, KIND_SECTION, 0, 0, NULL, "Output options:\n"},
    {"-dump", KIND_SET, F(dump), 1, NULL, " -dump      : save decoder output\n"},
    {"-save", KIND_SET, F(save), 1, NULL, " -save      : save an Elementary Stream file per frame\n"},
    {"-o", KIND_STRING, F(out), 0, NULL, " -o string  : save an Elementary Stream for the complete sequence\n"},
    {"-avi", KIND_STRING, F(avi), 0, NULL, NULL},
    {"-fourcc", KIND_STRING, F(fourcc), 0, NULL, NULL},
    {"-level", KIND_STRING, F(level), 0, NULL, NULL},
    {"-mkv", KIND_STRING, F(mkv), 0, NULL, NULL},
    {NULL, KIND_SECTION, 0, 0, NULL, "BFrames options:\n"},
    {"-max_bframes", KIND_INT, F(max_bframes), 0, NULL, " -max_bframes   integer: max bframes (2)\n"},
    {"-bquant_ratio", KIND_INT, F(bquant_ratio), 0, NULL, " -bquant_ratio  integer: bframe quantizer ratio (150)\n"},
    {"-bquant_offset", KIND_INT, F(bquant_offset), 0, NULL, " -bquant_offset integer: bframe quantizer offset (100)\n"},
    {"-packed", KIND_SET, F(packed), 1, NULL, NULL},
    {"-closed_gop", KIND_SET, F(closed_gop), 1, NULL, NULL},
    {NULL, KIND_SECTION, 0, 0, NULL, "Rate control options:\n"},
    {"-framerate", KIND_CALL, 0, 0, call_framerate, " -framerate float               : target framerate (auto)\n"},
    {"-bitrate", KIND_CALL, 0, 0, call_bitrate, " -bitrate   [integer]           : target bitrate in kbps (700)\n"},
    {"-size", KIND_INT, F(size_kb), 0, NULL, " -size      integer\t\t\t : target size in kilobytes\n"},
    {"-single", KIND_CALL, 0, 0, call_single, " -single                        : single pass mode (default)\n"},
    {"-cq", KIND_CALL, 0, 0, call_cq, " -cq        float               : single pass constant quantizer\n"},
    {"-pass1", KIND_CALL, 0, 0, call_pass1, " -pass1     [filename]          : twopass mode (first pass)\n"},
    {"-full1pass", KIND_SET, F(full1pass), 1, NULL, " -full1pass                     : perform full first pass\n"},
    {"-pass2", KIND_CALL, 0, 0, call_pass2, " -pass2     [filename]          : twopass mode (2nd pass)\n"},
    {"-zq", KIND_CALL, 0, 0, call_zq, " -zq starting_frame float       : bitrate zone; quant\n"},
    {"-zw", KIND_CALL, 0, 0, call_zw, " -zw starting_frame float       : bitrate zone; weight\n"},
    {"-zones", KIND_CALL, 0, 0, call_zones, NULL},
    {"-max_key_interval", KIND_INT, F(max_key_interval), 0, NULL, " -max_key_interval integer      : maximum keyframe interval (300)\n"},
    {NULL, KIND_SECTION, 0, 0, NULL, "Single Pass options:\n"},
    {"-reaction", KIND_INT, F(reaction), 0, NULL, "-reaction   integer             : reaction delay factor (16)\n"},
    {"-averaging", KIND_INT, F(averaging), 0, NULL, "-averaging  integer             : averaging period (100)\n"},
    {"-smoother", KIND_INT, F(smoother), 0, NULL, "-smoother   integer             : smoothing buffer (100)\n"},
    {NULL, KIND_SECTION, 0, 0, NULL, "Second Pass options:\n"},
    {"-kboost", KIND_INT, F(kboost), 0, NULL, "-kboost     integer             : I frame boost (10)\n"},
    {"-kthresh", KIND_INT, F(kthresh), 0, NULL, "-kthresh    integer             : I frame reduction threshold (1)\n"},
    {"-kreduction", KIND_INT, F(kreduction), 0, NULL, "-kreduction integer             : I frame reduction amount (20)\n"},
    {"-ostrength", KIND_INT, F(ostrength), 0, NULL, "-ostrength  integer             : overflow control strength (5)\n"},
    {"-oimprove", KIND_INT, F(oimprove), 0, NULL, "-oimprove   integer             : max overflow improvement (5)\n"},
    {"-odegrade", KIND_INT, F(odegrade), 0, NULL, "-odegrade   integer             : max overflow degradation (5)\n"},
    {"-chigh", KIND_INT, F(chigh), 0, NULL, "-chigh      integer             : high bitrate scenes degradation (0)\n"},
    {"-clow", KIND_INT, F(clow), 0, NULL, "-clow       integer             : low bitrate scenes improvement (0)\n"},
    {"-overhead", KIND_INT, F(overhead), 0, NULL, "-overhead   integer             : container frame overhead (0)\n"},
    {"-vbvsize", KIND_INT, F(vbvsize), 0, NULL, "-vbvsize    integer             : use vbv buffer size\n"},
    {"-vbvmax", KIND_INT, F(vbvmax), 0, NULL, "-vbvmax     integer             : vbv max bitrate\n"},
    {"-vbvpeak", KIND_INT, F(vbvpeak), 0, NULL, "-vbvpeak    integer             : vbv peak bitrate over 1 second\n"},
    {NULL, KIND_SECTION, 0, 0, NULL, "Other options\n"},
    {"-asm", KIND_SET, F(use_assembler), 1, NULL, NULL},
    {"-noasm", KIND_SET, F(use_assembler), 0, NULL, " -noasm                         : do not use assembly optmized code\n"},
    {"-turbo", KIND_SET, F(turbo), 1, NULL, " -turbo                         : use turbo presets for higher encoding speed\n"},
    {"-quality", KIND_INT, F(quality), 0, NULL, " -quality integer               : quality ([0..%d]) (6)\n"},
    {"-vhqmode", KIND_INT, F(vhqmode), 0, NULL, " -vhqmode integer               : level of R-D optimizations ([0..4]) (1)\n"},
    {"-bvhq", KIND_SET, F(bvhq), 1, NULL, " -bvhq                          : use R-D optimizations for B-frames (default; off: -nobvhq)\n"},
    {"-nobvhq", KIND_SET, F(bvhq), 0, NULL, NULL}, /* in the further options */
    {"-metric", KIND_INT, F(metric), 0, NULL, " -metric integer                : distortion metric for R-D opt (PSNR:0, PSNRHVSM: 1)\n"},
    {"-qpel", KIND_SET, F(qpel), 1, NULL, " -qpel                          : use quarter pixel ME (default; off: -noqpel)\n"},
    {"-noqpel", KIND_SET, F(qpel), 0, NULL, NULL},
    {"-gmc", KIND_SET, F(gmc), 1, NULL, " -gmc                           : use global motion compensation\n"},
    {"-nogmc", KIND_SET, F(gmc), 0, NULL, NULL},
    {"-bstrict", KIND_SET, F(bstrict), 1, NULL, NULL}, /* in the further options */
    {"-nobstrict", KIND_SET, F(bstrict), 0, NULL, NULL},
    {"-bdirect", KIND_SET, F(bdirect), 1, NULL, NULL}, /* in the further options */
    {"-nobdirect", KIND_SET, F(bdirect), 0, NULL, NULL},
    {"-qtype", KIND_INT, F(qtype), 0, NULL, " -qtype   integer               : quantization type (H263:0, MPEG4:1) (0)\n"},
    {"-qmatrix", KIND_CALL, 0, 0, call_qmatrix, " -qmatrix filename              : use custom MPEG4 quantization matrix\n"},
    {"-interlaced", KIND_CALL, 0, 0, call_interlaced, " -interlaced [integer]          : interlaced encoding (BFF:1, TFF:2) (1)\n"},
    {"-preset", KIND_CALL, 0, 0, call_preset, NULL},
    {"-idct", KIND_CALL, 0, 0, call_idct, NULL}, /* in the further options: -help stays as it was */
    {"-driftrefresh", KIND_SET, F(drift_refresh), 1, NULL, NULL}, /* in the further options */
    {"-nodriftrefresh", KIND_SET, F(drift_refresh), 0, NULL, NULL},
    {"-dp", KIND_SET, F(data_partitioned), 1, NULL, NULL}, /* in the further options */
    {"-rvlc", KIND_SET, F(rvlc), 1, NULL, NULL},
    {"-packet_bits", KIND_INT, F(packet_bits), 0, NULL, NULL},
    {"-timeframe", KIND_INT, F(time_frame), 0, NULL, NULL}, /* in the further options */
    {"-nopacked", KIND_SET, F(packed), 0, NULL, " -nopacked                      : Disable packed mode\n"},
    {"-noclosed_gop", KIND_SET, F(closed_gop), 0, NULL, " -noclosed_gop                  : Disable closed GOP mode\n"},
    {"-masking", KIND_INT, F(masking), 0, NULL, " -masking [integer]             : HVS masking mode (None:0, Lumi:1, Variance:2) (0)\n"},
    {"-stats", KIND_SET, F(stats), 1, NULL, " -stats                         : print stats about encoded frames\n"},
    {"-ssim", KIND_CALL, 0, 0, call_ssim, " -ssim [integer]                : prints ssim for every frame (accurate: 0 fast: 4) (2)\n"},
    {"-ssim_file", KIND_CALL, 0, 0, call_ssim_file, " -ssim_file filename            : outputs the ssim stats into a file\n"},
    {"-psnrhvsm", KIND_SET, F(psnrhvsm), 1, NULL, " -psnrhvsm                      : prints PSNRHVSM metric for every frame\n"},
    {"-debug", KIND_CALL, 0, 0, call_debug, " -debug                         : activates quorlib internal debugging output\n"},
    {"-vop_debug", KIND_SET, F(vop_debug), 1, NULL, " -vop_debug                     : print some info directly into encoded frames\n"},
    {"-nochromame", KIND_SET, F(chroma_me), 0, NULL, " -nochromame                    : Disable chroma motion estimation\n"},
    {"-notrellis", KIND_SET, F(trellis), 0, NULL, " -notrellis                     : Disable trellis quantization\n"},
    {"-imin", KIND_INT, F(imin), 0, NULL, " -imin    integer               : Minimum I Quantizer (1..31) (2)\n"},
    {"-imax", KIND_INT, F(imax), 0, NULL, " -imax    integer               : Maximum I quantizer (1..31) (31)\n"},
    {"-bmin", KIND_INT, F(bmin), 0, NULL, " -bmin    integer               : Minimum B Quantizer (1..31) (2)\n"},
    {"-bmax", KIND_INT, F(bmax), 0, NULL, " -bmax    integer               : Maximum B quantizer (1..31) (31)\n"},
    {"-pmin", KIND_INT, F(pmin), 0, NULL, " -pmin    integer               : Minimum P Quantizer (1..31) (2)\n"},
    {"-pmax", KIND_INT, F(pmax), 0, NULL, " -pmax    integer               : Maximum P quantizer (1..31) (31)\n"},
    {"-drop", KIND_INT, F(drop), 0, NULL, " -drop    integer               : Frame Drop Ratio (0..100) (0)\n"},
    {"-start", KIND_INT, F(start), 0, NULL, " -start   integer               : Starting frame number\n"},
    {"-threads", KIND_INT, F(threads), 0, NULL, " -threads integer               : Number of threads\n"},
    {"-slices", KIND_INT, F(slices), 0, NULL, " -slices  integer               : Number of slices\n"},
    {"-progress", KIND_CALL, 0, 0, call_progress, " -progress [integer]            : Show progress updates every n frames (10)\n"},
    {"-par", KIND_CALL, 0, 0, call_par,
     " -par     integer[:integer]     : Set Pixel Aspect Ratio.\n"
     "                                  1 = 1:1\n"
     "                                  2 = 12:11 (4:3 PAL)\n"
     "                                  3 = 10:11 (4:3 NTSC)\n"
     "                                  4 = 16:11 (16:9 PAL)\n"
     "                                  5 = 40:33 (16:9 NTSC)\n"
     "                              other = custom (width:height)\n"},
    {"-help", KIND_CALL, 0, 0, call_help, " -help                          : prints this help message\n"},
    {"--help", KIND_CALL, 0, 0, call_long_help, NULL},
    {"--version", KIND_CALL, 0, 0, call_version, NULL},
    {"-videoformat", KIND_CALL, 0, 0, call_videoformat, NULL},
    {"-range", KIND_CALL, 0, 0, call_range, NULL},
    {"-colorprim", KIND_CALL, 0, 0, call_colorprim, NULL},
    {"-transfer", KIND_CALL, 0, 0, call_transfer, NULL},
    {"-colormatrix", KIND_CALL, 0, 0, call_colormatrix, NULL},
    {NULL, KIND_SECTION, 0, 0, NULL, "NB: You can define %d zones repeating the -z[qw] option as needed.\n"},
};

/* Writes the help lines in table order, so moving a row moves its line in the text. */
static void print_help(FILE *to) {
  size_t k;
  fprintf(to, "quor-press built at %s on %s\n", __TIME__, __DATE__);
  for (k = 0; k < sizeof options / sizeof options[0]; ++k) {
    const char *h = options[k].help;
    if (!h) continue;
    /* A line containing %d is used as a format with a single int: the zone limit if it mentions
       "zones", otherwise 6, the highest quality. Other lines go through fputs and may contain a
       percent sign freely. A new line with %d has to fit one of these two cases. */
    if (strstr(h, "%d")) /* the quality range and the zone count */
      fprintf(to, h, strstr(h, "zones") ? PRESS_MAX_ZONES : 6);
    else
      fputs(h, to);
  }
}

void settings_help(void) { print_help(stderr); }

/* Looks at the raw words before any scanning, so --help is found at any position, even after an
   option that would be refused or where another option expects its value. The single-dash -help is
   not looked for. */
int settings_asks_about_itself(int argc, char **argv) {
  int i;
  for (i = 1; i < argc; ++i)
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "--version")) return 1;
  return 0;
}

/* Lets the caller learn before the scan whether standard output will carry the stream, since text
   must then go elsewhere. It compares neighbouring words, so a "-o -" counts even if a later -o
   names a file. */
int settings_stream_to_stdout(int argc, char **argv) {
  int i;
  for (i = 1; i + 1 < argc; ++i)
    if ((!strcmp(argv[i], "-o") || !strcmp(argv[i], "-avi") || !strcmp(argv[i], "-mkv")) && !strcmp(argv[i + 1], "-"))
      return 1;
  return 0;
}

/* Must run before settings_scan. Members not listed below start at 0 or null, and some readers
   depend on that: pgm_open takes the picture size from the file when width or height is 0, and
   y4m_open takes the rate when framerate is 0. */
void settings_defaults(press_settings *s) {
  memset(s, 0, sizeof *s);
  s->use_assembler = 1;
  s->csp = QUOR_CSP_YV12;
  s->single = 1;
  /* The default tools come from the preset table too, so qpel and gmc hold 2 or 0 here rather than
     1. This has to follow the memset, which would erase them. */
  apply_tools(s, &press_presets[PRESS_PRESET_DEFAULTS].tools);
  /* Square pixels, but with par_given left at 0, so the aspect in a YUV4MPEG2 header can still
     replace them. */
  s->par = 1;
  s->packed = 1;
  s->slices = 1;
  s->bquant_ratio = 150;
  s->bquant_offset = 100;
  /* The fallback rate of 25/1; framerate itself stays 0 to show that no rate was given. */
  s->fps_num = 25;
  s->fps_den = 1;
  s->max_key_interval = 300;
  /* No frame limit was given; 0 would be a number a user can type. */
  s->frames = -1;
  s->imin = s->pmin = s->bmin = 2;
  s->imax = s->pmax = s->bmax = 31;
  s->closed_gop = 1;
  /* Neither on nor off: -driftrefresh stores 1 and -nodriftrefresh 0, and -1 leaves the choice to
     depend on whether the quantizer is constant. */
  s->drift_refresh = -1;
  s->reaction = 16;
  s->averaging = 100;
  s->smoother = 100;
  s->kboost = 10;
  s->kthresh = 1;
  s->ostrength = s->oimprove = s->odegrade = 5;
  s->kreduction = 20;
  s->video_format = 5;
  /* Code 2 is "unspecified" in the three name lists above, as 5 is for the video format. */
  s->colour_primaries = s->transfer = s->matrix = 2;
}

/* Returns 1 when encoding can go on. On 0 the program should end with *status, which is 0 after a
   help or version request and PRESS_EXIT_REFUSED after an error; on 1 *status has not been
   written. */
int settings_scan(press_settings *s, int argc, char **argv, int *status) {
  int i;
  for (i = 1; i < argc; ++i) {
    const option *o = NULL;
    size_t k;
    for (k = 0; k < sizeof options / sizeof options[0]; ++k)
      if (options[k].name && !strcmp(options[k].name, argv[i])) {
        o = &options[k];
        break;
      }
    /* Stray words end up here as well, for example an argument that an option did not consume. */
    if (!o) {
      settings_help();
      *status = PRESS_EXIT_REFUSED;
      return 0;
    }
    switch (o->kind) {
      case KIND_SET: *int_field(s, o->field) = o->value; break;
      case KIND_INT:
        /* The next word is taken whatever it looks like, which is what allows "-frames -1". The
           price is that "-w -h" reads "-h" as the number 0. As the last word, the option has no
           effect. */
        if (i + 1 < argc) *int_field(s, o->field) = to_int(argv[++i]);
        break;
      case KIND_STRING:
        if (i + 1 < argc) *string_field(s, o->field) = argv[++i];
        break;
      case KIND_CALL:
        /* The scanner moves i itself, hence the pointer; a return of 0 is passed on with the
           status it set. */
        if (!o->call(s, argc, argv, &i, status)) return 0;
        break;
      case KIND_SECTION: break;
    }
  }
  /* Checked after the loop because the options may come in either order, and because a later
     "-interlaced 0" can take back an earlier one. */
  if ((s->data_partitioned || s->rvlc) && s->interlaced) {
    fprintf(stderr, "quor-press: data partitioning (-dp, -rvlc) is not supported with -interlaced\n");
    *status = PRESS_EXIT_REFUSED;
    return 0;
  }
  return 1;
}

/* Selection sort by start frame, in place, which is ample for an array bounded by PRESS_MAX_ZONES.
   With no zone or one, the outer loop does not run. Zones with equal start frames may change
   places: 5a, 5b, 1 becomes 1, 5b, 5a after the first swap. */
void settings_sort_zones(press_settings *s) {
  int i, j;
  for (i = 0; i < s->zone_count - 1; ++i) {
    int best = i;
    for (j = i + 1; j < s->zone_count; ++j)
      if (s->zones[j].start_frame < s->zones[best].start_frame) best = j;
    if (best != i) {
      press_zone t = s->zones[i];
      s->zones[i] = s->zones[best];
      s->zones[best] = t;
    }
  }
}

/* Makes sure that a zone covers the stream from frame 0, adding a constant quantizer one if
   needed. The value is stored as passed, so it must already be in hundredths like those of the
   other zones. */
void settings_add_frame0_zone(press_settings *s, int value) {
  press_zone *z;
  /* Looks at the first entry alone, so the zones must be sorted before the call. */
  if (s->zone_count > 0 && s->zones[0].start_frame == 0) return;
  /* In a full array the last entry makes room; after sorting that is the zone with the latest
     start frame. */
  if (s->zone_count == PRESS_MAX_ZONES) s->zone_count--;
  z = &s->zones[s->zone_count++];
  /* Clearing also sets start_frame to 0, which is why it is not assigned below. */
  memset(z, 0, sizeof *z);
  z->mode = 1;
  z->value = value;
  /* The new zone was appended at the end, and sorting brings it forward so that the array is in
     order again for the caller. */
  settings_sort_zones(s);
}
