#!/usr/bin/env bash
# quor-press against simple_encoder with the same coding settings (constant quantizer 4, half-sample
# diamond search, no four vectors, trellis, chroma search, rate-distortion modes or B-frames):
# the console encoder adds only its input and output, so its speed should be the same. Prints the
# best of RUNS whole-process times per sequence and the stream sizes (which differ only by the
# search pattern and user data).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUOR_BUILD_DIR:-build}
runs=${RUNS:-7}
content=../shared/content
cmake --build "$build" --target quor-press simple_encoder >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
best() { # best wall time in seconds of "$@" over $runs runs
  local b=999 t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    b=$(awk -v a="$b" -v t="$t" 'BEGIN { print (t < a ? t : a) }')
  done
  echo "$b"
}
printf "%-24s %8s %14s %14s %12s %12s\n" sequence frames simple_fps press_fps simple_bytes press_bytes
for entry in cif_van_real.yuv:352:288 hd720_forest_zoom.yuv:1280:720 qcif_gizmo_real.yuv:176:144; do
  IFS=: read -r name w h <<<"$entry"
  src=$content/$name
  [ -f "$src" ] || { echo "($src not found)"; continue; }
  frames=$(( $(stat -c %s "$src") / (w * h * 3 / 2) ))
  ts=$(best "$build/simple_encoder" -w "$w" -h "$h" -q 4 "$src" "$work/s.m4v")
  tp=$(best "$build/quor-press" -i "$src" -w "$w" -h "$h" -csp i420 -cq 4 -quality 4 -notrellis -nochromame \
    -vhqmode 0 -max_bframes 0 -threads 1 -o "$work/p.m4v")
  printf "%-24s %8d %14.1f %14.1f %12d %12d\n" "$name" "$frames" "$(awk -v n="$frames" -v t="$ts" 'BEGIN { print n / t }')" \
    "$(awk -v n="$frames" -v t="$tp" 'BEGIN { print n / t }')" "$(stat -c %s "$work/s.m4v")" "$(stat -c %s "$work/p.m4v")"
done
