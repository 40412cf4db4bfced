#!/usr/bin/env bash
# Writes the release packages into dist/:
#   quorvane_VERSION_amd64.deb         quorvane-client, quorvane-devserver, the systemd unit and
#                                      the README, for Debian 12
#   quorvane-VERSION-windows-x64.zip   quorvane-client.exe, install.cmd, uninstall.cmd, README
# VERSION comes from the VERSION file. From a fresh clone it installs what the build needs
# (scripts/setup.sh) and builds both trees first; --no-build packs the trees as they are.
#
#   scripts/package.sh [--no-build] [--out DIR] [--linux-build DIR] [--windows-build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

out=dist
build=1
lin=build/linux
win=build/windows
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --out) out=${2:?--out needs a folder}; shift ;;
    --linux-build) lin=${2:?--linux-build needs a folder}; shift ;;
    --windows-build) win=${2:?--windows-build needs a folder}; shift ;;
    *) echo "usage: scripts/package.sh [--no-build] [--out DIR] [--linux-build DIR] [--windows-build DIR]" >&2; exit 2 ;;
  esac
  shift
done
version=$(head -n 1 VERSION)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "package: VERSION holds '$version'" >&2; exit 1; }

if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  for preset in linux windows; do
    cmake --preset "$preset" >/dev/null
  done
  cmake --build --preset linux -j "$(nproc)" --target quorvane-client quorvane-devserver
  cmake --build --preset windows -j "$(nproc)" --target quorvane-client
fi
for f in "$lin/src/cmd/quorvane-client" "$lin/src/cmd/quorvane-devserver" \
  "$win/src/cmd/quorvane-client.exe"; do
  [ -f "$f" ] || { echo "package: $f is missing (build it, or run without --no-build)" >&2; exit 1; }
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The Debian package. The binaries lose their debug information; the unit goes where Debian
# keeps packaged units.
deb=$stage/deb
install -D -m 0755 "$lin/src/cmd/quorvane-client" "$deb/usr/bin/quorvane-client"
install -D -m 0755 "$lin/src/cmd/quorvane-devserver" "$deb/usr/bin/quorvane-devserver"
strip --strip-debug "$deb/usr/bin/quorvane-client" "$deb/usr/bin/quorvane-devserver"
install -D -m 0644 packaging/linux/quorvane.service "$deb/lib/systemd/system/quorvane.service"
install -D -m 0644 README.md "$deb/usr/share/doc/quorvane/README.md"
# The client carries OpenSSL's ChaCha20 and Poly1305 code linked in; its licence goes with it.
install -D -m 0644 /usr/share/doc/libssl-dev/copyright "$deb/usr/share/doc/quorvane/copyright.openssl"
mkdir -p "$deb/DEBIAN"
cat >"$deb/DEBIAN/control" <<EOF
Package: quorvane
Version: $version
Architecture: amd64
Maintainer: QuorVane developers <dev@quorvane.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$deb" | cut -f1)
Depends: libc6 (>= 2.36), libgcrypt20 (>= 1.10), libgpg-error0, libstdc++6 (>= 12), libgcc-s1, iproute2
Recommends: libcurl4
Section: net
Priority: optional
Description: QuorVane mesh VPN client
 quorvane-client joins this computer to a private mesh: a coordinator admits it and assigns
 an address, and the client carries its traffic over its own WireGuard engine, through a
 relay or directly. The quorvane service unit runs it at boot; quorvane-devserver is a small
 coordinator and relay for trying it out.
EOF
# systemd is told about the unit, and a running service is stopped before its program goes.
# Nothing of this touches the host when dpkg installs into another root (DPKG_ROOT).
cat >"$deb/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
fi
EOF
cat >"$deb/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ] && [ "$1" = remove ]; then
  systemctl disable --now quorvane.service || true
fi
EOF
cat >"$deb/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload || true
fi
if [ "$1" = purge ] && [ -z "${DPKG_ROOT:-}" ]; then
  rm -rf /var/lib/quorvane
fi
EOF
chmod 0755 "$deb/DEBIAN/postinst" "$deb/DEBIAN/prerm" "$deb/DEBIAN/postrm"
deb_file=$out/quorvane_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$deb" "$deb_file" >/dev/null

# The Windows zip: one folder, as install.cmd expects to be run from it.
name=quorvane-$version-windows-x64
zipdir=$stage/zip/$name
mkdir -p "$zipdir"
cp "$win/src/cmd/quorvane-client.exe" "$zipdir/"
x86_64-w64-mingw32-strip --strip-debug "$zipdir/quorvane-client.exe"
cp packaging/windows/install.cmd packaging/windows/uninstall.cmd README.md "$zipdir/"
zip_file=$out/$name.zip
rm -f "$zip_file"
(cd "$stage/zip" && python3 -m zipfile -c "$zip_file" "$name")

echo "package: $deb_file"
echo "package: $zip_file"
cd "$repo"
