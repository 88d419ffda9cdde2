#!/usr/bin/env bash
# Builds and runs every test in the three configurations: Release, Release without processor
# variants, and Debug with AddressSanitizer + UBSan; also a clang Release build when clang is
# there, a 64-bit Arm cross build run under qemu-user, C programs against the installed library
# (shared and static), the Debian packages, and the threaded tests under ThreadSanitizer. Then runs the fuzzers
# briefly (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

run_config() {
  local dir=$1; shift
  echo "=== configuration $dir: $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # shellcheck disable=SC2086 # ctest_extra holds separate options
  (cd "$dir" && ctest --output-on-failure -j "$jobs" ${ctest_extra:-})
}

run_config build-release -DCMAKE_BUILD_TYPE=Release
# The README's recipes, as written, on the Release build.
scripts/readme-test.sh build-release
# The manual pages as installed: each renders without a warning.
man_prefix=$(mktemp -d)
cmake --install build-release --prefix "$man_prefix" >/dev/null
for page in quor-press quor-decode quor-farm; do
  file=$man_prefix/share/man/man1/$page.1
  [ -f "$file" ] || { echo "manual page $page not installed" >&2; exit 1; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "manual page $page: $warnings" >&2; exit 1; }
done
rm -rf "$man_prefix"
echo "=== manual pages render"
run_config build-nosimd -DCMAKE_BUILD_TYPE=Release -DQUOR_SIMD=OFF -DQUOR_BENCH=OFF
if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ run_config build-clang -DCMAKE_BUILD_TYPE=Release -DQUOR_BENCH=OFF
fi

# 64-bit Arm: the cross build with every test under qemu-user (the toolchain file makes ctest, and
# the tests that start the programs, go through the emulator), then the md5 list of decodes and
# encodes, which must be the x86-64 Release build's.
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  # A threaded quor-press under qemu-user has been seen to stop with every thread waiting (once, on a
  # loaded machine; never natively or under ThreadSanitizer): such a test ends at the time limit
  # (the slowest takes about 80 s) and runs once more, and ctest names it.
  ctest_extra="--timeout 400 --repeat until-pass:2" run_config build-arm64 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DQUOR_BENCH=OFF
  if [ -d ../shared/streams ]; then
    echo "=== md5 list: aarch64 under qemu against x86-64"
    wrap=$(mktemp -d)
    sysroot=$(sed -n 's/^QUOR_CROSS_SYSROOT:PATH=//p' build-arm64/CMakeCache.txt)
    for p in quor-decode quor-press simple_encoder; do
      printf '#!/usr/bin/env bash\nexec qemu-aarch64 -L "%s" "%s" "$@"\n' "$sysroot" "$PWD/build-arm64/$p" >"$wrap/$p"
      chmod +x "$wrap/$p"
    done
    scripts/md5-list.sh build-release >"$wrap/x86-64.txt"
    scripts/md5-list.sh "$wrap" >"$wrap/aarch64.txt"
    if ! diff "$wrap/x86-64.txt" "$wrap/aarch64.txt"; then
      echo "the aarch64 build decodes or encodes differently from x86-64"
      exit 1
    fi
    rm -rf "$wrap"
  fi
else
  echo "=== skipping build-arm64: no aarch64-linux-gnu-g++ or qemu-aarch64"
fi
QUOR_JOBS=$jobs scripts/consumer-test.sh
# The Debian packages: built (without their tests), checked by lintian, and the API guide's
# examples built against them with pkg-config.
if command -v dpkg-buildpackage >/dev/null; then
  QUOR_JOBS=$jobs scripts/package-test.sh
else
  echo "=== skipping the Debian packages: no dpkg-buildpackage"
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config build-asan -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON -DQUOR_BENCH=OFF

# ThreadSanitizer on the tests that run the encoder on worker threads.
echo "=== configuration build-tsan: threaded tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_TSAN=ON -DQUOR_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target quor_thread_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/quor_thread_tests

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ] && command -v clang++ >/dev/null; then
  echo "=== fuzzers"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUOR_FUZZ=ON -DQUOR_TESTS=OFF -DQUOR_BENCH=OFF -DQUOR_GSTREAMER=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  # The fuzzers run side by side, each into a log of its own that is shown when it fails.
  pids=() names=()
  for f in build-fuzz/fuzz/*_fuzzer; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    case " ${QUOR_FUZZ_SKIP-} " in *" $name "*) echo "skipping $name"; continue;; esac
    log=build-fuzz/$name.log
    # Fuzzers named in QUOR_FUZZ_REPLAY only replay their committed seeds: the encode fuzzer is
    # young, and its long explorations are run by hand.
    case " ${QUOR_FUZZ_REPLAY-encode_fuzzer} " in
      *" $name "*) "$f" -runs=0 -rss_limit_mb=2048 -timeout=10 "fuzz/corpus/${name%_fuzzer}" >"$log" 2>&1 &
                   pids+=($!) names+=("$name"); continue;;
    esac
    # The readers of quor-press's inputs and the level checker are small: a shorter run covers them.
    seconds=${QUOR_FUZZ_SECONDS:-60}
    case " ${QUOR_FUZZ_SHORT-avi_fuzzer y4m_fuzzer pgm_fuzzer level_fuzzer} " in
      *" $name "*) seconds=${QUOR_FUZZ_SHORT_SECONDS:-20};;
    esac
    mkdir -p "build-fuzz/corpus/$name"
    "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      "build-fuzz/corpus/$name" "fuzz/corpus/${name%_fuzzer}" >"$log" 2>&1 &
    pids+=($!) names+=("$name")
  done
  failed=0
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "${names[$i]}: $(grep -E '^Done [0-9]+ runs' "build-fuzz/${names[$i]}.log" | tail -1)"
    else
      echo "${names[$i]} FAILED:"; tail -60 "build-fuzz/${names[$i]}.log"; failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
fi
echo "=== all tests passed"
