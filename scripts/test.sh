#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in a normal build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer, so memory faults fail the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

jobs=${NUV_JOBS:-$(nproc)}
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs")
bash scripts/build.sh build-asan -DNUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest --output-on-failure -j "$jobs")
