#!/usr/bin/env bash
# Prints one md5 line per output of a fixed set of decodes and encodes, so that a change meant to
# keep behaviour can be checked by diffing two lists: every shared stream decoded plain and
# post-processed, and encodes of real content at many settings with their statistics files.
#   scripts/md5-list.sh BUILD_DIR > list.txt
set -euo pipefail
build=${1:?usage: md5-list.sh BUILD_DIR}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
shared=$root/../shared
[ -d "$shared/streams" ] || { echo "md5-list: ../shared not found" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sum() { md5sum "$1" | cut -d' ' -f1; }

for s in "$shared"/streams/*.m4v; do
  n=$(basename "$s" .m4v)
  "$build/quor-decode" "$s" "$work/d.yuv" 2>/dev/null || true
  echo "decode $n $(sum "$work/d.yuv")"
  "$build/quor-decode" --deblock --dering "$s" "$work/d.yuv" 2>/dev/null || true
  echo "decode-pp $n $(sum "$work/d.yuv")"
done

enc() {  # NAME SEQ W H FRAMES ARGS...
  local name=$1 seq=$2 w=$3 h=$4 frames=$5; shift 5
  "$build/quor-press" -i "$shared/content/$seq.yuv" -w "$w" -h "$h" -csp i420 -frames "$frames" \
    -o "$work/e.m4v" "$@" >/dev/null 2>&1 || echo "encode $name failed"
  echo "encode $name $(sum "$work/e.m4v")"
}
q=(qcif_gizmo_real 176 144 40)
c=(cif_van_real 352 288 30)
enc default-q "${q[@]}"
enc default-c "${c[@]}"
enc cq2 "${q[@]}" -cq 2
enc cq12 "${c[@]}" -cq 12
enc q0 "${q[@]}" -quality 0
enc q2 "${q[@]}" -quality 2 -vhqmode 0 -max_bframes 0
enc q4 "${c[@]}" -quality 4 -vhqmode 0 -max_bframes 0 -notrellis
enc strong "${q[@]}" -quality 6 -vhqmode 4 -bvhq -qpel -gmc
enc strong-c "${c[@]}" -quality 6 -vhqmode 4 -bvhq -qpel -gmc
enc mpeg "${q[@]}" -qtype 1
enc interlaced "${q[@]}" -interlaced 2
enc nopacked "${q[@]}" -nopacked -noclosed_gop
enc turbo "${c[@]}" -turbo
enc masking1 "${q[@]}" -masking 1
enc masking2 "${q[@]}" -masking 2
enc bitrate "${c[@]}" -bitrate 300
enc bf0-bitrate "${c[@]}" -bitrate 500 -max_bframes 0
enc odd odd322x242_mix 322 242 20
enc hd hd720_forest_zoom 1280 720 8
enc hd-strong hd720_forest_zoom 1280 720 6 -vhqmode 4 -qpel -gmc
enc tiny tiny64x48_moss 64 48 3 -qpel
enc threads "${c[@]}" -threads 4
enc drop "${c[@]}" -bitrate 100 -drop 20

# two passes, statistics files included
p=("$build/quor-press" -i "$shared/content/cif_van_real.yuv" -w 352 -h 288 -csp i420 -frames 30)
"${p[@]}" -pass1 "$work/s.stats" >/dev/null 2>&1 || echo "pass1 failed"
echo "pass1-stats $(sum "$work/s.stats")"
"${p[@]}" -pass2 "$work/s.stats" -size 40 -o "$work/e.m4v" >/dev/null 2>&1 || echo "pass2 failed"
echo "pass2 $(sum "$work/e.m4v")"
"${p[@]}" -full1pass -pass1 "$work/f.stats" -max_bframes 0 >/dev/null 2>&1 || echo "full1pass failed"
echo "full1pass-stats $(sum "$work/f.stats")"
"${p[@]}" -pass2 "$work/f.stats" -bitrate 250 -max_bframes 0 -vbvsize 1000000 -vbvmax 1000000 -vbvpeak 1000000 \
  -o "$work/e.m4v" >/dev/null 2>&1 || echo "pass2-vbv failed"
echo "pass2-vbv $(sum "$work/e.m4v")"

# containers
"${p[@]}" -avi "$work/e.avi" -mkv "$work/e.mkv" >/dev/null 2>&1 || echo "containers failed"
echo "avi $(sum "$work/e.avi")"
echo "mkv $(sum "$work/e.mkv")"

# the example encoder's settings and its reconstruction
se=("$build/simple_encoder" -w 176 -h 144)
"${se[@]}" -4mv -qpel -trellis -rd 3 -bvhq -bf 2 -gmc "$shared/content/qcif_gizmo_real.yuv" "$work/e.m4v" >/dev/null 2>&1 \
  || echo "simple_encoder failed"
echo "simple-strong $(sum "$work/e.m4v")"
"${se[@]}" -preset fast "$shared/content/qcif_ladybird_pan.yuv" "$work/e.m4v" >/dev/null 2>&1 || echo "simple fast failed"
echo "simple-fast $(sum "$work/e.m4v")"
"${se[@]}" -slices 4 -bf 1 -packed -closed-gop "$shared/content/qcif_gizmo_real.yuv" "$work/e.m4v" >/dev/null 2>&1 || echo "simple slices failed"
echo "simple-slices $(sum "$work/e.m4v")"
