// The reversible texture of a partitioned packet, read forward and, after damage, backward from
// the packet's end, rewritten in ordinary codes for the macroblock decoders.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bitstream/bitstream.h"
#include "decoder/decoder.h"

namespace quor {

class RvlcTexture {
 public:
  RvlcTexture() = default;
  RvlcTexture(const RvlcTexture&) = delete;
  RvlcTexture& operator=(const RvlcTexture&) = delete;
  ~RvlcTexture();

  // Reads the texture of macroblocks [start, end) (their modes and cbp from partitions A and
  // B) from bs, which stands at the texture's first bit; extra is the resync marker's length
  // beyond 17 bits. Macroblocks whose texture is lost in both directions get cbp 0, so that
  // their DC levels and vectors still stand. Leaves bs at the texture's end. False when memory
  // ran out.
  bool read(Decoder* dec, Bitstream* bs, int start, int end, int extra, int dc_threshold);
  // The texture in ordinary codes, from its start.
  Bitstream* plain() { return &plain_; }
  int lost() const { return lost_; }

 private:
  bool reserve(size_t events, size_t blocks, size_t bytes);
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  Bitstream plain_;
  int lost_ = 0;
};

// Bit position (from the reader's start) where the packet that bs is in ends: the next
// byte-aligned resync marker (16 + extra zeros and a one) or start code at or after bs, or the
// input's end.
uint64_t find_packet_end(const Bitstream* bs, int extra);
// Where the stuffing (a zero and up to seven ones) before packet_end begins, not before floor;
// packet_end when there is none.
uint64_t stuffing_start(const Bitstream* bs, uint64_t packet_end, uint64_t floor);

}  // namespace quor
