// libFuzzer target for the level checker of quor-decode --level: any bytes, no fault, and a
// verdict that stays within the table.
#include <cstdio>
#include <cstdlib>

#include "common/level_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  level_verdict v{};
  const int r = level_check(data, size, nullptr, &v);
  if (r == 0 && (v.pictures <= 0 || v.violations < 0 || v.lowest < 0 || v.lowest > 0xFF)) {
    std::fprintf(stderr, "level_fuzzer: verdict out of range\n");
    std::abort();
  }
  return 0;
}
