#!/usr/bin/env bash
# quor-farm across ssh hosts of its own, without a shared directory: the test starts sshd on
# loopback addresses (127.0.0.2, .3, .4), each host working in a directory of its own standing for
# its disk, runs --hosts --transfer farms of raw, y4m and AVI input, one and two passes, and checks
# that the joined stream is the one of the same farm run on this machine; then a host goes down
# mid-run and --resume finishes on the others. Usage: quor_farm_ssh_test.sh BUILD_DIR SOURCE_DIR.
# Exit 77: skipped.
set -uo pipefail
build=$1 source=$2
shared=${QUOR_SHARED:-$(dirname "$source")/shared}
sshd=/usr/sbin/sshd
for tool in parallel ssh ssh-keygen rsync; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed (packages parallel, openssh-client, rsync)"; exit 77; }
done
[ -x "$sshd" ] || { echo "SKIP: $sshd is not installed (package openssh-server)"; exit 77; }
[ -d "$shared/content" ] && [ -x "$shared/tools/m4vdec" ] || { echo "SKIP: shared test material not found at $shared"; exit 77; }
[ -z "${QUOR_TEST_EMULATOR-}" ] || { echo "SKIP: not under an emulator"; exit 77; }
m4vdec=$shared/tools/m4vdec farm=$build/quor-farm press=$build/quor-press

tmp=$(mktemp -d) || exit 1
chmod 755 "$tmp"
hosts_up=0
stop_host() { # k: the listener, then the sessions it started (the master connections)
  local p
  ssh -F "$tmp/config" -O exit "host$1" >/dev/null 2>&1
  p=$(cat "$tmp/ssh/sshd$1.pid" 2>/dev/null) && kill "$p" 2>/dev/null
  return 0
}
finish() {
  local k
  for ((k = 1; k <= hosts_up; ++k)); do stop_host $k; done
  wait
  rm -rf "$tmp"
}
trap finish EXIT
cd "$tmp" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The hosts: one throw-away host key and client key, sshd on 127.0.0.K+1 and a free port; every
# session runs in hostK/ (HOME set there, so nothing of the real home is read). Each ssh client
# keeps a master connection per host, so that the many short sessions of a farm are cheap.
mkdir ssh || exit 1
ssh-keygen -q -t ed25519 -N '' -f ssh/host_key && ssh-keygen -q -t ed25519 -N '' -f ssh/id || exit 1
cp ssh/id.pub ssh/authorized_keys
cat >ssh/session <<'S'
#!/bin/sh
[ -n "$SSH_ORIGINAL_COMMAND" ] || exit 1
cd "$HOME" || exit 1
exec "${SHELL:-/bin/sh}" -c "$SSH_ORIGINAL_COMMAND"
S
chmod +x ssh/session
cat >config <<C
Host *
  User $(id -un)
  IdentityFile $tmp/ssh/id
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  ConnectTimeout 5
  ServerAliveInterval 2
  ServerAliveCountMax 3
  LogLevel ERROR
  ControlMaster auto
  ControlPath $tmp/ssh/cm-%h
  ControlPersist 120
C
# sshd run by root needs its privilege separation directory (made by the system's service)
[ "$(id -u)" != 0 ] || [ -d /run/sshd ] || mkdir -m 0755 /run/sshd || exit 1
for k in 1 2 3; do
  mkdir "host$k" || exit 1
  up=0
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    cat >"ssh/sshd$k.conf" <<C
ListenAddress 127.0.0.$((k + 1)):$port
HostKey $tmp/ssh/host_key
PidFile $tmp/ssh/sshd$k.pid
AuthorizedKeysFile $tmp/ssh/authorized_keys
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin yes
SetEnv HOME=$tmp/host$k
ForceCommand $tmp/ssh/session
LogLevel ERROR
C
    "$sshd" -D -e -f "ssh/sshd$k.conf" 2>>"ssh/sshd$k.log" &
    listener=$!
    hosts_up=$k
    printf 'Host host%d\n  HostName 127.0.0.%d\n  Port %d\n' $k $((k + 1)) $port >"ssh/host$k.entry"
    cat config ssh/host*.entry >config.try
    for ((i = 0; i < 50; ++i)); do  # at most 5 s
      kill -0 $listener 2>/dev/null || break
      timeout 10 ssh -F config.try "host$k" true 2>/dev/null && { up=1; break; }
      sleep 0.1
    done
    [ $up = 1 ] && break
    kill $listener 2>/dev/null; wait $listener 2>/dev/null
  done
  [ $up = 1 ] || { echo "FAIL: host$k: sshd did not start: $(tail -2 "ssh/sshd$k.log")"; exit 1; }
done
cat config ssh/host*.entry >config.all && mv config.all config
hostline() { printf '%s/ssh -F %s host%s\n' "$1" "$tmp/config" "$2"; }
{ hostline 2 1; hostline 2 2; hostline 2 3; } >hosts3
{ hostline 1 1; hostline 1 2; } >hosts2
hostline 1 1 >hosts1
[ "$(ssh -F config host2 pwd)" = "$tmp/host2" ] || fail "host2 works in $(ssh -F config host2 pwd)"

# Inputs: 300 frames of a real sequence (forward, back, forward) as raw, y4m and an I420 AVI, and
# 300 frames of four sequences one after the other (scene cuts at 70, 135 and 230).
python3 "$source/tests/farm/test_inputs.py" "$shared/content" in loop &&
  python3 "$source/tests/farm/test_inputs.py" "$shared/content" cuts cuts || exit 1

check_stream() { # label stream: every frame, read strictly, at the time of its place in the input
  "$m4vdec" -strict "$2" m4vdec.yuv >m4vdec.txt 2>&1 && grep -q "^frames 300 " m4vdec.txt || fail "$1: m4vdec -strict: $(cat m4vdec.txt)"
  python3 "$source/tests/farm/picture_times.py" "$2" 1 >times.txt 2>&1 || fail "$1: picture times: $(cat times.txt)"
}
no_leftovers() { # label: nothing of the farm is left on the hosts
  local left
  left=$(ls -A host1 host2 host3 | grep -v ':$\|^$\|^ran$\|^dies$')
  [ -z "$left" ] || fail "$1: left on the hosts: $left"
}

# Farms on 3 and 2 hosts against the same farm on this machine: the same stream, byte for byte.
# The inputs reach the hosts only by the transfer: the job lines name them relative to the host's
# directory, where nothing else puts them.
# Quality targets: every segment's reported figure reaches the target (or its quantizer is 2).
# Segments of 45 and 75 frames start off whole seconds; the cuts input moves boundaries to its
# scene cuts (the local run finds the same ones).
for case in "yuv cq 60 hosts3" "yuv 2pass 90 hosts2" "y4m cq 45 hosts3" "y4m 2pass 60 hosts3" "avi cq 75 hosts2" \
  "y4m psnr 60 hosts3" "yuv ssim 90 hosts2" "cuts.y4m 2pass 60 hosts3" "cuts.avi psnr 60 hosts2"; do
  set -- $case
  input=in.$1; [[ $1 == *.* ]] && input=$1
  opts=(-i $input) fopts=(--segment "$3"); [ $1 = yuv ] && opts+=(-w 176 -h 144 -framerate 30)
  case $2 in
    cq) opts+=(-cq 4) ;; 2pass) opts+=(-bitrate 300000) ;;
    psnr) fopts+=(--target-psnr 38.5 --trial 20) ;; ssim) fopts+=(--target-ssim 0.97 --trial 20) ;;
  esac
  rm -rf w local.m4v remote.m4v
  "$farm" "${fopts[@]}" -- "${opts[@]}" -o local.m4v >local.txt 2>&1 || { fail "$case: local farm: $(tail -3 local.txt)"; continue; }
  if ! timeout 60 "$farm" --hosts "$4" --transfer --keep --workdir w "${fopts[@]}" -- "${opts[@]}" -o remote.m4v >remote.txt 2>&1; then
    fail "$case: $(tail -5 remote.txt)"; continue
  fi
  cmp -s local.m4v remote.m4v || fail "$case: the stream differs from the local farm's"
  if [ $2 = psnr ] || [ $2 = ssim ]; then
    t=38.5; [ $2 = ssim ] && t=0.97
    grep '^segment .*: quantizer' remote.txt >report.txt
    [ "$(wc -l <report.txt)" -eq "$(ls w/seg-*.m4v | wc -l)" ] || fail "$case: per-segment report: $(cat remote.txt)"
    awk -v t=$t '{ q = $6 + 0; f = $8 + 0; if (f < t && q != 2) bad = 1; if (q < 2 || q > 31) bad = 1 } END { exit bad }' report.txt ||
      fail "$case: a segment misses the target: $(cat report.txt)"
        cmp -s <(grep '^segment .*: quantizer' local.txt) report.txt || fail "$case: the report differs from the local farm's"
    echo "$case: $(awk '{ printf "%s%s %s %s", (NR > 1 ? "; " : "quantizer, figure: "), $6, $7, $8 }' report.txt)"
  fi
  check_stream "$case" remote.m4v
  list=w/encode.joblog; [ $2 = 2pass ] && list=w/pass2.joblog
  used=$(awk 'NR > 1 { print $NF }' FS='\t' "$list" | wc -l)
  hosts_used=$(awk -F'\t' 'NR > 1 { print $2 }' "$list" | sort -u | wc -l)
  [ "$hosts_used" -eq "$(wc -l <"$4")" ] || fail "$case: the jobs ran on $hosts_used hosts"
  [[ $1 != cuts* ]] || grep -q "^quor-farm: 3 of 4 segment boundaries moved" remote.txt || fail "$case: scene cuts: $(head -3 remote.txt)"
  grep -q -- "-i src-$input " w/*.jobs || fail "$case: the job lines do not name the sent input"
  no_leftovers "$case"
  echo "$case: $used segments on $hosts_used hosts, $(stat -c %s remote.m4v) bytes, as the local farm"
done

# host2 goes down at its second segment (listener and sessions end, the encoder is not heard of
# again): the run fails naming only segments that went there or did not start, writes no output,
# and --resume on the hosts left finishes the stream of the local farm.
cat >downer <<EOF
#!/usr/bin/env bash
if [ -e "\$HOME/dies" ]; then
  if [ -e "\$HOME/ran" ]; then
    kill \$(cat "$tmp/ssh/sshd2.pid")
    p=\$\$  # the per-connection sshd processes above this one
    while p=\$(awk '{ print \$4 }' /proc/\$p/stat 2>/dev/null) && [ "\$p" -gt 1 ]; do
      case "\$(cat /proc/\$p/comm)" in sshd) kill -9 \$p ;; esac
    done
    exit 255
  fi
  touch "\$HOME/ran"
fi
exec "$press" "\$@"
EOF
chmod +x downer
touch host2/dies
opts=(-i in.y4m -cq 4)
rm -rf w
"$farm" --segment 30 -- "${opts[@]}" -o local.m4v >local.txt 2>&1 || fail "down: local farm: $(tail -3 local.txt)"
done_here=0
if timeout 60 "$farm" --press "$tmp/downer" --hosts hosts2 --transfer --workdir w --segment 30 -- "${opts[@]}" -o down.m4v >down.txt 2>&1; then
  fail "down: the run succeeded"
else
  [ ! -e down.m4v ] && [ ! -e down.m4v.part ] || fail "down: output left behind"
  done_here=$(ls w/seg-*.m4v 2>/dev/null | wc -l)
  [ "$done_here" -ge 2 ] && [ "$done_here" -lt 10 ] || fail "down: $done_here segments finished: $(tail -5 down.txt)"
  grep -q "failed or did not run" down.txt || fail "down: no message naming the segments: $(tail -5 down.txt)"
fi
if timeout 60 "$farm" --press "$tmp/downer" --hosts hosts1 --transfer --resume --workdir w --segment 30 -- "${opts[@]}" -o down.m4v >resume.txt 2>&1; then
  redone=$(grep -c '^encode segment' resume.txt)
  [ "$redone" -eq $((10 - done_here)) ] || fail "down: --resume redid $redone segments, $done_here were done"
  cmp -s local.m4v down.m4v || fail "down: the resumed stream differs from the local farm's"
  check_stream "down" down.m4v
  echo "down: $done_here segments survived host2, --resume did $redone on host1"
else
  fail "down: --resume: $(tail -5 resume.txt)"
fi

# host2 up again and down again at its second segment, now with --retries: its segment runs again
# on host1 and the run succeeds with the local farm's stream.
rm -f host2/ran
"$sshd" -D -e -f ssh/sshd2.conf 2>>ssh/sshd2.log &
for ((i = 0; i < 50; ++i)); do timeout 10 ssh -F config host2 true 2>/dev/null && break; sleep 0.1; done
rm -rf w
if timeout 60 "$farm" --press "$tmp/downer" --hosts hosts2 --transfer --retries 2 --workdir w --segment 30 -- "${opts[@]}" -o retried.m4v >retried.txt 2>&1; then
  cmp -s local.m4v retried.m4v || fail "retries: the stream differs from the local farm's"
  [ -e host2/ran ] && ! ssh -F config host2 true 2>/dev/null || fail "retries: host2 did not go down"
  echo "retries: host2 went down, the run finished on host1"
else
  fail "retries: $(tail -5 retried.txt)"
fi

[ $failures -eq 0 ] && echo "quor-farm over ssh: all checks passed"
exit $((failures > 0))
