// The encode call: frame types, flushing, refused frame records, quantizers, plug-in order,
// bounded output and independence from the job count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/encoder_test_util.h"
#include "encoder/frame_decision.h"
#include "quor.h"

namespace {

using enc_test::create_record;
using enc_test::frame_record;
using enc_test::Picture;
using enc_test::stats_record;

// Owns one encoder for the length of a test. The creation record is kept as a member because the
// create call writes the handle into it, and encode(), handle() and the destructor read it from
// there.
class Session {
 public:
  explicit Session(encoder_create_params c) : create_(c) {
    // The result is stored, not asserted, because gtest's fatal assertions can't be used in a
    // constructor. Tests therefore check created() before they encode.
    result_ = quor_encore(nullptr, QUOR_OP_CREATE, &create_, nullptr);
    // Sized for the worst case, so encode() never fails just for lack of room; the bounded-output
    // tests use buffers of their own instead.
    out_.resize(size_t(QUOR_ENC_MAX_FRAME_BYTES(c.width, c.height)));
  }
  ~Session() {
    // create_record() zeroes the record, so when creation sets no handle there is nothing to
    // destroy.
    if (create_.handle) quor_encore(create_.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  }
  int created() const { return result_; }
  void* handle() { return create_.handle; }
  // Relies on the public handle being the quor::Encoder pointer itself; it lets tests read
  // internal counters such as frame_number and queue_size.
  quor::Encoder* encoder() { return static_cast<quor::Encoder*>(create_.handle); }
  std::vector<uint8_t>& out() { return out_; }

  // Encodes one picture (or flushes with a null one); stats of the call in *s.
  int encode(Picture* pic, encoder_frame_stats* s, int type = QUOR_TYPE_AUTO, int quant = 4,
             int* out_flags = nullptr) {
    encoder_frame_params f = frame_record(out_.data(), int(out_.size()));
    // frame_record() presets the input colour space to QUOR_CSP_NULL, so leaving the input
    // untouched is what turns the call into a flush.
    if (pic) f.input = pic->planes();
    f.type = type;
    f.quant = quant;
    *s = stats_record();
    const int r = quor_encore(create_.handle, QUOR_OP_ENCODE, &f, s);
    if (out_flags) *out_flags = f.out_flags;
    // Only a positive result is a byte count. Appending at once matters because the next call
    // reuses out_ from its start.
    if (r > 0) stream_.insert(stream_.end(), out_.begin(), out_.begin() + r);
    return r;
  }
  const std::vector<uint8_t>& stream() const { return stream_; }

 private:
  encoder_create_params create_;
  int result_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> stream_;
};

TEST(EncoderPipeline, TypesKeyIntervalAndFlush) {
  encoder_create_params c = create_record(64, 48);
  c.max_key_interval = 10;
  Session s(c);
  ASSERT_EQ(s.created(), 0);
  Picture pic(64, 48);
  for (int n = 0; n < 22; ++n) {
    pic.fill(n);
    encoder_frame_stats st;
    int flags = -1;
    const int r = s.encode(&pic, &st, QUOR_TYPE_AUTO, 4, &flags);
    ASSERT_GT(r, 0) << "frame " << n;
    const bool key = n % 10 == 0;
    EXPECT_EQ(st.type, key ? QUOR_TYPE_IVOP : QUOR_TYPE_PVOP) << "frame " << n;
    EXPECT_EQ(flags, key ? QUOR_OUT_KEYFRAME : 0) << "frame " << n;
    EXPECT_EQ(st.length, r);
    EXPECT_EQ(st.intra_mbs + st.inter_mbs + st.skipped_mbs, 4 * 3);
    EXPECT_GE(st.header_length, 0);
    EXPECT_LE(st.header_length, st.length);
  }
  encoder_frame_stats st;
  EXPECT_EQ(s.encode(nullptr, &st), QUOR_E_END_OF_STREAM);
  EXPECT_EQ(st.type, 0) << "a flush that reports nothing leaves the record alone";
  EXPECT_EQ(s.encode(nullptr, &st), QUOR_E_END_OF_STREAM);
  EXPECT_EQ(s.encoder()->run.frame_number, 22);
}

// The settings stay as created whatever the frames do (B-frames, a dropped frame, a closed GOP,
// the end of the stream): what passes from frame to frame is the run state's.
TEST(EncoderPipeline, SettingsStayAsCreated) {
  encoder_create_params c = create_record(64, 48);
  c.max_bframes = 2;
  c.frame_drop_ratio = 50;
  c.global_flags = QUOR_GLOBAL_CLOSED_GOP;
  Session s(c);
  ASSERT_EQ(s.created(), 0);
  quor::CodecParams created;
  std::memcpy(&created, &s.encoder()->params, sizeof created);
  struct Step {
    int texture, type;
  };
  // Picture 3 repeats picture 2: nothing to code, it is dropped. Picture 6 is an intra frame
  // while B-frames wait: the last of them becomes a P-frame first.
  const Step steps[] = {{0, QUOR_TYPE_AUTO},  {1, QUOR_TYPE_PVOP}, {2, QUOR_TYPE_PVOP}, {2, QUOR_TYPE_PVOP},
                        {3, QUOR_TYPE_BVOP},  {4, QUOR_TYPE_BVOP}, {5, QUOR_TYPE_IVOP}, {6, QUOR_TYPE_BVOP},
                        {7, QUOR_TYPE_BVOP}};
  Picture pic(64, 48);
  int dropped = 0;
  for (const Step& k : steps) {
    pic.fill(k.texture, 1, 0);
    encoder_frame_stats st;
    ASSERT_GE(s.encode(&pic, &st, k.type), 0);
    if (st.type == QUOR_TYPE_PVOP && st.skipped_mbs == 4 * 3) ++dropped;
  }
  encoder_frame_stats st;
  for (int n = 0; n < 8 && s.encode(nullptr, &st) != QUOR_E_END_OF_STREAM; ++n) {
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(std::memcmp(&created, &s.encoder()->params, sizeof created), 0);
  const quor::RunState& run = s.encoder()->run;
  EXPECT_EQ(run.frame_number, 9);
  EXPECT_EQ(run.stamp, 9);
  EXPECT_TRUE(run.drops_over) << "the last stored B-frame was coded as a P-frame at the end";
}

TEST(EncoderPipeline, FlushWithoutInput) {
  Session s(create_record(32, 32));
  ASSERT_EQ(s.created(), 0);
  encoder_frame_stats st;
  EXPECT_EQ(s.encode(nullptr, &st), QUOR_E_END_OF_STREAM);
}

TEST(EncoderPipeline, RefusesBadFrameRecords) {
  Session s(create_record(64, 48));
  ASSERT_EQ(s.created(), 0);
  Picture pic(64, 48);
  pic.fill(0);

  using Frame = encoder_frame_params;
  using Stats = encoder_frame_stats;
  struct Refused {
    const char* what;
    void (*spoil)(Frame*, Stats*);
    int expected;
    int op = QUOR_OP_ENCODE;
    bool no_handle = false, no_record = false;
  };
  const Refused cases[] = {
      {"frame record of version 2", [](Frame* f, Stats*) { f->version = 0x00020000; }, QUOR_E_BAD_VERSION},
      {"statistics record of version 0", [](Frame*, Stats* st) { st->version = 0; }, QUOR_E_BAD_VERSION},
      {"slice colour space", [](Frame* f, Stats*) { f->input.csp = QUOR_CSP_SLICE; }, QUOR_E_BAD_FORMAT},
      {"unknown colour space", [](Frame* f, Stats*) { f->input.csp = 0x12345; }, QUOR_E_BAD_FORMAT},
      {"type 5", [](Frame* f, Stats*) { f->type = 5; }, QUOR_E_FAILED},
      {"type -1", [](Frame* f, Stats*) { f->type = -1; }, QUOR_E_FAILED},
      {"no output buffer", [](Frame* f, Stats*) { f->bitstream = nullptr; }, QUOR_E_FAILED},
      {"no luma plane", [](Frame* f, Stats*) { f->input.plane[0] = nullptr; }, QUOR_E_FAILED},
      {"no frame record", [](Frame*, Stats*) {}, QUOR_E_FAILED, QUOR_OP_ENCODE, false, true},
      {"no handle", [](Frame*, Stats*) {}, QUOR_E_FAILED, QUOR_OP_ENCODE, true},
      {"unknown operation", [](Frame*, Stats*) {}, QUOR_E_FAILED, 7},
  };
  encoder_frame_stats st = stats_record();
  for (const Refused& k : cases) {
    encoder_frame_params f = frame_record(s.out().data(), int(s.out().size()));
    f.input = pic.planes();
    st = stats_record();
    k.spoil(&f, &st);
    EXPECT_EQ(quor_encore(k.no_handle ? nullptr : s.handle(), k.op, k.no_record ? nullptr : &f, &st), k.expected)
        << k.what;
  }

  // Nothing was queued or counted: the next picture is the stream's first, an intra frame.
  EXPECT_EQ(s.encoder()->queue_size, 0);
  const int bytes = s.encode(&pic, &st);
  EXPECT_EQ(bytes, st.length);
  EXPECT_EQ(st.type, QUOR_TYPE_IVOP);
  EXPECT_EQ(s.encoder()->run.frame_number, 1);
}

TEST(EncoderPipeline, QuantizerRules) {
  Session s(create_record(64, 48));
  ASSERT_EQ(s.created(), 0);
  Picture pic(64, 48);
  pic.fill(0);
  encoder_frame_stats st;
  ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_AUTO, 0), 0);
  EXPECT_EQ(st.quant, 2) << "no rate control: quantizer 0 becomes 2";
  // Quantizers above the range are clamped, not refused: 40 is coded as 31.
  ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_AUTO, 40), 0);
  EXPECT_EQ(st.quant, 31);
  // A type named by the caller is honoured in mid-stream, where the automatic choice is not what
  // is being tested.
  ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_IVOP, 31), 0);
  EXPECT_EQ(st.quant, 31);
  EXPECT_EQ(st.type, QUOR_TYPE_IVOP);
}

// Two plug-ins write to one shared log, told apart by index. The log is then compared with the
// full expected sequence: 4 set-up calls, 3 calls for each of 5 frames and 1 destroy, 20 in all.
TEST(EncoderPipeline, PluginCallOrderAndRecords) {
  enc_test::PluginLog log;
  log.info_flags = QUOR_PLUGIN_WANTS_SOURCE;
  enc_test::g_info_log = &log;
  enc_test::PluginParam p0{&log, 0}, p1{&log, 1};
  plugin_entry plugins[2] = {{enc_test::recording_plugin, &p0}, {enc_test::recording_plugin, &p1}};
  zone_entry zones[2] = {{12, 1, 4, 1}, {14, 2, 1, 1}};
  encoder_create_params c = create_record(64, 48);
  c.plugin_count = 2;
  c.plugin_list = plugins;
  c.zone_count = 2;
  c.zone_list = zones;
  // Numbering starts at 10, so the five frames are 10 to 14 and the zones at 12 and 14 both begin
  // inside the run.
  c.first_frame_number = 10;
  {
    // The second plug-in's create fails: it is never called again.
    struct FailSecond {
      static int func(void* h, int op, void* a, void* b) {
        // The operation is tested first because the first parameter is a plugin_create_params only
        // in a create call.
        if (op == QUOR_PLUGIN_CREATE && static_cast<enc_test::PluginParam*>(
                                            static_cast<plugin_create_params*>(a)->param)->index == 1) {
          // Recorded before failing, so the refused create still appears in the log and the
          // absence of later calls with index 1 can be checked.
          enc_test::recording_plugin(h, op, a, b);
          return QUOR_E_FAILED;
        }
        return enc_test::recording_plugin(h, op, a, b);
      }
    };
    plugins[1].func = FailSecond::func;
    Session s(c);
    // A plug-in that fails its create is dropped without failing the encoder's own creation.
    ASSERT_EQ(s.created(), 0);
    Picture pic(64, 48);
    // From here on recording_plugin writes 5 into the quantizer in each frame call, after logging
    // the value it was given.
    log.set_quant = 5;
    for (int n = 0; n < 5; ++n) {
      pic.fill(n);
      encoder_frame_stats st;
      ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_AUTO, 7), 0);
      EXPECT_EQ(st.quant, 7) << "a frame call's quantizer of 5 codes the frame but is not recorded";
    }
  }
  // The Session's block has closed, so the destroy call is already logged. The global is cleared
  // because it points at a local of this test.
  enc_test::g_info_log = nullptr;

  std::vector<std::pair<int, int>> want = {{-1, QUOR_PLUGIN_INFO}, {0, QUOR_PLUGIN_CREATE},
                                           {-1, QUOR_PLUGIN_INFO}, {1, QUOR_PLUGIN_CREATE}};
  for (int n = 0; n < 5; ++n)
    for (int op : {QUOR_PLUGIN_BEFORE, QUOR_PLUGIN_FRAME, QUOR_PLUGIN_AFTER}) want.push_back({0, op});
  want.push_back({0, QUOR_PLUGIN_DESTROY});
  // Fatal on purpose: the loop below indexes log.calls by the positions of want.
  ASSERT_EQ(log.calls.size(), want.size());
  int frame_index = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const enc_test::PluginCall& call = log.calls[i];
    EXPECT_EQ(call.plugin, want[i].first) << "call " << i;
    EXPECT_EQ(call.op, want[i].second) << "call " << i;
    if (call.op == QUOR_PLUGIN_BEFORE || call.op == QUOR_PLUGIN_FRAME || call.op == QUOR_PLUGIN_AFTER) {
      const int number = 10 + frame_index;
      EXPECT_EQ(call.frame_number, number);
      // Frames 10 and 11 precede both zones, 12 and 13 fall in the first, and 14 is in the second,
      // which replaces the first from its own start frame.
      EXPECT_EQ(call.zone_frame, number < 12 ? -1 : (number < 14 ? 12 : 14));
      EXPECT_EQ(call.had_source, call.op == QUOR_PLUGIN_AFTER) << "source only in the after call";
      if (call.op == QUOR_PLUGIN_BEFORE) {
        // The frame's type is not yet decided in the before call; the frame and after calls show
        // it.
        EXPECT_EQ(call.type, 0);
        EXPECT_EQ(call.quant, 7);
      } else {
        EXPECT_EQ(call.type, frame_index == 0 ? QUOR_TYPE_IVOP : QUOR_TYPE_PVOP);
        EXPECT_EQ(call.quant, call.op == QUOR_PLUGIN_FRAME ? 7 : 7);
      }
      // The after call is the last of a frame's three, so the expected number moves on only here.
      if (call.op == QUOR_PLUGIN_AFTER) ++frame_index;
    }
  }
  // The destroy record counts from the first frame number: 10 + 5 frames = 15.
  EXPECT_EQ(log.calls.back().num_frames, 15);
}

TEST(EncoderPipeline, SquaredErrorsWhenAsked) {
  for (bool keep : {false, true}) {
    encoder_create_params c = create_record(64, 48);
    // Each frame below asks for the extra statistics either way; this creation flag is the only
    // difference, so the frame's request alone must leave the error at 0.
    if (keep) c.global_flags = QUOR_GLOBAL_EXTRA_STATS;
    Session s(c);
    ASSERT_EQ(s.created(), 0);
    Picture pic(64, 48);
    for (int n = 0; n < 3; ++n) {
      pic.fill(n);
      encoder_frame_params f = frame_record(s.out().data(), int(s.out().size()));
      f.input = pic.planes();
      f.vol_flags = QUOR_VOL_EXTRA_STATS;
      f.quant = 8;
      encoder_frame_stats st = stats_record();
      ASSERT_GT(quor_encore(s.handle(), QUOR_OP_ENCODE, &f, &st), 0);
      if (!keep) {
        EXPECT_EQ(st.sse_y, 0);
        continue;
      }
      // Quantizer 8 leaves errors, but moderate ones: PSNR above 25 dB (mean square below 200).
      EXPECT_GT(st.sse_y, 0);
      EXPECT_LT(st.sse_y, 64 * 48 * 200);
      EXPECT_LT(st.sse_u, 32 * 24 * 200);
      EXPECT_LT(st.sse_v, 32 * 24 * 200);
    }
  }
}

// A frame that does not fit in `length` fails without writing past it; the stream then goes on
// with an intra frame.
TEST(EncoderPipeline, OutputIsBoundedByLength) {
  Session s(create_record(176, 144));
  ASSERT_EQ(s.created(), 0);
  Picture pic(176, 144);
  pic.fill(0);
  encoder_frame_stats st;
  // A good first frame gives the encoder a reference. The intra frame expected after the failures
  // is then due to them and not to an empty stream.
  ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_AUTO, 2), 0);
  const int full = st.length;

  for (int length : {1, 16, full / 2}) {
    // 256 guard bytes of a known pattern follow the permitted length, so an overrun lands in
    // memory the test owns and can be seen.
    std::vector<uint8_t> buf(size_t(length) + 256, 0xA5);
    pic.fill(1);
    encoder_frame_params f = frame_record(buf.data(), length);
    f.input = pic.planes();
    f.quant = 2;
    f.type = QUOR_TYPE_IVOP;
    st = stats_record();
    EXPECT_EQ(quor_encore(s.handle(), QUOR_OP_ENCODE, &f, &st), QUOR_E_FAILED) << length;
    for (size_t i = size_t(length); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "written past length at " << i;
  }
  pic.fill(2);
  // A P-frame is requested explicitly, yet the encoder must override it; the automatic frame after
  // it shows that one intra frame is enough to recover.
  ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_PVOP, 2), 0);
  EXPECT_EQ(st.type, QUOR_TYPE_IVOP) << "no frame may predict from a lost one";
  ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_AUTO, 2), 0);
  EXPECT_EQ(st.type, QUOR_TYPE_PVOP);
}

// Room for all but the last few bytes: the frame's last bits are written out only when its length
// is taken, and not fitting then still fails the call.
TEST(EncoderPipeline, FrameShortOfItsLastBytesFails) {
  Picture pic(176, 144);
  pic.fill(0);
  int full = 0;
  // Pass 0 measures the frame with length 0, which sets no bound, in a worst-case buffer. Passes 1
  // to 8 repeat it with that many bytes too few: a 1000-byte frame is tried at 999 down to 992.
  for (int missing = 0; missing <= 8; ++missing) {
    // A new encoder for each pass makes every attempt the same first intra frame, so the size
    // measured in pass 0 applies to all of them.
    Session s(create_record(176, 144));
    ASSERT_EQ(s.created(), 0);
    const int length = missing == 0 ? 0 : full - missing;
    std::vector<uint8_t> buf(size_t(length > 0 ? length : QUOR_ENC_MAX_FRAME_BYTES(176, 144)) + 64, 0xA5);
    encoder_frame_params f = frame_record(buf.data(), length);
    f.input = pic.planes();
    f.quant = 2;
    encoder_frame_stats st = stats_record();
    const int r = quor_encore(s.handle(), QUOR_OP_ENCODE, &f, &st);
    if (missing == 0) {
      // More than 8 bytes are needed so that full - 8 stays at least 1; a length of 0 would lift
      // the bound instead of tightening it.
      ASSERT_GT(r, 8);
      full = r;
      continue;
    }
    EXPECT_EQ(r, QUOR_E_FAILED) << missing << " bytes short";
    for (size_t i = size_t(length); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "written past length at " << i;
  }
}

// Slices are coded the same whichever job codes them.
TEST(EncoderPipeline, OutputDoesNotDependOnJobCount) {
  std::vector<std::vector<uint8_t>> streams;
  // The slice count stays at 4 while the job count varies, and 9 asks for more jobs than there are
  // slices. The first entry, 0, is the stream the others are compared with.
  for (int threads : {0, 1, 2, 4, 9}) {
    encoder_create_params c = create_record(176, 144);
    c.slice_count = 4;
    c.thread_count = threads;
    // With five frames this makes 0 and 3 intra and the rest P-frames, so both kinds are compared.
    c.max_key_interval = 3;
    Session s(c);
    ASSERT_EQ(s.created(), 0);
    Picture pic(176, 144);
    for (int n = 0; n < 5; ++n) {
      pic.fill(n, 1, 1);
      encoder_frame_stats st;
      ASSERT_GT(s.encode(&pic, &st, QUOR_TYPE_AUTO, 3), 0);
    }
    streams.push_back(s.stream());
  }
  for (size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i] == streams[0]) << "job set-up " << i;
}

// Every second between frames is a header bit: absurd frame gaps (a time base reduced to 65535
// seconds per frame, or a huge increment under variable timing) must still fit the worst-case
// size. The first case is a fuzzer's record: a 24x2 picture whose P-frame asks for vol flags it
// cannot have.
TEST(EncoderPipeline, HugeFrameGapsFitTheWorstCaseSize) {
  struct Case {
    // The first two go into the creation record, the third into each frame record.
    int32_t time_increment, time_resolution, frame_increment;
  };
  for (const Case& k : {Case{INT32_MAX, 8, 0}, Case{0, 0, INT32_MAX}, Case{65535, 1, 0}}) {
    encoder_create_params c = create_record(24, 2);
    c.time_increment = k.time_increment;
    c.time_resolution = k.time_resolution;
    ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
    std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(24, 2)));
    Picture pic(24, 2);
    for (int n = 0; n < 3; ++n) {
      pic.fill(n);
      // Length 0 sets no bound, so the worst-case macro alone has to guarantee that the frame fits
      // the buffer.
      encoder_frame_params f = frame_record(out.data(), 0);
      f.input = pic.planes();
      f.time_increment = k.frame_increment;
      f.type = n == 0 ? QUOR_TYPE_IVOP : QUOR_TYPE_BVOP;  // no B-frame store: coded as P
      f.quant = n == 0 ? 17 : 21;
      f.vol_flags = n == 0 ? QUOR_VOL_MPEG_QUANT : QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_GMC | QUOR_VOL_INTERLACED;
      f.vop_flags |= QUOR_VOP_FOUR_VECTORS | QUOR_VOP_TRELLIS | QUOR_VOP_CHROMA_OPT;
      encoder_frame_stats st = stats_record();
      const int r = quor_encore(c.handle, QUOR_OP_ENCODE, &f, &st);
      EXPECT_GT(r, 0) << k.time_increment << "/" << k.time_resolution << " frame " << n;
      EXPECT_EQ(st.type, n == 0 ? QUOR_TYPE_IVOP : QUOR_TYPE_PVOP);
      // At one bit per second, an hour is 3600 bits or 450 bytes, which leaves room for the rest
      // of the frame; 65535 seconds would take about 8192 bytes and break this limit.
      EXPECT_LE(r, 1024) << "an hour between frames at most";
    }
    quor_encore(c.handle, QUOR_OP_DESTROY, nullptr, nullptr);
  }
}

// A P-frame with (almost) nothing coded is replaced by a not-coded frame when dropping is on.
TEST(EncoderPipeline, StaticFrameIsDropped) {
  encoder_create_params c = create_record(64, 48);
  c.frame_drop_ratio = 50;
  Session s(c);
  ASSERT_EQ(s.created(), 0);
  Picture pic(64, 48);
  pic.fill(0);
  encoder_frame_stats st;
  ASSERT_GT(s.encode(&pic, &st), 0);
  // The picture is not refilled, so the second frame is identical to the first and all 12
  // macroblocks can be skipped.
  const int r = s.encode(&pic, &st);
  ASSERT_GT(r, 0);
  EXPECT_EQ(st.type, QUOR_TYPE_PVOP);
  EXPECT_EQ(st.skipped_mbs, 12);
  EXPECT_LE(r, 10) << "a not-coded frame is a header only";
}

}  // namespace

namespace {

TEST(EncoderQuant, BframeScale) {
  EXPECT_EQ(quor::bframe_quant(4, 5, 150, 100), 7);  // ((4 + 5) * 150 / 2 + 100) / 100
  EXPECT_EQ(quor::bframe_quant(1, 1, 10, 0), 1);     // 0 becomes 1
  // (62 * 300 / 2 + 500) / 100 = 98, clamped to 31.
  EXPECT_EQ(quor::bframe_quant(31, 31, 300, 500), 31);
  EXPECT_EQ(quor::bframe_quant(9, 3, 0, 100), 9) << "ratio 0 keeps the quantizer";
  // Roughly undoes bframe_quant: quantizers 4 and 4 at this ratio and offset scale to (600 + 100)
  // / 100 = 7, and 7 comes back as 4. The 149 is the ratio less one, which rounds the division up.
  EXPECT_EQ(quor::quant_from_bframe_scale(7, 150, 100), 4);  // (700 + 149 - 100) / 150
  EXPECT_EQ(quor::quant_from_bframe_scale(9, 0, 100), 9) << "ratio 0: no division";
  EXPECT_EQ(quor::quant_from_bframe_scale(1, 150, 100), 1);
  EXPECT_EQ(quor::quant_from_bframe_scale(31, 50, 0), 31);
  // (200 + 99 - 1000) / 100 is negative and must end at 1; in unsigned arithmetic it would become
  // huge and clamp to 31.
  EXPECT_EQ(quor::quant_from_bframe_scale(2, 100, 1000), 1) << "a large offset must not wrap around";
  // A negative result is raised to the minimum as well: (400 - 2000) / 100 = -16 becomes 1.
  EXPECT_EQ(quor::bframe_quant(4, 4, 100, -2000), 1);
}

// Video packets of an intra frame: slices 3 of 10 macroblock rows start at rows 4 and 7.
TEST(EncoderSlices, PacketHeadersAtSliceStarts) {
  encoder_create_params c = enc_test::create_record(32, 160);  // 2 x 10 macroblocks
  c.slice_count = 3;
  c.thread_count = 2;
  void* enc = nullptr;
  ASSERT_EQ(quor_encore(nullptr, QUOR_OP_CREATE, &c, nullptr), 0);
  enc = c.handle;
  enc_test::Picture pic(32, 160);
  std::memset(pic.data.data(), 128, pic.data.size());
  std::vector<uint8_t> out(size_t(QUOR_ENC_MAX_FRAME_BYTES(32, 160)));
  encoder_frame_params f = enc_test::frame_record(out.data(), int(out.size()));
  f.input = pic.planes();
  f.quant = 4;
  const int n = quor_encore(enc, QUOR_OP_ENCODE, &f, nullptr);
  // Destroyed before the assertions, so a failing one can't leave the encoder behind.
  quor_encore(enc, QUOR_OP_DESTROY, nullptr, nullptr);
  ASSERT_GT(n, 0);
  // After the picture start code, a resync marker of an intra frame is 16 zeros and a one at a
  // byte boundary, followed by the 5-bit macroblock number.
  size_t vop = 0;
  for (size_t i = 0; i + 4 <= size_t(n); ++i)
    if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1 && out[i + 3] == 0xB6) vop = i + 4;
  // A match sets vop to at least 4, so 0 means that no picture start code was found.
  ASSERT_GT(vop, 0u);
  std::vector<int> numbers;
  // The marker's one is the top bit of the third byte and the number is the five bits below it:
  // 0xA0 gives (0xA0 >> 2) & 31 = 8. Start codes have 0x01 there and are passed over.
  for (size_t i = vop; i + 3 <= size_t(n); ++i)
    if (out[i] == 0 && out[i + 1] == 0 && (out[i + 2] & 0x80)) numbers.push_back((out[i + 2] >> 2) & 31);
  // Rows 4 and 7 times 2 macroblocks per row. The first slice follows the picture header directly
  // and has no marker.
  EXPECT_EQ(numbers, (std::vector<int>{8, 14}));
}

}  // namespace

namespace {

// Picture times of a stream whose first picture follows a group header with time code `gov`
// seconds: every picture counts its seconds from its past reference's second (the first from
// the group's), B-frames from the reference before their future one.
std::vector<int64_t> picture_times(const std::vector<uint8_t>& d, int32_t res, int64_t gov) {
  const int bits = std::max(1, 32 - __builtin_clz(uint32_t(res - 1) | 1));
  std::vector<int64_t> times;
  int64_t base = gov, last_base = gov;
  bool first = true;
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] || d[i + 1] || d[i + 2] != 1 || d[i + 3] != 0xB6) continue;
    size_t pos = (i + 4) * 8;
    auto get = [&](int n) {
      uint32_t v = 0;
      for (int k = 0; k < n; ++k, ++pos) v = v << 1 | ((pos >> 3) < d.size() ? (d[pos >> 3] >> (7 - (pos & 7))) & 1 : 0);
      return v;
    };
    const uint32_t type = get(2);
    int64_t count = 0;
    while (get(1)) ++count;
    get(1);
    const int64_t inc = get(bits);
    if (type == 2) {
      times.push_back((last_base + count) * res + inc);
    } else {
      last_base = base;
      base = (first ? gov : base) + count;
      times.push_back(base * res + inc);
    }
    first = false;
  }
  return times;
}

// A first stamp puts the stream on a later part of the time line: behind a group header with the
// first picture's whole second, every picture has the time of its place there, with B-frames and
// across whole seconds; without the flag the field is not read.
TEST(EncoderPipeline, FirstStampContinuesTheTimeLine) {
  struct Case {
    int32_t resolution, increment, bframes;
    int64_t first;
    bool flag;
  };
  for (const Case& k : {Case{25, 1, 0, 37, true}, Case{30, 1, 2, 59, true}, Case{30000, 1001, 2, 1001 * 45, true},
                        Case{25, 1, 2, int64_t(25) * 86400 * 30 + 3, true}, Case{25, 1, 2, 37, false}}) {
    encoder_create_params c = create_record(64, 48);
    c.time_resolution = k.resolution;
    c.time_increment = k.increment;
    c.max_bframes = k.bframes;
    c.first_stamp = k.first;
    if (k.flag) c.global_flags |= QUOR_GLOBAL_FIRST_STAMP;
    Session s(c);
    ASSERT_EQ(s.created(), 0);
    Picture pic(64, 48);
    encoder_frame_stats st;
    constexpr int kFrames = 40;
    for (int n = 0; n < kFrames; ++n) {
      pic.fill(n);
      ASSERT_GE(s.encode(&pic, &st), 0);
    }
    while (s.encode(nullptr, &st) != QUOR_E_END_OF_STREAM) {
    }
    const int64_t first = k.flag ? k.first : 0;
    std::vector<int64_t> t = picture_times(s.stream(), k.resolution, first / k.resolution);
    ASSERT_EQ(t.size(), size_t(kFrames)) << k.first;
    std::sort(t.begin(), t.end());
    for (int n = 0; n < kFrames; ++n) EXPECT_EQ(t[size_t(n)], first + int64_t(n) * k.increment) << k.first << " frame " << n;
  }
}

}  // namespace
