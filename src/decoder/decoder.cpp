#include "quor/dispatch.h"

namespace quor {
int decoder_create(void*) { return QUOR_E_FAILED; }
int decoder_destroy(void*) { return QUOR_E_FAILED; }
int decoder_decode(void*, void*, void*) { return QUOR_E_FAILED; }
}  // namespace quor
