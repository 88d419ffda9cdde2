#!/usr/bin/env bash
# Runs the README's recipes as they are written: every sh block of the "Three recipes" section,
# in order, in a scratch directory that holds a link to the build directory (the recipes say
# build/...) and the camera files they start from; the section's C program is saved as hello.c
# first. Blocks that need GStreamer are skipped, with a message, when the plugin was not built.
#   scripts/readme-test.sh [BUILD_DIR]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
readme=$PWD/README.md
tmp=$(mktemp -d /tmp/quor-readme.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
ln -s "$build" "$tmp/build"

# The section's fenced blocks, one file each: NN.sh or NN.c.
python3 - "$readme" "$tmp" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"^## Three recipes\n(.*?)(?=^## )", text, re.S | re.M)
if not m:
    sys.exit("readme-test: no \"## Three recipes\" section in README.md")
blocks = re.findall(r"^```(sh|c)\n(.*?)^```", m.group(1), re.S | re.M)
if not blocks:
    sys.exit("readme-test: no recipe blocks")
for i, (kind, body) in enumerate(blocks):
    open("%s/%02d.%s" % (sys.argv[2], i, kind), "w").write(body)
PY

# What the recipes start from: a 352x288 YUV4MPEG2 file of 250 frames and a 1280x720 raw I420
# file of 30 frames at 30 fps.
"$build/gen_sequence" 352 288 250 "$tmp/cif.yuv" >/dev/null
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
n = 352 * 288 * 3 // 2
with open(d + "/cif.yuv", "rb") as f, open(d + "/camera.y4m", "wb") as o:
    o.write(b"YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n")
    while True:
        frame = f.read(n)
        if len(frame) < n:
            break
        o.write(b"FRAME\n" + frame)
PY
"$build/gen_sequence" 1280 720 30 "$tmp/camera.yuv" >/dev/null

gst=1
if [ ! -f "$build/gst/libgstquor.so" ] || ! command -v gst-launch-1.0 >/dev/null; then gst=0; fi
cd "$tmp"
# One shell for all of them, as a user pasting them one after the other (exports carry on).
: >recipes.sh
for block in [0-9][0-9].*; do
  case $block in
    *.c) cp "$block" hello.c; continue;;
  esac
  if [ $gst = 0 ] && grep -q "gst-launch-1.0" "$block"; then
    echo "=== recipe $block skipped: no GStreamer plugin"
    continue
  fi
  { echo "echo '=== recipe $block'"; cat "$block"; } >>recipes.sh
done
cat recipes.sh
HOME=$tmp bash -euo pipefail recipes.sh >recipes.log 2>&1 || { cat recipes.log; echo "readme-test: a recipe failed" >&2; exit 1; }
grep "^=== recipe" recipes.log
echo "=== the README's recipes ran"
