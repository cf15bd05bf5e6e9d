#!/usr/bin/env bash
# The Debian package on this machine: built from the build folder with
# tools/package.sh, checked by lintian, installed with apt, its files, user,
# certificate and man pages checked, the installed hub run as the service
# user on port 81 relaying between two peers, then removed and purged. The
# machine is restored at the end, on failure too (the package is purged).
#   test_package.sh <source root> <build folder>
# Exit code 77 (skipped, with the reason) without root, dpkg, apt or
# lintian, or where this machine already has a relayhub package, user or
# /etc/relayhub of its own (the purge would take them).
set -uo pipefail
root="$1" build="$2"

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
step() { echo "--- $*"; }

[ "$(id -u)" = 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-shlibdeps apt-get lintian setpriv python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install_deps.sh test)"
done
if dpkg-query -W -f='${Status}' relayhub 2>/dev/null | grep -q 'ok installed\|config-files'; then
  skip "a relayhub package is already on this machine; not touched"
fi
getent passwd relayhub >/dev/null && skip "a user relayhub already exists; not touched"
[ -e /etc/relayhub ] && skip "/etc/relayhub already exists; not touched"

work=$(mktemp -d)
chmod 755 "$work"
hub_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  dpkg --purge relayhub >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

step "build"
deb=$("$root/tools/package.sh" -o "$work" "$build" | tail -1) || fail "tools/package.sh failed"
echo "$deb"

step "lintian"
lintian --fail-on error "$deb" || fail "lintian reports errors"

step "install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install failed"; }
listed=$(dpkg -L relayhub)
for path in /usr/bin/relayhub /usr/bin/relaybridge /lib/systemd/system/relayhub.service \
    /lib/systemd/system/relaybridge.service /etc/default/relaybridge /etc/relayhub \
    /usr/share/man/man8/relayhub.8.gz /usr/share/man/man1/relaybridge.1.gz \
    /usr/share/doc/relayhub/copyright /usr/share/doc/relayhub/changelog.gz; do
  grep -qx "$path" <<<"$listed" || fail "dpkg -L relayhub does not list $path"
  [ -e "$path" ] || fail "$path is listed but not on disk"
done
dpkg-query -W -f='${Conffiles}\n' relayhub | grep -q '^ /etc/default/relaybridge ' ||
  fail "/etc/default/relaybridge is not a conffile"
grep -qx 'User=relayhub' /lib/systemd/system/relayhub.service || fail "the unit does not run as relayhub"
grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' /lib/systemd/system/relayhub.service ||
  fail "the unit does not grant CAP_NET_BIND_SERVICE"
grep -qx 'ExecStart=/usr/bin/relayhub' /lib/systemd/system/relayhub.service || fail "ExecStart is not /usr/bin/relayhub"
grep -q '^ExecReload=' /lib/systemd/system/relayhub.service || fail "the unit has no ExecReload"

step "user and certificate"
getent passwd relayhub || fail "no user relayhub"
getent group relayhub >/dev/null || fail "no group relayhub"
pem=/etc/relayhub/mintara.pem
[ "$(stat -c '%U %a' "$pem" 2>/dev/null)" = "relayhub 600" ] || fail "$pem: $(stat -c '%U %a' "$pem" 2>&1), not relayhub 600"
openssl x509 -in "$pem" -noout -subject || fail "$pem holds no certificate"
# A second install never replaces the certificate.
sum=$(md5sum <"$pem")
dpkg -i "$deb" >/dev/null 2>&1 || fail "reinstalling failed"
[ "$(md5sum <"$pem")" = "$sum" ] || fail "reinstalling replaced $pem"

step "man pages"
if command -v man >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man relayhub 2>"$work/man.err" | grep -q 'BUILT-IN SETTINGS' ||
    { cat "$work/man.err"; fail "man relayhub does not open"; }
  MANPAGER=cat MANWIDTH=80 man relaybridge 2>"$work/man.err" | grep -q 'EXIT STATUS' ||
    { cat "$work/man.err"; fail "man relaybridge does not open"; }
  echo "man relayhub and man relaybridge open"
else
  fail "man is not installed (tools/install_deps.sh test installs man-db)"
fi

step "run as the service user on the built-in port"
# In a network namespace of its own where possible, so no other hub of
# this machine is in the way; the relay is checked with two raw peers.
cat >"$work/run.sh" <<'RUN'
set -u
ip link set lo up 2>/dev/null
log=$1
cd /etc/relayhub
setpriv --reuid=relayhub --regid=relayhub --init-groups \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    /usr/bin/relayhub >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
for _ in $(seq 1 100); do
  grep -q 'waiting for client connection' "$log" && break
  grep -q '10048' "$log" && exit 3
  kill -0 $pid 2>/dev/null || exit 4
  sleep 0.1
done
port=$(sed -n 's/^:: bind([^)]*:\([0-9]*\)).*/\1/p' "$log")
[ -n "$port" ] || exit 4
python3 - "$port" <<'PY' || exit 5
import socket, sys, time
port = int(sys.argv[1])
a = socket.create_connection(("127.0.0.1", port), timeout=5)
b = socket.create_connection(("127.0.0.1", port), timeout=5)
time.sleep(1.5)  # both classified (a silent raw peer is labelled after the window)
a.sendall(b"through the installed hub")
got = b""
while len(got) < 25:
    chunk = b.recv(64)
    if not chunk:
        break
    got += chunk
sys.exit(0 if got == b"through the installed hub" else 1)
PY
grep -q 'RAW TLS WS WSS' "$log" || exit 6
exit 0
RUN
if unshare -n true 2>/dev/null; then runner=(unshare -n bash); else runner=(bash); fi
"${runner[@]}" "$work/run.sh" "$work/hub.log"
rc=$?
cat "$work/hub.log"
case $rc in
  0) echo "relayed between two peers as $(stat -c %U /etc/relayhub/mintara.pem), TLS offered" ;;
  3) skip "the built-in port is held by another program: the run could not be checked" ;;
  4) fail "the installed hub did not start listening" ;;
  5) fail "the installed hub did not relay" ;;
  6) fail "the installed hub does not offer TLS with the certificate the package made" ;;
  *) fail "the run ended with $rc" ;;
esac

step "remove keeps the user and the certificate"
if command -v systemctl >/dev/null; then
  # An administrator's enable, made without a running systemd: purge must
  # take its link away too.
  systemctl enable relayhub.service >/dev/null 2>&1 || fail "systemctl enable relayhub failed"
fi
dpkg -r relayhub >/dev/null || fail "dpkg -r failed"
[ -e /usr/bin/relayhub ] && fail "/usr/bin/relayhub is left after remove"
getent passwd relayhub >/dev/null || fail "remove took the user away"
[ -e "$pem" ] || fail "remove took the certificate away"

step "purge"
dpkg --purge relayhub >/dev/null || fail "dpkg --purge failed"
getent passwd relayhub >/dev/null && fail "the user relayhub is left after purge"
getent group relayhub >/dev/null && fail "the group relayhub is left after purge"
for path in /etc/relayhub /etc/default/relaybridge /lib/systemd/system/relayhub.service \
    /lib/systemd/system/relaybridge.service /usr/share/doc/relayhub; do
  [ -e "$path" ] && fail "$path is left after purge"
done
left=$(find /etc/systemd /lib/systemd /usr/lib/systemd -name 'relay*.service' 2>/dev/null)
[ -z "$left" ] || fail "units left after purge: $left"
echo "package built, checked, installed, run, removed and purged"
