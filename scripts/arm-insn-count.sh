#!/usr/bin/env bash
# Instructions executed per call of each kernel with a NEON variant, reference against NEON,
# counted under qemu-user: qemu logs every translated block (its instructions) and every block it
# runs (nochain: each run is logged), and the blocks run between the markers of
# tests/insncount/kernel_calls.cpp are summed. The counts include the few instructions of the
# loop and call around each kernel, the same for both. Timings under an emulator mean nothing;
# these counts are not a speed on real Arm processors either.
#   scripts/arm-insn-count.sh BUILD_DIR [CALLS]     (BUILD_DIR: the aarch64 cross build)
set -euo pipefail
build=${1:?usage: arm-insn-count.sh BUILD_DIR [CALLS]}
calls=${2:-16}
sysroot=$(sed -n 's/^QUOR_CROSS_SYSROOT:PATH=//p' "$build/CMakeCache.txt")
qemu=$(sed -n 's/^QUOR_QEMU_AARCH64:FILEPATH=//p' "$build/CMakeCache.txt")
cmake --build "$build" --target kernel_calls >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$qemu" -L "$sysroot" -d in_asm,exec,nochain -D "$work/log" "$build/tests/kernel_calls" "$calls" >"$work/names"
python3 - "$work/log" "$work/names" "$calls" <<'PY'
import re, sys
log, names, calls = sys.argv[1], open(sys.argv[2]).read().split(), int(sys.argv[3])
size = {}        # block start -> instructions (the latest translation)
regions = []     # instructions run inside each marked region, in order
counting, total, pending = False, 0, None
trace = re.compile(r'^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/')
with open(log, errors='replace') as f:
    for line in f:
        if line.startswith('IN:'):
            pending, n = None, 0
            continue
        if line.startswith('0x') and ':' in line:
            pc = int(line.split(':')[0], 16)
            if pending is None:
                pending = pc
                size[pc] = 0
            size[pending] += 1
            continue
        m = trace.match(line)
        if not m:
            if not line.strip():
                pending = None
            continue
        pending = None
        if line.rstrip().endswith(' quor_count_begin'):
            counting, total = True, 0
        elif line.rstrip().endswith(' quor_count_end'):
            counting = False
            regions.append(total)
        elif counting:
            total += size.get(int(m.group(1), 16), 0)
print('%-30s %12s %12s %8s' % ('kernel', 'reference', 'NEON', 'ratio'))
for i, name in enumerate(names):
    n = 1 if 'yv12' in name else calls
    ref, neon = regions[2 * i] / n, regions[2 * i + 1] / n
    print('%-30s %12.0f %12.0f %7.1fx' % (name, ref, neon, ref / neon if neon else 0))
PY
