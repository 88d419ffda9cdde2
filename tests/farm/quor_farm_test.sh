#!/usr/bin/env bash
# quor-farm end to end: one- and two-pass farms of a 300-frame real sequence (looped forward and
# back) with 1, 2 and 4 jobs and several segment lengths, failures, --resume, the Slurm array
# task and a --hosts file. Usage: quor_farm_test.sh BUILD_DIR SOURCE_DIR. Exit 77: skipped.
set -uo pipefail
build=$1 source=$2
shared=${QUOR_SHARED:-$(dirname "$source")/shared}
command -v parallel >/dev/null || { echo "SKIP: GNU parallel is not installed"; exit 77; }
[ -d "$shared/content" ] && [ -x "$shared/tools/m4vdec" ] || { echo "SKIP: shared test material not found at $shared"; exit 77; }

m4vdec=$shared/tools/m4vdec ffmpeg=$shared/tools/ffmpeg
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# A cross build (QUOR_TEST_EMULATOR: the emulator's command): the programs run from wrappers
# that start them through it, beside copies of the scripts, which find quor-press beside them.
if [ -n "${QUOR_TEST_EMULATOR-}" ]; then
  mkdir "$tmp/bin" || exit 1
  for p in quor-press quor-decode yuv_compare; do
    printf '#!/usr/bin/env bash\nexec %s "%s" "$@"\n' "$QUOR_TEST_EMULATOR" "$build/$p" >"$tmp/bin/$p"
    chmod +x "$tmp/bin/$p"
  done
  cp "$build/quor-farm" "$build/quor-farm-slurm" "$tmp/bin/" || exit 1
  build=$tmp/bin
fi
farm=$build/quor-farm press=$build/quor-press decode=$build/quor-decode
cd "$tmp" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

python3 "$source/tests/farm/test_inputs.py" "$shared/content" in loop &&
  python3 "$source/tests/farm/test_inputs.py" "$shared/content" cuts cuts || exit 1
opts=(-i in.yuv -w 176 -h 144 -framerate 30)

# Picture times as a standard decoder works them out (group time codes included): every picture
# at the time of its place in the input; and one group header before every later segment.
check_times() { # stream segments
  python3 "$source/tests/farm/picture_times.py" "$1" 1 || return 1
  [ "$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().count(b"\x00\x00\x01\xb3"))' "$1")" -eq $(($2 - 1)) ]
}
psnr_y() { # decoded reference: the mean over frames of the per-frame luma PSNR
  "$build/yuv_compare" -w 176 -h 144 "$1" "$2" | sed -n 's/.*mean of frames y \([0-9.]*\).*/\1/p'
}

check_stream() { # label stream workdir
  local label=$1 s=$2 w=$3
  "$m4vdec" -strict "$s" m4vdec.yuv >m4vdec.txt 2>&1 && grep -q "^frames 300 " m4vdec.txt || fail "$label: m4vdec -strict: $(cat m4vdec.txt)"
  "$decode" --strict "$s" joined.yuv 2>/dev/null || fail "$label: quor-decode"
  : >segments.yuv
  for seg in "$w"/seg-*.m4v; do "$decode" --strict "$seg" - >>segments.yuv 2>/dev/null || fail "$label: decode $seg"; done
  cmp -s joined.yuv segments.yuv || fail "$label: the joined stream does not decode to the segments' pictures"
  check_times "$s" "$(ls "$w"/seg-*.m4v | wc -l)" || fail "$label: picture times or group headers"
  if [ -x "$ffmpeg" ]; then
    "$ffmpeg" -hide_banner -nostdin -y -i "$s" -c copy x.mkv 2>ffmpeg.txt || fail "$label: ffmpeg mux"
    grep -qi "timestamp\|monoton\|invalid\|error" ffmpeg.txt && fail "$label: ffmpeg: $(grep -i "timestamp\|monoton\|invalid\|error" ffmpeg.txt | head -3)"
  fi
}

# One pass at a constant quantizer: 1, 2 and 4 jobs, segments of 30, 45, 90 and 150 frames (30
# frames a second: segments of 45 start on half seconds, the last one of 90 is shorter).
for case in "1 90" "2 45" "4 30" "4 150"; do
  set -- $case
  "$farm" --jobs "$1" --segment "$2" --keep --workdir w -- "${opts[@]}" -cq 4 -o cq.m4v >farm.txt 2>&1 || { fail "cq $case: $(tail -3 farm.txt)"; continue; }
  [ "$(grep -c ' done, ' farm.txt)" -eq $(((300 + $2 - 1) / $2)) ] || fail "cq $case: one progress line per segment: $(cat farm.txt)"
  check_stream "cq jobs $1 segment $2" cq.m4v w
  rm -rf w
done

# Two passes to a size: within 2 % of it, and PSNR-Y no more than 0.3 dB below one two-pass
# process with the same intra frames (segments of 150: the default key interval of 300 frames
# gives the one intra frame there; segments of 60 against a key interval of 60). Both runs may
# miss the size by up to 2 % in opposite directions, which alone can be worth a few tenths of a dB.
for case in "2 150 300" "4 60 60"; do
  set -- $case
  "$press" "${opts[@]}" -max_key_interval "$3" -pass1 one.stats >/dev/null 2>&1 &&
    "$press" "${opts[@]}" -max_key_interval "$3" -frames 300 -pass2 one.stats -size 200 -o one.m4v >/dev/null 2>&1 || fail "single two-pass run"
  "$decode" one.m4v one.yuv 2>/dev/null
  ref=$(psnr_y one.yuv in.yuv)
  "$farm" --jobs "$1" --segment "$2" --keep --workdir w -- "${opts[@]}" -size 200 -o size.m4v >farm.txt 2>&1 || { fail "size $case: $(tail -3 farm.txt)"; continue; }
  [ "$(grep -cv '^[#;%]\|^$' w/joined.stats)" -eq 300 ] && [ "$(grep -c '^#' w/joined.stats)" -eq 2 ] || fail "size $case: joined statistics"
  check_stream "size jobs $1 segment $2" size.m4v w
  bytes=$(stat -c %s size.m4v)
  awk -v b="$bytes" 'BEGIN { d = (b - 204800) / 204800; exit !(d < 0.02 && d > -0.02) }' || fail "size $case: $bytes bytes for 204800"
  got=$(psnr_y joined.yuv in.yuv)
  awk -v a="$got" -v r="$ref" 'BEGIN { exit !(a > r - 0.3) }' || fail "size $case: PSNR-Y $got against $ref"
  echo "size jobs $1 segment $2: $bytes bytes, PSNR-Y $got (one process, key interval $3: $(stat -c %s one.m4v) bytes, $ref)"
  rm -rf w
done

# Scene cuts (the cuts input, cuts at 70, 135 and 230; segments of 60, a window of 1 s): the
# boundaries at 60, 120 and 240 move to the cuts, 180 has none near and stays. The intra frames
# are then the segment starts, the one-process encode's own among them; the fixed grid adds three.
intra() { "$m4vdec" -v "$1" 2>&1 | awk '$3 == "I" { printf "%s ", $2 }'; }
cut_opts=(-i cuts.yuv -w 176 -h 144 -framerate 30)
"$press" "${cut_opts[@]}" -cq 4 -o one.m4v >/dev/null 2>&1 || fail "cuts: one process"
[ "$(intra one.m4v)" = "0 70 135 230 " ] || fail "cuts: the one-process encode's intra frames are $(intra one.m4v)"
for case in "yuv cq" "y4m 2pass" "avi psnr"; do
  set -- $case
  o=(-i cuts.$1); [ $1 = yuv ] && o=("${cut_opts[@]}")
  f=()
  case $2 in cq) o+=(-cq 4) ;; 2pass) o+=(-bitrate 300000) ;; psnr) f=(--target-psnr 38 --trial 20) ;; esac
  rm -rf w
  "$farm" --jobs 4 --segment 60 --cut-window 1 --keep --workdir w "${f[@]}" -- "${o[@]}" -o cuts.m4v >farm.txt 2>&1 || { fail "cuts $case: $(tail -3 farm.txt)"; continue; }
  grep -q "^quor-farm: 3 of 4 segment boundaries moved to scene cuts" farm.txt || fail "cuts $case: $(head -3 farm.txt)"
  [ "$(intra cuts.m4v)" = "0 70 135 180 230 " ] || fail "cuts $case: intra frames $(intra cuts.m4v)"
  check_stream "cuts $case" cuts.m4v w
done
rm -rf w
"$farm" --jobs 4 --segment 60 --cut-window 1 -- "${cut_opts[@]}" -cq 4 -o cuts.m4v >/dev/null 2>&1 &&
  "$farm" --jobs 4 --segment 60 --cut-window 0 --keep --workdir w -- "${cut_opts[@]}" -cq 4 -o grid.m4v >farm.txt 2>&1 || fail "cuts: farms"
[ "$(intra grid.m4v)" = "0 60 70 120 135 180 230 240 " ] || fail "cuts: the fixed grid's intra frames are $(intra grid.m4v)"
check_stream "fixed grid" grid.m4v w
[ "$(stat -c %s cuts.m4v)" -lt "$(stat -c %s grid.m4v)" ] || fail "cuts: the scene-cut segments are not smaller than the fixed ones"
echo "cuts: $(stat -c %s cuts.m4v) bytes at scene cuts, $(stat -c %s grid.m4v) on the fixed grid, $(stat -c %s one.m4v) in one process"
rm -rf w

# A killed encoder fails the run naming its segment, leaves no output, and --resume redoes only it.
cat >killer <<EOF
#!/usr/bin/env bash
for a in "\$@"; do [ "\$a" = 60 ] && [ "\$prev" = -start ] && kill -9 \$\$; prev=\$a; done
exec "$press" "\$@"
EOF
cat >fuller <<EOF
#!/usr/bin/env bash
args=(); prev=; bad=0
for a in "\$@"; do [ "\$a" = 120 ] && [ "\$prev" = -start ] && bad=1; prev=\$a; done
for a in "\$@"; do [ \$bad = 1 ] && [ "\${args[-1]:-}" = -o ] && a=/dev/full; args+=("\$a"); done
exec "$press" "\${args[@]}"
EOF
chmod +x killer fuller
for wrapper in killer fuller; do
  seg=1; [ $wrapper = fuller ] && seg=2
  if "$farm" --press ./$wrapper --jobs 2 --segment 60 --workdir w -- "${opts[@]}" -cq 4 -o bad.m4v >farm.txt 2>&1; then
    fail "$wrapper: the run succeeded"
  else
    grep -q "segment $seg (frames $((seg * 60))-$((seg * 60 + 59))) failed" farm.txt || fail "$wrapper: no message naming segment $seg: $(cat farm.txt)"
    [ ! -e bad.m4v ] && [ ! -e bad.m4v.part ] || fail "$wrapper: output left behind"
    ls w/*.part >/dev/null 2>&1 && fail "$wrapper: partial segment files left"
  fi
  missing=$(for k in 0 1 2 3 4; do [ -s w/seg-0000$k.m4v ] || echo $k; done | tr '\n' ' ')
  "$farm" --jobs 2 --segment 60 --resume --keep --workdir w -- "${opts[@]}" -cq 4 -o bad.m4v >farm.txt 2>&1 || fail "$wrapper: --resume: $(tail -3 farm.txt)"
  redone=$(sed -n 's/^encode segment \([0-9]*\) .*/\1/p' farm.txt | sort -n | tr '\n' ' ')
  [ "$redone" = "$missing" ] && [[ " $missing" == *" $seg "* ]] || fail "$wrapper: --resume redid '$redone', missing were '$missing'"
  check_stream "$wrapper resumed" bad.m4v w
  rm -rf w bad.m4v
done

# Interrupted before any segment finished (while it still looks at the input, or with jobs
# running): no output and no work directory are left.
printf '#!/usr/bin/env bash\nsleep 3; exec "%s" "$@"\n' "$press" >slow; chmod +x slow
for delay in 0.05 1; do
  "$farm" --press ./slow --jobs 2 --segment 60 --workdir w -- "${opts[@]}" -cq 4 -o int.m4v >farm.txt 2>&1 &
  pid=$!; sleep $delay; kill -TERM $pid; wait $pid; rc=$?  # TERM: a background job of a script ignores INT
  [ $rc -eq 130 ] && [ ! -e w ] && ! ls int.m4v* >/dev/null 2>&1 ||
    fail "interrupt after $delay s: status $rc, left: $(ls -d w int.m4v* 2>/dev/null)"
  rm -rf w int.m4v*
done

# The job lists run as a Slurm job array (task ids set by hand), then quor-farm joins.
"$farm" --jobs-only --segment 90 --workdir w -- "${opts[@]}" -size 200 -o slurm.m4v >/dev/null || fail "jobs-only"
for list in pass1 pass2; do
  n=$(wc -l <w/$list.jobs)
  for ((t = 0; t < n; ++t)); do SLURM_ARRAY_TASK_ID=$t "$build/quor-farm-slurm" w/$list.jobs || fail "slurm $list task $t"; done
  [ $list = pass1 ] && { "$farm" --jobs-only --resume --segment 90 --workdir w -- "${opts[@]}" -size 200 -o slurm.m4v >/dev/null; [ -s w/joined.stats ] || fail "slurm: statistics not joined"; }
done
"$farm" --resume --keep --segment 90 --workdir w -- "${opts[@]}" -size 200 -o slurm.m4v >farm.txt 2>&1 || fail "slurm join: $(tail -3 farm.txt)"
check_stream "slurm" slurm.m4v w
rm -rf w

# A --hosts file: GNU parallel's --sshlogin file, ":" being this machine.
printf '2/:\n' >hosts
"$farm" --hosts hosts --segment 60 --keep --workdir w -- "${opts[@]}" -cq 4 -o hosts.m4v >farm.txt 2>&1 || fail "hosts: $(tail -3 farm.txt)"
cmp -s hosts.m4v cq.m4v 2>/dev/null || check_stream "hosts" hosts.m4v w

[ $failures -eq 0 ] && echo "quor-farm: all checks passed"
exit $((failures > 0))
