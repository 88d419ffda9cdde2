// Drives one of quor-press's input readers as the program does: the probe, the opening, then
// every frame until the end or a failure. The input bytes are written to a file of this process
// first (the AVI reader opens its input by name). A reader must end with a status, never read
// memory it did not write (the fuzzers run under AddressSanitizer and UBSan; valgrind finds
// uninitialised pictures when the replay runs under it) and free what it took.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" {
#include "press/formats.h"
#include "press/input.h"
#include "press/settings.h"
}

namespace quor_fuzz {

// A file of this process that holds the input (removed at exit).
inline const char* input_file(const char* suffix) {
  static std::string name;
  if (name.empty()) {
    const char* dir = std::getenv("TMPDIR");
    name = std::string(dir && *dir ? dir : "/tmp") + "/quor-reader-fuzz-" + std::to_string(getpid()) + suffix;
    std::atexit([] { std::remove(name.c_str()); });
  }
  return name.c_str();
}

inline int run_reader(const uint8_t* data, size_t size, int type, const char* suffix, int width = 0, int height = 0) {
  // The readers' messages go to the stream stderr names; the sanitizers' reports to the
  // descriptor, which stays. QUOR_FUZZ_VERBOSE keeps the messages.
  static FILE* const quiet = std::getenv("QUOR_FUZZ_VERBOSE") ? nullptr : std::fopen("/dev/null", "w");
  if (quiet) stderr = quiet;
  const char* name = input_file(suffix);
  FILE* f = std::fopen(name, "wb");
  if (!f) abort();
  if (size && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();

  press_settings s;
  settings_defaults(&s);
  s.input = name;
  s.type = type;
  s.width = width;
  s.height = height;
  int status = 0;
  if (!input_probe(&s, &status)) return 0;
  press_input in;
  if (input_open(&in, &s) == 0) {
    // A sample of every picture is summed so that a picture never written would be used.
    unsigned sum = 0;
    for (int frame = s.start; frame < s.start + 16; ++frame) {
      const int r = in.read(&in, frame);
      if (r != 1) {
        if (r < 0 && !in.failed) abort();  // a failure sets the flag (its message is printed)
        break;
      }
      for (size_t i = 0; i < in.frame_bytes; i += 61) sum += in.picture[i];
    }
    if (sum == 0xFFFFFFFFu) std::fputc(0, stderr);
  }
  input_close(&in);
  return 0;
}

}  // namespace quor_fuzz
