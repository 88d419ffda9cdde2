// Streams of the encoder decoded by the independent decoder: every tool combination of the
// table must decode without error, with as many pictures as were coded and pictures close to
// the encoder's own reconstruction (the two inverse transforms differ slightly); our own
// decoder, when built, must reproduce that reconstruction exactly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  int width, height, frames;
  const char* content;  // file in the shared content folder
  int quant;
  bool four_mv;
  int slices;
  int key_interval;
};

std::string name_of(const Case& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "_q" + std::to_string(c.quant) +
         (c.four_mv ? "_4mv" : "") + "_s" + std::to_string(c.slices) + "_k" + std::to_string(c.key_interval);
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

std::vector<Case> table() {
  std::vector<Case> cases;
  // Every combination at the small size.
  for (int q : {2, 4, 8, 16, 31})
    for (bool mv : {false, true})
      for (int s : {1, 4})
        for (int k : {1, 300}) cases.push_back({176, 144, 6, "qcif_gizmo_real.yuv", q, mv, s, k});
  // The larger sizes: every value of every tool, on fewer frames.
  const int qs[] = {2, 4, 8, 16, 31};
  for (int i = 0; i < 5; ++i) {
    cases.push_back({322, 242, 4, "odd322x242_mix.yuv", qs[i], (i & 1) != 0, i & 2 ? 4 : 1, i == 4 ? 1 : 300});
    cases.push_back({1280, 720, 3, "hd720_forest_zoom.yuv", qs[i], (i & 1) == 0, i & 2 ? 1 : 4, i == 3 ? 1 : 300});
  }
  return cases;
}

// Pictures from the shared content, or generated ones when it is absent.
std::vector<enc_test::Picture> load(const Case& c) {
  std::vector<enc_test::Picture> pics;
  const fs::path file = quor_test::shared_dir() / "content" / c.content;
  std::ifstream in(file, std::ios::binary);
  for (int n = 0; n < c.frames; ++n) {
    enc_test::Picture p(c.width, c.height);
    if (in && in.read(reinterpret_cast<char*>(p.data.data()), std::streamsize(p.data.size()))) {
      pics.push_back(std::move(p));
      continue;
    }
    p.fill(n, 1, 1);
    pics.push_back(std::move(p));
  }
  return pics;
}

// Keeps the reconstructed picture of every frame from the after call.
struct Recorder {
  int w = 0, h = 0;
  std::vector<std::vector<uint8_t>> pictures;
  static int func(void* handle, int op, void* param1, void*) {
    auto* self = static_cast<Recorder*>(handle);
    if (op != QUOR_PLUGIN_AFTER || !self) return 0;
    auto* d = static_cast<PluginData*>(param1);
    std::vector<uint8_t> pic;
    for (int plane = 0; plane < 3; ++plane) {
      const int pw = plane ? d->width / 2 : d->width, ph = plane ? d->height / 2 : d->height;
      const auto* src = static_cast<const uint8_t*>(d->current.plane[plane]);
      for (int r = 0; r < ph; ++r) pic.insert(pic.end(), src + r * d->current.stride[plane], src + r * d->current.stride[plane] + pw);
    }
    self->pictures.push_back(std::move(pic));
    return 0;
  }
};

int recorder_entry(void* handle, int op, void* param1, void* param2) {
  if (op == QUOR_PLUGIN_CREATE) {
    auto* pc = static_cast<plugin_create_params*>(param1);
    *static_cast<void**>(param2) = pc->param;
    return 0;
  }
  return Recorder::func(handle, op, param1, param2);
}

double psnr(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) sse += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sse);
}

class EncoderConformance : public ::testing::TestWithParam<Case> {};

TEST_P(EncoderConformance, IndependentDecoderReadsTheStream) {
  const Case& c = GetParam();
  const fs::path m4vdec = quor_test::shared_dir() / "tools" / "m4vdec";
  if (!fs::exists(m4vdec)) GTEST_SKIP() << "no independent decoder at " << m4vdec;

  Recorder rec;
  plugin_entry plugin = {recorder_entry, &rec};
  encoder_create_params cp = enc_test::create_record(c.width, c.height);
  cp.max_key_interval = c.key_interval;
  cp.slice_count = c.slices;
  cp.thread_count = c.slices;
  cp.plugin_count = 1;
  cp.plugin_list = &plugin;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &cp, nullptr), 0);

  std::vector<enc_test::Picture> pics = load(c);
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(c.width, c.height)));
  std::vector<uint8_t> stream;
  for (size_t n = 0; n <= pics.size(); ++n) {
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < pics.size()) f.input = pics[n].planes();
    f.quant = c.quant;
    if (c.four_mv) {
      f.vop_flags |= QUOR_VOP_FOUR_VECTORS;
      f.motion_flags |= QUOR_ME_HALFREFINE8;
    }
    const int r = quor_encore(cp.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (n == pics.size()) {
      EXPECT_EQ(r, QUOR_E_END_OF_STREAM);
      break;
    }
    ASSERT_GT(r, 0) << "frame " << n;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(cp.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_EQ(rec.pictures.size(), pics.size());

  const fs::path dir = fs::temp_directory_path() / ("quor_enc_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path m4v = dir / (name_of(c) + ".m4v"), yuv = dir / (name_of(c) + ".yuv"),
                 log = dir / (name_of(c) + ".log");
  { std::ofstream(m4v, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size())); }
  const std::string cmd = m4vdec.string() + " -strict " + m4v.string() + " " + yuv.string() + " > " + log.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream logf(log);
  std::string text((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << text;
  const std::string want = "frames " + std::to_string(pics.size()) + " " + std::to_string(c.width) + "x" +
                           std::to_string(c.height);
  EXPECT_NE(text.find(want), std::string::npos) << text;

  std::ifstream decoded(yuv, std::ios::binary);
  std::vector<uint8_t> pic(pics[0].data.size());
  for (size_t n = 0; n < rec.pictures.size(); ++n) {
    ASSERT_TRUE(decoded.read(reinterpret_cast<char*>(pic.data()), std::streamsize(pic.size()))) << "picture " << n;
    EXPECT_GT(psnr(rec.pictures[n], pic.data(), pic.size()), 40.0) << "picture " << n;
  }

  // Our own decoder must reproduce the encoder's reconstruction exactly.
  const fs::path ours = fs::path(QUOR_BINARY_DIR) / "quor-decode";
  if (fs::exists(ours)) {
    const fs::path own_yuv = dir / (name_of(c) + ".own.yuv");
    const std::string own = ours.string() + " " + m4v.string() + " " + own_yuv.string() + " > " + log.string() + " 2>&1";
    EXPECT_EQ(std::system(own.c_str()), 0);
    std::ifstream own_in(own_yuv, std::ios::binary);
    for (size_t n = 0; n < rec.pictures.size(); ++n) {
      ASSERT_TRUE(own_in.read(reinterpret_cast<char*>(pic.data()), std::streamsize(pic.size()))) << "picture " << n;
      EXPECT_TRUE(std::equal(pic.begin(), pic.end(), rec.pictures[n].begin())) << "picture " << n;
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderConformance, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Case>& i) { return name_of(i.param); });

}  // namespace
