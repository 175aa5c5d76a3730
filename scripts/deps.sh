#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/deps.sh [host|all]   (host: the PC build; all: also the chip build and tools)
set -euo pipefail

host_pkgs=(cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libunicorn-dev nlohmann-json3-dev libserialport-dev pkg-config)
all_pkgs=("${host_pkgs[@]}" clang clang-format clang-tidy libclang-rt-14-dev gcc-arm-none-eabi
  libstdc++-arm-none-eabi-newlib python3 sigrok-cli chromium slurm-wlm munge nodejs)

case "${1:-all}" in
  host) wanted=("${host_pkgs[@]}") ;;
  all) wanted=("${all_pkgs[@]}") ;;
  *) echo "usage: $0 [host|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
