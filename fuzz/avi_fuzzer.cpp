// quor-press's reader of AVI files (RIFF lists, the idx1 index, OpenDML super-indexes and their standard indexes), fed arbitrary bytes
// through the program's probe and opening; every frame is read until the end or a failure.
#include "reader_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return quor_fuzz::run_reader(data, size, INPUT_AVI, ".avi");
}
