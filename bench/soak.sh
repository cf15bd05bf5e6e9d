#!/usr/bin/env bash
# Memory soak of relayhub: one hub relays load runs of all four kinds while
# peers of all four kinds connect and close beside them, for D minutes; the
# hub's resident memory is sampled every 10 s.
#
#   bench/soak.sh [--minutes D] [--hub-env NAME=VALUE]... [--report-every S] [--out DIR]
#
# Builds relayhub and relaybench (Release) in build-soak/, starts one hub,
# then runs side by side until the time is up:
#   - load: relaybench over raw, tls, ws and wss in turn, 8 and 24 peers,
#     sizes 64 and 1024, short phases (fan-out, all-to-all, latency);
#   - churn: bench/soak_churn.py, one thread per kind, connect, handshake,
#     close (closing handshake, plain close or reset in turn).
# 24 load peers and 4 churning ones fill 28 of the 32 slots, so a churning
# peer never takes a slot a load run waits for.
# Prints the load runs, the connect-close cycles, the failures, VmRSS at
# the start, after 1 min, every S s (default 300) and at the end, the
# largest VmRSS sampled and VmHWM, and the allocator arenas beside the
# main one (from /proc/PID/smaps) at the end. --hub-env sets a variable for
# the hub only (e.g. MALLOC_ARENA_MAX=2). Writes DIR/samples.txt, runs.txt
# and the hub's last console lines (default bench/results/raw/soak, which
# git ignores). A benchmark, not a test: it fails only on a set-up failure
# (build, hub start, hub gone) or when relaybench reports loss, corruption
# or a time-out. Best run in a private network namespace:
#   unshare -n bash -c 'ip link set lo up; bench/soak.sh --minutes 25'
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
OUT="$BENCH/results/raw/soak"
MINUTES=25
EVERY=300
HUB_ENV=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES="$2"; shift ;;
    --hub-env) HUB_ENV+=("$2"); shift ;;
    --report-every) EVERY="$2"; shift ;;
    --out) OUT="$2"; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '== %s\n' "$*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
PORT=$(free_port)

# --- build ------------------------------------------------------------------
log "building relayhub and relaybench (Release, port $PORT)"
cmake -S "$ROOT" -B "$ROOT/build-soak" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF \
  -DRELAY_PORT_LOCAL="$PORT" >/dev/null
cmake --build "$ROOT/build-soak" --target relayhub relaybench -j2 >/dev/null
HUB="$ROOT/build-soak/relayhub"
RB="$ROOT/build-soak/bench/relaybench"

# --- hub --------------------------------------------------------------------
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/relaysoak.XXXXXX)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 30 \
  -subj /CN=localhost 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" > "$WORK/mintara.pem"   # relayhub reads it from its working folder

STARTED=()
stop_all() {
  for p in "${STARTED[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${STARTED[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  tail -n 200 "$WORK/hub.log" >"$OUT/hub_tail.log" 2>/dev/null || true
  rm -rf "$WORK"
}
trap stop_all EXIT

(cd "$WORK" && exec env "${HUB_ENV[@]}" "$HUB" >"$WORK/hub.log" 2>&1) &
HUB_PID=$!
STARTED+=("$HUB_PID")
for _ in $(seq 100); do
  ss -ltnH "sport = :$PORT" 2>/dev/null | grep -q LISTEN && break
  sleep 0.05
done
ss -ltnH "sport = :$PORT" 2>/dev/null | grep -q LISTEN || { log "the hub did not start; see $WORK/hub.log"; exit 1; }

status_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$HUB_PID/status" 2>/dev/null; }

# Allocator arenas beside the main one, counted as the churn test does.
arenas() {
  python3 -c "import sys; sys.path.insert(0, '$ROOT/tests/e2e'); import hardpeers as hp
n, kb = hp.hub_arenas($HUB_PID); print(f'arenas={n} arena_rss_kb={kb}')"
}

T0=$(date +%s)
END=$((T0 + MINUTES * 60))
SAMPLES="$OUT/samples.txt"
echo "# seconds vmrss_kb vmhwm_kb threads  (hub-env: ${HUB_ENV[*]:-none})" >"$SAMPLES"

# --- churn beside the load ----------------------------------------------------
python3 "$BENCH/soak_churn.py" "$PORT" $((END - T0)) >"$WORK/churn.txt" 2>"$WORK/churn.err" &
CHURN_PID=$!
STARTED+=("$CHURN_PID")

# --- sampler ------------------------------------------------------------------
(
  while [ "$(date +%s)" -lt "$END" ] && kill -0 "$HUB_PID" 2>/dev/null; do
    echo "$(($(date +%s) - T0)) $(status_kb VmRSS) $(status_kb VmHWM) $(status_kb Threads)" >>"$SAMPLES"
    sleep 10
  done
) &
SAMPLER_PID=$!
STARTED+=("$SAMPLER_PID")

# --- load -------------------------------------------------------------------
PHASE=(--duration 0.5 --latency-count 200 --max-deliveries 100000 --drain 15)
RUNS=0; BAD=0
: >"$OUT/runs.txt"
while :; do
  for n in 8 24; do
    for kind in raw tls ws wss; do
      left=$((END - $(date +%s)))
      [ "$left" -gt 20 ] || break 3
      kill -0 "$HUB_PID" 2>/dev/null || { log "the hub has ended; see $OUT/hub_tail.log"; exit 1; }
      rc=0
      timeout $((left + 30)) "$RB" --kind "$kind" --port "$PORT" -n "$n" --sizes 64,1024 \
        --hub-pid "$HUB_PID" --label soak --time-limit "$left" "${PHASE[@]}" \
        >>"$OUT/runs.txt" 2>>"$OUT/relaybench.err" || rc=$?
      RUNS=$((RUNS + 1))
      if [ "$rc" != 0 ]; then
        BAD=$((BAD + 1))
        log "relaybench $kind n=$n exit $rc ($(($(date +%s) - T0)) s)"
      fi
    done
  done
done
wait "$CHURN_PID" || true
kill -0 "$HUB_PID" 2>/dev/null || { log "the hub has ended; see $OUT/hub_tail.log"; exit 1; }
echo "$(($(date +%s) - T0)) $(status_kb VmRSS) $(status_kb VmHWM) $(status_kb Threads)" >>"$SAMPLES"
ARENAS=$(arenas)
HWM=$(status_kb VmHWM)

# --- report -------------------------------------------------------------------
echo "soak: $(($(date +%s) - T0)) s, hub-env ${HUB_ENV[*]:-none}"
echo "load runs=$RUNS failed=$BAD (relaybench over raw,tls,ws,wss; n=8,24; sizes 64,1024)"
cat "$WORK/churn.txt"
[ -s "$WORK/churn.err" ] && { log "churn standard error:"; head -20 "$WORK/churn.err" >&2; }
awk -v every="$EVERY" '
  /^#/ { next }
  { t = $1; rss = $2 + 0; if (rss > max) { max = rss; tmax = t }
    if (!started) { printf "rss start %d kB (%d s)\n", rss, t; started = 1; next }
    if (!one && t >= 60) { printf "rss 1 min %d kB (%d s)\n", rss, t; one = 1 }
    if (t >= next_at + every) { next_at += every; if (next_at == 60) next; printf "rss %g min %d kB (%d s)\n", next_at / 60, rss, t } }
  END { printf "rss end %d kB (%d s)\nrss max %d kB (%d s)\n", rss, t, max, tmax }' "$SAMPLES"
echo "vmhwm $HWM kB; $ARENAS"
[ "$BAD" = 0 ]
