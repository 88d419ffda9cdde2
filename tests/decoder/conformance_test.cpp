// Every shared stream decoded by us and by the independent decoder: same pictures, same types,
// luma within the PSNR bounds that two different standard inverse DCTs allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "decoder/decode_util.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using quor_test::shared_dir;

constexpr double kMinFramePsnr = 40.0;
constexpr double kMinMeanPsnr = 48.0;
// Chroma over a whole stream: mean squared error and mean signed difference of each plane.
constexpr double kMinMeanChromaPsnr = 55.0;
constexpr double kMaxChromaBias = 0.05;
// Share of chroma samples off by 3 or more beyond twice luma's share.
constexpr double kMaxFarShare = 1e-5;

std::vector<std::string> shared_streams() {
  std::vector<std::string> names;
  const fs::path dir = shared_dir() / "streams";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {"none"};
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".m4v") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("none");
  return names;
}

struct Reference {
  int status = -1;
  std::vector<char> types;  // I P B S per output picture
  std::vector<uint8_t> yuv;
  int width = 0, height = 0;
};

// Runs the independent decoder as a process: pictures from its output file, types from -v.
Reference run_reference(const fs::path& stream, const std::string& tag) {
  Reference ref;
  // The process id keeps concurrent runs of the suite (other build trees) apart.
  const fs::path dir = fs::path(testing::TempDir());
  const std::string base = "quor_conf_" + std::to_string(getpid()) + "_" + tag;
  const fs::path yuv = dir / (base + ".yuv");
  const fs::path log = dir / (base + ".log");
  const fs::path out = dir / (base + ".out");
  auto quoted = [](const fs::path& p) {
    std::string q = "\"";
    q += p.string();
    q += '"';
    return q;
  };
  std::string cmd = quoted(shared_dir() / "tools" / "m4vdec");
  cmd += " -v ";
  cmd += quoted(stream);
  cmd += ' ';
  cmd += quoted(yuv);
  cmd += " >";
  cmd += quoted(out);
  cmd += " 2>";
  cmd += quoted(log);
  ref.status = std::system(cmd.c_str());
  std::ifstream lf(log);
  std::string line;
  while (std::getline(lf, line)) {
    std::istringstream ls(line);
    std::string word, type, size;
    int index;
    if (ls >> word >> index >> type >> size && word == "frame" && type.size() == 1) {
      ref.types.push_back(type[0]);
      std::sscanf(size.c_str(), "%dx%d", &ref.width, &ref.height);
    }
  }
  ref.yuv = quor_test::read_file(yuv);
  fs::remove(yuv);
  fs::remove(log);
  fs::remove(out);
  return ref;
}

double luma_psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sse = 0;
  for (size_t i = 0; i < n; i++) {
    const int d = int(a[i]) - int(b[i]);
    sse += uint64_t(d * d);
  }
  if (sse == 0) return 99.99;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / double(sse));
}

char type_letter(int type) { return "?IPBSN"[type >= 1 && type <= 5 ? type : 0]; }

// Decodes the stream with both decoders and checks count, types and luma PSNR.
void check_stream(const fs::path& stream, const std::string& name) {
  const auto bytes = quor_test::read_file(stream);
  ASSERT_FALSE(bytes.empty()) << stream;
  const Reference ref = run_reference(stream, name);
  ASSERT_EQ(ref.status, 0) << "m4vdec failed on " << stream;
  const auto ours = quor_test::decode_stream(bytes);
  ASSERT_EQ(ours.create_result, 0);
  EXPECT_EQ(ours.first_error, 0);
  ASSERT_EQ(ours.pictures.size(), ref.types.size()) << "picture count";

  const size_t luma = size_t(ref.width) * ref.height;
  const size_t frame = luma + 2 * size_t((ref.width + 1) / 2) * ((ref.height + 1) / 2);
  ASSERT_EQ(ref.yuv.size(), frame * ref.types.size());
  double sum = 0, worst = 1e9;
  // Chroma too: a one-step error in a chroma vector (its rounding) stays far above any PSNR bound
  // but moves every sample it touches, so the squared and the signed differences per plane are
  // summed over the stream.
  const size_t chroma = size_t((ref.width + 1) / 2) * ((ref.height + 1) / 2);
  double chroma_sse[2] = {0, 0}, chroma_signed[2] = {0, 0}, chroma_far[2] = {0, 0}, luma_far = 0;
  for (size_t i = 0; i < ours.pictures.size(); i++) {
    const auto& q = ours.pictures[i];
    if (q.yuv.size() < frame) continue;
    for (size_t k = 0; k < luma; ++k) {
      const int d = int(q.yuv[k]) - int(ref.yuv[i * frame + k]);
      if (d >= 3 || d <= -3) luma_far++;
    }
    for (int c = 0; c < 2; ++c) {
      const uint8_t* a = q.yuv.data() + luma + c * chroma;
      const uint8_t* b = ref.yuv.data() + i * frame + luma + c * chroma;
      for (size_t k = 0; k < chroma; ++k) {
        const int d = int(a[k]) - int(b[k]);
        chroma_sse[c] += double(d) * d;
        chroma_signed[c] += d;
        if (d >= 3 || d <= -3) chroma_far[c]++;
      }
    }
  }
  const double samples = double(chroma) * double(ours.pictures.size());
  for (int c = 0; c < 2; ++c) {
    const double mse = chroma_sse[c] / samples;
    const double psnr = mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.99;
    const char* plane = c ? "Cr" : "Cb";
    EXPECT_GE(psnr, kMinMeanChromaPsnr) << plane << " over the stream";
    EXPECT_LE(std::fabs(chroma_signed[c] / samples), kMaxChromaBias) << plane << " over the stream";
    // Inverse DCTs differ by a step or two; a chroma vector off by one moves samples further.
    EXPECT_LE(chroma_far[c] / samples, 2 * luma_far / (4 * samples) + kMaxFarShare)
        << plane << ": samples off by 3 or more";
    std::printf("[ chroma   ] %-24s %s  %6.2f dB  mean difference %+.4f  off by 3+: %.6f\n", name.c_str(), plane,
                psnr, chroma_signed[c] / samples, chroma_far[c] / samples);
  }
  for (size_t i = 0; i < ours.pictures.size(); i++) {
    const auto& p = ours.pictures[i];
    // A not-coded picture repeats its reference; the other decoder calls it a P picture.
    const char t = p.type == QUOR_TYPE_NVOP ? 'P' : type_letter(p.type);
    EXPECT_EQ(t, ref.types[i]) << "picture " << i;
    ASSERT_EQ(p.width, ref.width);
    ASSERT_EQ(p.height, ref.height);
    const double psnr = luma_psnr(p.yuv.data(), ref.yuv.data() + i * frame, luma);
    EXPECT_GE(psnr, kMinFramePsnr) << "picture " << i << " (" << t << ")";
    sum += psnr;
    worst = std::min(worst, psnr);
  }
  const double mean = sum / double(ours.pictures.size());
  EXPECT_GE(mean, kMinMeanPsnr);
  std::printf("[ psnr     ] %-24s %3zu pictures  min %6.2f dB  mean %6.2f dB\n", name.c_str(), ours.pictures.size(),
              worst, mean);
  testing::Test::RecordProperty("psnr_min", std::to_string(worst));
  testing::Test::RecordProperty("psnr_mean", std::to_string(mean));
}

bool have_reference_decoder() { return fs::exists(shared_dir() / "tools" / "m4vdec"); }

class Conformance : public testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesIndependentDecoder) {
  QUOR_REQUIRE_SHARED();
  if (!have_reference_decoder()) GTEST_SKIP() << "independent decoder not found";
  check_stream(shared_dir() / "streams" / (GetParam() + ".m4v"), GetParam());
}

// The portable kernels alone (QUOR_PROC_FORCE), end to end on streams with four vectors, quarter
// samples and B-frames: the default runs use the processor variants.
TEST(ReferenceKernelConformance, MatchesIndependentDecoder) {
  QUOR_REQUIRE_SHARED();
  if (!have_reference_decoder()) GTEST_SKIP() << "independent decoder not found";
  const auto select = [](int32_t flags) {
    global_init_params init{};
    init.version = QUOR_VERSION;
    init.cpu_flags = flags;
    ASSERT_EQ(quor_global(nullptr, QUOR_GLOBAL_INIT, &init, nullptr), 0);
  };
  select(int32_t(QUOR_PROC_FORCE));
  for (const char* name : {"sp_ip_4mv", "asp_qpel", "asp_b2"}) {
    const fs::path stream = shared_dir() / "streams" / (std::string(name) + ".m4v");
    if (fs::exists(stream)) check_stream(stream, std::string("reference_") + name);
  }
  select(0);
}

// Tool combinations none of the shared streams has, made by the peer encoder on the fly.
struct Generated {
  const char* name;
  const char* options;
};

class GeneratedConformance : public testing::TestWithParam<Generated> {};

TEST_P(GeneratedConformance, MatchesIndependentDecoder) {
  QUOR_REQUIRE_SHARED();
  const fs::path ffmpeg = shared_dir() / "tools" / "ffmpeg";
  const fs::path content = shared_dir() / "content" / "cif_boats_pan_noise.yuv";
  if (!have_reference_decoder() || !fs::exists(ffmpeg) || !fs::exists(content))
    GTEST_SKIP() << "peer encoder, independent decoder or content not found";
  const fs::path stream = fs::path(testing::TempDir()) / ("quor_gen_" + std::to_string(getpid()) + "_" + GetParam().name + ".m4v");
  std::string cmd = ffmpeg.string();
  cmd += " -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 352x288 -r 25 -i ";
  cmd += content.string();
  cmd += " -frames:v 20 -threads 1 -c:v mpeg4 ";
  cmd += GetParam().options;
  cmd += " -f m4v ";
  cmd += stream.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  check_stream(stream, GetParam().name);
  fs::remove(stream);
}

const Generated kGenerated[] = {
    // Field prediction with quarter samples and four vectors, in P- and B-VOPs.
    {"qpel_interlaced_4mv", "-qscale:v 4 -bf 1 -flags +qpel+mv4+ildct+ilme -top 1"},
    // Bottom field first: the field times of direct mode change sides.
    {"interlaced_bottom_first", "-qscale:v 5 -bf 2 -flags +ildct+ilme -top 0"},
    // Data partitioning with four vectors and video packets.
    {"partitioned_4mv", "-qscale:v 6 -bf 0 -flags +mv4 -data_partitioning 1 -ps 300"},
    // Four vectors alone at a fine quantizer: every chroma vector of a 4MV macroblock rounded.
    {"plain_4mv", "-qscale:v 2 -bf 0 -flags +mv4"},
};

INSTANTIATE_TEST_SUITE_P(Peer, GeneratedConformance, testing::ValuesIn(kGenerated),
                         [](const testing::TestParamInfo<Generated>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Streams, Conformance, testing::ValuesIn(shared_streams()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
