#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh DIR [extra cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "${NUV_JOBS:-$(nproc)}"
