// Feeds arbitrary bytes to a decoder the way a caller does (see decode_driver.h for the input
// layout); any broken promise of the interface aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decode_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quor_fuzz::init_library_once();
  if (const char* fault = quor_fuzz::drive_decoder(data, size)) {
    std::fprintf(stderr, "decode fuzzer: %s\n", fault);
    abort();
  }
  return 0;
}
