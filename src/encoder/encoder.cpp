#include "quor/dispatch.h"

namespace quor {
int enc_create(void*) { return QUOR_E_FAILED; }
int enc_destroy(void*) { return QUOR_E_FAILED; }
int enc_encode(void*, void*, void*) { return QUOR_E_FAILED; }
}  // namespace quor
