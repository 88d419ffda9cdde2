// The decode fuzzer with one allocation made to fail: every call must still return a code of
// the interface, and destroy must leave nothing allocated (the leak checker runs at the end of
// each input) and crash nowhere.
//
// Input: two bytes, little-endian, pick the allocation that fails (counted from the creation
// call, 1 = the first; 0 is taken as 1), then the decode fuzzer's input (decode_driver.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "decode_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quor_fuzz::init_library_once();
  if (size < 2) return 0;
  const long n = long(data[0] | (data[1] << 8));
  if (const char* fault = quor_fuzz::drive_decoder(data + 2, size - 2, n < 1 ? 1 : n)) {
    std::fprintf(stderr, "decode oom fuzzer: %s\n", fault);
    abort();
  }
  return 0;
}
