/* MD5 (RFC 1321) of a byte sequence given in pieces, for the programs and the tests. */
#ifndef QUOR_CLI_MD5_H
#define QUOR_CLI_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t h[4];
  uint64_t bytes;
  uint8_t block[64];
  size_t fill;
} md5_state;

void md5_init(md5_state *m);
void md5_update(md5_state *m, const void *data, size_t n);
/* Writes the digest as 32 lower-case hex digits and a terminating zero; m is spent. */
void md5_final(md5_state *m, char hex[33]);

#ifdef __cplusplus
}
#endif

#endif
