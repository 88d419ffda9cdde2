// Which pictures a caller gets, whatever mix of low-delay and plain decode and flush calls it
// makes: every coded picture once, in display order, from packed and unpacked streams of our
// encoder with and without B-frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "encoder/encoder_test_util.h"
#include "quor.h"

namespace {

constexpr int kW = 64, kH = 48;

struct Coded {
  std::vector<std::vector<uint8_t>> chunks;   // the bytes of each encoder call that returned any
  std::vector<std::vector<uint8_t>> sources;  // the input pictures, display order
  std::vector<bool> placeholder;              // chunk is a packed stream's not-coded placeholder
};

// frames pictures of a moving texture, at most bframes B-frames in a row, flushed to the end.
Coded encode(int frames, int bframes, bool packed) {
  Coded out;
  encoder_create_params c = enc_test::create_record(kW, kH);
  c.max_bframes = bframes;
  if (packed) c.global_flags |= QUOR_GLOBAL_PACKED;
  if (quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr) != 0) return out;
  std::vector<uint8_t> buffer(2 * size_t(QUOR_ENC_MAX_FRAME_BYTES(kW, kH)));
  for (int n = 0; n < frames + 2 * bframes + 4; n++) {
    enc_test::Picture pic(kW, kH);
    pic.fill(n, 2, 1);
    encoder_frame_params f = enc_test::frame_record(buffer.data(), int(buffer.size()));
    if (n < frames) {
      f.input = pic.planes();
      out.sources.push_back(pic.data);
    }
    f.quant = 3;
    encoder_frame_stats s = enc_test::stats_record();
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, &s);
    if (r == QUOR_E_END_OF_STREAM) break;
    if (r < 0) {
      out.chunks.clear();
      break;
    }
    if (r == 0) continue;
    out.chunks.emplace_back(buffer.begin(), buffer.begin() + r);
    // The placeholder is a lone not-coded header of a few bytes.
    out.placeholder.push_back(packed && n >= 2 && r <= 8);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return out;
}

enum class Calls { kPlain, kLowDelay, kAlternatePlainFirst, kAlternateLowDelayFirst };

struct Caller {
  Calls calls;
  bool low_delay_flush;
  bool whole_stream;  // the rest of the stream on every call, else the rest of one chunk
  std::string name() const {
    static const char* const names[] = {"plain", "low-delay", "alternating from plain", "alternating from low-delay"};
    return std::string(names[int(calls)]) + " calls, " + (low_delay_flush ? "low-delay" : "plain") + " flush, " +
           (whole_stream ? "whole stream" : "chunk by chunk");
  }
  int32_t flags(int call) const {
    switch (calls) {
      case Calls::kPlain:
        return 0;
      case Calls::kLowDelay:
        return QUOR_DEC_LOW_DELAY;
      case Calls::kAlternatePlainFirst:
        return call & 1 ? QUOR_DEC_LOW_DELAY : 0;
      case Calls::kAlternateLowDelayFirst:
        return call & 1 ? 0 : QUOR_DEC_LOW_DELAY;
    }
    return 0;
  }
};

std::vector<Caller> every_caller() {
  std::vector<Caller> v;
  for (Calls c : {Calls::kPlain, Calls::kLowDelay, Calls::kAlternatePlainFirst, Calls::kAlternateLowDelayFirst})
    for (bool flush : {false, true})
      for (bool whole : {false, true}) v.push_back({c, flush, whole});
  return v;
}

struct Delivered {
  int type;
  std::vector<uint8_t> yuv;
};

// strict: the input is whole, so no call may fail and a flush delivers or ends the stream.
std::vector<Delivered> decode(const std::vector<std::vector<uint8_t>>& chunks, const Caller& caller,
                              bool strict = true) {
  std::vector<Delivered> shown;
  dec_create_params c{};
  c.version = QUOR_VERSION;
  EXPECT_EQ(quor_decore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  int call = 0;
  auto one = [&](const uint8_t* data, int32_t length, int32_t flags) {
    std::vector<uint8_t> planes(size_t(kW) * kH * 3 / 2);
    dec_frame f{};
    dec_stats s{};
    f.version = s.version = QUOR_VERSION;
    f.decode_flags = flags;
    f.bitstream = data;
    f.length = length;
    f.output.csp = QUOR_CSP_I420;
    f.output.plane[0] = planes.data();
    f.output.stride[0] = kW;
    const int r = quor_decore(c.handle, QUOR_OP_DECODE, &f, &s);
    if (s.type > 0) shown.push_back({s.type, planes});
    return r;
  };
  auto feed = [&](const std::vector<uint8_t>& bytes) {
    for (size_t used = 0; used < bytes.size() && call < 1000;) {
      const int r = one(bytes.data() + used, int32_t(bytes.size() - used), caller.flags(call++));
      if (strict) {
        EXPECT_GE(r, 0);
      }
      if (r <= 0) break;
      used += size_t(r);
    }
  };
  if (caller.whole_stream) {
    std::vector<uint8_t> all;
    for (const auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    feed(all);
  } else {
    for (const auto& chunk : chunks) feed(chunk);
  }
  for (int i = 0; i < 4; i++) {
    const size_t before = shown.size();
    const int r = one(nullptr, -1, caller.low_delay_flush ? QUOR_DEC_LOW_DELAY : 0);
    if (r == QUOR_E_END_OF_STREAM || !strict) break;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(shown.size(), before + 1) << "a flush that does not end the stream delivers";
  }
  if (strict) {
    EXPECT_EQ(one(nullptr, -1, 0), QUOR_E_END_OF_STREAM);
  }
  quor_decore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return shown;
}

// Index of the source picture nearest to a decoded one (luma).
size_t nearest_source(const Coded& coded, const std::vector<uint8_t>& yuv) {
  size_t best = 0;
  int64_t best_error = INT64_MAX;
  for (size_t i = 0; i < coded.sources.size(); i++) {
    const int64_t e = enc_test::sse(coded.sources[i].data(), yuv.data(), size_t(kW) * kH);
    if (e < best_error) best = i, best_error = e;
  }
  return best;
}

// Every caller gets the pictures of the plain caller, which must be every source once in order.
void expect_every_picture_once(const Coded& coded, const std::vector<std::vector<uint8_t>>& chunks) {
  const auto plain = decode(chunks, {Calls::kPlain, false, false});
  ASSERT_EQ(plain.size(), coded.sources.size());
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(nearest_source(coded, plain[i].yuv), i) << "picture " << i;
  for (const Caller& caller : every_caller()) {
    SCOPED_TRACE(caller.name());
    const auto shown = decode(chunks, caller);
    ASSERT_EQ(shown.size(), plain.size());
    for (size_t i = 0; i < shown.size(); i++) {
      EXPECT_TRUE(shown[i].yuv == plain[i].yuv) << "picture " << i << " is picture " << nearest_source(coded, shown[i].yuv);
      EXPECT_EQ(shown[i].type, plain[i].type) << "picture " << i;
    }
  }
}

struct Stream {
  int frames, bframes;
  bool packed;
};

void PrintTo(const Stream& s, std::ostream* os) {
  *os << s.frames << " frames, " << s.bframes << " B-frames" << (s.packed ? ", packed" : "");
}

std::string stream_name(const testing::TestParamInfo<Stream>& info) {
  const Stream& s = info.param;
  return std::to_string(s.frames) + "frames_bf" + std::to_string(s.bframes) + (s.packed ? "_packed" : "");
}

class Delivery : public testing::TestWithParam<Stream> {};

TEST_P(Delivery, EveryCallerGetsEveryPictureOnceInDisplayOrder) {
  const Stream& s = GetParam();
  const Coded coded = encode(s.frames, s.bframes, s.packed);
  ASSERT_FALSE(coded.chunks.empty());
  expect_every_picture_once(coded, coded.chunks);
}

std::vector<Stream> streams() {
  std::vector<Stream> v;
  for (int frames : {1, 2, 3, 4, 7})
    for (int bframes : {0, 1, 2})
      for (bool packed : {false, true}) v.push_back({frames, bframes, packed});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Encoded, Delivery, testing::ValuesIn(streams()), stream_name);

// A caller whose container lost the placeholders still gets each reference once: the next
// reference or the flush delivers it.
TEST(DeliveryLost, PlaceholdersLostLoseNoPicture) {
  for (int frames : {3, 4, 7})
    for (int bframes : {1, 2}) {
      SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(bframes) + " B-frames");
      const Coded coded = encode(frames, bframes, true);
      std::vector<std::vector<uint8_t>> kept;
      for (size_t i = 0; i < coded.chunks.size(); i++)
        if (!coded.placeholder[i]) kept.push_back(coded.chunks[i]);
      ASSERT_LT(kept.size(), coded.chunks.size());
      expect_every_picture_once(coded, kept);
    }
}


// Damaged packed streams through every caller: nothing fails, and no call delivers more
// pictures than the stream has (the sanitizer build checks memory).
TEST(DeliveryDamage, CutAndShuffledPackedStreamsStayInBounds) {
  const Coded coded = encode(7, 2, true);
  ASSERT_FALSE(coded.chunks.empty());
  std::vector<std::vector<std::vector<uint8_t>>> damaged;
  for (size_t cut = 0; cut < coded.chunks.size(); cut++) {
    auto copy = coded.chunks;
    copy[cut].resize(copy[cut].size() / 2);  // a reference or B-VOP cut short
    damaged.push_back(copy);
    copy = coded.chunks;
    copy.erase(copy.begin() + long(cut));  // a chunk lost
    damaged.push_back(copy);
    if (cut + 1 < coded.chunks.size()) {
      copy = coded.chunks;
      std::swap(copy[cut], copy[cut + 1]);  // two chunks out of order
      damaged.push_back(copy);
    }
  }
  for (size_t d = 0; d < damaged.size(); d++)
    for (const Caller& caller : every_caller()) {
      SCOPED_TRACE(caller.name() + ", damaged copy " + std::to_string(d));
      EXPECT_LE(decode(damaged[d], caller, false).size(), coded.sources.size());
    }
}

}  // namespace
