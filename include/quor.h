/* quor: MPEG-4 Part 2 (Simple and Advanced Simple profile) video codec.
 *
 * Every entry point has the shape  int quor_xxx(void *handle, int op, void *param1, void *param2)
 * and returns zero or a positive value on success, a negative QUOR_E_* code on failure.
 * Every record that crosses the interface starts with a version word; set it to QUOR_VERSION.
 * Records belong to the caller and are only read or written during the call. */
#ifndef QUOR_H
#define QUOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  define QUOR_API __declspec(dllexport)
#elif defined(__GNUC__)
#  define QUOR_API __attribute__((visibility("default")))
#else
#  define QUOR_API
#endif

/* ---- versions ---------------------------------------------------------- */
#define QUOR_MAKE_VERSION(a, b, c) ((((a) & 0xff) << 16) | (((b) & 0xff) << 8) | ((c) & 0xff))
#define QUOR_VERSION_MAJOR(v) (((v) >> 16) & 0xff)
#define QUOR_VERSION_MINOR(v) (((v) >> 8) & 0xff)
#define QUOR_VERSION_PATCH(v) ((v) & 0xff)
#define QUOR_VERSION QUOR_MAKE_VERSION(1, 3, 2)
#define QUOR_BUILD "quor-1.3.2"

/* ---- error codes ------------------------------------------------------- */
#define QUOR_E_FAILED (-1)        /* unknown operation, invalid argument */
#define QUOR_E_NO_MEMORY (-2)     /* an allocation failed; nothing is left allocated */
#define QUOR_E_BAD_FORMAT (-3)    /* colour space not accepted by the operation */
#define QUOR_E_BAD_VERSION (-4)   /* major number of a record's version word is not 1 */
#define QUOR_E_END_OF_STREAM (-5) /* flushing encoder has no frame left */

/* ---- processor flags --------------------------------------------------- */
#define QUOR_PROC_MMX 0x00000001u
#define QUOR_PROC_MMXEXT 0x00000002u
#define QUOR_PROC_SSE 0x00000004u
#define QUOR_PROC_SSE2 0x00000008u
#define QUOR_PROC_3DNOW 0x00000010u
#define QUOR_PROC_3DNOWEXT 0x00000020u
#define QUOR_PROC_TSC 0x00000040u
#define QUOR_PROC_ASM 0x00000080u   /* processor-specific kernels may be used */
#define QUOR_PROC_SSE3 0x00000100u
#define QUOR_PROC_SSE41 0x00000200u
#define QUOR_PROC_SSSE3 0x00000400u /* supplemental SSE3 */
#define QUOR_PROC_AVX2 0x00000800u  /* AVX2, reported only when the OS saves the YMM state */
#define QUOR_PROC_FORCE 0x80000000u /* init only: take the word as it is */

/* ---- colour spaces ----------------------------------------------------- */
#define QUOR_CSP_PLANAR 0x00000001 /* 4:2:0, three planes: Y, Cb, Cr (Cb and Cr share stride[1]) */
#define QUOR_CSP_I420 0x00000002   /* 4:2:0 in one buffer: Y, Cb, Cr */
#define QUOR_CSP_YV12 0x00000004   /* 4:2:0 in one buffer: Y, Cr, Cb */
#define QUOR_CSP_YUY2 0x00000008   /* packed 4:2:2  Y0 Cb Y1 Cr */
#define QUOR_CSP_UYVY 0x00000010   /* packed 4:2:2  Cb Y0 Cr Y1 */
#define QUOR_CSP_YVYU 0x00000020   /* packed 4:2:2  Y0 Cr Y1 Cb */
#define QUOR_CSP_BGRA 0x00000040
#define QUOR_CSP_ABGR 0x00000080
#define QUOR_CSP_RGBA 0x00000100
#define QUOR_CSP_BGR 0x00000200
#define QUOR_CSP_RGB555 0x00000400
#define QUOR_CSP_RGB565 0x00000800
#define QUOR_CSP_SLICE 0x00001000    /* decoder: slice-by-slice delivery */
#define QUOR_CSP_INTERNAL 0x00002000 /* the library's own picture / three separate planes */
#define QUOR_CSP_NULL 0x00004000     /* no picture */
#define QUOR_CSP_ARGB 0x00008000
#define QUOR_CSP_RGB 0x00010000
#define QUOR_CSP_VFLIP 0x80000000u /* picture stored bottom-up */

/* Public picture description. Packed layouts use plane[0] and stride[0] only. */
typedef struct {
  int32_t csp;
  void *plane[4];
  int32_t stride[4];
} picture_planes;

/* ---- global services --------------------------------------------------- */
#define QUOR_GLOBAL_INIT 0
#define QUOR_GLOBAL_INFO 1
#define QUOR_GLOBAL_CONVERT 2

typedef struct {
  int32_t version;
  int32_t cpu_flags; /* 0: detect; QUOR_PROC_FORCE | bits: use exactly these bits */
  int32_t debug;     /* accepted and not read */
} global_init_params;

typedef struct {
  int32_t version;
  int32_t actual_version; /* out: QUOR_VERSION of the library */
  const char *build;      /* out: static text, owned by the library */
  int32_t cpu_flags;      /* out: freshly detected processor flags */
  int32_t thread_count;   /* out: processors reported by the operating system */
} global_info;

typedef struct {
  int32_t version;
  picture_planes input;  /* QUOR_CSP_YV12 (one buffer, luma rows stride[0] apart) or QUOR_CSP_INTERNAL */
  picture_planes output; /* its csp selects the output layout */
  int32_t width;
  int32_t height;      /* width and height: positive and even (4:2:0 source) */
  int32_t interlacing; /* non-zero: chroma of each field converted separately */
} global_convert_params;

/* ---- decoder ----------------------------------------------------------- */
/* Frame types: the coding type of a picture plus one; the encoder's frame record uses 1..4. */
#define QUOR_TYPE_VOL (-1)  /* decoder statistics: a VOL header was read */
#define QUOR_TYPE_NOTHING 0 /* decoder statistics: nothing was delivered */
#define QUOR_TYPE_AUTO 0    /* encoder frame record: let the encoder decide */
#define QUOR_TYPE_IVOP 1
#define QUOR_TYPE_PVOP 2
#define QUOR_TYPE_BVOP 3
#define QUOR_TYPE_SVOP 4
#define QUOR_TYPE_NVOP 5 /* a not-coded picture (repeat of the last reference) */

/* Decoding flags (dec_frame.decode_flags). */
#define QUOR_DEC_LOW_DELAY 0x00000001      /* deliver each reference at once; low_delay when the VOL is silent */
#define QUOR_DEC_DISCONTINUITY 0x00000002  /* forget earlier pictures */
#define QUOR_DEC_DEBLOCK_LUMA 0x00000004
#define QUOR_DEC_DEBLOCK_CHROMA 0x00000008
#define QUOR_DEC_FILM_GRAIN 0x00000010
#define QUOR_DEC_DERING_CHROMA 0x00000020 /* only together with QUOR_DEC_DEBLOCK_CHROMA */
#define QUOR_DEC_DERING_LUMA 0x00000040   /* only together with QUOR_DEC_DEBLOCK_LUMA */

/* "QUOR" as a little-endian 32-bit value: streams of this library. */
#define QUOR_FOURCC_QUOR 0x524F5551

/* Decoder creation (quor_decore QUOR_OP_CREATE, param1). */
typedef struct {
  int32_t version;
  int32_t width;        /* picture size when known in advance, else 0 (taken from the stream) */
  int32_t height;
  void *handle;         /* out: the new instance */
  int32_t fourcc;       /* the container's FourCC; QUOR_FOURCC_QUOR marks this library's streams */
  int32_t thread_count; /* offered to post-processing; negative is taken as 0 */
} dec_create_params;

/* One decode call (quor_decore QUOR_OP_DECODE, param1). */
typedef struct {
  int32_t version;      /* a record of minor version 0 has no brightness field */
  int32_t decode_flags; /* QUOR_DEC_* */
  const void *bitstream;
  int32_t length;       /* input bytes; negative: flush the held picture */
  picture_planes output;
  int32_t brightness;   /* added to luma on output; read from minor version 1 on */
} dec_frame;

/* Optional statistics of one decode call (param2). */
typedef struct {
  int32_t version;
  int32_t type; /* QUOR_TYPE_VOL, QUOR_TYPE_NOTHING, or QUOR_TYPE_IVOP..QUOR_TYPE_NVOP */
  union {
    struct { /* type QUOR_TYPE_VOL */
      int32_t decode_flags; /* 0 */
      int32_t width;
      int32_t height;
      int32_t aspect_ratio; /* aspect_ratio_info of the VOL header */
      int32_t par_width;
      int32_t par_height;
    } vol;
    struct { /* a delivered picture */
      int32_t decode_flags;       /* untouched */
      int32_t time_base;          /* seconds of the time base, low 32 bits */
      int32_t time_increment;     /* 0 */
      int32_t *quant_store;       /* one quantizer per macroblock, owned by the decoder until the next call */
      int32_t quant_store_stride; /* macroblocks per row */
    } vop;
    int32_t data[8];
  } data;
} dec_stats;

/* ---- instance operations ----------------------------------------------- */
#define QUOR_OP_CREATE 0
#define QUOR_OP_DESTROY 1
#define QUOR_OP_ENCODE 2
#define QUOR_OP_DECODE 2

/* Process-wide services. Call QUOR_GLOBAL_INIT before creating instances; a create without
 * it runs the default initialisation once. handle and param2 are ignored. */
QUOR_API int quor_global(void *handle, int op, void *param1, void *param2);
/* Encoder: create (param1 = creation record), destroy (handle), encode (handle, frame, stats). */
QUOR_API int quor_encore(void *handle, int op, void *param1, void *param2);
/* Decoder: create (param1 = creation record), destroy (handle), decode (handle, frame, stats). */
QUOR_API int quor_decore(void *handle, int op, void *param1, void *param2);

#ifdef __cplusplus
}
#endif
#endif /* QUOR_H */
