#!/usr/bin/env bash
# Installs what is missing, builds, and shows the client at work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh build
client=build/nuv-client
"$client" --help
"$client" settings download
