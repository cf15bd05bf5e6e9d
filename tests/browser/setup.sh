#!/usr/bin/env bash
# Installs what the browser test needs and is missing: Debian's Chromium,
# ncat, a fonts package for the screenshots, Node.js with npm (20 or newer,
# for playwright-core), and the npm packages pinned in package-lock.json.
# Does nothing when everything is present; safe to run again at any time.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else echo "setup.sh: need root to run: $*" >&2; exit 1
  fi
}

missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium fonts-dejavu-core)
command -v ncat >/dev/null || missing+=(ncat)
command -v node >/dev/null || missing+=(nodejs)
# A Node.js from another source ships its own npm; Debian's npm would pull
# Debian's nodejs over it, so npm is asked for only when it is really absent.
if ! command -v npm >/dev/null && ! dpkg-query -W -f='${Version}' nodejs 2>/dev/null | grep -q nodesource; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "setup.sh: Node.js $(node --version) is too old; playwright-core needs 20 or newer" >&2
  exit 1
fi

# node_modules is rebuilt from the lock file when it is absent or holds
# another playwright-core than the one pinned.
cd "$here"
if ! node -e '
  const want = require("./package.json").dependencies["playwright-core"];
  const have = require("./node_modules/playwright-core/package.json").version;
  process.exit(want === have ? 0 : 1);' 2>/dev/null; then
  echo "setup.sh: npm ci in $here"
  npm ci --no-audit --no-fund
fi
echo "setup.sh: chromium, ncat, node $(node --version) and playwright-core are ready"
