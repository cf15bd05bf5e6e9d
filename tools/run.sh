#!/usr/bin/env bash
# Builds the hub (installing what the build needs) and runs it in the
# foreground, in server mode with the built-in settings, from its own
# working folder `run/`. Extra arguments go to CMake's configure step, e.g.
#   tools/run.sh -DRELAY_PORT_LOCAL=8081
# A self-signed "mintara.pem" is made in run/ when there is none, so TLS and
# WSS work out of the box; a file of your own is never overwritten.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install_deps.sh" build
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target relayhub
mkdir -p "$root/run"
cd "$root/run"
if [ ! -e mintara.pem ]; then
  echo "making a self-signed certificate: $root/run/mintara.pem"
  tmp=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
  cat "$tmp/cert.pem" "$tmp/key.pem" > mintara.pem
  chmod 600 mintara.pem
  rm -rf "$tmp"
fi
exec "$root/build/relayhub"
