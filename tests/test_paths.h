// Where the shared test material (streams, sequences, tools) lives: beside the checkout.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quor_test {

inline std::filesystem::path shared_dir() {
  if (const char* env = std::getenv("QUOR_SHARED")) return env;
  return std::filesystem::path(QUOR_SOURCE_DIR).parent_path() / "shared";
}

// The command that starts a built program: in a cross build, through the emulator that ctest uses.
inline std::string program_command(const std::filesystem::path& program) {
#ifdef QUOR_TEST_EMULATOR
  if (*QUOR_TEST_EMULATOR) return std::string(QUOR_TEST_EMULATOR) + " " + program.string();
#endif
  return program.string();
}

inline bool have_shared() { return std::filesystem::is_directory(shared_dir() / "streams"); }

}  // namespace quor_test

// Skips the test with a message when the shared material is absent.
#define QUOR_REQUIRE_SHARED()                                                                    \
  do {                                                                                          \
    if (!quor_test::have_shared())                                                              \
      GTEST_SKIP() << "shared test material not found at " << quor_test::shared_dir().string(); \
  } while (0)
