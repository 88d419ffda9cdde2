// Slice jobs on worker threads give the bytes of one thread, for every tool, and plug-ins are
// called on the caller's thread only.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"
#include "test_paths.h"

namespace {

struct Setting {
  const char* name;
  int32_t vol, vop, motion;
  int32_t bframes = 0;
};

const Setting kSettings[] = {
    {"default", 0, 0, 0},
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

// Notes the thread of every plug-in call.
struct ThreadLog {
  std::thread::id caller;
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
                            ThreadLog* log) {
  const int w = pics[0].w, h = pics[0].h;
  plugin_entry plugin = {thread_plugin, log};
  encoder_create_params cp = enc_test::create_record(w, h);
  cp.max_key_interval = 6;
  cp.slice_count = 8;
  cp.thread_count = threads;
  cp.max_bframes = s.bframes;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  std::vector<uint8_t> stream;
  if (quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr) != 0) return stream;
  EXPECT_EQ(cp.thread_count, threads);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  for (size_t n = 0; n <= pics.size(); ++n) {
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

TEST(EncoderThreads, BytesEqualOneThread) {
  const std::vector<enc_test::Picture> pics = pictures(176, 144, 10);
  for (const Setting& s : kSettings) {
    ThreadLog one_log{std::this_thread::get_id()};
    const std::vector<uint8_t> one = encode(s, 1, pics, &one_log);
    ASSERT_FALSE(one.empty()) << s.name;
    for (int threads : {2, 4, 8}) {
      ThreadLog log{std::this_thread::get_id()};
      EXPECT_TRUE(encode(s, threads, pics, &log) == one) << s.name << " with " << threads << " threads";
      EXPECT_EQ(log.calls, one_log.calls) << s.name;
      EXPECT_EQ(log.foreign, 0) << s.name << " with " << threads << " threads";
    }
  }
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

}  // namespace
