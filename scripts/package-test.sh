#!/usr/bin/env bash
# Builds the Debian packages from a copy of the checkout (dpkg-buildpackage writes beside the
# source tree, so the copy keeps the checkout's parent clean), checks them with lintian (no
# error), unpacks them into a scratch root and builds the API guide's examples against it with
# pkg-config, shared and static, and a program through the CMake package, and runs them; then
# loads the GStreamer plugin from there.
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in dpkg-buildpackage dh lintian pkg-config; do
  command -v "$tool" >/dev/null || { echo "package-test: $tool missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
jobs=${QUOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4
tmp=$(mktemp -d /tmp/quor-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/quor"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tmp/quor"

echo "=== dpkg-buildpackage"
(cd "$tmp/quor" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b >"$tmp/build.log" 2>&1) ||
  { tail -40 "$tmp/build.log"; echo "package-test: dpkg-buildpackage failed" >&2; exit 1; }
ls "$tmp"/*.deb

echo "=== lintian"
lintian --fail-on error "$tmp"/*.changes

echo "=== the examples against the unpacked packages"
root=$tmp/root
for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc=${CC:-cc}
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$tmp/hello" docs/examples/hello.c $(pkg-config --cflags --libs quor)
LD_LIBRARY_PATH=$libdir "$tmp/hello"
# the static library: the archive named, its dependencies from pkg-config --static
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$tmp/encoder" docs/examples/encoder.c $(pkg-config --cflags quor) \
  "$libdir/libquor.a" $(pkg-config --static --libs-only-other --libs-only-l quor | sed 's/-lquor//')
"$tmp/encoder" "$tmp/e.m4v" 30
! ldd "$tmp/encoder" | grep -q libquor || { echo "package-test: the static build links libquor.so" >&2; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Werror -o "$tmp/decoder" docs/examples/decoder.c $(pkg-config --cflags --libs quor)
LD_LIBRARY_PATH=$libdir "$tmp/decoder" "$tmp/e.m4v" | grep -q "30 pictures"
LD_LIBRARY_PATH=$libdir "$root/usr/bin/quor-decode" --version >/dev/null
# the CMake package, relocated with the root
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S tests/consumer -B "$tmp/consumer" "${generator[@]}" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$tmp/consumer/consumer"
if command -v gst-inspect-1.0 >/dev/null; then
  LD_LIBRARY_PATH=$libdir GST_PLUGIN_PATH=$libdir/gstreamer-1.0 GST_REGISTRY=$tmp/registry.bin \
    gst-inspect-1.0 quorenc >/dev/null
fi
echo "=== packages passed"
