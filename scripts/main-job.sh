#!/usr/bin/env bash
# The main job: build, encode a real sequence (or a generated one when the shared sequences are
# absent), decode it back with quor-decode, and print size, PSNR and frames per second.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUOR_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null

content=../shared/content
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -f "$content/cif_van_real.yuv" ]; then
  src=$content/cif_van_real.yuv w=352 h=288 fps=25
else
  echo "(../shared/content not found: using a generated 352x288 sequence)"
  src=$work/generated.yuv w=352 h=288 fps=25
  "$build/gen_sequence" $w $h 100 "$src"
fi
q=${QUOR_Q:-4}
frames=$(( $(stat -c %s "$src") / (w * h * 3 / 2) ))

now() { date +%s.%N; }
t0=$(now)
"$build/simple_encoder" -w $w -h $h -q "$q" "$src" "$work/out.m4v" >"$work/encode.log"
t1=$(now)
"$build/quor-decode" "$work/out.m4v" "$work/decoded.yuv" >/dev/null
t2=$(now)

bytes=$(stat -c %s "$work/out.m4v")
echo "input   $(basename "$src")  ${w}x${h}  $frames frames"
echo "stream  $bytes bytes  $(awk -v b="$bytes" -v n="$frames" -v f="$fps" 'BEGIN { printf "%.1f kbit/s at %d fps", b * 8 * f / n / 1000, f }')  (fixed quantizer $q)"
echo "quality $("$build/yuv_compare" -w $w -h $h "$src" "$work/decoded.yuv")"
awk -v n="$frames" -v a="$t0" -v b="$t1" -v c="$t2" \
  'BEGIN { printf "speed   encode %.1f fps, decode %.1f fps (whole processes, one thread)\n", n / (b - a), n / (c - b) }'
