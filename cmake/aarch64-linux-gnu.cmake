# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu); the
# tests run under qemu-user with the cross sysroot as the library root:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   ctest --test-dir build-arm64
# GoogleTest is built from the sources of Debian's libgtest-dev when no arm64 package is found.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUOR_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QUOR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUOR_CROSS_TRIPLE}-g++)
set(QUOR_CROSS_SYSROOT /usr/${QUOR_CROSS_TRIPLE} CACHE PATH "Root of the target's libraries")

set(CMAKE_FIND_ROOT_PATH ${QUOR_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest, gtest_discover_tests and the tests that start the built programs run them through this.
find_program(QUOR_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(QUOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUOR_QEMU_AARCH64} -L ${QUOR_CROSS_SYSROOT})
endif()

# pkg-config looks at the target's libraries only (Debian's multiarch folder for arm64), never at
# the build machine's: a package found there could not be linked.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUOR_CROSS_TRIPLE}/pkgconfig:${QUOR_CROSS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
