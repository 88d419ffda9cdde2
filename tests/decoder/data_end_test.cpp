// at_data_end: whether only stuffing (a zero, then ones up to 8 bits in all) is left of a
// picture's data. Checked against that definition for every position in short inputs and every
// value of their last two bytes, so that a shortcut for positions far from the end cannot
// misjudge the ones near it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bitstream/bitstream.h"
#include "decoder/decoder_loops.h"

namespace {

bool bit(const std::vector<uint8_t>& d, uint64_t k) { return (d[k / 8] >> (7 - k % 8)) & 1; }

// The bits from pos to the end are empty, or a zero followed by nothing but ones, at most 8 bits.
bool only_stuffing(const std::vector<uint8_t>& d, uint64_t pos) {
  const uint64_t end = d.size() * 8;
  if (pos >= end) return true;
  if (end - pos > 8 || bit(d, pos)) return false;
  for (uint64_t k = pos + 1; k < end; ++k)
    if (!bit(d, k)) return false;
  return true;
}

TEST(DataEnd, OnlyStuffingLeftAtEveryPosition) {
  for (size_t len : {1u, 2u, 3u}) {
    for (uint32_t tail = 0; tail < 65536; ++tail) {
      std::vector<uint8_t> d(len, 0x5a);
      d[len - 1] = uint8_t(tail);
      if (len > 1) d[len - 2] = uint8_t(tail >> 8);
      else if (tail > 255) break;
      for (uint64_t pos = 0; pos <= len * 8; ++pos) {
        quor::Bitstream bs;
        quor::BitstreamInit(&bs, d.data(), d.size());
        quor::BitstreamSeekBit(&bs, pos);
        ASSERT_EQ(quor::at_data_end(&bs), only_stuffing(d, pos))
            << "length " << len << ", last bytes " << tail << ", position " << pos;
      }
    }
  }
}

}  // namespace
