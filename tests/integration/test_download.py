"""The download command end to end against the local service.

Each case: the service's files and faults, the command line, then the requests the service saw,
the files on disk, the summary and the exit status.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import answered_by, Service, md5_hex, run_client, sha256_hex, start_client, write_token
from tar_builder import member, tar_bytes  # tests/service, which harness puts on the path

CHUNK = 1000  # --http-chunk-size for the grouping cases
FAST = ["--wait-time", "0"]


def blob(size, seed=0):
    out = bytearray()
    block = md5_hex(str(seed).encode()).encode()
    while len(out) < size:
        out += block
        block = md5_hex(block).encode()
    return bytes(out[:size])


class DownloadCase(unittest.TestCase):
    tls = False
    token = None

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.svc = Service(self.tmp, tls=self.tls, token=self.token)
        self.svc.start()
        self.dl = os.path.join(self.tmp, "dl")
        os.mkdir(self.dl)

    def tearDown(self):
        self.svc.stop()
        self._tmp.cleanup()

    def add(self, file_id, size, seed=None, **kw):
        data = blob(size, file_id if seed is None else seed)
        self.svc.add_file(file_id, data=data, name=file_id + ".dat", **kw)
        return data

    def download(self, *args, server=None, input=None, env=None, answers=None, stdin_path=None,
                 stdin_closed=False):
        cmd = ["download", "--server", server or self.svc.url, "-d", self.dl] + list(args)
        return run_client(cmd, cwd=self.tmp, env={**self.svc.env(), **(env or {})}, input=input,
                          answers=answers, stdin_path=stdin_path, stdin_closed=stdin_closed)

    def path(self, file_id):
        return os.path.join(self.dl, file_id, file_id + ".dat")

    def read(self, file_id):
        with open(self.path(file_id), "rb") as f:
            return f.read()

    def group_posts(self, route="data_post"):
        return [r for r in self.svc.requests(route=route) if r["query"] == "tarfile"]

    def assertSummary(self, result, ok, failed=0):
        out = result.stdout
        self.assertIn(f"Successfully downloaded: {ok}\n", out, result.stdout + result.stderr)
        if failed:
            self.assertIn(f"Failed downloads: {failed}\n", out)
        else:
            self.assertNotIn("Failed downloads", out)


class GroupingAndTokens(DownloadCase):
    token = "secret-token"

    def test_groups_big_files_side_files_and_token_placement(self):
        data = {
            "s1": self.add("s1", 100),
            "s2": self.add("s2", CHUNK),             # exactly the bound: still small
            "c1": self.add("c1", 10, access="controlled"),
            "b1": self.add("b1", CHUNK + 1),        # one byte more: big
            "r1": self.add("r1", 20),               # related file of b2
            "b2": self.add("b2", 10, index_files=["r1"], annotations={"a1": "note one\n"}),
        }
        token_file = write_token(os.path.join(self.tmp, "token"), self.token)
        result = self.download("-t", token_file, "-c", str(CHUNK), *FAST,
                               "s1", "s2", "c1", "b1", "b2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 5)

        # Open and controlled files never share a group; s1 and s2 fit one group.
        groups = sorted(sorted(r["json"]["ids"]) for r in self.group_posts())
        self.assertEqual(groups, [["c1"], ["s1", "s2"]])
        self.assertEqual([r["file_id"] for r in self.svc.requests(route="data", method="GET")
                          if r["file_id"] in ("s1", "s2", "c1")], [])
        for file_id in ("s1", "s2", "c1", "b1", "b2"):
            self.assertEqual(self.read(file_id), data[file_id], file_id)
        with open(os.path.join(self.dl, "b2", "r1.dat"), "rb") as f:
            self.assertEqual(f.read(), data["r1"])
        with open(os.path.join(self.dl, "b2", "annotations.txt")) as f:
            self.assertEqual(f.read(), "note one\n")
        self.assertFalse([n for n in os.listdir(self.dl) if n.endswith(".tar")])
        self.assertFalse([n for n in os.listdir(self.tmp) if n.endswith(".tar")])

        # The token goes exactly where it belongs.
        expected = {"versions": False, "metadata": False, "legacy_metadata": False,
                    "data": True, "data_post:tarfile": True, "data_post:compress": False}
        seen = {}
        for r in self.svc.requests():
            key = r["route"] + (":" + r["query"] if r["route"] == "data_post" else "")
            seen.setdefault(key, set()).add(r["token"])
            if r["token"]:
                self.assertEqual(r["token_sha256"], sha256_hex(self.token))
        self.assertEqual({k: v for k, v in seen.items()}, {k: {v} for k, v in expected.items()})
        self.assertNotIn(self.token, result.stdout + result.stderr)

    def test_whole_body_fallback_goes_without_token(self):
        data = self.add("w1", CHUNK + 1)
        self.svc.add_fault("GET", r"/data/w1$", drop_headers=["Content-Length"])
        token_file = write_token(os.path.join(self.tmp, "token"), self.token)
        result = self.download("-t", token_file, "-c", str(CHUNK), *FAST, "w1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read("w1"), data)
        # The information request carries the token, the whole-body request does not.
        self.assertEqual([r["token"] for r in self.svc.requests(route="data", file_id="w1")],
                         [True, False])

    def test_without_token_no_request_carries_the_header(self):
        self.add("s1", 10)
        self.add("b1", 10, annotations={"a1": "x\n"})
        result = self.download(*FAST, "s1", "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(all(not r["token"] for r in self.svc.requests()))
        self.assertTrue(all("x-auth-token" not in r["headers"] for r in self.svc.requests()))

    def test_controlled_group_refused_is_counted_failed_and_status_2(self):
        self.add("o1", 10)
        self.add("c1", 10, access="controlled")
        result = self.download(*FAST, "o1", "c1")  # no token: the controlled group gets 403
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertSummary(result, 1, failed=1)
        self.assertTrue(os.path.exists(self.path("o1")))
        self.assertFalse(os.path.exists(self.path("c1")))
        # Refused groups are not retried.
        self.assertEqual(len([r for r in self.group_posts() if r["json"]["ids"] == ["c1"]]), 1)

    def test_a_refusal_of_a_request_without_token_says_to_pass_one(self):
        self.add("c1", 10, access="controlled")
        self.add("c2", CHUNK + 1, access="controlled")
        hint = ("WARNING: The service refused a request that went without a token: pass the file "
                "that holds your token with -t/--token-file.")
        result = self.download("-c", str(CHUNK), *FAST, "c1", "c2")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        # Both the group and the big file were refused; the hint comes once, on its own line.
        self.assertIn("ERROR: c2: ", result.stdout)
        self.assertSummary(result, 0, failed=2)
        self.assertEqual(result.stdout.splitlines().count(hint), 1, result.stdout)
        # With a token, wrong or not, the refusal is the service's alone.
        wrong = write_token(os.path.join(self.tmp, "wrong"), "not-the-token")
        result = self.download("-c", str(CHUNK), *FAST, "-t", wrong, "c1", "c2")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("ERROR: c2: ", result.stdout)
        self.assertNotIn(hint, result.stdout)


def overlapping(records, held):
    """Pairs of requests that met in the service: each answer is held back `held` seconds, so
    one sent after another's answer arrives at least that much later."""
    return [(a["seq"], b["seq"]) for i, a in enumerate(records) for b in records[i + 1:]
            if abs(a["time"] - b["time"]) < held]


class Overlap(DownloadCase):
    def test_groups_and_metadata_requests_are_in_flight_together(self):
        # Eight small files, two to a group: four group archives. Each answer is held back a
        # second, so requests sent one after the other could never meet in the service.
        data = {f"s{k}": self.add(f"s{k}", 600) for k in range(8)}
        self.svc.add_fault("POST", r"/data$", query="tarfile", delay=1)
        self.svc.add_fault("POST", r"/files$", delay=1)
        result = self.download("-c", str(CHUNK), "-n", "4", *FAST, *sorted(data))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 8)
        for file_id, content in data.items():
            self.assertEqual(self.read(file_id), content, file_id)

        groups = self.group_posts()
        self.assertEqual(sorted(sorted(r["json"]["ids"]) for r in groups),
                         [[f"s{2 * k}", f"s{2 * k + 1}"] for k in range(4)])
        self.assertTrue(overlapping(groups, 1.0), groups)
        metadata = self.svc.requests(route="metadata") + self.svc.requests(route="legacy_metadata")
        self.assertEqual(len(metadata), 2)
        self.assertTrue(overlapping(metadata, 1.0), metadata)
        self.assertFalse([n for n in os.listdir(self.dl) if ".tar" in n])

    def test_files_for_one_worker_are_fetched_side_by_side(self):
        # Above the group bound, below the size that gets several workers; one related file.
        data = {f"m{k}": self.add(f"m{k}", (2 << 20) + k) for k in range(3)}
        data["r0"] = self.add("r0", 50)
        self.svc.add_file("m0", data=data["m0"], name="m0.dat", index_files=["r0"])
        self.svc.add_fault("GET", r"/data/m\d$", delay=1)
        result = self.download("-n", "3", "--no-annotations", *FAST, "m0", "m1", "m2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 3)
        for file_id in ("m0", "m1", "m2"):
            self.assertEqual(self.read(file_id), data[file_id], file_id)
        with open(os.path.join(self.dl, "m0", "r0.dat"), "rb") as f:
            self.assertEqual(f.read(), data["r0"])
        # The information requests of different files met in the service.
        first = {}
        for r in self.svc.requests(route="data", method="GET"):
            first.setdefault(r["file_id"], r)
        met = overlapping([first[k] for k in ("m0", "m1", "m2")], 1.0)
        self.assertTrue(met, first)

    def test_failed_group_among_concurrent_ones_is_retried_alone(self):
        data = {f"s{k}": self.add(f"s{k}", 600) for k in range(6)}
        # The second group request fails; whichever group it was is fetched again.
        self.svc.add_fault("POST", r"/data$", query="tarfile", nth=2, status=500)
        self.svc.add_fault("POST", r"/legacy/data$", query="tarfile", nth=1, status=500)
        result = self.download("-c", str(CHUNK), "-n", "3", *FAST, *sorted(data))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 6)
        self.assertEqual(result.stdout.count("WARNING: [500] Unable to download group"), 1, result.stdout)
        posts = self.group_posts()
        self.assertEqual(len(posts), 4, posts)  # three groups, and one of them again
        # The failed answer's body was never read; the other three requests hold every file once.
        answered = sorted(i for r in posts if "json" in r for i in r["json"]["ids"])
        self.assertEqual(answered, sorted(data))
        for file_id, content in data.items():
            self.assertEqual(self.read(file_id), content, file_id)



class TwoClients(DownloadCase):
    def test_a_second_client_on_the_same_file_leaves_it_to_the_first(self):
        data = self.add("b1", 4 * CHUNK)
        self.svc.add_fault("GET", r"/data/b1$", rate=4000)  # about a second of transfer
        args = ["download", "--server", self.svc.url, "-d", self.dl, "-c", str(CHUNK), *FAST,
                "-n", "2", "b1"]
        first = start_client(args, cwd=self.tmp, env=self.svc.env())
        try:
            # The information request, then a range: the first client holds the lock by now.
            self.assertTrue(self.svc.wait_for_request("GET", r"/data/b1$", count=2))
            second = run_client(args, cwd=self.tmp, env=self.svc.env())
        finally:
            done = first.finish(timeout=60)
        self.assertEqual(second.returncode, 2, second.stdout + second.stderr)
        self.assertIn("ERROR: b1: Another client (pid %d) is downloading %s, so this one leaves "
                      "it alone." % (first.pid, self.path("b1")), second.stdout)
        self.assertSummary(second, 0, failed=1)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.read("b1"), data)
        self.assertEqual(os.listdir(os.path.join(self.dl, "b1", "logs")), ["b1.dat.florn"])


class BusyService(DownloadCase):
    def test_busy_answers_are_asked_again_after_the_pause_they_name(self):
        data = self.add("b1", CHUNK + 1)
        busy = {"status": 429, "headers": {"Retry-After": "2"}, "times": 1}
        self.svc.add_fault("GET", r"/data/b1$", range=r"^bytes=", **busy)
        self.svc.add_fault("POST", r"(?<!/legacy)/files$", **busy)
        self.svc.add_fault("POST", r"/files/versions$", status=503, times=1)
        result = self.download("-c", str(CHUNK), *FAST, "--debug", "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read("b1"), data)
        out = result.stdout + result.stderr
        # Both Retry-After pauses are named in full, not scaled away.
        self.assertGreaterEqual(len(re.findall(r"again in 2\.0+ seconds\.", out)), 2, out)
        ranged = [r for r in self.svc.requests() if r["method"] == "GET" and r["path"].endswith("/data/b1")
                  and "range" in r.get("headers", [])]
        self.assertGreaterEqual(len(ranged), 2, ranged)
        for path in (r"(?<!/legacy)/files$", r"/files/versions$"):
            posts = [r for r in self.svc.requests() if r["method"] == "POST" and re.search(path, r["path"])]
            self.assertEqual(len(posts), 2, (path, posts))


class LegacyFallback(DownloadCase):
    CURRENT = r"^/data$"
    LEGACY = r"^/legacy/data$"

    def test_legacy_status_decides(self):
        cases = [
            # name, current status, legacy status, exit, (ok, failed), text, posts (current, legacy)
            ("404 then legacy works", 404, None, 0, (1, 0), None, (1, 1)),
            ("203 is success, legacy not asked", 203, None, 0, (1, 0), None, (1, 0)),
            ("403 both: refused, not retried", 403, 403, 2, (0, 1), "injected failure", (1, 1)),
            ("403 then legacy 404: failure, retried", 403, 404, 2, (0, 1),
             "WARNING: [404] Unable to download group", (2, 2)),
            ("400 both: failure, retried", 400, 400, 2, (0, 1),
             "ERROR: Unable to connect to the API", (2, 2)),
        ]
        self.add("s1", 10)
        for name, current, legacy, status, (ok, failed), text, posts in cases:
            with self.subTest(name):
                # A file already in place would not be asked for again.
                shutil.rmtree(os.path.join(self.dl, "s1"), ignore_errors=True)
                self.svc.clear_faults()
                self.svc.add_fault("POST", self.CURRENT, query="tarfile", status=current)
                if legacy:
                    self.svc.add_fault("POST", self.LEGACY, query="tarfile", status=legacy)
                before = (len(self.group_posts()), len(self.group_posts("legacy_data_post")))
                result = self.download("--retry-amount", "1", *FAST, "s1")
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertSummary(result, ok, failed)
                if text:
                    self.assertIn(text, result.stdout)
                after = (len(self.group_posts()), len(self.group_posts("legacy_data_post")))
                self.assertEqual((after[0] - before[0], after[1] - before[1]), posts)
                if ok:
                    self.assertEqual(self.read("s1"), blob(10, "s1"))

    def test_legacy_only_file_and_metadata(self):
        self.svc.legacy_only()
        self.add("s1", 10, legacy=True)
        self.add("b1", 10, legacy=True, annotations={"a1": "legacy note\n"})
        result = self.download(*FAST, "s1", "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 2)
        self.assertEqual(self.read("s1"), blob(10, "s1"))
        with open(os.path.join(self.dl, "b1", "annotations.txt")) as f:
            self.assertEqual(f.read(), "legacy note\n")


class GroupContent(DownloadCase):
    def test_md5_mismatch_retried_as_its_own_group(self):
        good = self.add("s1", 10)
        bad = self.add("s2", 10)
        # The first archive carries a corrupt s2; the retry brings it intact.
        self.svc.add_fault("POST", r"/data$", query="tarfile", times=1,
                           tar_extra=[{"name": "s2/s2.dat", "type": "file", "data": "garbage!!!"}])
        result = self.download("--retry-amount", "1", *FAST, "s1", "s2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("UUID s2 has invalid md5sum", result.stdout)
        self.assertSummary(result, 2)
        self.assertEqual([r["json"]["ids"] for r in self.group_posts()][1:], [["s2"]])
        self.assertEqual(self.read("s1"), good)
        self.assertEqual(self.read("s2"), bad)

    def test_md5_mismatch_that_persists_fails(self):
        self.add("s1", 10)
        self.add("s2", 10, md5="0" * 32)  # the index reports a digest no download can match
        result = self.download("--retry-amount", "2", *FAST, "s1", "s2")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(result.stdout.count("UUID s2 has invalid md5sum"), 3)
        self.assertSummary(result, 1, failed=1)
        # With the check off the same download passes.
        result = self.download("--no-file-md5sum", *FAST, "s1", "s2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 2)

    def test_unsafe_members_not_extracted(self):
        data = self.add("s1", 10)
        outside = os.path.join(self.tmp, "escape.txt")
        self.svc.add_fault("POST", r"/data$", query="tarfile", tar_extra=[
            {"name": "../escape.txt", "type": "file", "data": "x"},
            {"name": "s1/../../escape.txt", "type": "file", "data": "x"},
            {"name": outside, "type": "file", "data": "x"},
            {"name": "s1/link", "type": "symlink", "target": "/etc/passwd"},
            {"name": "s1/hard", "type": "hardlink", "target": "s1/s1.dat"},
        ])
        result = self.download(*FAST, "s1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read("s1"), data)
        self.assertFalse(os.path.exists(outside))
        self.assertEqual(sorted(os.listdir(os.path.join(self.dl, "s1"))), ["s1.dat"])
        self.assertFalse(os.path.exists(os.path.join(self.dl, "MANIFEST.txt")))

    def test_archive_name_from_content_disposition_stays_in_download_dir(self):
        self.add("s1", 10)
        rules = [{"headers": {"Content-Disposition": value}}
                 for value in ('attachment; filename=../../evil.tar', "attachment; filename=..",
                               "attachment")]
        rules.append({"drop_headers": ["Content-Disposition"]})
        for rule in rules:
            with self.subTest(rule):
                self.svc.clear_faults()
                self.svc.add_fault("POST", r"/data$", query="tarfile", **rule)
                result = self.download(*FAST, "s1")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tmp), "evil.tar")))
                leftovers = [n for d in (self.tmp, self.dl) for n in os.listdir(d) if ".tar" in n]
                self.assertEqual(leftovers, [])


class FinalFailures(DownloadCase):
    def test_a_full_disk_fails_once_and_a_second_client_leaves_the_file_alone(self):
        data = self.add("b1", CHUNK + 1)
        # A file larger than any disk: the free-space check refuses it before a byte is written.
        self.svc.add_fault("GET", r"/data/b1$", headers={"Content-Length": str(1 << 60)},
                           close=True)
        result = self.download("-c", str(CHUNK), *FAST, "b1")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(result.stdout.count("Not enough free space for "), 1, result.stdout)
        self.assertEqual(len(self.svc.requests(path="/data/b1")), 1, "retried")
        self.svc.clear_faults()

        # Another client holds the file's lock: this one counts it as not downloaded, writes
        # nothing, and the holder's pid is named.
        state = os.path.join(self.dl, "b1", "logs")
        os.makedirs(state, exist_ok=True)
        lock_path = os.path.join(state, "b1.dat.florn-lock")
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, os, sys\n"
             "f = open(sys.argv[1], 'w'); fcntl.flock(f, fcntl.LOCK_EX)\n"
             "f.write('4242\\n'); f.flush(); print('locked', flush=True); sys.stdin.read()",
             lock_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline(), "locked\n")
            before = sorted(os.listdir(os.path.join(self.dl, "b1")))
            result = self.download("-c", str(CHUNK), *FAST, "b1")
            after = sorted(os.listdir(os.path.join(self.dl, "b1")))
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
            holder.stdout.close()
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("Another client (pid 4242) is downloading " + self.path("b1") +
                      ", so this one leaves it alone.", result.stdout)
        self.assertNotIn("partial extension", result.stdout)
        self.assertSummary(result, 0, failed=1)
        self.assertEqual(before, after)
        self.assertEqual(os.listdir(state), ["b1.dat.florn-lock"])
        # Once the other has gone, the file downloads, and the lock file goes with the run.
        result = self.download("-c", str(CHUNK), *FAST, "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read("b1"), data)
        self.assertNotIn("b1.dat.florn-lock", os.listdir(state))


class BusyService(DownloadCase):
    def test_a_service_that_stays_busy_is_reported_as_busy(self):
        self.add("b1", CHUNK + 1)
        self.add("s1", 10)
        self.svc.add_fault("GET", r"/data/b1$", status=503)
        self.svc.add_fault("POST", r"/data$", status=503)
        report = os.path.join(self.tmp, "run.jsonl")
        result = self.download("-c", str(CHUNK), *FAST, "--report", report, "b1", "s1",
                               env={"NUV_INTERNAL_BACKOFF_SCALE": "0.001"})
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        with open(report) as f:
            records = [json.loads(line) for line in f]
        kinds = {r["id"]: r.get("kind") for r in records if r["type"] == "file"}
        self.assertEqual(kinds, {"b1": "busy", "s1": "busy"}, records)

    def test_a_file_tried_again_is_timed_from_its_first_attempt(self):
        # Three attempts with two pauses of at least 0.3 s between them: a small file's passes
        # pause for --wait-time as given, a big file's retries for it times the test's backoff
        # scale (0.001). The file's seconds hold the pauses, and the files' add up to no more
        # than the run's.
        self.add("b1", CHUNK + 1)
        self.add("s1", 10)
        self.svc.add_fault("GET", r"/data/b1$", status=503)
        self.svc.add_fault("POST", r"/data$", status=503)
        for file_id, wait in (("s1", "0.3"), ("b1", "300")):
            with self.subTest(file_id):
                report = os.path.join(self.tmp, file_id + ".jsonl")
                result = self.download("-c", str(CHUNK), "--wait-time", wait, "--retry-amount", "2",
                                       "--report", report, file_id,
                                       env={"NUV_INTERNAL_BACKOFF_SCALE": "0.001"})
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                with open(report) as f:
                    *files, summary = [json.loads(line) for line in f]
                self.assertEqual([(r["id"], r["attempts"], r["kind"]) for r in files], [(file_id, 3, "busy")])
                self.assertGreaterEqual(files[0]["seconds"], 0.6)
                self.assertLessEqual(files[0]["seconds"], summary["seconds"])


class SideFiles(DownloadCase):
    def test_every_file_created_takes_the_mode_the_umask_gives(self):
        self.add("b1", CHUNK + 1, index_files=["r1"], annotations={"a1": "note\n"})
        self.add("r1", 20)
        self.add("s1", 100)
        report, log = os.path.join(self.tmp, "run.jsonl"), os.path.join(self.tmp, "run.log")
        saved = os.umask(0o022)
        try:
            result = self.download("-c", str(CHUNK), *FAST, "--report", report, "--log-file", log,
                                   "b1", "s1")
        finally:
            os.umask(saved)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        modes = {}
        for root, dirs, files in os.walk(self.dl):
            for name in files + dirs:
                path = os.path.join(root, name)
                modes[os.path.relpath(path, self.dl)] = os.stat(path).st_mode & 0o777
        for path in (report, log):
            modes[os.path.basename(path)] = os.stat(path).st_mode & 0o777
        self.assertIn(os.path.join("b1", "annotations.txt"), modes)
        self.assertIn(os.path.join("s1", "s1.dat"), modes)
        want = {p: 0o755 if os.path.isdir(os.path.join(self.dl, p)) else 0o644 for p in modes}
        self.assertEqual({p: oct(m) for p, m in modes.items()}, {p: oct(m) for p, m in want.items()})

    def test_failed_side_files_leave_the_verified_file_in_place(self):
        # r1 cannot be fetched, r2 arrives with a wrong MD5; r3 after them and the annotations
        # are still fetched, and b1 keeps its final name.
        data = self.add("b1", CHUNK + 1, index_files=["r1", "r2", "r3"], annotations={"a1": "note\n"})
        related = {r: self.add(r, 20 + n) for n, r in enumerate(("r1", "r2", "r3"))}
        self.svc.add_fault("GET", r"/data/r1$", status=500)
        self.svc.add_fault("GET", r"/data/r2$", headers={"Content-MD5": "0" * 32})
        report = os.path.join(self.tmp, "run.jsonl")
        result = self.download("-c", str(CHUNK), *FAST, "--report", report, "b1")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(self.read("b1"), data)
        folder = os.path.join(self.dl, "b1")
        self.assertEqual(sorted(n for n in os.listdir(folder) if n != "logs" and not n.endswith(".partial")),
                         ["annotations.txt", "b1.dat", "r3.dat"])
        errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
        for rid in ("r1", "r2"):
            named = [ln for ln in errors if f"related file {rid} of b1" in ln]
            self.assertEqual(len(named), 1, result.stdout)
        self.assertIn("Successfully downloaded: 1\n", result.stdout)
        self.assertIn("Failed side files: 2\n", result.stdout)
        self.assertNotIn("Failed downloads", result.stdout)
        with open(report) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([(r["type"], r["id"], r.get("of"), r["status"]) for r in records[:-1]],
                         [("file", "b1", None, "ok"), ("side_file", "r1", "b1", "failed"),
                          ("side_file", "r2", "b1", "failed")])
        self.assertEqual((records[-1]["files"], records[-1]["side_files_failed"], records[-1]["exit_status"]),
                         (1, 2, 2))

        # The next run checks b1 again without fetching it and fetches only what is missing.
        self.svc.clear_faults()
        before = len(self.svc.requests())
        result = self.download("-c", str(CHUNK), *FAST, "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        later = self.svc.requests()[before:]
        bodies = sorted(r["file_id"] for r in later if r["route"] == "data" and r["range"])
        self.assertEqual(bodies, ["r1", "r2"])
        self.assertEqual([r for r in later if r["route"] == "data_post"], [])
        for rid, content in related.items():
            with open(os.path.join(folder, rid + ".dat"), "rb") as f:
                self.assertEqual(f.read(), content, rid)
        self.assertEqual(self.read("b1"), data)

    def test_annotations_archive_without_annotations_txt(self):
        data = self.add("b1", 10, annotations={"a1": "note\n"})
        archive = tar_bytes([member("other.txt", b"abc")], gz=True)
        self.svc.add_fault("POST", r"/data$", query="compress", status=200,
                           body_base64=base64.b64encode(archive).decode())
        result = self.download(*FAST, "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read("b1"), data)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dl, "b1"))), ["b1.dat", "logs"])
        self.assertNotRegex(result.stdout, r"(?m)^(WARNING|ERROR): ")


class Grouping(DownloadCase):
    def test_groupings_count(self):
        # Counted before empty groups are dropped: one open and one controlled group start as
        # soon as there is a possible small file.
        self.add("s1", 10)
        self.add("b1", 10, annotations={"a1": "x\n"})
        for file_id, groupings in (("s1", 2), ("b1", 0)):
            with self.subTest(file_id):
                result = self.download("--debug", *FAST, file_id)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(f"{groupings} groupings of files", result.stdout)


class Versions(DownloadCase):
    def test_superseded_and_latest(self):
        self.add("new1", 10)
        old = self.add("old1", 10, latest_id="new1")
        self.add("old2", 10, latest_id="new1")
        result = self.download(*FAST, "old1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn('WARNING: The file "old1" was superseded by "new1"', result.stdout)
        self.assertEqual(self.read("old1"), old)
        self.assertIn("WARNING: Some of the files have been superseded. See superseded_files_",
                      result.stdout)
        self.assertTrue([n for n in os.listdir(self.dl) if n.startswith("superseded_files_")])
        self.assertFalse(os.path.exists(self.path("new1")))

        result = self.download("--latest", *FAST, "old1", "old2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Downloading LATEST versions of files", result.stdout)
        self.assertIn("Latest version for old1 ==> new1", result.stdout)
        self.assertIn("Latest version for old2 ==> new1", result.stdout)
        self.assertSummary(result, 1, failed=1)
        self.assertEqual(self.read("new1"), blob(10, "new1"))
        self.assertFalse(os.path.exists(self.path("old2")))

    def test_unknown_id_is_named_and_fails_the_download(self):
        self.add("s1", 10)
        result = self.download(*FAST, "s1", "nope")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("ERROR: The service does not know these file ids, so they were not "
                      "downloaded: nope.", result.stdout)
        self.assertSummary(result, 1, failed=1)
        self.assertEqual(self.read("s1"), blob(10, "s1"))

    def test_versions_error_ends_the_command(self):
        self.svc.add_fault("POST", r"/files/versions$", status=500, body="down")
        result = self.download(*FAST, "s1")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("returned with status code: 500 and response content: down", result.stdout)
        self.assertEqual(self.svc.requests(route="metadata"), [])


class NothingDroppedInSilence(DownloadCase):
    """Every id the versions answer knows is either downloaded or named as a failure."""

    def test_id_without_metadata_record_goes_through_the_engine(self):
        small = self.add("s1", 10)
        bare = self.add("b9", 50)
        # The versions answer knows all three ids; the metadata answers know s1 only, and the
        # data endpoint does not know "ghost".
        self.svc.add_fault("POST", r"/files/versions$", status=200,
                           body=[{"id": i, "latest_id": i} for i in ("s1", "b9", "ghost")])
        self.svc.add_fault("POST", r"/files$", status=200, body={"data": {"hits": [
            {"id": "s1", "access": "open", "file_size": 10, "md5sum": md5_hex(small)}]}})
        result = self.download(*FAST, "s1", "b9", "ghost")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertSummary(result, 2, failed=1)
        self.assertEqual(self.read("s1"), small)
        self.assertEqual(self.read("b9"), bare)
        self.assertEqual([r["json"]["ids"] for r in self.group_posts()], [["s1"]])
        # Both were asked for through the engine: an information request, then (for b9) a range.
        gets = {}
        for r in self.svc.requests(route="data", method="GET"):
            gets.setdefault(r["file_id"], []).append((r["status"], bool(r.get("range"))))
        self.assertEqual(gets["b9"], [(200, False), (206, True)])
        self.assertEqual(set(gets["ghost"]), {(404, False)})
        self.assertIn("ERROR: ghost: 404 Not Found", result.stdout)
        self.assertNotIn("does not know", result.stdout)

    def test_other_access_levels_are_fetched_alone(self):
        data = {"s1": self.add("s1", 10), "r1": self.add("r1", 10, access="registered")}
        result = self.download(*FAST, "s1", "r1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 2)
        for file_id, content in data.items():
            self.assertEqual(self.read(file_id), content, file_id)
        self.assertEqual([r["json"]["ids"] for r in self.group_posts()], [["s1"]])
        self.assertEqual([r["status"] for r in self.svc.requests(route="data", file_id="r1")
                          if r.get("range")], [206])
        self.assertNotIn("There are less files to download than originally given", result.stdout)


class GroupWithoutAnswer(DownloadCase):
    def test_stalled_group_fails_alone(self):
        smalls = {f"s{k}": self.add(f"s{k}", 600) for k in range(3)}   # groups of two and one
        data = dict(smalls, b1=self.add("b1", CHUNK + 1))
        # One group at a time: the first request and its retry (the third) never get an answer.
        for nth in (1, 3):
            self.svc.add_fault("POST", r"/data$", query="tarfile", nth=nth, stall=600)
        result = self.download("-c", str(CHUNK), "-n", "1", *FAST, *sorted(data),
                               env={"NUV_INTERNAL_STALL_SECONDS": "1"})
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        posts = self.group_posts()
        self.assertEqual([r.get("cut") for r in posts], ["stall", None, "stall"], posts)
        stalled = sorted(set(smalls) - set(posts[1]["json"]["ids"]))
        self.assertSummary(result, len(data) - len(stalled), failed=len(stalled))
        lines = [ln for ln in result.stdout.splitlines()
                 if ln.startswith(f"ERROR: A group of {len(stalled)} files was not downloaded. "
                                  f"No answer came from {self.svc.url}/data?tarfile (")]
        self.assertEqual(len(lines), 2, result.stdout)
        self.assertNotIn("unexpected", result.stdout + result.stderr)
        for file_id, content in data.items():
            if file_id in stalled:
                self.assertFalse(os.path.exists(self.path(file_id)), file_id)
            else:
                self.assertEqual(self.read(file_id), content, file_id)


class BusyGroupRequest(DownloadCase):
    def test_busy_group_request_is_asked_again_after_the_pause_it_names(self):
        data = {f"s{k}": self.add(f"s{k}", 600) for k in range(2)}
        # The current and the legacy endpoint are both busy once; the group then arrives
        # within its own request, with no failed pass.
        self.svc.add_fault("POST", r"/data$", query="tarfile", times=2, status=429,
                           headers={"Retry-After": "1"})
        result = self.download("-c", str(CHUNK), "--retry-amount", "0", *FAST, *sorted(data),
                               "--debug")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        posts = [r for r in self.svc.requests() if r["method"] == "POST" and r["query"] == "tarfile"]
        self.assertEqual([r["status"] for r in posts], [429, 429, 200], posts)
        self.assertRegex(result.stdout, r"\(429 .*\)\. Asking \S+/data\?tarfile again in 1\.0+ seconds\.")
        self.assertNotIn("Retrying failed grouped downloads", result.stdout)
        for file_id, content in data.items():
            self.assertEqual(self.read(file_id), content, file_id)


class FilesNamedLikeTheStateFolder(DownloadCase):
    def test_small_and_big_files_named_logs(self):
        data = {"s1": blob(10, "s1"), "b1": blob(CHUNK + 1, "b1")}   # a group, and alone
        for file_id, content in data.items():
            self.svc.add_file(file_id, data=content, name="logs")
        for run in ("fresh", "again"):
            with self.subTest(run):
                result = self.download("-c", str(CHUNK), *FAST, "s1", "b1")
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                for file_id, content in data.items():
                    with open(os.path.join(self.dl, file_id, "logs"), "rb") as f:
                        self.assertEqual(f.read(), content, file_id)
        # The second run found the big file finished through its state: no range asked again.
        self.assertEqual(len([r for r in self.svc.requests(route="data", file_id="b1") if r.get("range")]), 1)


class BigFailures(DownloadCase):
    def big(self, file_id):
        return self.add(file_id, CHUNK + 1)

    def run_big(self, *args, **kw):
        return self.download("-c", str(CHUNK), *args, **kw)

    def gets(self, file_id):
        return len(self.svc.requests(route="data", file_id=file_id))

    def test_403_not_retried(self):
        self.big("b1")
        self.svc.add_fault("GET", r"/data/b1$", status=403)
        result = self.run_big(*FAST, "--retry-amount", "3", "b1")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(self.gets("b1"), 1)
        self.assertNotIn("Retrying", result.stdout)
        self.assertSummary(result, 0, failed=1)

    def test_refusal_is_told_by_status_not_by_text(self):
        # A server error whose text mentions 403 is still worth another attempt.
        data = self.big("b1")
        self.svc.add_fault("GET", r"/data/b1$", status=500, body="error 403 upstream", times=1)
        result = self.run_big(*FAST, "--retry-amount", "1", "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.gets("b1"), 3)  # failed information request, then a full download
        self.assertSummary(result, 1)
        self.assertEqual(self.read("b1"), data)

    def test_retry_amount_zero_fails_without_retry(self):
        self.big("b1")
        self.svc.add_fault("GET", r"/data/b1$", status=500, times=1)
        result = self.run_big(*FAST, "--retry-amount", "0", "b1")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertEqual(self.gets("b1"), 1)
        self.assertSummary(result, 0, failed=1)

    def test_retry_succeeds(self):
        data = self.big("b1")
        # The default pause is announced as it is; the test knob only shortens the wait.
        for args, seconds in (([], "5.0"), (FAST, "0.0")):
            with self.subTest(seconds=seconds):
                shutil.rmtree(os.path.join(self.dl, "b1"), ignore_errors=True)
                self.svc.clear_faults()
                self.svc.add_fault("GET", r"/data/b1$", status=500, times=1)
                before = self.gets("b1")
                result = self.run_big(*args, "--debug", "b1",
                                      env={"NUV_INTERNAL_BACKOFF_SCALE": "0.001"})
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(result.stdout.count("Retrying download... "), 1, result.stdout)
                self.assertIn("Retrying download... " + self.svc.url + f"/data/b1 in {seconds} seconds",
                              result.stdout)
                self.assertSummary(result, 1)
                self.assertEqual(self.read("b1"), data)
                # The failed information request, then one whole download.
                self.assertEqual(self.gets("b1") - before, 3)

    def test_no_auto_retry_prompts(self):
        cases = [("n\n", 2, 1, "Unable to download file"), ("Y\n", 0, None, None),
                 ("yes\n", 2, 1, "Unable to download file")]
        self.big("b1")
        for answer, status, failed, text in cases:
            with self.subTest(answer=answer):
                shutil.rmtree(os.path.join(self.dl, "b1"), ignore_errors=True)
                self.svc.clear_faults()
                self.svc.add_fault("GET", r"/data/b1$", status=500, times=1)
                before = self.gets("b1")
                result = self.run_big(*FAST, "--no-auto-retry", "b1", answers=answer)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn("Retry download for " + self.svc.url + "/data/b1? (y/N): ",
                              result.stdout)
                if text:
                    self.assertIn(text, result.stdout)
                    self.assertEqual(self.gets("b1") - before, 1)
                self.assertSummary(result, 1 - (failed or 0), failed or 0)

    def test_answers_from_a_pipe_or_a_file(self):
        # Read like typed answers: only a lower-cased "y" retries; nothing is trimmed.
        answers = [("y\n", True), ("n\n", False), ("No\n", False), (" n\n", False),
                   ("\n", False), (" y\n", False)]
        self.big("b1")
        for answer, retried in answers:
            for source in ("pipe", "file"):
                with self.subTest(answer=answer, source=source):
                    shutil.rmtree(os.path.join(self.dl, "b1"), ignore_errors=True)
                    self.svc.clear_faults()
                    self.svc.add_fault("GET", r"/data/b1$", status=500, times=1)
                    before = self.gets("b1")
                    how = answered_by(source, answer, self.tmp)
                    result = self.run_big(*FAST, "--no-auto-retry", "b1", **how)
                    self.assertEqual(result.returncode, 0 if retried else 2, result.stdout + result.stderr)
                    self.assertIn("Retry download for " + self.svc.url + "/data/b1? (y/N): ",
                                  result.stdout)
                    # Declined: the failed attempt alone; retried: it and the whole download.
                    self.assertEqual(self.gets("b1") - before, 3 if retried else 1)
                    self.assertSummary(result, 1 if retried else 0, 0 if retried else 1)

    def test_question_nobody_can_answer_is_an_error_naming_the_flag(self):
        self.big("b1")
        self.svc.add_fault("GET", r"/data/b1$", status=500)
        # Standard input empty (/dev/null, an empty pipe), ended at the terminal, or closed
        # (no file or connection opened later may stand in for it): one ERROR line, exit 1.
        for how in (dict(), dict(input=""), dict(answers="\x04"), dict(stdin_closed=True)):
            with self.subTest(how=how):
                shutil.rmtree(os.path.join(self.dl, "b1"), ignore_errors=True)
                result = self.run_big(*FAST, "--no-auto-retry", "b1", **how)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
                self.assertIn("Pass --yes to retry without asking", errors[-1])
                self.assertNotIn("Traceback", result.stdout + result.stderr)
        # --yes answers before the question is asked.
        self.svc.clear_faults()
        self.svc.add_fault("GET", r"/data/b1$", times=1, status=500)
        shutil.rmtree(os.path.join(self.dl, "b1"), ignore_errors=True)
        result = self.run_big(*FAST, "--no-auto-retry", "--yes", "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("Retry download for", result.stdout)


class Manifests(DownloadCase):
    def manifest(self, text):
        path = os.path.join(self.tmp, "manifest.tsv")
        with open(path, "w", newline="") as f:
            f.write(text)
        return path

    def test_row_without_id_is_named_and_skipped(self):
        for name in ("f1", "f2", "f3", "f4"):
            self.add(name, 10)
        text = "id\tfilename\r\nf1\ta\r\n#f2#\t#b\tc#\r\n\tmissing\r\nf3\td\r\n"
        path = self.manifest(text)
        for source, where in (("file", path), ("stdin", "the manifest on standard input")):
            with self.subTest(source):
                if source == "file":
                    result = self.download("-m", path, *FAST, "f4")
                else:
                    result = self.download("-m", "-", *FAST, "f4", input=text)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertEqual(result.stdout.count("ERROR: Invalid manifest"), 1)
                self.assertIn(f"ERROR: Invalid manifest: line 4 of {where} has no id, so it was "
                              "skipped.", result.stdout)
                # The rows after it are read all the same.
                self.assertSummary(result, 4)
                self.assertTrue(os.path.exists(self.path("f3")))
                ids = self.svc.requests(route="versions")[-1]["json"]["ids"]
                self.assertEqual(sorted(ids), ["f1", "f2", "f3", "f4"])

    def test_an_id_that_is_not_a_single_name_never_names_a_folder(self):
        # An id names the file's folder: one that is a path would write beside the download folder.
        for bad in ("../x", "a/b", "..", "x\\y"):
            with self.subTest(id=bad):
                before = len(self.svc.requests())
                result = self.download(*FAST, bad)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("the file id '%s' is not a single name" % bad, result.stderr)
                self.assertEqual(len(self.svc.requests()), before)
        self.add("f1", 10)
        result = self.download("-m", self.manifest("id\n../x\nf1\n"), *FAST)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("ERROR: Invalid manifest: line 2 of %s has the id '../x', which is not a single "
                      "name, so it was skipped." % os.path.join(self.tmp, "manifest.tsv"), result.stdout)
        self.assertTrue(os.path.exists(self.path("f1")))
        self.assertEqual(self.svc.requests(route="versions")[-1]["json"]["ids"], ["f1"])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dl), "x")))

    def test_header_only_manifest(self):
        result = self.download("-m", self.manifest("id\n"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 0)
        self.assertEqual(self.svc.requests(route="versions"), [])

    def test_nothing_to_download_is_a_usage_error(self):
        result = self.download()
        self.assertEqual(result.returncode, 2)
        self.assertIn("nuv-client error: must specify either --manifest or file_id", result.stderr)

    def test_duplicate_ids_downloaded_once(self):
        self.add("f1", 10)
        result = self.download("-m", self.manifest("id\nf1\n"), *FAST, "f1", "f1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 1)
        self.assertEqual(len(self.group_posts()), 1)


class ServerPaths(DownloadCase):
    def test_joins_with_api_paths(self):
        self.add("s1", 10)
        self.add("b1", CHUNK + 1)
        cases = [("/api", "/data/b1", "/api/files/versions", "/data"),
                 ("/api/", "/api/data/b1", "/api//files/versions", "/api/data")]
        for suffix, data_path, versions_path, tar_path in cases:
            with self.subTest(suffix):
                shutil.rmtree(os.path.join(self.dl, "s1"), ignore_errors=True)
                before = len(self.svc.requests())
                result = self.download("-c", str(CHUNK), *FAST, "s1", "b1",
                                       server=self.svc.url + suffix)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                reqs = self.svc.requests()[before:]
                paths = {(r["route"], r["path"]) for r in reqs}
                self.assertIn(("versions", versions_path), paths)
                self.assertIn(("metadata", "/v0/files"), paths)
                self.assertIn(("legacy_metadata", "/v0/legacy/files"), paths)
                self.assertIn(("data", data_path), paths)
                self.assertIn(("data_post", tar_path), paths)


class DownloadFolder(DownloadCase):
    """Every kind of file lands under one download folder, "~" expanded once, and a folder that
    does not exist yet is made."""

    def test_home_folder_from_configuration_or_command_line(self):
        data = {
            "s1": self.add("s1", 100),
            "s2": self.add("s2", 200),
            "r1": self.add("r1", 20),
            "b1": self.add("b1", CHUNK + 1, index_files=["r1"], annotations={"a1": "note\n"}),
        }
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        with open(os.path.join(home, ".config.kzm"), "w") as f:
            f.write("[download]\ndir = ~/dl\n")
        cases = [("configuration file", [], "dl"), ("command line", ["-d", "~/cli"], "cli")]
        for name, extra, folder in cases:
            with self.subTest(name):
                target = os.path.join(home, folder)
                self.assertFalse(os.path.exists(target))
                result = run_client(["download", "--server", self.svc.url, "-c", str(CHUNK),
                                     *FAST, *extra, "s1", "s2", "b1"],
                                    cwd=self.tmp, home=home, env=self.svc.env())
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertSummary(result, 3)
                for file_id in ("s1", "s2", "b1"):
                    with open(os.path.join(target, file_id, file_id + ".dat"), "rb") as f:
                        self.assertEqual(f.read(), data[file_id], file_id)
                with open(os.path.join(target, "b1", "r1.dat"), "rb") as f:
                    self.assertEqual(f.read(), data["r1"])
                with open(os.path.join(target, "b1", "annotations.txt")) as f:
                    self.assertEqual(f.read(), "note\n")
                # Nothing under a literal "~", and no archive left anywhere.
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "~")))
                leftovers = [n for d in (self.tmp, target) for n in os.listdir(d) if ".tar" in n]
                self.assertEqual(leftovers, [])


class Summary(DownloadCase):
    def test_colours(self):
        self.add("o1", 10)
        self.add("c1", 10, access="controlled")
        self.svc.add_fault("POST", r"/data$", query="tarfile", status=403)
        coloured = self.download(*FAST, "o1", env={"ANSI_COLORS_DISABLED": None})
        self.assertIn("\x1b[32mSuccessfully downloaded\x1b[0m: 0\n", coloured.stdout)
        self.assertIn("\x1b[31mFailed downloads\x1b[0m: 1\n", coloured.stdout)
        plain = self.download(*FAST, "--color_off", "o1", env={"ANSI_COLORS_DISABLED": None})
        self.assertIn("Successfully downloaded: 0\n", plain.stdout)
        self.assertIn("Failed downloads: 1\n", plain.stdout)
        self.assertNotIn("\x1b[", plain.stdout)


class NoVerify(DownloadCase):
    tls = True
    UNTRUSTED = {"SSL_CERT_FILE": None, "CURL_CA_BUNDLE": None}  # the test CA is not trusted

    def test_no_verify_reaches_every_request_and_is_announced(self):
        small = self.add("s1", 10)
        big = self.add("b1", CHUNK + 1, annotations={"a1": "x\n"})
        args = ["-c", str(CHUNK), *FAST, "s1", "b1"]
        refused = self.download(*args, env=self.UNTRUSTED)
        self.assertNotEqual(refused.returncode, 0, refused.stdout + refused.stderr)
        self.assertRegex(refused.stdout, r"certificate.*If the service's certificate comes from your "
                         r"own authority, name that authority's certificate file with "
                         r"SSL_CERT_FILE or CURL_CA_BUNDLE; -k skips the check")

        result = self.download("-k", *args, env=self.UNTRUSTED)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.read("s1"), small)
        self.assertEqual(self.read("b1"), big)
        warnings = [ln for ln in result.stdout.splitlines() if "Certificates are not verified" in ln]
        self.assertEqual(len(warnings), 1, result.stdout)
        self.assertTrue(warnings[0].startswith("WARNING: "), warnings[0])


class Shards(DownloadCase):
    def test_summary_has_a_transfer_line(self):
        self.add("s0", 2048)
        result = self.download("-c", str(CHUNK), *FAST, "s0")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^Successfully downloaded: 1\n2\.0 KiB in \d+\.\d s"
                                        r"( \(.+/s on average\))?\.$")

    def test_small_files_already_present_are_not_fetched_again(self):
        data = {i: self.add(i, 300 + n) for n, i in enumerate(("s1", "s2", "s3"))}
        first = self.download("-c", str(CHUNK), *FAST, "s1", "s2", "s3")
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        # One file changed on disk: only it is fetched again.
        with open(self.path("s2"), "r+b") as f:
            f.write(b"X")
        before = len(self.group_posts())
        again = self.download("-c", str(CHUNK), *FAST, "s1", "s2", "s3")
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        posts = self.group_posts()[before:]
        self.assertEqual([r["json"]["ids"] for r in posts], [["s2"]])
        self.assertIn("2 files were already present", again.stdout)
        self.assertIn("Successfully downloaded: 3\n", again.stdout)
        self.assertTrue(all(self.read(i) == data[i] for i in data))

    def test_shards_share_the_ids_without_overlap(self):
        ids = [f"s{i}" for i in range(9)] + [f"b{i}" for i in range(3)]
        data = {i: self.add(i, 40 if i.startswith("s") else CHUNK + 1) for i in ids}
        with open(os.path.join(self.tmp, "m.tsv"), "w") as f:
            f.write("id\n" + "".join(i + "\n" for i in ids))
        fetched = []
        for k in (1, 2, 3):
            before = len(self.svc.requests())
            result = self.download("-m", "m.tsv", "-c", str(CHUNK), "--shard", f"{k}/3", *FAST)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            mine = set()
            for r in self.svc.requests()[before:]:
                if r["route"] == "data_post" and r.get("query") == "tarfile":
                    mine.update(r["json"]["ids"])
                elif r["route"] == "data":
                    mine.add(r["file_id"])
            self.assertIn(f"Successfully downloaded: {len(mine)}\n", result.stdout)
            fetched.append(mine)
        self.assertEqual(sum(len(m) for m in fetched), len(ids), fetched)   # none twice
        self.assertEqual(set().union(*fetched), set(ids))
        self.assertTrue(all(fetched), "a shard with nothing in it")
        self.assertTrue(all(self.read(i) == data[i] for i in ids))

    def test_a_shard_that_is_not_k_of_n_is_an_argument_error(self):
        for bad in ("0/3", "4/3", "3", "a/b"):
            with self.subTest(bad=bad):
                result = self.download("--shard", bad, "s1")
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("argument --shard", result.stderr)


class ConditionsAreNotBugs(DownloadCase):
    def test_one_error_line_and_no_trace(self):
        self.add("s1", 10)
        self.add("b1", CHUNK + 1)
        blocker = os.path.join(self.tmp, "a-file")
        with open(blocker, "w") as f:
            f.write("x")
        cases = [
            ("folder under a file", ["-d", os.path.join(blocker, "sub")], None, "Unable to write"),
            ("versions answer 500", [], dict(path=r"/files/versions$", status=500),
             "returned with status code: 500"),
            ("versions answer not JSON", [], dict(path=r"/files/versions$", status=200,
                                                  body="<html>busy</html>"),
             "The versions answer of "),
            ("metadata answer not JSON", [], dict(path=r"/v0/files$", status=200, body="{\"data\": "),
             "The file metadata answer of "),
        ]
        for name, args, fault, text in cases:
            with self.subTest(name):
                self.svc.clear_faults()
                if fault:
                    self.svc.add_fault("POST", **fault)
                before = len(self.svc.requests(route="data")) + len(self.group_posts())
                result = self.download("-c", str(CHUNK), *FAST, *args, "s1", "b1")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, result.stdout)
                self.assertIn(text, errors[0])
                self.assertNotIn("unexpected error", result.stdout + result.stderr)
                self.assertNotIn("raised in", result.stdout + result.stderr)
                # Nothing was fetched.
                self.assertEqual(len(self.svc.requests(route="data")) + len(self.group_posts()), before)


class AddressWithoutScheme(DownloadCase):
    tls = True

    def test_host_and_port_alone_mean_https(self):
        small = self.add("s1", 10)
        big = self.add("b1", CHUNK + 1)
        address = self.svc.url[len("https://"):]
        result = self.download("-c", str(CHUNK), *FAST, "s1", "b1", server=address)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((self.read("s1"), self.read("b1")), (small, big))


if __name__ == "__main__":
    unittest.main()
