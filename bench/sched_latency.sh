#!/usr/bin/env bash
# Latency to the last receiver with the hub's threads as batch threads
# (as the hub sets them) and as normal ones, on one running hub: its policy
# is switched with chrt between runs, the order alternating round by round,
# so both are measured side by side on the same binary and machine state.
# The hub runs on cores 0-1 and relaybench on cores 2-3.
#
#   bench/sched_latency.sh BUILD [ROUNDS]
#
# BUILD holds relayhub and bench/relaybench (bench/run.sh's build-bench);
# the hub listens on the port it was built for. Prints relaybench's lines,
# each labelled batch or other and ending in round=R. Not part of the test
# suite: it prints figures.
set -euo pipefail
B=$(cd "$1" && pwd); ROUNDS=${2:-10}
PORT=$(sed -n 's/^RELAY_PORT_LOCAL:STRING=//p' "$B/CMakeCache.txt")
W=$(mktemp -d /tmp/sched-latency.XXXXXX)
HP=
cleanup() { [ -n "$HP" ] && kill "$HP" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$W"; }
trap cleanup EXIT
(cd "$W" && exec taskset -c 0,1 "$B/relayhub" >"$W/hub.log" 2>&1) & HP=$!
for _ in $(seq 100); do ss -ltnH "sport = :$PORT" | grep -q LISTEN && break; sleep 0.05; done
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then order="batch other"; else order="other batch"; fi
  for policy in $order; do
    if [ "$policy" = batch ]; then chrt -a -b -p 0 "$HP" >/dev/null; else chrt -a -o -p 0 "$HP" >/dev/null; fi
    for kind in raw ws; do
      taskset -c 2,3 "$B/bench/relaybench" --kind "$kind" --port "$PORT" -n 8 --scenarios latency \
        --sizes 64,1024 --latency-count 2000 --hub-pid "$HP" --label "$policy" --time-limit 120 |
        sed "s/\$/ round=$r/"
    done
  done
done
