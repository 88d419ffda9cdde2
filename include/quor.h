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

/* ---- decoder post-processing requests (dec_frame.decode_flags) ----------- */
/* The same definitions as in the decoder section; identical redefinitions are harmless. */
#define QUOR_DEC_DEBLOCK_LUMA 0x00000004
#define QUOR_DEC_DEBLOCK_CHROMA 0x00000008
#define QUOR_DEC_FILM_GRAIN 0x00000010
#define QUOR_DEC_DERING_CHROMA 0x00000020 /* only together with QUOR_DEC_DEBLOCK_CHROMA */
#define QUOR_DEC_DERING_LUMA 0x00000040   /* only together with QUOR_DEC_DEBLOCK_LUMA */

#ifdef __cplusplus
}
#endif
#endif /* QUOR_H */
