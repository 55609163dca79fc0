#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job against the bundled local service:
# a download of sample files (a big file in parallel segments with its related files and
# annotations, and a group of small files) and an upload of a file in parts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# The binary alone: the tests and their tools are not needed to see the main job.
NUV_TARGET=nuv-client bash scripts/build.sh build
client=$top/build/nuv-client

work=$top/build/demo
rm -rf "$work"
mkdir -p "$work/downloads" "$work/home"
export HOME=$work/home   # keep the user's own configuration out of the demo

python3 tests/service/demo_data.py "$work/sample" --json > "$work/sample.json"
field() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(" ".join(v) if isinstance(v, list) else v)' "$work/sample.json" "$1"; }

python3 tests/service/nuv_service.py --data "$work/sample/data" --port-file "$work/port" \
  > "$work/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true; wait $service 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "The local service did not start; see $work/service.log." >&2; exit 1; }
server=http://127.0.0.1:$(cat "$work/port")
echo "Local NUV service at $server"

echo
echo "== nuv-client download $(field download)"
# shellcheck disable=SC2046
"$client" download --server "$server" --dir "$work/downloads" -n 4 $(field download)
echo
echo "Downloaded:"
(cd "$work/downloads" && find . -type f ! -path '*/logs/*' | sort | sed 's/^/  /')

echo
printf 'demo-token\n' > "$work/token"
chmod 600 "$work/token"
echo "== nuv-client upload -m manifest.yml (small file in one PUT, 12 MiB file in 5 MiB parts)"
"$client" upload --server "$server" -t "$work/token" --path "$(field upload_dir)" \
  -m "$(field upload_manifest)" --upload-part-size 5242880 -n 4
echo
python3 - "$work/sample/data" "$(field upload_dir)" <<'PY'
import hashlib, os, sys
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "service"))
from nuvstore import Store
store, upload_dir = Store(sys.argv[1]), sys.argv[2]
md5 = lambda p: hashlib.md5(open(p, "rb").read()).hexdigest()
for key in store.object_keys():
    sub = store.submission(key.split("/")[-1]) if key.startswith("submission/") else None
    if not sub:
        continue
    local = os.path.join(upload_dir, sub["file_name"])
    stored = store.object_path(key)
    same = "matches" if md5(local) == md5(stored) else "DIFFERS FROM"
    print(f"Stored {sub['file_name']}: {os.path.getsize(stored)} bytes, MD5 {md5(stored)} {same} the local file.")
PY
