#!/usr/bin/env bash
# Configures and builds one build folder: [NUV_TARGET=T] scripts/build.sh DIR [extra cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
# NUV_TARGET builds one target (and what it needs) instead of everything.
cmake --build "$dir" -j "${NUV_JOBS:-$(nproc)}" ${NUV_TARGET:+--target "$NUV_TARGET"}
