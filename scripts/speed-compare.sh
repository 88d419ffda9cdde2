#!/usr/bin/env bash
# Whole-process speed of the encoder and decoder beside the peer (../shared/tools/ffmpeg), side by
# side in one run: best of RUNS (default 5) wall times, 300-frame inputs made by looping the shared
# sequences. Prints encode frames per second at QCIF, CIF and 720p on one thread (default settings
# and -4mv, against the peer's -bf 0 -flags +mv4, also at our quantizer), 720p with one slice and 8 slices on
# 1, 2, 4 and 8 threads against the peer's -threads 8, decode frames per second of 300-frame 720p
# SP and ASP streams against the peer's -threads 1, and the decoder's peak memory.
# On a shared machine the best of several runs is the figure to quote.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUOR_BUILD_DIR:-build}
runs=${RUNS:-5}
shared=../shared
peer=$shared/tools/ffmpeg
[ -x "$peer" ] || { echo "the peer $peer is missing"; exit 1; }
cmake --build "$build" --target quor-decode simple_encoder >/dev/null
work=${WORK_DIR:-$(mktemp -d)}
[ -n "${WORK_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"

best() { # "WALL CPU": the best wall time and the best user+system time in seconds of "$@" over $runs runs
  local b=999 c=999 t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N); /usr/bin/time -o "$work/cpu" -f "%U %S" "$@" >/dev/null 2>&1; t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    b=$(awk -v a="$b" -v t="$t" 'BEGIN { print (t < a ? t : a) }')
    c=$(awk -v a="$c" '{ t = $1 + $2; print (t < a ? t : a) }' "$work/cpu")
  done
  echo "$b $c"
}
wall() { echo "${1% *}"; }
cpu() { echo "${1#* }"; }
fps() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", n / t }'; }
loop300() { # loop300 SEQUENCE W H -> a 300-frame copy in $work
  local out=$work/${1%.yuv}_300.yuv frame=$(( $2 * $3 * 3 / 2 ))
  if [ ! -f "$out" ]; then
    while [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -lt $(( 300 * frame )) ]; do cat "$shared/content/$1" >> "$out"; done
    truncate -s $(( 300 * frame )) "$out"
  fi
  echo "$out"
}
peer_enc() { # peer_enc W H INPUT THREADS [options...]
  local w=$1 h=$2 in=$3 th=$4; shift 4
  "$peer" -loglevel error -y -f rawvideo -pix_fmt yuv420p -s "${w}x${h}" -r 30 -i "$in" -threads "$th" \
    -c:v mpeg4 -bf 0 -flags +mv4 "$@" -f m4v "$work/peer.m4v"
}
export peer work
export -f peer_enc
# best() runs programs under /usr/bin/time: the function through bash -c.


echo "# encode, 1 thread, 300 frames: frames per second by wall time (CPU nanoseconds per pixel)"
printf "%-8s %16s %16s %16s %16s\n" size quor quor_4mv peer peer_q4
for entry in qcif_gizmo_real.yuv:176:144 cif_van_real.yuv:352:288 hd720_forest_zoom.yuv:1280:720; do
  IFS=: read -r name w h <<<"$entry"
  in=$(loop300 "$name" "$w" "$h")
  line=$(printf "%-8s" "${w}x${h}")
  for t in "$(best "$build/simple_encoder" -w "$w" -h "$h" -threads 1 "$in" "$work/q.m4v")" \
           "$(best "$build/simple_encoder" -w "$w" -h "$h" -threads 1 -4mv "$in" "$work/q.m4v")" \
           "$(best bash -c 'peer_enc "$@"' peer_enc "$w" "$h" "$in" 1)" \
           "$(best bash -c 'peer_enc "$@"' peer_enc "$w" "$h" "$in" 1 -qscale:v 4)"; do
    line+=$(printf " %7s (%5.2f)" "$(fps 300 "$(wall "$t")")" "$(awk -v t="$(cpu "$t")" -v p=$(( 300 * w * h )) 'BEGIN { print t * 1e9 / p }')")
  done
  echo "$line"
done

echo "# encode 720p, one slice, 300 frames: frames per second"
in=$(loop300 hd720_forest_zoom.yuv 1280 720)
for n in 1 2 4 8; do
  t=$(best "$build/simple_encoder" -w 1280 -h 720 -threads "$n" "$in" "$work/q.m4v")
  echo "quor -threads $n: $(fps 300 "$(wall "$t")") (CPU $(cpu "$t") s)"
done

echo "# encode 720p, 8 slices, 300 frames: frames per second"
for n in 1 2 4 8; do
  t=$(best "$build/simple_encoder" -w 1280 -h 720 -slices 8 -threads "$n" "$in" "$work/q.m4v")
  echo "quor -slices 8 -threads $n: $(fps 300 "$(wall "$t")") (CPU $(cpu "$t") s)"
done
t=$(best bash -c 'peer_enc "$@"' peer_enc 1280 720 "$in" 8)
echo "peer -threads 8: $(fps 300 "$(wall "$t")") (CPU $(cpu "$t") s)"
t=$(best bash -c 'peer_enc "$@"' peer_enc 1280 720 "$in" 8 -qscale:v 4)
echo "peer -threads 8 -qscale:v 4: $(fps 300 "$(wall "$t")") (CPU $(cpu "$t") s)"

echo "# decode 720p, 300 frames (peer's streams at -qscale:v 4), output written: frames per second"
peer_enc 1280 720 "$in" 8 -qscale:v 4 && mv "$work/peer.m4v" "$work/sp720.m4v"
"$peer" -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i "$in" -threads 8 -c:v mpeg4 \
  -qscale:v 4 -bf 2 -flags +qpel+mv4 -f m4v "$work/asp720.m4v"
for s in sp720 asp720; do
  tq=$(best "$build/quor-decode" "$work/$s.m4v" /dev/null)
  tp=$(best "$peer" -loglevel error -threads 1 -i "$work/$s.m4v" -f rawvideo -pix_fmt yuv420p -y /dev/null)
  echo "$s ($(stat -c %s "$work/$s.m4v") bytes): quor $(fps 300 "$(wall "$tq")")  peer $(fps 300 "$(wall "$tp")")  ratio $(awk -v a="$(wall "$tq")" -v b="$(wall "$tp")" 'BEGIN { printf "%.2f", b / a }')  (CPU s: quor $(cpu "$tq") peer $(cpu "$tp"))"
done

echo "# peak memory (maximum resident set, KiB)"
head -c 2500000 "$work/sp720.m4v" > "$work/sp720_short.m4v"
for s in sp720_short sp720 asp720; do
  /usr/bin/time -o "$work/mem" -f %M "$build/quor-decode" "$work/$s.m4v" /dev/null >/dev/null 2>&1 || true
  /usr/bin/time -o "$work/pmem" -f %M "$peer" -loglevel error -threads 1 -i "$work/$s.m4v" -f rawvideo -y /dev/null \
    >/dev/null 2>&1 || true
  echo "$s ($(stat -c %s "$work/$s.m4v") bytes): quor-decode $(cat "$work/mem")  peer $(cat "$work/pmem")"
done
