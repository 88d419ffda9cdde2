#!/usr/bin/env bash
# Puts one-line faults into the library one at a time, in a scratch clone of this checkout, runs
# the test suite (or the tests whose names match -R) after each and prints which were caught.
#   scripts/mutate.sh [-R CTEST_REGEX] [-j JOBS] [-k] [LIST]
# LIST: lines "NAME FILE SED-EXPRESSION" (default scripts/mutations.txt); the expression must
# change exactly one line of FILE. -k keeps the scratch clone. The committed state is tested
# (HEAD); the clone finds ../shared through a link to the one beside this checkout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
regex="" jobs=4 keep=0
while getopts "R:j:k" o; do
  case $o in
    R) regex=$OPTARG ;;
    j) jobs=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
list=${1:-$root/scripts/mutations.txt}
[ -f "$list" ] || { echo "mutate: no list $list" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-mutate-XXXXXX")
[ "$keep" = 1 ] || trap 'rm -rf "$scratch"' EXIT
git clone -q --no-hardlinks "$root" "$scratch/quor"
git -C "$scratch/quor" checkout -q "$(git -C "$root" rev-parse HEAD)"
[ -d "$root/../shared" ] && ln -s "$(cd "$root/.." && pwd)/shared" "$scratch/shared"
build=$scratch/quor/build
cmake -S "$scratch/quor" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
run_tests() { (cd "$build" && ctest -j "$jobs" ${regex:+-R "$regex"} --timeout 600 </dev/null >"$scratch/ctest.log" 2>&1); }
echo "baseline: $(run_tests && echo "tests pass" || { echo "tests FAIL without any fault"; tail -20 "$scratch/ctest.log"; exit 1; })"

caught=0 missed=0 broken=0
printf '%-24s %-8s %s\n' fault result "failing tests"
while read -r name file expr; do
  case "$name" in ''|'#'*) continue ;; esac
  src=$scratch/quor/$file
  if [ ! -f "$src" ]; then
    printf '%-24s %-8s %s\n' "$name" skipped "no file $file"
    continue
  fi
  cp "$src" "$scratch/original"
  sed -i -e "$expr" "$src"
  changed=$(diff "$scratch/original" "$src" | grep -c '^<' || true)
  if [ "$changed" != 1 ]; then
    printf '%-24s %-8s %s\n' "$name" skipped "the expression changes $changed lines"
    cp "$scratch/original" "$src"
    continue
  fi
  if ! cmake --build "$build" -j "$jobs" </dev/null >"$scratch/build.log" 2>&1; then
    printf '%-24s %-8s %s\n' "$name" broken "does not build"
    broken=$((broken + 1))
  elif run_tests; then
    printf '%-24s %-8s %s\n' "$name" MISSED ""
    missed=$((missed + 1))
  else
    failing=$(grep -E '^\s+[0-9]+ - ' "$scratch/ctest.log" | sed -E 's/^\s+[0-9]+ - ([^ ]+).*/\1/' | head -4 | tr '\n' ' ')
    count=$(grep -cE '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted)' "$scratch/ctest.log" || true)
    printf '%-24s %-8s %s\n' "$name" caught "$count: $failing"
    caught=$((caught + 1))
  fi
  cp "$scratch/original" "$src"
done <"$list"
cmake --build "$build" -j "$jobs" >/dev/null
echo "caught $caught, missed $missed, not building $broken"
