// Reversible texture of partitioned packets: forward, then backward from the packet's end.
#include "decoder/decoder_rvlc.h"

#include "decoder/conceal.h"

#include <algorithm>

#include "bitstream/mbcoding.h"
#include "bitstream/mbcoding_tables.h"
#include "bitstream/rvlc.h"
#include "utils/mem_align.h"

namespace quor {

namespace {

// One run/level/last triple, the common form that both reading passes store and put_plain writes
// out again.
struct Event {
  int16_t level;
  uint8_t run, last;
};

// Where a block's events are and whether they were read whole.
struct BlockEvents {
  // Index into the event array of the pass that filled it, fwd or bwd. In bwd the events lie last
  // first.
  uint32_t first;
  uint32_t count;
};

// Bits count from the top of each byte: k = 10 is byte 1, shifted right by 5.
inline uint32_t bit_at(const uint8_t* data, uint64_t k) { return (data[k >> 3] >> (7 - (k & 7))) & 1u; }

inline bool is_intra(const Macroblock* mb) { return mb->mode == QUOR_MODE_INTRA || mb->mode == QUOR_MODE_INTRA_Q; }
inline bool has_texture(const Macroblock* mb) {
  return mb->mode != QUOR_MODE_NOT_CODED && mb->mode != QUOR_MODE_NOT_CODED_GMC && (mb->cbp & 63) != 0;
}

// An event in ordinary codes, as the macroblock writer puts it.
void put_plain(Bitstream* bs, int intra, int last, int run, int level) {
  // The tables are indexed by magnitude, so the sign goes out as one bit after the code. The a <
  // 64 test keeps the index in range, and a length of 128 marks a combination without a code of
  // its own.
  const int a = level < 0 ? -level : level;
  if (a < 64) {
    const CoeffVLC& e = coeff_VLC[intra][last][a][run];
    if (e.len != 128) {
      BitstreamPutBits(bs, (e.code << 1) | (level < 0 ? 1u : 0u), e.len + 1);
      return;
    }
  }
  // Escape with fixed-length fields, 16 + 14 = 30 bits in all: escape code, two one bits, last,
  // six bits of run, then a 12-bit two's complement level between marker bits. A level of -3 is
  // sent as 0xffd.
  const uint32_t head = (kCoeffEscape.code << 2) | 3;
  BitstreamPutBits(bs, (head << 7) | (uint32_t(last) << 6) | uint32_t(run), 16);
  BitstreamPutBits(bs, (1u << 13) | ((uint32_t(level) & 0xfff) << 1) | 1u, 14);
}

}  // namespace

// Tries each byte boundary from the current position on. A match is exactly 16 + extra zeros
// before a one, or 23 for a start code; with extra = 1 the bytes 00 00 01xxxxxx match. 24 zeros
// match neither, so the scan moves on a byte. Without a match the end of the buffer is returned,
// in bits.
uint64_t find_packet_end(const Bitstream* bs, int extra) {
  const uint8_t* data = bs->rstart;
  const size_t len = size_t(bs->rend - bs->rstart);
  const int zeros = 16 + extra;
  for (size_t p = size_t((BitstreamPos(bs) + 7) / 8); p + 3 <= len; ++p) {
    if (data[p] || data[p + 1]) continue;
    // Leading zeros of the 24 bits from p.
    const uint32_t v = (uint32_t(data[p + 2]));
    int n = 16;
    for (int b = 7; b >= 0 && !((v >> b) & 1); --b) ++n;
    if (n == zeros || n == 23) return uint64_t(p) * 8;
  }
  return uint64_t(len) * 8;
}

// Stuffing is a zero followed by up to seven ones, so this walks back over the ones to that zero.
// With packet_end = 80 and final bits 0111 it returns 76. Eight ones, or no zero at or after
// floor, mean no stuffing, and packet_end comes back unchanged.
uint64_t stuffing_start(const Bitstream* bs, uint64_t packet_end, uint64_t floor) {
  const uint8_t* data = bs->rstart;
  uint64_t k = packet_end;
  int ones = 0;
  while (k > floor && ones < 8 && bit_at(data, k - 1)) --k, ++ones;
  return k > floor && ones < 8 && !bit_at(data, k - 1) ? k - 1 : packet_end;
}

RvlcTexture::~RvlcTexture() { quor_free(memory_); }

// Growing discards the old contents, and a failed allocation leaves size_ at 0 so that the next
// call tries again.
bool RvlcTexture::reserve(size_t events, size_t blocks, size_t bytes) {
  const size_t need = events * sizeof(Event) + blocks * sizeof(BlockEvents) + bytes;
  if (need <= size_) return true;
  quor_free(memory_);
  memory_ = static_cast<uint8_t*>(quor_malloc(need, 64));
  size_ = memory_ ? need : 0;
  return memory_ != nullptr;
}

bool RvlcTexture::read(Decoder* dec, Bitstream* bs, int start, int end, int extra, int dc_threshold) {
  const int n = end - start;
  lost_ = 0;
  const uint8_t* data = bs->rstart;
  const uint64_t tex_start = BitstreamPos(bs);
  // The search can end before the current position if reading has overrun the buffer; the max
  // keeps the unsigned differences below from wrapping.
  const uint64_t packet_end = std::max(find_packet_end(bs, extra), tex_start);
  const uint64_t tex_end = stuffing_start(bs, packet_end, tex_start);
  // Room for one event per four bits; both passes stop at this count. 400 bits give 101 events,
  // and at 30 bits each, the longest put_plain writes, 378 + 16 bytes of output.
  const size_t max_events = size_t((tex_end - tex_start) / 4 + 1);
  const size_t blocks = size_t(n) * 6;
  const size_t plain_bytes = max_events * 30 / 8 + 16;
  if (!reserve(2 * max_events, 2 * blocks, plain_bytes)) return false;
  Event* fwd = reinterpret_cast<Event*>(memory_);
  Event* bwd = fwd + max_events;
  BlockEvents* fblocks = reinterpret_cast<BlockEvents*>(bwd + max_events);
  BlockEvents* bblocks = fblocks + blocks;
  uint8_t* plain = reinterpret_cast<uint8_t*>(bblocks + blocks);

  // Intra blocks below the threshold have their DC level from an earlier partition, so their
  // texture starts at scan position 1.
  auto first_pos = [&](const Macroblock* mb) { return is_intra(mb) && mb->quant < dc_threshold ? 1 : 0; };

  // Forward: macroblocks [0, good) read whole.
  int good = 0;
  uint64_t forward_end = 0;
  {
    // A copy, so the caller's position stays put until the read has succeeded.
    Bitstream r = *bs;
    BitstreamLimit(&r, data + (tex_end + 7) / 8);
    size_t used = 0;
    bool failed = false;
    for (int j = 0; j < n && !failed; ++j) {
      const Macroblock* mb = &dec->mbs[start + j];
      if (has_texture(mb)) {
        const bool intra = is_intra(mb);
        for (int b = 0; b < 6 && !failed; ++b) {
          if (!(mb->cbp & (32 >> b))) continue;
          BlockEvents& be = fblocks[j * 6 + b];
          be.first = uint32_t(used);
          int pos = first_pos(mb), last = 0;
          while (!last) {
            int run = 0;
            const int level = used < max_events ? get_coeff_reversible(&r, &run, &last, intra) : 0;
            pos += run;
            // The stream limit is rounded up to a byte, hence the exact test against tex_end. A
            // position of 60 with a run of 5 gives 65 and fails too.
            if (!level || pos > 63 || BitstreamPos(&r) > tex_end) {
              failed = true;
              break;
            }
            fwd[used++] = Event{int16_t(level), uint8_t(run), uint8_t(last)};
            ++pos;
          }
          be.count = uint32_t(used - be.first);
        }
      }
      if (!failed) good = j + 1;
    }
    forward_end = BitstreamPos(&r);
  }

  // Backward from the texture's end: macroblocks [back, n) read whole.
  int back = n;
  if (good < n) {
    ReverseBits rb{data, tex_start, tex_end};
    size_t used = 0;
    // Read backward, a block's start shows only when the final event of the block before turns up.
    // That event is kept here and opens the next block handled, even in another macroblock.
    Event pending{};
    bool have_pending = false, failed = false;
    int remaining = 0;  // coded blocks of the packet not read yet
    for (int j = 0; j < n; ++j)
      if (has_texture(&dec->mbs[start + j])) remaining += __builtin_popcount(unsigned(dec->mbs[start + j].cbp & 63));
    for (int j = n - 1; j >= 0 && !failed; --j) {
      const Macroblock* mb = &dec->mbs[start + j];
      if (has_texture(mb)) {
        const bool intra = is_intra(mb);
        for (int b = 5; b >= 0 && !failed; --b) {
          if (!(mb->cbp & (32 >> b))) continue;
          BlockEvents& be = bblocks[j * 6 + b];
          be.first = uint32_t(used);
          int span = 0;  // scan positions the block's events take
          bool first_event = true;
          for (;;) {
            Event e{};
            if (have_pending) {
              e = pending;
              have_pending = false;
            } else {
              int run = 0, last = 0;
              const int level = used < max_events ? get_coeff_reversible_backward(&rb, &run, &last, intra) : 0;
              if (!level) {
                failed = true;
                break;
              }
              e = Event{int16_t(level), uint8_t(run), uint8_t(last)};
            }
            if (!first_event && e.last) {  // the final event of the block before
              pending = e;
              have_pending = true;
              break;
            }
            if (first_event && !e.last) {
              failed = true;
              break;
            }
            first_event = false;
            // Each event takes its run plus one position: runs 3 and 0 span 5.
            span += e.run + 1;
            if (span + first_pos(mb) > 64) {
              failed = true;
              break;
            }
            bwd[used++] = e;
            if (remaining == 1 && !rb.more(1)) break;  // the packet's first block ends at its start
          }
          be.count = uint32_t(used - be.first);
          --remaining;
        }
      }
      if (!failed) back = j;
    }
  }
  // The macroblock where the forward reading failed is not trusted from either side.
  const int from_back = std::max(back, good + 1);

  Bitstream w;
  BitstreamInitWriter(&w, plain, plain_bytes);
  for (int j = 0; j < n; ++j) {
    Macroblock* mb = &dec->mbs[start + j];
    if (!has_texture(mb)) continue;
    const bool use_fwd = j < good, use_bwd = j >= from_back;
    if (!use_fwd && !use_bwd) {
      // Nothing is written for this macroblock, so its cbp must be cleared, or reconstruction
      // would consume the next one's codes.
      mb->cbp = 0;
      ++lost_;
      mark_macroblocks(dec, start + j, start + j + 1, kMbTextureLost);
      continue;
    }
    const int intra = is_intra(mb) ? 1 : 0;
    for (int b = 0; b < 6; ++b) {
      if (!(mb->cbp & (32 >> b))) continue;
      if (use_fwd) {
        const BlockEvents& be = fblocks[j * 6 + b];
        for (uint32_t k = 0; k < be.count; ++k) {
          const Event& e = fwd[be.first + k];
          put_plain(&w, intra, e.last, e.run, e.level);
        }
      } else {
        const BlockEvents& be = bblocks[j * 6 + b];
        // Stored last first, so walking down restores bitstream order.
        for (uint32_t k = be.count; k-- > 0;) {
          const Event& e = bwd[be.first + k];
          put_plain(&w, intra, e.last, e.run, e.level);
        }
      }
    }
  }
  // Read whole forward, but not up to the texture's end: damaged somewhere.
  if (good == n && forward_end != tex_end) mark_macroblocks(dec, start, end, kMbSuspect);
  BitstreamPadAlways(&w);
  const size_t length = BitstreamLength(&w);
  if (w.overflow) return false;
  BitstreamInit(&plain_, plain, length);
  // The caller goes on from the end of the texture, as if it had read it itself; when false is
  // returned, its stream has not moved.
  BitstreamSeekBit(bs, tex_end);
  return true;
}

}  // namespace quor
