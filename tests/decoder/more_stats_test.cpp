// The statistics fields after the union: the video signal of the visual object header, the time
// of each delivered picture, and the placeholders of packed streams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

// Holds copies of the statistics records by kind, along with two totals that come from different
// places: vops is counted from the raw bytes, placeholders is summed from what the decoder
// reports.
struct Report {
  std::vector<dec_stats> vols, pictures;
  long placeholders = 0, vops = 0;
};

// Counts VOP start codes the way a reader of the raw bytes does.
long count_vops(const std::vector<uint8_t>& s) {
  long n = 0;
  // Comparing i + 3 with the size, rather than i with the size minus 3, keeps the unsigned
  // arithmetic from wrapping on streams shorter than three bytes, which count as 0.
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB6) n++;
  return n;
}

// Offers the rest of the stream on each call and advances by the byte count returned. Once the
// input is used up it switches to null data with length -1, which drains pictures the decoder
// still holds.
Report decode_all(const std::vector<uint8_t>& s, int32_t flags = QUOR_DEC_MORE_STATS) {
  Report rep;
  rep.vops = count_vops(s);
  dec_create_params c{};
  c.version = QUOR_VERSION;
  EXPECT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  size_t pos = 0;
  // The cap ends the loop even if calls keep returning 0 and pos stops moving.
  for (int calls = 0; calls < 10000; ++calls) {
    dec_frame f{};
    dec_stats st;
    std::memset(&st, 0x55, sizeof st);  // fields the call must clear or leave alone
    // Has to follow the memset, which would otherwise overwrite the version.
    st.version = QUOR_VERSION;
    f.version = QUOR_VERSION;
    f.decode_flags = flags;
    f.output.csp = QUOR_CSP_INTERNAL;
    const bool flushing = pos >= s.size();
    f.bitstream = flushing ? nullptr : s.data() + pos;
    f.length = flushing ? -1 : int32_t(s.size() - pos);
    const int r = quor_decore(c.handle, QUOR_OP_DECODE, &f, &st);
    if (r == QUOR_E_END_OF_STREAM || r < 0) break;
    // Without the flag the field still holds the 0x55 fill, and adding that would ruin the total.
    if (flags & QUOR_DEC_MORE_STATS) rep.placeholders += st.placeholders;
    if (st.type == QUOR_TYPE_VOL) rep.vols.push_back(st);
    if (st.type > 0) rep.pictures.push_back(st);
    // Clamped so that pos never passes the end: with 10 bytes left and a return of 12 it moves by
    // 10. That keeps s.size() - pos from wrapping, and pos reaching the size is what starts the
    // flush.
    if (!flushing) pos += size_t(r) > s.size() - pos ? s.size() - pos : size_t(r);
    if (flushing && st.type <= 0) break;
  }
  quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return rep;
}

// Every encoder output as it is, N-VOP placeholders of packed B-frames included (as a container
// with one chunk per frame time keeps them).
std::vector<uint8_t> encode_all(encoder_create_params c, int frames) {
  std::vector<uint8_t> stream, out(size_t(QUOR_ENC_MAX_FRAME_BYTES(c.width, c.height)));
  if (quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr) != 0) return stream;
  // Has no frame limit of its own. After the last picture the input is no longer set, so the
  // encoder drains its delayed frames until it returns a negative value. A return of 0 appends
  // nothing.
  for (int n = 0;; ++n) {
    enc_test::Picture pic(c.width, c.height);
    pic.fill(n, 1, 1);
    encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
    if (n < frames) f.input = pic.planes();
    f.quant = 4;
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, nullptr);
    if (r < 0) break;
    stream.insert(stream.end(), out.begin(), out.begin() + r);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return stream;
}

struct SignalCase {
  const char* name;
  int format, range, primaries, transfer, matrix;
};

// Assigns the flags rather than adding to them, so the video signal flag is the only one set.
encoder_create_params signal_record(const SignalCase& k) {
  encoder_create_params c = enc_test::create_record(32, 32);
  c.global_flags = QUOR_GLOBAL_VIDEO_SIGNAL;
  c.video_format = k.format;
  c.video_range = k.range;
  c.colour_primaries = k.primaries;
  c.transfer_characteristics = k.transfer;
  c.matrix_coefficients = k.matrix;
  return c;
}

TEST(DecoderMoreStats, VideoSignalWrittenByTheEncoderIsReportedAtTheVol) {
  // The third row takes the largest values used here, one below the format 8 and primaries 256
  // refused further down. In the last row the three colour codes are 0 together, which is
  // accepted, while transfer 0 beside primaries 1 is not.
  const SignalCase cases[] = {
      {"bt709 limited", 5, 0, 1, 1, 1},
      {"bt601 625 full", 1, 1, 5, 6, 5},
      {"largest codes", 7, 1, 255, 255, 255},
      {"no colour description", 2, 0, 0, 0, 0},
  };
  for (const SignalCase& k : cases) {
    const encoder_create_params c = signal_record(k);
    const Report rep = decode_all(encode_all(c, 3));
    ASSERT_EQ(rep.vols.size(), 1u) << k.name;
    const dec_stats& v = rep.vols[0];
    EXPECT_EQ(v.video_signal_type, 1) << k.name;
    EXPECT_EQ(v.video_format, k.format) << k.name;
    EXPECT_EQ(v.video_range, k.range) << k.name;
    EXPECT_EQ(v.colour_primaries, k.primaries) << k.name;
    EXPECT_EQ(v.transfer_characteristics, k.transfer) << k.name;
    EXPECT_EQ(v.matrix_coefficients, k.matrix) << k.name;
    EXPECT_EQ(rep.pictures.size(), 3u) << k.name;
  }
}

TEST(DecoderMoreStats, WithoutTheFlagNoSignalIsWrittenAndTheFieldsAreLeftAlone) {
  encoder_create_params c = enc_test::create_record(32, 32);
  c.video_format = 1;  // ignored without QUOR_GLOBAL_VIDEO_SIGNAL
  c.colour_primaries = 1;
  const std::vector<uint8_t> s = encode_all(c, 2);
  const Report rep = decode_all(s);
  ASSERT_EQ(rep.vols.size(), 1u);
  // Zero rather than the fill pattern shows that the decoder wrote the field.
  EXPECT_EQ(rep.vols[0].video_signal_type, 0);
  EXPECT_EQ(rep.vols[0].colour_primaries, 0);
  // A caller with an older record: nothing after the union is written.
  const Report old = decode_all(s, 0);
  ASSERT_EQ(old.vols.size(), 1u);
  // Four bytes of the 0x55 fill read as one 32-bit value, so the field was not touched.
  EXPECT_EQ(old.vols[0].placeholders, 0x55555555);
  EXPECT_EQ(old.vols[0].matrix_coefficients, 0x55555555);
}

TEST(DecoderMoreStats, CodesOutsideTheirFieldsAreRefused) {
  // Each row puts a single field out of range, so a refusal can be traced to that field.
  const SignalCase bad[] = {
      {"format 8", 8, 0, 0, 0, 0},   {"range 2", 0, 2, 0, 0, 0},     {"primaries 256", 0, 0, 256, 1, 1},
      {"transfer 0", 0, 0, 1, 0, 1}, {"matrix -1", 0, 0, 1, 1, -1},
  };
  for (const SignalCase& k : bad) {
    encoder_create_params c = signal_record(k);
    EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), QUOR_E_FAILED) << k.name;
  }
}

TEST(DecoderMoreStats, DeliveredPicturesCarryTheirTimesInDisplayOrder) {
  for (int bframes : {0, 2}) {
    encoder_create_params c = enc_test::create_record(32, 32);
    c.time_increment = 1001;
    c.time_resolution = 30000;
    c.max_bframes = bframes;
    const Report rep = decode_all(encode_all(c, 9));
    ASSERT_EQ(rep.pictures.size(), 9u) << bframes;
    for (size_t i = 0; i < rep.pictures.size(); ++i) {
      // Joins seconds and ticks into one count. Picture 8 is due at 8 * 1001 = 8008 ticks, still
      // within second 0.
      const long long t = (long long)rep.pictures[i].time_seconds * 30000 + rep.pictures[i].time_ticks;
      EXPECT_EQ(t, (long long)i * 1001) << "picture " << i << " with " << bframes << " B-frames";
    }
  }
}

// Two parts joined behind a closed group header, the second encoded on the whole time line from
// frame 25 (second 1, ticks 0): the time base of its pictures starts at the header's second, not at
// the one the first part ended in.
TEST(DecoderMoreStats, AGroupHeaderSetsTheTimeBaseOfThePicturesBehindIt) {
  for (int bframes : {0, 2}) {
    encoder_create_params c = enc_test::create_record(32, 32);
    c.time_increment = 1;
    c.time_resolution = 25;
    c.max_bframes = bframes;
    // Covers ticks 0 to 24 of second 0, so the second part, stamped from 25, continues without a
    // gap.
    std::vector<uint8_t> s = encode_all(c, 25);
    c.global_flags |= QUOR_GLOBAL_FIRST_STAMP;
    c.first_stamp = 25;
    const std::vector<uint8_t> tail = encode_all(c, 25);
    size_t first = 0;
    // Finds the first VOP of the second part. The headers before it are dropped, so its pictures
    // decode under the first part's headers.
    while (first + 3 < tail.size() && !(tail[first] == 0 && tail[first + 1] == 0 && tail[first + 2] == 1 && tail[first + 3] == 0xB6))
      ++first;
    ASSERT_LT(first + 3, tail.size());
    // 0:00:01, closed, then the stuffing bits 0111
    const uint8_t group[] = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10, 0x67};
    s.insert(s.end(), std::begin(group), std::end(group));
    s.insert(s.end(), tail.begin() + std::ptrdiff_t(first), tail.end());
    const Report rep = decode_all(s);
    ASSERT_EQ(rep.pictures.size(), 50u) << bframes;
    for (size_t i = 0; i < rep.pictures.size(); ++i) {
      // Picture 25 should report second 1, tick 0, giving 25, and picture 49 second 1, tick 24,
      // giving 49.
      const long long t = (long long)rep.pictures[i].time_seconds * 25 + rep.pictures[i].time_ticks;
      EXPECT_EQ(t, (long long)i) << "picture " << i << " with " << bframes << " B-frames";
    }
  }
}

TEST(DecoderMoreStats, PlaceholdersOfPackedStreamsAccountForEveryVopWithoutAPicture) {
  encoder_create_params c = enc_test::create_record(32, 32);
  c.max_bframes = 2;
  c.global_flags = QUOR_GLOBAL_PACKED;
  const Report rep = decode_all(encode_all(c, 12));
  EXPECT_EQ(rep.pictures.size(), 12u);
  // Makes sure the stream really contains placeholders, since the sum below would also hold with
  // none.
  EXPECT_GT(rep.placeholders, 0);
  // A VOP start code in the bytes must end up either as a delivered picture or as a counted
  // placeholder, so a VOP dropped without a report breaks the equality.
  EXPECT_EQ(rep.vops, long(rep.pictures.size()) + rep.placeholders);
}

}  // namespace
