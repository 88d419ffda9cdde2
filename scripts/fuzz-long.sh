#!/usr/bin/env bash
# Runs every fuzzer (or the ones named) side by side for N minutes, at the lowest priority, and
# reports per fuzzer the CPU time, the executions and the findings (crashes, timeouts, inputs over
# the memory limit) with the files that hold them. For runs by hand; CI only replays the seeds.
#   scripts/fuzz-long.sh N_MINUTES [FUZZER ...]
# Environment:
#   QUOR_FUZZ_WORKERS  worker processes per fuzzer (default 1)
#   QUOR_FUZZ_BUILD    fuzz build folder (default build-fuzz; configured and built when missing)
#   QUOR_FUZZ_OUT      where the corpora, logs and findings go (default BUILD/long)
# The corpora stay between runs; the committed seeds in fuzz/corpus/NAME are read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: fuzz-long.sh N_MINUTES [FUZZER ...]}
shift
case $minutes in '' | *[!0-9]*) echo "fuzz-long: N_MINUTES must be a whole number" >&2; exit 2;; esac
[ "$minutes" -ge 1 ] || { echo "fuzz-long: N_MINUTES must be at least 1" >&2; exit 2; }
workers=${QUOR_FUZZ_WORKERS:-1}
build=${QUOR_FUZZ_BUILD:-build-fuzz}
out=${QUOR_FUZZ_OUT:-$build/long}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUOR_FUZZ=ON -DQUOR_TESTS=OFF -DQUOR_BENCH=OFF -DQUOR_GSTREAMER=OFF >/dev/null
fi
cmake --build "$build" -j "$(( $(nproc 2>/dev/null || echo 2) > 4 ? 4 : $(nproc 2>/dev/null || echo 2) ))"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzzer; do [ -x "$f" ] && names+=("$(basename "$f")"); done
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz-long: no fuzzers in $build/fuzz" >&2; exit 1; }

# The binaries are copied, so that a rebuild during the run does not change what the workers run.
mkdir -p "$out/bin" "$out/findings"
pids=()
for name in "${names[@]}"; do
  [ -x "$build/fuzz/$name" ] || { echo "fuzz-long: no fuzzer $name" >&2; exit 1; }
  cp "$build/fuzz/$name" "$out/bin/$name"
  mkdir -p "$out/corpus/$name"
  seeds="fuzz/corpus/${name%_fuzzer}"
  (
    cd "$out"
    exec /usr/bin/time -f "%U %S" -o "$name.time" nice -n 19 "bin/$name" -fork="$workers" -ignore_crashes=1 \
      -ignore_timeouts=1 -ignore_ooms=1 -max_total_time=$((minutes * 60)) -rss_limit_mb=2048 -timeout=20 \
      -artifact_prefix="findings/$name-" "corpus/$name" "$OLDPWD/$seeds"
  ) >"$out/$name.log" 2>&1 &
  pids+=($!)
done
echo "fuzz-long: ${#names[@]} fuzzers x $workers worker(s) for $minutes minutes; logs in $out"
status=0
for pid in "${pids[@]}"; do wait "$pid" || true; done

printf '%-20s %10s %14s %8s %8s %6s  %s\n' fuzzer "CPU (min)" executions crashes timeouts ooms files
for name in "${names[@]}"; do
  # The fork mode's last progress line: "#EXECUTIONS: cov: ... oom/timeout/crash: O/T/C ...".
  line=$(grep -E '^#[0-9]+: cov:' "$out/$name.log" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$line")
  counts=$(sed -E 's|.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*|\1 \2 \3|' <<<"$line")
  read -r ooms timeouts crashes <<<"${counts:-0 0 0}"
  # (a stopped run has a line about its signal first)
  cpu=$(tail -1 "$out/$name.time" 2>/dev/null | awk '{printf "%.1f", ($1 + $2) / 60}' || echo "?")
  files=$(find "$out/findings" -name "$name-*" -newer "$out/bin/$name" 2>/dev/null | wc -l)
  printf '%-20s %10s %14s %8s %8s %6s  %s\n' "$name" "$cpu" "${execs:-?}" "${crashes:-?}" "${timeouts:-?}" \
    "${ooms:-?}" "$files"
  [ "${crashes:-0}${timeouts:-0}${ooms:-0}" = 000 ] && [ "$files" -eq 0 ] || status=1
done
[ $status -eq 0 ] && echo "fuzz-long: no findings" || echo "fuzz-long: findings in $out/findings"
exit $status
