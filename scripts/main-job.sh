#!/usr/bin/env bash
# The main job: build, encode a real sequence (or a generated one when the shared sequences are
# absent) with quor-press, first with its defaults, then in two passes to a target size; decode
# each stream back with quor-decode and print size, PSNR and frames per second.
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
frames=$(( $(stat -c %s "$src") / (w * h * 3 / 2) ))
target_kb=${QUOR_TARGET_KB:-250}
press="$build/quor-press -i $src -w $w -h $h -csp i420 -framerate $fps"

now() { date +%s.%N; }
echo "input   $(basename "$src")  ${w}x${h}  $frames frames"
# report NAME STREAM ENCODE_SECONDS
report() {
  local t0 t1 bytes
  t0=$(now)
  "$build/quor-decode" "$2" "$work/decoded.yuv" >/dev/null
  t1=$(now)
  bytes=$(stat -c %s "$2")
  echo "$1"
  echo "  stream  $bytes bytes  $(awk -v b="$bytes" -v n="$frames" -v f="$fps" 'BEGIN { printf "%.1f kbit/s at %d fps", b * 8 * f / n / 1000, f }')"
  echo "  quality $("$build/yuv_compare" -w $w -h $h "$src" "$work/decoded.yuv")"
  awk -v n="$frames" -v e="$3" -v d="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
    'BEGIN { printf "  speed   encode %.1f fps, decode %.1f fps (whole processes)\n", n / e, n / d }'
}

t0=$(now)
$press -o "$work/default.m4v" >"$work/default.log" 2>&1
t1=$(now)
report "quor-press defaults (constant quantizer 4, quality 6)" "$work/default.m4v" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"

t0=$(now)
$press -pass1 "$work/pass.stats" >"$work/pass1.log" 2>&1
$press -pass2 "$work/pass.stats" -size "$target_kb" -frames "$frames" -o "$work/twopass.m4v" >"$work/pass2.log" 2>&1
t1=$(now)
report "quor-press two passes to $target_kb KiB" "$work/twopass.m4v" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
