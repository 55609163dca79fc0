"""The run report (--report): one JSON Lines record per requested file, then a summary.

Each case: the service's files and faults, the command line, then the records the report holds
(read with the json module alone), the summary and the exit status.
"""

import json
import os
import signal
import time
import unittest

from test_download import CHUNK, FAST, DownloadCase, blob
from upload_case import IDS, UploadCase

FILE_FIELDS = {"type", "id", "name", "path", "bytes", "md5_verified", "attempts", "seconds", "status"}


def recorded(path, file_id):
    """Whether the report already holds a record of the file (a look while the run writes)."""
    try:
        return any(r.get("id") == file_id for r in read_report(path))
    except (OSError, ValueError, AssertionError):
        return False


def read_report(path):
    """The report's records; every line must be one whole JSON object."""
    with open(path, "rb") as f:
        text = f.read().decode()
    if text and not text.endswith("\n"):
        raise AssertionError("the report ends inside a record: %r" % text[-80:])
    return [json.loads(line) for line in text.splitlines()]


class ReportCase:
    def check_records(self, records, command, returncode):
        """Checks the shape of every record and that the summary adds them up; returns the
        file records by id."""
        *files, summary = records
        by_id = {}
        for record in files:
            self.assertEqual(record["type"], "file", record)
            extra = {"kind", "message"} if record["status"] == "failed" else set()
            # A file sent says what it was held to.
            if command == "upload" and record["status"] == "ok":
                extra.add("checked")
            self.assertEqual(set(record), FILE_FIELDS | extra, record)
            self.assertNotIn(record["id"], by_id, "one record per file")
            by_id[record["id"]] = record
        statuses = [r["status"] for r in files]
        self.assertEqual(summary["type"], "summary")
        self.assertEqual(summary["command"], command)
        self.assertEqual(summary["files"], len(files))
        self.assertEqual(summary["ok"], statuses.count("ok"))
        self.assertEqual(summary["failed"], statuses.count("failed"))
        self.assertEqual(summary["already_present"], statuses.count("already present"))
        self.assertEqual(summary["exit_status"], returncode)
        return by_id


class DownloadReport(DownloadCase, ReportCase):
    def test_mixed_run_has_one_record_per_requested_file(self):
        for file_id in ("s0", "s1", "s2"):
            self.add(file_id, 100)
        big = self.add("b1", CHUNK * 3)
        self.add("b2", CHUNK * 3)
        # s0 is in place already; the first pass of groups fails on both API paths; b2 is refused.
        os.makedirs(os.path.join(self.dl, "s0"))
        with open(self.path("s0"), "wb") as f:
            f.write(blob(100, "s0"))
        self.svc.add_fault("POST", r"/data$", query=r"tarfile", status=500, times=2)
        self.svc.add_fault("GET", r"/data/b2$", status=403, body="denied")
        report = os.path.join(self.tmp, "run.jsonl")
        result = self.download("-c", str(CHUNK), *FAST, "--retry-amount", "1", "--report", report,
                               "s0", "s1", "s2", "b1", "b2", "nope")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertSummary(result, 4, failed=2)

        files = self.check_records(read_report(report), "download", 2)
        self.assertEqual(set(files), {"s0", "s1", "s2", "b1", "b2", "nope"})
        self.assertEqual(files["s0"]["status"], "already present")
        self.assertEqual(files["s0"]["path"], self.path("s0"))
        for small in ("s1", "s2"):
            self.assertEqual(files[small]["status"], "ok")
            self.assertEqual(files[small]["attempts"], 2, "the first pass failed")
            self.assertEqual(files[small]["path"], self.path(small))
            self.assertEqual((files[small]["bytes"], files[small]["md5_verified"]), (100, True))
        self.assertEqual(files["b1"]["status"], "ok")
        self.assertEqual((files["b1"]["name"], files["b1"]["bytes"]), ("b1.dat", len(big)))
        self.assertTrue(files["b1"]["md5_verified"])
        self.assertEqual((files["b2"]["status"], files["b2"]["kind"]), ("failed", "refused"))
        self.assertEqual(files["b2"]["attempts"], 1, "a refusal is not tried again")
        self.assertEqual((files["nope"]["status"], files["nope"]["kind"]), ("failed", "not found"))
        self.assertIn("nope", files["nope"]["message"])

    def test_config_setting_appends_and_a_link_is_refused(self):
        self.add("s1", 100)
        report = os.path.join(self.tmp, "run.jsonl")
        config = os.path.join(self.tmp, "nuv.ini")
        with open(config, "w") as f:
            f.write("[download]\nreport = %s\n" % report)
        for _ in range(2):
            result = self.download("--config", config, *FAST, "s1")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        records = read_report(report)
        self.assertEqual([r["type"] for r in records], ["file", "summary"] * 2)
        self.assertEqual(records[2]["status"], "already present")

        target = os.path.join(self.tmp, "elsewhere")
        with open(target, "w") as f:
            f.write("kept\n")
        link = os.path.join(self.tmp, "link.jsonl")
        os.symlink(target, link)
        before = len(self.svc.requests())
        result = self.download(*FAST, "--report", link, "s1")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^ERROR: The report file '.*link\.jsonl' is a symbolic link")
        self.assertNotIn("unexpected error", result.stdout)
        with open(target) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertEqual(len(self.svc.requests()), before, "nothing is fetched")

    def test_a_killed_run_leaves_only_whole_records(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                small, big = ["%s-%s" % (name, sig.name) for name in ("s1", "s2")], "b1-" + sig.name
                done_first = "b0-" + sig.name
                for file_id in small:
                    self.add(file_id, 100)
                self.add(done_first, CHUNK * 3)
                self.add(big, CHUNK * 200)
                # The big file trickles, so the run is still on it when the signal comes; the
                # other one ends first, and its record is written the moment it ends.
                self.svc.add_fault("GET", r"/data/%s$" % big, range=r"^bytes=", rate=2000)
                report = os.path.join(self.tmp, "killed-%s.jsonl" % sig.name)
                proc = self.start_download("-c", str(CHUNK), *FAST, "--report", report, *small,
                                           done_first, big)
                self.assertTrue(self.svc.wait_for_request("GET", r"/data/%s$" % big, count=2),
                                "the big file's ranges were asked for")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not recorded(report, done_first):
                    time.sleep(0.05)
                os.killpg(proc.pid, sig)
                result = proc.finish(timeout=60)
                self.assertNotEqual(result.returncode, 0)
                records = read_report(report)
                files = {r["id"]: r for r in records if r["type"] == "file"}
                self.assertEqual([files[file_id]["status"] for file_id in small + [done_first]],
                                 ["ok", "ok", "ok"])
                self.assertNotIn(big, files)
                if sig == signal.SIGTERM:
                    self.assertEqual(records[-1]["type"], "summary")
                    self.assertEqual(records[-1]["exit_status"], 143)
                    self.assertEqual(result.returncode, 143)

    def test_a_group_that_arrived_is_recorded_before_its_pass_ends(self):
        smalls = ["g1", "g2", "g3"]
        for file_id in smalls:
            self.add(file_id, 600)   # groups of two and one
        # The second group's answer is held; the run is killed while it waits.
        self.svc.add_fault("POST", r"/data$", query=r"tarfile", nth=2, delay=60)
        report = os.path.join(self.tmp, "groups.jsonl")
        proc = self.start_download("-c", str(CHUNK), "-n", "1", *FAST, "--report", report, *smalls)
        self.assertTrue(self.svc.wait_for_request("POST", r"/data$", query="tarfile", count=1))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(recorded(report, f) for f in smalls):
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.finish(timeout=60)
        files = {r["id"]: r for r in read_report(report) if r["type"] == "file"}
        self.assertIn(len(files), (1, 2), "the first group's files, and only those: %r" % files)
        for file_id, record in files.items():
            self.assertEqual((record["status"], record["attempts"]), ("ok", 1))
            self.assertEqual(self.read(file_id), blob(600, file_id))

    def start_download(self, *args):
        from harness import start_client
        cmd = ["download", "--server", self.svc.url, "-d", self.dl] + list(args)
        return start_client(cmd, cwd=self.tmp, env=self.svc.env())


class UploadReport(UploadCase, ReportCase):
    def test_upload_with_a_refused_file(self):
        a, b = IDS[0], IDS[1]
        self.svc.set_submission(a, project_id="PROG-PROJ", file_name="a.bin")
        self.svc.set_submission(b, project_id="PROG-PROJ", file_name="b.bin")
        self.local_file("a.bin", 3000)
        self.local_file("b.bin", 100)
        self.svc.add_fault("PUT", r"/files/%s/_dry_run$" % b, status=403, body="denied")
        report = os.path.join(self.tmp, "up.jsonl")
        result = self.upload(a, b, "--report", report)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn(f"Failed uploads: 1 ({b})", result.stdout.splitlines())

        files = self.check_records(read_report(report), "upload", 2)
        self.assertEqual(files[a]["status"], "ok")
        self.assertEqual((files[a]["bytes"], files[a]["name"], files[a]["attempts"]), (3000, "a.bin", 1))
        self.assertEqual(files[a]["checked"], ["file unchanged"])
        self.assertEqual(files[b]["status"], "failed")
        self.assertEqual(files[b]["kind"], "refused")
        self.assertEqual(files[b]["message"], "Can't upload: denied")
        self.assertEqual(read_report(report)[-1]["bytes"], 3000)


if __name__ == "__main__":
    unittest.main()
