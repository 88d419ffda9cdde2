// Stream header readers: visual object sequence, VOL, GOV, VOP, user data and video packet headers.
#include "bitstream/headers.h"

#include <cstring>
#include <initializer_list>

#include "bitstream/header_codes.h"

namespace quor {

using namespace header_codes;

namespace {

// The bit is consumed without a look at its value. Where a wrong marker matters, read_vol uses its
// own marker lambda instead.
inline void skip_marker(Bitstream* bs) { BitstreamSkip(bs, 1); }

// Counts 16x16 macroblocks, rounding partial ones up: 720x570 gives 45 * 36 = 1620. Without a size
// the result is 0, which read_video_packet_header turns into a failure.
int64_t mb_count_of(const StreamHeaders* h) {
  if (h->width <= 0 || h->height <= 0) return 0;
  return int64_t((h->width + 15) >> 4) * ((h->height + 15) >> 4);
}

// A matrix the VOL sends: loaded when usable; one holding a zero is refused and the default stays.
void load_matrix(Bitstream* bs, uint8_t matrix[64], int32_t* custom, int32_t* rejected) {
  // Read into a scratch array first, because bs_get_matrix writes every entry even when it fails;
  // reading straight into the destination would wipe the default.
  uint8_t m[64];
  if (bs_get_matrix(bs, m)) {
    std::memcpy(matrix, m, 64);
    *custom = 1;
  } else {
    *rejected = 1;
  }
}

// newpred vop_id fields of VOP and video packet headers (ignored).
void skip_vop_ids(Bitstream* bs, const StreamHeaders* h) {
  // The id is three bits wider than the time increment, capped at 15: 5 increment bits give 8, and
  // 13 give 15 instead of 16.
  int bits = h->time_increment_bits + 3;
  if (bits > 15) bits = 15;
  BitstreamSkip(bs, bits);
  // A second id follows only when this flag bit is set.
  if (BitstreamGetBit(bs)) BitstreamSkip(bs, bits);
  skip_marker(bs);
}

// Unary count: 1110 gives 3, and the terminating 0 is consumed as well, so the reader stands on
// the field after it.
uint32_t count_modulo_time_base(Bitstream* bs) {
  uint32_t n = 0;
  // Past the end the reader gives zeros, so this stops; the count saturates on absurd input.
  while (BitstreamGetBit(bs))
    if (n < 0x7FFFFFFFu) ++n;
  return n;
}

// sscanf-like matcher for literals, %d (saturating) and %c; returns the conversions made.
int scan_text(const char* s, const char* fmt, int* nums, char* ch) {
  // done counts finished conversions and ni the next free slot in nums, which must have room for
  // each %d in the format. A mismatch returns what was converted so far, and the end of the format
  // does not require the end of the text.
  int done = 0, ni = 0;
  while (*fmt) {
    if (*fmt != '%') {
      if (*s != *fmt) return done;
      ++s, ++fmt;
      continue;
    }
    ++fmt;
    if (*fmt == 'd') {
      while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
      bool neg = false;
      if (*s == '+' || *s == '-') neg = *s++ == '-';
      if (*s < '0' || *s > '9') return done;
      int64_t v = 0;
      while (*s >= '0' && *s <= '9') {
        // Digits stop being added once v reaches 2^31, so v stays far inside 64 bits however long
        // the number is. The remaining digits are still consumed, so that matching goes on after
        // the number.
        if (v < 0x80000000LL) v = v * 10 + (*s - '0');
        ++s;
      }
      if (neg) v = -v;
      nums[ni++] = v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFF - 1 ? -0x7FFFFFFF - 1 : int(v);
    } else if (*fmt == 'c') {
      // The terminator does not count as a character, so a text that ends here lacks this
      // conversion; read_user_data tells "no suffix" from "suffix" this way.
      if (!*s) return done;
      *ch = *s++;
    } else {
      return done;
    }
    ++done;
    ++fmt;
  }
  return done;
}

// Collects the text up to a zero byte, then tries the known encoder signatures on it. Results go
// straight into h, and text that matches none of them changes nothing.
void read_user_data(Bitstream* bs, StreamHeaders* h) {
  char text[256];
  int n = 0;
  // Stops at 255 to leave room for the terminator. The rest of a longer text stays unread, and the
  // scan in BitstreamReadHeaders steps over it byte by byte.
  while (n < 255) {
    const uint32_t b = BitstreamShowBits(bs, 8);
    if (b == 0) break;  // a zero byte ends the text (and may begin the next start code)
    text[n++] = char(b);
    BitstreamSkip(bs, 8);
  }
  text[n] = 0;

  int nums[2] = {0, 0};
  char c = 0;
  // The mark has to be the whole text; a longer text that merely begins with it does not match.
  if (std::strcmp(text, kAccurateIdctMark) == 0) {
    h->accurate_idct_mark = 1;
  } else if (n >= 4 && text[0] == 'Q' && text[1] == 'u' && text[2] == 'o' && text[3] == 'R') {
    // The suffix is judged by the last character alone, so it is recorded even when no number
    // could be read. "QuoR12C" gives build 12 with the suffix set, "QuoR12" just build 12.
    if (text[n - 1] == 'C') {
      if (scan_text(text, "QuoR%dC", nums, &c) >= 1) h->encoder_build = nums[0];
      h->build_suffix_c = 1;
    } else if (scan_text(text, "QuoR%d", nums, &c) >= 1) {
      h->encoder_build = nums[0];
    }
  }

  // The scans above may have left a number behind, so the scratch values are cleared before each
  // new attempt.
  nums[0] = nums[1] = 0;
  c = 0;
  int found = scan_text(text, "DivX%dBuild%d%c", nums, &c);
  // "DivX503b1393p" stops after one conversion in the long form, since "b" is not "Build". The
  // short form then yields 503, 1393 and 'p', three conversions, which marks the stream as packed.
  if (found < 2) {
    nums[0] = nums[1] = 0;
    c = 0;
    found = scan_text(text, "DivX%db%d%c", nums, &c);
  }
  if (found >= 2) {
    h->packed_stream = (found == 3 && c == 'p') ? 1 : 0;
    // Written only while encoder_build is still 0, so a build number taken from a QuoR text, or
    // the value StreamHeadersInit gives other streams, is kept.
    if (nums[1] > 0 && nums[1] != 1393 && h->encoder_build == 0) h->encoder_build = kForeignBuild;
  }
}

// Works on a copy held by BitstreamReadHeaders, so the partial changes made before a failure are
// dropped with it.
void read_visual_object(Bitstream* bs, StreamHeaders* h, bool* ok) {
  if (BitstreamGetBit(bs)) {  // is_visual_object_identifier
    h->object_verid = int32_t(BitstreamGetBits(bs, 4));
    BitstreamSkip(bs, 3);  // priority
  } else {
    // Without an identifier the version is 1. read_vol falls back on this value when the layer
    // names no version of its own.
    h->object_verid = 1;
  }
  if (BitstreamGetBits(bs, 4) != VISOBJ_TYPE_VIDEO) {
    *ok = false;
    return;
  }
  // Cleared first, so that a colour description from an earlier visual object does not survive one
  // that sends none.
  h->signal = VideoSignal{};
  if (BitstreamGetBit(bs)) {  // video_signal_type
    h->signal.present = 1;
    h->signal.video_format = int32_t(BitstreamGetBits(bs, 3));
    h->signal.video_range = int32_t(BitstreamGetBit(bs));
    h->signal.colour_description = int32_t(BitstreamGetBit(bs));
    if (h->signal.colour_description) {
      h->signal.colour_primaries = int32_t(BitstreamGetBits(bs, 8));
      h->signal.transfer_characteristics = int32_t(BitstreamGetBits(bs, 8));
      h->signal.matrix_coefficients = int32_t(BitstreamGetBits(bs, 8));
    }
  }
  *ok = !BitstreamOverread(bs);
}

// The VOL header after its start code, into h (a copy the caller commits on success).
int read_vol(Bitstream* bs, StreamHeaders* h) {
  h->accurate_idct_mark = 0;  // our encoder repeats its mark after every VOL header
  // A marker bit read as 0 shows damage: a layer header repeated with damage is refused, so
  // that the one in force stays (the first is taken as it is, there being nothing else).
  bool damaged = false;
  // Taken before anything is parsed: vol_seen is set by an earlier accepted layer header, and it
  // decides whether a bad marker is fatal.
  const bool repeated = h->vol_seen != 0;
  // Only records the damage. The checks after the clock fields and after the size act on it, so a
  // new marker() call needs such a check behind it.
  auto marker = [&]() { damaged |= BitstreamGetBit(bs) == 0; };
  BitstreamSkip(bs, 1);  // random_accessible_vol
  h->video_object_type = int32_t(BitstreamGetBits(bs, 8));

  int vol_ver_id;
  if (BitstreamGetBit(bs)) {  // is_object_layer_identifier
    vol_ver_id = int(BitstreamGetBits(bs, 4));
    BitstreamSkip(bs, 3);  // priority
  } else {
    // The version steers the syntax from here on: several fields below exist, or change width,
    // only when it is not 1, so a wrong value shifts all later reads.
    vol_ver_id = h->object_verid;
  }

  h->aspect_ratio_info = int32_t(BitstreamGetBits(bs, 4));
  if (h->aspect_ratio_info == ASPECT_CUSTOM) {
    h->par_width = int32_t(BitstreamGetBits(bs, 8));
    h->par_height = int32_t(BitstreamGetBits(bs, 8));
  }

  if (BitstreamGetBit(bs)) {  // vol_control_parameters
    BitstreamSkip(bs, 2);     // chroma_format
    h->low_delay = int32_t(BitstreamGetBit(bs));
    if (BitstreamGetBit(bs)) {  // vbv_parameters
      // These rate and buffer fields are not used, but all 79 bits have to be stepped over to stay
      // in line with the syntax.
      BitstreamSkip(bs, 15), skip_marker(bs);  // first_half_bit_rate
      BitstreamSkip(bs, 15), skip_marker(bs);  // latter_half_bit_rate
      BitstreamSkip(bs, 15), skip_marker(bs);  // first_half_vbv_buffer_size
      BitstreamSkip(bs, 3);                    // latter_half_vbv_buffer_size
      BitstreamSkip(bs, 11), skip_marker(bs);  // first_half_vbv_occupancy
      BitstreamSkip(bs, 15), skip_marker(bs);  // latter_half_vbv_occupancy
    }
  } else {
    // The stream does not say whether B pictures may occur, so the value assumed beforehand
    // applies.
    h->low_delay = h->assumed_low_delay;
  }

  h->layer_shape = int32_t(BitstreamGetBits(bs, 2));
  if (h->layer_shape == SHAPE_GRAYSCALE && vol_ver_id != 1) BitstreamSkip(bs, 4);

  marker();
  h->time_increment_resolution = int32_t(BitstreamGetBits(bs, 16));
  if (h->time_increment_resolution == 0) return HEADERS_ERROR;  // the clock would not run
  // Depends on the resolution just read, and sets the width of the time increment here, in each
  // VOP and in video packet headers.
  h->time_increment_bits = time_bits(h->time_increment_resolution);
  marker();
  if (damaged && repeated) return HEADERS_ERROR;
  h->fixed_vop_rate = int32_t(BitstreamGetBit(bs));
  h->fixed_vop_time_increment = h->fixed_vop_rate ? int32_t(BitstreamGetBits(bs, h->time_increment_bits)) : 0;

  // A shape-only layer has no texture fields, so it leaves early and the quantiser and sprite
  // settings in h stay as they were.
  if (h->layer_shape == SHAPE_BINARY_ONLY) {
    if (vol_ver_id != 1) {
      h->scalability = int32_t(BitstreamGetBit(bs));
      if (h->scalability) return HEADERS_ERROR;
    }
    BitstreamSkip(bs, 1);  // resync_marker_disable
    // Such a layer carries no size: without one from earlier there is nothing to decode into.
    if (BitstreamOverread(bs) || h->width == 0 || h->height == 0) return HEADERS_ERROR;
    h->vol_seen = 1;
    return HEADERS_VOL;
  }

  bool resized = false;
  if (h->layer_shape == SHAPE_RECTANGULAR) {
    marker();
    const int32_t width = int32_t(BitstreamGetBits(bs, 13));
    marker();
    const int32_t height = int32_t(BitstreamGetBits(bs, 13));
    marker();
    // Tested ahead of the area limit, so that a damaged repeat counts as an error and its
    // meaningless size is not reported as too large.
    if (width == 0 || height == 0 || (damaged && repeated)) return HEADERS_ERROR;
    // The refused size goes into separate fields, and width and height stay untouched;
    // BitstreamReadHeaders copies just those two fields out of the copy.
    if (int64_t(width) * height > h->max_picture_area) {
      h->refused_width = width;
      h->refused_height = height;
      return HEADERS_VOL_TOO_LARGE;
    }
    if (width != h->width || height != h->height) {
      // The caller fixed the size in StreamHeadersInit, so a layer that disagrees is refused
      // rather than resizing the decoder. The same size passes.
      if (h->dimensions_fixed) return HEADERS_ERROR;
      h->width = width;
      h->height = height;
      resized = true;
    }
  }

  h->interlaced = int32_t(BitstreamGetBit(bs));
  BitstreamSkip(bs, 1);  // obmc_disable

  // One bit in version 1, two in later versions.
  h->sprite_enable = int32_t(BitstreamGetBits(bs, vol_ver_id == 1 ? 1 : 2));
  if (h->sprite_enable == SPRITE_STATIC || h->sprite_enable == SPRITE_GMC) {
    if (h->sprite_enable == SPRITE_STATIC) {
      BitstreamSkip(bs, 13), skip_marker(bs);  // sprite_width
      BitstreamSkip(bs, 13), skip_marker(bs);  // sprite_height
      BitstreamSkip(bs, 13), skip_marker(bs);  // sprite_left_coordinate
      BitstreamSkip(bs, 13), skip_marker(bs);  // sprite_top_coordinate
    }
    h->sprite_warping_points_coded = int32_t(BitstreamGetBits(bs, 6));
    // Both counts are kept. With 5 points coded the warp uses 3, but read_vop still has to parse
    // all 5 to reach the fields behind them.
    h->sprite_warping_points = h->sprite_warping_points_coded > 3 ? 3 : h->sprite_warping_points_coded;
    h->sprite_warping_accuracy = int32_t(BitstreamGetBits(bs, 2));
    h->sprite_brightness_change = int32_t(BitstreamGetBit(bs));
    if (h->sprite_enable == SPRITE_STATIC) BitstreamSkip(bs, 1);  // low_latency_sprite_enable
  } else {
    h->sprite_warping_points = h->sprite_warping_points_coded = 0;
  }

  if (vol_ver_id != 1 && h->layer_shape != SHAPE_RECTANGULAR) BitstreamSkip(bs, 1);  // sadct_disable

  if (BitstreamGetBit(bs)) {  // not_8_bit
    h->quant_precision = int32_t(BitstreamGetBits(bs, 4));
    BitstreamSkip(bs, 4);  // bits_per_pixel
    // This is the bit width of the quantiser field in VOP and packet headers, so a width of zero
    // would leave no quantiser to read.
    if (h->quant_precision == 0) return HEADERS_ERROR;
  } else {
    h->quant_precision = 5;
  }

  if (h->layer_shape == SHAPE_GRAYSCALE) BitstreamSkip(bs, 3);  // no_gray_quant_update etc.

  h->quant_type = int32_t(BitstreamGetBit(bs));
  if (h->quant_type) {
    h->intra_matrix_custom = h->inter_matrix_custom = 0;
    h->intra_matrix_rejected = h->inter_matrix_rejected = 0;
    if (BitstreamGetBit(bs))  // load_intra_quant_mat
      load_matrix(bs, h->intra_matrix, &h->intra_matrix_custom, &h->intra_matrix_rejected);
    if (BitstreamGetBit(bs))  // load_nonintra_quant_mat
      load_matrix(bs, h->inter_matrix, &h->inter_matrix_custom, &h->inter_matrix_rejected);
    // A grayscale layer would go on with matrices for its alpha planes, which are not parsed here;
    // reading on would take their bits for later fields.
    if (h->layer_shape == SHAPE_GRAYSCALE) return HEADERS_ERROR;
  }

  h->quarter_sample = vol_ver_id != 1 ? int32_t(BitstreamGetBit(bs)) : 0;

  // The flag is inverted, as are the ones for each group below: a 0 means that the fields are
  // present.
  h->complexity_estimation_disable = int32_t(BitstreamGetBit(bs));
  h->complexity_flags = 0;
  if (!h->complexity_estimation_disable) {
    uint32_t f = 0;
    // Reads one bit per entry in the order given, so the order inside each list is the bitstream
    // syntax and cannot be rearranged.
    auto flags = [&](std::initializer_list<uint32_t> list) {
      for (uint32_t bit : list)
        if (BitstreamGetBit(bs)) f |= bit;
    };
    h->estimation_method = int32_t(BitstreamGetBits(bs, 2));
    if (h->estimation_method < 2) {
      if (!BitstreamGetBit(bs))  // shape_complexity_estimation_disable
        flags({CE_OPAQUE, CE_TRANSPARENT, CE_INTRA_CAE, CE_INTER_CAE, CE_NO_UPDATE, CE_UPSAMPLING});
      if (!BitstreamGetBit(bs))  // texture_complexity_estimation_set_1_disable
        flags({CE_INTRA_BLOCKS, CE_INTER_BLOCKS, CE_INTER4V_BLOCKS, CE_NOT_CODED_BLOCKS});
    }
    skip_marker(bs);
    if (!BitstreamGetBit(bs))  // texture_complexity_estimation_set_2_disable
      flags({CE_DCT_COEFS, CE_DCT_LINES, CE_VLC_SYMBOLS, CE_VLC_BITS});
    if (!BitstreamGetBit(bs))  // motion_compensation_complexity_disable
      flags({CE_APM, CE_NPM, CE_INTERPOLATE_MC_Q, CE_FORW_BACK_MC_Q, CE_HALFPEL2, CE_HALFPEL4});
    skip_marker(bs);
    // The method is tested first on purpose: for other methods this bit does not exist and must
    // not be consumed.
    if (h->estimation_method == 1 && !BitstreamGetBit(bs))  // version2_complexity_estimation_disable
      flags({CE_SADCT, CE_QUARTERPEL});
    h->complexity_flags = f;
  }

  h->resync_marker_disable = int32_t(BitstreamGetBit(bs));
  h->data_partitioned = int32_t(BitstreamGetBit(bs));
  // The bit exists only in data partitioned layers; elsewhere it is 0 without a read.
  h->reversible_vlc = h->data_partitioned ? int32_t(BitstreamGetBit(bs)) : 0;

  if (vol_ver_id != 1) {
    h->newpred_enable = int32_t(BitstreamGetBit(bs));
    if (h->newpred_enable) BitstreamSkip(bs, 2 + 1);  // requested_upstream_message_type, segment type
    h->reduced_resolution_enable = int32_t(BitstreamGetBit(bs));
  } else {
    h->newpred_enable = h->reduced_resolution_enable = 0;
  }

  h->scalability = int32_t(BitstreamGetBit(bs));
  if (h->scalability) return HEADERS_ERROR;  // enhancement layers are not decoded

  // Only rectangular layers carry a size; another shape needs one known from earlier.
  if (BitstreamOverread(bs) || h->width == 0 || h->height == 0) return HEADERS_ERROR;
  // From now on a layer header counts as repeated, and a bad marker in it is refused.
  h->vol_seen = 1;
  return resized ? HEADERS_VOL_RESIZED : HEADERS_VOL;
}

// Complexity estimation fields of a VOP: 8 bits per flag set in the VOL, in syntax order.
void skip_complexity_fields(Bitstream* bs, const StreamHeaders* h, int coding_type) {
  static constexpr uint32_t i_list[] = {CE_OPAQUE,      CE_TRANSPARENT,      CE_INTRA_CAE, CE_INTER_CAE,
                                        CE_NO_UPDATE,   CE_UPSAMPLING,       CE_INTRA_BLOCKS,
                                        CE_NOT_CODED_BLOCKS, CE_DCT_COEFS,   CE_DCT_LINES,
                                        CE_VLC_SYMBOLS, CE_VLC_BITS};
  static constexpr uint32_t p_list[] = {CE_INTER_BLOCKS, CE_INTER4V_BLOCKS, CE_APM,      CE_NPM,
                                        CE_FORW_BACK_MC_Q, CE_HALFPEL2,     CE_HALFPEL4};
  static constexpr uint32_t s_list[] = {CE_INTRA_BLOCKS, CE_NOT_CODED_BLOCKS, CE_DCT_COEFS,  CE_DCT_LINES,
                                        CE_VLC_SYMBOLS,  CE_VLC_BITS,         CE_INTER_BLOCKS,
                                        CE_INTER4V_BLOCKS, CE_APM,            CE_NPM,
                                        CE_FORW_BACK_MC_Q, CE_HALFPEL2,       CE_HALFPEL4,
                                        CE_INTERPOLATE_MC_Q};
  // Each field has the same 8 bits, so what counts for the position is how many listed flags are
  // set: three of them skip 24 bits.
  const uint32_t f = h->complexity_flags;
  auto skip = [&](uint32_t bit) {
    if (f & bit) BitstreamSkip(bs, 8);
  };
  if (coding_type == VOP_TYPE_S) {
    if (h->sprite_enable == SPRITE_STATIC)
      for (uint32_t bit : s_list) skip(bit);
    return;
  }
  for (uint32_t bit : i_list) skip(bit);
  if (coding_type == VOP_TYPE_I) {
    skip(CE_SADCT);
    return;
  }
  for (uint32_t bit : p_list) skip(bit);
  if (coding_type == VOP_TYPE_B) skip(CE_INTERPOLATE_MC_Q);
  skip(CE_SADCT);
  skip(CE_QUARTERPEL);
}

// The VOP header after its start code, into h (a copy the caller commits on success).
int read_vop(Bitstream* bs, StreamHeaders* h, VopInfo* v) {
  *v = VopInfo{};
  v->fcode_forward = v->fcode_backward = 1;
  v->quant = 1;
  v->intra_dc_threshold = intra_dc_threshold_table[0];

  const int type = int(BitstreamGetBits(bs, 2));
  v->coding_type = type;
  const uint32_t seconds = count_modulo_time_base(bs);
  skip_marker(bs);
  const int64_t increment = h->time_increment_bits ? BitstreamGetBits(bs, h->time_increment_bits) : 0;

  const int64_t res = h->time_increment_resolution;
  // Reference pictures move the clock. With resolution 25, time_base 9 and the last reference at
  // 245, a P with 1 second and increment 5 lands on 10 * 25 + 5 = 255, and reference_distance is
  // 10. The distance must be taken before last_reference_time is overwritten.
  if (type != VOP_TYPE_B) {
    h->last_time_base = h->time_base;
    h->time_base += seconds;
    h->vop_time = h->time_base * res + increment;
    h->reference_distance = int32_t(h->vop_time - h->last_reference_time);
    h->last_reference_time = h->vop_time;
  } else {
    // A B picture counts from the second of the earlier reference and leaves the clock alone.
    // Continuing the example, 1 second and increment 0 give (9 + 1) * 25 = 250, and b_distance is
    // 250 - 255 + 10 = 5, the distance from the reference at 245.
    h->vop_time = (h->last_time_base + seconds) * res + increment;
    h->b_distance = int32_t(h->vop_time - h->last_reference_time + h->reference_distance);
  }
  // Equal or backward time stamps would give zero or a negative distance; it is held at 1 or more.
  if (h->reference_distance < 1) h->reference_distance = 1;

  skip_marker(bs);
  // Tested after the clock update, so an uncoded picture still advances time: its return value is
  // not an error, and the caller commits the copy.
  if (!BitstreamGetBit(bs)) {  // vop_coded
    v->coding_type = VOP_TYPE_N;
    return BitstreamOverread(bs) ? HEADERS_ERROR : VOP_TYPE_N;
  }

  if (h->newpred_enable) skip_vop_ids(bs, h);

  if (h->layer_shape != SHAPE_BINARY_ONLY &&
      (type == VOP_TYPE_P || (type == VOP_TYPE_S && h->sprite_enable == SPRITE_GMC)))
    v->rounding_type = int32_t(BitstreamGetBit(bs));

  if (h->reduced_resolution_enable && h->layer_shape == SHAPE_RECTANGULAR &&
      (type == VOP_TYPE_I || type == VOP_TYPE_P))
    v->reduced_resolution = int32_t(BitstreamGetBit(bs));

  if (h->layer_shape != SHAPE_RECTANGULAR) {
    if (!(h->sprite_enable == SPRITE_STATIC && type == VOP_TYPE_I)) {
      BitstreamSkip(bs, 13), skip_marker(bs);  // vop_width
      BitstreamSkip(bs, 13), skip_marker(bs);  // vop_height
      BitstreamSkip(bs, 13), skip_marker(bs);  // vop_horizontal_mc_spatial_ref
      BitstreamSkip(bs, 13), skip_marker(bs);  // vop_vertical_mc_spatial_ref
    }
    BitstreamSkip(bs, 1);                        // change_conv_ratio_disable
    if (BitstreamGetBit(bs)) BitstreamSkip(bs, 8);  // vop_constant_alpha_value
  }

  if (h->layer_shape != SHAPE_BINARY_ONLY) {
    if (!h->complexity_estimation_disable && h->estimation_method < 2) skip_complexity_fields(bs, h, type);
    // Three bits, so the table is indexed from 0 to 7.
    v->intra_dc_threshold = intra_dc_threshold_table[BitstreamGetBits(bs, 3)];
    h->top_field_first = h->alternate_vertical_scan = 0;
    if (h->interlaced) {
      h->top_field_first = int32_t(BitstreamGetBit(bs));
      h->alternate_vertical_scan = int32_t(BitstreamGetBit(bs));
    }
  }

  if (type == VOP_TYPE_S && (h->sprite_enable == SPRITE_STATIC || h->sprite_enable == SPRITE_GMC)) {
    v->warp_point_count = h->sprite_warping_points;
    // Runs over the coded count, not the capped one, or the quantiser would be read from the
    // middle of the leftover points.
    for (int i = 0; i < h->sprite_warping_points_coded; ++i) {
      int x, y;
      if (!get_sprite_trajectory(bs, &x)) return HEADERS_ERROR;
      skip_marker(bs);
      if (!get_sprite_trajectory(bs, &y)) return HEADERS_ERROR;
      skip_marker(bs);
      if (i < 3) v->warp_points[i] = Vector{x, y};  // the warp holds three; the rest is dropped
    }
  }

  v->quant = clamp_quant(h->quant_precision ? BitstreamGetBits(bs, h->quant_precision) : 0);
  if (type != VOP_TYPE_I) {
    v->fcode_forward = int32_t(BitstreamGetBits(bs, 3));
    // Zero is not a valid f_code, so it is taken as damage.
    if (v->fcode_forward == 0) return HEADERS_ERROR;
  }
  if (type == VOP_TYPE_B) {
    v->fcode_backward = int32_t(BitstreamGetBits(bs, 3));
    if (v->fcode_backward == 0) return HEADERS_ERROR;
  }

  if (!h->scalability && type != VOP_TYPE_I && h->layer_shape != SHAPE_RECTANGULAR)
    BitstreamSkip(bs, 1);  // vop_shape_coding_type

  // One check at the end covers every read above, since reading past the end yields zeros rather
  // than stopping. On success the picture type doubles as the return code.
  return BitstreamOverread(bs) ? HEADERS_ERROR : type;
}

}  // namespace

// Sets the state that holds before any layer header: a running clock, version 1 syntax and 5-bit
// quantisers. It has to run before the first BitstreamReadHeaders.
void StreamHeadersInit(StreamHeaders* h, int width, int height, bool quor_stream) {
  *h = StreamHeaders{};
  h->time_increment_resolution = 1;
  h->object_verid = 1;
  h->quant_precision = 5;
  h->resync_marker_disable = 1;
  h->profile_level = -1;
  h->encoder_build = quor_stream ? 0 : kForeignBuild;
  h->max_picture_area = kDefaultMaxPictureArea;
  // Both sides must be given for the size to be fixed; otherwise it stays unset and the first
  // rectangular layer header reports a resize.
  if (width > 0 && height > 0) {
    h->width = width;
    h->height = height;
    h->dimensions_fixed = 1;
  }
}

// Reads on through the smaller headers and returns at a layer header, a picture header or an
// error. After a layer result the caller calls again to reach the picture; a picture result leaves
// the reader right behind the header, at the picture data.
int BitstreamReadHeaders(Bitstream* bs, StreamHeaders* h, VopInfo* vop) {
  const uint64_t length = BitstreamLengthBits(bs) / 8;
  for (;;) {
    BitstreamAlignRead(bs);
    // A start code takes four bytes, so with fewer left there is nothing more to find.
    if (BitstreamPos(bs) / 8 + 4 > length) return HEADERS_ERROR;
    const uint32_t code = BitstreamShowBits(bs, 32);
    // Start codes are the bytes 00 00 01 plus one more: 0x000001B6 >> 8 is 1. Anything else moves
    // the search on by a single byte.
    if ((code >> 8) != 1) {
      BitstreamSkip(bs, 8);
      continue;
    }
    // No header reaches into the next start code: one that would is damaged (its fields were
    // cut), and reading goes on at that start code, so that the headers after it are not lost.
    const size_t payload = size_t(BitstreamPos(bs) / 8 + 4);
    auto next = [&]() { return uint64_t(BitstreamNextStartCode(bs, payload)) * 8; };
    BitstreamSkip(bs, 32);
    auto resync = [&]() {
      BitstreamSeekBit(bs, next());
      return HEADERS_ERROR;
    };
    // Ending exactly on the next start code is fine; only a position beyond it counts as overrun.
    auto overran = [&]() { return BitstreamPos(bs) > next(); };

    if (code == VISOBJSEQ_START_CODE) {
      const int32_t profile = int32_t(BitstreamGetBits(bs, 8));
      if (overran()) {
        BitstreamSeekBit(bs, next());
      } else {
        // Stored after the overrun check, so a cut header leaves the earlier value in place.
        h->profile_level = profile;
      }
    } else if (code == VISOBJSEQ_STOP_CODE) {
    } else if (code == USERDATA_START_CODE) {
      read_user_data(bs, h);
      if (overran()) BitstreamSeekBit(bs, next());
    } else if (code == GRPOFVOP_START_CODE) {
      // The time code is the whole second of the group's first picture: the time base of the
      // pictures that follow counts from it (a group may start off the previous picture's second).
      const uint32_t hours = BitstreamGetBits(bs, 5);
      const uint32_t minutes = BitstreamGetBits(bs, 6);
      skip_marker(bs);
      const uint32_t seconds = BitstreamGetBits(bs, 6);
      BitstreamSkip(bs, 2);   // closed_gov, broken_link
      if (overran()) {
        BitstreamSeekBit(bs, next());
      } else {
        // 1:02:03 becomes 3600 + 120 + 3 = 3723 seconds. last_time_base is left alone; the next
        // reference picture copies this value into it.
        h->time_base = int64_t(hours) * 3600 + minutes * 60 + seconds;
      }
    } else if (code == VISOBJ_START_CODE) {
      StreamHeaders tmp = *h;
      bool ok = false;
      read_visual_object(bs, &tmp, &ok);
      // The copy is dropped, but the reader already stands at the next start code, so the caller
      // can simply call again after the error.
      if (!ok || overran()) return resync();
      *h = tmp;
    } else if (code == VOP_START_CODE) {
      StreamHeaders tmp = *h;
      VopInfo info;
      const int r = read_vop(bs, &tmp, &info);
      if (r == HEADERS_ERROR) return resync();
      *h = tmp;
      // Filled in for a good header, so after an error the caller's earlier picture info is
      // intact; a null pointer is allowed.
      if (vop) *vop = info;
      return r;
    } else if ((code & ~0x1Fu) == VIDOBJ_START_CODE) {
    } else if ((code & ~0xFu) == VIDOBJLAY_START_CODE) {
      StreamHeaders tmp = *h;
      const int r = read_vol(bs, &tmp);
      if (r == HEADERS_VOL_TOO_LARGE) {
        h->refused_width = tmp.refused_width;
        h->refused_height = tmp.refused_height;
        return r;
      }
      // A damaged layer header leaves the one before in force.
      if (r == HEADERS_ERROR || overran()) return resync();
      *h = tmp;
      return r;
    }
  }
}

// Returns the first macroblock number of the packet, or -1. The outputs are optional and are
// written after all checks have passed; those the packet does not carry keep the caller's values.
int read_video_packet_header(Bitstream* bs, const StreamHeaders* h, int extra_bits, int* quant,
                             int* fcode_forward, int* fcode_backward, int* intra_dc_threshold) {
  const int64_t mb_count = mb_count_of(h);
  if (mb_count <= 0 || extra_bits < 0 || extra_bits > 15) return -1;

  const int stuffing = BitstreamBitsToByteAlign(bs);
  // At a byte boundary a whole byte of stuffing is present, so 8 bits are skipped instead of none.
  BitstreamSkip(bs, stuffing ? stuffing : 8);
  // The caller has to have found the resync marker already: its 17 to 32 bits are skipped without
  // a comparison.
  BitstreamSkip(bs, 17 + extra_bits);

  int hec = 0;
  // The header extension flag comes before the macroblock number in shaped layers, but after the
  // quantiser in rectangular ones, hence the two places that read it.
  if (h->layer_shape != SHAPE_RECTANGULAR) {
    hec = int(BitstreamGetBit(bs));
    if (hec && h->sprite_enable != SPRITE_STATIC) BitstreamSkip(bs, 4 * (13 + 1));
  }

  // The width follows from the highest number: with 1620 macroblocks, 1619 takes 11 bits. Those
  // can also hold values up to 2047, hence the range check at the end.
  const int mb_number = int(BitstreamGetBits(bs, log2bin(uint32_t(mb_count - 1))));
  int q = 1;
  if (h->layer_shape != SHAPE_BINARY_ONLY) {
    const uint32_t raw = h->quant_precision ? BitstreamGetBits(bs, h->quant_precision) : 0;
    if (raw == 0) return -1;
    q = clamp_quant(raw);
  }
  if (h->layer_shape == SHAPE_RECTANGULAR) hec = int(BitstreamGetBit(bs));

  // Marks for "not carried": 0 is no valid f_code, while the threshold uses -1 so that a table
  // value of 0 still counts as sent.
  int fwd = 0, bwd = 0, dc_thr = -1;
  if (hec) {
    // The repeated time is read just to get past it; h is const, and the clock was already set by
    // the VOP header.
    count_modulo_time_base(bs);
    skip_marker(bs);
    if (h->time_increment_bits) BitstreamSkip(bs, h->time_increment_bits);
    skip_marker(bs);
    const int type = int(BitstreamGetBits(bs, 2));
    if (h->layer_shape != SHAPE_RECTANGULAR) {
      BitstreamSkip(bs, 1);  // change_conv_ratio_disable
      if (type != VOP_TYPE_I) BitstreamSkip(bs, 1);  // vop_shape_coding_type
    }
    if (h->layer_shape != SHAPE_BINARY_ONLY) {
      dc_thr = intra_dc_threshold_table[BitstreamGetBits(bs, 3)];
      if (h->reduced_resolution_enable && h->layer_shape == SHAPE_RECTANGULAR &&
          (type == VOP_TYPE_I || type == VOP_TYPE_P))
        BitstreamSkip(bs, 1);
      // The f_codes are present whatever the caller wants, so they are always read.
      if (type != VOP_TYPE_I) {
        fwd = int(BitstreamGetBits(bs, 3));
        if (fwd == 0) return -1;
      }
      if (type == VOP_TYPE_B) {
        bwd = int(BitstreamGetBits(bs, 3));
        if (bwd == 0) return -1;
      }
    }
  }
  if (h->newpred_enable) skip_vop_ids(bs, h);

  if (BitstreamOverread(bs) || mb_number >= mb_count) return -1;
  if (quant) *quant = q;
  if (dc_thr >= 0 && intra_dc_threshold) *intra_dc_threshold = dc_thr;
  if (fwd && fcode_forward) *fcode_forward = fwd;
  if (bwd && fcode_backward) *fcode_backward = bwd;
  return mb_number;
}

// Values arrive in zigzag order, and a zero ends the list early. The bytes 8, 16, 0 give 8 for the
// first entry and 16 for the other 63; a full list of 64 has no closing zero.
bool bs_get_matrix(Bitstream* bs, uint8_t matrix[64]) {
  const uint16_t* zz = scan_tables[0];
  uint8_t last = 0;
  int i = 0;
  for (; i < 64; ++i) {
    const uint8_t value = uint8_t(BitstreamGetBits(bs, 8));
    if (value == 0) break;
    last = value;
    matrix[zz[i]] = value;
  }
  for (; i < 64; ++i) matrix[zz[i]] = last;
  return last != 0;  // a zero first value leaves every entry 0: unusable
}

// Reads a length code, then a signed value of that many bits. It returns false when the length
// code is invalid.
bool get_sprite_trajectory(Bitstream* bs, int* value) {
  const uint32_t peek = BitstreamShowBits(bs, 12);
  int c;
  if ((peek >> 10) == 0) {
    BitstreamSkip(bs, 2);
    *value = 0;
    return true;
  }
  if ((peek >> 9) != 7) {
    // The three-bit codes 010 to 110 stand for lengths 1 to 5.
    c = int(peek >> 9) - 1;
    BitstreamSkip(bs, 3);
  } else {
    // Longer codes are a run of ones closed by a zero: 1110 is length 6, 11110 is 7. The shift
    // leaves the low 20 bits clear, so the inverted word is never zero, for which the builtin
    // would be undefined.
    const int ones = __builtin_clz(~(peek << 20));
    // Twelve ones fill the whole peek without a closing zero, so no length can be told.
    if (ones >= 12) return false;
    c = ones + 3;
    BitstreamSkip(bs, ones + 1);
  }
  // A leading 1 means a positive value as it stands; a leading 0 means the negated complement.
  // With c = 3, 101 is 5, and 010 becomes 101 and so -5.
  const uint32_t bits = BitstreamGetBits(bs, c);
  *value = (bits >> (c - 1)) ? int(bits) : -int(bits ^ ((1u << c) - 1));
  return true;
}

}  // namespace quor
