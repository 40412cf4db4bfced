#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need on a fresh
# Debian 12 machine, and fetches lwIP's source package into third_party/ (git-ignored).
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgcrypt20-dev libssl-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  wine64
  wireguard-go wireguard-tools nebula iperf3 iproute2 iputils-ping nftables procps python3 ethtool
  clang-format clang-tidy clang-tidy-16 dpkg-dev systemd
  clang-16 libclang-rt-16-dev
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# lwIP comes from Debian's source package. Enable deb-src by copying the machine's own
# apt source entry, so no mirror host name is ever written into this repository.
need_src=0
[ -d third_party/lwip/src/core ] || need_src=1
if [ "$need_src" = 1 ] && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/quorvane-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/quorvane-deb-src.list >/dev/null
  fi
  missing+=(__update__)
fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  pk=()
  for p in "${missing[@]}"; do [ "$p" = __update__ ] || pk+=("$p"); done
  if [ ${#pk[@]} -gt 0 ]; then
    $SUDO apt-get install -y -q --no-install-recommends "${pk[@]}"
  fi
fi

if [ "$need_src" = 1 ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -q lwip >/dev/null)
  src=$(find "$tmp" -maxdepth 1 -type d -name 'lwip-*' | head -n 1)
  [ -n "$src" ] && [ -d "$src/src/core" ] || { echo "setup: lwip source package has no src/core" >&2; exit 1; }
  mkdir -p third_party
  rm -rf third_party/lwip
  mv "$src" third_party/lwip
  rm -rf "$tmp"
fi

echo "setup: ok"
