#!/usr/bin/env bash
# Sustained raw relaying: relayhub against ncat --broker (and, given a second
# build, against that build), one right after the other in an order that
# rotates from cell to cell, so all of them are measured side by side. Each
# sender sends up to 100,000 messages (at most 20 million deliveries per
# phase), against run.sh's 0.5 s phases. Hubs run on cores 0-1, relaybench
# on cores 2-3 (when the machine has four).
#
#   bench/sustained.sh BUILD [--base BUILD2] [--reps R] [--kind raw|ws]
#
# BUILD (and BUILD2) hold relayhub and bench/relaybench, each built for its
# own port (run.sh's build-bench is one). Cells: fan-out and all-to-all,
# N 8 and 32, 64 B and 1 KiB. ncat is the anchor for raw only. Prints
# relaybench's lines, then per cell the medians of msg/s and of hub CPU per
# delivered message, and relayhub's ratio to each other hub per repetition
# (median and range). Run it in its own network namespace
# (`unshare -n bash -c 'ip link set lo up; bench/sustained.sh …'`). Not part
# of the test suite: it prints figures.
set -euo pipefail
B=$(cd "$1" && pwd); shift
BASE=""; REPS=3; KIND=raw
while [ $# -gt 0 ]; do
  case "$1" in
    --base) BASE=$(cd "$2" && pwd); shift ;;
    --reps) REPS="$2"; shift ;;
    --kind) KIND="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
port_of() { sed -n 's/^RELAY_PORT_LOCAL:STRING=//p' "$1/CMakeCache.txt"; }
RB="$B/bench/relaybench"
W=$(mktemp -d /tmp/sustained.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$W"; }
trap cleanup EXIT
HUBCPU=(); BENCHCPU=()
if [ "$(nproc)" -ge 4 ]; then HUBCPU=(taskset -c 0-1); BENCHCPU=(taskset -c 2-3); fi

declare -A PORT PID
start() { # label port command...
  local label=$1 port=$2; shift 2
  "${HUBCPU[@]}" "$@" >"$W/$label.log" 2>&1 </dev/null &
  PID[$label]=$!; PORT[$label]=$port; PIDS+=("$!")
}
start relayhub "$(port_of "$B")" "$B/relayhub"
WHO=(relayhub)
if [ -n "$BASE" ]; then start base "$(port_of "$BASE")" "$BASE/relayhub"; WHO+=(base); fi
if [ "$KIND" = raw ]; then
  NPORT=19951
  start ncat $NPORT ncat --listen --broker 127.0.0.1 $NPORT
  WHO+=(ncat)
fi
sleep 1

i=0
for r in $(seq "$REPS"); do
  for sc in fanout all; do for n in 8 32; do for s in 64 1024; do
    k=${#WHO[@]}
    for j in $(seq 0 $((k - 1))); do
      w=${WHO[$(( (i + j) % k ))]}
      "${BENCHCPU[@]}" "$RB" --kind "$KIND" --port "${PORT[$w]}" -n $n --scenarios $sc --sizes $s \
        --duration 30 --max-messages 100000 --max-deliveries 20000000 --budget-mb 100000 \
        --time-limit 190 --hub-pid "${PID[$w]}" --label "$w" 2>>"$W/relaybench.err" \
        | sed "s/\$/ rep=$r/" | tee -a "$W/lines.txt" || true
    done
    i=$((i + 1))
  done; done; done
done

python3 "$(dirname "${BASH_SOURCE[0]}")/side_by_side.py" throughput "$W/lines.txt"
