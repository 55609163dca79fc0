#!/usr/bin/env bash
# Installs the peer tools and helpers the benchmarks run; each benchmark calls it first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec bash "$top/scripts/apt-install.sh" hyperfine nginx aria2 awscli curl openssl time
