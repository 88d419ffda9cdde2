/* quor: MPEG-4 Part 2 (Simple and Advanced Simple profile) video codec.
 *
 * Every entry point has the shape  int quor_xxx(void *handle, int op, void *param1, void *param2)
 * and returns zero or a positive value on success, a negative QUOR_E_* code on failure.
 * Every record that crosses the interface starts with a version word; set it to QUOR_VERSION.
 * Records, pictures and output buffers belong to the caller and are only read or written during
 * the call. Instance handles belong to the library from create to destroy. A null record gives
 * QUOR_E_FAILED. */
#ifndef QUOR_H
#define QUOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library exports its entry points; its callers import them from the DLL, or define
   QUOR_STATIC (the static library's CMake target does) when they link the static library. */
#if defined(_WIN32)
#  if defined(QUOR_BUILDING)
#    define QUOR_API __declspec(dllexport)
#  elif defined(QUOR_STATIC)
#    define QUOR_API
#  else
#    define QUOR_API __declspec(dllimport)
#  endif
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
#define QUOR_E_SIZE_CHANGED (-6)  /* decoder: the picture size changed and the caller was not told */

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
/* 64-bit Arm (from the kernel's hardware capabilities; the x86 bits stay clear there) */
#define QUOR_PROC_NEON 0x00001000u    /* Advanced SIMD: part of every aarch64 processor */
#define QUOR_PROC_DOTPROD 0x00002000u /* 8-bit dot-product instructions */
#define QUOR_PROC_SVE 0x00004000u     /* scalable vectors (reported; no kernel uses them yet) */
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
#define QUOR_GLOBAL_LEVELS 3 /* param1 global_levels: the profile and level table */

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

/* One level of the Simple or Advanced Simple profile: what a decoder of that level accepts. */
typedef struct {
  const char *name;             /* "sp@l0" ... "sp@l6", "asp@l0" ... "asp@l5" */
  int32_t indication;           /* profile_and_level_indication */
  int32_t advanced;             /* 1: Advanced Simple tools (object type 17); 0: Simple (type 1) */
  int32_t width, height;        /* the level's typical picture, for messages */
  int32_t max_macroblocks;      /* per picture */
  int32_t max_macroblock_rate;  /* macroblocks per second */
  int32_t vbv_size;             /* VBV buffer in bits */
  int32_t bitrate;              /* most bits per second (the VBV fill rate) */
  int32_t packet_bits;          /* longest video packet in bits */
} quor_level;

/* QUOR_GLOBAL_LEVELS: the table, Simple levels first, each profile from its lowest level up. */
typedef struct {
  int32_t version;
  int32_t count;            /* out */
  const quor_level *levels; /* out: static, owned by the library */
} global_levels;

typedef struct {
  int32_t version;
  picture_planes input;  /* QUOR_CSP_YV12 (one buffer, luma rows stride[0] apart) or QUOR_CSP_INTERNAL */
  picture_planes output; /* its csp selects the output layout; the caller's planes must hold the picture */
  int32_t width;
  int32_t height;      /* width and height: positive and even (4:2:0 source) */
  int32_t interlacing; /* non-zero: chroma of each field converted separately */
} global_convert_params;

/* ---- decoder ----------------------------------------------------------- */
/* Frame types of the decoder's statistics and of the encoder's frame and statistics records:
   the coding type of a picture plus one; the encoder's records use 1..4. */
/* A layer refused (QUOR_E_FAILED, statistics of type QUOR_TYPE_VOL) because it is interlaced and
 * data-partitioned, which the decoder does not read. */
#define QUOR_LAYER_PARTITIONED_INTERLACED 0x1
#define QUOR_TYPE_VOL (-1)  /* decoder statistics: a VOL header was read */
#define QUOR_TYPE_NOTHING 0 /* decoder statistics: nothing was delivered */
#define QUOR_TYPE_AUTO 0    /* encoder frame record: let plug-ins and the encoder decide */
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
#define QUOR_DEC_MORE_STATS 0x00000080    /* the statistics record has the fields after its union */

/* "QUOR" as a little-endian 32-bit value: streams of this library. */
#define QUOR_FOURCC_QUOR 0x524F5551

/* Largest picture the decoder accepts, at creation and in stream headers: at most
 * QUOR_DEC_MAX_SIZE x QUOR_DEC_MAX_SIZE samples in all (the largest the encoder writes), no side
 * above 8191 (the most a header holds). Larger ones fail with QUOR_E_FAILED. */
#define QUOR_DEC_MAX_SIZE 8190

/* Decoder creation (quor_decore QUOR_OP_CREATE, param1). */
typedef struct {
  int32_t version;
  int32_t width;        /* picture size when known in advance, else 0 (taken from the stream);
                           beyond QUOR_DEC_MAX_SIZE (see there): QUOR_E_FAILED */
  int32_t height;
  void *handle;         /* out: the new instance; null after QUOR_E_NO_MEMORY */
  int32_t fourcc;       /* the container's FourCC; QUOR_FOURCC_QUOR marks this library's streams */
  int32_t thread_count; /* offered to post-processing; negative is taken as 0 */
  int32_t idct;         /* QUOR_IDCT_*: the inverse DCT; 0 (QUOR_IDCT_AUTO) decides per stream.
                           Read only when the version word carries QUOR_DEC_CREATE_IDCT_FLAG, so
                           that a record of an earlier header, which ends above, is never read
                           past its end; without the flag the decoder decides per stream. */
} dec_create_params;

/* In dec_create_params.version (version = QUOR_VERSION | QUOR_DEC_CREATE_IDCT_FLAG): the record
 * has the idct field. */
#define QUOR_DEC_CREATE_IDCT_FLAG 0x80

/* Inverse DCT of a decoder (dec_create_params.idct). Pictures match the encoder's only with the
 * transform it reconstructed with. QUOR_IDCT_AUTO: a stream of this library (its "QuoR" user
 * data, or QUOR_FOURCC_QUOR) gets the accurate transform when its user data says the encoder
 * used it and the exact integer transform of the standard's reference design otherwise (what
 * this library's encoders before the accurate transform wrote); streams of other encoders get
 * the accurate transform, which stays within rounding of the ideal one, as other decoders' do.
 * QUOR_IDCT_SPEC and QUOR_IDCT_ACCURATE force one for every stream; other values act as AUTO. */
#define QUOR_IDCT_AUTO 0
#define QUOR_IDCT_SPEC 1
#define QUOR_IDCT_ACCURATE 2

/* One decode call (quor_decore QUOR_OP_DECODE, param1). */
typedef struct {
  int32_t version;      /* a record of minor version 0 has no brightness field */
  int32_t decode_flags; /* QUOR_DEC_* */
  const void *bitstream;
  int32_t length;       /* input bytes; negative: flush the held picture */
  picture_planes output; /* caller's planes, large enough for the stream's picture size; with
                            QUOR_CSP_INTERNAL the decoder's planes, valid until the next call */
  int32_t brightness;   /* added to luma on output; read from minor version 1 on */
} dec_frame;

/* Optional statistics of one decode call (param2). */
typedef struct {
  int32_t version;
  int32_t type; /* QUOR_TYPE_VOL, QUOR_TYPE_NOTHING, or QUOR_TYPE_IVOP..QUOR_TYPE_NVOP */
  union {
    struct { /* type QUOR_TYPE_VOL */
      int32_t decode_flags; /* 0, or QUOR_LAYER_PARTITIONED_INTERLACED with a refused layer */
      int32_t width;
      int32_t height;
      int32_t aspect_ratio; /* aspect_ratio_info of the VOL header */
      int32_t par_width;
      int32_t par_height;
      int32_t time_resolution; /* ticks per second of the stream's time base */
      int32_t frame_ticks;     /* ticks of every picture when the rate is fixed, else 0 */
    } vol;
    struct { /* a delivered picture */
      int32_t decode_flags;       /* untouched */
      int32_t time_base;          /* seconds of the time base, low 32 bits */
      int32_t time_increment;     /* 0 */
      int32_t *quant_store;       /* one quantizer per macroblock, owned by the decoder until the next call */
      int32_t quant_store_stride; /* macroblocks per row */
      int32_t concealed;          /* macroblocks of the picture whose data was damaged or lost (guessed) */
    } vop;
    int32_t data[8];
  } data;
  /* Written only when the call's decode_flags carry QUOR_DEC_MORE_STATS (records of earlier
   * headers end at the union); all 0 where they do not apply. */
  int32_t placeholders;   /* N-VOP placeholders of a packed stream this call read: VOPs that bring
                             no picture of their own */
  int32_t time_seconds;   /* a delivered picture: its VOP time, whole seconds of the time base */
  int32_t time_ticks;     /* ... and the ticks after them (0 ... time_resolution - 1) */
  int32_t video_signal_type; /* a VOL: 1 when the visual object header carries the five below */
  int32_t video_format;   /* as in encoder_create_params */
  int32_t video_range;
  int32_t colour_primaries; /* 0: no colour description in the header */
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
} dec_stats;

/* ---- instance operations ----------------------------------------------- */
#define QUOR_OP_CREATE 0
#define QUOR_OP_DESTROY 1
#define QUOR_OP_ENCODE 2
#define QUOR_OP_DECODE 2

/* ---- encoder ----------------------------------------------------------- */
/* Frame types of the encoder's frame and statistics records: QUOR_TYPE_AUTO ... QUOR_TYPE_SVOP
   (decoder section). */

/* Creation flags (encoder_create_params.global_flags). */
#define QUOR_GLOBAL_PACKED 0x00000001         /* packed B-frames; implies QUOR_GLOBAL_DIVX_USERDATA */
#define QUOR_GLOBAL_CLOSED_GOP 0x00000002     /* no B-frame pending across an intra frame */
#define QUOR_GLOBAL_EXTRA_STATS 0x00000004    /* keep the input pictures for per-frame error figures */
#define QUOR_GLOBAL_DIVX_USERDATA 0x00000020  /* compatibility user data in the sequence header */
#define QUOR_GLOBAL_VIDEO_SIGNAL 0x00000040   /* write video_signal_type from the record's last fields */
/* Read and write the creation record's level fields (after the colour fields; implies nothing
 * about QUOR_GLOBAL_VIDEO_SIGNAL). Without it the level is derived from size, rate and tools. */
#define QUOR_GLOBAL_LEVEL_FIELDS 0x00010000
/* Reconstruct with the exact integer inverse DCT of the standard's reference design instead of
 * the accurate one (the default, marked in the stream's user data so that this library's decoder
 * follows). Without the mark other decoders' pictures drift from the encoder's over long runs of
 * P-frames at low quantizers; streams made with it carry no mark and decode exactly in quor
 * decoders before the accurate transform too. */
#define QUOR_GLOBAL_SPEC_IDCT 0x00000080
/* Drift refresh: P-frames at quantizers up to 3 (up to 4 with quarter-sample vectors) code a
 * rotating set of their macroblocks intra, each position once in 60 P-frames (20 with quarter
 * samples), which bounds how far other decoders' pictures drift from ours over long runs of
 * P-frames (see docs/library.md). It costs a few percent of bytes there, more with quarter samples, and
 * makes the bytes of a frame step at those quantizers, which rate control does not foresee. */
#define QUOR_GLOBAL_DRIFT_REFRESH 0x00000100
/* Error resilience. Data partitioning: every video packet of an I-, P- or S-frame carries first
 * the macroblock headers with the DC levels (I) or the vectors (P, S), a marker, then the rest
 * of the headers, then the texture, so that a decoder that loses the texture keeps the motion.
 * B-frames are written unpartitioned, as the syntax has them. Not with interlacing: a sequence
 * header of an interlaced stream is written without partitioning. Global motion
 * (QUOR_VOL_GMC) is left out of partitioned streams (S-frames are coded as P). Reversible codes (implies
 * data partitioning): texture codes that can also be read backward from the packet's end, so
 * that a decoder recovers the macroblocks after a damaged spot. */
#define QUOR_GLOBAL_DATA_PARTITIONED 0x00000400
#define QUOR_GLOBAL_REVERSIBLE_VLC 0x00000800
/* Read the record's packet_bits (records of earlier headers end above it). */
#define QUOR_GLOBAL_PACKET_BITS 0x00020000
/* Read the record's first_stamp (records of earlier headers end above it). */
#define QUOR_GLOBAL_FIRST_STAMP 0x00040000

/* Stream tools (encoder_frame_params.vol_flags), latched at every intra frame. */
#define QUOR_VOL_MPEG_QUANT 0x00000001     /* MPEG quantization; matrices loaded at intra frames */
#define QUOR_VOL_EXTRA_STATS 0x00000002    /* squared errors per plane; needs QUOR_GLOBAL_EXTRA_STATS */
#define QUOR_VOL_QUARTER_SAMPLE 0x00000004
#define QUOR_VOL_GMC 0x00000008
#define QUOR_VOL_INTERLACED 0x00000020

/* Frame tools (encoder_frame_params.vop_flags). */
#define QUOR_VOP_DEBUG 0x00000001 /* frame number, time stamp, frames since the key frame and type drawn into the picture */
#define QUOR_VOP_HALF_SAMPLE 0x00000002
#define QUOR_VOP_FOUR_VECTORS 0x00000004
#define QUOR_VOP_TRELLIS 0x00000008
#define QUOR_VOP_CHROMA_OPT 0x00000010
#define QUOR_VOP_STATIC_BIAS 0x00000020
#define QUOR_VOP_LUMA_ONLY 0x00000040
#define QUOR_VOP_ACPRED_BITS 0x00000080
#define QUOR_VOP_RD_MODES 0x00000100
#define QUOR_VOP_TOP_FIELD_FIRST 0x00000200
#define QUOR_VOP_ALT_SCAN 0x00000400
#define QUOR_VOP_RD_FAST 0x00001000
#define QUOR_VOP_BFRAME_RD 0x00002000
#define QUOR_VOP_HVS_METRIC 0x00004000

/* Motion search (encoder_frame_params.motion_flags). */
#define QUOR_ME_ADVDIAMOND16 0x00000001
#define QUOR_ME_ADVDIAMOND8 0x00000002
#define QUOR_ME_SQUARE16 0x00000004
#define QUOR_ME_SQUARE8 0x00000008
#define QUOR_ME_HALFREFINE16 0x00000010
#define QUOR_ME_HALFREFINE8 0x00000040
#define QUOR_ME_QUARTERREFINE16 0x00000080
#define QUOR_ME_QUARTERREFINE8 0x00000100
#define QUOR_ME_GME_REFINE 0x00000200
#define QUOR_ME_EXTRASTARTS16 0x00000400
#define QUOR_ME_SEARCH8 0x00000800
#define QUOR_ME_CHROMA_P 0x00001000
#define QUOR_ME_CHROMA_B 0x00002000
#define QUOR_ME_HALFREFINE16_RD 0x00004000
#define QUOR_ME_HALFREFINE8_RD 0x00008000
#define QUOR_ME_QUARTERREFINE16_RD 0x00010000
#define QUOR_ME_QUARTERREFINE8_RD 0x00020000
#define QUOR_ME_SEARCH_RD 0x00040000
#define QUOR_ME_PREDICTOR_RD 0x00080000
#define QUOR_ME_STATIC_DETECT 0x01000000
#define QUOR_ME_FASTREFINE16 0x02000000
#define QUOR_ME_B_LATE_DIRECT 0x04000000
#define QUOR_ME_B_STRICT_INTERPOLATE 0x08000000
#define QUOR_ME_B_STRICT_REFINE 0x10000000
#define QUOR_ME_FASTREFINE8 0x20000000
#define QUOR_ME_B_EARLY_DIRECT 0x40000000 /* B-frames: direct mode without further search where it is already close */

/* encoder_frame_params.out_flags */
#define QUOR_OUT_KEYFRAME 0x00000002 /* an intra frame was coded in this call */

/* Largest picture side: the stream headers carry sizes in 13 bits. */
#define QUOR_ENC_MAX_SIZE 8191
/* Most zones an encoder accepts. */
#define QUOR_ENC_MAX_ZONES 1024
/* Most consecutive B-frames (encoder_create_params.max_bframes). */
#define QUOR_ENC_MAX_BFRAMES 255

/* Output buffer a caller must provide for one encode call when it leaves
 * encoder_frame_params.length at 0 (the encoder then trusts the buffer to be this large):
 * headers plus the largest possible macroblocks, all coded with fixed-length escapes.
 * With length > 0 the encoder never writes past length bytes; a frame that does not fit
 * fails the call with QUOR_E_FAILED, nothing of it is returned, and the next frame left to
 * the encoder's choice is coded intra so that the stream stays decodable. With
 * QUOR_GLOBAL_PACKED one call can return a reference frame and a B-frame: twice this size. */
#define QUOR_ENC_MAX_FRAME_BYTES(width, height) \
  (4096 + 1536 * (((width) + 15) / 16) * (((height) + 15) / 16) + 64 * (((height) + 15) / 16))

/* Rate-control zone, sorted by frame; a zone lasts until the next one starts. */
typedef struct {
  int32_t frame;     /* first frame number of the zone */
  int32_t mode;      /* 1: fixed quantizer, 2: weight */
  int32_t increment; /* value = increment / base */
  int32_t base;
} zone_entry;

/* Plug-in entry point: same shape as the library's entry points. */
typedef int (*quor_plugin_func)(void *handle, int op, void *param1, void *param2);

typedef struct {
  quor_plugin_func func;
  void *param; /* the plug-in's own parameter record, handed to its create call */
} plugin_entry;

/* Encoder creation (quor_encore QUOR_OP_CREATE, param1).
 * Refused with QUOR_E_FAILED: width or height odd, <= 0 or > QUOR_ENC_MAX_SIZE; time_resolution
 * <= 0 with a fixed time_increment; zone_count > QUOR_ENC_MAX_ZONES, or > 0 with a null zone_list;
 * plugin_count > 0 with a null plugin_list or a null func in it; max_bframes >
 * QUOR_ENC_MAX_BFRAMES. A version other than 1.x gives QUOR_E_BAD_VERSION. */
typedef struct {
  int32_t version;
  int32_t profile;        /* profile and level indication; 0 chooses it from the tools */
  int32_t width;          /* even, 2 ... QUOR_ENC_MAX_SIZE */
  int32_t height;
  int32_t zone_count;     /* <= 0: none */
  zone_entry *zone_list;  /* copied */
  int32_t plugin_count;   /* <= 0: none */
  plugin_entry *plugin_list; /* read during creation only */
  int32_t thread_count;   /* threads to code on (at most 64; the caller's thread is one of
                           * them); <= 1: all on the caller's thread. With slice_count S > 1,
                           * min(thread_count, S) slice jobs side by side; with one slice the
                           * macroblock rows of each frame as a wavefront (motion search, mode
                           * decisions and rebuild; B-frame rows coded side by side), on at most
                           * one thread per two macroblock columns and per row. Reads after
                           * create the threads used: 0 after a fall-back to one job, 1 when the
                           * worker threads could not start (all then runs on the caller's
                           * thread). The output is the same for any thread count; plug-ins are
                           * called on the caller's thread only. */
  int32_t max_bframes;    /* most consecutive B-frames; < 0 is 0 (none) */
  int32_t global_flags;   /* QUOR_GLOBAL_* */
  int32_t time_increment; /* ticks per frame; <= 0: variable timing (each frame gives its own) */
  int32_t time_resolution; /* ticks per second; > 0, used only with a fixed time_increment (else 25) */
  int32_t max_key_interval; /* <= 0: 10 seconds, or 250 frames with variable timing; at least 1 */
  int32_t frame_drop_ratio; /* percent; < 0 is 0 */
  int32_t bquant_ratio;   /* percent; < 0 is 0; 0 gives B-frames the quantizer of their reference */
  int32_t bquant_offset;  /* hundredths */
  int32_t quant_floor[3]; /* I, P, B; <= 0 is 2 */
  int32_t quant_ceiling[3]; /* I, P, B; <= 0 is 31 */
  void *handle;           /* out: the new instance; null after QUOR_E_NO_MEMORY, untouched when refused */
  int32_t first_frame_number;
  int32_t slice_count;    /* video packets per frame, clamped to 1 ... macroblock rows */
  /* The colour signal of the samples, written as the visual object's video_signal_type. Read only
   * with QUOR_GLOBAL_VIDEO_SIGNAL in global_flags (records of earlier headers end above); then
   * refused with QUOR_E_FAILED: video_format outside 0...7, video_range outside 0...1, and a
   * colour code outside 1...255 when colour_primaries is not 0. */
  int32_t video_format;   /* 0 component, 1 PAL, 2 NTSC, 3 SECAM, 4 MAC, 5 unspecified */
  int32_t video_range;    /* 1 full range (0...255), 0 limited (16...235 luma) */
  int32_t colour_primaries; /* ISO/IEC 23091-2 codes (1 BT.709, 5 BT.601 625, 6 BT.601 525, ...);
                               0: no colour description (the next two are not written either) */
  int32_t transfer_characteristics;
  int32_t matrix_coefficients;
  /* Level fields, read and written only with QUOR_GLOBAL_LEVEL_FIELDS. With profile 0 the encoder
   * writes the lowest level of the profile its tools need (Simple, or Advanced Simple with
   * B-frames, quarter-sample, global motion, interlace or MPEG quantization) whose picture size,
   * macroblocks per second (fixed timing only), bit rate and VBV buffer the stream keeps to;
   * when none fits, the profile's highest level, and level_exceeded says so. level and
   * level_exceeded follow level_vol_flags; each VOL's level follows the tools it is written with. */
  int32_t level_bitrate;  /* bits per second the stream stays within; <= 0: not known */
  int32_t level_vbv_size; /* VBV buffer in bits the stream is coded for; <= 0: not known */
  int32_t level_vol_flags; /* QUOR_VOL_* the frames will ask for */
  int32_t level;          /* out: the profile_and_level_indication written (profile 0), else profile */
  int32_t level_exceeded; /* out: 1 when no level of the profile holds the stream, else 0 */
  /* Read only with QUOR_GLOBAL_PACKET_BITS: in I-, P- and S-frames a new video packet starts at
   * the first macroblock after the packet has reached this many bits (besides the starts of the
   * slice_count slices); <= 0: packets by slices only. Not in interlaced frames, and B-frames
   * keep packets by slices. */
  int32_t packet_bits;
  /* Read only with QUOR_GLOBAL_FIRST_STAMP: the time of the first frame in ticks (< 0 is 0), so
   * that a stream coded from the middle of a sequence keeps the sequence's time line. The first
   * frame's header counts its seconds from the whole second it lies in: a group header with
   * that second as its time code can stand before it when streams are joined. */
  int64_t first_stamp;
} encoder_create_params;

/* One encode call (quor_encore QUOR_OP_ENCODE, param1). Returns the bytes written (0 while the
 * encoder holds pictures back), QUOR_E_END_OF_STREAM when a flush call finds nothing left. */
typedef struct {
  int32_t version;
  int32_t vol_flags;           /* QUOR_VOL_*, taken at intra frames */
  const uint8_t *quant_intra_matrix; /* null or 64 bytes, used with QUOR_VOL_MPEG_QUANT */
  const uint8_t *quant_inter_matrix;
  int32_t aspect_ratio_info;   /* 1..5, or 15 with par_width:par_height; other values give 1 */
  int32_t par_width;
  int32_t par_height;
  int32_t time_increment;      /* ticks since the previous frame, with variable timing only */
  int32_t vop_flags;           /* QUOR_VOP_* */
  int32_t motion_flags;        /* QUOR_ME_* */
  picture_planes input;        /* width x height samples at the given strides, copied during the
                                  call; csp QUOR_CSP_NULL: flush one frame */
  int32_t type;                /* QUOR_TYPE_AUTO ... QUOR_TYPE_SVOP, other values are refused; S is
                                  coded as P for now (no global motion search); B is coded as P
                                  when the B-frame store is full or the frame's references would
                                  not enclose it in time (a zero time increment) */
  int32_t quant;               /* 0: rate control decides (2 without a plug-in), else 1..31 */
  int32_t bframe_threshold;    /* bias of the B-frame decision */
  void *bitstream;             /* output buffer */
  int32_t length;              /* its size; 0: QUOR_ENC_MAX_FRAME_BYTES is assumed (twice that with
                                  QUOR_GLOBAL_PACKED) */
  int32_t out_flags;           /* out: QUOR_OUT_* */
} encoder_frame_params;

/* Statistics of the frame reported in an encode call (quor_encore QUOR_OP_ENCODE, param2 or
 * null). Left untouched when the call reports no frame, so clear it before each call. */
typedef struct {
  int32_t version;
  int32_t type;          /* QUOR_TYPE_IVOP ... QUOR_TYPE_SVOP */
  int32_t quant;
  int32_t vol_flags;
  int32_t vop_flags;
  int32_t length;        /* bytes of the frame */
  int32_t header_length; /* bytes outside the texture data */
  int32_t intra_mbs;
  int32_t inter_mbs;
  int32_t skipped_mbs;
  int32_t sse_y;         /* squared errors with QUOR_VOL_EXTRA_STATS or a plug-in asking, else 0 */
  int32_t sse_u;
  int32_t sse_v;
} encoder_frame_stats;

/* ---- encoder plug-ins -------------------------------------------------- */
#define QUOR_PLUGIN_CREATE 1  /* param1 plugin_create_params, param2 address of the new handle */
#define QUOR_PLUGIN_DESTROY 2 /* param1 plugin_destroy_params, or null when creation is undone */
#define QUOR_PLUGIN_INFO 4    /* param1 plugin_info */
#define QUOR_PLUGIN_BEFORE 8  /* param1 PluginData, before the frame type is decided */
#define QUOR_PLUGIN_FRAME 16  /* param1 PluginData, before motion search and coding */
#define QUOR_PLUGIN_AFTER 32  /* param1 PluginData, once per coded frame, in display order */

/* plugin_info.flags */
#define QUOR_PLUGIN_WANTS_SOURCE 0x1
#define QUOR_PLUGIN_WANTS_SSE 0x2 /* implies QUOR_PLUGIN_WANTS_SOURCE */
#define QUOR_PLUGIN_WANTS_QUANT_CHANGES 0x4
#define QUOR_PLUGIN_WANTS_LAMBDA 0x8

typedef struct {
  int32_t version;
  int32_t flags; /* out: QUOR_PLUGIN_WANTS_* */
} plugin_info;

typedef struct {
  int32_t version;
  int32_t zone_count;
  zone_entry *zone_list; /* the encoder's copy, valid for the encoder's life */
  int32_t width;
  int32_t height;
  int32_t mb_width;
  int32_t mb_height;
  int32_t time_increment;
  int32_t time_resolution;
  void *param; /* plugin_entry.param */
} plugin_create_params;

typedef struct {
  int32_t version;
  int32_t num_frames; /* first_frame_number plus the frames taken from the queue */
} plugin_destroy_params;

/* Per-frame record of the before, frame and after calls; valid during the call only. */
typedef struct {
  int32_t version;
  zone_entry *zone; /* zone in force, or null */
  int32_t width;
  int32_t height;
  int32_t mb_width;
  int32_t mb_height;
  int32_t time_increment;
  int32_t time_resolution;
  int32_t quant_floor[3];
  int32_t quant_ceiling[3];
  picture_planes reference; /* csp QUOR_CSP_PLANAR, planes of the encoder's reference */
  picture_planes current;   /* the frame's picture (reconstructed in the after call) */
  picture_planes source;    /* after call with QUOR_PLUGIN_WANTS_SOURCE: the unaltered input */
  int32_t frame_number;
  int32_t type;  /* before: in/out request (0 auto); frame and after: QUOR_TYPE_* */
  int32_t quant; /* before: in/out; frame: in/out; after: the frame's */
  int32_t *quant_changes; /* with QUOR_PLUGIN_WANTS_QUANT_CHANGES, one per macroblock: frame call, the
                             change from the macroblock before (the frame's quantizer for the first),
                             limited to -2..2, the quantizer to 1..31 (a B-frame approaches the
                             planned quantizers by steps of 2 on the macroblocks coded with their
                             own vectors and a residual); after call, the change each macroblock's
                             header carries (0 where it could carry none) */
  int32_t quant_changes_stride;
  int32_t vop_flags;    /* before (in/out) and after */
  int32_t vol_flags;
  int32_t motion_flags;
  float *lambda;        /* frame call with QUOR_PLUGIN_WANTS_LAMBDA: six per macroblock */
  int32_t length;
  int32_t intra_mbs;
  int32_t inter_mbs;
  int32_t skipped_mbs;
  int32_t sse_y;
  int32_t sse_u;
  int32_t sse_v;
  int32_t bquant_ratio;
  int32_t bquant_offset;
  encoder_frame_stats stats; /* after: the statistics returned to the caller */
} PluginData;

/* ---- rate-control plug-ins --------------------------------------------- */
/* Listed in encoder_create_params.plugin_list with their parameter record as plugin_entry.param.
 * Each creates its own state at encoder creation (refusing, the encoder runs without it), then
 * chooses the quantizer of every frame whose frame record leaves quant at 0. */

/* One-pass constant bit rate. Refused under variable timing (time_increment <= 0). Quantizer
 * zones (mode 1) override it; a zone base of 0 is taken as 1. A size model per frame type prices
 * the B-frames at the encoder's B quantizer; the overflow is paid back over half the frames coded
 * so far (4 ... smoothing_buffer), so that short runs land; the first frame is planned from the
 * rate and the picture area. */
typedef struct {
  int32_t version;
  int32_t bitrate;               /* bits per second; <= 0: 900000 */
  int32_t reaction_delay_factor; /* frames of the frame-size average; <= 0: 16 */
  int32_t averaging_period;      /* frames of the quality average; <= 0: 100 */
  int32_t smoothing_buffer;      /* divisor of the byte overflow; <= 0: 100 */
} single_params;

/* One-pass constant bit rate within a video buffer: single_params followed by the buffer, read
 * when the version word carries QUOR_SINGLE_VBV_FLAG (version = QUOR_VERSION | QUOR_SINGLE_VBV_FLAG).
 * No frame is planned larger than the buffer holds, and the rate is steered toward a buffer kept
 * at least half full. The same record (as plugin_entry.param) with the flag clear is read as
 * single_params. */
#define QUOR_SINGLE_VBV_FLAG 0x80
typedef struct {
  single_params single;
  int32_t vbv_size;      /* buffer in bits; <= 0: no buffer */
  int32_t vbv_initial;   /* initial occupancy in bits; <= 0: three quarters of the size */
  int32_t vbv_max_rate;  /* fill rate in bits per second; <= 0: the bit rate */
  int32_t vbv_peak_rate; /* most bits in any second of frames; <= 0: no bound */
} single_vbv_params;

/* First of two passes: codes at quantizer 2 with a reduced tool set (quantizer zones excepted)
 * and writes one line per frame into the statistics file, which the second pass reads:
 *   "# QuoR 2pass stat file (core version 1.3.2)", "# Please do not modify this file", "",
 *   then per frame in display order "T QUANT INTRA_MBS INTER_MBS SKIPPED_MBS LENGTH HEADER_LENGTH"
 *   with T one of i p b s. Readers skip leading blanks, comment lines (# ; %), empty lines and
 *   lines with another letter, accept upper case, CRLF ends, lines of any length and an optional
 *   seventh number (the curve size of a first pass of another kind); a frame line with fewer or
 *   more numbers, or other text after them, makes the file refused. Create fails without a file name or when the
 *   file cannot be created; a write or close error makes the plug-in's destroy, and so the
 *   encoder's destroy, return QUOR_E_FAILED. */
typedef struct {
  int32_t version;
  const char *filename; /* zero-terminated path of the statistics file */
} twopass1_params;

/* Second of two passes: reads the first pass's statistics at creation and codes every frame
 * toward its share of the budget, following the first pass's frame types; what the frames miss is
 * spread over the rest of the run. Refused (create fails) when the file cannot be read, holds a
 * frame line that is not six or seven integers or does not describe a frame of the picture
 * (quantizer 1...31, macroblock counts, length 0...QUOR_ENC_MAX_FRAME_BYTES, header length within
 * the length), holds no frame line or lists no intra frame, when bitrate is 0, under variable timing
 * with a bit rate or a VBV, and when a weight zone (mode 2) has a weight <= 0. Zones outside the
 * statistics are clipped to its frames. */
typedef struct {
  int32_t version;                  /* minor version >= 1: the four vbv fields are read */
  int32_t bitrate;                  /* bits per second, or -k: a target size of k * 1024 bytes */
  const char *filename;             /* the first pass's statistics file */
  int32_t iframe_boost;             /* percent added to intra frames; <= 0: 0 */
  int32_t high_scene_degradation;   /* percent big frames are pulled toward their average; <= 0: 0 */
  int32_t low_scene_improvement;    /* percent small frames are pulled toward it; <= 0: 0 */
  int32_t overflow_strength;        /* percent of the overflow applied per frame; <= 0: 10 */
  int32_t max_overflow_improvement; /* percent a frame may grow by overflow; <= 0: 10 */
  int32_t max_overflow_degradation; /* percent a frame may shrink by overflow; <= 0: 10 */
  int32_t iframe_reduction;         /* stored, not used; <= 0: 20 */
  int32_t iframe_reduction_distance; /* stored, not used; <= 0: 1 */
  int32_t container_overhead;       /* bytes per frame the container adds, taken off the budget */
  int32_t vbv_size;                 /* VBV buffer in bits; > 0 bounds the curve by the buffer */
  int32_t vbv_initial;              /* initial VBV occupancy in bits */
  int32_t vbv_max_rate;             /* VBV fill rate in bits per second */
  int32_t vbv_peak_rate;            /* stored, not used */
} twopass2_params;

QUOR_API int quor_plugin_single(void *handle, int op, void *param1, void *param2);
QUOR_API int quor_plugin_2pass1(void *handle, int op, void *param1, void *param2);
QUOR_API int quor_plugin_2pass2(void *handle, int op, void *param1, void *param2);

/* ---- adaptive quantization and quality plug-ins ------------------------ */
/* quor_plugin_lumimasking: list it after the rate-control plug-in. In the frame call of every
 * frame it raises the quantizer of the macroblocks where errors show least, by at most half the
 * frame quantizer (twice as much, up to the whole of it, in B-frames, which no picture is
 * predicted from) and by at most 2 between neighbours. */
#define QUOR_MASKING_LUMINANCE 0 /* dark and bright areas against the frame's mean */
#define QUOR_MASKING_VARIANCE 1  /* busy areas; any non-zero method */

typedef struct {
  int32_t version; /* not read */
  int32_t method;  /* QUOR_MASKING_*; a null param is QUOR_MASKING_LUMINANCE */
} lumimasking_params;

/* quor_plugin_ssim: structural similarity of the luma plane on 8x8 windows, printed on standard
 * output. With stat_path the per-frame table is written at destroy. */
typedef struct {
  int32_t print_each;    /* non-zero: one line per frame */
  const char *stat_path; /* null, or the file receiving the per-frame table */
  int32_t visualize;     /* not read */
  int32_t accuracy;      /* 0: Gaussian windows at every position; 1...4: plain windows every
                            accuracy samples (larger values are 4) */
  int32_t cpu_flags;     /* negative (QUOR_PROC_FORCE set): these processor flags; else detected */
} ssim_params;

/* The library's plug-ins (plugin_entry.func). All of them observe or shape frames only; the
 * quality plug-ins print on standard output. A file that could not be written completely (dump
 * files, the SSIM table) is reported there and makes the plug-in's destroy, and so quor_encore
 * destroy, return QUOR_E_FAILED.
 *   quor_plugin_lumimasking  param: lumimasking_params or null
 *   quor_plugin_dump         no param; writes ori-NNN.pgm (input) and enc-NNN.pgm
 *                            (reconstruction) of every frame into the working directory
 *   quor_plugin_psnr         no param; prints the per-plane PSNR of every frame
 *   quor_plugin_ssim         param: ssim_params (null: no per-frame lines, accuracy 2)
 *   quor_plugin_psnrhvsm     no param; prints the per-plane PSNR-HVS-M of every frame and the
 *                            averages at destroy */
QUOR_API int quor_plugin_lumimasking(void *handle, int op, void *param1, void *param2);
QUOR_API int quor_plugin_dump(void *handle, int op, void *param1, void *param2);
QUOR_API int quor_plugin_psnr(void *handle, int op, void *param1, void *param2);
QUOR_API int quor_plugin_ssim(void *handle, int op, void *param1, void *param2);
QUOR_API int quor_plugin_psnrhvsm(void *handle, int op, void *param1, void *param2);

/* Process-wide services. Call QUOR_GLOBAL_INIT before creating instances; a create without
 * it runs the default initialisation once. handle and param2 are ignored. Nothing is
 * allocated; global_info.build points to static text.
 * QUOR_GLOBAL_INIT may be called from several threads at once (independent users of the library
 * in one process): the calls are serialised, and one with the processor flags already in force
 * (cpu_flags 0 detects them again) changes nothing, even while other threads code. A different
 * selection (another cpu_flags word) while encoder or decoder instances exist, or while another
 * thread is inside the library, is not allowed.
 * QUOR_GLOBAL_CONVERT writes only the output picture (with QUOR_CSP_INTERNAL output: the
 * record's planes and strides). QUOR_E_BAD_FORMAT for an input other than QUOR_CSP_YV12 /
 * QUOR_CSP_INTERNAL or an unknown output code, QUOR_E_FAILED for a bad size, a missing plane or
 * a stride narrower than the picture; then nothing is written. */
QUOR_API int quor_global(void *handle, int op, void *param1, void *param2);

/* Encoder.
 * QUOR_OP_CREATE (param1 = encoder_create_params): on success the handle is in the record and
 *   the instance owns every buffer it needs; on failure nothing stays allocated and plug-ins
 *   already created are destroyed.
 *   B-frames (max_bframes > 0) are held back until the reference frame after them is coded:
 *   outputs lag the input by up to max_bframes calls (0 bytes returned meanwhile), and the
 *   frames are reported in display order, so a call's statistics may describe another frame
 *   than its bytes. At the end send flush calls (csp QUOR_CSP_NULL) until
 *   QUOR_E_END_OF_STREAM; that last call may still report a frame (its stats type > 0).
 * QUOR_OP_ENCODE (handle, param1 = encoder_frame_params, param2 = encoder_frame_stats or null):
 *   the picture is copied and the coded bytes go into the caller's bitstream buffer, which
 *   must hold QUOR_ENC_MAX_FRAME_BYTES(width, height) unless length bounds it (see there).
 *   QUOR_E_BAD_FORMAT (input colour space) leaves the encoder as it was.
 * QUOR_OP_DESTROY (handle): frees the instance and destroys its plug-ins; pictures still queued
 *   are dropped (flush first). A null handle gives QUOR_E_FAILED, and so does a plug-in whose
 *   destroy call fails (a statistics file that could not be written); everything is freed. */
QUOR_API int quor_encore(void *handle, int op, void *param1, void *param2);

/* Decoder.
 * QUOR_OP_CREATE (param1 = dec_create_params): on success the handle is in the record; on
 *   failure nothing stays allocated.
 * QUOR_OP_DECODE (handle, param1 = dec_frame, param2 = dec_stats or null): returns the bytes
 *   used, never more than length; the bytes after them go into the next call. Damaged input
 *   is never read past length and does not fail the call: a damaged header ends the call
 *   with nothing delivered (type QUOR_TYPE_NOTHING); from a damaged macroblock on, the rest
 *   of the picture keeps the samples of the latest reference and is delivered. Pictures
 *   before the first intra picture, and B pictures without both references, are skipped.
 *   Every picture is delivered once and in display order, whatever mix of calls with and
 *   without QUOR_DEC_LOW_DELAY (flush calls included) the caller makes; with it, a packed
 *   stream's reference comes at once unless a B picture is packed behind it.
 *   Partitioned packets whose texture is damaged keep the vectors and DC levels of their
 *   macroblocks from the damaged one on (with reversible codes the texture after the damage is
 *   read backward from the packet's end), and decoding resumes at the next resync marker. A
 *   layer with data partitioning and interlacing fails with QUOR_E_FAILED and its pictures
 *   are skipped. QUOR_E_NO_MEMORY on a size change leaves a
 *   decoder that skips pictures until the next sequence header and can still be destroyed.
 *   The output record is checked before anything is written: a missing plane, a negative
 *   stride or one narrower than the picture fails with QUOR_E_FAILED, an unknown colour space
 *   with QUOR_E_BAD_FORMAT. The planes must be large enough for the picture size, which the
 *   caller learns from the QUOR_TYPE_VOL statistics (or gave at creation): a picture of a size
 *   the caller has not been told is never delivered. When a sequence header changes the size,
 *   the reference held back for reordering is delivered first (old size, that call ends after
 *   the header); then a call with a statistics record reports the new size (QUOR_TYPE_VOL,
 *   0 bytes used) and decoding goes on, while calls without one fail with
 *   QUOR_E_SIZE_CHANGED and use no input. The first size of a decoder created without one
 *   counts as known. A sequence header above QUOR_DEC_MAX_SIZE fails with QUOR_E_FAILED; the
 *   statistics record then holds QUOR_TYPE_VOL with the refused width and height.
 * QUOR_OP_DESTROY (handle): frees the instance; a null handle is accepted. */
QUOR_API int quor_decore(void *handle, int op, void *param1, void *param2);

#ifdef __cplusplus
}
#endif
#endif /* QUOR_H */
