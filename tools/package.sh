#!/usr/bin/env bash
# Builds the Debian package relayhub_<version>_<arch>.deb with the built-in
# settings: relayhub and relaybridge, their systemd units, the man pages,
# /etc/default/relaybridge, the maintainer scripts of packaging/.
#   tools/package.sh [-o OUT_DIR] [BUILD_DIR]
# BUILD_DIR: a configured and built build folder to take the programs and man
# pages from (the test suite passes its own); without it the programs are
# built in build-package/ with Debian's hardening flags. The package is
# written to OUT_DIR (default: the current folder) and its path printed last.
# The version is the CMake project version.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$PWD
while getopts o: opt; do
  case $opt in
    o) out=$(cd "$OPTARG" && pwd) ;;
    *) echo "usage: tools/package.sh [-o OUT_DIR] [BUILD_DIR]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture gzip strip; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (tools/install_deps.sh test installs it)" >&2; exit 1; }
done

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
else
  build="$root/build-package"
  # Debian's hardening, all of it: fortified functions, stack protector,
  # full RELRO with immediate binding, position-independent executables.
  # Given on every configure: CMake reads CXXFLAGS and LDFLAGS from the
  # environment only when the folder is new.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_TESTS=OFF -DRELAY_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target relayhub relaybridge >/dev/null
fi
for f in relayhub relaybridge generated/man/relayhub.8 generated/man/relaybridge.1; do
  [ -f "$build/$f" ] || { echo "package.sh: $build/$f is missing: build relayhub and relaybridge first" >&2; exit 1; }
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
[ -n "$version" ] || { echo "package.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
# The changelog's newest entry must be this version (lintian and apt read it).
changelog_version=$(sed -n '1s/^relayhub (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "package.sh: packaging/changelog starts with $changelog_version, the project is $version: add an entry" >&2
  exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/relayhub"
install -d -m 755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/etc/default" \
  "$pkg/etc/relayhub" "$pkg/usr/share/man/man8" "$pkg/usr/share/man/man1" "$pkg/usr/share/doc/relayhub"

for prog in relayhub relaybridge; do
  install -m 755 "$build/$prog" "$pkg/usr/bin/$prog"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/$prog"
done

# The units of tools/, pointed at /usr/bin. The reload of the certificate
# (SIGHUP) is added where the unit does not carry it yet.
for unit in relayhub relaybridge; do
  awk '/^# ExecStart names/ { skip = 1 } /^\[Unit\]/ { skip = 0 } !skip' "$root/tools/$unit.service" |
    sed 's#^ExecStart=/usr/local/bin/#ExecStart=/usr/bin/#' >"$pkg/lib/systemd/system/$unit.service"
  chmod 644 "$pkg/lib/systemd/system/$unit.service"
done
if ! grep -q '^ExecReload=' "$pkg/lib/systemd/system/relayhub.service"; then
  sed -i 's#^ExecStart=/usr/bin/relayhub$#&\nExecReload=/bin/kill -HUP $MAINPID#' "$pkg/lib/systemd/system/relayhub.service"
fi

install -m 644 "$root/packaging/relaybridge.default" "$pkg/etc/default/relaybridge"
gzip -9n -c "$build/generated/man/relayhub.8" >"$pkg/usr/share/man/man8/relayhub.8.gz"
gzip -9n -c "$build/generated/man/relaybridge.1" >"$pkg/usr/share/man/man1/relaybridge.1.gz"
install -m 644 "$root/packaging/copyright" "$pkg/usr/share/doc/relayhub/copyright"
gzip -9n -c "$root/packaging/changelog" >"$pkg/usr/share/doc/relayhub/changelog.gz"
chmod 644 "$pkg"/usr/share/man/*/*.gz "$pkg/usr/share/doc/relayhub/changelog.gz"

# Depends: the shared libraries the programs link, as dpkg-shlibdeps finds
# them (it wants a debian/control beside it).
mkdir -p "$stage/src/debian"
printf 'Source: relayhub\n\nPackage: relayhub\nArchitecture: any\n' >"$stage/src/debian/control"
shlibs=$(cd "$stage/src" && dpkg-shlibdeps -O -e"$pkg/usr/bin/relayhub" -e"$pkg/usr/bin/relaybridge" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: relayhub
Version: $version
Architecture: $arch
Maintainer: relayhub maintainers <maintainers@users.noreply.c-seed-6fff5c00.example>
Installed-Size: $size
Depends: $shlibs, adduser, openssl
Section: net
Priority: optional
Description: relay hub for raw TCP, TLS and WebSocket peers
 relayhub listens on one TCP port and takes raw TCP, TLS, WebSocket and
 secure WebSocket peers there, told apart on arrival; every message one
 peer sends reaches every other peer, up to 32 peers at once. Its settings
 are fixed when it is built.
 .
 relaybridge joins hubs into one room through a NATS server.
 .
 The package runs relayhub as the system user relayhub with the one
 capability to bind port 81, from /etc/relayhub, where a self-signed
 mintara.pem is made on first install.
CONTROL
echo /etc/default/relaybridge >"$pkg/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 755 "$root/packaging/$script" "$pkg/DEBIAN/$script"
done
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/conffiles" "$pkg/DEBIAN/md5sums"

deb="$out/relayhub_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
