#!/usr/bin/env bash
# A throw-away S3 engine on 127.0.0.1: a one-node Ceph cluster (monitor, one bluestore OSD on a
# sparse file, radosgw) from Debian's packages, one S3 user with fixed test keys and one bucket.
#
#   s3_engine.sh start DIR     builds and starts it in the new folder DIR; prints KEY=VALUE lines
#                              (S3_ENGINE_ENDPOINT, _BUCKET, _ACCESS_KEY, _SECRET_KEY, _DIR)
#   s3_engine.sh stop DIR [--purge]   ends the daemons it started (by their recorded PIDs)
#   s3_engine.sh guard DIR     waits for its standard input to close, then stop DIR --purge:
#                              start it with a pipe so that the engine goes when its owner does
#
# Knobs (environment): S3_ENGINE_PORT (S3, default a free port), S3_ENGINE_OSD_GB (4),
# S3_ENGINE_MGR (0: no manager daemon, 300 MB less memory), S3_ENGINE_BUCKET (nuv-engine).
# Needs: ceph-mon ceph-osd radosgw ceph-common (ceph-mgr with S3_ENGINE_MGR=1), curl, python3.
# Progress goes to standard error; daemon logs stay in DIR/log until the folder is purged.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop|guard DIR [--purge]" >&2; exit 2; }
D=$(realpath -m "$dir")
CONF=$D/ceph.conf
AK=NUVENGINEACCESSKEY01
SK=nuvEngineSecretKey00000000000000000000001

say() { echo "[s3-engine $(date +%T)] $*" >&2; }
fail() { say "ERROR: $*; daemon logs are in $D/log"; exit 1; }

# The PID recorded for NAME, if that process still runs this cluster's configuration.
ours() {
  local f=$D/pids/$1 p
  [ -s "$f" ] || return 1
  p=$(cat "$f")
  [ -r "/proc/$p/cmdline" ] && tr '\0' ' ' <"/proc/$p/cmdline" | grep -qF -- "-c $CONF" && echo "$p"
}

# Whether PID still runs; an ended daemon that nobody has reaped yet (a zombie) does not.
running() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }

stop_all() {
  local name p
  for name in rgw osd mgr mon; do
    if p=$(ours "$name"); then
      kill -TERM "$p" 2>/dev/null || true
      for _ in $(seq 50); do running "$p" || break; sleep 0.2; done
      running "$p" && { say "$name (pid $p) still there after 10 s: killing it"; kill -KILL "$p" 2>/dev/null || true; }
    fi
    rm -f "$D/pids/$name"
  done
}

case "$cmd" in
  stop)
    [ -d "$D/pids" ] && stop_all
    [ "${3:-}" = --purge ] && rm -rf "$D"
    exit 0 ;;
  guard)
    cat >/dev/null || true
    [ -d "$D/pids" ] && stop_all
    rm -rf "$D"
    exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop|guard DIR [--purge]" >&2; exit 2 ;;
esac

WITH_MGR=${S3_ENGINE_MGR:-0}
BUCKET=${S3_ENGINE_BUCKET:-nuv-engine}
OSD_GB=${S3_ENGINE_OSD_GB:-4}
need=(ceph ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph-authtool curl python3)
[ "$WITH_MGR" = 1 ] && need+=(ceph-mgr)
for b in "${need[@]}"; do
  command -v "$b" >/dev/null || fail "$b is missing: apt-get install ceph-mon ceph-osd radosgw ceph-common curl"
done
[ -e "$D/ceph.conf" ] && fail "$D already holds an engine: stop it with --purge, or pick a new folder"
mkdir -p "$D"/{log,run,pids,crash,mon.a,osd.0,mgr.x,rgw}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
S3_PORT=${S3_ENGINE_PORT:-$(free_port)}
MON2=$(free_port)
MON1=$(free_port)
# The daemons' own messenger ports: a window of 200 from a random start; taken ones are skipped.
MS_MIN=$((20000 + RANDOM % 20000))
ENDPOINT=http://127.0.0.1:$S3_PORT
FSID=$(python3 -c 'import uuid; print(uuid.uuid4())')

cat >"$CONF" <<EOF
[global]
fsid = $FSID
mon_host = [v2:127.0.0.1:$MON2,v1:127.0.0.1:$MON1]
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_ipv6 = false
ms_bind_port_min = $MS_MIN
ms_bind_port_max = $((MS_MIN + 199))
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
keyring = $D/keyring
run_dir = $D/run
admin_socket = $D/run/\$name.asok
pid_file = $D/run/\$name.pid
log_file = $D/log/\$name.log
crash_dir = $D/crash
# one OSD holds every copy
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
mon_max_pg_per_osd = 1000
mon_data_avail_warn = 2
mon_data_avail_crit = 1
osd_memory_target = 1073741824

[mon]
mon_data = $D/mon.\$id
# radosgw makes its pools one at a time; a monitor that commits map changes at once starts it fast
paxos_propose_interval = 0.05
paxos_min_wait = 0.01

[mgr]
mgr_data = $D/mgr.\$id

[osd]
osd_data = $D/osd.\$id
osd_objectstore = bluestore
bluestore_block_path = $D/osd.\$id.block
bluestore_block_create = true
bluestore_block_size = $((OSD_GB << 30))
bluestore_block_db_create = false
bluestore_block_wal_create = false

[client.rgw.a]
rgw_data = $D/rgw
rgw_frontends = beast endpoint=127.0.0.1:$S3_PORT
rgw_enable_usage_log = false
# radosgw asks for a "secure" monitor connection by default, which needs authentication
ms_mon_client_mode = crc secure
EOF

# Each daemon runs in the foreground in a session of its own; setsid does not fork in a script,
# so $! is the daemon itself.
run() { # run NAME BINARY ARGS...
  local name=$1 bin=$2; shift 2
  setsid "$bin" -f -c "$CONF" "$@" </dev/null >>"$D/log/$name.out" 2>&1 &
  echo $! >"$D/pids/$name"
  say "$name started (pid $!)"
}
# Polls COMMAND every 0.25 s for up to SECONDS while daemon NAME lives.
await() { # await SECONDS NAME COMMAND...
  local end=$((SECONDS + $1)) name=$2; shift 2
  until "$@" >/dev/null 2>&1; do
    ours "$name" >/dev/null || fail "$name ended during start-up"
    [ $SECONDS -lt $end ] || fail "$name did not come up within the time allowed"
    sleep 0.25
  done
}
C() { ceph -c "$CONF" --connect-timeout 10 "$@"; }

ceph-authtool --create-keyring "$D/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
ceph-authtool "$D/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
  --cap mgr 'allow *' >/dev/null
monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$MON2,v1:127.0.0.1:$MON1]" "$D/monmap" >/dev/null
ceph-mon -c "$CONF" --mkfs -i a --monmap "$D/monmap" --keyring "$D/keyring" >>"$D/log/mon.out" 2>&1 \
  || fail "the monitor's store could not be made"
run mon ceph-mon -i a
await 30 mon C mon stat

[ "$WITH_MGR" = 1 ] && run mgr ceph-mgr -i x

OSD_UUID=$(python3 -c 'import uuid; print(uuid.uuid4())')
[ "$(C osd new "$OSD_UUID" 0)" = 0 ] || fail "the monitor did not register osd.0"
ceph-osd -c "$CONF" -i 0 --mkfs --osd-uuid "$OSD_UUID" >>"$D/log/osd.out" 2>&1 || fail "the OSD store could not be made"
run osd ceph-osd -i 0
osd_up() { C osd stat | grep -q '1 up.*1 in'; }
await 60 osd osd_up

run rgw radosgw -n client.rgw.a
await 120 rgw curl -s -o /dev/null --max-time 2 "$ENDPOINT/"

radosgw-admin -c "$CONF" user create --uid=nuv-engine --display-name="nuv engine tests" \
  --access-key="$AK" --secret-key="$SK" >"$D/user.json" 2>>"$D/log/admin.out" || fail "the S3 user could not be made"

SIGN=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "$AK:$SK")
EMPTY_SHA=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
code=$(curl -s -o "$D/bucket.xml" -w '%{http_code}' -X PUT "${SIGN[@]}" -H "x-amz-content-sha256: $EMPTY_SHA" \
  "$ENDPOINT/$BUCKET")
[ "$code" = 200 ] || fail "making bucket $BUCKET answered $code: $(cat "$D/bucket.xml")"
# The first multipart upload makes radosgw create its last pools: pay for that here, not in a test.
id=$(curl -sf -X POST "${SIGN[@]}" -H "x-amz-content-sha256: $EMPTY_SHA" "$ENDPOINT/$BUCKET/warm-up?uploads=" \
  | sed -n 's:.*<UploadId>\([^<]*\)</UploadId>.*:\1:p') || true
if [ -n "$id" ]; then
  curl -sf -o /dev/null -X PUT "${SIGN[@]}" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" --data-binary x \
    "$ENDPOINT/$BUCKET/warm-up?partNumber=1&uploadId=$id" || true
  curl -sf -o /dev/null -X DELETE "${SIGN[@]}" -H "x-amz-content-sha256: $EMPTY_SHA" \
    "$ENDPOINT/$BUCKET/warm-up?uploadId=$id" || true
fi
say "ready at $ENDPOINT, bucket $BUCKET"
echo "S3_ENGINE_DIR=$D"
echo "S3_ENGINE_ENDPOINT=$ENDPOINT"
echo "S3_ENGINE_BUCKET=$BUCKET"
echo "S3_ENGINE_ACCESS_KEY=$AK"
echo "S3_ENGINE_SECRET_KEY=$SK"
