/*
 * Encodes short generated clips with the PSNR and picture-dump plug-ins attached, decodes the
 * stream, and compares what the plug-ins printed or wrote with the source pictures and the
 * decoder's output. The decoder thus stands as the reference for the reconstruction the plug-ins
 * were handed. A last test calls the dump plug-in directly through create, after and destroy to
 * follow a write error. The tests depend on process-wide state, the captured stdout and the
 * current directory, so they cannot run concurrently within one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "decoder/decode_util.h"
#include "image/image.h"
#include "pixel/psnr.h"
#include "plugins/plugin_test_util.h"

namespace fs = std::filesystem;

namespace {

// Runs the test body in a fresh temporary working directory.
struct InTempDir {
  fs::path old, dir;
  explicit InTempDir(const char* name) : old(fs::current_path()) {
    // The process id keeps simultaneous test runs apart; clearing the path first removes leftovers
    // from an earlier process that had the same id.
    dir = fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InTempDir() {
    // Leave the directory before deleting it, or later tests would start in a working directory
    // that no longer exists.
    fs::current_path(old);
    fs::remove_all(dir);
  }
};

int64_t plane_error(const uint8_t* a, const uint8_t* b, size_t n) {
  int64_t e = 0;
  // The bytes promote to int, so differences may be negative; a square is at most 65025, and the
  // sum is kept in 64 bits.
  for (size_t i = 0; i < n; ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
  return e;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty entry, so the size of the result equals the number of printed
  // lines.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A strict reading of a binary grey map: header fields, maximum 255, exactly width x height bytes.
bool read_pgm(const fs::path& p, int* w, int* h, std::vector<uint8_t>* pixels) {
  std::ifstream f(p, std::ios::binary);
  std::string magic;
  f >> magic;
  if (magic != "P5") return false;
  int values[3], n = 0;
  // Comment lines may stand before any of the three numbers; they are skipped without advancing n.
  while (n < 3 && f) {
    f >> std::ws;
    if (f.peek() == '#') {
      std::string comment;
      std::getline(f, comment);
      continue;
    }
    f >> values[n++];
  }
  // Exactly one newline is consumed after the maximum, because the next byte is already pixel
  // data, even if it looks like white space.
  if (n < 3 || values[2] != 255 || f.get() != '\n') return false;
  *w = values[0];
  *h = values[1];
  pixels->assign(size_t(*w) * *h, 0);
  f.read(reinterpret_cast<char*>(pixels->data()), std::streamsize(pixels->size()));
  // A short file fails the count, and a single surplus byte fails the end-of-file check.
  return f.gcount() == std::streamsize(pixels->size()) && f.peek() == EOF;
}

}  // namespace

// The printed figures are those of the pictures a decoder delivers.
TEST(PsnrPlugin, FiguresEqualThoseOfTheDecodedPictures) {
  const int w = 96, h = 64, frames = 5;
  testing::internal::CaptureStdout();
  const plugin_test::Encoded e = plugin_test::encode(w, h, frames, 7, {{quor_plugin_psnr, nullptr}});
  const std::vector<std::string> printed = lines_of(testing::internal::GetCapturedStdout());
  const quor_test::DecodeRun run = quor_test::decode_stream(e.stream);
  ASSERT_EQ(run.pictures.size(), size_t(frames));
  ASSERT_EQ(printed.size(), size_t(frames));
  const size_t luma = size_t(w) * h, chroma = luma / 4;
  for (int n = 0; n < frames; ++n) {
    const uint8_t* dec = run.pictures[size_t(n)].yuv.data();
    const uint8_t* src = e.sources[size_t(n)].data.data();
    char want[128];
    // Comparing the formatted text checks the two-decimal rounding and the layout along with the
    // values.
    std::snprintf(want, sizeof want, "y_psnr=%2.2f u_psnr=%2.2f v_psnr=%2.2f",
                  quor::sse_to_PSNR(plane_error(dec, src, luma), int(luma)),
                  quor::sse_to_PSNR(plane_error(dec + luma, src + luma, chroma), int(chroma)),
                  quor::sse_to_PSNR(plane_error(dec + luma + chroma, src + luma + chroma, chroma), int(chroma)));
    EXPECT_EQ(printed[size_t(n)], want) << "frame " << n;
  }
  plugin_info info{QUOR_VERSION, 0};
  EXPECT_EQ(quor_plugin_psnr(nullptr, QUOR_PLUGIN_INFO, &info, nullptr), 0);
  EXPECT_EQ(info.flags, QUOR_PLUGIN_WANTS_SSE);
  EXPECT_EQ(quor_plugin_psnr(nullptr, 64, nullptr, nullptr), QUOR_E_FAILED);
}

// Two grey maps per frame, luma above the chroma rows, with the input and the reconstruction.
TEST(DumpPlugin, WritesValidGreyMapsOfInputAndReconstruction) {
  InTempDir tmp("quor_dump");
  const int w = 48, h = 32, frames = 3;
  const plugin_test::Encoded e = plugin_test::encode(w, h, frames, 9, {{quor_plugin_dump, nullptr}});
  const quor_test::DecodeRun run = quor_test::decode_stream(e.stream);
  ASSERT_EQ(run.pictures.size(), size_t(frames));
  for (int n = 0; n < frames; ++n) {
    char ori[32], enc[32];
    std::snprintf(ori, sizeof ori, "ori-%03d.pgm", n);
    std::snprintf(enc, sizeof enc, "enc-%03d.pgm", n);
    int pw, ph;
    std::vector<uint8_t> px;
    // Both names decay to the array addresses, so comparing the pointer with ori below tells input
    // from reconstruction.
    for (const char* name : {ori, enc}) {
      ASSERT_TRUE(read_pgm(name, &pw, &ph, &px)) << name;
      EXPECT_EQ(pw, w);
      EXPECT_EQ(ph, h * 3 / 2);
      // For 48x32 the map is 48x48: 19 header bytes plus 2304 pixels, 2323 in all.
      EXPECT_EQ(fs::file_size(name), std::strlen("P5\n#quor\n48 48\n255\n") + size_t(w) * h * 3 / 2) << name;
      // Luma rows, then each chroma row as Cb followed by Cr.
      const uint8_t* pic = name == ori ? e.sources[size_t(n)].data.data() : run.pictures[size_t(n)].yuv.data();
      const size_t luma = size_t(w) * h, cw = size_t(w) / 2, chroma = luma / 4;
      EXPECT_EQ(0, std::memcmp(px.data(), pic, luma)) << name;
      for (int r = 0; r < h / 2; ++r) {
        // With luma 1536 and cw 24, row 1 has Cb at 1584 and Cr at 1608 in the file, but at 1560
        // and 1944 in the planar picture.
        EXPECT_EQ(0, std::memcmp(px.data() + luma + 2 * cw * r, pic + luma + cw * r, cw)) << name << " cb " << r;
        EXPECT_EQ(0, std::memcmp(px.data() + luma + 2 * cw * r + cw, pic + luma + chroma + cw * r, cw)) << name;
      }
    }
    // Another reader: netpbm, where installed.
    if (std::system("command -v pamfile > /dev/null 2>&1") == 0) {
      const std::string cmd = std::string("pamfile ") + enc + " > pamfile.txt 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      std::ifstream t("pamfile.txt");
      std::string text((std::istreambuf_iterator<char>(t)), {});
      EXPECT_NE(text.find("48 by 48"), std::string::npos) << text;
    }
  }
}

// A file that cannot be written is reported when the plug-in is destroyed.
TEST(DumpPlugin, WriteFailuresAreReportedAtDestroy) {
  InTempDir tmp("quor_dump_fail");
  // Opening this name for writing fails, while ori-001.pgm and the files of the other frames are
  // unaffected.
  fs::create_directory("enc-001.pgm");  // a directory where a file should go
  plugin_create_params cp = plugin_test::create_record(32, 32, nullptr);
  void* handle = nullptr;
  ASSERT_EQ(quor_plugin_dump(nullptr, QUOR_PLUGIN_CREATE, &cp, &handle), 0);
  std::vector<uint8_t> y(64 * 32, 7), c(32 * 16, 9);
  uint8_t* planes[3] = {y.data(), c.data(), c.data()};
  // Strides are twice the plane widths of 32 and 16, so the rows handed over are not contiguous.
  const int strides[3] = {64, 32, 32};
  for (int n = 0; n < 3; ++n) {
    PluginData d = plugin_test::after_record(32, 32, planes, planes, strides, strides);
    d.frame_number = n;
    // The call for frame 1 also returns 0: the failure is held in the handle until destroy, and
    // later frames are still written.
    EXPECT_EQ(quor_plugin_dump(handle, QUOR_PLUGIN_AFTER, &d, nullptr), 0);
  }
  EXPECT_TRUE(fs::is_regular_file("enc-002.pgm"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(quor_plugin_dump(handle, QUOR_PLUGIN_DESTROY, nullptr, nullptr), QUOR_E_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "plugin_dump: 1 picture files could not be written, the first enc-001.pgm\n");
  EXPECT_EQ(quor_plugin_dump(nullptr, 64, nullptr, nullptr), QUOR_E_FAILED);
}
