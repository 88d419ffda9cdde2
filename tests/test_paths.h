// Where the shared test material (streams, sequences, tools) lives: beside the checkout.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quor_test {

inline std::filesystem::path shared_dir() {
  if (const char* env = std::getenv("QUOR_SHARED")) return env;
  return std::filesystem::path(QUOR_SOURCE_DIR).parent_path() / "shared";
}

// The emulator that runs the built programs of a cross build ("" for a native build).
inline std::string program_emulator() {
#ifdef QUOR_TEST_EMULATOR
  return QUOR_TEST_EMULATOR;
#else
  return "";
#endif
}

// The command that starts a built program: in a cross build, through the emulator that ctest
// uses (scripts such as quor-farm run as they are).
inline std::string program_command(const std::filesystem::path& program) {
  if (program_emulator().empty()) return program.string();
  char magic[4] = {};
  std::ifstream(program, std::ios::binary).read(magic, 4);
  const bool executable = magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  return executable ? program_emulator() + " " + program.string() : program.string();
}

inline bool have_shared() { return std::filesystem::is_directory(shared_dir() / "streams"); }

}  // namespace quor_test

// Skips the test with a message when the shared material is absent.
#define QUOR_REQUIRE_SHARED()                                                                    \
  do {                                                                                          \
    if (!quor_test::have_shared())                                                              \
      GTEST_SKIP() << "shared test material not found at " << quor_test::shared_dir().string(); \
  } while (0)
