#!/usr/bin/env bash
# System calls and context switches per delivered message: relayhub against
# ncat --broker (and, given a second build, against that build), one cell
# at a time, counted by `perf stat` on the hub's process while relaybench
# runs a sustained raw phase (each sender up to 100,000 messages). Each hub
# is started fresh for each phase; the order rotates from cell to cell.
#
#   bench/syscalls.sh BUILD [--base BUILD2] [--reps R] [--hub-cpus LIST]
#                     [--bench-cpus LIST] CELL...
#
# CELL is scenario:N:size, for example all:32:64 or fanout:8:1024. Hubs run
# on --hub-cpus and relaybench on --bench-cpus (taskset lists; both default
# to 0-1, as on a two-core machine). Prints relaybench's line with the
# counts per 1000 delivered messages appended, then per cell the medians.
# Needs perf with the syscall tracepoints (root, or perf_event_paranoid
# below 1). Counting slows every system call a little, so read msg/s from
# sustained.sh; what this shows is where the calls go. Run it in its own
# network namespace (`unshare -n bash -c 'ip link set lo up; bench/syscalls.sh …'`).
set -euo pipefail
B=$(cd "$1" && pwd); shift
BASE=""; REPS=3; HUBCPUS=0-1; BENCHCPUS=0-1; CELLS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --base) BASE=$(cd "$2" && pwd); shift ;;
    --reps) REPS="$2"; shift ;;
    --hub-cpus) HUBCPUS="$2"; shift ;;
    --bench-cpus) BENCHCPUS="$2"; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) CELLS+=("$1") ;;
  esac
  shift
done
[ ${#CELLS[@]} -gt 0 ] || { echo "no cell given (scenario:N:size)" >&2; exit 2; }
port_of() { sed -n 's/^RELAY_PORT_LOCAL:STRING=//p' "$1/CMakeCache.txt"; }
RB="$B/bench/relaybench"
W=$(mktemp -d /tmp/syscalls.XXXXXX)
HUB=""; PERF=""
cleanup() {
  for p in $PERF $HUB; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT

EVENTS=context-switches
for s in recvfrom recvmsg read sendmsg sendto write futex ioctl setsockopt pselect6 epoll_wait; do
  EVENTS+=",syscalls:sys_enter_$s"
done

WHO=(relayhub)
[ -n "$BASE" ] && WHO+=(base)
WHO+=(ncat)
NPORT=19952

# One phase of cell $2 against hub $1: prints relaybench's line with the
# counts appended (key=value, per 1000 delivered messages).
phase() {
  local who=$1 sc n s port
  IFS=: read -r sc n s <<<"$2"
  case $who in
    relayhub) port=$(port_of "$B"); taskset -c "$HUBCPUS" "$B/relayhub" >"$W/hub.log" 2>&1 </dev/null & ;;
    base) port=$(port_of "$BASE"); taskset -c "$HUBCPUS" "$BASE/relayhub" >"$W/hub.log" 2>&1 </dev/null & ;;
    ncat) port=$NPORT; taskset -c "$HUBCPUS" ncat --listen --broker 127.0.0.1 $NPORT >/dev/null 2>&1 </dev/null & ;;
  esac
  HUB=$!
  sleep 1
  perf stat -x, -e "$EVENTS" -p "$HUB" -o "$W/perf.csv" 2>/dev/null &
  PERF=$!
  sleep 0.3
  taskset -c "$BENCHCPUS" "$RB" --kind raw --port "$port" -n "$n" --scenarios "$sc" --sizes "$s" \
    --duration 30 --max-messages 100000 --max-deliveries 20000000 --budget-mb 100000 \
    --time-limit 190 --hub-pid "$HUB" --label "$who" 2>>"$W/relaybench.err" >"$W/line.txt" || true
  kill -INT "$PERF"; wait "$PERF" || true; PERF=""
  kill "$HUB"; wait "$HUB" 2>/dev/null || true; HUB=""
  python3 - "$W/line.txt" "$W/perf.csv" <<'EOF'
import re, sys
line = open(sys.argv[1]).read().strip()
m = re.search(r"delivered=(\d+)", line)
if not line or not m or int(m.group(1)) == 0:
    sys.exit(0)
d = int(m.group(1))
counts = {}
for row in open(sys.argv[2]):
    f = row.strip().split(",")
    if len(f) < 3 or not f[0].isdigit():
        continue
    name = f[2].replace("syscalls:sys_enter_", "")
    key = {"recvfrom": "recv", "recvmsg": "recv", "read": "recv", "sendmsg": "send", "sendto": "send",
           "write": "send", "context-switches": "cs", "pselect6": "wait", "epoll_wait": "wait"}.get(name, name)
    counts[key] = counts.get(key, 0) + int(f[0])
print(line + "".join(f" {k}_k={1000 * v / d:.3f}" for k, v in sorted(counts.items())))
EOF
}

i=0
for r in $(seq "$REPS"); do
  for cell in "${CELLS[@]}"; do
    k=${#WHO[@]}
    for j in $(seq 0 $((k - 1))); do
      phase "${WHO[$(( (i + j) % k ))]}" "$cell" | sed "s/\$/ rep=$r/" | tee -a "$W/lines.txt"
    done
    i=$((i + 1))
  done
done

python3 "$(dirname "${BASH_SOURCE[0]}")/side_by_side.py" counts "$W/lines.txt"
