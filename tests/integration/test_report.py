"""The run report (--report): one JSON Lines record per requested file, then a summary.

Each case: the service's files and faults, the command line, then the records the report holds
(read with the json module alone), the summary and the exit status.
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
import unittest

from test_download import CHUNK, FAST, DownloadCase, blob
from upload_case import IDS, PART, UploadCase

FILE_FIELDS = {"type", "run_id", "id", "name", "path", "bytes", "md5_verified", "attempts", "seconds", "status"}


def recorded(path, file_id):
    """Whether the report already holds a record of the file (a look while the run writes)."""
    try:
        return any(r.get("id") == file_id for r in read_report(path))
    except (OSError, ValueError, AssertionError):
        return False


def starts_with(path, data):
    """Whether the file at `path` begins with these bytes (a look while the run writes)."""
    try:
        with open(path, "rb") as f:
            return f.read(len(data)) == data
    except OSError:
        return False


def readme_jq(report):
    """The README's command that merges appended reports, run on `report`."""
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "README.md")
    with open(readme) as f:
        lines = [ln.strip() for ln in f if ln.strip().startswith("jq ") and "report.jsonl" in ln]
    if len(lines) != 1:
        raise AssertionError("the README shows no one-line jq for report.jsonl: %r" % lines)
    return lines[0].replace("report.jsonl", shlex.quote(report))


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
            extra |= {"latest_id", "shard", "path_escaped"} & set(record)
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

    def test_a_stopped_run_accounts_for_every_requested_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                small, big = ["%s-%s" % (name, sig.name) for name in ("s1", "s2")], "b1-" + sig.name
                done_first, later = "b0-" + sig.name, "b2-" + sig.name
                for file_id in small:
                    self.add(file_id, 100)
                self.add(done_first, CHUNK * 3)
                data = self.add(big, CHUNK * 200)
                self.add(later, CHUNK * 3)
                # The big file trickles, so the run is still on it when the signal comes; the
                # one before it ends first, and its record is written the moment it ends; the
                # one after it is never started.
                self.svc.add_fault("GET", r"/data/%s$" % big, range=r"^bytes=", rate=2000)
                report = os.path.join(self.tmp, "killed-%s.jsonl" % sig.name)
                proc = self.start_download("-c", str(CHUNK), "-n", "1", *FAST, "--report", report,
                                           *small, done_first, big, later)
                self.assertTrue(self.svc.wait_for_request("GET", r"/data/%s$" % big, count=2),
                                "the big file's ranges were asked for")
                partial = os.path.join(self.dl, big, big + ".dat.partial")
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not (
                        recorded(report, done_first) and starts_with(partial, data[:3 * CHUNK])):
                    time.sleep(0.05)
                os.killpg(proc.pid, sig)
                result = proc.finish(timeout=60)
                self.assertNotEqual(result.returncode, 0)
                records = read_report(report)
                files = {r["id"]: r for r in records if r["type"] == "file"}
                self.assertEqual([files[file_id]["status"] for file_id in small + [done_first]],
                                 ["ok", "ok", "ok"])
                if sig == signal.SIGKILL:
                    self.assertNotIn(big, files)
                    continue
                status = 130 if sig == signal.SIGINT else 128 + sig
                self.assertEqual(result.returncode, status)
                summary = self.check_records(records, "download", status)
                self.assertEqual(set(summary), set(small) | {done_first, big, later})
                self.assertEqual(records[-1]["files"], 5, "every requested id has its record")
                stopped = [(files[i]["status"], files[i]["kind"]) for i in (big, later)]
                self.assertEqual(stopped, [("failed", "interrupted")] * 2)
                self.assertGreaterEqual(files[big]["bytes"], 2 * CHUNK, "the bytes kept")
                self.assertIn("kept", files[big]["message"])
                self.assertEqual(files[big]["path"], self.path(big))
                self.assertEqual(files[later]["bytes"], 0, "nothing was sent")
                self.assertLessEqual(result.stdout.count("Process stopped by user."), 1,
                                     result.stdout)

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

    def test_every_way_out_ends_the_report_with_its_summary(self):
        """Exit status 1 too, and after a last line that lacks its line break."""
        rows = [
            ("versions look-up fails", [dict(method="POST", path=r"/files/versions$", status=500)],
             ["s1", "b1"], None),
            ("retry question unanswerable", [dict(method="GET", path=r"/data/b1$", status=500)],
             ["--no-auto-retry", "b1"], ""),
        ]
        for label, faults, args, answer in rows:
            with self.subTest(label):
                self.svc.clear_faults()
                self.add("s1", 100)
                self.add("b1", CHUNK * 3)
                for fault in faults:
                    fault = dict(fault)
                    self.svc.add_fault(fault.pop("method"), fault.pop("path"), **fault)
                report = os.path.join(self.tmp, "exit1-%d.jsonl" % len(label))
                with open(report, "w") as f:
                    f.write('{"type": "note"}')   # no line break at the end
                result = self.download("-c", str(CHUNK), *FAST, "--report", report, *args,
                                       input=answer)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                records = read_report(report)
                self.assertEqual(records[0], {"type": "note"})
                requested = [a for a in args if not a.startswith("-")]
                files = self.check_records(records[1:], "download", 1)
                self.assertEqual(sorted(files), sorted(requested))
                self.assertEqual({r["status"] for r in files.values()}, {"failed"})

    def test_latest_gives_each_requested_id_its_record_and_the_console_counts(self):
        self.add("new1", 100)
        self.add("old1", 100, latest_id="new1")
        self.add("old2", 100, latest_id="new1")
        report = os.path.join(self.tmp, "latest.jsonl")
        result = self.download(*FAST, "--latest", "--report", report, "old1", "old2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertSummary(result, 1, failed=1)
        records = read_report(report)
        files = self.check_records(records, "download", 0)
        self.assertEqual(set(files), {"old1", "old2"})
        self.assertEqual({r["latest_id"] for r in files.values()}, {"new1"})
        self.assertEqual(files["old1"]["status"], "ok")
        self.assertEqual(files["old1"]["path"], self.path("new1"))
        self.assertEqual((files["old2"]["status"], files["old2"]["kind"]), ("failed", "same file"))
        self.assertIn("old1", files["old2"]["message"])
        self.assertEqual((records[-1]["ok"], records[-1]["failed"]), (1, 1), "as the console says")

    def test_a_big_file_already_in_place_is_already_present_and_moves_no_bytes(self):
        data = self.add("b1", CHUNK * 5)
        report = os.path.join(self.tmp, "twice.jsonl")
        args = ["-c", str(CHUNK), *FAST, "--report", report, "b1"]
        first = self.download(*args)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertIn("4.9 KiB in ", first.stdout)
        second = self.download(*args)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("The file b1 was already present with the size and MD5 the service gives",
                      second.stdout)
        self.assertSummary(second, 1)
        self.assertRegex(second.stdout, r"(?m)^0 B in ")
        records = read_report(report)
        files = self.check_records(records[2:], "download", 0)
        self.assertEqual(files["b1"]["status"], "already present")
        self.assertEqual((records[-1]["already_present"], records[-1]["bytes"]), (1, 0))
        self.assertEqual(self.read("b1"), data)

    def test_the_closing_line_counts_every_attempt_of_a_retried_file(self):
        self.add("b1", CHUNK * 5)
        # The first answer names a wrong digest: every byte arrives and is dropped, and the
        # retry fetches the whole file anew.
        self.svc.add_fault("GET", r"/data/b1$", headers={"Content-MD5": "0" * 32}, times=1)
        report = os.path.join(self.tmp, "retried.jsonl")
        result = self.download("-c", str(CHUNK), *FAST, "--report", report, "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sum(end - start for start, end in self.svc.ranges("b1")), 2 * CHUNK * 5)
        self.assertRegex(result.stdout, r"(?m)^9\.8 KiB in ")
        records = read_report(report)
        self.assertEqual((records[0]["attempts"], records[-1]["bytes"]), (2, 2 * CHUNK * 5))

    def test_a_path_that_is_not_utf8_is_named_by_its_own_field(self):
        name = "caf\xe9 x.dat"   # sent as Latin-1 bytes, not UTF-8
        self.svc.add_file("b1", data=blob(CHUNK * 3, "b1"), name=name)
        report = os.path.join(self.tmp, "names.jsonl")
        result = self.download("-c", str(CHUNK), *FAST, "--report", report, "b1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        record = self.check_records(read_report(report), "download", 0)["b1"]
        on_disk = os.listdir(os.fsencode(os.path.join(self.dl, "b1")))
        escaped = record["path_escaped"]
        raw = re.sub(rb"\\(\\|x([0-9a-f]{2}))",
                     lambda m: b"\\" if m.group(1) == b"\\" else bytes([int(m.group(2), 16)]),
                     escaped.encode())
        self.assertTrue(os.path.isfile(raw), (escaped, on_disk))
        self.assertIn(name.encode("latin-1"), on_disk)
        self.assertEqual(os.path.basename(raw), name.encode("latin-1"))
        self.assertEqual(record["path"], self.path("b1")[:-len("b1.dat")] + "caf\ufffd x.dat")

    def test_reruns_appended_to_one_report_merge_by_the_last_record_per_id(self):
        self.add("s1", 100)
        self.add("b1", CHUNK * 3)
        self.svc.add_fault("GET", r"/data/b1$", status=500, times=1)
        report = os.path.join(self.tmp, "shard.jsonl")
        args = ["-c", str(CHUNK), *FAST, "--retry-amount", "0", "--shard", "1/1", "--report", report,
                "s1", "b1"]
        self.assertEqual(self.download(*args).returncode, 2)
        self.assertEqual(self.download(*args).returncode, 0)
        records = read_report(report)
        self.assertEqual(len(records), 6)
        self.assertEqual({r["shard"] for r in records}, {"1/1"})
        runs = [r["run_id"] for r in records]
        self.assertEqual(len(set(runs[:3])), 1)
        self.assertEqual(len(set(runs[3:])), 1)
        self.assertNotEqual(runs[0], runs[3])
        if shutil.which("jq") is None and os.environ.get("CI") != "true":
            self.skipTest("jq is not installed")
        merged = [json.loads(line) for line in subprocess.run(
            readme_jq(report), shell=True, check=True, capture_output=True, text=True).stdout.splitlines()]
        self.assertEqual({r["id"]: (r["status"], r["run_id"]) for r in merged},
                         {"s1": ("already present", runs[3]), "b1": ("ok", runs[3])})

    def test_a_stop_is_told_once_however_many_workers_meet_it(self):
        self.add("b1", 11_000_000)   # big enough for a worker per connection
        self.svc.add_fault("GET", r"/data/b1$", range=r"^bytes=", rate=2000)
        proc = self.start_download(*FAST, "-n", "4", "b1")
        self.assertTrue(self.svc.wait_for_request("GET", r"/data/b1$", count=5),
                        "every worker asked for its range")
        proc.interrupt()
        result = proc.finish(timeout=60)
        self.assertEqual(result.returncode, 130, result.stdout + result.stderr)
        self.assertEqual(result.stdout.count("Process stopped by user."), 1, result.stdout)

    def test_outputs_that_would_land_on_an_input_or_block_are_refused_before_any_request(self):
        from harness import write_token
        self.add("s1", 100)
        token = write_token(os.path.join(self.tmp, "token"), "secret-token")
        manifest = os.path.join(self.tmp, "ids.tsv")
        with open(manifest, "w") as f:
            f.write("id\ns1\n")
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        rows = [
            ("--report", token, "is the token file"),
            ("--report", manifest, "is the manifest"),
            ("--report", fifo, "is a FIFO"),
            ("--report", "/dev/null", "is a device"),
            ("--log-file", token, "is the token file"),
            ("--log-file", manifest, "is the manifest"),
            ("--log-file", fifo, "is a FIFO"),
        ]
        for option, path, why in rows:
            with self.subTest(option=option, path=path):
                before = len(self.svc.requests())
                result = self.download(*FAST, "-t", token, "-m", manifest, option, path)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, result.stdout)
                self.assertIn(why, errors[0])
                self.assertIn(option, errors[0])
                self.assertEqual(len(self.svc.requests()), before, "nothing is fetched")
                with open(token) as f:
                    self.assertEqual(f.read(), "secret-token")
                with open(manifest) as f:
                    self.assertEqual(f.read(), "id\ns1\n")
        self.assertFalse(os.path.exists(self.path("s1")))

    def test_a_token_the_service_echoes_is_hidden_in_the_report_as_on_the_console(self):
        from harness import write_token
        self.add("b1", CHUNK * 3)
        token = write_token(os.path.join(self.tmp, "token"), "secret-token")
        self.svc.add_fault("GET", r"/data/b1$", status=403, body="token secret-token is not valid")
        report = os.path.join(self.tmp, "echo.jsonl")
        result = self.download("-c", str(CHUNK), *FAST, "-t", token, "--report", report, "b1")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertNotIn("secret-token", result.stdout)
        with open(report) as f:
            self.assertNotIn("secret-token", f.read())
        record = self.check_records(read_report(report), "download", 2)["b1"]
        self.assertIn("token <token> is not valid", record["message"])
        self.assertIn(record["message"], result.stdout)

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


    def test_a_report_on_the_token_file_or_the_manifest_is_refused_before_any_request(self):
        a = IDS[0]
        self.svc.set_submission(a, project_id="PROG-PROJ", file_name="a.bin")
        self.local_file("a.bin", 3000)
        manifest = self.manifest([{"id": a, "file_name": "a.bin", "project_id": "PROG-PROJ"}])
        for report, why in ((self.token_file, "is the token file"),
                            (os.path.join(self.work, manifest), "is the manifest")):
            with self.subTest(why):
                with open(report, "rb") as f:
                    before = f.read()
                result = self.upload("-m", manifest, "--report", report)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, result.stdout)
                self.assertIn(why, errors[0])
                self.assertEqual(self.svc.requests(), [], "nothing is sent")
                with open(report, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_a_stopped_upload_accounts_for_every_file(self):
        a, b = IDS[0], IDS[1]
        for file_id, name in ((a, "a.bin"), (b, "b.bin")):
            self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name=name)
            self.local_file(name, 3000)
        # The first file's bytes are held; the run is stopped while it waits.
        self.svc.add_fault("PUT", r"/files/%s$" % a, delay=60)
        report = os.path.join(self.tmp, "stopped.jsonl")
        proc = self.start(a, b, "--report", report)
        self.assertTrue(self.svc.wait_for_request("PUT", r"/files/%s$" % a))
        proc.interrupt()
        result = proc.finish(timeout=60)
        self.assertEqual(result.returncode, 130, result.stdout + result.stderr)
        records = read_report(report)
        files = self.check_records(records, "upload", 130)
        self.assertEqual(set(files), {a, b})
        self.assertEqual({(r["status"], r["kind"]) for r in files.values()}, {("failed", "interrupted")})

    def test_a_stopped_multipart_upload_counts_the_parts_stored(self):
        a, b = IDS[0], IDS[1]
        for file_id, name, size in ((a, "a.bin", 3 * PART), (b, "b.bin", 3000)):
            self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name=name)
            self.local_file(name, size)
        # Parts go one at a time; the third is held, and the run is stopped while it waits.
        self.svc.add_fault("PUT", r"/files/%s$" % a, query=r"partNumber=3", delay=60)
        for run, sig in enumerate((signal.SIGINT, signal.SIGTERM), start=1):
            with self.subTest(signal=sig):
                # Each run starts its own upload.
                resume = os.path.join(self.work, "resume_" + a)
                if os.path.exists(resume):
                    os.remove(resume)
                report = os.path.join(self.tmp, "stopped-%d.jsonl" % sig)
                proc = self.start("-c", "0", "-n", "1", a, b, "--report", report)
                self.assertTrue(self.svc.wait_for_request("PUT", r"/files/%s$" % a, query="partNumber=3",
                                                          count=run))
                proc.send_signal(sig)
                result = proc.finish(timeout=60)
                status = 130 if sig == signal.SIGINT else 128 + sig
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                files = self.check_records(read_report(report), "upload", status)
                self.assertEqual({(r["status"], r["kind"]) for r in files.values()}, {("failed", "interrupted")})
                self.assertEqual((files[a]["bytes"], files[a]["name"]), (2 * PART, "a.bin"))
                self.assertIn("10 MiB of 15 MiB kept. Run the same command again to resume it.",
                              files[a]["message"])
                self.assertEqual(files[b]["bytes"], 0)
                self.assertEqual(read_report(report)[-1]["bytes"], 0)


if __name__ == "__main__":
    unittest.main()
