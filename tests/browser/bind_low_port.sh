#!/usr/bin/env bash
# The service runs the hub as an unprivileged user holding only the ambient
# CAP_NET_BIND_SERVICE; this starts the default build (port 81 unless it was
# configured otherwise) that way and waits for its listening banner, then
# ends it.
#   bind_low_port.sh <relayhub binary>
# Exit code 77 (skipped) when not root, without setpriv, or when another
# program already holds the port.
set -uo pipefail
binary="$1"
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  echo "needs root and setpriv to drop to an unprivileged user: skipped"
  exit 77
fi
dir="$(mktemp -d)"
chmod 755 "$dir"
log="$dir/console"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
# Copied where the unprivileged user may run it, in case the build folder
# is not open to others.
install -m 755 "$binary" "$dir/relayhub"
(cd "$dir" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    ./relayhub) > "$log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  if grep -q 'max connections' "$log"; then
    grep -m1 'bind(' "$log"
    echo "bound as $(ps -o user= -p "$pid" 2>/dev/null || echo '?') without root"
    exit 0
  fi
  if grep -q '10048' "$log"; then
    cat "$log"; echo "the port is held by another program: skipped"; exit 77
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
echo "no listening banner within 10 s; console:"
cat "$log"
exit 1
