// libFuzzer target for the two-pass statistics readers (see stats_driver.h).
#include <cstdio>
#include <cstdlib>

#include "stats_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = stats_fuzz::run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "stats_fuzzer: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
