#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze verify: any complaint fails,
# including the warnings that leave its exit code 0 (unknown keys, values it
# ignores). The unit's ExecStart names the installed binary, which verify
# requires to exist, so a copy pointing at the given binary is checked.
#   check_service_unit.sh <relayhub.service> <relayhub binary>
# Exit code 77 (skipped) when systemd-analyze is not installed.
set -euo pipefail
unit="$1" binary="$2"
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
grep -q '^ExecStart=' "$unit" || { echo "no ExecStart in $unit"; exit 1; }
sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" > "$dir/relayhub.service"
set +e
out="$(systemd-analyze verify "$dir/relayhub.service" 2>&1)"
rc=$?
set -e
echo "systemd-analyze verify: exit $rc"
[ -z "$out" ] || printf '%s\n' "$out"
# Lines about other units (the host's own) are not ours to judge.
ours="$(printf '%s\n' "$out" | grep -F 'relayhub.service' || true)"
[ "$rc" -eq 0 ] && [ -z "$ours" ]
