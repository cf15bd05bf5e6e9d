#!/usr/bin/env bash
# Thread wake-ups per message across hubs: hubs A and B, a relaybridge each,
# one nats-server, and one cross-hub latency run of L messages (the sender
# on hub A, one receiver on hub B, one message in flight at a time). Prints,
# for every thread of those processes that woke more than 20 times, its
# voluntary context switches over the run divided by L, with the kernel
# function it sleeps in afterwards (poll: a socket waiter, futex: a thread
# woken by another thread).
#
#   bench/bridge_wakes.sh BUILD_A BUILD_B [L] [ws|raw]
#
# BUILD_A holds relayhub, relaybridge and bench/relaybench, BUILD_B a
# relayhub: bench/bridge.sh's build-bench-bridge-{a,b}, built for its fixed
# ports. Run it in a network namespace of its own (unshare -n, then
# ip link set lo up) so the ports meet no other hub's. Not part of the test
# suite: it prints figures.
set -euo pipefail
A=$(cd "$1" && pwd); B=$(cd "$2" && pwd); L=${3:-2000}; KIND=${4:-ws}
P_A=18511; P_B=18512; P_NATS=18589
W=$(mktemp -d /tmp/relaybridge-wakes.XXXXXX)
mkdir -p "$W/a" "$W/b"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
nats-server -a 127.0.0.1 -p $P_NATS >"$W/nats.log" 2>&1 & NATS=$!; PIDS+=($NATS)
(cd "$W/a" && exec "$A/relayhub" >"$W/hub-a.log" 2>&1) & HA=$!; PIDS+=($HA)
(cd "$W/b" && exec "$B/relayhub" >"$W/hub-b.log" 2>&1) & HB=$!; PIDS+=($HB)
sleep 1
"$A/relaybridge" --hub 127.0.0.1:$P_A --nats nats://127.0.0.1:$P_NATS --room bench >"$W/bridge-a.log" 2>&1 &
BA=$!; PIDS+=($BA)
"$A/relaybridge" --hub 127.0.0.1:$P_B --nats nats://127.0.0.1:$P_NATS --room bench >"$W/bridge-b.log" 2>&1 &
BB=$!; PIDS+=($BB)
for f in bridge-a bridge-b; do
  for _ in $(seq 50); do grep -q "connected  WS" "$W/$f.log" && break; sleep 0.1; done
  grep -q "connected  WS" "$W/$f.log" || { echo "$f did not join its hub" >&2; exit 1; }
done
declare -A NAME=([$NATS]=nats-server [$HA]=hub-A [$HB]=hub-B [$BA]=bridge-A [$BB]=bridge-B)
snap() {
  for p in $NATS $HA $HB $BA $BB; do
    for t in /proc/$p/task/*; do
      echo "$p/${t##*/} $(awk '/^voluntary_ctxt/ {print $2}' "$t/status") $(cat "$t/wchan" 2>/dev/null || echo -)"
    done
  done | sort
}
snap >"$W/before"
"$A/bench/relaybench" --kind "$KIND" --port $P_A --far-port $P_B -n 2 --scenarios latency --sizes 64 \
  --latency-count "$L" --duration 1 --drain 20 --label cross
snap >"$W/after"
join "$W/before" "$W/after" | while read -r k b _ a wchan; do
  d=$((a - b))
  [ "$d" -gt 20 ] && printf '%-11s thread %-7s wakes per message %s (sleeps in %s)\n' \
    "${NAME[${k%/*}]}" "${k#*/}" "$(awk -v d="$d" -v l="$L" 'BEGIN { printf "%.2f", d / l }')" "$wchan"
done
