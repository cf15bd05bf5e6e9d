#!/usr/bin/env bash
# Installs what building and testing the hub needs on Debian 12, skipping
# what is already there. Run as root (or with sudo available).
#   tools/install_deps.sh build   compiler, CMake, OpenSSL headers
#   tools/install_deps.sh test    the above, plus test tools and clients
set -euo pipefail
what=${1:-build}

pkgs=(g++ make cmake libssl-dev openssl pkg-config)
if [ "$what" = test ]; then
  pkgs+=(libgtest-dev googletest python3 ncat nodejs npm clang-14 libclang-rt-14-dev
         chromium iproute2 iptables procps)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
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
  for dir in tests/e2e tests/browser; do
    if [ -f "$root/$dir/package-lock.json" ] && [ ! -d "$root/$dir/node_modules" ]; then
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  done
fi
