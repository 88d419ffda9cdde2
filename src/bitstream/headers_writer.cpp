// Stream header writers: visual object sequence, VOL, GOV, VOP, user data and video packet headers.
#include "bitstream/headers.h"

#include <cstdio>
#include <cstdlib>

#include "bitstream/header_codes.h"

namespace quor {

using namespace header_codes;

namespace {

// Ones between the fields keep their zeros from joining into a start code prefix.
inline void put_marker(Bitstream* bs) { BitstreamPutBit(bs, 1); }

// A zero entry is refused because bs_put_matrix ends a shortened list with a zero byte, so a
// reader would stop there. Null passes, since no matrix is sent then.
bool matrix_writable(const uint8_t* m) {
  if (!m) return true;
  for (int i = 0; i < 64; ++i)
    if (m[i] == 0) return false;
  return true;
}

}  // namespace

// Sends the entries in zigzag order and cuts the run of equal values at the end down to its first
// entry, which the reader repeats. A matrix filled with 16 goes out as the two bytes 16 and 0; one
// whose last two entries differ takes 64 bytes and no closing zero.
void bs_put_matrix(Bitstream* bs, const uint8_t matrix[64]) {
  const uint16_t* zz = scan_tables[0];
  const uint8_t last = matrix[zz[63]];
  int n = 63;
  while (n > 0 && matrix[zz[n - 1]] == last) --n;
  for (int i = 0; i <= n; ++i) BitstreamPutBits(bs, matrix[zz[i]], 8);
  if (n < 63) BitstreamPutBits(bs, 0, 8);
}

int vol_object_type(const VolWriteParams& p) {
  return (p.mpeg_quant || p.quarter_sample || p.gmc || p.interlaced || p.max_bframes > 0) ? 17 : 1;
}

// The checks run before the first bit is put, so a return of -1 leaves the stream untouched.
int BitstreamWriteVolHeader(Bitstream* bs, const VolWriteParams* p) {
  // 8191 is the largest value the 13-bit size fields hold.
  if (p->width < 1 || p->width > 8191 || p->height < 1 || p->height > 8191) return -1;
  if (p->time_resolution < 1 || p->time_resolution > 65535) return -1;
  if (p->aspect_ratio_info < 0 || p->aspect_ratio_info > 15) return -1;
  if (p->signal.present && (p->signal.video_format < 0 || p->signal.video_format > 7 || p->signal.video_range < 0 ||
                            p->signal.video_range > 1))
    return -1;
  if (p->signal.present && p->signal.colour_description &&
      !(p->signal.colour_primaries >= 1 && p->signal.colour_primaries <= 255 &&
        p->signal.transfer_characteristics >= 1 && p->signal.transfer_characteristics <= 255 &&
        p->signal.matrix_coefficients >= 1 && p->signal.matrix_coefficients <= 255))
    return -1;
  if (p->mpeg_quant && (!matrix_writable(p->intra_matrix) || !matrix_writable(p->inter_matrix))) return -1;

  // The version decides the layout below: 2 widens the sprite field from one bit to two and adds
  // the quarter_sample, newpred and reduced resolution bits. B-frames, interlacing or MPEG
  // quantization alone give object type 17 but stay at version 1.
  const int version = (p->quarter_sample || p->gmc) ? 2 : 1;
  const int object_type = vol_object_type(*p);
  const int profile = p->profile ? p->profile : (object_type == 17 ? 0xF5 : 0x03);
  // BitstreamWriteVopHeader sizes its ticks field the same way, so both headers must be given the
  // same time_resolution.
  const int bits = time_bits(p->time_resolution);

  BitstreamPutBits(bs, VISOBJSEQ_START_CODE, 32);
  BitstreamPutBits(bs, uint32_t(profile) & 0xFF, 8);
  BitstreamPad(bs);

  BitstreamPutBits(bs, VISOBJ_START_CODE, 32);
  BitstreamPutBits(bs, 0, 1);  // is_visual_object_identifier
  BitstreamPutBits(bs, VISOBJ_TYPE_VIDEO, 4);
  const VideoSignal& vs = p->signal;
  BitstreamPutBits(bs, vs.present ? 1 : 0, 1);  // video_signal_type
  if (vs.present) {
    BitstreamPutBits(bs, uint32_t(vs.video_format), 3);
    BitstreamPutBits(bs, uint32_t(vs.video_range), 1);
    BitstreamPutBits(bs, vs.colour_description ? 1 : 0, 1);
    if (vs.colour_description) {
      BitstreamPutBits(bs, uint32_t(vs.colour_primaries), 8);
      BitstreamPutBits(bs, uint32_t(vs.transfer_characteristics), 8);
      BitstreamPutBits(bs, uint32_t(vs.matrix_coefficients), 8);
    }
  }
  BitstreamPadAlways(bs);

  BitstreamPutBits(bs, VIDOBJ_START_CODE, 32);
  BitstreamPad(bs);

  BitstreamPutBits(bs, VIDOBJLAY_START_CODE, 32);
  BitstreamPutBits(bs, 0, 1);  // random_accessible_vol
  BitstreamPutBits(bs, uint32_t(object_type), 8);
  if (version == 1) {
    BitstreamPutBits(bs, 0, 1);  // is_object_layer_identifier
  } else {
    // The version is announced here because a reader decides by it whether the version 2 fields
    // further down are present.
    BitstreamPutBits(bs, 1, 1);
    BitstreamPutBits(bs, 2, 4);  // video_object_layer_verid
    BitstreamPutBits(bs, 4, 3);  // priority
  }
  BitstreamPutBits(bs, uint32_t(p->aspect_ratio_info), 4);
  if (p->aspect_ratio_info == ASPECT_CUSTOM) {
    BitstreamPutBits(bs, uint32_t(p->par_width), 8);
    BitstreamPutBits(bs, uint32_t(p->par_height), 8);
  }
  BitstreamPutBits(bs, 1, 1);  // vol_control_parameters
  BitstreamPutBits(bs, 1, 2);  // chroma_format 4:2:0
  // A 1 promises the decoder that no B-VOPs follow, so it can show pictures without a reordering
  // delay.
  BitstreamPutBits(bs, p->max_bframes > 0 ? 0 : 1, 1);  // low_delay
  BitstreamPutBits(bs, 0, 1);  // vbv_parameters
  BitstreamPutBits(bs, SHAPE_RECTANGULAR, 2);
  put_marker(bs);
  BitstreamPutBits(bs, uint32_t(p->time_resolution), 16);
  put_marker(bs);
  // A duration the field cannot carry is left out: the rate is then simply not announced.
  if (p->frame_duration > 0 && p->frame_duration < (1 << bits)) {
    // With a field of 5 bits, durations 1 to 31 are announced, while 0 or 32 take the other
    // branch.
    BitstreamPutBits(bs, 1, 1);
    BitstreamPutBits(bs, uint32_t(p->frame_duration), bits);
  } else {
    BitstreamPutBits(bs, 0, 1);
  }
  put_marker(bs);
  BitstreamPutBits(bs, uint32_t(p->width), 13);
  put_marker(bs);
  BitstreamPutBits(bs, uint32_t(p->height), 13);
  put_marker(bs);
  BitstreamPutBits(bs, p->interlaced ? 1 : 0, 1);
  BitstreamPutBits(bs, 1, 1);  // obmc_disable
  if (version == 1) {
    BitstreamPutBits(bs, SPRITE_NONE, 1);
  } else {
    BitstreamPutBits(bs, p->gmc ? SPRITE_GMC : SPRITE_NONE, 2);
    if (p->gmc) {
      // Must equal the number of warp points that BitstreamWriteVopHeader puts into each S-VOP.
      BitstreamPutBits(bs, 3, 6);  // no_of_sprite_warping_points
      BitstreamPutBits(bs, 3, 2);  // sprite_warping_accuracy
      BitstreamPutBits(bs, 0, 1);  // sprite_brightness_change
    }
  }
  BitstreamPutBits(bs, 0, 1);  // not_8_bit
  BitstreamPutBits(bs, p->mpeg_quant ? 1 : 0, 1);
  if (p->mpeg_quant) {
    // A null matrix is announced as 0, which leaves the decoder on the default matrix of the
    // standard.
    BitstreamPutBits(bs, p->intra_matrix ? 1 : 0, 1);
    if (p->intra_matrix) bs_put_matrix(bs, p->intra_matrix);
    BitstreamPutBits(bs, p->inter_matrix ? 1 : 0, 1);
    if (p->inter_matrix) bs_put_matrix(bs, p->inter_matrix);
  }
  if (version == 2) BitstreamPutBits(bs, p->quarter_sample ? 1 : 0, 1);
  BitstreamPutBits(bs, 1, 1);  // complexity_estimation_disable
  // Video packets begin with resync markers, so the layer must allow them when there are several
  // slices or partitions.
  BitstreamPutBits(bs, p->slice_count > 1 || p->data_partitioned ? 0 : 1, 1);  // resync_marker_disable
  BitstreamPutBits(bs, p->data_partitioned ? 1 : 0, 1);
  if (p->data_partitioned) BitstreamPutBits(bs, p->reversible_vlc ? 1 : 0, 1);
  if (version == 2) {
    BitstreamPutBits(bs, 0, 1);  // newpred_enable
    BitstreamPutBits(bs, 0, 1);  // reduced_resolution_vop_enable
  }
  BitstreamPutBits(bs, 0, 1);  // scalability
  BitstreamPadAlways(bs);

  if (p->divx_userdata) {
    static const char divx[] = "DivX503b1393p";
    // The string has 13 characters; the final p goes out only for packed streams with B-frames.
    const int n = (p->packed && p->max_bframes > 0) ? 13 : 12;
    BitstreamWriteUserData(bs, divx, n);
  }
  // Room for the longest non-negative number: 4 letters, 10 digits, the C and the terminating zero
  // make 16.
  char build[16];
  const int n = std::snprintf(build, sizeof build, "QuoR%04d%s", kQuorBuildNumber, p->static_bias ? "C" : "");
  BitstreamWriteUserData(bs, build, n);
  if (p->accurate_idct) BitstreamWriteUserData(bs, kAccurateIdctMark, int(sizeof kAccurateIdctMark) - 1);
  return 0;
}

// Refuses bad parameters before writing, like the VOL header. The quantizer and the f codes are
// checked only for a coded VOP, because an uncoded one ends before those fields.
int BitstreamWriteVopHeader(Bitstream* bs, const VopWriteParams* p, int vop_coded) {
  if (p->coding_type < VOP_TYPE_I || p->coding_type > VOP_TYPE_S) return -1;
  if (p->time_resolution < 1 || p->time_resolution > 65535 || p->seconds < 0) return -1;
  const int bits = time_bits(p->time_resolution);
  if (p->ticks < 0 || p->ticks >= (1 << bits)) return -1;
  if (vop_coded) {
    if (p->quant < 1 || p->quant > 31) return -1;
    if (p->coding_type != VOP_TYPE_I && (p->fcode < 1 || p->fcode > 7)) return -1;
    if (p->coding_type == VOP_TYPE_B && (p->bcode < 1 || p->bcode > 7)) return -1;
  }

  BitstreamPutBits(bs, VOP_START_CODE, 32);
  BitstreamPutBits(bs, uint32_t(p->coding_type), 2);
  // Whole seconds are sent in unary, a one for each and a closing zero: 2 gives 110. The count is
  // relative to the stream's running time base, so it should stay small.
  for (int i = 0; i < p->seconds; ++i) BitstreamPutBit(bs, 1);
  BitstreamPutBit(bs, 0);
  put_marker(bs);
  BitstreamPutBits(bs, uint32_t(p->ticks), bits);
  put_marker(bs);
  if (!vop_coded) {
    BitstreamPutBits(bs, 0, 1);
    return 0;
  }
  BitstreamPutBits(bs, 1, 1);
  if (p->coding_type == VOP_TYPE_P || p->coding_type == VOP_TYPE_S)
    BitstreamPutBits(bs, p->rounding_type ? 1 : 0, 1);
  // Threshold 0 keeps intra DC in its own codes at every quantizer, which the partitioned writers
  // count on when they call CodeIntraDC without looking at the quantizer.
  BitstreamPutBits(bs, 0, 3);  // intra_dc_vlc_thr
  // These two bits exist only if the VOL header announced interlacing, so both headers need the
  // same setting.
  if (p->interlaced) {
    BitstreamPutBits(bs, p->top_field_first ? 1 : 0, 1);
    BitstreamPutBits(bs, p->alternate_vertical_scan ? 1 : 0, 1);
  }
  if (p->coding_type == VOP_TYPE_S) {
    for (int i = 0; i < 3; ++i) {
      put_sprite_trajectory(bs, p->warp_points[i].x);
      put_marker(bs);
      put_sprite_trajectory(bs, p->warp_points[i].y);
      put_marker(bs);
    }
  }
  BitstreamPutBits(bs, uint32_t(p->quant), 5);
  if (p->coding_type != VOP_TYPE_I) BitstreamPutBits(bs, uint32_t(p->fcode), 3);
  if (p->coding_type == VOP_TYPE_B) BitstreamPutBits(bs, uint32_t(p->bcode), 3);
  return 0;
}

// Rounds the stamp to the nearest second and splits it into a time of day; negative times become
// 0. With a resolution of 25, stamp 74 gives (74 + 12) / 25 = 3 seconds. The fields add up to 52
// bits, so the caller must pad before the next start code.
void BitstreamWriteGroupOfVopHeader(Bitstream* bs, int64_t stamp, int32_t time_resolution, int closed) {
  const int64_t res = time_resolution > 0 ? time_resolution : 1;
  int64_t s = (stamp + res / 2) / res;
  if (s < 0) s = 0;
  BitstreamPutBits(bs, GRPOFVOP_START_CODE, 32);
  // Hours wrap after a day: 90000 seconds are 25 hours and are written as 1.
  BitstreamPutBits(bs, uint32_t((s / 3600) % 24), 5);
  BitstreamPutBits(bs, uint32_t((s / 60) % 60), 6);
  put_marker(bs);
  BitstreamPutBits(bs, uint32_t(s % 60), 6);
  BitstreamPutBits(bs, closed ? 1 : 0, 1);
  BitstreamPutBits(bs, 0, 1);  // broken_link
}

// Bytes go out unescaped, so the payload must not contain a start code prefix. A count of 0 leaves
// just the start code.
void BitstreamWriteUserData(Bitstream* bs, const void* bytes, int count) {
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  BitstreamPad(bs);
  BitstreamPutBits(bs, USERDATA_START_CODE, 32);
  for (int i = 0; i < count; ++i) BitstreamPutBits(bs, b[i], 8);
}

void BitstreamWriteEndOfSequence(Bitstream* bs) {
  // A picture ends with its own stuffing: a second stuffing byte would read as picture data.
  BitstreamPad(bs);
  BitstreamPutBits(bs, VISOBJSEQ_STOP_CODE, 32);
}

// Length of the marker, its closing one included. It grows with the f code because larger f codes
// allow longer zero runs in the vector data. A P-VOP with fcode 1 gets 17 bits; a B-VOP with 1 and
// 1 gets the minimum of 18, with 3 and 2 it gets 19.
int resync_marker_bits(int coding_type, int fcode, int bcode) {
  if (coding_type == VOP_TYPE_I) return 17;
  if (coding_type == VOP_TYPE_B) {
    const int larger = fcode > bcode ? fcode : bcode;
    return 16 + larger < 18 ? 18 : 16 + larger;
  }
  return 16 + fcode;
}

void write_video_packet_header(Bitstream* bs, int coding_type, int fcode, int bcode, int mb_count,
                               int mb_number, int quant) {
  // The value 1 in n bits is n - 1 zeros and a one, 16 zeros in an I-VOP.
  BitstreamPutBits(bs, 1, resync_marker_bits(coding_type, fcode, bcode));
  // Wide enough for the last macroblock number: 396 macroblocks need 9 bits for 395.
  BitstreamPutBits(bs, uint32_t(mb_number), log2bin(uint32_t(mb_count > 0 ? mb_count - 1 : 0)));
  BitstreamPutBits(bs, uint32_t(quant), 5);
  BitstreamPutBits(bs, 0, 1);  // header_extension_code
}

// Codes a size prefix and then that many value bits. For 5 the size is 3, giving 100 and 101; for
// 100 it is 7, giving 11110 and 1100100. Zero is the prefix 00 alone.
void put_sprite_trajectory(Bitstream* bs, int value) {
  // The clamp keeps the size at 14 bits or less.
  if (value > 16383) value = 16383;
  if (value < -16383) value = -16383;
  if (value == 0) {
    BitstreamPutBits(bs, 0, 2);
    return;
  }
  const uint32_t mag = uint32_t(std::abs(value));
  const int c = log2bin(mag);
  if (c <= 5)
    BitstreamPutBits(bs, uint32_t(c + 1), 3);
  else
    BitstreamPutBits(bs, ((1u << (c - 3)) - 1) << 1, c - 2);
  // Negative values are sent with their magnitude bits inverted, so the leading bit tells the
  // sign: -5 ends in 010.
  BitstreamPutBits(bs, value > 0 ? mag : (((1u << c) - 1) ^ mag), c);
}

}  // namespace quor
