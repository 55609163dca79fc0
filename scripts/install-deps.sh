#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Safe to run again: apt only
# fetches what is missing. The benchmarks install their own tools (bench/install-tools.sh).
set -euo pipefail

PACKAGES=(
  # the binary: compiler, build tools and the runtime libraries' headers
  g++ cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libarchive-dev libxml2-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libxxhash-dev
  # the tests: unit tests, the local service and its throw-away CA, curl as a second client
  libgtest-dev libgmock-dev python3 openssl curl
  # the uploads against a real S3 engine: a one-node Ceph cluster with radosgw
  # (tests/service/s3_engine.sh; some 80 MB to fetch)
  ceph-mon ceph-osd radosgw ceph-common
  # the install and package checks: CPack's Debian package, the man page and completion
  dpkg-dev file groff-base zsh
  # the fuzz targets: clang and its libFuzzer runtime
  clang libclang-rt-14-dev
)

top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/apt-install.sh" "${PACKAGES[@]}"
# The JSON-schema library is headers only; its package would pull in some 75 others.
bash "$top/scripts/vendor-headers.sh" libvalijson-dev
