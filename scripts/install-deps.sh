#!/usr/bin/env bash
# Installs every Debian package the project needs: build, tests and benchmarks.
# Safe to run again: apt only fetches what is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache make
  libcurl4-openssl-dev libssl-dev libarchive-dev zlib1g-dev libxml2-dev
  nlohmann-json3-dev libyaml-cpp-dev libvalijson-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  python3 openssl curl
  hyperfine nginx aria2 awscli time
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All build and test packages are installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
