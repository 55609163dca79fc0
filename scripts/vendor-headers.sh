#!/usr/bin/env bash
# Unpacks the headers of header-only Debian packages into .deps/PKG without installing them:
# their packages depend on every adapter they ship (Qt, Poco, ...), which the build never uses.
# Usage: scripts/vendor-headers.sh PKG...   Safe to run again: a package unpacked once is kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps=$top/.deps
mkdir -p "$deps"

for pkg in "$@"; do
  if [ -f "$deps/$pkg/.unpacked" ]; then
    continue
  fi
  work=$(mktemp -d)
  # apt-get download needs the package lists; a fresh machine may not have them yet.
  if ! (cd "$work" && apt-get download -q "$pkg" >/dev/null 2>&1); then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -q
    (cd "$work" && apt-get download -q "$pkg")
  fi
  rm -rf "${deps:?}/$pkg"
  dpkg-deb -x "$work"/"$pkg"_*.deb "$deps/$pkg"
  rm -rf "$work"
  touch "$deps/$pkg/.unpacked"
  echo "Unpacked the headers of $pkg into $deps/$pkg."
done
