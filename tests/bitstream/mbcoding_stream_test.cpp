// Reads the macroblock layer of streams made by another encoder: every macroblock of every
// picture must parse without a code error and each picture must end, after its stuffing, right
// at the next start code. Only the few header fields these simple-profile streams use are read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "bitstream/bitstream.h"
#include "bitstream/mbcoding.h"
#include "kernels/kernel_table.h"
#include "test_paths.h"
#include "utils/cpu.h"

namespace quor {
namespace {

// A file that can't be opened yields an empty vector, which the test's ASSERT_FALSE on empty()
// turns into a failure.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The bound i + 3 < size leaves room for the id byte behind 00 00 01, so callers may read d[i + 3]
// and pass a length of at least 4. Written as a sum, it also can't wrap for files shorter than
// three bytes.
std::vector<size_t> start_codes(const std::vector<uint8_t>& d) {
  std::vector<size_t> out;
  for (size_t i = 0; i + 3 < d.size(); ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) out.push_back(i);
  return out;
}

// ok stays false on each early return of parse_vol, so a header with unsupported tools is rejected
// by the test instead of being half used.
struct MiniVol {
  int time_bits = 0;
  int mpeg_quant = 0;
  int mb_width = 0, mb_height = 0;
  bool ok = false;
};

// The video object layer as this encoder writes it for simple-profile rectangular video.
MiniVol parse_vol(const uint8_t* p, size_t n) {
  MiniVol v;
  Bitstream bs;
  BitstreamInit(&bs, p + 4, n - 4);
  BitstreamSkip(&bs, 1 + 8);  // random_accessible_vol, type
  // The version decides the layout further down: with verid 1 the sprite field is one bit wide and
  // there is no quarter-sample bit.
  int verid = 1;
  if (BitstreamGetBit(&bs)) {
    verid = static_cast<int>(BitstreamGetBits(&bs, 4));
    BitstreamSkip(&bs, 3);
  }
  // Aspect ratio code 15 is the extended form, followed by 8 bits of width and 8 of height.
  if (BitstreamGetBits(&bs, 4) == 15) BitstreamSkip(&bs, 16);
  if (BitstreamGetBit(&bs)) {  // vol_control_parameters
    BitstreamSkip(&bs, 3);
    if (BitstreamGetBit(&bs)) return v;  // vbv parameters: not expected here
  }
  if (BitstreamGetBits(&bs, 2) != 0) return v;  // rectangular only
  BitstreamSkip(&bs, 1);
  const int res = static_cast<int>(BitstreamGetBits(&bs, 16));
  BitstreamSkip(&bs, 1);
  // The time increment runs from 0 to res - 1, so its width follows from res - 1: a resolution of
  // 30000 needs 15 bits. A resolution of 1 still takes one bit. parse_vop skips the same width in
  // each picture header.
  v.time_bits = res > 1 ? log2bin(uint32_t(res - 1)) : 1;
  if (BitstreamGetBit(&bs)) BitstreamSkip(&bs, v.time_bits);
  BitstreamSkip(&bs, 1);
  const int w = static_cast<int>(BitstreamGetBits(&bs, 13));
  BitstreamSkip(&bs, 1);
  const int h = static_cast<int>(BitstreamGetBits(&bs, 13));
  BitstreamSkip(&bs, 1);
  // Rounds up to whole macroblocks: a width of 180 gives 195 / 16 = 12.
  v.mb_width = (w + 15) / 16;
  v.mb_height = (h + 15) / 16;
  const int interlaced = static_cast<int>(BitstreamGetBit(&bs));
  BitstreamSkip(&bs, 1);  // obmc_disable
  const int sprite = static_cast<int>(BitstreamGetBits(&bs, verid == 1 ? 1 : 2));
  const int not_8_bit = static_cast<int>(BitstreamGetBit(&bs));
  v.mpeg_quant = static_cast<int>(BitstreamGetBit(&bs));
  // The matrices are only stepped over. The loop condition does the reading, so the terminating 0
  // is consumed too, and after 64 values the k test stops it before another byte is taken.
  if (v.mpeg_quant) {
    for (int m = 0; m < 2; ++m)
      if (BitstreamGetBit(&bs))  // load_*_quant_mat: up to 64 bytes, a 0 ends early
        for (int k = 0; k < 64 && BitstreamGetBits(&bs, 8) != 0; ++k) {
        }
  }
  const int qpel = verid != 1 ? static_cast<int>(BitstreamGetBit(&bs)) : 0;
  const int complexity_disable = static_cast<int>(BitstreamGetBit(&bs));
  const int resync_disable = static_cast<int>(BitstreamGetBit(&bs));
  const int partitioned = static_cast<int>(BitstreamGetBit(&bs));
  // parse_vop has no code for the syntax these tools add, so a stream using one would lose bit
  // alignment; the two disable flags must therefore be 1.
  v.ok = !interlaced && !sprite && !not_8_bit && complexity_disable && resync_disable && !partitioned && !qpel;
  return v;
}

// A picture flagged as not coded returns with both error_mb and end_byte at -1, so it fails the
// test's end_byte check, not the error_mb one.
struct VopResult {
  int coded_mbs = 0;
  int error_mb = -1;
  int64_t end_byte = -1;  // byte after the stuffing, -1 when the stuffing is wrong
};

// not_coded: per macroblock of the last I/P picture, 1 when it was not coded (B pictures
// transmit nothing there).
VopResult parse_vop(const uint8_t* p, size_t n, const MiniVol& vol, std::vector<uint8_t>& not_coded) {
  VopResult r;
  Bitstream bs;
  BitstreamInit(&bs, p + 4, n - 4);
  const int type = static_cast<int>(BitstreamGetBits(&bs, 2));
  // The seconds count is a run of ones; the loop also consumes the 0 that ends it.
  while (BitstreamGetBit(&bs)) {
  }
  BitstreamSkip(&bs, 1);
  BitstreamSkip(&bs, vol.time_bits);
  BitstreamSkip(&bs, 1);
  if (!BitstreamGetBit(&bs)) return r;  // not coded
  if (type == 1) BitstreamSkip(&bs, 1);  // rounding
  const int dc_thr = static_cast<int>(BitstreamGetBits(&bs, 3));
  int quant = static_cast<int>(BitstreamGetBits(&bs, 5));
  MBLayerParams mp{type, 1, 1, 0};
  if (type != 0) mp.fcode = static_cast<int>(BitstreamGetBits(&bs, 3));
  if (type == 2) mp.bcode = static_cast<int>(BitstreamGetBits(&bs, 3));
  const int count = vol.mb_width * vol.mb_height;
  // A B picture keeps the flags of the I/P picture decoded before it. If there was none, the size
  // test below reports an error at macroblock 0.
  if (type != 2) not_coded.assign(size_t(count), 0);
  if (type > 2 || dc_thr != 0 || not_coded.size() != size_t(count)) {
    r.error_mb = 0;
    return r;
  }
  // Only error codes and the bit position are checked, and the weights affect neither, so a flat
  // matrix serves even for streams that load their own.
  const uint16_t flat[64] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                             16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                             16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
  for (int i = 0; i < count; ++i) {
    Macroblock mb{};
    // The header reader applies the coded change to the quantizer it finds here, so the running
    // value goes in before the call and is taken back after it.
    mb.quant = quant;
    int ac_pred = 0;
    if (type == 2) {
      if (not_coded[size_t(i)]) continue;
      if (MBReadHeaderBVOP(&bs, mp, &mb)) {
        r.error_mb = i;
        return r;
      }
    } else if (MBReadHeader(&bs, mp, &mb, &ac_pred)) {
      r.error_mb = i;
      return r;
    }
    quant = mb.quant;
    if (type != 2 && mb.mode == QUOR_MODE_NOT_CODED) {
      not_coded[size_t(i)] = 1;
      continue;
    }
    ++r.coded_mbs;
    // B pictures have no intra macroblocks, so the type is tested before the mode.
    const bool intra = type != 2 && (mb.mode == QUOR_MODE_INTRA || mb.mode == QUOR_MODE_INTRA_Q);
    for (int b = 0; b < 6; ++b) {
      int16_t block[64] = {};
      int err = 0;
      // Intra DC is present in all six blocks, whatever cbp says; the cbp bit announces only the
      // AC events, which is why get_intra_block starts at position 1. Bit 32 >> b runs from 32 for
      // block 0 to 1 for block 5.
      if (intra) {
        int32_t dc;
        err = get_intra_dc(&bs, b, &dc);
        if (!err && (mb.cbp & (32 >> b))) err = get_intra_block(&bs, block, SCAN_ZIGZAG, 1);
      } else if (mb.cbp & (32 >> b)) {
        err = vol.mpeg_quant ? get_inter_block_mpeg(&bs, block, SCAN_ZIGZAG, quant, flat)
                             : get_inter_block_h263(&bs, block, SCAN_ZIGZAG, quant);
      }
      if (err) {
        r.error_mb = i;
        return r;
      }
    }
  }
  // Stuffing: a 0 then ones up to the byte boundary (a whole byte when aligned).
  int k = BitstreamBitsToByteAlign(&bs);
  if (!k) k = 8;
  if (BitstreamGetBits(&bs, k) != stuffing_codes[k - 1]) return r;
  // After the stuffing the position is a multiple of 8, so the division is exact. The 4 adds back
  // the start code that was left out of the reader, making the result relative to p.
  r.end_byte = static_cast<int64_t>(BitstreamPos(&bs) / 8) + 4;
  return r;
}

struct StreamCase {
  const char* name;
  int min_vops;
};

class RealStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RealStream, EveryMacroblockParsesAndEveryPictureEndsAtTheNextStartCode) {
  QUOR_REQUIRE_SHARED();
  init_kernels(detect_cpu_flags());
  const auto data = read_file(quor_test::shared_dir() / "streams" / GetParam().name);
  ASSERT_FALSE(data.empty());
  const auto codes = start_codes(data);
  // Both outlive the loop: layer fields hold until the next layer header, and the flags pass from
  // an I/P picture to the B pictures after it.
  MiniVol vol;
  std::vector<uint8_t> not_coded;
  int vops = 0, mbs = 0;
  for (size_t c = 0; c < codes.size(); ++c) {
    const size_t at = codes[c];
    const size_t next = c + 1 < codes.size() ? codes[c + 1] : data.size();
    const uint8_t id = data[at + 3];
    if (id >= 0x20 && id <= 0x2f) {
      vol = parse_vol(&data[at], data.size() - at);
      ASSERT_TRUE(vol.ok) << "unexpected stream tools";
    } else if (id == 0xb6) {
      ASSERT_GT(vol.mb_width, 0);
      // The reader gets the rest of the file, not just this picture, so reading on into the next
      // start code shows up as a wrong end_byte.
      const VopResult r = parse_vop(&data[at], data.size() - at, vol, not_coded);
      ASSERT_EQ(r.error_mb, -1) << "picture " << vops << " at byte " << at;
      ASSERT_EQ(r.end_byte, int64_t(next - at)) << "picture " << vops << " at byte " << at;
      mbs += r.coded_mbs;
      ++vops;
    }
  }
  EXPECT_GE(vops, GetParam().min_vops);
  EXPECT_GT(mbs, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, RealStream,
                         ::testing::Values(StreamCase{"sp_intra_q4.m4v", 30}, StreamCase{"sp_ip_4mv.m4v", 60},
                                           StreamCase{"sp_lowq_escapes.m4v", 20},
                                           StreamCase{"sp_fastpan.m4v", 50}, StreamCase{"sp_odd_size.m4v", 30},
                                           StreamCase{"sp_ntsc_timebase.m4v", 40}, StreamCase{"asp_b2.m4v", 60},
                                           StreamCase{"asp_mpegquant.m4v", 40}, StreamCase{"asp_matrix.m4v", 30},
                                           StreamCase{"asp_720p.m4v", 30}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // extension is cut: sp_odd_size.m4v becomes sp_odd_size.
                           std::string n = info.param.name;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace quor
