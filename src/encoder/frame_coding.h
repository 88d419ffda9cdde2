// Coding of one frame by type, called by the frame pipeline once the type is decided
// (frame_decision.h).
// A B-frame's coding (code_bframe, from the B-frame store) joins these.
#pragma once
#include <cstdint>

#include "bitstream/bitstream.h"
#include "encoder/encoder.h"

namespace quor {

// Intra frame from current, with the sequence headers; sets QUOR_OUT_KEYFRAME in out_flags.
// False when the output did not fit.
bool code_intra(Encoder* enc, QueueEntry* entry, Bitstream* bs, int32_t* out_flags);

enum class PResult { kCoded, kDropped, kFailed };
// P- (or S-) frame from current against reference; a frame with too few coded macroblocks is
// replaced by a not-coded one (kDropped).
PResult code_predicted(Encoder* enc, Bitstream* bs);

// The stored B-frame b between reference (past) and current (future, just coded). False when
// the output did not fit.
bool code_bframe(Encoder* enc, FrameState* b, Bitstream* bs);

// The not-coded frame after the B-frames of a packed reference frame (current), so that a
// decoder gets one frame per call; its bytes count to current's length.
bool write_packed_placeholder(Encoder* enc, Bitstream* bs);

// A picture whose planes changed: no extended edges, no half-sample planes yet.
void reset_picture_state(FrameState* f);

}  // namespace quor
