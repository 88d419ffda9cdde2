/*
 * Computes an MD5 digest from data that arrives in pieces of any length. Updates gather bytes into
 * 64-byte blocks, and each full block is mixed into four 32-bit words of state; a remainder waits
 * in the state for the next call. Finishing sends the padding and the bit length through the same
 * update path and then prints the words as hex. A state has to be initialised before its first
 * update and again before it is used for another digest.
 */
#include "common/md5.h"

#include <stdio.h>
#include <string.h>

/* s must be 1 to 31, since a shift by 32 would be undefined; the table below holds 4 to 23. */
static uint32_t rol32(uint32_t v, int s) { return (v << s) | (v >> (32 - s)); }

static void md5_block(md5_state *m, const uint8_t *p) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int r[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  uint32_t w[16], a = m->h[0], b = m->h[1], c = m->h[2], d = m->h[3];
  int i;
  /* Assembled byte by byte as little-endian, so the result depends on neither the host's byte
     order nor the alignment of p. */
  for (i = 0; i < 16; i++)
    w[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
           (uint32_t)p[4 * i + 3] << 24;
  for (i = 0; i < 64; i++) {
    uint32_t f, t;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    t = d;
    d = c;
    c = b;
    /* Each group of 16 steps has its own four shifts, used in turn. Step 17 takes word (5 * 17 +
       1) & 15 = 6 and the shift at index 1 * 4 + 1, which is 9. */
    b = b + rol32(a + f + k[i] + w[g], r[(i >> 4) * 4 + (i & 3)]);
    a = t;
  }
  m->h[0] += a;
  m->h[1] += b;
  m->h[2] += c;
  m->h[3] += d;
}

void md5_init(md5_state *m) {
  m->h[0] = 0x67452301;
  m->h[1] = 0xefcdab89;
  m->h[2] = 0x98badcfe;
  m->h[3] = 0x10325476;
  m->bytes = 0;
  m->fill = 0;
}

void md5_update(md5_state *m, const void *data, size_t n) {
  const uint8_t *p = (const uint8_t *)data;
  m->bytes += n;
  /* Bytes left from the previous call come first. If they still do not make a full block, they
     stay stored and nothing is hashed yet. */
  if (m->fill) {
    size_t take = 64 - m->fill < n ? 64 - m->fill : n;
    memcpy(m->block + m->fill, p, take);
    m->fill += take;
    p += take;
    n -= take;
    if (m->fill < 64) return;
    md5_block(m, m->block);
    m->fill = 0;
  }
  for (; n >= 64; n -= 64, p += 64) md5_block(m, p);
  if (n) memcpy(m->block, p, n);
  m->fill = n;
}

void md5_final(md5_state *m, char hex[33]) {
  /* Taken before the padding goes in, because md5_update adds the padding to the byte count. */
  uint64_t bits = m->bytes * 8;
  uint8_t pad[72];
  /* Pads to 8 bytes short of a block end: fill 3 gives 53, and 3 + 53 + 8 = 64. From fill 56 on
     the length no longer fits, so another block is used; fill 56 gives 64, and with the length
     exactly the 72 bytes of pad. */
  size_t padlen = (m->fill < 56 ? 56 : 120) - m->fill;
  int i;
  memset(pad, 0, sizeof pad);
  pad[0] = 0x80;
  for (i = 0; i < 8; i++) pad[padlen + i] = (uint8_t)(bits >> (8 * i));
  md5_update(m, pad, padlen + 8);
  for (i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", (unsigned)(m->h[i / 4] >> (8 * (i % 4))) & 0xff);
  hex[32] = 0;
}
