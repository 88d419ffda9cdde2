// MSB-first bit reader and writer.
//
// The reader never touches memory outside [buffer, buffer + length): past the end it delivers
// zero bits, and BitstreamOverread() tells that it did; the syntax checks it at element
// boundaries. The writer never writes past its capacity: what does not fit is dropped and
// `overflow` is raised.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quor {

struct Bitstream {
  // Reader: the next `cache_bits` (32..64 after every call) bits, left-aligned in `cache`.
  uint64_t cache = 0;
  int cache_bits = 0;
  uint64_t zero_bits = 0;  // zero bits appended to the cache past the end of the input
  const uint8_t* rstart = nullptr;
  const uint8_t* rptr = nullptr;  // next byte to load into the cache
  const uint8_t* rend = nullptr;

  // Writer: `acc_bits` (< 32 between calls) pending bits, right-aligned in `acc`.
  uint64_t acc = 0;
  int acc_bits = 0;
  uint8_t* wstart = nullptr;
  uint8_t* wptr = nullptr;
  uint8_t* wend = nullptr;
  bool overflow = false;
};

inline constexpr uint32_t stuffing_codes[8] = {0, 1, 3, 7, 15, 31, 63, 127};

// The reader and the writer move whole words with one byte swap: little-endian processors only.
static_assert(std::endian::native == std::endian::little, "the bit reader and writer assume a little-endian processor");

// ---- reader ----------------------------------------------------------------------------

inline void bs_refill(Bitstream* bs) {
  if (bs->cache_bits >= 32) return;
  if (bs->rend - bs->rptr >= 8) {
    uint64_t v;
    std::memcpy(&v, bs->rptr, 8);
    bs->cache |= __builtin_bswap64(v) >> bs->cache_bits;
    const int bytes = (63 - bs->cache_bits) >> 3;
    bs->rptr += bytes;
    bs->cache_bits += bytes * 8;
    return;
  }
  while (bs->cache_bits <= 56 && bs->rptr < bs->rend) {
    bs->cache |= uint64_t(*bs->rptr++) << (56 - bs->cache_bits);
    bs->cache_bits += 8;
  }
  if (bs->cache_bits < 32) {  // input exhausted: the low bits of the cache are zero already
    bs->zero_bits += uint64_t(64 - bs->cache_bits);
    bs->cache_bits = 64;
  }
}

// Attaches a reader to length bytes at buffer (a null buffer reads as empty).
inline void BitstreamInit(Bitstream* bs, const void* buffer, size_t length) {
  *bs = Bitstream{};
  bs->rstart = bs->rptr = static_cast<const uint8_t*>(buffer);
  bs->rend = bs->rstart + (buffer ? length : 0);
  bs_refill(bs);
}

// The next n (0..32) bits, not consumed.
inline uint32_t BitstreamShowBits(const Bitstream* bs, int n) {
  return n ? static_cast<uint32_t>(bs->cache >> (64 - n)) : 0;
}

inline void BitstreamSkip(Bitstream* bs, int n) {  // n 0..32
  bs->cache <<= n;
  bs->cache_bits -= n;
  bs_refill(bs);
}

inline uint32_t BitstreamGetBits(Bitstream* bs, int n) {
  uint32_t v = BitstreamShowBits(bs, n);
  BitstreamSkip(bs, n);
  return v;
}

inline uint32_t BitstreamGetBit(Bitstream* bs) { return BitstreamGetBits(bs, 1); }

// Bits consumed since the attach point.
inline uint64_t BitstreamPos(const Bitstream* bs) {
  return uint64_t(bs->rptr - bs->rstart) * 8 + bs->zero_bits - uint64_t(bs->cache_bits);
}

inline uint64_t BitstreamLengthBits(const Bitstream* bs) { return uint64_t(bs->rend - bs->rstart) * 8; }

// Bits left before the end of the input (negative once the reader has gone past it).
inline int64_t BitstreamBitsLeft(const Bitstream* bs) {
  return int64_t(BitstreamLengthBits(bs)) - int64_t(BitstreamPos(bs));
}

// Only the zeros appended past the end can take the position beyond it.
inline bool BitstreamOverread(const Bitstream* bs) {
  return bs->zero_bits != 0 && BitstreamPos(bs) > BitstreamLengthBits(bs);
}

inline void BitstreamAlignRead(Bitstream* bs) {
  const int r = static_cast<int>(BitstreamPos(bs) & 7);
  if (r) BitstreamSkip(bs, 8 - r);
}

// Bits needed to reach the next byte boundary (0 when aligned).
// The bytes loaded count whole, so only the cache and the appended zeros decide it.
inline int BitstreamBitsToByteAlign(const Bitstream* bs) {
  return static_cast<int>((uint64_t(bs->cache_bits) - bs->zero_bits) & 7);
}

// Bytes consumed, counting a partly read byte as whole (clamped to the input length).
inline size_t BitstreamBytesConsumed(const Bitstream* bs) {
  uint64_t bytes = (BitstreamPos(bs) + 7) / 8;
  const uint64_t len = uint64_t(bs->rend - bs->rstart);
  return static_cast<size_t>(bytes < len ? bytes : len);
}

// Byte offset of the first start code prefix (00 00 01) at or after byte `from`, or the input
// length when there is none.
inline size_t BitstreamNextStartCode(const Bitstream* bs, size_t from) {
  const size_t len = size_t(bs->rend - bs->rstart);
  const uint8_t* b = bs->rstart;
  // memchr finds the prefix's 01 byte many bytes at a time; each found is checked for the two
  // zero bytes before it.
  for (size_t j = from + 2; j < len;) {
    const void* p = std::memchr(b + j, 1, len - j);
    if (!p) break;
    j = size_t(static_cast<const uint8_t*>(p) - b);
    if (b[j - 1] == 0 && b[j - 2] == 0) return j - 2;
    j++;
  }
  return len;
}

// Moves the reader to bit `bit` of the input (at most its end).
inline void BitstreamSeekBit(Bitstream* bs, uint64_t bit) {
  const size_t len = size_t(bs->rend - bs->rstart);
  const uint64_t byte = bit / 8;
  bs->rptr = bs->rstart + (byte < len ? byte : len);
  bs->cache = 0;
  bs->cache_bits = 0;
  bs->zero_bits = 0;
  bs_refill(bs);
  if (byte < len) BitstreamSkip(bs, int(bit & 7));
}

// Reads end at byte `end` (at most the input's end) until the limit is lifted by `full_end`:
// what lies beyond reads as zero bits and counts as overread. The position is kept.
inline void BitstreamLimit(Bitstream* bs, const uint8_t* end) {
  const uint64_t pos = BitstreamPos(bs);
  bs->rend = end;
  BitstreamSeekBit(bs, pos);
}

// ---- writer ----------------------------------------------------------------------------

// Attaches a writer to capacity bytes at buffer.
inline void BitstreamInitWriter(Bitstream* bs, void* buffer, size_t capacity) {
  *bs = Bitstream{};
  bs->wstart = bs->wptr = static_cast<uint8_t*>(buffer);
  bs->wend = bs->wstart + (buffer ? capacity : 0);
}

inline void bs_flush32(Bitstream* bs) {
  const uint32_t word = static_cast<uint32_t>(bs->acc >> (bs->acc_bits - 32));
  bs->acc_bits -= 32;
  if (bs->wend - bs->wptr >= 4) {
    const uint32_t be = __builtin_bswap32(word);
    std::memcpy(bs->wptr, &be, 4);
    bs->wptr += 4;
  } else {
    bs->overflow = true;
  }
}

// Writes the n (0..32) low bits of value; higher bits are ignored.
inline void BitstreamPutBits(Bitstream* bs, uint32_t value, int n) {
  if (n == 0) return;
  const uint64_t v = n == 32 ? value : (value & ((1u << n) - 1));
  bs->acc = (bs->acc << n) | v;
  bs->acc_bits += n;
  if (bs->acc_bits >= 32) bs_flush32(bs);
}

inline void BitstreamPutBit(Bitstream* bs, uint32_t bit) { BitstreamPutBits(bs, bit ? 1 : 0, 1); }

// Bits written since the attach point.
inline uint64_t BitstreamWritePos(const Bitstream* bs) {
  return uint64_t(bs->wptr - bs->wstart) * 8 + uint64_t(bs->acc_bits);
}

// Copies the next n bits of the reader from to the writer to.
inline void BitstreamCopyBits(Bitstream* from, Bitstream* to, uint64_t n) {
  for (; n >= 32; n -= 32) BitstreamPutBits(to, BitstreamGetBits(from, 32), 32);
  BitstreamPutBits(to, BitstreamGetBits(from, int(n)), int(n));
}

// Stuffing to the next byte boundary: a zero bit then one bits; nothing when aligned.
inline void BitstreamPad(Bitstream* bs) {
  const int k = bs->acc_bits & 7;
  if (k) BitstreamPutBits(bs, stuffing_codes[7 - k], 8 - k);
}

// The stuffing that ends every picture and video packet: 0x7F when already aligned.
inline void BitstreamPadAlways(Bitstream* bs) {
  const int k = bs->acc_bits & 7;
  BitstreamPutBits(bs, stuffing_codes[7 - k], 8 - k);
}

// Bytes written so far; the partial last byte is stored too (zero-padded), so the buffer holds
// every bit written. Returns what fits in the buffer.
inline size_t BitstreamLength(Bitstream* bs) {
  int bits = bs->acc_bits;
  uint8_t* p = bs->wptr;
  while (bits > 0) {
    if (p >= bs->wend) {
      bs->overflow = true;
      break;
    }
    const int shift = bits - 8;
    *p++ = static_cast<uint8_t>(shift >= 0 ? bs->acc >> shift : bs->acc << -shift);
    bits -= 8;
  }
  return static_cast<size_t>(p - bs->wstart);
}

// Rewinds the writer to its attach point, discarding everything written.
inline void BitstreamReset(Bitstream* bs) {
  bs->wptr = bs->wstart;
  bs->acc = 0;
  bs->acc_bits = 0;
  bs->overflow = false;
}

// Significant bits of v: 0 for 0, 1 for 1, 2 for 2..3, ..., 32 for 2^31 and above.
constexpr int log2bin(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace quor
