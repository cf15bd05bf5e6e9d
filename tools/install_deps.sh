#!/usr/bin/env bash
# Installs what building and testing the hub needs on Debian 12, skipping
# what is already there. Run as root (or with sudo available).
#   tools/install_deps.sh build   compiler, CMake, OpenSSL headers
#   tools/install_deps.sh test    the above, plus test tools and clients
set -euo pipefail
what=${1:-build}

pkgs=(g++ make cmake libssl-dev openssl pkg-config libnats-dev)
# nats-server: the bridge's tests start their own servers on ports of their
# own. On a machine with systemd the package also starts its own service on
# port 4222. python3-websocket: the bridge tests' WebSocket peers
# (Debian's /usr/bin/python3).
if [ "$what" = test ]; then
  pkgs+=(libgtest-dev googletest python3 ncat curl clang-14 libclang-rt-14-dev
         iproute2 iptables procps nats-server python3-websockets python3-websocket
         clang-format-14)
  # The balancer test's proxies in front of the hub, which the test starts
  # itself on ports of its own (on a machine with systemd the packages also
  # start their own services, nginx on port 80; the test never uses them),
  # and Prometheus's own parser for /metrics.
  pkgs+=(haproxy nginx-light python3-prometheus-client)
  # The package and its test: dpkg-shlibdeps (dpkg-dev), lintian, fakeroot
  # for root-owned files in the archive, man-db to open the man pages,
  # adduser for the service user.
  pkgs+=(dpkg-dev lintian fakeroot man-db adduser)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another source with its own npm: it is asked for by
# command, so Debian's npm never replaces a newer Node.js.
if [ "$what" = test ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$what" = test ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  # The browser test's own set-up: Chromium, fonts, playwright-core.
  bash "$root/tests/browser/setup.sh"
  for dir in tests/e2e; do
    if [ -f "$root/$dir/package-lock.json" ] && [ ! -d "$root/$dir/node_modules" ]; then
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
fi
