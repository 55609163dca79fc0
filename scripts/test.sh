#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in a normal build and once
# under AddressSanitizer and UndefinedBehaviorSanitizer, so memory faults fail the run. Then
# every fuzz target runs for a bounded time under the same sanitizers.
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
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DNUV_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target nuv_fuzz
bash fuzz/run.sh build-fuzz "${NUV_FUZZ_SECONDS:-20}"
