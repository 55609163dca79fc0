"""Uploads that real storage can trust: part lists read page by page, the part limit, a file
that changes while it is sent, resume records that belong to their file, ids that stay one
path segment, and entries that are not regular files."""

import json
import os
import re
import shutil
import unittest
import urllib.error
import urllib.request

from harness import md5_hex
from upload_case import IDS, PAGE, PART, TOKEN, UploadCase, data_of

A, B, C, D = IDS[0], IDS[1], IDS[2], IDS[3]
CHANGED = "changed while it was uploaded; run the command again."


class IntegrityCase(UploadCase):
    def setUp(self):
        super().setUp()
        for file_id, name in ((A, "a.bin"), (B, "b.bin"), (C, "c.bin"), (D, "d.bin")):
            self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name=name)

    def requests_of(self, method, key, file_id=A):
        return [r for r in self.svc.requests(file_id=file_id)
                if r["method"] == method and key in (r["query"] or "")]

    def parts_sent(self, file_id=A):
        return sorted(int(re.search(r"partNumber=(\d+)", r["query"]).group(1))
                      for r in self.requests_of("PUT", "partNumber=", file_id))

    def recorded_ids(self, name=None):
        text = self.resume_text(name or "resume_m.yml")
        return set(re.findall(r'(?m)^(?:- |  )id: "([^"]+)"', text)) if text else set()

    def entry(self, file_id, name):
        return {"id": file_id, "file_name": name, "project_id": "PROG-PROJ"}


class PagedPartList(IntegrityCase):
    def test_fifteen_parts_listed_ten_a_page_then_resumed(self):
        self.svc.configure(parts_page=10)
        data = self.local_file("a.bin", 15 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=13\b", status=500)
        result = self.upload("-c", "0", "-n", "4", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("completed parts: 14, total parts: 15", result.stdout)
        # The lists after the parts went on to the second page, from the marker the first gave.
        lists = [r["query"] for r in self.requests_of("GET", "uploadId=")]
        self.assertEqual(len([q for q in lists if "part-number-marker" not in q]), 3, lists)
        self.assertEqual(len([q for q in lists if q.endswith("&part-number-marker=10")]), 2, lists)

        self.svc.clear_faults()
        before = len(self.requests_of("PUT", "partNumber="))
        result = self.upload("-c", "0", "-n", "4", A, answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        later = self.requests_of("PUT", "partNumber=")[before:]
        lists = [r["query"] for r in self.requests_of("GET", "uploadId=")][5:]
        self.assertEqual(len([q for q in lists if q.endswith("&part-number-marker=10")]), 3, lists)
        # Parts 11 to 15, listed on the second page, are not sent again.
        self.assertEqual([r["part"] for r in later], [13])
        self.assertEqual(md5_hex(self.svc.uploaded(A)), md5_hex(data))
        completed = self.svc.requests(route="submission:complete")[-1]["complete_parts"]
        self.assertEqual([n for n, _ in completed], list(range(1, 16)))

    def test_a_page_that_does_not_move_on_is_an_error(self):
        self.svc.configure(parts_page=2)
        self.local_file("a.bin", 3 * PART)
        stuck = ('<?xml version="1.0"?><ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                 '<IsTruncated>true</IsTruncated><NextPartNumberMarker>%d</NextPartNumberMarker>'
                 '</ListPartsResult>')
        for marker_query, next_marker in ((r"part-number-marker=2\b", 2), (r"part-number-marker=2\b", 1)):
            with self.subTest(next_marker=next_marker):
                self.svc.clear_faults()
                self.svc.add_fault("GET", r"/files/%s$" % A, query=marker_query, status=200,
                                   body=stuck % next_marker)
                result = self.upload("-c", "0", A, "--resume", timeout=60)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("does not move on past part 2", result.stdout)
                self.assertIsNone(self.svc.uploaded(A))


class PartLimit(IntegrityCase):
    def test_a_file_of_10001_parts_gets_a_larger_part_size(self):
        # Sparse: 10,001 parts of the smallest size. The first list is refused, so nothing is
        # sent, and the resume file shows the size the upload was started with.
        path = os.path.join(self.work, "a.bin")
        with open(path, "wb") as f:
            f.truncate(10001 * PART)
        self.svc.add_fault("GET", r"/files/%s$" % A, query="uploadId=", status=403, body="no")
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        least = -(-10001 * PART // 10000)
        fitting = -(-least // PAGE) * PAGE
        warnings = [ln for ln in result.stdout.splitlines() if "more than the 10000" in ln]
        self.assertEqual(warnings, ["WARNING: File %s would need 10001 parts of %d bytes, more than the 10000 "
                                    "an upload may have; sending it in parts of %d bytes." % (A, PART, fitting)])
        self.assertIn("part_size: %d" % fitting, self.resume_text("resume_" + A))
        self.assertEqual(self.parts_sent(), [])
        # The smallest page-aligned size that fits.
        self.assertLessEqual(-(-10001 * PART // fitting), 10000)
        self.assertGreater(-(-10001 * PART // (fitting - PAGE)), 10000)

    def test_the_service_refuses_part_10001(self):
        self.local_file("a.bin", PART)
        upload_id = self.svc.create_upload(A)
        url = self.svc.submission_url(A) + "?uploadId=%s&partNumber=10001" % upload_id
        req = urllib.request.Request(url, data=b"x", method="PUT", headers={"X-Auth-Token": TOKEN})
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(caught.exception.code, 400)


class FileChangesWhileSent(IntegrityCase):
    """The service stops reading the body after its first bytes until the test has changed the
    file, so the change falls between the first byte sent and the last."""

    def change(self, how, path, size):
        if how == "rewritten":
            with open(path, "r+b") as f:
                f.seek(size // 2)
                f.write(b"\xff" * 4096)
        else:
            with open(path + ".new", "wb") as f:
                f.write(data_of(size, seed=9))
            os.replace(path + ".new", path)

    def test_simple_upload_of_a_changing_file_fails(self):
        size = 24 << 20
        for how in ("rewritten", "renamed"):
            with self.subTest(how=how):
                self.svc.clear_faults()
                self.local_file("a.bin", size)
                self.svc.add_fault("PUT", r"/files/%s$" % A, nth=1, hold_after=1, hold=30)
                report = os.path.join(self.tmp, "r-%s.jsonl" % how)
                proc = self.start("--disable-multipart", A, "--report", report)
                self.assertTrue(self.svc.wait_held(count=1 if how == "rewritten" else 2))
                self.change(how, os.path.join(self.work, "a.bin"), size)
                self.svc.release()
                result = proc.finish()
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("ERROR: The file './a.bin' of file %s %s" % (A, CHANGED), result.stdout)
                self.assertIn("Successfully uploaded: 0", result.stdout)
                self.assertIsNone(self.svc.uploaded(A))
                with open(report) as f:
                    record = [r for r in map(json.loads, f) if r["type"] == "file"][0]
                self.assertEqual((record["status"], record["kind"]), ("failed", "changed"))

    def test_multipart_upload_of_a_changing_file_stays_resumable(self):
        for how in ("rewritten", "renamed"):
            with self.subTest(how=how):
                self.svc.clear_faults()
                self.local_file("a.bin", 3 * PART)
                for name in ("resume_" + A,):
                    if os.path.exists(os.path.join(self.work, name)):
                        os.unlink(os.path.join(self.work, name))
                self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", nth=1,
                                   hold_after=1, hold=30)
                completes = len(self.svc.requests(route="submission:complete"))
                proc = self.start("-c", "0", "-n", "1", A)
                self.assertTrue(self.svc.wait_held(count=1 if how == "rewritten" else 2))
                self.change(how, os.path.join(self.work, "a.bin"), 3 * PART)
                self.svc.release()
                result = proc.finish()
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("ERROR: Failure: The file './a.bin' of file %s %s" % (A, CHANGED), result.stdout)
                self.assertNotIn("Multipart upload finished", result.stdout)
                self.assertEqual(len(self.svc.requests(route="submission:complete")), completes)
                self.assertIn("upload_id:", self.resume_text("resume_" + A))
                # The resume sends again what no longer matches the file, and completes.
                with open(os.path.join(self.work, "a.bin"), "rb") as f:
                    now = f.read()
                result = self.upload("-c", "0", A, answers="y\n")
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(md5_hex(self.svc.uploaded(A)), md5_hex(now))

    def test_completion_etag_is_checked_when_given(self):
        self.local_file("a.bin", 2 * PART)
        report = os.path.join(self.tmp, "r.jsonl")
        result = self.upload("-c", "0", A, "--report", report)
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(report) as f:
            record = [json.loads(ln) for ln in f][0]
        self.assertEqual(record["checked"], ["part MD5s", "object ETag", "file unchanged"])
        # An ETag that is not the parts' own is told and not counted; an empty one is not checked.
        for etag, warned in (('"%s-2"' % ("0" * 32), True), ("", False)):
            with self.subTest(etag=etag):
                self.svc.clear_faults()
                body = ('<?xml version="1.0"?><CompleteMultipartUploadResult '
                        'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><ETag>%s</ETag>'
                        '</CompleteMultipartUploadResult>' % etag)
                self.svc.add_fault("POST", r"/files/%s$" % A, query="uploadId=", status=200, body=body)
                os.unlink(report)
                result = self.upload("-c", "0", A, "--report", report)
                self.assertEqual(result.returncode, 0, result.stdout)
                with open(report) as f:
                    record = [json.loads(ln) for ln in f][0]
                self.assertEqual(record["checked"], ["part MD5s", "file unchanged"])
                lines = [ln for ln in result.stdout.splitlines() if "as its parts give" in ln]
                self.assertEqual(len(lines), 1 if warned else 0, result.stdout)
                if warned:
                    self.assertRegex(lines[0], r"^WARNING: The service gives file %s the ETag 0{32}-2, not "
                                               r"[0-9a-f]{32}-2 as its parts give; each part was checked" % A)


class ResumeRecords(IntegrityCase):
    def test_a_simple_success_keeps_the_record_of_a_failed_multipart_upload(self):
        self.local_file("a.bin", 2 * PART)
        self.local_file("b.bin", 10)
        self.local_file("c.bin", 2 * PART, seed=3)
        manifest = self.manifest([self.entry(A, "a.bin"), self.entry(B, "b.bin"), self.entry(C, "c.bin")])
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", status=500)
        self.svc.add_fault("PUT", r"/files/%s$" % C, query=r"partNumber=1\b", status=500)
        result = self.upload("-m", manifest, "-c", "0")
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertEqual(self.svc.uploaded(B), data_of(10))
        # A and C are both recorded, with their uploads; B, sent whole, is not.
        self.assertEqual(self.recorded_ids(), {A, C})
        self.assertEqual(len(re.findall(r"upload_id: \"", self.resume_text())), 2)

        self.svc.clear_faults()
        result = self.upload("-m", manifest, "-c", "0", answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data_of(2 * PART))
        self.assertEqual(self.svc.uploaded(C), data_of(2 * PART, seed=3))
        self.assertEqual(self.parts_sent(A).count(1), 1)
        self.assertIsNone(self.resume_text())

    def test_two_shards_in_one_folder_keep_their_own_records(self):
        ids = [A, B, C, D]
        entries = []
        for n, file_id in enumerate(ids):
            self.local_file(f"f{n}.bin", PART + 1, seed=n)
            entries.append(self.entry(file_id, f"f{n}.bin"))
        manifest = self.manifest(entries)
        self.svc.add_fault("PUT", r"/files/[^/]+$", query=r"partNumber=2\b", status=500)
        failed = {}
        for k in (1, 2):
            # No question for the other shard's records: standard input is no terminal here.
            result = self.upload("-m", manifest, "-c", "0", "--shard", f"{k}/2")
            self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
            self.assertNotIn("Press Y", result.stdout)
            failed[k] = set(re.search(r"Failed uploads: \d+ \(([^)]*)\)", result.stdout).group(1).split(", "))
        self.assertEqual(failed[1] | failed[2], set(ids))
        self.assertFalse(failed[1] & failed[2])
        self.assertEqual(self.recorded_ids(), set(ids))

        self.svc.clear_faults()
        for k, left in ((2, failed[1]), (1, set())):
            before = len(self.svc.requests(route="submission:initiate"))
            result = self.upload("-m", manifest, "-c", "0", "--shard", f"{k}/2", "--resume")
            self.assertEqual(result.returncode, 0, result.stdout)
            # Each continued its own uploads and sent nothing of the other shard's.
            self.assertEqual(len(self.svc.requests(route="submission:initiate")), before)
            self.assertTrue(all(self.svc.uploaded(i) is not None for i in failed[k]))
            self.assertTrue(all(self.svc.uploaded(i) is None for i in left))
            self.assertEqual(self.recorded_ids(), left)

    def test_abort_removes_the_record_and_resume_after_it_starts_anew(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", status=500)
        self.assertEqual(self.upload("-c", "0", A).returncode, 2)
        upload_id = self.svc.requests(route="submission:initiate")[0]["upload_id"]
        self.svc.clear_faults()
        result = self.upload("-c", "0", "--abort", A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("WARNING: Abort multipart upload " + upload_id, result.stdout)
        self.assertIsNone(self.resume_text("resume_" + A))
        self.assertNotIn(upload_id, self.svc.uploads())
        result = self.upload("-c", "0", A, "--resume")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)

    def test_a_record_the_service_no_longer_knows_starts_anew_at_once(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", status=500)
        self.assertEqual(self.upload("-c", "0", A).returncode, 2)
        upload_id = self.svc.requests(route="submission:initiate")[0]["upload_id"]
        self.svc.clear_faults()
        shutil.rmtree(self.svc.store.upload_dir(upload_id))  # expired on the service
        lists_before = len(self.requests_of("GET", "uploadId=" + upload_id))
        result = self.upload("-c", "0", A, "--resume")
        self.assertEqual(result.returncode, 0, result.stdout)
        warned = [ln for ln in result.stdout.splitlines() if "no longer knows the upload" in ln]
        self.assertEqual(len(warned), 1, result.stdout)
        self.assertEqual(len(self.requests_of("GET", "uploadId=" + upload_id)) - lists_before, 1)
        self.assertEqual(self.svc.uploaded(A), data)

    def test_a_record_for_another_file_is_ignored(self):
        self.local_file("a.bin", 2 * PART)
        data = self.local_file("a2.bin", 2 * PART, seed=5)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", status=500)
        self.assertEqual(self.upload("-m", self.manifest([self.entry(A, "a.bin")]), "-c", "0").returncode, 2)
        self.svc.clear_faults()
        initiated = len(self.svc.requests(route="submission:initiate"))
        # The manifest now names another file for A: the record does not continue it.
        result = self.upload("-m", self.manifest([self.entry(A, "a2.bin")]), "-c", "0", "--resume")
        self.assertEqual(result.returncode, 0, result.stdout)
        warned = [ln for ln in result.stdout.splitlines() if "is for another file" in ln]
        self.assertEqual(len(warned), 1, result.stdout)
        self.assertEqual(len(self.svc.requests(route="submission:initiate")), initiated + 1)
        self.assertEqual(self.svc.uploaded(A), data)

    def test_a_record_for_no_entry_of_the_run_is_resumed_in_its_place(self):
        data = self.local_file("a.bin", 2 * PART)
        self.local_file("b.bin", 10)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", status=500)
        self.assertEqual(self.upload("-m", self.manifest([self.entry(A, "a.bin")]), "-c", "0").returncode, 2)
        self.svc.clear_faults()
        # The manifest no longer lists A: resuming sends what the resume file holds instead.
        result = self.upload("-m", self.manifest([self.entry(B, "b.bin")]), "-c", "0", "--resume")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertIsNone(self.svc.uploaded(B))
        self.assertIsNone(self.resume_text())


class Ids(IntegrityCase):
    def test_ids_of_another_form_are_argument_errors(self):
        for bad in ("../x", "x#y", "a/b", "../../../../graphql?x="):
            with self.subTest(id=bad):
                result = self.upload(bad)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("nuv-client error: The file id '%s' is not a file id" % bad, result.stderr)
        self.assertEqual(self.svc.requests(), [])


class Entries(IntegrityCase):
    def test_entries_that_are_not_regular_files_are_refused(self):
        fifo = os.path.join(self.work, "fifo.bin")
        os.mkfifo(fifo)
        os.symlink(fifo, os.path.join(self.work, "link.bin"))
        os.makedirs(os.path.join(self.work, "folder.bin"))
        cases = [("fifo.bin", "a FIFO"), ("link.bin", "a FIFO"), ("folder.bin", "a folder")]
        if os.path.exists("/dev/null"):
            cases.append(("/dev/null", "a character device"))
        for name, kind in cases:
            with self.subTest(name=name):
                result = self.upload("-m", self.manifest([self.entry(A, name)]), timeout=30)
                errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
                shown = name if name.startswith("/") else "./" + name
                self.assertEqual(errors[0], "ERROR: The file '%s' is %s, not a regular file; only regular "
                                 "files are uploaded. Name a regular file in its entry." % (shown, kind))
                self.assertEqual(len([e for e in errors if "not a regular file" in e]), 1, result.stdout)
                self.assertEqual(result.returncode, 2, result.stdout)
        self.assertEqual(self.svc.requests(route="dry_run"), [])

    def test_an_id_listed_twice_fails_and_the_others_go_on(self):
        self.local_file("a.bin", 10)
        self.local_file("b.bin", 20)
        result = self.upload("-m", self.manifest([self.entry(A, "a.bin"), self.entry(B, "b.bin"),
                                                  self.entry(A, "b.bin")]))
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: The file id %s is listed 2 times for different files; none of its "
                      "entries is uploaded. List each file once." % A, result.stdout)
        self.assertIn("Failed uploads: 1 (%s)" % A, result.stdout)
        self.assertIsNone(self.svc.uploaded(A))
        self.assertEqual(self.svc.uploaded(B), data_of(20))

    def test_the_looked_up_name_is_announced(self):
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="real.bin")
        data = self.local_file("real.bin", 10)
        result = self.upload("-m", self.manifest([self.entry(A, "typo.bin")]))
        self.assertEqual(result.returncode, 0, result.stdout)
        warned = [ln for ln in result.stdout.splitlines() if ln.startswith("WARNING: The file 'typo.bin'")]
        self.assertEqual(warned, ["WARNING: The file 'typo.bin' of file %s is not found; sending './real.bin', "
                                  "the name the service gives for it, instead." % A])
        self.assertEqual(self.svc.uploaded(A), data)


class PartsBar(IntegrityCase):
    def test_the_bar_moves_with_the_bytes_of_a_part(self):
        # One part: a bar that moved only per part would jump from 0% to 100%.
        self.local_file("a.bin", PART)
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 0, result.stdout)
        bars = [ln for ln in result.stdout.splitlines() if ln.startswith("a.bin ")]
        between = [ln for ln in bars if 0 < int(re.search(r" (\d+)% ", ln).group(1)) < 100]
        self.assertTrue(between, bars)
        self.assertTrue(all(re.search(r"ETA: .*/s $", ln) for ln in between), between)
        self.assertRegex(bars[-1], r" 100% .*Time: .*/s $")


class Delete(IntegrityCase):
    def test_a_busy_delete_is_asked_again(self):
        self.svc.add_fault("DELETE", r"/files/%s$" % A, times=2, status=503, headers={"Retry-After": "0"})
        result = self.upload("--delete", "-p", "PROG-PROJ", A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Delete file %s\n" % A, result.stdout)
        self.assertEqual(len(self.svc.requests(method="DELETE", file_id=A)), 3)


if __name__ == "__main__":
    unittest.main()
