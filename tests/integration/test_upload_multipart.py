"""The upload command: multipart uploads, the resume file and its prompt, abort and delete."""

import os
import re
import signal
import time
import unittest

from harness import md5_hex
from upload_case import IDS, PART, UploadCase

A, B, C = IDS[0], IDS[1], IDS[2]
PARTS_OF = {1: (0, PART), 2: (PART, 2 * PART), 3: (2 * PART, 3 * PART)}


class Multipart(UploadCase):
    def setUp(self):
        super().setUp()
        for file_id, name in ((A, "a.bin"), (B, "b.bin"), (C, "c.bin")):
            self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name=name)

    # Requests answered by a fault rule carry no protocol details in the log, so these read
    # the method and query themselves.
    def protocol(self, method, key, file_id=A, records=None):
        out = []
        for r in records if records is not None else self.svc.requests(file_id=file_id):
            if r["method"] == method and r.get("file_id") == file_id and key in (r["query"] or ""):
                out.append(r)
        return out

    def parts_sent(self, file_id=A, records=None):
        return [int(re.search(r"partNumber=(\d+)", r["query"]).group(1))
                for r in self.protocol("PUT", "partNumber=", file_id, records)]

    def lists_sent(self, file_id=A):
        return self.protocol("GET", "uploadId=", file_id)

    def test_exactly_one_part_long_goes_in_parts(self):
        data = self.local_file("a.bin", PART)
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Start multipart upload. UploadId: ", result.stdout)
        self.assertIn("Multipart upload finished for file " + A, result.stdout)
        self.assertEqual(self.parts_sent(A), [1])
        self.assertEqual(self.svc.uploaded(A), data)
        complete = self.sent("submission:complete")
        self.assertEqual([n for n, _ in complete[0]["complete_parts"]], [1])

    def test_parts_in_parallel_with_a_short_last_part(self):
        data = self.local_file("a.bin", 3 * PART + 1)
        result = self.upload("-c", "0", "-n", "3", A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(sorted(self.parts_sent(A)), [1, 2, 3, 4])
        sizes = {r["part"]: r["body_bytes"] for r in self.sent("submission:part")}
        self.assertEqual(sizes, {1: PART, 2: PART, 3: PART, 4: 1})
        self.assertEqual(md5_hex(self.svc.uploaded(A)), md5_hex(data))
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_a_part_failing_twice_is_then_stored(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", times=2, status=500,
                           body="busy")
        result = self.upload("-c", "0", "-n", "2", A, "--debug")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(sorted(self.parts_sent(A)), [1, 2, 2, 2])
        self.assertEqual(len(re.findall(r"Retry upload part 2, busy", result.stdout)), 2)
        self.assertNotIn("WARNING: Part: 2 failed", result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)

    def test_a_busy_part_is_sent_again_after_the_pause_it_names(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", times=1, status=429,
                           headers={"Retry-After": "2"})
        result = self.upload("-c", "0", "-n", "2", A, "--debug")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(sorted(self.parts_sent(A)), [1, 2, 2])
        self.assertRegex(result.stdout, r"Part 2 attempt failed: .*429.* Retrying in 2\.0+ seconds\.")
        self.assertEqual(self.svc.uploaded(A), data)

    def test_failure_saves_resume_file_and_next_run_resumes(self):
        # A fails in parts (part 2 refused ten times); B is refused at its dry run, so the
        # resume file written for A stays and holds A with its upload id, then B.
        data_a = self.local_file("lists/a.bin", 3 * PART)
        data_b = self.local_file("lists/b.bin", 10)
        manifest = self.manifest([{"id": A, "file_name": "a.bin", "project_id": "PROG-PROJ", "note": "x"},
                                  {"id": B, "file_name": "b.bin", "project_id": "PROG-PROJ"}],
                                 name="lists/m.yml")
        part2 = self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", status=500)
        dry_b = self.svc.add_fault("PUT", r"/files/%s/_dry_run$" % B, status=400, body="not yet")
        result = self.upload("-m", manifest, "-c", "0", "-f", "lists")
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("WARNING: Part: 2 failed", result.stdout)
        self.assertIn("WARNING: Saving unfinished upload file", result.stdout)
        self.assertIn("Saved to lists/resume_m.yml", result.stdout)
        self.assertIn("ERROR: Failure: Multipart upload failed for file %s:\n"
                      "                completed parts: 2, total parts: 3, please try to resume" % A,
                      result.stdout)
        self.assertEqual(self.parts_sent(A).count(2), 10)
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        text = self.resume_text("lists/resume_m.yml")
        self.assertIsNotNone(text)
        self.assertIn("upload_id: \"%s\"" % upload_id, text)
        self.assertLess(text.index(A), text.index(B))
        self.assertIn("note: \"x\"", text)
        self.assertIn("part_size: %d" % PART, text)
        # One line tells how much is kept and the command that resumes; standard input is not
        # a terminal here, so it names the flag too.
        hint = [ln for ln in result.stdout.splitlines() if ln.startswith("To resume from ")]
        self.assertEqual(len(hint), 1, result.stdout)
        self.assertRegex(hint[0], r"^To resume from lists/resume_m\.yml \(10 MiB of 15 MiB kept\), "
                                  r"run this command again and answer Y, or add --resume: "
                                  r"\S*nuv-client upload -t \S+ "
                                  r"--server \S+ -m lists/m\.yml -c 0 -f lists$")

        # Next run: answer y; only the missing part goes out, then B.
        self.svc.clear_faults()
        before = len(self.svc.requests())
        result = self.upload("-m", manifest, "-c", "0", "-f", "elsewhere", answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Found a lists/resume_m.yml. Press Y to resume last upload and n to start "
                      "a new upload [Y/n]: ", result.stdout)
        later = self.svc.requests()[before:]
        self.assertEqual(self.parts_sent(A, later), [2])
        self.assertFalse([r for r in later if r["route"] == "submission:initiate"])
        self.assertEqual(self.svc.uploaded(A), data_a)
        self.assertEqual(self.svc.uploaded(B), data_b)
        self.assertIsNone(self.resume_text("lists/resume_m.yml"))

    def test_resume_of_an_upload_by_file_id(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=1", status=500)
        result = self.upload("-c", "0", A)
        text = self.resume_text("resume_" + A)
        self.assertIn("project_id: null", text)
        self.svc.clear_faults()
        result = self.upload("-c", "0", A, answers="\n")   # an empty answer resumes
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual(len(self.sent("submission:initiate")), 1)

    def test_resume_question_nobody_can_answer(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", status=500)
        self.assertEqual(self.upload("-c", "0", A).returncode, 2)
        recorded = self.resume_text("resume_" + A)
        self.svc.clear_faults()
        # Standard input at its end (/dev/null) or closed: one ERROR line naming the flag,
        # nothing changed.
        for closed in (False, True):
            with self.subTest(closed=closed):
                result = self.upload("-c", "0", A, stdin_closed=closed)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                errors = [ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, result.stdout)
                self.assertIn("Pass --resume to resume it", errors[0])
                self.assertNotIn("Traceback", result.stdout + result.stderr)
                self.assertEqual(self.resume_text("resume_" + A), recorded)
                self.assertNotEqual(self.svc.uploads(), {})   # the recorded upload is not aborted
        # --resume (or --yes) continues it without a question and without a new initiation.
        for flag in ("--resume", "--yes"):
            with self.subTest(flag=flag):
                if flag == "--yes":
                    # A recorded upload again, for this round.
                    self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", status=500)
                    self.assertEqual(self.upload("-c", "0", A).returncode, 2)
                    self.svc.clear_faults()
                initiated = len(self.sent("submission:initiate"))
                result = self.upload("-c", "0", flag, A)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotIn("Press Y to resume", result.stdout)
                self.assertEqual(self.svc.uploaded(A), data)
                self.assertEqual(len(self.sent("submission:initiate")), initiated)

    def test_answer_n_starts_over(self):
        self.local_file("a.bin", 10)
        with open(os.path.join(self.work, "resume_" + A), "w") as f:
            f.write("files: [not, valid, entries]\n")
        for answer in ["N\n", "No\n"]:
            result = self.upload(A, answers=answer)
            self.assertEqual(result.returncode, 0, result.stdout)
        # " n" is not a refusal: the broken resume file is read and refused.
        with open(os.path.join(self.work, "resume_" + A), "w") as f:
            f.write("files: [not, valid, entries]\n")
        result = self.upload(A, answers=" n\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("ERROR: ", result.stdout)

    def test_starting_over_cancels_the_recorded_upload(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", status=500)
        self.assertEqual(self.upload("-c", "0", A).returncode, 2)
        first = self.sent("submission:initiate")[0]["upload_id"]
        self.svc.clear_faults()
        result = self.upload("-c", "0", A, answers="n\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("WARNING: Abort multipart upload " + first, result.stdout)
        self.assertEqual(len(self.sent("submission:initiate")), 2)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual(self.svc.uploads(), {})

    def test_every_part_listed_means_no_part_request(self):
        data = self.local_file("a.bin", 2 * PART)
        upload_id = self.svc.create_upload(A, parts={1: data[:PART], 2: data[PART:]})
        result = self.upload("-c", "0", "-p", "PROG-PROJ", "-u", upload_id, A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.parts_sent(A), [])
        self.assertEqual(self.sent("submission:initiate"), [])
        self.assertEqual(len(self.lists_sent()), 3)
        self.assertEqual(self.svc.uploaded(A), data)

    def test_only_unlisted_parts_are_sent(self):
        data = self.local_file("a.bin", 4 * PART)
        upload_id = self.svc.create_upload(A, parts={1: data[:PART], 3: data[2 * PART:3 * PART]})
        result = self.upload("-c", "0", "-p", "PROG-PROJ", "-u", upload_id, A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(sorted(self.parts_sent(A)), [2, 4])
        self.assertEqual(self.sent("submission:initiate"), [])
        complete = self.sent("submission:complete")
        self.assertEqual([n for n, _ in complete[0]["complete_parts"]], [1, 2, 3, 4])
        self.assertEqual(self.svc.uploaded(A), data)

    def test_list_not_found_ten_times(self):
        self.local_file("a.bin", PART)
        self.svc.add_fault("GET", r"/files/%s$" % A, query=r"uploadId=", status=404)
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        self.assertIn("ERROR: Failure: Can't find multipart upload with upload id " + upload_id, result.stdout)
        self.assertEqual(len(self.lists_sent()), 10)
        self.assertEqual(self.parts_sent(A), [])

    def test_list_refused_leaves_at_once(self):
        self.local_file("a.bin", PART)
        self.svc.add_fault("GET", r"/files/%s$" % A, query=r"uploadId=", status=403, body="denied")
        result = self.upload("-c", "0", A)
        self.assertIn("ERROR: Failure: denied", result.stdout)
        self.assertEqual(len(self.lists_sent()), 1)

    def test_part_refused_with_403_is_not_sent_again(self):
        # A 403 means no access; another attempt cannot help, unlike the 500s above.
        self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", status=403, body="denied")
        result = self.upload("-c", "0", "-n", "1", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertEqual(self.parts_sent(A).count(2), 1)
        self.assertIsNone(self.svc.uploaded(A))
        self.assertIn("completed_parts:\n  - 1\n", self.resume_text("resume_" + A) or "")

    def test_part_answered_no_such_upload_fails_the_upload_at_once(self):
        # That answer is final for the upload: no part is sent again, none that had not begun
        # goes out, and the next run finds the upload gone and starts anew.
        data = self.local_file("a.bin", 3 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2", status=404,
                           body="<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>")
        result = self.upload("-c", "0", "-n", "1", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        self.assertIn("ERROR: Failure: Multipart upload failed for file %s: the service no longer knows "
                      "the upload %s (part 2 was answered 404 NoSuchUpload)" % (A, upload_id), result.stdout)
        self.assertEqual(self.parts_sent(A), [1, 2])
        self.assertIn("(0 bytes of 15 MiB kept)", result.stdout)
        self.assertIn('upload_id: "%s"' % upload_id, self.resume_text("resume_" + A) or "")

        self.svc.clear_faults()
        self.svc.add_fault("GET", r"/files/%s$" % A, query=r"uploadId=", times=1, status=404,
                           body="<Error><Code>NoSuchKey</Code></Error>")
        result = self.upload("-c", "0", "--resume", A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.count("WARNING: The service no longer knows the upload %s" % upload_id), 1)
        self.assertEqual(len(self.sent("submission:initiate")), 2)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_initiate_refused_skips_the_file(self):
        self.local_file("a.bin", PART)
        self.svc.add_fault("POST", r"/files/%s$" % A, query=r"^uploads", status=500, body="nope")
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 2)
        self.assertIn("ERROR: Fail to initiate multipart upload: nope", result.stdout)
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_interrupt_while_parts_are_in_flight(self):
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=", delay=30)
        proc = self.start("-c", "0", "-n", "2", A)
        self.assertTrue(self.svc.wait_for_request("PUT", r"/files/%s$" % A, query="partNumber=", count=2))
        proc.send_signal(signal.SIGINT)
        result = proc.finish(timeout=20)
        self.assertEqual(result.returncode, 130, result.stdout + result.stderr)
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        self.assertIn('upload_id: "%s"' % upload_id, self.resume_text("resume_" + A))
        self.assertIn("To resume from resume_%s (0 bytes of 10 MiB kept)" % A, result.stdout)
        # The next run continues that upload: no second one is started on the service.
        self.svc.clear_faults()
        result = self.upload("-c", "0", A, answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(len(self.sent("submission:initiate")), 1)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual(self.svc.uploads(), {})
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_killed_upload_is_continued(self):
        # The resume file exists from the start of the upload and follows each stored part.
        data = self.local_file("a.bin", 3 * PART)
        # Held, then refused: the killed run's part 3 is never stored, however late the
        # resumed run asks for the list of parts.
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=3", delay=10, status=500)
        proc = self.start("-c", "0", "-n", "1", A)
        self.assertTrue(self.svc.wait_for_request("PUT", r"/files/%s$" % A, query="partNumber=3"))
        # Part 2's record may land just after part 3 has gone out.
        deadline = time.monotonic() + 30
        while "  - 2\n" not in (self.resume_text("resume_" + A) or "") and time.monotonic() < deadline:
            time.sleep(0.05)
        text = self.resume_text("resume_" + A)
        proc.kill_group()
        proc.finish(timeout=20)
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        self.assertIn('upload_id: "%s"' % upload_id, text)
        self.assertIn("completed_parts:\n  - 1\n  - 2\n", text)
        self.svc.clear_faults()
        before = len(self.svc.requests())
        result = self.upload("-c", "0", A, answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        # (The killed run's part 3 may be logged late, when the service gives up on it.)
        self.assertEqual(set(self.parts_sent(A, self.svc.requests()[before:])), {3})
        self.assertEqual(len(self.sent("submission:initiate")), 1)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual(self.svc.uploads(), {})

    def test_resume_keeps_the_part_size_the_upload_started_with(self):
        data = self.local_file("a.bin", 3 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=3", status=500)
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.svc.clear_faults()
        before = len(self.svc.requests())
        result = self.upload("-c", str(2 * PART), A, answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        later = self.svc.requests()[before:]
        self.assertEqual(self.parts_sent(A, later), [3])
        self.assertEqual([r["body_bytes"] for r in later if r["route"] == "submission:part"], [PART])
        self.assertEqual(self.svc.uploaded(A), data)

    def test_completion_answered_with_an_error_document_keeps_the_resume_file(self):
        data = self.local_file("a.bin", PART)
        self.svc.add_fault("POST", r"/files/%s$" % A, query=r"^uploadId=", status=200,
                           body=b"<Error><Code>InternalError</Code></Error>")
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: Failure: Multipart upload complete failed: <Error>", result.stdout)
        self.assertNotIn("Multipart upload finished", result.stdout)
        self.assertIsNotNone(self.resume_text("resume_" + A))
        self.svc.clear_faults()
        result = self.upload("-c", "0", A, answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual(self.parts_sent(A), [1])


class AbortAndDelete(UploadCase):
    def setUp(self):
        super().setUp()
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        self.local_file("a.bin", 10)

    def test_abort(self):
        # --delete beside --abort is left aside, and --resume changes nothing.
        cases = [(self.svc.create_upload(A, parts={1: b"x"}), "--delete"), ("up-unknown", "--delete"),
                 (self.svc.create_upload(A, parts={1: b"y"}), "--resume")]
        for upload_id, extra in cases:
            with self.subTest(upload_id=upload_id, extra=extra):
                result = self.upload("--abort", extra, "-u", upload_id, A)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertIn("WARNING: Abort multipart upload " + upload_id, result.stdout)
        self.assertEqual([r["status"] for r in self.sent("submission:abort")], [204, 404, 204])
        self.assertEqual(self.svc.uploads(), {})
        self.assertEqual(self.sent("submission", method="DELETE"), [])

        self.svc.add_fault("DELETE", r"/files/%s$" % A, status=500, body="broken")
        result = self.upload("--abort", "-u", "up-x", A)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Fail to abort multipart upload: \nbroken", result.stdout + result.stderr)

    def test_one_upload_id_for_every_file_id(self):
        self.svc.set_submission(B, project_id="PROG-PROJ", file_name="b.bin")
        self.local_file("b.bin", 10)
        result = self.upload("--abort", "-u", "up-shared", A, B)
        self.assertEqual(result.returncode, 0, result.stdout)
        aborts = self.sent("submission:abort")
        self.assertEqual([(r["file_id"], r["upload_id"]) for r in aborts],
                         [(A, "up-shared"), (B, "up-shared")])

    def test_abort_without_upload_id_sends_nothing(self):
        result = self.upload("--abort", A)
        self.assertEqual(result.returncode, 0)
        self.assertIn("WARNING: No upload id for file " + A, result.stdout)
        self.assertEqual(self.sent("submission:abort"), [])

    def test_delete(self):
        result = self.upload("--delete", "-p", "PROG-PROJ", A, B)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Delete file " + A, result.stdout)
        deletes = self.sent("submission", method="DELETE")
        self.assertEqual([r["file_id"] for r in deletes], [A, B])
        self.svc.add_fault("DELETE", r"/files/%s$" % A, status=500, body="kept")
        result = self.upload("--delete", "-p", "PROG-PROJ", A)
        self.assertEqual(result.returncode, 0)
        self.assertIn("WARNING: Fail to delete file %s: kept" % A, result.stdout)


if __name__ == "__main__":
    unittest.main()
