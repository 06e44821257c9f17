#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and demonstrate
# the engine. Works on a minimal image run as root (sudo only when not root).
set -euo pipefail

packages=(
  # build: compilers, CMake, lwIP's source (its tarball is xz) and patches
  g++ cmake ninja-build ccache pkg-config xz-utils patch ca-certificates
  libboost1.81-dev libfmt-dev libssl-dev libsodium-dev
  # the data channel's decompressors: what a server may compress with
  liblzo2-dev liblz4-dev
  # tests: GoogleTest, clang for TSan and the fuzz targets
  libgtest-dev clang-14 libclang-rt-14-dev
  # tests, benchmarks and the demonstration: peers in network namespaces
  python3 curl iproute2 util-linux dnsmasq-base wireguard-go wireguard-tools openvpn
  # the OpenVPN benchmark's lossy TCP row
  nftables
  # test PKIs for the OpenVPN servers
  openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "installing: ${missing[*]}" >&2
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; then
  $SUDO apt-get update -q >/dev/null
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
