/* Layout of the public records as a C compiler sees them: every field in its place, of its
 * type, with natural alignment and nothing hidden between fields. Callers and plug-ins built
 * by other compilers rely on this, so it is checked at compile time (C11). */
#include <stddef.h>
#include <stdint.h>

#include "quor.h"

/* IS_TYPE builds a pointer type by writing T followed by a star, which is not valid C for a bare
   int32_t[3]. The typedefs give the array types a name that works there and in _Alignof. */
typedef int32_t i32x3[3];
typedef int32_t i32x4[4];
typedef int32_t i32x8[8];
/* The same for an array of four pointers, the type of the plane field. */
typedef void *ptrx4[4];

/* _Generic does not evaluate its operand, so the null pointer is never dereferenced. Taking the
   address keeps the exact type: an array does not decay to a pointer, so its length counts, and
   const char * is told apart from char *. */
#define IS_TYPE(rec, f, T) _Generic(&((rec *)0)->f, T *: 1, default: 0)
/* Offset of the first byte after the field. The field may be a path such as data.vol.width, which
   lets the same macros look inside a union. */
#define END_OF(rec, f) (offsetof(rec, f) + sizeof(((rec *)0)->f))
/* Integer division drops the remainder: 20 rounded to 8 is 27 / 8 * 8 = 24, while 8 stays 8
   because 15 / 8 is 1. */
#define ROUND_UP(n, a) (((n) + (a) - 1) / (a) * (a))

/* The message is built from the macro arguments, so a failed check names the record, the field and
   the expected type. */
#define FIRST(rec, f, T) _Static_assert(offsetof(rec, f) == 0 && IS_TYPE(rec, f, T), #rec "." #f " first, " #T)
/* The expected offset is the end of the previous field rounded up to the alignment of T, so
   alignment padding is accepted and a wider gap is not. Because _Alignof supplies the alignment,
   the same lines hold for 4-byte and 8-byte pointers. */
#define NEXT(rec, prev, f, T)                                                                  \
  _Static_assert(IS_TYPE(rec, f, T) && offsetof(rec, f) == ROUND_UP(END_OF(rec, prev), _Alignof(T)), \
                 #rec "." #f " right after " #prev ", " #T)
/* Compares the whole size with the end of the last field, rounded up to the alignment of the
   record, so normal tail padding is allowed for. */
#define LAST(rec, f) _Static_assert(sizeof(rec) == ROUND_UP(END_OF(rec, f), _Alignof(rec)), #rec " ends with " #f)

/* The offsets quoted from here on assume 8-byte pointers. csp ends at 4, plane is aligned up to 8
   and ends at 40, and stride fills 40 to 56. This record is embedded in several others below, so a
   change here moves their fields too. */
FIRST(picture_planes, csp, int32_t);
NEXT(picture_planes, csp, plane, ptrx4);
NEXT(picture_planes, plane, stride, i32x4);
LAST(picture_planes, stride);

FIRST(global_init_params, version, int32_t);
NEXT(global_init_params, version, cpu_flags, int32_t);
NEXT(global_init_params, cpu_flags, debug, int32_t);
LAST(global_init_params, debug);

/* Two words fill the first 8 bytes, so build needs no padding; the record ends at 24. */
FIRST(global_info, version, int32_t);
NEXT(global_info, version, actual_version, int32_t);
NEXT(global_info, actual_version, build, const char *);
NEXT(global_info, build, cpu_flags, int32_t);
NEXT(global_info, cpu_flags, thread_count, int32_t);
LAST(global_info, thread_count);

/* Starts with a pointer, followed by nine words: the fields end at 44 and the size is 48, because
   an array of levels must keep each name aligned. */
FIRST(quor_level, name, const char *);
NEXT(quor_level, name, indication, int32_t);
NEXT(quor_level, indication, advanced, int32_t);
NEXT(quor_level, advanced, width, int32_t);
NEXT(quor_level, width, height, int32_t);
NEXT(quor_level, height, max_macroblocks, int32_t);
NEXT(quor_level, max_macroblocks, max_macroblock_rate, int32_t);
NEXT(quor_level, max_macroblock_rate, vbv_size, int32_t);
NEXT(quor_level, vbv_size, bitrate, int32_t);
NEXT(quor_level, bitrate, packet_bits, int32_t);
LAST(quor_level, packet_bits);

FIRST(global_levels, version, int32_t);
NEXT(global_levels, version, count, int32_t);
NEXT(global_levels, count, levels, const quor_level *);
LAST(global_levels, levels);

/* The embedded picture_planes brings pointer alignment with it: input starts at 8 rather than 4,
   output follows at 64 without a gap, and the size is 136. */
FIRST(global_convert_params, version, int32_t);
NEXT(global_convert_params, version, input, picture_planes);
NEXT(global_convert_params, input, output, picture_planes);
NEXT(global_convert_params, output, width, int32_t);
NEXT(global_convert_params, width, height, int32_t);
NEXT(global_convert_params, height, interlacing, int32_t);
LAST(global_convert_params, interlacing);

/* The three leading words end at 12, so handle sits at 16, with four bytes of padding before it. */
FIRST(dec_create_params, version, int32_t);
NEXT(dec_create_params, version, width, int32_t);
NEXT(dec_create_params, width, height, int32_t);
NEXT(dec_create_params, height, handle, void *);
NEXT(dec_create_params, handle, fourcc, int32_t);
NEXT(dec_create_params, fourcc, thread_count, int32_t);
NEXT(dec_create_params, thread_count, idct, int32_t);
LAST(dec_create_params, idct);

/* There are two gaps before aligned fields here: none before bitstream at 8, but four bytes before
   output at 24 and four of tail padding after brightness, giving 88. */
FIRST(dec_frame, version, int32_t);
NEXT(dec_frame, version, decode_flags, int32_t);
NEXT(dec_frame, decode_flags, bitstream, const void *);
NEXT(dec_frame, bitstream, length, int32_t);
NEXT(dec_frame, length, output, picture_planes);
NEXT(dec_frame, output, brightness, int32_t);
LAST(dec_frame, brightness);

/* Statistics: two words, then eight data words (the vop view holds one pointer among them). */
FIRST(dec_stats, version, int32_t);
/* The union after this field holds a pointer in one view and so has pointer alignment; two leading
   words place it at 8 without padding. */
NEXT(dec_stats, version, type, int32_t);
NEXT(dec_stats, type, data.data, i32x8);
/* then the fields that QUOR_DEC_MORE_STATS asks for, appended after the union */
NEXT(dec_stats, data, placeholders, int32_t);
/* The union spans 8 to 40, so these appended words run from placeholders at 40 to the end of
   matrix_coefficients at 76, and the size rounds up to 80. */
NEXT(dec_stats, placeholders, time_seconds, int32_t);
NEXT(dec_stats, time_seconds, time_ticks, int32_t);
NEXT(dec_stats, time_ticks, video_signal_type, int32_t);
NEXT(dec_stats, video_signal_type, video_format, int32_t);
NEXT(dec_stats, video_format, video_range, int32_t);
NEXT(dec_stats, video_range, colour_primaries, int32_t);
NEXT(dec_stats, colour_primaries, transfer_characteristics, int32_t);
NEXT(dec_stats, transfer_characteristics, matrix_coefficients, int32_t);
LAST(dec_stats, matrix_coefficients);
/* The chain starts again from type, because the views of a union share their starting offset. The
   eight vol words fill 8 to 40 exactly. */
NEXT(dec_stats, type, data.vol.decode_flags, int32_t);
NEXT(dec_stats, data.vol.decode_flags, data.vol.width, int32_t);
NEXT(dec_stats, data.vol.width, data.vol.height, int32_t);
NEXT(dec_stats, data.vol.height, data.vol.aspect_ratio, int32_t);
NEXT(dec_stats, data.vol.aspect_ratio, data.vol.par_width, int32_t);
NEXT(dec_stats, data.vol.par_width, data.vol.par_height, int32_t);
NEXT(dec_stats, data.vol.par_height, data.vol.time_resolution, int32_t);
NEXT(dec_stats, data.vol.time_resolution, data.vol.frame_ticks, int32_t);
/* Second restart from type, for the view with the pointer. */
NEXT(dec_stats, type, data.vop.decode_flags, int32_t);
NEXT(dec_stats, data.vop.decode_flags, data.vop.time_base, int32_t);
NEXT(dec_stats, data.vop.time_base, data.vop.time_increment, int32_t);
/* time_increment ends at 20, so the pointer is aligned up to 24. The two words after it end at 40,
   which uses up the eight data words; with 4-byte pointers the view ends at 32. */
NEXT(dec_stats, data.vop.time_increment, data.vop.quant_store, int32_t *);
NEXT(dec_stats, data.vop.quant_store, data.vop.quant_store_stride, int32_t);
NEXT(dec_stats, data.vop.quant_store_stride, data.vop.concealed, int32_t);
/* A view that outgrew data.data would enlarge the union and move the appended fields, changing the
   layout for callers already built. */
_Static_assert(END_OF(dec_stats, data.vop.concealed) <= END_OF(dec_stats, data.data) &&
                   END_OF(dec_stats, data.vol.frame_ticks) <= END_OF(dec_stats, data.data),
               "dec_stats: both views fit in the eight data words");

/* Four words, 16 bytes in total; the encoder and plug-in parameters below point to entries of this
   type. */
FIRST(zone_entry, frame, int32_t);
NEXT(zone_entry, frame, mode, int32_t);
NEXT(zone_entry, mode, increment, int32_t);
NEXT(zone_entry, increment, base, int32_t);
LAST(zone_entry, base);

/* quor_plugin_func is itself a pointer type, as the checks at the end of the file show, so an
   entry is two pointers. */
FIRST(plugin_entry, func, quor_plugin_func);
NEXT(plugin_entry, func, param, void *);
LAST(plugin_entry, param);

/* Counts and pointers alternate here, so padding depends on position: zone_count ends at 20 and
   zone_list starts at 24, then plugin_count ends at 36 and plugin_list starts at 40. */
FIRST(encoder_create_params, version, int32_t);
NEXT(encoder_create_params, version, profile, int32_t);
NEXT(encoder_create_params, profile, width, int32_t);
NEXT(encoder_create_params, width, height, int32_t);
NEXT(encoder_create_params, height, zone_count, int32_t);
NEXT(encoder_create_params, zone_count, zone_list, zone_entry *);
NEXT(encoder_create_params, zone_list, plugin_count, int32_t);
NEXT(encoder_create_params, plugin_count, plugin_list, plugin_entry *);
NEXT(encoder_create_params, plugin_list, thread_count, int32_t);
NEXT(encoder_create_params, thread_count, max_bframes, int32_t);
NEXT(encoder_create_params, max_bframes, global_flags, int32_t);
NEXT(encoder_create_params, global_flags, time_increment, int32_t);
NEXT(encoder_create_params, time_increment, time_resolution, int32_t);
NEXT(encoder_create_params, time_resolution, max_key_interval, int32_t);
NEXT(encoder_create_params, max_key_interval, frame_drop_ratio, int32_t);
NEXT(encoder_create_params, frame_drop_ratio, bquant_ratio, int32_t);
NEXT(encoder_create_params, bquant_ratio, bquant_offset, int32_t);
/* The arrays need only the alignment of int32_t: quant_floor starts at 84, straight after
   bquant_offset, and quant_ceiling ends at 108. handle is then aligned up to 112. */
NEXT(encoder_create_params, bquant_offset, quant_floor, i32x3);
NEXT(encoder_create_params, quant_floor, quant_ceiling, i32x3);
NEXT(encoder_create_params, quant_ceiling, handle, void *);
NEXT(encoder_create_params, handle, first_frame_number, int32_t);
NEXT(encoder_create_params, first_frame_number, slice_count, int32_t);
NEXT(encoder_create_params, slice_count, video_format, int32_t);
NEXT(encoder_create_params, video_format, video_range, int32_t);
NEXT(encoder_create_params, video_range, colour_primaries, int32_t);
NEXT(encoder_create_params, colour_primaries, transfer_characteristics, int32_t);
NEXT(encoder_create_params, transfer_characteristics, matrix_coefficients, int32_t);
NEXT(encoder_create_params, matrix_coefficients, level_bitrate, int32_t);
NEXT(encoder_create_params, level_bitrate, level_vbv_size, int32_t);
NEXT(encoder_create_params, level_vbv_size, level_vol_flags, int32_t);
NEXT(encoder_create_params, level_vol_flags, level, int32_t);
NEXT(encoder_create_params, level, level_exceeded, int32_t);
NEXT(encoder_create_params, level_exceeded, packet_bits, int32_t);
/* The only 64-bit integer field in these checks. packet_bits ends at 172, so it lands at 176 and
   the record is 184 bytes. */
NEXT(encoder_create_params, packet_bits, first_stamp, int64_t);
LAST(encoder_create_params, first_stamp);

/* Both matrix pointers come after two words and need no padding, and the six words from
   aspect_ratio_info on end at 48, where input starts. The only gap is before bitstream, from 116
   to 120. */
FIRST(encoder_frame_params, version, int32_t);
NEXT(encoder_frame_params, version, vol_flags, int32_t);
NEXT(encoder_frame_params, vol_flags, quant_intra_matrix, const uint8_t *);
NEXT(encoder_frame_params, quant_intra_matrix, quant_inter_matrix, const uint8_t *);
NEXT(encoder_frame_params, quant_inter_matrix, aspect_ratio_info, int32_t);
NEXT(encoder_frame_params, aspect_ratio_info, par_width, int32_t);
NEXT(encoder_frame_params, par_width, par_height, int32_t);
NEXT(encoder_frame_params, par_height, time_increment, int32_t);
NEXT(encoder_frame_params, time_increment, vop_flags, int32_t);
NEXT(encoder_frame_params, vop_flags, motion_flags, int32_t);
NEXT(encoder_frame_params, motion_flags, input, picture_planes);
NEXT(encoder_frame_params, input, type, int32_t);
NEXT(encoder_frame_params, type, quant, int32_t);
NEXT(encoder_frame_params, quant, bframe_threshold, int32_t);
NEXT(encoder_frame_params, bframe_threshold, bitstream, void *);
NEXT(encoder_frame_params, bitstream, length, int32_t);
NEXT(encoder_frame_params, length, out_flags, int32_t);
LAST(encoder_frame_params, out_flags);

/* Thirteen 32-bit words, nothing else. */
FIRST(encoder_frame_stats, version, int32_t);
NEXT(encoder_frame_stats, version, type, int32_t);
NEXT(encoder_frame_stats, type, quant, int32_t);
NEXT(encoder_frame_stats, quant, vol_flags, int32_t);
NEXT(encoder_frame_stats, vol_flags, vop_flags, int32_t);
NEXT(encoder_frame_stats, vop_flags, length, int32_t);
NEXT(encoder_frame_stats, length, header_length, int32_t);
NEXT(encoder_frame_stats, header_length, intra_mbs, int32_t);
NEXT(encoder_frame_stats, intra_mbs, inter_mbs, int32_t);
NEXT(encoder_frame_stats, inter_mbs, skipped_mbs, int32_t);
NEXT(encoder_frame_stats, skipped_mbs, sse_y, int32_t);
NEXT(encoder_frame_stats, sse_y, sse_u, int32_t);
NEXT(encoder_frame_stats, sse_u, sse_v, int32_t);
LAST(encoder_frame_stats, sse_v);
/* States the total on its own: 52 bytes. With nothing wider than a word inside, there is no tail
   padding, and the record can follow a word directly when embedded. */
_Static_assert(sizeof(encoder_frame_stats) == 13 * sizeof(int32_t), "encoder_frame_stats: 13 words");

FIRST(plugin_info, version, int32_t);
NEXT(plugin_info, version, flags, int32_t);
LAST(plugin_info, flags);

/* The words come in pairs between the pointers, so this record has no padding with 8-byte
   pointers: zone_list is at 8, param at 40 and the size is 48. */
FIRST(plugin_create_params, version, int32_t);
NEXT(plugin_create_params, version, zone_count, int32_t);
NEXT(plugin_create_params, zone_count, zone_list, zone_entry *);
NEXT(plugin_create_params, zone_list, width, int32_t);
NEXT(plugin_create_params, width, height, int32_t);
NEXT(plugin_create_params, height, mb_width, int32_t);
NEXT(plugin_create_params, mb_width, mb_height, int32_t);
NEXT(plugin_create_params, mb_height, time_increment, int32_t);
NEXT(plugin_create_params, time_increment, time_resolution, int32_t);
NEXT(plugin_create_params, time_resolution, param, void *);
LAST(plugin_create_params, param);

FIRST(plugin_destroy_params, version, int32_t);
NEXT(plugin_destroy_params, version, num_frames, int32_t);
LAST(plugin_destroy_params, num_frames);

/* The longest chain built from other records: zone is aligned up to 8, and the two arrays fill 40
   to 64, where the first of three consecutive picture_planes begins. */
FIRST(PluginData, version, int32_t);
NEXT(PluginData, version, zone, zone_entry *);
NEXT(PluginData, zone, width, int32_t);
NEXT(PluginData, width, height, int32_t);
NEXT(PluginData, height, mb_width, int32_t);
NEXT(PluginData, mb_width, mb_height, int32_t);
NEXT(PluginData, mb_height, time_increment, int32_t);
NEXT(PluginData, time_increment, time_resolution, int32_t);
NEXT(PluginData, time_resolution, quant_floor, i32x3);
NEXT(PluginData, quant_floor, quant_ceiling, i32x3);
NEXT(PluginData, quant_ceiling, reference, picture_planes);
NEXT(PluginData, reference, current, picture_planes);
NEXT(PluginData, current, source, picture_planes);
NEXT(PluginData, source, frame_number, int32_t);
NEXT(PluginData, frame_number, type, int32_t);
NEXT(PluginData, type, quant, int32_t);
/* source ends at 232 and three words follow, so the pointer moves from 244 to 248. */
NEXT(PluginData, quant, quant_changes, int32_t *);
NEXT(PluginData, quant_changes, quant_changes_stride, int32_t);
NEXT(PluginData, quant_changes_stride, vop_flags, int32_t);
NEXT(PluginData, vop_flags, vol_flags, int32_t);
NEXT(PluginData, vol_flags, motion_flags, int32_t);
/* Four words after quant_changes_stride's start at 256 end at 272, so this pointer needs no
   padding. */
NEXT(PluginData, motion_flags, lambda, float *);
NEXT(PluginData, lambda, length, int32_t);
NEXT(PluginData, length, intra_mbs, int32_t);
NEXT(PluginData, intra_mbs, inter_mbs, int32_t);
NEXT(PluginData, inter_mbs, skipped_mbs, int32_t);
NEXT(PluginData, skipped_mbs, sse_y, int32_t);
NEXT(PluginData, sse_y, sse_u, int32_t);
NEXT(PluginData, sse_u, sse_v, int32_t);
NEXT(PluginData, sse_v, bquant_ratio, int32_t);
NEXT(PluginData, bquant_ratio, bquant_offset, int32_t);
/* The embedded record has word alignment, so it starts at 316 directly after bquant_offset and
   ends at 368, already a multiple of 8. */
NEXT(PluginData, bquant_offset, stats, encoder_frame_stats);
LAST(PluginData, stats);

FIRST(single_params, version, int32_t);
NEXT(single_params, version, bitrate, int32_t);
NEXT(single_params, bitrate, reaction_delay_factor, int32_t);
NEXT(single_params, reaction_delay_factor, averaging_period, int32_t);
NEXT(single_params, averaging_period, smoothing_buffer, int32_t);
LAST(single_params, smoothing_buffer);

FIRST(twopass1_params, version, int32_t);
NEXT(twopass1_params, version, filename, const char *);
LAST(twopass1_params, filename);

/* version and bitrate fill the space before filename, unlike twopass1_params, where four bytes of
   padding stand there. Thirteen words follow and end at 68, so the size is 72. */
FIRST(twopass2_params, version, int32_t);
NEXT(twopass2_params, version, bitrate, int32_t);
NEXT(twopass2_params, bitrate, filename, const char *);
NEXT(twopass2_params, filename, iframe_boost, int32_t);
NEXT(twopass2_params, iframe_boost, high_scene_degradation, int32_t);
NEXT(twopass2_params, high_scene_degradation, low_scene_improvement, int32_t);
NEXT(twopass2_params, low_scene_improvement, overflow_strength, int32_t);
NEXT(twopass2_params, overflow_strength, max_overflow_improvement, int32_t);
NEXT(twopass2_params, max_overflow_improvement, max_overflow_degradation, int32_t);
NEXT(twopass2_params, max_overflow_degradation, iframe_reduction, int32_t);
NEXT(twopass2_params, iframe_reduction, iframe_reduction_distance, int32_t);
NEXT(twopass2_params, iframe_reduction_distance, container_overhead, int32_t);
NEXT(twopass2_params, container_overhead, vbv_size, int32_t);
NEXT(twopass2_params, vbv_size, vbv_initial, int32_t);
NEXT(twopass2_params, vbv_initial, vbv_max_rate, int32_t);
NEXT(twopass2_params, vbv_max_rate, vbv_peak_rate, int32_t);
LAST(twopass2_params, vbv_peak_rate);

FIRST(lumimasking_params, version, int32_t);
NEXT(lumimasking_params, version, method, int32_t);
LAST(lumimasking_params, method);

/* This record has no version field: print_each is at offset 0 and stat_path at 8. cpu_flags ends
   at 28, and the size is 32. */
FIRST(ssim_params, print_each, int32_t);
NEXT(ssim_params, print_each, stat_path, const char *);
NEXT(ssim_params, stat_path, visualize, int32_t);
NEXT(ssim_params, visualize, accuracy, int32_t);
NEXT(ssim_params, accuracy, cpu_flags, int32_t);
LAST(ssim_params, cpu_flags);

/* The plug-in entry point has the library's own entry-point shape. */
_Static_assert(_Generic(&quor_encore, quor_plugin_func: 1, default: 0), "plug-in entry point shape");
/* An exact match means the function can be stored in plugin_entry.func without a cast. Another
   return type or parameter list selects the default 0 and stops the build; the operand is not
   evaluated, so nothing is called. */
_Static_assert(_Generic(&quor_plugin_single, quor_plugin_func: 1, default: 0), "one-pass plug-in shape");
_Static_assert(_Generic(&quor_plugin_2pass1, quor_plugin_func: 1, default: 0), "first-pass plug-in shape");
_Static_assert(_Generic(&quor_plugin_2pass2, quor_plugin_func: 1, default: 0), "second-pass plug-in shape");
_Static_assert(_Generic(&quor_plugin_lumimasking, quor_plugin_func: 1, default: 0), "masking plug-in shape");
_Static_assert(_Generic(&quor_plugin_dump, quor_plugin_func: 1, default: 0), "dump plug-in shape");
_Static_assert(_Generic(&quor_plugin_psnr, quor_plugin_func: 1, default: 0), "PSNR plug-in shape");
_Static_assert(_Generic(&quor_plugin_ssim, quor_plugin_func: 1, default: 0), "SSIM plug-in shape");
_Static_assert(_Generic(&quor_plugin_psnrhvsm, quor_plugin_func: 1, default: 0), "PSNR-HVS-M plug-in shape");

/* Nothing is left to do at run time: once this compiles, the assertions have held for this
   compiler and target. */
int main(void) { return 0; }
