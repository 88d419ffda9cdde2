// Slice jobs on worker threads give the bytes of one thread, for every tool, and plug-ins are
// called on the caller's thread only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "encoder/m4vdec_util.h"
#include "quor.h"
#include "test_paths.h"

namespace {

struct Setting {
  const char* name;
  int32_t vol, vop, motion;
  int32_t bframes = 0;
  int32_t global = 0;
  int32_t plugin_wants = 0;  // QUOR_PLUGIN_WANTS_* of the test's plug-in
  int32_t bquant_ratio = 0;
  int32_t packet_bits = 0;  // with QUOR_GLOBAL_PACKET_BITS in global
};

const Setting kSettings[] = {
    {"default", 0, 0, 0},
    {"static_detect", 0, QUOR_VOP_FOUR_VECTORS, QUOR_ME_STATIC_DETECT},
    {"4mv_qpel_trellis", QUOR_VOL_QUARTER_SAMPLE, QUOR_VOP_FOUR_VECTORS | QUOR_VOP_TRELLIS,
     QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8},
    {"rd", 0, QUOR_VOP_RD_MODES | QUOR_VOP_FOUR_VECTORS, QUOR_ME_HALFREFINE8 | QUOR_ME_HALFREFINE16_RD},
    {"interlaced", QUOR_VOL_INTERLACED, QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN, QUOR_ME_HALFREFINE8},
    {"mpeg_gmc", QUOR_VOL_MPEG_QUANT | QUOR_VOL_GMC, QUOR_VOP_FOUR_VECTORS, QUOR_ME_GME_REFINE},
    // The fast decision reads neighbours' costs; the full one with MPEG intra costs uses the job's matrices.
    {"rd_fast", 0, QUOR_VOP_RD_FAST | QUOR_VOP_FOUR_VECTORS, QUOR_ME_HALFREFINE8},
    {"rd3_qpel_mpeg", QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_MPEG_QUANT, QUOR_VOP_RD_MODES | QUOR_VOP_FOUR_VECTORS,
     QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_HALFREFINE16_RD |
         QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_HALFREFINE8_RD | QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_PREDICTOR_RD},
};

// B-frames: a slice's packet starts at its first transmitted macroblock after the first
// column, so jobs may begin inside the previous job's packet or hold no packet header at all.
const Setting kBFrameSettings[] = {
    {"bframes", 0, 0, 0, 2},
    {"bframes_packed_bquant", 0, QUOR_VOP_FOUR_VECTORS, QUOR_ME_HALFREFINE8, 2, QUOR_GLOBAL_PACKED, 0, 150},
    {"bframes_interlaced", QUOR_VOL_INTERLACED, QUOR_VOP_TOP_FIELD_FIRST | QUOR_VOP_ALT_SCAN, QUOR_ME_HALFREFINE8, 2},
    {"bframes_qpel_rd", QUOR_VOL_QUARTER_SAMPLE, QUOR_VOP_RD_MODES | QUOR_VOP_FOUR_VECTORS | QUOR_VOP_BFRAME_RD,
     QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 | QUOR_ME_HALFREFINE16_RD |
         QUOR_ME_QUARTERREFINE16_RD,
     3},
    // Quantizer changes of a plug-in (the B-frames keep their frame's); the source kept for the
    // after call rebuilds the B-frames' pictures, not-coded macroblocks included.
    {"bframes_plugin_quant_source", QUOR_VOL_MPEG_QUANT, QUOR_VOP_BFRAME_RD | QUOR_VOP_HVS_METRIC, 0, 2, 0,
     QUOR_PLUGIN_WANTS_QUANT_CHANGES | QUOR_PLUGIN_WANTS_SOURCE},
    {"bframes_gmc", QUOR_VOL_GMC, QUOR_VOP_FOUR_VECTORS, QUOR_ME_GME_REFINE, 1},
};

// Notes the thread of every plug-in call; asks for what the setting names and sets quantizer
// changes in every frame call.
struct ThreadLog {
  std::thread::id caller;
  int32_t wants = 0;
  int calls = 0, foreign = 0;
};

int thread_plugin(void* handle, int op, void* param1, void* param2) {
  if (op == QUOR_PLUGIN_CREATE) {
    *static_cast<void**>(param2) = static_cast<plugin_create_params*>(param1)->param;
    return 0;
  }
  auto* log = static_cast<ThreadLog*>(handle);
  if (!log) return 0;
  ++log->calls;
  if (std::this_thread::get_id() != log->caller) ++log->foreign;
  if (op == QUOR_PLUGIN_INFO) static_cast<plugin_info*>(param1)->flags = log->wants;
  if (op == QUOR_PLUGIN_FRAME) {
    const auto* d = static_cast<PluginData*>(param1);
    if (d->quant_changes)
      for (int y = 0; y < d->mb_height; ++y)
        for (int x = 0; x < d->mb_width; ++x)
          d->quant_changes[y * d->quant_changes_stride + x] = (x * 3 + y * 5 + d->frame_number) % 5 - 2;
  }
  return 0;
}

std::vector<enc_test::Picture> pictures(int w, int h, int frames) {
  std::vector<enc_test::Picture> pics;
  std::ifstream in(quor_test::shared_dir() / "content" / "qcif_gizmo_real.yuv", std::ios::binary);
  for (int n = 0; n < frames; ++n) {
    pics.emplace_back(w, h);
    if (!(in && in.read(reinterpret_cast<char*>(pics.back().data.data()), std::streamsize(pics.back().data.size()))))
      pics.back().fill(n, 2, 1);
  }
  return pics;
}

std::vector<uint8_t> encode(const Setting& s, int threads, const std::vector<enc_test::Picture>& pics,
                            ThreadLog* log, int slices = 8) {
  const int w = pics[0].w, h = pics[0].h;
  plugin_entry plugin = {thread_plugin, log};
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.max_key_interval = 6;
  cp.slice_count = slices;
  cp.thread_count = threads;
  cp.max_bframes = s.bframes;
  cp.global_flags = s.global;
  cp.bquant_ratio = s.bquant_ratio;
  cp.packet_bits = s.packet_bits;
  log->wants = s.plugin_wants;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  std::vector<uint8_t> stream;
  if (quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr) != 0) return stream;
  if (slices > 1) {
    EXPECT_EQ(cp.thread_count, threads);
  } else {
    // One slice: as many threads as the picture's rows can keep busy, at most those asked for.
    EXPECT_LE(cp.thread_count, threads);
    EXPECT_EQ(cp.thread_count > 1, threads > 1);
  }
  std::vector<uint8_t> out(2 * size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));  // packed: two frames
  // After the pictures, flush calls until the encoder has nothing left.
  for (size_t n = 0; n < pics.size() + 2 + size_t(s.bframes); ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    enc_test::Picture copy = n < pics.size() ? pics[n] : pics[0];
    if (n < pics.size()) f.input = copy.planes();
    f.vol_flags |= s.vol;
    f.vop_flags |= s.vop;
    f.motion_flags |= s.motion;
    f.quant = 3 + int(n % 5);
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (r < 0) break;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return stream;
}

// The one-thread stream of s; every other thread count gives the same bytes and calls.
std::vector<uint8_t> expect_bytes_equal_one_thread(const Setting& s, const std::vector<enc_test::Picture>& pics,
                                                   int slices = 8) {
  ThreadLog one_log{std::this_thread::get_id()};
  const std::vector<uint8_t> one = encode(s, 1, pics, &one_log, slices);
  EXPECT_FALSE(one.empty()) << s.name;
  for (int threads : {2, 4, 8}) {
    ThreadLog log{std::this_thread::get_id()};
    EXPECT_TRUE(encode(s, threads, pics, &log, slices) == one)
        << s.name << " with " << threads << " threads, " << slices << " slices";
    EXPECT_EQ(log.calls, one_log.calls) << s.name;
    EXPECT_EQ(log.foreign, 0) << s.name << " with " << threads << " threads";
  }
  return one;
}

TEST(EncoderThreads, BytesEqualOneThread) {
  const std::vector<enc_test::Picture> pics = pictures(176, 144, 10);
  for (const Setting& s : kSettings) expect_bytes_equal_one_thread(s, pics);
}

// The strongest search and decisions at once, B-frames with their own decisions included.
const Setting kStrongest = {"strongest", QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_GMC,
                            QUOR_VOP_RD_MODES | QUOR_VOP_FOUR_VECTORS | QUOR_VOP_BFRAME_RD | QUOR_VOP_TRELLIS,
                            QUOR_ME_HALFREFINE8 | QUOR_ME_QUARTERREFINE16 | QUOR_ME_QUARTERREFINE8 |
                                QUOR_ME_HALFREFINE16_RD | QUOR_ME_QUARTERREFINE16_RD | QUOR_ME_HALFREFINE8_RD |
                                QUOR_ME_QUARTERREFINE8_RD | QUOR_ME_EXTRASTARTS16 | QUOR_ME_CHROMA_P |
                                QUOR_ME_CHROMA_B | QUOR_ME_GME_REFINE,
                            2};

// One slice on several threads: the rows run as a wavefront, each decision after the
// neighbours it reads, and the bits are written in coding order; the bytes are those of one
// thread for every setting (quantizer changes of a plug-in, which the coding order settles,
// included).
TEST(EncoderThreads, OneSliceBytesEqualOneThread) {
  const std::vector<enc_test::Picture> pics = pictures(176, 144, 10);
  for (const Setting& s : kSettings) expect_bytes_equal_one_thread(s, pics, 1);
  for (const Setting& s : kBFrameSettings) expect_bytes_equal_one_thread(s, pics, 1);
  expect_bytes_equal_one_thread(kStrongest, pics, 1);
  // Partitioned packets are drafted whole by the job loops; the B-frames between still run side by side.
  const Setting partitioned = {"partitioned_rvlc", 0, QUOR_VOP_FOUR_VECTORS, QUOR_ME_HALFREFINE8, 2,
                               QUOR_GLOBAL_DATA_PARTITIONED | QUOR_GLOBAL_REVERSIBLE_VLC};
  expect_bytes_equal_one_thread(partitioned, pics, 1);
  // Packets by bits start where the bits before them say; they are placed by the job loops.
  const Setting by_bits = {"packets_by_bits", 0, QUOR_VOP_FOUR_VECTORS, QUOR_ME_HALFREFINE8, 2,
                           QUOR_GLOBAL_PACKET_BITS, 0, 0, 400};
  expect_bytes_equal_one_thread(by_bits, pics, 1);
}

// Video packets of the B-frame with the fewest of them (a large number when there is none).
// A packet after the first starts with a byte-aligned resync marker (at least 17 zero bits and
// a one) and its header: the macroblock number, rising within the frame, the frame's
// quantizer and a zero extension bit. Data that merely looks like one can only raise a count.
int fewest_bframe_packets(const std::vector<uint8_t>& stream, int mb_count) {
  const int number_bits = 32 - __builtin_clz(uint32_t(mb_count - 1));
  auto bit = [&](size_t pos) { return pos / 8 < stream.size() ? (stream[pos / 8] >> (7 - pos % 8)) & 1 : 0; };
  auto bits = [&](size_t pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | uint32_t(bit(pos + size_t(i)));
    return v;
  };
  int fewest = 1 << 30;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] || stream[i + 1] || stream[i + 2] != 1 || stream[i + 3] != 0xb6 || stream[i + 4] >> 6 != 2) continue;
    int packets = 1, last_number = 0;
    uint32_t quant = 0;
    size_t j = i + 4;
    for (; j + 3 < stream.size() && !(stream[j] == 0 && stream[j + 1] == 0 && stream[j + 2] == 1); ++j) {
      size_t pos = 8 * j;
      int zeros = 0;
      while (zeros < 24 && !bit(pos + size_t(zeros))) ++zeros;
      if (zeros < 17 || zeros > 22) continue;
      pos += size_t(zeros) + 1;
      const int number = int(bits(pos, number_bits));
      const uint32_t q = bits(pos + size_t(number_bits), 5);
      if (number <= last_number || number >= mb_count || q == 0 || (quant && q != quant) ||
          bit(pos + size_t(number_bits) + 5))
        continue;
      ++packets;
      last_number = number;
      quant = q;
    }
    fewest = std::min(fewest, packets);
    i = j - 1;
  }
  return fewest;
}

// A column of macroblocks from the real pictures: a packet header may not precede the first
// macroblock of a row, so no B-frame slice but the first has one, and every job's bits continue
// the first packet.
std::vector<enc_test::Picture> strip_pictures(int frames) {
  std::vector<enc_test::Picture> wide = pictures(176, 144, frames);
  std::vector<enc_test::Picture> pics;
  for (enc_test::Picture& from : wide) {
    enc_test::Picture& pic = pics.emplace_back(16, 144);
    for (int r = 0; r < 144; ++r) std::copy_n(from.y() + r * 176 + 80, 16, pic.y() + r * 16);
    for (int r = 0; r < 72; ++r) {
      std::copy_n(from.u() + r * 88 + 40, 8, pic.u() + r * 8);
      std::copy_n(from.v() + r * 88 + 40, 8, pic.v() + r * 8);
    }
  }
  return pics;
}

// In wider pictures each slice's packet starts at its second macroblock (the P-frames code the
// first two of a packet), so a job begins with the first macroblock's bits of the packet before.
TEST(EncoderThreads, BFrameSlicesBytesEqualOneThread) {
  struct Case {
    const char* name;
    std::vector<enc_test::Picture> pics;
    bool later_packets;  // every B-frame has packets after its first
  };
  const Case cases[] = {{"qcif", pictures(176, 144, 13), true}, {"strip", strip_pictures(13), false}};
  for (const Case& c : cases) {
    const int mb_count = ((c.pics[0].w + 15) / 16) * ((c.pics[0].h + 15) / 16);
    for (const Setting& s : kBFrameSettings) {
      const std::string name = std::string(c.name) + "_" + s.name;
      const std::vector<uint8_t> one = expect_bytes_equal_one_thread(s, c.pics);
      const int fewest = fewest_bframe_packets(one, mb_count);
      if (c.later_packets) {
        EXPECT_GT(fewest, 1) << name;
      } else {
        EXPECT_EQ(fewest, 1) << name;
      }
      if (!enc_test::m4vdec_present()) continue;
      EXPECT_EQ(enc_test::decode_with_m4vdec(one, "threads_" + name, c.pics[0].w, c.pics[0].h).size(),
                c.pics.size())
          << name;
    }
  }
  if (!enc_test::m4vdec_present()) GTEST_SKIP() << "m4vdec not found at " << enc_test::m4vdec_path().string();
}

// Content moving up fast: the search of each row reaches far below it, where one job builds the
// reference's half-sample planes just ahead of the search (several jobs build them whole first).
TEST(EncoderThreads, FastMotionBytesEqualOneThread) {
  std::vector<enc_test::Picture> pics;
  for (int n = 0; n < 6; ++n) {
    enc_test::Picture& pic = pics.emplace_back(176, 288);
    pic.fill(n);  // chroma
    // Blobs of 4 x 4 samples with no period: each block matches only where it came from.
    for (int r = 0; r < pic.h; ++r)
      for (int c = 0; c < pic.w; ++c) {
        const uint32_t bx = uint32_t(c + 3 * n) / 4, by = uint32_t(r + 29 * n) / 4;
        pic.y()[r * pic.w + c] = uint8_t(((bx * 2654435761u) ^ (by * 40503u)) * 2246822519u >> 24);
      }
  }
  for (const Setting& s : kSettings) {
    ThreadLog log{std::this_thread::get_id()};
    const std::vector<uint8_t> one = encode(s, 1, pics, &log);
    ASSERT_FALSE(one.empty()) << s.name;
    EXPECT_TRUE(encode(s, 2, pics, &log) == one) << s.name;
  }
}

// A still picture with one column of blocks moving at the longest vector of the smallest fcode
// (the still rest keeps the fcode at 1): the lazily built half-sample bands of one job must reach
// every row its search reads, so the bytes are those of jobs that build every plane before the
// search.
TEST(EncoderThreads, MotionAtTheVectorLimitBytesEqualOneThread) {
  // Half-sample speeds: the integer search finds no exact match, so the half-sample planes are read.
  for (double speed : {15.5, 15.0, -15.5, -16.0}) {
    std::vector<enc_test::Picture> pics;
    for (int n = 0; n < 8; ++n) {
      enc_test::Picture& pic = pics.emplace_back(176, 288);
      pic.fill(0);
      for (int r = 0; r < pic.h; ++r)
        for (int c = 64; c < 96; ++c) {
          const double y = r + speed * n;
          pic.y()[r * pic.w + c] = uint8_t(128 + 50 * std::sin(c * 0.9) * std::sin(y * 0.7) + 40 * std::sin(y * 0.23 + c));
        }
    }
    for (const Setting& s : kSettings) {
      ThreadLog log{std::this_thread::get_id()};
      const std::vector<uint8_t> one = encode(s, 1, pics, &log);
      ASSERT_FALSE(one.empty()) << s.name;
      EXPECT_TRUE(encode(s, 2, pics, &log) == one) << s.name << ", " << speed << " rows per frame";
    }
  }
}

}  // namespace
