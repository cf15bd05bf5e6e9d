#!/usr/bin/env bash
# Benchmarks of relayhub against what a user would run instead, on loopback:
#   raw and TLS  against  ncat --broker (--ssl)
#   WS and WSS   against  a broadcast hub on Node's ws package (anchors/ws_hub.js)
# plus the loopback reference of one TCP stream.
#
#   bench/run.sh [--quick] [--reps R] [--out DIR]
#
# Installs what it needs (Debian packages, npm ci in bench/), builds relayhub
# (Release) three times: with the built-in packet_length_r, with
# packet_length_r 16384 (the same small messages, to show what the larger
# buffer buys) and with 32768 for 16 KiB messages, starts every hub once,
# then runs relaybench on each cell for ours (both builds) and for the
# anchor one right after the other, rotating the order every repetition. Writes DIR/results.md and
# DIR/chart.svg (default bench/results) and keeps the raw lines in DIR/raw/.
# Not part of the test suite: it prints figures and fails only on a set-up
# failure; runs that lost or corrupted messages are listed in the report.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH="$ROOT/bench"
OUT="$BENCH/results"
QUICK=0
REPS=3
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --reps) REPS="$2"; shift ;;
    --out) OUT="$2"; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$QUICK" = 1 ]; then
  PEERS=(8); KINDS=(raw tls ws wss); REPS=1
  SMALL=1024; BIG=""
  PHASE=(--duration 0.5 --latency-count 500 --max-deliveries 100000 --drain 15)
else
  PEERS=(2 8 32); KINDS=(raw tls ws wss)
  SMALL=64,1024; BIG=16384
  PHASE=(--duration 0.5 --latency-count 1000 --max-deliveries 300000 --drain 15)
fi
BIG_PACKET=32768   # packet_length_r of the build that carries 16 KiB messages
WIDE_PACKET=16384  # packet_length_r of the second build measured on the small messages

log() { printf '== %s\n' "$*" >&2; }

# --- what it needs ----------------------------------------------------------
missing=()
command -v ncat >/dev/null || missing+=(ncat)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v openssl >/dev/null || missing+=(openssl)
command -v python3 >/dev/null || missing+=(python3)
[ -e /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ ! -f "$BENCH/node_modules/ws/package.json" ]; then
  log "npm ci in bench/"
  (cd "$BENCH" && npm ci --no-audit --no-fund --loglevel=error)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
P_OURS=$(free_port); P_BIG=$(free_port); P_WIDE=$(free_port)
while [ "$P_BIG" = "$P_OURS" ]; do P_BIG=$(free_port); done
while [ "$P_WIDE" = "$P_OURS" ] || [ "$P_WIDE" = "$P_BIG" ]; do P_WIDE=$(free_port); done

# --- builds -----------------------------------------------------------------
log "building relayhub and relaybench (Release, port $P_OURS)"
cmake -S "$ROOT" -B "$ROOT/build-bench" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF \
  -DRELAY_PORT_LOCAL="$P_OURS" >/dev/null
cmake --build "$ROOT/build-bench" --target relayhub relaybench -j2 >/dev/null
HUB="$ROOT/build-bench/relayhub"
RB="$ROOT/build-bench/bench/relaybench"
log "building relayhub with packet_length_r $WIDE_PACKET (port $P_WIDE)"
cmake -S "$ROOT" -B "$ROOT/build-bench-wide" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF -DRELAY_BENCH=OFF \
  -DRELAY_PORT_LOCAL="$P_WIDE" -DRELAY_PACKET_LENGTH_R="$WIDE_PACKET" >/dev/null
cmake --build "$ROOT/build-bench-wide" --target relayhub -j2 >/dev/null
HUB_WIDE="$ROOT/build-bench-wide/relayhub"
if [ -n "$BIG" ]; then
  log "building relayhub with packet_length_r $BIG_PACKET (port $P_BIG)"
  cmake -S "$ROOT" -B "$ROOT/build-bench-big" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF -DRELAY_BENCH=OFF \
    -DRELAY_PORT_LOCAL="$P_BIG" -DRELAY_PACKET_LENGTH_R="$BIG_PACKET" >/dev/null
  cmake --build "$ROOT/build-bench-big" --target relayhub -j2 >/dev/null
  HUB_BIG="$ROOT/build-bench-big/relayhub"
fi

# --- hubs -------------------------------------------------------------------
mkdir -p "$OUT/raw"
WORK=$(mktemp -d /tmp/relaybench.XXXXXX)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 30 \
  -subj /CN=localhost 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" > "$WORK/mintara.pem"   # relayhub reads it from its working folder

declare -A PID PORT CMD
PIDS_STARTED=()
stop_all() {
  for p in "${PIDS_STARTED[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${PIDS_STARTED[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  cp "$WORK"/*.log "$OUT/raw/" 2>/dev/null || true
  rm -rf "$WORK"
}
trap stop_all EXIT

listening() { ss -ltnH "sport = :$1" 2>/dev/null | grep -q LISTEN; }

start_hub() { # name port command...
  local name=$1 port=$2; shift 2
  CMD[$name]="$*"; PORT[$name]=$port
  (cd "$WORK" && exec "$@" >>"$WORK/$name.log" 2>&1) &
  PID[$name]=$!
  PIDS_STARTED+=("${PID[$name]}")
  for _ in $(seq 100); do listening "$port" && return 0; sleep 0.05; done
  log "$name did not start listening on $port; see $WORK/$name.log"; exit 1
}
ensure_hub() { # restarts a hub that died, and says so
  local name=$1
  if ! kill -0 "${PID[$name]}" 2>/dev/null; then
    log "$name had ended; starting it again"
    echo "restarted $name" >>"$OUT/raw/events.txt"
    # shellcheck disable=SC2086
    start_hub "$name" "${PORT[$name]}" ${CMD[$name]}
  fi
}

P_NCAT=$(free_port); P_NCATS=$(free_port); P_WS=$(free_port); P_WSS=$(free_port)
start_hub relayhub "$P_OURS" "$HUB"
start_hub relayhub_wide "$P_WIDE" "$HUB_WIDE"
[ -n "$BIG" ] && start_hub relayhub_big "$P_BIG" "$HUB_BIG"
start_hub ncat "$P_NCAT" ncat --listen --broker 127.0.0.1 "$P_NCAT"
start_hub ncat_ssl "$P_NCATS" ncat --listen --broker --ssl --ssl-cert "$WORK/cert.pem" --ssl-key "$WORK/key.pem" 127.0.0.1 "$P_NCATS"
start_hub node_ws "$P_WS" node "$BENCH/anchors/ws_hub.js" "$P_WS"
start_hub node_wss "$P_WSS" node "$BENCH/anchors/ws_hub.js" "$P_WSS" "$WORK/mintara.pem"

anchor_of() { case "$1" in raw) echo ncat ;; tls) echo ncat_ssl ;; ws) echo node_ws ;; wss) echo node_wss ;; esac; }

# --- machine ----------------------------------------------------------------
{
  echo "date=$(date -u +%Y-%m-%dT%H:%MZ)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "cores=$(nproc)"
  echo "memory_gib=$(awk '/MemTotal/ {printf "%.0f", $2/1048576}' /proc/meminfo)"
  echo "kernel=$(uname -r)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "compiler=$(g++ --version | head -1)"
  echo "openssl=$(openssl version)"
  echo "ncat=$(ncat --version 2>&1 | head -1)"
  echo "node=$(node --version)"
  echo "ws=$(node -p "require('$BENCH/node_modules/ws/package.json').version")"
  echo "reps=$REPS"
  echo "quick=$QUICK"
  echo "packet_length_r_big=$BIG_PACKET"
  echo "packet_length_r_wide=$WIDE_PACKET"
  if [ "$QUICK" = 1 ]; then echo "command=bench/run.sh --quick"; else echo "command=bench/run.sh"; fi
} >"$OUT/raw/machine.txt"

# --- runs -------------------------------------------------------------------
RUNS="$OUT/raw/runs.txt"
: >"$RUNS"
: >"$OUT/raw/events.txt"
T0=$(date +%s)
one_run() { # label hub kind n sizes rep [more relaybench options]
  local label=$1 hub=$2 kind=$3 n=$4 sizes=$5 rep=$6
  shift 6
  ensure_hub "$hub"
  local rc=0
  timeout 300 "$RB" --kind "$kind" --port "${PORT[$hub]}" -n "$n" --sizes "$sizes" \
    --hub-pid "${PID[$hub]}" --label "$label" --time-limit 240 "${PHASE[@]}" "$@" \
    >"$WORK/one.txt" 2>>"$OUT/raw/relaybench.err" || rc=$?
  sed "s/\$/ rep=$rep hub=$hub/" "$WORK/one.txt" >>"$RUNS"
  if [ "$rc" != 0 ]; then
    echo "rc=$rc label=$label kind=$kind n=$n sizes=$sizes rep=$rep" >>"$OUT/raw/events.txt"
    log "  $label $kind n=$n sizes=$sizes: relaybench exit $rc"
  fi
}

cell=0
for rep in $(seq "$REPS"); do
  log "repetition $rep of $REPS"
  "$RB" --stream --size 16384 --duration 1 --label loopback | sed "s/\$/ rep=$rep hub=none/" >>"$RUNS"
  for n in "${PEERS[@]}"; do
    for kind in "${KINDS[@]}"; do
      for group in small big; do
        if [ "$group" = small ]; then sizes=$SMALL; ours=relayhub; else sizes=$BIG; ours=relayhub_big; fi
        [ -n "$sizes" ] || continue
        anchor=$(anchor_of "$kind")
        cell=$((cell + 1))
        log "  n=$n $kind sizes=$sizes ($(($(date +%s) - T0)) s)"
        # The small messages go to both builds and the anchor, the three
        # in an order that rotates from cell to cell and repetition to
        # repetition, so none is always first or last.
        trio=("relayhub $ours" "anchor $anchor")
        [ "$group" = small ] && trio+=("relayhub_wide relayhub_wide")
        turn=$(((rep + cell) % ${#trio[@]}))
        for i in $(seq 0 $((${#trio[@]} - 1))); do
          # shellcheck disable=SC2086
          one_run ${trio[$(((i + turn) % ${#trio[@]}))]} "$kind" "$n" "$sizes" "$rep"
        done
      done
    done
  done
  # The same hubs with senders that write as many whole messages as fit
  # 16 KiB in one write (one TLS record each), as buffered clients do. With
  # one message per write, ncat --broker --ssl relays one small record per
  # read to every receiver, and as it leaves Nagle's algorithm on (no
  # TCP_NODELAY) those small writes wait for acknowledgements: a traffic
  # shape that costs ncat far more than relayhub. Both shapes are reported.
  for kind in "${KINDS[@]}"; do
    cell=$((cell + 1))
    log "  n=8 $kind sizes=$SMALL, coalesced writes ($(($(date +%s) - T0)) s)"
    co=(--scenarios fanout,all --coalesce 16384 --max-deliveries 3000000)
    if [ $(((rep + cell) % 2)) = 0 ]; then
      one_run relayhub relayhub "$kind" 8 "$SMALL" "$rep" "${co[@]}"
      one_run anchor "$(anchor_of "$kind")" "$kind" 8 "$SMALL" "$rep" "${co[@]}"
    else
      one_run anchor "$(anchor_of "$kind")" "$kind" 8 "$SMALL" "$rep" "${co[@]}"
      one_run relayhub relayhub "$kind" 8 "$SMALL" "$rep" "${co[@]}"
    fi
  done
done
echo "seconds=$(($(date +%s) - T0))" >>"$OUT/raw/machine.txt"

# Resident memory of every hub at the end of the run, after all the traffic.
for name in "${!PID[@]}"; do
  if kill -0 "${PID[$name]}" 2>/dev/null; then
    echo "end_rss name=$name $(awk '/VmRSS|VmHWM/ {printf "%s%s ", tolower($1), $2}' "/proc/${PID[$name]}/status")" >>"$OUT/raw/events.txt"
  fi
done

python3 "$BENCH/report.py" "$OUT"
log "wrote $OUT/results.md and $OUT/chart.svg in $(($(date +%s) - T0)) s"
