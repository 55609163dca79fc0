"""The 1,010-part upload against a real S3 engine (bench/upload --s3-engine).

A one-node radosgw (tests/service/s3_engine.sh) takes the parts; the local service answers the
client's lookups and dry run and forwards the multipart requests to it, signed. Timed once each:
nuv-client through the service, `aws s3 cp` through the same service (S3 path style), and
`aws s3 cp` straight to the engine. Every stored object's ETag and size are checked against the
file. Objects are deleted and the engine removed at the end.
"""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
sys.path.insert(0, os.path.join(TOP, "tests", "service"))

from harness import Service  # noqa: E402
from s3_forward import S3Engine  # noqa: E402

ENGINE_SCRIPT = os.path.join(TOP, "tests", "service", "s3_engine.sh")
FILE_ID = "0a1b2c3d-0000-4000-8000-0000000e4c1e"
PROJECT = "BENCH-ENGINE"
TOKEN = "bench-token"
AWS_PART = 5 << 20
SEED_BYTES = 64 << 10


def client_part_size():
    page = os.sysconf("SC_PAGE_SIZE")
    return (AWS_PART // page + 1) * page   # the client's smallest part, rounded past a page


def make_file(path, size, part):
    """Sparse but for SEED_BYTES of random bytes at the start of every part, so that no two parts
    are alike (a part sent to the wrong number shows in the ETag) while the file costs little disk."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in range(0, size, part):
            f.seek(offset)
            f.write(os.urandom(min(SEED_BYTES, size - offset)))


def multipart_etags(path, size, parts):
    """{part size: the S3 multipart ETag of the file sent in parts of that size}."""
    out = {}
    with open(path, "rb") as f:
        for part in parts:
            digests = b""
            for offset in range(0, size, part):
                f.seek(offset)
                digests += hashlib.md5(f.read(min(part, size - offset))).digest()
            out[part] = '"%s-%d"' % (hashlib.md5(digests).hexdigest(), (size + part - 1) // part)
    return out


def timed(cmd, env, cwd):
    """(seconds, None) or, for a run that failed, (seconds, its last ERROR line or output)."""
    start = time.monotonic()
    done = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=3600)
    took = time.monotonic() - start
    if done.returncode == 0:
        return took, None
    print(f"{cmd[0]} failed ({done.returncode}):\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}", flush=True)
    errors = [ln for ln in (done.stdout + done.stderr).splitlines() if "ERROR" in ln or "rror" in ln]
    return took, f"exit {done.returncode}: " + (errors[-1] if errors else (done.stdout + done.stderr)[-300:])


def run(args, parts=1010, threads=8):
    part = client_part_size()
    size = parts * part
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="nuv-bench-engine-") as work:
        engine_dir = os.path.join(work, "engine")
        guard = subprocess.Popen([ENGINE_SCRIPT, "guard", engine_dir], stdin=subprocess.PIPE,
                                 start_new_session=True)
        try:
            started = subprocess.run([ENGINE_SCRIPT, "start", engine_dir], capture_output=True, text=True,
                                     env=dict(os.environ, S3_ENGINE_OSD_GB="24"), timeout=300)
            if started.returncode != 0:
                raise SystemExit("the S3 engine did not start:\n" + started.stderr[-3000:])
            found = dict(ln.split("=", 1) for ln in started.stdout.splitlines() if "=" in ln)
            config = {"endpoint": found["S3_ENGINE_ENDPOINT"], "bucket": found["S3_ENGINE_BUCKET"],
                      "access_key": found["S3_ENGINE_ACCESS_KEY"], "secret_key": found["S3_ENGINE_SECRET_KEY"],
                      "prefix": "bench"}
            return measure(args, work, config, size, part, parts, threads)
        finally:
            guard.stdin.close()
            guard.wait(timeout=300)


def measure(args, work, config, size, part, parts, threads):
    data = os.path.join(work, "big.bin")
    print(f"generating {size} bytes ({parts} parts of {part}) and their ETags", flush=True)
    make_file(data, size, part)
    expected = multipart_etags(data, size, [part, AWS_PART])
    token = os.path.join(work, "token")
    with open(token, "w") as f:
        f.write(TOKEN)
    os.chmod(token, 0o600)
    aws_config = os.path.join(work, "aws-config")
    with open(aws_config, "w") as f:
        f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n"
                f"  multipart_threshold = {AWS_PART}\n  multipart_chunksize = {AWS_PART}\n"
                f"  max_concurrent_requests = {threads}\n")
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(AWS_CONFIG_FILE=aws_config, AWS_SHARED_CREDENTIALS_FILE="/dev/null", HOME=work,
               AWS_ACCESS_KEY_ID=config["access_key"], AWS_SECRET_ACCESS_KEY=config["secret_key"],
               ANSI_COLORS_DISABLED="1")
    engine = S3Engine(**config)
    direct = S3Engine(**dict(config, prefix=""))
    figures = []
    with Service(os.path.join(work, "svc"), token=TOKEN, s3_forward=config) as svc:
        svc.set_submission(FILE_ID, project_id=PROJECT, file_name="big.bin")
        runs = [
            ("nuv-client, through the service", "submission/" + FILE_ID, part,
             [os.path.abspath(args.client), "upload", "-t", token, "--server", svc.url, "-f", work,
              "-c", "0", "-n", str(threads), FILE_ID], engine),
            ("aws s3 cp, through the service", "s3/bench/via-service.bin", AWS_PART,
             ["aws", "--endpoint-url", svc.url, "s3", "cp", data, "s3://bench/via-service.bin",
              "--only-show-errors"], engine),
            ("aws s3 cp, straight to the engine", "direct.bin", AWS_PART,
             ["aws", "--endpoint-url", config["endpoint"], "s3", "cp", data,
              f"s3://{config['bucket']}/direct.bin", "--only-show-errors"], direct),
        ]
        for name, key, layout, cmd, where in runs:
            load = os.getloadavg()[0]
            took, failure = timed(cmd, env, work)
            status, headers, _ = where.request("HEAD", key)
            got = {k.lower(): v for k, v in headers}
            ok = status == 200 and got.get("etag") == expected[layout] and int(got.get("content-length", -1)) == size
            figures.append((name, took, size / took / 1e6, (size + layout - 1) // layout, ok, load, failure))
            print(f"{name}: {took:.1f} s, {size / took / 1e6:.0f} MB/s, ETag {got.get('etag')} "
                  f"{'matches' if ok else 'DIFFERS from ' + expected[layout]}, load {load:.1f}", flush=True)
            where.request("DELETE", key)   # the engine's disk is the machine's
            # An upload left open holds its parts on the engine's disk: abort it.
            for r in svc.requests():
                if r.get("upload_id") and r["route"].endswith(":initiate") and key.endswith(r["path"].rsplit("/", 1)[-1]):
                    where.request("DELETE", key, [("uploadId", r["upload_id"])])
        lists = [r for r in svc.requests(route="submission:list")]
        markers = [re.search(r"part-number-marker=(\d+)", r["query"] or "") for r in lists]
        print(f"nuv-client's part lists: {len(lists)} requests, of which {sum(1 for m in markers if m)} "
              f"ask for a page after the first (markers {sorted({m.group(1) for m in markers if m})})")
    print("\n| %.1f GB, %d parts, %d at once | wall time | rate | parts | stored ETag and size | load at start |"
          % (size / 1e9, parts, threads))
    print("|---|---|---|---|---|---|")
    for name, took, rate, n, ok, load, failure in figures:
        outcome = "match" if ok else ("failed, " + failure if failure else "DIFFER")
        print(f"| {name} | {took:.1f} s | {rate:.0f} MB/s | {n} | {outcome} | {load:.1f} |")
    return 0
