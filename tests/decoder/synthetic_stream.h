// Hand-made stream headers for the decoder and program tests.
#pragma once
#include <cstdint>
#include <vector>

#include "bitstream/bitstream.h"

namespace quor_test {

// A VOL header in the bit writer: rectangular (with the given size) or binary-only shape,
// optionally data-partitioned with reversible VLC, optionally interlaced.
inline std::vector<uint8_t> vol_header(int width, int height, int shape, bool reversible = false,
                                       bool interlaced = false) {
  std::vector<uint8_t> buf(64);
  quor::Bitstream bs;
  quor::BitstreamInitWriter(&bs, buf.data(), buf.size());
  quor::BitstreamPutBits(&bs, 0x00000120, 32);
  quor::BitstreamPutBits(&bs, 0, 1);  // random_accessible_vol
  quor::BitstreamPutBits(&bs, 1, 8);  // simple object
  quor::BitstreamPutBits(&bs, 0, 1);  // no layer identifier
  quor::BitstreamPutBits(&bs, 1, 4);  // square pixels
  quor::BitstreamPutBits(&bs, 0, 1);  // no control parameters
  quor::BitstreamPutBits(&bs, uint32_t(shape), 2);
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 25, 16);  // resolution
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 0, 1);  // variable rate
  if (shape == 0) {
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, uint32_t(width), 13);
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, uint32_t(height), 13);
    quor::BitstreamPutBits(&bs, 1, 1);
    quor::BitstreamPutBits(&bs, interlaced ? 1 : 0, 1);
    quor::BitstreamPutBits(&bs, 1, 1);  // obmc disabled
    quor::BitstreamPutBits(&bs, 0, 1);  // no sprite
    quor::BitstreamPutBits(&bs, 0, 1);  // 8 bit
    quor::BitstreamPutBits(&bs, 0, 1);  // H.263 quantization
    quor::BitstreamPutBits(&bs, 1, 1);  // no complexity estimation
    quor::BitstreamPutBits(&bs, 1, 1);  // no resync markers
    quor::BitstreamPutBits(&bs, reversible ? 1 : 0, 1);  // data_partitioned
    if (reversible) quor::BitstreamPutBits(&bs, 1, 1);    // reversible_vlc
    quor::BitstreamPutBits(&bs, 0, 1);  // no scalability
  } else {
    quor::BitstreamPutBits(&bs, 0, 1);
  }
  quor::BitstreamPadAlways(&bs);
  buf.resize(quor::BitstreamLength(&bs));
  return buf;
}

// An I-VOP header followed by plausible macroblock bytes.
inline std::vector<uint8_t> intra_vop() {
  std::vector<uint8_t> buf(4096, 0x5A);
  quor::Bitstream bs;
  quor::BitstreamInitWriter(&bs, buf.data(), 64);
  quor::BitstreamPutBits(&bs, 0x000001B6, 32);
  quor::BitstreamPutBits(&bs, 0, 2);  // I
  quor::BitstreamPutBits(&bs, 0, 1);  // modulo_time_base
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 1, 5);  // time increment (5 bits for resolution 25)
  quor::BitstreamPutBits(&bs, 1, 1);
  quor::BitstreamPutBits(&bs, 1, 1);  // coded
  quor::BitstreamPutBits(&bs, 0, 3);  // intra_dc_vlc_thr
  quor::BitstreamPutBits(&bs, 4, 5);  // quant
  quor::BitstreamLength(&bs);
  return buf;
}

}  // namespace quor_test
