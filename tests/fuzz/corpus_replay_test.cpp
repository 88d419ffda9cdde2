// Replays every saved input of the decoder fuzzers through the fuzzers' own driver, so that past
// findings and seeds run on every build (and under the sanitizers in the sanitizer build).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../fuzz/decode_driver.h"
#include "../../fuzz/stats_driver.h"
#include "decoder/decode_util.h"
#include "decoder/synthetic_stream.h"

namespace {

namespace fs = std::filesystem;

struct CorpusKind {
  const char* dir;
  bool fail_prefix;  // two little-endian bytes pick the allocation that fails
};
const CorpusKind kDecoderCorpora[] = {{"decode", false}, {"decode_oom", true}};

fs::path corpus_root() { return fs::path(QUOR_SOURCE_DIR) / "fuzz" / "corpus"; }

std::vector<fs::path> files_of(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(CorpusReplay, EveryDecoderCorpusIsReplayed) {
  // A new decoder corpus must be added to the table above, with the layout of its inputs.
  for (const auto& e : fs::directory_iterator(corpus_root())) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory() || name.rfind("decode", 0) != 0) continue;
    const bool known = std::any_of(std::begin(kDecoderCorpora), std::end(kDecoderCorpora),
                                   [&](const CorpusKind& k) { return name == k.dir; });
    EXPECT_TRUE(known) << "decoder corpus " << name << " is not replayed";
  }
}

TEST(CorpusReplay, DecoderInputsKeepEveryPromise) {
  quor_fuzz::init_library_once();
  for (const CorpusKind& kind : kDecoderCorpora) {
    const fs::path dir = corpus_root() / kind.dir;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    const auto files = files_of(dir);
    EXPECT_FALSE(files.empty()) << dir;
    for (const fs::path& file : files) {
      const std::vector<uint8_t> bytes = quor_test::read_file(file);
      const char* fault;
      if (kind.fail_prefix) {
        if (bytes.size() < 2) continue;
        const long n = long(bytes[0] | (bytes[1] << 8));
        fault = quor_fuzz::drive_decoder(bytes.data() + 2, bytes.size() - 2, n < 1 ? 1 : n);
      } else {
        fault = quor_fuzz::drive_decoder(bytes.data(), bytes.size());
      }
      EXPECT_EQ(fault, nullptr) << kind.dir << "/" << file.filename().string() << ": " << (fault ? fault : "");
    }
  }
}

// The driver tries every size the decoder accepts: pictures beyond HD are decoded while each
// allocation fits the cap, and larger ones take the decoder's out-of-memory path.
TEST(CorpusReplay, DriverReachesEverySizeUnderItsMemoryCap) {
  quor_fuzz::init_library_once();
  const struct {
    int w, h;
    int64_t expect;
  } cases[] = {{4096, 2048, 4096 * 2048}, {8190, 1024, 8190 * 1024}, {8190, 8190, 0}, {16, 8191, 16 * 8191}};
  for (const auto& c : cases) {
    std::vector<uint8_t> input = {0x08, 0x00};  // I420 output, low delay, whole input per call
    const auto vol = quor_test::vol_header(c.w, c.h, 0), vop = quor_test::intra_vop();
    input.insert(input.end(), vol.begin(), vol.end());
    input.insert(input.end(), vop.begin(), vop.end());
    int64_t largest = 0;
    EXPECT_EQ(quor_fuzz::drive_decoder(input.data(), input.size(), 0, &largest), nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(largest, c.expect) << c.w << "x" << c.h;
  }
}

// The statistics readers' seeds and findings: the library and quor-press agree on each.
TEST(CorpusReplay, StatisticsReaders) {
  const auto files = files_of(corpus_root() / "stats");
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stats_fuzz::run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "") << f;
  }
}

}  // namespace
