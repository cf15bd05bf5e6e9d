#!/usr/bin/env bash
# Latency to the last receiver of two builds side by side: both hubs run at
# once on cores 0-1, relaybench on cores 2-3 (when the machine has four),
# and each round measures both, the order alternating round by round.
#
#   bench/latency_ab.sh BUILD BASE_BUILD [ROUNDS]
#
# BUILD and BASE_BUILD hold relayhub (each built for its own port); BUILD
# also bench/relaybench. Cells: N = 8, raw and WS, 64 B and 1 KiB, 2000
# messages one at a time. Prints relaybench's lines (labelled relayhub or
# base, ending in round=R), then per cell the median and range of the
# per-round p50 ratio relayhub ÷ base and the p99 medians. Run it in its own
# network namespace. Not part of the test suite: it prints figures.
set -euo pipefail
B=$(cd "$1" && pwd); BASE=$(cd "$2" && pwd); ROUNDS=${3:-10}
port_of() { sed -n 's/^RELAY_PORT_LOCAL:STRING=//p' "$1/CMakeCache.txt"; }
W=$(mktemp -d /tmp/latency-ab.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$W"; }
trap cleanup EXIT
HUBCPU=(); BENCHCPU=()
if [ "$(nproc)" -ge 4 ]; then HUBCPU=(taskset -c 0-1); BENCHCPU=(taskset -c 2-3); fi
"${HUBCPU[@]}" "$B/relayhub" >"$W/a.log" 2>&1 </dev/null & PIDS+=("$!")
"${HUBCPU[@]}" "$BASE/relayhub" >"$W/b.log" 2>&1 </dev/null & PIDS+=("$!")
declare -A PORT=([relayhub]=$(port_of "$B") [base]=$(port_of "$BASE"))
sleep 1
for r in $(seq "$ROUNDS"); do
  order=(relayhub base); [ $((r % 2)) = 0 ] && order=(base relayhub)
  for kind in raw ws; do
    for w in "${order[@]}"; do
      "${BENCHCPU[@]}" "$B/bench/relaybench" --kind $kind --port "${PORT[$w]}" -n 8 --scenarios latency \
        --sizes 64,1024 --latency-count 2000 --label "$w" 2>>"$W/relaybench.err" \
        | sed "s/\$/ round=$r/" | tee -a "$W/lines.txt" || true
    done
  done
done
python3 "$(dirname "${BASH_SOURCE[0]}")/side_by_side.py" latency "$W/lines.txt"
