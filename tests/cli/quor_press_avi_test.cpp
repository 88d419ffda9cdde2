// quor-press's AVI reader and its AVI and Matroska writers: files of the peer and of a small
// writer here (AVI 1.0 with idx1, OpenDML with a super-index across RIFF parts, no index) give the
// stream of raw input; what it writes is read back by the peer and the independent decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/press_fixture.h"
#include "test_paths.h"

namespace {

using press_test::Outcome;
using press_test::Press;
using press_test::kRefused;
namespace fs = std::filesystem;

// Builds small uncompressed AVI files in memory, runs quor-press on them and compares the streams
// with those from the same pictures given as raw input. The byte helpers nest: little-endian
// numbers go into chunks, chunks into lists, and make_avi joins them into a file as an AviSpec
// describes. packed and rgb rearrange I420 pictures into other layouts, and split cuts the result
// into the frames a spec holds. The fixture encodes through a single out.m4v, so each stream is
// read back before the next run replaces it. Later tests cover console messages, refused inputs
// and the AVI, Matroska and per-frame files quor-press writes.
std::string u32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
std::string u16(uint32_t v) { return {char(v), char(v >> 8)}; }
// The size field counts the body alone, while an odd body is followed by one zero byte so that the
// next chunk starts at an even offset: a 5-byte body stores size 5 but takes 4 + 4 + 5 + 1 = 14
// bytes.
std::string chunk(const std::string& id, const std::string& body) {
  return id + u32(uint32_t(body.size())) + body + (body.size() & 1 ? std::string(1, '\0') : "");
}
// The four-character kind is part of the body, so the stored size includes it.
std::string list(const std::string& kind, const std::string& body) { return chunk("LIST", kind + body); }

enum class Index { idx1, opendml, none };

// An AVI of uncompressed frames as other writers lay it out.
struct AviSpec {
  // Both are pasted into the headers as they are; any length other than four would shift every
  // field after them.
  std::string handler, compression;  // four characters each ("\0\0\0\0" for RGB)
  int bits, width, height;           // height < 0: top-down rows
  // An empty string becomes a chunk of size 0, which the tests use as a repeat of the picture
  // before.
  std::vector<std::string> frames;
  Index index = Index::idx1;
  int rect_w = -1, rect_h = -1;  // frame rectangle, default the picture
  // Frames per second are rate / scale, so NTSC speed would be 30000 and 1001.
  uint32_t rate = 25, scale = 1;
};

// Lays the file out front to back, taking offsets from the sizes of the strings built so far.
// Frame sizes are not checked against the format, which lets tests pass short, empty or mismatched
// frames.
std::string make_avi(const AviSpec& a) {
  const int h = a.height < 0 ? -a.height : a.height;
  const int rw = a.rect_w < 0 ? a.width : a.rect_w, rh = a.rect_h < 0 ? h : a.rect_h;
  std::string strh = "vids" + a.handler + u32(0) + u32(0) + u32(0) + u32(a.scale) + u32(a.rate) + u32(0) +
                     u32(uint32_t(a.frames.size())) + u32(0) + u32(0xffffffff) + u32(0) + u16(0) + u16(0) + u16(rw) +
                     u16(rh);
  std::string strf = u32(40) + u32(uint32_t(a.width)) + u32(uint32_t(a.height)) + u16(1) + u16(a.bits) +
                     a.compression + u32(0) + u32(0) + u32(0) + u32(0) + u32(0);
  // The OpenDML form is split in two RIFF parts, so a reader has to follow the super-index to
  // reach the later frames.
  const size_t parts = a.index == Index::opendml ? 2 : 1;
  // The super-index has a fixed size, so offsets can be computed before it is filled in.
  auto super_index = [&](const std::vector<std::pair<uint64_t, uint32_t>>& ix) {
    // 24 bytes of header plus 16 per part, 56 for two parts, whether the entries are still zero or
    // filled in. That constant size keeps the offsets of the first pass valid in the second.
    std::string b = u16(4) + std::string(1, '\0') + std::string(1, '\0') + u32(uint32_t(ix.size())) + "00dc" +
                    std::string(12, '\0');
    for (auto& e : ix) b += u32(uint32_t(e.first)) + u32(uint32_t(e.first >> 32)) + u32(e.second) + u32(1);
    for (size_t k = ix.size(); k < parts; ++k) b += std::string(16, '\0');
    return b;
  };
  std::vector<std::pair<uint64_t, uint32_t>> ix(parts, {0, 0});
  const std::string avih = u32(40000) + std::string(52, '\0');
  std::string file;
  // Index sizes do not depend on their contents: the first pass places, the second fills in.
  for (int pass = 0; pass < 2; ++pass) {
    std::string strl = chunk("strh", strh) + chunk("strf", strf);
    if (a.index == Index::opendml) strl += chunk("indx", super_index(ix));
    const std::string hdrl = list("hdrl", chunk("avih", avih) + list("strl", strl));
    std::string idx1;
    size_t next = 0;
    file.clear();
    for (size_t p = 0; p < parts; ++p) {
      // The first of two parts takes half the frames rounded down and the last one the rest: 5
      // frames split 2 and 3. next runs on across the parts, so no frame is written twice.
      const size_t end = p + 1 == parts ? a.frames.size() : a.frames.size() / 2;
      // File position of the word "movi": after what is already written come 12 bytes of RIFF,
      // size and form type, then the header list in the first part only, then 8 bytes of LIST and
      // size.
      const uint64_t movi_word = file.size() + 12 + (p == 0 ? hdrl.size() : 0) + 8;
      std::string movi = "movi", std_ix;
      uint32_t count = 0;
      for (; next < end; ++next, ++count) {
        const uint32_t size = uint32_t(a.frames[next].size());
        // The two indexes count differently. A standard index entry points at the frame's data,
        // past its 8-byte chunk header, from the start of the file; an idx1 entry points at the
        // chunk header, counted from the word "movi", so the first frame has offset 4.
        std_ix += u32(uint32_t(movi_word + movi.size() + 8)) + u32(size);  // from base 0: file positions
        idx1 += "00dc" + u32(0x10) + u32(uint32_t(movi.size())) + u32(size);
        movi += chunk("00dc", a.frames[next]);
      }
      if (a.index == Index::opendml) {
        std_ix = u16(2) + std::string(1, '\0') + std::string(1, '\1') + u32(count) + "00dc" + u32(0) + u32(0) +
                 u32(0) + std_ix;
        // Must be taken before ix00 is appended, while movi.size() is still the place where that
        // chunk will start. The size includes the 8-byte chunk header: 24 + 2 * 8 + 8 = 48 for a
        // part of two frames.
        ix[p] = {movi_word + movi.size(), uint32_t(std_ix.size() + 8)};
        movi += chunk("ix00", std_ix);
      }
      // Only the first part carries the headers. movi already begins with its list kind, so it
      // goes through chunk and not list, which would add another.
      std::string body = (p == 0 ? "AVI " + hdrl : std::string("AVIX")) + chunk("LIST", movi);
      if (p == 0 && a.index == Index::idx1) body += chunk("idx1", idx1);
      file += chunk("RIFF", body);
    }
    // Nothing before the frames depends on their positions in the other forms, so one pass is
    // enough.
    if (a.index != Index::opendml) break;
  }
  return file;
}

// 4:2:2 rows of a 4:2:0 picture (chroma rows repeated) in the packed order given by `order`
// (positions of Y0, U, Y1, V in each group of four bytes).
std::string packed(const std::string& i420, int w, int h, const int order[4]) {
  // Two bytes per pixel. Width and height must be even, since two pixels share one U and one V and
  // two rows share a chroma row. At 48x32 the U plane starts at byte 1536 and V at 1920.
  std::string out(size_t(w) * h * 2, '\0');
  const uint8_t* y = reinterpret_cast<const uint8_t*>(i420.data());
  const uint8_t *u = y + w * h, *v = u + (w / 2) * (h / 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; c += 2) {
      char* g = &out[(size_t(r) * w + c) * 2];
      // order maps a component to its byte: with {1, 0, 3, 2} Y0 goes to byte 1, U to 0, Y1 to 3
      // and V to 2, which gives U Y V Y.
      g[order[0]] = char(y[r * w + c]);
      g[order[1]] = char(u[(r / 2) * (w / 2) + c / 2]);
      g[order[2]] = char(y[r * w + c + 1]);
      g[order[3]] = char(v[(r / 2) * (w / 2) + c / 2]);
    }
  return out;
}

// Grey pictures as RGB rows (bytes per sample 3 or 4), bottom-up when asked, rows padded to 4.
std::string rgb(const std::string& i420, int w, int h, int bytes, bool bottom_up) {
  // Rounds a row up to a multiple of 4: 50 pixels of 3 bytes are 150, stored as 152. The 48-pixel
  // rows of these tests are 144 bytes and need no padding.
  const int stride = (w * bytes + 3) & ~3;
  std::string out(size_t(stride) * h, '\0');
  for (int r = 0; r < h; ++r) {
    char* row = &out[size_t(bottom_up ? h - 1 - r : r) * stride];
    // The luma value is copied into each byte of the pixel, the fourth one included, and chroma is
    // ignored. As the samples are equal, these files cannot tell a swap of red and blue.
    for (int c = 0; c < w; ++c)
      for (int k = 0; k < bytes; ++k) row[c * bytes + k] = i420[size_t(r) * w + c];
  }
  return out;
}

// A remainder shorter than one frame is dropped.
std::vector<std::string> split(const std::string& all, size_t frame) {
  std::vector<std::string> v;
  for (size_t k = 0; k + frame <= all.size(); k += frame) v.push_back(all.substr(k, frame));
  return v;
}

class PressAvi : public Press {
 protected:
  static constexpr int W = 48, H = 32, N = 5;
  std::string raw_ = pictures(W, H, N);
  // Reads raw_, so it must stay declared after it: members are initialised in order of
  // declaration. A frame here is 48 * 32 * 3 / 2 = 2304 bytes.
  std::vector<std::string> frames_ = split(raw_, W * H * 3 / 2);
  std::string encode(const std::string& args) {
    // Removing the old stream keeps a failed run from being compared by what an earlier one left.
    fs::remove(dir_ / "out.m4v");
    const Outcome r = run(args + " -o out.m4v");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    return slurp(dir_ / "out.m4v");
  }
};

TEST_F(PressAvi, PlanarFilesGiveTheStreamOfRawInput) {
  write("in.yuv", raw_);
  const std::string reference = encode("-i in.yuv -w 48 -h 32 -csp i420");
  // Keeps the comparisons below from passing on two empty or stub streams.
  ASSERT_GT(reference.size(), 100u);
  for (Index ix : {Index::idx1, Index::opendml, Index::none}) {
    write("i420.avi", make_avi({"I420", "I420", 12, W, H, frames_, ix}));
    EXPECT_EQ(encode("-i i420.avi"), reference) << int(ix);
  }
  // YV12 frames are read raw, in the order -csp names.
  write("yv12.avi", make_avi({"YV12", "YV12", 12, W, H, frames_}));
  // The frames still hold U before V despite their YV12 tag, so the reference only comes out if
  // -csp decides the order.
  EXPECT_EQ(encode("-i yv12.avi -csp i420"), reference);
  // the start frame and the frame limit count in the file's frames
  write("i420.avi", make_avi({"I420", "I420", 12, W, H, frames_}));
  // The limit is counted from the start of the file and not from -start: start 2 with limit 4
  // leaves frames 2 and 3, that is 4608 bytes from offset 4608.
  write("tail.yuv", raw_.substr(W * H * 3 / 2 * 2, W * H * 3 / 2 * 2));
  EXPECT_EQ(encode("-i i420.avi -start 2 -frames 4"), encode("-i tail.yuv -w 48 -h 32 -csp i420"));
}

// An empty chunk repeats the picture before it, also when the frames before were skipped.
TEST_F(PressAvi, EmptyChunksRepeatThePictureBefore) {
  std::vector<std::string> frames = frames_;
  frames[2].clear();
  write("repeat.avi", make_avi({"I420", "I420", 12, W, H, frames}));
  const size_t size = W * H * 3 / 2;
  std::string raw = raw_;
  raw.replace(2 * size, size, raw_.substr(size, size));
  write("repeat.yuv", raw);
  write("repeat_tail.yuv", raw.substr(2 * size));
  EXPECT_EQ(encode("-i repeat.avi"), encode("-i repeat.yuv -w 48 -h 32 -csp i420"));
  // Encoding begins on the empty chunk itself, so its picture must come from frame 1, which lies
  // before the start.
  EXPECT_EQ(encode("-i repeat.avi -start 2"), encode("-i repeat_tail.yuv -w 48 -h 32 -csp i420"));
}

TEST_F(PressAvi, PackedAndRgbLayoutsAgree) {
  static const int yuy2[4] = {0, 1, 2, 3}, uyvy[4] = {1, 0, 3, 2}, yvyu[4] = {0, 3, 2, 1};
  std::string a, b, c;
  for (auto& f : frames_) {
    a += packed(f, W, H, yuy2);
    b += packed(f, W, H, uyvy);
    c += packed(f, W, H, yvyu);
  }
  write("yuy2.avi", make_avi({"YUY2", "YUY2", 16, W, H, split(a, W * H * 2)}));
  write("uyvy.avi", make_avi({"UYVY", "UYVY", 16, W, H, split(b, W * H * 2)}));
  write("yvyu.avi", make_avi({"YVYU", "YVYU", 16, W, H, split(c, W * H * 2), Index::opendml}));
  const std::string from_yuy2 = encode("-i yuy2.avi");
  EXPECT_EQ(encode("-i uyvy.avi"), from_yuy2);
  EXPECT_EQ(encode("-i yvyu.avi"), from_yuy2);
  std::string up24, down24, up32;
  for (auto& f : frames_) {
    // The row order here must match the sign of the height below: up24 is top-down and goes with
    // -H, while down24 and up32 are bottom-up and go with H.
    up24 += rgb(f, W, H, 3, false);
    down24 += rgb(f, W, H, 3, true);
    up32 += rgb(f, W, H, 4, true);
  }
  // The explicit length is needed, as a plain literal would end at its first zero and give an
  // empty string.
  const std::string rgb0("\0\0\0\0", 4);
  write("top.avi", make_avi({rgb0, rgb0, 24, W, -H, split(up24, W * H * 3)}));
  write("bottom.avi", make_avi({"DIB ", rgb0, 24, W, H, split(down24, W * H * 3)}));
  write("bgra.avi", make_avi({rgb0, rgb0, 32, W, H, split(up32, W * H * 4), Index::none}));
  const std::string from_top = encode("-i top.avi");
  EXPECT_EQ(encode("-i bottom.avi"), from_top);
  EXPECT_EQ(encode("-i bgra.avi"), from_top);
  // The RGB files carry luma only, so their stream has to differ from the one with chroma; equal
  // streams would mean the input made no difference.
  EXPECT_NE(from_top, from_yuy2);
}

// The peer's files in several pixel formats: planar gives the raw stream, the others decode to
// pictures close to the source (a swapped or flipped layout would not).
TEST_F(PressAvi, PeerFilesInSeveralPixelFormats) {
  QUOR_REQUIRE_SHARED();
  const fs::path ffmpeg = quor_test::shared_dir() / "tools" / "ffmpeg";
  const fs::path decode = fs::path(QUOR_BINARY_DIR) / "quor-decode";
  write("in.yuv", raw_);
  const std::string reference = encode("-i in.yuv -w 48 -h 32 -csp i420");
  for (const char* fmt : {"yuv420p", "yuyv422", "uyvy422", "yvyu422", "bgr24", "bgra"}) {
    const std::string avi = std::string(fmt) + ".avi";
    const std::string cmd = ffmpeg.string() + " -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 48x32 -r 25 -i " +
                            path("in.yuv") + " -pix_fmt " + fmt + " -c:v rawvideo " + path(avi);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string stream = encode("-i " + avi);
    if (std::string(fmt) == "yuv420p") {
      EXPECT_EQ(stream, reference);
    }
    // Decodes the out.m4v that encode has just left behind.
    ASSERT_EQ(std::system((quor_test::program_command(decode) + " " + path("out.m4v") + " " + path("back.yuv") + " >/dev/null").c_str()),
              0);
    const std::string back = slurp(dir_ / "back.yuv");
    // Must stop the test on a mismatch, because the loops below index back by the size of raw_.
    ASSERT_EQ(back.size(), raw_.size()) << fmt;
    double sse = 0;
    for (int f = 0; f < N; ++f)
      for (int k = 0; k < W * H; ++k) {
        // Compares luma only, the first W * H bytes of each frame. The casts matter where char is
        // signed: a sample of 200 would otherwise count as -56.
        const double d = double(uint8_t(back[f * W * H * 3 / 2 + k])) - uint8_t(raw_[f * W * H * 3 / 2 + k]);
        sse += d * d;
      }
    // The small term avoids a division by zero for identical pictures. The bound of 30 dB allows a
    // mean squared error of about 65.
    const double psnr = 10 * std::log10(255.0 * 255.0 * W * H * N / (sse + 1e-9));
    EXPECT_GT(psnr, 30) << fmt;
  }
}

TEST_F(PressAvi, OpeningMessages) {
  write("i420.avi", make_avi({"I420", "I420", 12, W, H, frames_}));
  const Outcome r = run("-i i420.avi -max_bframes 0");
  ASSERT_EQ(r.status, 0) << r.err;
  // 808596553 is "I420" read as a little-endian number. The dumped 40 bytes are the format after
  // conversion: 89 86 49 50 spells "YV12", and 0 9 is 9 * 256 = 2304, the size of a picture.
  const std::string sequence =
      "Non YV12 input colorspace I420! Attempting conversion...\n"
      "AVIStreamReadFormat read 40 bytes.\n"
      "width = 48, height = 32, planes = 1\n"
      "Compression = I420, 808596553\n"
      "Bits Per Pixel = 12\n"
      "AVIStreamGetFrameOpen successful.\n"
      "40  0  0  0 48  0  0  0 32  0  0  0  1  0 12  0 89 86 49 50  0  9  0  0  0  0  0  0  0  0  0  0  0  0  0  "
      "0  0  0  0  0 \n";
  // once for the probe, once to read
  EXPECT_EQ(r.err.substr(0, 2 * sequence.size() + 100).find("Trying to retrieve width and height from input header\n" +
                                                             sequence + "quorlib build version"),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("threads.\n" + sequence), std::string::npos) << r.err;
  // Without B-frames the five pictures are one key frame and four P frames.
  EXPECT_NE(r.out.find("P frames:      4 frames"), std::string::npos);
}

TEST_F(PressAvi, DamagedAndUnsupportedFilesAreRefused) {
  write("in.yuv", raw_);
  ASSERT_EQ(run("-i in.yuv -w 48 -h 32 -csp i420 -avi fmp4.avi").status, 0);
  const std::string good = make_avi({"I420", "I420", 12, W, H, frames_});
  write("cut.avi", good.substr(0, good.size() / 2));
  const std::string dml = make_avi({"I420", "I420", 12, W, H, frames_, Index::opendml});
  // The file ends with the 56-byte ix00 chunk of the second part, so cutting 200 bytes removes
  // that index and the last 144 bytes of the last frame.
  write("cut_dml.avi", dml.substr(0, dml.size() - 200));
  write("rect.avi", make_avi({"I420", "I420", 12, W, H, frames_, Index::idx1, 40, 32}));
  // The single frame has the full 240000 bytes its size calls for, so the width beyond 4095 is the
  // only reason to refuse it.
  write("huge.avi", make_avi({"I420", "I420", 12, 5000, H, {std::string(5000 * H * 3 / 2, '\0')}, Index::idx1}));
  std::vector<std::string> short_frames = frames_;
  short_frames[1].resize(100);
  write("short_frame.avi", make_avi({"I420", "I420", 12, W, H, short_frames}));
  write("rgb16.avi", make_avi({std::string(4, '\0'), std::string(4, '\0'), 16, W, H, frames_}));
  std::vector<std::string> empty_first = frames_;
  empty_first[0].clear();
  write("empty_first.avi", make_avi({"I420", "I420", 12, W, H, empty_first}));
  AviSpec fast{"I420", "I420", 12, W, H, frames_};
  // One more than the 2147483647 the encoder's time base can hold.
  fast.rate = 0x80000000u;
  write("fast.avi", make_avi(fast));
  write("riff.avi", "RIFF\4\0\0\0WAVE");
  write("audio.avi", chunk("RIFF", "AVI " + list("hdrl", list("strl", chunk("strh", "auds" + std::string(52, '\0'))))));
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  // Faults in a single frame and in writing output expect status 1, the other cases kRefused.
  // /dev/full can be opened but fails on writing, which separates its message from that of a
  // missing directory.
  const std::vector<Case> cases = {
      {"-i fmp4.avi", kRefused, "Compression = FMP4, 877677894\n"},
      {"-i fmp4.avi", kRefused, "frames stored as FMP4 (877677894) cannot be read: only uncompressed"},
      {"-i cut.avi", kRefused, "cut.avi is truncated: its frames run past the end of the file\n"},
      {"-i cut_dml.avi", kRefused, "cut_dml.avi is truncated"},
      {"-i rect.avi", kRefused, "frame rectangle 40x32 and bitmap 48x32 must agree and lie within 1...4095\n"},
      {"-i huge.avi", kRefused, "frame rectangle 5000x32 and bitmap 5000x32 must agree"},
      {"-i short_frame.avi", 1, "short_frame.avi: frame 1 holds 100 bytes, a picture needs 2304\n"},
      {"-i empty_first.avi", 1,
       "empty_first.avi: frame 0 is empty (a repeat of the picture before) and no picture comes before it\n"},
      {"-i fast.avi", kRefused,
       "fast.avi: frame rate 2147483648/1 does not fit the encoder's time base (at most 2147483647); give -framerate\n"},
      {"-i rgb16.avi", kRefused, "cannot be read"},
      {"-i riff.avi", kRefused, "Can't open avi/avs file riff.avi\n"},
      {"-i audio.avi", kRefused, "Can't open stream from file 'audio.avi'!\n"},
      {"-i missing.avi", kRefused, "Couldn't open file 'missing.avi'!\n"},
      {"-i in.yuv -w 48 -h 32 -avi " + path("no/dir/x.avi"), 1, "Error opening output file"},
      {"-i in.yuv -w 48 -h 32 -avi /dev/full", 1, "Error writing output file /dev/full"},
      {"-i in.yuv -w 48 -h 32 -mkv /dev/full", 1, "Error writing output file /dev/full"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\nstderr: " << r.err;
  }
}

// What -avi and -mkv write: the peer copies the -o stream out of them (AVI without packed frames;
// with them AVI keeps one chunk per frame time), and both decoders read them.
TEST_F(PressAvi, ContainersHoldTheStream) {
  write("in.yuv", pictures(64, 48, 40));
  const std::string in = "-i in.yuv -w 64 -h 48 -csp i420 -framerate 29.97 -max_key_interval 12 -par 2 ";
  Outcome r = run(in + "-o out.m4v -avi out.avi -mkv out.mkv");
  ASSERT_EQ(r.status, 0) << r.err;
  // Without B-frames the packed and plain files below would not exercise different layouts.
  ASSERT_NE(r.out.find("B frames:"), std::string::npos) << r.out;
  const std::string stream = slurp(dir_ / "out.m4v");
  const std::string avi = slurp(dir_ / "out.avi"), mkv = slurp(dir_ / "out.mkv");
  EXPECT_EQ(avi.substr(0, 4), "RIFF");
  EXPECT_NE(avi.find("FMP4"), std::string::npos);
  // idx1 is the last chunk: 40 entries of 16 bytes and an 8-byte header put its name 648 bytes
  // before the end.
  EXPECT_EQ(avi.substr(avi.size() - 40 * 16 - 8, 4), "idx1");  // one chunk per input frame
  EXPECT_EQ(mkv.substr(0, 4), "\x1a\x45\xdf\xa3");
  EXPECT_NE(mkv.find("V_MPEG4/ISO/ASP"), std::string::npos);
  // the codec private data are the headers before the first picture
  const size_t vop = stream.find(std::string("\0\0\1\xb6", 4));
  ASSERT_NE(vop, std::string::npos);
  // The Matroska size searched for next is a single byte, 0x80 plus the length, which holds at
  // most 126. Headers of 50 bytes would give 0xB2.
  ASSERT_LT(vop, 127u);
  EXPECT_NE(mkv.find(std::string("\x63\xa2") + char(0x80 | vop) + stream.substr(0, vop)), std::string::npos);
  r = run(in + "-nopacked -o plain.m4v -avi plain.avi");
  ASSERT_EQ(r.status, 0) << r.err;

  QUOR_REQUIRE_SHARED();
  const fs::path tools = quor_test::shared_dir() / "tools";
  auto sh = [&](const std::string& cmd) { return std::system(cmd.c_str()); };
  const std::string ffmpeg = tools.string() + "/ffmpeg";
  for (const char* c : {"out.mkv", "plain.avi"}) {
    ASSERT_EQ(sh(ffmpeg + " -loglevel error -y -i " + path(c) + " -c copy -f m4v " + path("copy.m4v")), 0);
    EXPECT_EQ(slurp(dir_ / "copy.m4v"), slurp(dir_ / (std::string(c) == "out.mkv" ? "out.m4v" : "plain.m4v"))) << c;
  }
  for (const char* c : {"out.avi", "out.mkv", "plain.avi"}) {
    // ffmpeg reports a failure when it is given no output file, so the exit status is ignored and
    // only the description on stderr is used.
    sh(ffmpeg + " -hide_banner -i " + path(c) + " 2> " + path("probe.txt"));
    const std::string info = slurp(dir_ / "probe.txt");
    EXPECT_NE(info.find("mpeg4"), std::string::npos) << info;
    EXPECT_NE(info.find("29.97 fps"), std::string::npos) << c << info;
    EXPECT_NE(info.find("64x48"), std::string::npos) << info;
    // Pixel shape times picture size: 64 * 12 to 48 * 11 is 768 to 528, or 16:11.
    EXPECT_NE(info.find("SAR 12:11 DAR 16:11"), std::string::npos) << c << info;
    EXPECT_TRUE(info.find("Duration: 00:00:01.33") != std::string::npos ||
                info.find("Duration: 00:00:01.34") != std::string::npos)
        << c << info;  // 40 frames at 2997/100
    // every picture decodes, in display order with one time stamp each
    ASSERT_EQ(sh(ffmpeg + " -v error -xerror -y -i " + path(c) + " -f framemd5 " + path("frames.txt")), 0) << c;
    std::istringstream lines(slurp(dir_ / "frames.txt"));
    std::string line;
    int count = 0;
    long last = -1;
    bool increasing = true;
    while (std::getline(lines, line)) {
      if (line.rfind("0,", 0) != 0) continue;
      // The fields are stream, decoding time, presentation time. Searching from position 2 skips
      // the comma after the stream number and finds the one before the presentation time: "0, 3,
      // 4, ..." gives 4.
      const long pts = std::stol(line.substr(line.find(',', 2) + 1));
      increasing = increasing && pts > last;
      last = pts;
      ++count;
    }
    EXPECT_EQ(count, 40) << c;
    EXPECT_TRUE(increasing) << c << slurp(dir_ / "frames.txt");
    if (std::string(c) == "out.mkv") continue;  // m4vdec reads elementary streams and AVI; the copy above is -o
    sh(tools.string() + "/m4vdec -strict " + path(c) + " > " + path("m4vdec.txt") + " 2>&1");
    EXPECT_NE(slurp(dir_ / "m4vdec.txt").find("frames 40 64x48"), std::string::npos) << c << slurp(dir_ / "m4vdec.txt");
  }
  ASSERT_EQ(sh(tools.string() + "/m4vdec -strict " + path("out.m4v") + " > " + path("m4vdec.txt")), 0);
  EXPECT_NE(slurp(dir_ / "m4vdec.txt").find("frames 40 64x48"), std::string::npos);
}

// Packed B-frames: the key frame's user data says so in the per-frame file and in AVI; the stream
// file, which leaves out the packed placeholders, has the letter cleared.
TEST_F(PressAvi, PackedModeLetter) {
  write("in.yuv", pictures(64, 48, 8));
  const Outcome r = run("-i in.yuv -w 64 -h 48 -csp i420 -save -o out.m4v -avi out.avi");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(dir_ / "frame00000.m4v").find(std::string("DivX503b1393p\0", 14)), std::string::npos);
  EXPECT_NE(slurp(dir_ / "out.avi").find(std::string("DivX503b1393p\0", 14)), std::string::npos);
  const std::string stream = slurp(dir_ / "out.m4v");
  // The letter is replaced by a zero byte and not removed, so the user data keeps its length. The
  // explicit 14 makes the search include both zeros.
  EXPECT_NE(stream.find(std::string("DivX503b1393\0\0", 14)), std::string::npos);
  EXPECT_EQ(stream.find("DivX503b1393p"), std::string::npos);
  const Outcome plain = run("-i in.yuv -w 64 -h 48 -csp i420 -nopacked -o plain.m4v");
  EXPECT_EQ(slurp(dir_ / "plain.m4v").find("DivX"), std::string::npos);
}

}  // namespace
