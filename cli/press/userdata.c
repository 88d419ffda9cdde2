/* The packed-mode letter of the compatibility user data ("DivX503b1393p") tells decoders that
 * frames come packed; the stream file, which drops the packed placeholders, has it cleared. */
#include <string.h>

#include "press/settings.h"

void press_unpack_userdata(uint8_t *frame, int bytes) {
  int i, j;
  for (i = 4; i + 4 <= bytes; ++i)
    if (!memcmp(frame + i, "DivX", 4)) break;
  if (i + 4 > bytes) return;
  /* the text runs to the next zero byte (the next start code), which must lie within the frame */
  for (j = i; j < bytes && frame[j]; ++j) {}
  if (j < bytes && frame[j - 1] == 'p') frame[j - 1] = 0;
}
