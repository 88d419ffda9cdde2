#!/usr/bin/env bash
# Installs the library, shared and static, into a temporary prefix and builds and runs a small
# C program against each: once through find_package(quor), once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=${QUOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
tmp=$(mktemp -d /tmp/quor-consumer.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cc=${CC:-cc}

for shared in ON OFF; do
  echo "=== consumer of the installed library (BUILD_SHARED_LIBS=$shared)"
  prefix=$tmp/prefix-$shared
  cmake -S "$src" -B "$tmp/build-$shared" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
    -DQUOR_TESTS=OFF -DQUOR_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$tmp/build-$shared" -j "$jobs" >/dev/null
  cmake --install "$tmp/build-$shared" >/dev/null
  libdir=$(dirname "$(find "$prefix" -name 'libquor.*' | head -1)")

  cmake -S tests/consumer -B "$tmp/consumer-$shared" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
  cmake --build "$tmp/consumer-$shared" >/dev/null
  "$tmp/consumer-$shared/consumer"

  static=()
  [ "$shared" = OFF ] && static=(--static)
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "${static[@]}" --cflags --libs quor)
  # shellcheck disable=SC2086
  "$cc" -std=c99 -o "$tmp/consumer-pc-$shared" tests/consumer/consumer.c $flags -Wl,-rpath,"$libdir"
  "$tmp/consumer-pc-$shared"
done
echo "=== consumers passed"
