#!/usr/bin/env bash
# Cross-hub figures beside single-hub ones, one run on loopback:
#   single: every peer on hub A
#   cross:  the sender on hub A, the receivers on hub B, the two hubs joined
#           by one relaybridge each through one nats-server
# Kinds ws and raw, N peers, message sizes S; fan-out msg/s per receiver and
# latency to the last receiver (relaybench), then the peak RSS of the hubs,
# both bridges and nats-server.
#
#   bench/bridge.sh [--quick] [--out FILE]
#
# Builds relayhub for two ports, relaybridge and relaybench (Release) in
# build-bench-bridge-{a,b}. Not part of the test suite: it prints figures and
# fails only on a set-up failure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=""
QUICK=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --out) OUT="$2"; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$QUICK" = 1 ]; then
  PEERS=(2 8); KINDS=(ws raw); SIZES=64,1024
else
  PEERS=(2 8 32); KINDS=(ws raw); SIZES=64,1024,4000
fi
PHASE=(--duration 1 --latency-count 1000 --max-deliveries 200000 --drain 20)
P_A=18511; P_B=18512; P_NATS=18589

log() { printf '== %s\n' "$*" >&2; }
command -v nats-server >/dev/null || { echo "nats-server missing: tools/install_deps.sh" >&2; exit 1; }

log "building (Release)"
cmake -S "$ROOT" -B "$ROOT/build-bench-bridge-a" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF \
  -DRELAY_PORT_LOCAL=$P_A >/dev/null
cmake --build "$ROOT/build-bench-bridge-a" --target relayhub relaybridge relaybench -j2 >/dev/null
cmake -S "$ROOT" -B "$ROOT/build-bench-bridge-b" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF -DRELAY_BENCH=OFF \
  -DRELAY_PORT_LOCAL=$P_B >/dev/null
cmake --build "$ROOT/build-bench-bridge-b" --target relayhub -j2 >/dev/null
A="$ROOT/build-bench-bridge-a"; B="$ROOT/build-bench-bridge-b"
RB="$A/bench/relaybench"

WORK=$(mktemp -d /tmp/relaybridge-bench.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

mkdir -p "$WORK/a" "$WORK/b"
nats-server -a 127.0.0.1 -p $P_NATS >"$WORK/nats.log" 2>&1 & NATS_PID=$!; PIDS+=($NATS_PID)
(cd "$WORK/a" && exec "$A/relayhub" >"$WORK/hub-a.log" 2>&1) & HUB_A=$!; PIDS+=($HUB_A)
(cd "$WORK/b" && exec "$B/relayhub" >"$WORK/hub-b.log" 2>&1) & HUB_B=$!; PIDS+=($HUB_B)
sleep 1
"$A/relaybridge" --hub 127.0.0.1:$P_A --nats nats://127.0.0.1:$P_NATS --room bench >"$WORK/bridge-a.log" 2>&1 &
BR_A=$!; PIDS+=($BR_A)
"$A/relaybridge" --hub 127.0.0.1:$P_B --nats nats://127.0.0.1:$P_NATS --room bench >"$WORK/bridge-b.log" 2>&1 &
BR_B=$!; PIDS+=($BR_B)
for f in bridge-a bridge-b; do
  for _ in $(seq 50); do grep -q "connected  WS" "$WORK/$f.log" && break; sleep 0.1; done
  grep -q "connected  WS" "$WORK/$f.log" || { echo "$f did not join its hub" >&2; cat "$WORK/$f.log" >&2; exit 1; }
done

RAW="$WORK/raw.txt"
IFS=, read -r -a SIZE_LIST <<<"$SIZES"
bench() { "$RB" "$@" "${PHASE[@]}" >>"$RAW" 2>>"$WORK/relaybench.err" || true; sleep 2; }
for kind in "${KINDS[@]}"; do
  for n in "${PEERS[@]}"; do
    for size in "${SIZE_LIST[@]}"; do
      # The bridges stay joined to hub A during single-hub runs: the same
      # load on hub A as in the cross runs. Each run gets its own call (a
      # fault ends a relaybench run) and a pause, so what one run left in
      # flight drains before the next.
      log "$kind n=$n size=$size"
      bench --kind $kind --port $P_A -n $n --scenarios fanout,latency --sizes $size --hub-pid $HUB_A --label single
      bench --kind $kind --port $P_A --far-port $P_B -n $n --scenarios latency --sizes $size --hub-pid $HUB_B --label cross
      bench --kind $kind --port $P_A --far-port $P_B -n $n --scenarios fanout --sizes $size --hub-pid $HUB_B --label cross
    done
  done
done

hwm() { awk '/VmHWM/ {print $2}' /proc/$1/status; }
rss() { awk '/VmRSS/ {print $2}' /proc/$1/status; }
{
  echo "| kind | N | S | fan-out msg/s per receiver: single / cross | cross fan-out: delivered of sent | latency p50 µs: single / cross (ratio) | latency p99 µs: single / cross |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  python3 - "$RAW" <<'PY'
import sys, collections
rows = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    if not line.startswith("relaybench "): continue
    f = dict(kv.split("=", 1) for kv in line.split()[1:])
    rows[(f["kind"], int(f["n"]), int(f["size"]))][(f["label"], f["scenario"])] = f
def num(f, key):
    try: return float(f.get(key, "nan"))
    except ValueError: return float("nan")
def k(v): return "-" if v != v else (f"{v/1000:.1f}k" if v >= 1000 else f"{v:.0f}")
for (kind, n, size), r in sorted(rows.items()):
    sf, cf = r.get(("single", "fanout"), {}), r.get(("cross", "fanout"), {})
    sl, cl = r.get(("single", "latency"), {}), r.get(("cross", "latency"), {})
    ls, lc = num(sl, "p50_us"), num(cl, "p50_us")
    # What never arrived is relaybench's lost count: its delivered stops
    # short of the sent ones only at a stream's end, and a WebSocket
    # receiver's holes count as delivered there.
    sent, lost = num(cf, "sent") * (n - 1), num(cf, "lost")
    got = sent - (lost if lost == lost else 0)
    share = f"{got/sent*100:.0f} %" if sent == sent and sent > 0 else "-"
    if lost == lost and lost > 0:
        share += f", {lost:.0f} lost"
    print(f"| {kind} | {n} | {size} | {k(num(sf, 'msg_s'))} / {k(num(cf, 'msg_s'))} | {share} ({cf.get('status', '-')}) "
          f"| {k(ls)} / {k(lc)} ({lc/ls:.2f}×) | {k(num(sl, 'p99_us'))} / {k(num(cl, 'p99_us'))} |")
PY
  echo
  echo "Peak RSS (VmHWM) after the run: hub A $(hwm $HUB_A) kB, hub B $(hwm $HUB_B) kB," \
       "bridge A $(hwm $BR_A) kB (now $(rss $BR_A)), bridge B $(hwm $BR_B) kB (now $(rss $BR_B))," \
       "nats-server $(hwm $NATS_PID) kB (now $(rss $NATS_PID))."
  for b in bridge-a bridge-b; do
    echo "$b slow-consumer drops in all: $(grep -o '([0-9]* in all)' "$WORK/$b.log" | tail -1 | tr -d '()' || echo none)"
  done
} | tee ${OUT:+"$OUT"}
