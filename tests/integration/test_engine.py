"""The segmented download engine, run through its driver program against the local service.

Each case: the service's files and faults, the driver's command line, then the requests the
service saw and the files left on disk.
"""

import ctypes
import ctypes.util
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import Service, md5_hex

CHUNK = 65536
SMALL = 3 * 1024 * 1024 + 12345          # below the one-worker threshold
THRESHOLD = 10737418                     # largest size fetched by one worker


class _XXH128(ctypes.Structure):
    _fields_ = [("low64", ctypes.c_uint64), ("high64", ctypes.c_uint64)]


_xxhash = ctypes.CDLL(ctypes.util.find_library("xxhash") or "libxxhash.so.0")
_xxhash.XXH3_128bits.restype = _XXH128
_xxhash.XXH3_128bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]


def xxh3_hex(data):
    """The chunk digest the client records: XXH3-128, canonical (big-endian) hex."""
    h = _xxhash.XXH3_128bits(data, len(data))
    return f"{h.high64:016x}{h.low64:016x}"


def driver_path():
    tools = os.environ.get("NUV_TOOLS_DIR")
    if not tools:
        raise RuntimeError("NUV_TOOLS_DIR is not set: run the tests through ctest")
    return os.path.join(tools, "engine_driver")


def data_of(size, seed=1):
    out = bytearray()
    block = md5_hex(str(seed).encode()).encode() * 2048
    while len(out) < size:
        out += block
        block = block[1:] + block[:1]
    return bytes(out[:size])


def parse_range(text):
    first, last = text.split("=", 1)[1].split("-")
    return int(first), int(last) + 1


def read_state(path):
    """The chunks recorded in a state file of the current form: [(begin, end, digest)]."""
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == "florn-state 2", lines[:1]
    assert lines[-1].startswith("end "), lines[-1:]
    return [(int(b), int(e), m) for b, e, m in (line.split() for line in lines[1:-1])]


def write_state(path, chunks, version=2):
    """A state file recording `chunks`: [(begin, end, digest or "-")]; version 1 is the form of
    earlier releases, with MD5 digests."""
    body = f"florn-state {version}\n" + "".join(f"{b} {e} {m}\n" for b, e, m in chunks)
    with open(path, "w") as f:
        f.write(body + f"end {len(chunks)} {md5_hex(body.encode())}\n")


def write_journal(path, size, chunks, version=2):
    """A state journal holding `chunks`: [(begin, end, digest or "-")]."""
    with open(path, "wb") as f:
        f.write(f"florn-journal {version} {size}\n".encode())
        for b, e, m in chunks:
            body = f"{b} {e} {m}".encode()
            f.write(body + b" %08x\n" % zlib.crc32(body))


def read_journal(path):
    """The whole, intact chunk records of a state journal: [(begin, end, digest)]; a torn or
    damaged record ends it."""
    out = []
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except FileNotFoundError:
        return out
    if not lines or not lines[0].startswith(b"florn-journal 2 "):
        return out
    for line in lines[1:-1]:
        body, _, crc = line.rpartition(b" ")
        if crc != b"%08x" % zlib.crc32(body):
            break
        b, e, m = body.decode().split()
        out.append((int(b), int(e), m))
    return out


def read_saved(state_path):
    """Every chunk the state on disk holds: the full state file and its journal."""
    chunks = {(b, e): m for b, e, m in (read_state(state_path) if os.path.exists(state_path) else [])}
    for b, e, m in read_journal(state_path + "-journal"):
        for key in [k for k in chunks if k[0] < e and b < k[1]]:
            del chunks[key]
        chunks[(b, e)] = m
    return sorted((b, e, m) for (b, e), m in chunks.items())


def missing_of(chunks, size):
    """The byte ranges not covered by `chunks`."""
    gaps, pos = [], 0
    for b, e, _ in sorted(chunks):
        if b > pos:
            gaps.append((pos, b))
        pos = max(pos, e)
    if pos < size:
        gaps.append((pos, size))
    return gaps


def wait_until(predicate, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class EngineCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.svc = Service(self.tmp)
        self.svc.start()
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.out)

    def tearDown(self):
        self.svc.stop()
        self._tmp.cleanup()

    def args(self, *extra, procs=3, workers="processes"):
        return [driver_path(), "--dir", self.out, "--procs", str(procs), "--chunk-size", str(CHUNK),
                "--workers", workers, *extra]

    def run_driver(self, *extra, urls=("f1",), procs=3, workers="processes", timeout=120, env=None):
        cmd = self.args(*extra, procs=procs, workers=workers) + [f"{self.svc.url}/data/{u}" for u in urls]
        env = dict(os.environ, ANSI_COLORS_DISABLED="1", **(env or {}))
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)

    def start_driver(self, *extra, procs=3, workers="processes"):
        cmd = self.args(*extra, procs=procs, workers=workers) + [f"{self.svc.url}/data/f1"]
        env = dict(os.environ, ANSI_COLORS_DISABLED="1")
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env, start_new_session=True)

    def ranges(self, file_id="f1"):
        """Range requests for the file, in order; the information request has no range."""
        return [parse_range(r["range"]) for r in self.svc.requests(route="data", file_id=file_id)
                if r.get("range")]

    def folder(self, *parts):
        return os.path.join(self.out, "f1", *parts)

    def assert_asked_once(self, ranges, expected):
        """The range requests `ranges` ask for exactly the byte ranges `expected`. A worker that
        takes over the tail of a busy one's range asks for it anew, so a later request may start
        inside an earlier one (which then stops there); no two start at the same byte, and none
        reaches outside the range it started in."""
        starts = [b for b, _ in ranges]
        self.assertEqual(len(starts), len(set(starts)), f"a byte asked twice: {sorted(ranges)}")
        for b, e in ranges:
            self.assertTrue(any(gb <= b and e <= ge for gb, ge in expected),
                            f"{(b, e)} asks for bytes outside {expected}")
        covered = []
        for b, e in sorted(ranges):
            if covered and b <= covered[-1][1]:
                covered[-1] = (covered[-1][0], max(e, covered[-1][1]))
            else:
                covered.append((b, e))
        self.assertEqual(covered, expected)

    def assert_state_disjoint(self, state):
        """No byte recorded by two chunks: each was written once."""
        for (b1, e1, _), (b2, e2, _) in zip(sorted(state), sorted(state)[1:]):
            self.assertLessEqual(e1, b2, f"chunks {(b1, e1)} and {(b2, e2)} overlap")

    def assert_finished(self, data, name="big.bin"):
        self.assertEqual(sorted(os.listdir(self.folder())), sorted([name, "logs"]))
        with open(self.folder(name), "rb") as f:
            self.assertEqual(f.read(), data)
        # A process killed while saving may leave its temporary file beside the state file.
        logs = [n for n in os.listdir(self.folder("logs")) if not n.startswith(".florn_")]
        self.assertEqual(logs, [name + ".florn"])


class FreshDownload(EngineCase):
    def test_multi_segment_download_with_each_worker_kind(self):
        size = THRESHOLD + 1
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        for workers in ("processes", "threads"):
            with self.subTest(workers=workers):
                # A finished file from the other kind would be recognised; start clean.
                subprocess.run(["rm", "-rf", self.folder()], check=True)
                before = len(self.ranges())
                p = self.run_driver(workers=workers)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                ranges = self.ranges()[before:]
                # 3 workers, plus the remainder; any more take over the tail of a busy one.
                block = size // 3
                self.assertLessEqual({0, block, 2 * block, 3 * block}, {b for b, _ in ranges})
                self.assert_asked_once(ranges, [(0, size)])
                self.assert_finished(data)
                state = read_state(self.folder("logs", "big.bin.florn"))
                self.assertEqual(missing_of(state, size), [])
                self.assert_state_disjoint(state)
                self.assertTrue(all(m == xxh3_hex(data[b:e]) for b, e, m in state))

    def test_slow_first_segment_is_taken_over_by_idle_workers(self):
        size = 64 << 20
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        # Only the request for the first segment is slow; the other three finish at once.
        self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=0-", rate=512 << 10)
        p = self.run_driver(procs=4)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_finished(data)
        state = read_state(self.folder("logs", "big.bin.florn"))
        self.assertEqual(missing_of(state, size), [])
        self.assert_state_disjoint(state)

        requests = [r for r in self.svc.requests(route="data", file_id="f1") if r.get("range")]
        first = [r for r in requests if parse_range(r["range"])[0] == 0]
        self.assertEqual(len(first), 1, requests)
        segment = parse_range(first[0]["range"])[1]
        helpers = [parse_range(r["range"]) for r in requests if 0 < parse_range(r["range"])[0] < segment]
        self.assertTrue(helpers, requests)
        self.assert_asked_once([parse_range(r["range"]) for r in requests], [(0, size)])
        # Most of the first segment came through the requests that took it over.
        self.assertLess(first[0]["sent"], segment // 2, first[0])

    def test_take_over_splits_by_rate_so_both_end_together(self):
        # Two workers, three segments: the first is sent at an eighth of the others' rate. The
        # other worker fetches the second and third, then takes over the tail of the first so
        # that both end at once: the slow request keeps r_s / (r_s + r_f) of the file, where
        # halving what was left would leave it about twice that.
        size = THRESHOLD + 1
        slow, fast, chunk = 512 << 10, 4 << 20, 256 << 10
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=0-", rate=slow)
        self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", rate=fast)
        p = self.run_driver("--chunk-size", str(chunk), procs=2)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_finished(data)
        requests = [r for r in self.svc.requests(route="data", file_id="f1") if r.get("range")]
        ranges = [parse_range(r["range"]) for r in requests]
        self.assert_asked_once(ranges, [(0, size)])
        first = next(r for r in requests if parse_range(r["range"])[0] == 0)
        segment = parse_range(first["range"])[1]
        helpers = [b for b, _ in ranges if 0 < b < segment]
        self.assertEqual(len(helpers), 1, ranges)
        split = helpers[0]
        self.assertLessEqual(abs(split - size * slow // (slow + fast)), chunk, (split, ranges))
        # The slow request stopped where the helper began.
        self.assertLess(first["sent"] - split, chunk, first)
        state = read_state(self.folder("logs", "big.bin.florn"))
        self.assertEqual(missing_of(state, size), [])
        self.assert_state_disjoint(state)
        self.assertIn(split, {b for b, _, _ in state})

    def test_whole_file_digest_follows_the_transfer(self):
        size = 64 << 20
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        # Every range at 16 MiB/s, as over a real network, so hashing is never the bound.
        self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", rate=16 << 20)
        p = self.run_driver("--debug", procs=4)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_finished(data)
        found = re.search(r"Whole-file digest: (\d+) bytes left to hash", p.stdout + p.stderr)
        self.assertTrue(found, p.stdout + p.stderr)
        # Segments shrink towards the end and the digest follows the completed prefix, so only
        # the last few short segments are left when the last byte arrives; four equal segments
        # leave half the file or more.
        self.assertLessEqual(int(found.group(1)), size // 4)

    def test_each_worker_keeps_its_connection_and_a_dropped_one_is_replaced(self):
        # Many segments per worker. A worker sends each of its queued segments over the one
        # connection it keeps; only a worker whose request was cut short (a take-over of its
        # tail, or a reset) opens another. A reset connection is never asked again. As on a
        # clean long link, the first answer of a connection is the slowest (its handshakes and
        # slow start), so a kept connection delivers more than a new one.
        size, procs = 40 << 20, 4
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        for workers, fault in (("processes", None), ("threads", None),
                               ("processes", dict(skip=3, times=1, reset_after=1 << 20))):
            with self.subTest(workers=workers, fault=fault):
                subprocess.run(["rm", "-rf", self.folder()], check=True)
                self.svc.clear_faults()
                reset = self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", **fault) if fault else None
                self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", reused=False, rate=8 << 20)
                self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", rate=32 << 20)
                before = len(self.svc.requests())
                p = self.run_driver(procs=procs, workers=workers)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assert_finished(data)
                requests = [r for r in self.svc.requests()[before:] if r.get("range")]
                ranges = [parse_range(r["range"]) for r in requests]
                self.assert_asked_once(ranges, [(0, size)])
                # A request that starts inside another's range took over its tail, or asked
                # again for the rest of a broken answer.
                inner = [r for r, (b, _) in zip(requests, ranges)
                         if any(ob < b < oe for ob, oe in ranges)]
                queued = [r for r in requests if r not in inner]
                self.assertGreaterEqual(len(queued), 2 * procs)
                self.assertLessEqual(len({r["connection"] for r in queued}), procs + (1 if fault else 0),
                                     [(r["connection"], r["range"]) for r in requests])
                self.assertLessEqual(len({r["connection"] for r in requests}),
                                     procs + len(inner) + (1 if fault else 0))
                cut = [r for r in requests if reset is not None and r.get("fault") == reset]
                self.assertEqual(len(cut), 1 if fault else 0)
                for r in cut:
                    self.assertEqual([o["seq"] for o in requests if o["connection"] == r["connection"]
                                      and o["seq"] > r["seq"]], [])

    def test_kept_connection_far_slower_than_a_new_one_is_replaced(self):
        # As on a lossy link: the first answer of every connection is fast, any later one slow.
        # A worker whose kept connection delivered far less than its new ones did closes it,
        # so every slow answer is the last of its connection, and the file still arrives whole.
        size = 24 << 20
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        slow = self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", reused=True, rate=4 << 20)
        self.svc.add_fault("GET", r"/data/f1$", range=r"^bytes=", rate=64 << 20)
        p = self.run_driver(procs=2)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_finished(data)
        requests = [r for r in self.svc.requests(route="data", file_id="f1") if r.get("range")]
        self.assert_asked_once([parse_range(r["range"]) for r in requests], [(0, size)])
        slow_ones = [r for r in requests if r.get("fault") == slow]
        self.assertTrue(slow_ones, requests)
        for r in slow_ones:
            later = [o["range"] for o in requests if o["connection"] == r["connection"] and o["seq"] > r["seq"]]
            self.assertEqual(later, [], (r["range"], [(o["connection"], o["range"]) for o in requests]))

    def test_worker_count_threshold(self):
        for size, workers in ((THRESHOLD, 1), (THRESHOLD + 1, 3)):
            with self.subTest(size=size):
                fid = f"s{size}"
                self.svc.add_file(fid, generate=size, seed=3, name="t.bin")
                p = self.run_driver(urls=(fid,))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                # One segment per worker, plus the remainder; any further requests are
                # takeovers, which start inside the segments (and never with one worker).
                block = size // workers
                segments = set(range(0, size, block))
                self.assertEqual(len(segments), 1 if workers == 1 else 4)
                starts = {b for b, _ in self.ranges(fid)}
                self.assertLessEqual(segments, starts)
                if workers == 1:
                    self.assertEqual(starts, segments)

    def test_token_goes_with_information_and_range_requests(self):
        self.svc.add_file("f1", data=data_of(SMALL), name="big.bin")
        p = self.run_driver("--token", "secret-token")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertTrue(all(r["token"] for r in self.svc.requests(route="data")))
        self.assertNotIn("secret-token", p.stdout + p.stderr)

    def test_https_with_ca_from_environment(self):
        svc = Service(os.path.join(self.tmp, "tls"), tls=True)
        with svc:
            data = data_of(SMALL)
            svc.add_file("f1", data=data, name="big.bin")
            env = dict(os.environ, ANSI_COLORS_DISABLED="1", **svc.env())
            p = subprocess.run(self.args() + [f"{svc.url}/data/f1"], capture_output=True, text=True,
                               timeout=120, env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assert_finished(data)


class SegmentFaults(EngineCase):
    def test_broken_body_is_retried_from_first_unwritten_byte(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        cut = 3 * CHUNK + 100
        # A clean close, a stall and a reset, each after 3 chunks and a bit. Every byte that
        # arrived is kept, the short piece as a chunk of its own, and the retry asks from the
        # first byte not written (a reset may discard bytes the client had not read yet).
        for fault, exact in ((dict(truncate_after=cut), True),
                             (dict(stall_after=cut, stall=600), True),
                             (dict(reset_after=cut), False)):
            with self.subTest(fault=fault):
                subprocess.run(["rm", "-rf", self.folder()], check=True)
                self.svc.clear_faults()
                # The first request is the information request; the second the only segment.
                self.svc.add_fault("GET", r"/data/f1$", skip=1, times=1, **fault)
                before = len(self.ranges())
                p = self.run_driver(env={"NUV_INTERNAL_STALL_SECONDS": "2"})
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                first, retry = self.ranges()[before:]
                self.assertEqual(first, (0, SMALL))
                self.assertEqual(retry[1], SMALL)
                self.assert_finished(data)
                if exact:
                    self.assertEqual(retry[0], cut)
                    state = read_state(self.folder("logs", "big.bin.florn"))
                    self.assertIn((3 * CHUNK, cut, xxh3_hex(data[3 * CHUNK:cut])), state)
                else:
                    self.assertLessEqual(retry[0], cut)

    def test_server_capping_its_answers_delivers_the_file_in_pieces(self):
        size = 8 << 20
        cap = 3 << 19  # 1.5 MiB
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", cap_range=cap)
        p = self.run_driver("--debug")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # Each attempt keeps what came and asks from the first missing byte.
        self.assertEqual(self.ranges(), [(k * cap, size) for k in range(6)])
        self.assertEqual(p.stdout.count("Segment corruption: (non-fatal) retrying"), 5)
        self.assert_finished(data)

    def test_six_failed_attempts_give_up_and_record_the_url(self):
        self.svc.add_file("f1", data=data_of(SMALL), name="big.bin")
        for extra, recorded in (((), "f1: File checksum is invalid"),
                                (("--no-file-md5sum",), "f1: The download is incomplete")):
            with self.subTest(extra=extra):
                self.svc.clear_faults()
                self.svc.add_fault("GET", r"/data/f1$", skip=1, status=500)
                before = len(self.ranges())
                p = self.run_driver(*extra)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn("ERROR: Max retries exceeded.", p.stdout)
                self.assertIn("ERROR: " + recorded, p.stdout)
                self.assertEqual(self.ranges()[before:], [(0, SMALL)] * 6)
                self.assertTrue(os.path.exists(self.folder("big.bin.partial")))
                self.assertFalse(os.path.exists(self.folder("big.bin")))

    def test_bodies_empty_six_times_abort_the_segment(self):
        self.svc.add_file("f1", data=data_of(SMALL), name="big.bin")
        # Each answer announces, and cleanly ends after, no byte of the asked range. (Answers
        # cut short after some bytes are progress: they do not draw on the budget.)
        self.svc.add_fault("GET", r"/data/f1$", skip=1, headers={"Content-Length": "0"})
        p = self.run_driver()
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("ERROR: Download aborted: Segment corruption. Max retries exceeded.", p.stdout)
        self.assertEqual(self.ranges(), [(0, SMALL)] * 6)

    def test_short_body_is_retried_for_the_rest(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", skip=1, times=1, truncate_after=CHUNK + 7)
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.ranges(), [(0, SMALL), (CHUNK + 7, SMALL)])
        self.assert_finished(data)

    def test_server_ignoring_range_gets_nothing_written(self):
        size = THRESHOLD + 1
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", ignore_range=True)
        p = self.run_driver()
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("f1: File checksum is invalid", p.stdout)
        with open(self.folder("big.bin.partial"), "rb") as f:
            partial = f.read()
        # A 200 to a range request is a failed attempt: not a byte of it is written.
        self.assertEqual(partial, bytes(size))


class WholeFileCheck(EngineCase):
    def test_wrong_server_md5_drops_the_recorded_chunks(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin", md5="0" * 32)
        p = self.run_driver()
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("ERROR: f1: File checksum is invalid", p.stdout)
        self.assertIn("Run the same command again to fetch the whole file anew.", p.stdout)
        # Every byte arrived, so the chunks describe bytes the service does not have: the
        # partial file stays, its record of chunks does not.
        self.assertTrue(os.path.exists(self.folder("big.bin.partial")))
        self.assertEqual(os.listdir(self.folder("logs")), [])
        # The next run fetches every byte again. With the whole-file check off the server's
        # digest plays no part.
        before = len(self.ranges())
        p = self.run_driver("--no-file-md5sum")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.ranges()[before:], [(0, SMALL)])
        self.assert_finished(data)

    def test_missing_chunks_are_kept_when_the_whole_file_check_fails(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        # The one segment stops short after a chunk, then brings nothing until its budget is
        # spent: the file has a gap, and what arrived is kept.
        self.svc.add_fault("GET", r"/data/f1$", skip=1, times=1, truncate_after=CHUNK)
        self.svc.add_fault("GET", r"/data/f1$", skip=2, status=500)
        p = self.run_driver()
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertNotIn("fetch the whole file anew", p.stdout)
        self.assertEqual(missing_of(read_saved(self.folder("logs", "big.bin.florn")), SMALL),
                         [(CHUNK, SMALL)])

    def test_no_content_length_falls_back_to_whole_body_without_token(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", drop_headers=["Content-Length"])
        # A partial file of some earlier attempt is not taken for the body just fetched.
        os.makedirs(self.folder())
        with open(self.folder("big.bin.partial"), "wb") as f:
            f.write(b"stale")
        p = self.run_driver("--token", "secret-token", "--debug")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # No length, but a digest: the body is still checked against it.
        self.assertIn("Validating checksum...", p.stdout)
        self.assertNotIn("checksum validation disabled", p.stdout)
        reqs = self.svc.requests(route="data")
        self.assertEqual([(r["token"], r.get("range")) for r in reqs], [(True, None), (False, None)])
        # The body went into a new partial file and took the final name once checked.
        self.assertEqual(sorted(os.listdir(self.folder())), ["big.bin", "logs"])
        with open(self.folder("big.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.listdir(self.folder("logs")), [])

    def test_whole_body_without_any_digest_is_kept_with_a_warning(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", drop_headers=["Content-Length", "Content-MD5"])
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("big.bin could not be verified", p.stdout)
        self.assertEqual(sorted(os.listdir(self.folder())), ["big.bin", "logs"])
        # Asked not to check, the user hears nothing of it.
        p = self.run_driver("--no-file-md5sum")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("could not be verified", p.stdout)

    def test_empty_file(self):
        self.svc.add_file("f1", data=b"", name="empty.bin")
        self.svc.add_file("f2", data=b"", name="empty2.bin")
        self.svc.add_fault("GET", r"/data/f2$", drop_headers=["Content-MD5"])
        p = self.run_driver(urls=("f1", "f2"))
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(os.path.getsize(self.folder("empty.bin")), 0)
        self.assertIn("ERROR: f2: Cannot validate this file since the server did not provide an md5sum.",
                      p.stdout)

    def test_whole_body_error_status(self):
        self.svc.add_file("f1", data=b"x", name="x.bin")
        self.svc.add_fault("GET", r"/data/f1$", skip=1, status=404)
        self.svc.add_fault("GET", r"/data/f1$", drop_headers=["Content-Length"])
        p = self.run_driver()
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn(f"ERROR: [404] Unable to download url {self.svc.url}/data/f1", p.stdout)
        self.assertIn(f"ERROR: f1: Unable to connect to {self.svc.url}/data/f1", p.stdout)

    def test_information_request_error(self):
        p = self.run_driver(urls=("nope",))
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("ERROR: nope: 404", p.stdout)


class ClientEdges(EngineCase):
    def test_url_list_edges(self):
        blocker = os.path.join(self.tmp, "plain-file")
        with open(blocker, "w") as f:
            f.write("x")
        self.svc.add_file("f1", data=data_of(SMALL), name="big.bin")
        cases = [
            ("no urls", [], 0, "WARNING: No file urls given."),
            ("folder that cannot be written", ["--dir", os.path.join(blocker, "dl")], 1,
             f"ERROR: Unable to write to download to directory '{os.path.join(blocker, 'dl')}': "),
        ]
        for name, extra, status, line in cases:
            with self.subTest(name):
                urls = [f"{self.svc.url}/data/f1"] if extra else []
                p = subprocess.run(self.args() + extra + urls, capture_output=True, text=True,
                                   timeout=120, env=dict(os.environ, ANSI_COLORS_DISABLED="1"))
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(line, p.stdout)
                self.assertEqual(self.svc.requests(), [])

    def test_url_without_scheme_is_fetched_over_https(self):
        svc = Service(os.path.join(self.tmp, "tls"), tls=True)
        with svc:
            data = data_of(SMALL)
            svc.add_file("f1", data=data, name="big.bin")
            bare = svc.url.split("://", 1)[1] + "/data/f1"
            env = dict(os.environ, ANSI_COLORS_DISABLED="1", **svc.env())
            p = subprocess.run(self.args() + [bare], capture_output=True, text=True, timeout=120,
                               env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn(f"downloaded https://{bare}\n", p.stdout)
            self.assert_finished(data)

    def test_partial_inside_a_name_is_kept(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="a.partial.bin")
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_finished(data, name="a.partial.bin")


class SegmentDigestsOff(EngineCase):
    def test_without_segment_digests(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        p = self.run_driver("--no-segment-md5sums")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_finished(data)
        state = read_state(self.folder("logs", "big.bin.florn"))
        self.assertEqual(missing_of(state, SMALL), [])
        self.assertEqual({m for _, _, m in state}, {"-"})

    def test_resume_with_and_without_segment_digests(self):
        # A finished run's file back under its partial name with one chunk overwritten and
        # another left out of the state. Whenever the recorded chunks are not checked, the
        # overwritten one is trusted and only the left-out one is fetched again.
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="big.bin")
        no_digests = "ERROR: User opted to check segment md5sums on restart. Previous download " \
                     "did not record segment md5sums (--no-segment-md5sums)."
        cases = [
            ("recorded without, resumed with", ["--no-segment-md5sums"], [], True),
            ("recorded with, resumed without", [], ["--no-segment-md5sums"], False),
        ]
        for name, first, resumed, error_line in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.folder()], check=True)
                p = self.run_driver(*first)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                state_path = self.folder("logs", "big.bin.florn")
                state = read_state(state_path)
                left_out = state[5]
                write_state(state_path, state[:5] + state[6:])
                os.rename(self.folder("big.bin"), self.folder("big.bin.partial"))
                with open(self.folder("big.bin.partial"), "r+b") as f:
                    f.seek(2 * CHUNK + 10)
                    f.write(b"garbage")
                before = len(self.ranges())
                p = self.run_driver(*resumed, "--no-file-md5sum")
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(self.ranges()[before:], [left_out[:2]])
                self.assertNotIn("Redownloading", p.stdout)
                self.assertEqual(no_digests in p.stdout, error_line, p.stdout)
                self.assertNotIn("Checking", p.stdout + p.stderr)
                with open(self.folder("big.bin"), "rb") as f:
                    kept = f.read()
                self.assertEqual(kept[2 * CHUNK + 10:2 * CHUNK + 17], b"garbage")
                self.assertEqual(kept[5 * CHUNK:6 * CHUNK], data[5 * CHUNK:6 * CHUNK])


class Resume(EngineCase):
    def download_once(self, data):
        self.svc.add_file("f1", data=data, name="big.bin")
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return len(self.ranges())

    def test_finished_file_is_recognised_through_its_state(self):
        data = data_of(SMALL)
        before = self.download_once(data)
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(len(self.ranges()), before)
        self.assert_finished(data)

    def test_partial_beside_a_finished_file_is_checked_and_takes_its_name(self):
        data = data_of(SMALL)
        before = self.download_once(data)
        damaged = bytearray(data)
        damaged[CHUNK] ^= 0xFF
        for partial, status in ((data, 0), (bytes(damaged), 2)):
            with self.subTest(damaged=status != 0):
                with open(self.folder("big.bin.partial"), "wb") as f:
                    f.write(partial)
                inode = os.stat(self.folder("big.bin.partial")).st_ino
                p = self.run_driver()
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertEqual(len(self.ranges()), before)
                with open(self.folder("big.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)
                if status == 0:
                    self.assertEqual(os.stat(self.folder("big.bin")).st_ino, inode)
                    self.assert_finished(data)
                else:
                    # The finished file is not what was compared: the partial one was.
                    self.assertIn("ERROR: f1: File checksum is invalid", p.stdout)
                    self.assertTrue(os.path.exists(self.folder("big.bin.partial")))

    def test_changed_byte_in_a_kept_chunk_is_the_only_one_fetched_again(self):
        # The state as this release writes it, and as earlier releases did (MD5 digests, the
        # newest chunks still in the journal): a byte flipped in a kept chunk is found either
        # way, only that chunk is fetched again, and the state left is of the current form.
        data = data_of(SMALL)
        self.download_once(data)
        state_path = self.folder("logs", "big.bin.florn")
        for earlier in (False, True):
            with self.subTest(earlier_release=earlier):
                os.rename(self.folder("big.bin"), self.folder("big.bin.partial"))
                if earlier:
                    chunks = [(b, e, md5_hex(data[b:e])) for b, e, _ in read_state(state_path)]
                    write_state(state_path, chunks[:20], version=1)
                    write_journal(state_path + "-journal", SMALL, chunks[20:], version=1)
                with open(self.folder("big.bin.partial"), "r+b") as f:
                    f.seek(2 * CHUNK + 10)
                    f.write(bytes([data[2 * CHUNK + 10] ^ 1]))
                before = len(self.ranges())
                p = self.run_driver()
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn("WARNING: Redownloading 1 corrupt segments.", p.stdout)
                self.assertEqual(self.ranges()[before:], [(2 * CHUNK, 3 * CHUNK)])
                self.assert_finished(data)
                state = read_state(state_path)
                self.assertEqual(missing_of(state, SMALL), [])
                self.assertTrue(all(m == xxh3_hex(data[b:e]) for b, e, m in state), state)

    def test_garbled_state_file_restarts(self):
        data = data_of(SMALL)
        before = self.download_once(data)
        os.rename(self.folder("big.bin"), self.folder("big.bin.partial"))
        with open(self.folder("logs", "big.bin.florn"), "r+b") as f:
            f.seek(30)
            f.write(b"#")
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        state = self.folder("logs", "big.bin.florn")
        self.assertIn(f"ERROR: Unable to resume file state: Bad save state: {state}, will restart entire download",
                      p.stdout)
        self.assertEqual(self.ranges()[before:], [(0, SMALL)])
        self.assert_finished(data)

    def interrupted_then_resumed(self, workers, sig, expect_status):
        size = THRESHOLD + 1 + 3 * CHUNK
        data = data_of(size)
        self.svc.add_file("f1", data=data, name="big.bin")
        self.svc.clear_faults()
        # Slow enough that the download is surely caught in the middle.
        self.svc.add_fault("GET", r"/data/f1$", skip=1, rate=400000)
        proc = self.start_driver("--save-interval", str(CHUNK), workers=workers)
        try:
            state = self.folder("logs", "big.bin.florn")
            wait_until(lambda: len(read_saved(state)) >= 6, what="saved state")
            os.killpg(proc.pid, sig)
            out, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=30)
        self.assertEqual(proc.returncode, expect_status, out)
        self.assertTrue(os.path.exists(self.folder("big.bin.partial")))
        recorded = read_saved(self.folder("logs", "big.bin.florn"))
        missing = missing_of(recorded, size)
        self.assertNotEqual(missing, [])
        self.svc.clear_faults()
        before = len(self.ranges())
        p = self.run_driver(workers=workers)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assert_asked_once(self.ranges()[before:], missing)
        self.assert_finished(data)

    def test_killed_process_group_resumes_with_missing_ranges_only(self):
        for workers in ("processes", "threads"):
            with self.subTest(workers=workers):
                self.interrupted_then_resumed(workers, signal.SIGKILL, -signal.SIGKILL)
                subprocess.run(["rm", "-rf", self.folder()], check=True)

    def test_ctrl_c_stops_with_130_and_resumes(self):
        for workers in ("processes", "threads"):
            with self.subTest(workers=workers):
                self.interrupted_then_resumed(workers, signal.SIGINT, 130)
                subprocess.run(["rm", "-rf", self.folder()], check=True)

    def test_workers_die_with_a_killed_coordinator(self):
        self.svc.add_file("f1", generate=THRESHOLD + 1, name="big.bin")
        self.svc.add_fault("GET", r"/data/f1$", skip=1, rate=200000)
        proc = self.start_driver()
        try:
            def children():
                try:
                    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                        return [int(x) for x in f.read().split()]
                except FileNotFoundError:
                    return []
            wait_until(lambda: len(children()) == 3, what="three workers")
            kids = children()
            proc.kill()
            proc.wait(timeout=30)
            wait_until(lambda: not any(os.path.exists(f"/proc/{k}") and
                                       open(f"/proc/{k}/stat").read().split()[2] != "Z" for k in kids),
                       what="workers to end")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=30)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.stdout.close()
            proc.stderr.close()


class FileNamedLikeTheStateFolder(EngineCase):
    """A file named "logs" cannot have the state folder "logs" beside it: its state lies in
    its own folder instead, where resumes and later runs find it."""

    def test_resumes_and_is_recognised_through_its_state(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="logs")
        # Six answers end after one chunk each, then none brings a byte: the first six chunks
        # are left.
        self.svc.add_fault("GET", r"/data/f1$", skip=1, times=6, headers={"Content-Length": str(CHUNK)})
        self.svc.add_fault("GET", r"/data/f1$", skip=7, status=500)
        p = self.run_driver()
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(sorted(os.listdir(self.folder())), ["logs.florn", "logs.partial"])
        self.assertEqual(missing_of(read_saved(self.folder("logs.florn")), SMALL), [(6 * CHUNK, SMALL)])

        self.svc.clear_faults()
        before = len(self.ranges())
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.ranges()[before:], [(6 * CHUNK, SMALL)])
        self.assertEqual(sorted(os.listdir(self.folder())), ["logs", "logs.florn"])
        with open(self.folder("logs"), "rb") as f:
            self.assertEqual(f.read(), data)

        before = len(self.ranges())
        p = self.run_driver()
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.ranges()[before:], [])

    def test_state_folder_in_the_way(self):
        data = data_of(SMALL)
        self.svc.add_file("f1", data=data, name="logs")
        cases = [
            # name, whole body, files left in the folder "logs" beforehand, status, what stays
            ("an earlier attempt's own state goes", False, ["logs.florn", "logs.florn-journal"], 0,
             ["logs", "logs.florn"]),
            ("an empty folder goes before a whole body", True, [], 0, ["logs"]),
            ("another file's state stays, and the file keeps its partial name", False,
             ["other.bin.florn"], 2, ["logs", "logs.florn", "logs.partial"]),
        ]
        for name, whole_body, held, status, left in cases:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.folder()], check=True)
                os.makedirs(self.folder("logs"))
                for n in held:
                    with open(self.folder("logs", n), "w") as f:
                        f.write("state of an earlier run\n")
                self.svc.clear_faults()
                if whole_body:
                    self.svc.add_fault("GET", r"/data/f1$", drop_headers=["Content-Length"])
                p = self.run_driver()
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertEqual(sorted(os.listdir(self.folder())), left)
                if status == 0:
                    with open(self.folder("logs"), "rb") as f:
                        self.assertEqual(f.read(), data)
                else:
                    self.assertEqual(os.listdir(self.folder("logs")), held)
                    self.assertIn(f"holds the download state of other files, so "
                                  f"{self.folder('logs.partial')} cannot take its name. Move that "
                                  "folder elsewhere and run the download again.", p.stdout)


if __name__ == "__main__":
    unittest.main()
