// Stream headers: visual object sequence, visual object, video object layer (VOL), group of
// VOPs, VOP, user data, video packet headers and the quantization matrix syntax.
//
// The reader keeps what it learns in a StreamHeaders record that the decoder embeds and keeps
// between calls. A VOL or VOP header is parsed into a copy and committed only when it is
// complete and sound, so a damaged header never leaves half-updated sizes or times behind.
// Matrices travel as 64 plain bytes in natural (row-major) order; validation against the
// quantizer and the derived tables belong to the quantizer unit.
#pragma once
#include <cstdint>

#include "bitstream/bitstream.h"
#include "bitstream/vlc_codes.h"
#include "quor.h"
#include "records_coding.h"
#include "records_vector.h"

namespace quor {

// Results of BitstreamReadHeaders: a CodingType, or one of these.
enum HeaderResult : int {
  VOP_TYPE_N = 4,  // vop_coded 0
  HEADERS_ERROR = -1,
  HEADERS_VOL = -2,
  HEADERS_VOL_RESIZED = -3,
  HEADERS_VOL_TOO_LARGE = -4,  // a VOL whose picture exceeds max_picture_area (size in refused_*)
};

enum LayerShape : int32_t {
  SHAPE_RECTANGULAR = 0,
  SHAPE_BINARY = 1,
  SHAPE_BINARY_ONLY = 2,
  SHAPE_GRAYSCALE = 3,
};

enum SpriteMode : int32_t {
  SPRITE_NONE = 0,
  SPRITE_STATIC = 1,
  SPRITE_GMC = 2,
};

// Presence flags of the complexity estimation syntax (bits of StreamHeaders::complexity_flags).
enum ComplexityFlag : uint32_t {
  CE_OPAQUE = 1u << 0,
  CE_TRANSPARENT = 1u << 1,
  CE_INTRA_CAE = 1u << 2,
  CE_INTER_CAE = 1u << 3,
  CE_NO_UPDATE = 1u << 4,
  CE_UPSAMPLING = 1u << 5,
  CE_INTRA_BLOCKS = 1u << 6,
  CE_INTER_BLOCKS = 1u << 7,
  CE_INTER4V_BLOCKS = 1u << 8,
  CE_NOT_CODED_BLOCKS = 1u << 9,
  CE_DCT_COEFS = 1u << 10,
  CE_DCT_LINES = 1u << 11,
  CE_VLC_SYMBOLS = 1u << 12,
  CE_VLC_BITS = 1u << 13,
  CE_APM = 1u << 14,
  CE_NPM = 1u << 15,
  CE_INTERPOLATE_MC_Q = 1u << 16,
  CE_FORW_BACK_MC_Q = 1u << 17,
  CE_HALFPEL2 = 1u << 18,
  CE_HALFPEL4 = 1u << 19,
  CE_SADCT = 1u << 20,
  CE_QUARTERPEL = 1u << 21,
};

// The encoder build written into user data ("QuoR0064").
inline constexpr int kQuorBuildNumber = 64;
// User data of our encoder when it reconstructs with the accurate inverse DCT (the decoder then
// uses it too); a block of its own after the build block.
inline constexpr char kAccurateIdctMark[] = "QuoRidct=accurate";
// encoder_build of streams from other encoders: every compatibility behaviour off.
inline constexpr int32_t kForeignBuild = 0xFFFF;
// Largest picture the reader accepts by default: the largest the encoder writes.
inline constexpr int64_t kDefaultMaxPictureArea = int64_t(QUOR_DEC_MAX_SIZE) * QUOR_DEC_MAX_SIZE;

// intra_dc_vlc_thr 0..7 as a quantizer threshold: the DC size code is used below it.
inline constexpr int32_t intra_dc_threshold_table[8] = {32, 13, 15, 17, 19, 21, 23, 1};

// Everything the header reader reads and the decoder keeps between calls.
struct StreamHeaders {
  // Stream parameters.
  int32_t time_increment_resolution;
  int32_t time_increment_bits;
  int32_t layer_shape;  // LayerShape
  int32_t object_verid;
  int32_t quant_precision;
  int32_t quant_type;  // 0 H.263, 1 MPEG
  int32_t quarter_sample;
  int32_t interlaced;
  int32_t top_field_first;          // of the last VOP
  int32_t alternate_vertical_scan;  // of the last VOP
  int32_t aspect_ratio_info, par_width, par_height;
  int32_t sprite_enable;            // SpriteMode
  int32_t sprite_warping_points;    // 0..3, the points the warp uses
  int32_t sprite_warping_points_coded;  // as the VOL says (0..63); those beyond 3 are dropped
  int32_t sprite_warping_accuracy;
  int32_t sprite_brightness_change;
  int32_t newpred_enable;
  int32_t reduced_resolution_enable;
  int32_t complexity_estimation_disable;
  int32_t estimation_method;
  uint32_t complexity_flags;  // ComplexityFlag bits
  int32_t scalability;
  int32_t low_delay, assumed_low_delay;
  int32_t width, height;
  int32_t dimensions_fixed;  // a size change is refused
  int32_t encoder_build;     // 0 our build without user data, kForeignBuild others
  int32_t build_suffix_c;
  int32_t accurate_idct_mark;  // our encoder reconstructed with the accurate inverse DCT
  int32_t packed_stream;

  // Error-resilience tools: kept for the decoder to decide.
  int32_t resync_marker_disable;
  int32_t data_partitioned;
  int32_t reversible_vlc;

  // Informative fields.
  int32_t profile_level;        // of the last visual object sequence header, -1 before one
  int32_t video_object_type;    // video_object_type_indication of the VOL
  int32_t vol_seen;             // 1 once a complete VOL header was read
  int32_t fixed_vop_rate;
  int32_t fixed_vop_time_increment;
  VideoSignal signal;           // of the last visual object header

  // Matrices of the last VOL with quant_type 1, natural order. `*_custom` is 1 when the stream
  // sent a usable matrix (then it is in `*_matrix`), 0 when the default applies. `*_rejected`
  // is 1 when the stream sent one that holds a zero: it is not loaded and the default stays.
  int32_t intra_matrix_custom, inter_matrix_custom;
  int32_t intra_matrix_rejected, inter_matrix_rejected;
  uint8_t intra_matrix[64];
  uint8_t inter_matrix[64];

  // Time of the last VOP; 64-bit times are in ticks.
  int64_t vop_time, time_base, last_time_base, last_reference_time;
  int32_t reference_distance, b_distance;

  // Limit on width * height (set by StreamHeadersInit; a decoder may change it), and the size
  // of the last VOL refused for exceeding it.
  int64_t max_picture_area;
  int32_t refused_width, refused_height;
};

// Per-VOP values of the last VOP header.
struct VopInfo {
  int32_t coding_type;  // VOP_TYPE_I .. VOP_TYPE_S, VOP_TYPE_N for vop_coded 0
  int32_t rounding_type;
  int32_t quant;  // 1..31
  int32_t fcode_forward, fcode_backward;  // 1..7; 1 where the VOP has none
  int32_t intra_dc_threshold;             // from intra_dc_threshold_table
  int32_t reduced_resolution;             // vop_reduced_resolution (not decodable here)
  int32_t warp_point_count;               // points in warp_points (0..3)
  Vector warp_points[3];                  // S-VOPs, in the sprite trajectory unit
};

// Fresh decoder state. width, height: known size (0, 0 when the first VOL gives it; a known
// size is then fixed). quor_stream: the container says the stream is ours (encoder_build 0).
void StreamHeadersInit(StreamHeaders* h, int width, int height, bool quor_stream);

// Reads headers up to and including the next VOL or VOP header. Returns VOP_TYPE_*,
// HEADERS_VOL, HEADERS_VOL_RESIZED, HEADERS_VOL_TOO_LARGE (nothing of that VOL kept but its
// size in refused_width / refused_height) or HEADERS_ERROR (damaged or unsupported header, or no
// header before the last 4 bytes). vop may be null when only VOL headers are wanted.
// After a VOL with quant_type 1 the decoder loads intra_matrix / inter_matrix where
// *_custom is set and the default matrices elsewhere; with quant_type 0 it keeps its matrices.
// A VOP is parsed even before any VOL (vol_seen 0); the decoder decides whether to decode it.
int BitstreamReadHeaders(Bitstream* bs, StreamHeaders* h, VopInfo* vop);

// Reads a video packet header; the reader stands before the stuffing that precedes the resync
// marker of 17 + extra_bits bits. Returns the macroblock number, or -1 for a damaged header
// (quantizer 0, f_code 0, a number outside the picture, no picture size yet, or a cut-short
// header). The out pointers may be null and are written only on success: the quantizer always,
// the f_codes and the intra DC threshold only when a header extension carries them.
int read_video_packet_header(Bitstream* bs, const StreamHeaders* h, int extra_bits, int* quant,
                             int* fcode_forward, int* fcode_backward, int* intra_dc_threshold);

// Quantization matrix syntax. bs_get_matrix returns false (and the matrix is not usable) when
// it holds a zero.
void bs_put_matrix(Bitstream* bs, const uint8_t matrix[64]);
bool bs_get_matrix(Bitstream* bs, uint8_t matrix[64]);

// ---- writing ---------------------------------------------------------------------------

// What the stream head needs from the encoder.
struct VolWriteParams {
  int32_t width, height;        // 1..8191
  int32_t time_resolution;      // ticks per second, 1..65535
  int32_t frame_duration;       // ticks per frame, 0 for variable timing
  int32_t profile;              // profile_and_level_indication, 0 chooses from the tools
  int32_t aspect_ratio_info, par_width, par_height;
  int32_t interlaced, quarter_sample, gmc, mpeg_quant;
  int32_t max_bframes;
  int32_t slice_count;          // above 1: resync markers are used
  int32_t data_partitioned;     // partitioned I/P/S-VOPs (resync markers enabled)
  int32_t reversible_vlc;       // with data_partitioned: reversible texture codes
  const uint8_t* intra_matrix;  // natural order; null when the default matrix is used
  const uint8_t* inter_matrix;
  int32_t divx_userdata;        // write the "DivX503b1393" block
  int32_t packed;               // with B-frames: the 'p' suffix
  int32_t static_bias;          // the frame carries the static-bias flag: "QuoR0064C"
  int32_t accurate_idct;        // write kAccurateIdctMark
  VideoSignal signal;           // written when present; codes outside their fields are refused
};

// Writes visual object sequence, visual object, video object and VOL headers and the user
// data. Returns 0, or -1 when a value cannot be represented (nothing is written then).
int BitstreamWriteVolHeader(Bitstream* bs, const VolWriteParams* p);
// 17 (Advanced Simple) when the VOL uses a tool beyond Simple, else 1.
int vol_object_type(const VolWriteParams& p);

struct VopWriteParams {
  int32_t coding_type;      // 0 I, 1 P, 2 B, 3 S
  int32_t seconds, ticks;   // modulo_time_base count and vop_time_increment
  int32_t time_resolution;  // of the VOL, for the width of the increment
  int32_t rounding_type;
  int32_t interlaced, top_field_first, alternate_vertical_scan;
  Vector warp_points[3];    // S-VOPs; each value is clamped to -16383..16383
  int32_t quant;            // 1..31
  int32_t fcode, bcode;     // 1..7
};

// Writes a VOP header (vop_coded 0: the short not-coded form). Returns 0, or -1 for values the
// syntax cannot carry (nothing is written then).
int BitstreamWriteVopHeader(Bitstream* bs, const VopWriteParams* p, int vop_coded);

// GOV header for the running time stamp (ticks) at the given resolution.
void BitstreamWriteGroupOfVopHeader(Bitstream* bs, int64_t stamp, int32_t time_resolution,
                                    int closed);
void BitstreamWriteUserData(Bitstream* bs, const void* bytes, int count);
void BitstreamWriteEndOfSequence(Bitstream* bs);

// Resync marker and video packet header, written after the stuffing of the previous packet.
void write_video_packet_header(Bitstream* bs, int coding_type, int fcode, int bcode,
                               int mb_count, int mb_number, int quant);

// Length in bits of the resync marker of a VOP (17 for I, 16 + f_code for P/S, 16 + the
// larger f_code but at least 18 for B).
int resync_marker_bits(int coding_type, int fcode, int bcode);

// Sprite trajectory code used by S-VOP headers; the reader returns false for an invalid code.
void put_sprite_trajectory(Bitstream* bs, int value);
bool get_sprite_trajectory(Bitstream* bs, int* value);

}  // namespace quor
