// Frame requests that the encoder cannot honour as asked must still give a stream our decoder
// reads as the encoder meant: a predicted type asked for before any intra frame, and field flags
// on a progressive stream.
#include <gtest/gtest.h>

#include <vector>

#include "decoder/decode_util.h"
#include "encoder/encoder_test_util.h"

namespace {

using enc_test::Picture;

struct Coded {
  std::vector<uint8_t> stream;
  std::vector<int> types;
};

// Three frames of a moving picture; `type` and `vop_flags` for every frame.
Coded encode(int type, int32_t vop_flags) {
  const int w = 64, h = 48;
  encoder_create_params c = enc_test::create_record(w, h);
  EXPECT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  Coded out;
  std::vector<uint8_t> buffer(size_t(QUOR_ENC_MAX_FRAME_BYTES(w, h)));
  Picture pic(w, h);
  for (int n = 0; n < 3; n++) {
    pic.fill(n, 1, 1);
    encoder_frame_params f = enc_test::frame_record(buffer.data(), 0);
    f.vop_flags |= vop_flags;
    f.type = type;
    f.quant = 4;
    f.input = pic.planes();
    encoder_frame_stats s = enc_test::stats_record();
    const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, &s);
    EXPECT_GT(r, 0) << "frame " << n;
    if (r <= 0) continue;
    out.stream.insert(out.stream.end(), buffer.begin(), buffer.begin() + r);
    out.types.push_back(s.type);
  }
  quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  return out;
}

TEST(EncoderFrameRequests, PredictedTypeBeforeAnyIntraFrameGivesAnIntraFrame) {
  for (int type : {QUOR_TYPE_PVOP, QUOR_TYPE_BVOP, QUOR_TYPE_SVOP}) {
    const Coded coded = encode(type, 0);
    ASSERT_EQ(coded.types.size(), 3u) << "type " << type;
    EXPECT_EQ(coded.types[0], QUOR_TYPE_IVOP) << "type " << type;
    EXPECT_NE(coded.types[1], QUOR_TYPE_IVOP) << "type " << type;
    const quor_test::DecodeRun run = quor_test::decode_stream(coded.stream);
    EXPECT_EQ(run.first_error, 0) << "type " << type;
    EXPECT_EQ(run.pictures.size(), 3u) << "type " << type;  // the first one is no longer skipped
  }
}

TEST(EncoderFrameRequests, FieldFlagsHaveNoEffectOnProgressiveFrames) {
  // The VOP header of a progressive stream cannot say that the alternate scan is used, so the
  // flags must change nothing, in intra and in predicted frames.
  const Coded plain = encode(QUOR_TYPE_AUTO, 0);
  for (int32_t flags : {QUOR_VOP_ALT_SCAN, QUOR_VOP_TOP_FIELD_FIRST, QUOR_VOP_ALT_SCAN | QUOR_VOP_TOP_FIELD_FIRST}) {
    const Coded flagged = encode(QUOR_TYPE_AUTO, flags);
    EXPECT_EQ(flagged.types, plain.types) << "flags " << flags;
    EXPECT_EQ(flagged.stream, plain.stream) << "flags " << flags;
  }
}

}  // namespace
