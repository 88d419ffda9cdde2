#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bitstream/bitstream.h"

namespace quor {
namespace {

TEST(Bitstream, RandomFieldsRoundTripAtEveryAlignment) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> fields;
  for (int i = 0; i < 5000; ++i) {
    int n = int(rng() % 33);
    // A width of 32 takes the whole random word, because shifting a 32-bit one by 32 is undefined.
    // Width 0 gives the mask 0 and so the value 0.
    uint32_t v = n == 32 ? rng() : (rng() & ((1u << n) - 1));
    fields.push_back({v, n});
  }
  // 5000 fields of at most 32 bits need no more than 20000 bytes, so overflow must stay false.
  std::vector<uint8_t> buf(40000);
  Bitstream w;
  BitstreamInitWriter(&w, buf.data(), buf.size());
  uint64_t total = 0;
  for (auto [v, n] : fields) BitstreamPutBits(&w, v, n), total += unsigned(n);
  EXPECT_EQ(BitstreamWritePos(&w), total);
  size_t len = BitstreamLength(&w);
  EXPECT_EQ(len, (total + 7) / 8);
  EXPECT_FALSE(w.overflow);
  // The same bytes are read from start addresses shifted by 0, 1 and 3, so the reader cannot
  // depend on word-aligned input.
  for (size_t offset : {size_t(0), size_t(1), size_t(3)}) {
    std::vector<uint8_t> in(len + offset);
    std::copy(buf.begin(), buf.begin() + long(len), in.begin() + long(offset));
    Bitstream r;
    BitstreamInit(&r, in.data() + offset, len);
    for (auto [v, n] : fields) ASSERT_EQ(BitstreamGetBits(&r, n), v);
    EXPECT_EQ(BitstreamPos(&r), total);
    EXPECT_FALSE(BitstreamOverread(&r));
  }
}

TEST(Bitstream, ReaderDeliversZerosPastTheEndAndNeverReadsBeyond) {
  for (size_t len : {size_t(0), size_t(1), size_t(3), size_t(7), size_t(9)}) {
    std::vector<uint8_t> exact(len, 0xff);  // ASan catches any read past the vector
    Bitstream r;
    BitstreamInit(&r, exact.data(), len);
    for (size_t i = 0; i < len; ++i) EXPECT_EQ(BitstreamGetBits(&r, 8), 0xffu);
    EXPECT_FALSE(BitstreamOverread(&r));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(BitstreamGetBits(&r, 32), 0u);
    EXPECT_TRUE(BitstreamOverread(&r));
    // The position goes on counting past the end, 100 reads of 32 bits adding 3200, while the
    // consumed byte count stops at len.
    EXPECT_EQ(BitstreamPos(&r), len * 8 + 3200);
    EXPECT_EQ(BitstreamBytesConsumed(&r), len);
  }
  Bitstream r;
  // A null pointer with a nonzero length must behave as empty input.
  BitstreamInit(&r, nullptr, 100);
  EXPECT_EQ(BitstreamGetBits(&r, 17), 0u);
  EXPECT_TRUE(BitstreamOverread(&r));
}

// The bits to the next byte boundary at every position, inside the input and past its end.
TEST(Bitstream, BitsToByteAlignAtEveryPosition) {
  const uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int start = 0; start < 200; ++start)
    for (int step : {1, 3, 7, 13, 32}) {
      Bitstream r;
      BitstreamInit(&r, data, sizeof data);
      BitstreamSkip(&r, start % 32);
      for (int k = start / 32; k > 0; --k) BitstreamSkip(&r, 32);
      for (int n = 0; n < 6; ++n, BitstreamSkip(&r, step)) {
        const uint64_t pos = BitstreamPos(&r);
        ASSERT_EQ(BitstreamBitsToByteAlign(&r), int((8 - pos % 8) % 8)) << "position " << pos;
      }
    }
}

TEST(Bitstream, PeekAndZeroBitReads) {
  const uint8_t data[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  Bitstream r;
  BitstreamInit(&r, data, 8);
  EXPECT_EQ(BitstreamShowBits(&r, 32), 0x12345678u);
  EXPECT_EQ(BitstreamGetBits(&r, 0), 0u);
  BitstreamSkip(&r, 8);
  EXPECT_EQ(BitstreamShowBits(&r, 32), 0x3456789au);
  BitstreamSkip(&r, 3);
  BitstreamAlignRead(&r);
  // 8 + 3 bits skipped is position 11, and alignment moves it up to 16.
  EXPECT_EQ(BitstreamPos(&r), 16u);
}

TEST(Bitstream, StuffingAndSplitWrites) {
  std::vector<uint8_t> buf(16, 0);
  Bitstream w;
  BitstreamInitWriter(&w, buf.data(), buf.size());
  BitstreamPad(&w);
  EXPECT_EQ(BitstreamLength(&w), 0u);
  // On a byte boundary the plain pad adds nothing, but this one adds a full byte, a zero and seven
  // ones.
  BitstreamPadAlways(&w);
  EXPECT_EQ(BitstreamLength(&w), 1u);
  EXPECT_EQ(buf[0], 0x7f);
  BitstreamPutBits(&w, 0x1f, 5);
  BitstreamPad(&w);  // 011 after 5 bits
  EXPECT_EQ(BitstreamLength(&w), 2u);
  EXPECT_EQ(buf[1], 0xfb);
  BitstreamPutBits(&w, 0xabc, 12);
  BitstreamPutBits(&w, 0xfffff, 20);  // splits across the word
  EXPECT_EQ(BitstreamLength(&w), 6u);
  EXPECT_EQ(buf[2], 0xab);
  // The 12 bits abc and the 20 one bits join to the bytes ab cf ff ff after the two bytes already
  // written.
  EXPECT_EQ(buf[3], 0xcf);
  EXPECT_EQ(buf[5], 0xff);
}

TEST(Bitstream, WriterStopsAtItsCapacity) {
  std::vector<uint8_t> buf(6, 0);
  Bitstream w;
  // The writer is told 5 bytes of a 6-byte buffer, so the last byte shows a write beyond the
  // capacity.
  BitstreamInitWriter(&w, buf.data(), 5);
  for (int i = 0; i < 10; ++i) BitstreamPutBits(&w, 0xffffffffu, 32);
  EXPECT_TRUE(w.overflow);
  EXPECT_LE(BitstreamLength(&w), 5u);
  EXPECT_EQ(buf[5], 0);
  BitstreamReset(&w);
  EXPECT_FALSE(w.overflow);
  EXPECT_EQ(BitstreamLength(&w), 0u);
}

// Bits copied from a reader match the same bits written one at a time, at every alignment of
// the reader and the writer and for lengths around the 32-bit steps of the copy.
TEST(Bitstream, CopiedBitsEqualSingleBitWrites) {
  std::mt19937 rng(11);
  std::vector<uint8_t> src(160);
  for (uint8_t& b : src) b = uint8_t(rng());
  // Bits are numbered from the most significant one of each byte: bit 0 is the 0x80 bit of src[0].
  auto src_bit = [&](uint64_t i) { return uint32_t(src[i / 8] >> (7 - i % 8)) & 1; };
  for (int skip : {0, 5, 8, 13}) {
    for (int before : {0, 3, 8, 31, 32, 45}) {
      // The longest case reads 13 + 1001 = 1014 bits, within the 1280 of src, and writes 45 + 1001
      // + 3 = 1049, within the 1600 of each output.
      for (uint64_t n : {0, 1, 7, 8, 31, 32, 33, 64, 65, 200, 1001}) {
        std::vector<uint8_t> want(200, 0), got(200, 0);
        Bitstream a, b, r;
        BitstreamInitWriter(&a, want.data(), want.size());
        BitstreamInitWriter(&b, got.data(), got.size());
        for (int i = 0; i < before; ++i) {
          const uint32_t bit = rng() & 1;
          BitstreamPutBit(&a, bit);
          BitstreamPutBit(&b, bit);
        }
        for (uint64_t i = 0; i < n; ++i) BitstreamPutBit(&a, src_bit(uint64_t(skip) + i));
        BitstreamInit(&r, src.data(), src.size());
        BitstreamSkip(&r, skip);
        BitstreamCopyBits(&r, &b, n);
        BitstreamPutBits(&a, 0x5, 3);  // the writer goes on where the copied bits end
        BitstreamPutBits(&b, 0x5, 3);
        EXPECT_EQ(BitstreamPos(&r), uint64_t(skip) + n);
        ASSERT_EQ(BitstreamWritePos(&b), BitstreamWritePos(&a)) << skip << " " << before << " " << n;
        ASSERT_EQ(BitstreamLength(&b), BitstreamLength(&a));
        EXPECT_EQ(got, want) << skip << " " << before << " " << n;
      }
    }
  }
}

// The result is the number of bits needed to write the value: 1000 is below 1024 and needs 10,
// while 65536 needs 17 and zero needs none.
TEST(Bitstream, Log2bin) {
  EXPECT_EQ(log2bin(0), 0);
  EXPECT_EQ(log2bin(1), 1);
  EXPECT_EQ(log2bin(3), 2);
  EXPECT_EQ(log2bin(1000), 10);
  EXPECT_EQ(log2bin(65536), 17);
  EXPECT_EQ(log2bin(0x80000000u), 32);
}

// The first 00 00 01 at or after a byte offset: prefixes at the very start and end, runs of
// zeros before the 01, 01 bytes after a single zero, a prefix that begins before the offset,
// and a prefix cut off by the end.
TEST(Bitstream, NextStartCodeFindsTheFirstWholePrefix) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t from, want;  // want: the input length when there is none
  };
  const Case cases[] = {
      {{0, 0, 1, 0xB6}, 0, 0},
      {{0, 0, 0, 0, 1}, 0, 2},
      {{1, 0, 1, 5, 0, 1, 0, 0, 1}, 0, 6},
      {{0, 0, 1, 0, 0, 1}, 1, 3},
      {{0, 0, 1}, 1, 3},
      {{7, 0, 0}, 0, 3},
      {{0, 1, 1, 1}, 0, 4},
      {{0, 0, 1}, 5, 3},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    Bitstream r;
    BitstreamInit(&r, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(BitstreamNextStartCode(&r, c.from), c.want) << "from " << c.from << ", " << c.bytes.size() << " bytes";
  }
  // A long run without a prefix, with 01 bytes that follow one zero, then a prefix.
  std::vector<uint8_t> big(100000, 0x55);
  for (size_t i = 0; i + 1 < big.size(); i += 97) big[i] = 0, big[i + 1] = 1;
  big.insert(big.end(), {0, 0, 1, 0xB6});
  Bitstream r;
  BitstreamInit(&r, big.data(), big.size());
  EXPECT_EQ(BitstreamNextStartCode(&r, 0), big.size() - 4);
}

}  // namespace
}  // namespace quor
