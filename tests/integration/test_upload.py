"""The upload command: manifest checks, resolution of entries, simple uploads."""

import os
import re
import unittest

from harness import answered_by, Service, md5_hex
from upload_case import IDS, PAGE, PART, TOKEN, UploadCase

A, B, C = IDS[0], IDS[1], IDS[2]


class ManifestChecks(UploadCase):
    def test_schema_cases(self):
        self.svc.set_submission(A.upper(), project_id="PROG-PROJ", file_name="a.bin")
        self.local_file("a.bin", 10)
        cases = [
            ("upper-case id", {"id": A.upper(), "file_name": "a.bin", "project_id": "PROG-PROJ"}, True),
            ("upper-case md5", {"id": A, "file_name": "a.bin", "project_id": "PROG-PROJ",
                                "md5sum": "0123456789ABCDEF0123456789ABCDEF"}, False),
            ("file_size as text", {"id": A, "file_name": "a.bin", "project_id": "PROG-PROJ",
                                   "file_size": "'10'"}, False),
            ("only id and project_id", {"id": A, "project_id": "PROG-PROJ"}, False),
        ]
        for name, entry, valid in cases:
            with self.subTest(name):
                before = len(self.svc.requests())
                result = self.upload("-m", self.manifest([entry]))
                if valid:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertNotIn("ERROR", result.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertRegex(result.stdout + result.stderr, r"(?m)^ERROR: \S")
                    self.assertEqual(len(self.svc.requests()), before, "nothing is sent")

    def test_manifest_faults(self):
        # A few hundred bytes whose aliases expand to billions of values, and deep nesting.
        bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n" + "".join(
            f"a{i}: &a{i} [{', '.join(['*a%d' % (i - 1)] * 9)}]\n" for i in range(1, 10))
        cases = [
            ("not YAML", "files: [a\n", 1,
             r"ERROR: bad\.yml: The document is not valid YAML \(line 2, column 1\): [^\n]+\.\n"),
            ("no files list", "other: 1\n", 1, None),
            ("empty files list", "files: []\n", 0, None),
            ("alias bomb", bomb + "files: []\n", 1,
             r"ERROR: bad\.yml: The document expands to more than \d+ values through its aliases; "
             r"write the entries out without aliases\.\n"),
            ("deep nesting", "files: []\nx: " + "[" * 100 + "]" * 100 + "\n", 1,
             r"ERROR: bad\.yml: The document nests deeper than 64 levels \(line 2, column 68\); "
             r"a manifest needs only a list of entries\.\n"),
        ]
        for name, text, status, message in cases:
            with self.subTest(name):
                with open(os.path.join(self.work, "bad.yml"), "w") as f:
                    f.write(text)
                result = self.upload("-m", "bad.yml", timeout=60)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if message:
                    self.assertRegex(result.stdout, message)
                self.assertNotIn("unexpected error", result.stdout)
        self.assertEqual(self.svc.requests(), [])

    def test_argument_faults(self):
        result = self.upload()
        self.assertEqual(result.returncode, 2)
        self.assertIn("nuv-client error: must specify either --manifest or file_id(s)", result.stderr)
        empty = os.path.join(self.tmp, "empty-token")
        with open(empty, "w") as f:
            f.write(" \n")
        os.chmod(empty, 0o600)
        result = self.upload("-t", empty, A)
        self.assertEqual(result.returncode, 2)
        self.assertIn("nuv-client error: A token is required in order to upload.", result.stderr)


class Resolution(UploadCase):
    def test_lookups_are_cached(self):
        # The name is found only by looking it up; the same id three times costs two queries.
        self.svc.set_submission(A, project_id="prog-proj", file_name="a.bin")
        data = self.local_file("a.bin", 1000)
        result = self.upload(A, A, A)
        self.assertEqual(result.returncode, 0, result.stdout)
        queries = self.sent("graphql")
        self.assertEqual(len(queries), 2)
        self.assertEqual(queries[0]["graphql"]["fields"], ["type"])
        self.assertEqual(queries[1]["graphql"]["fields"], ["project_id", "file_name"])
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual(len(self.sent("submission", file_id=A, method="PUT")), 3)
        # The upper-cased project halves make the submission URL.
        self.assertTrue(all("/v0/submission/PROG/PROJ/files/" in r["path"] for r in self.sent("dry_run")))

    def test_no_lookup_when_the_entry_suffices(self):
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="other-name.bin")
        data = self.local_file("sub/a.bin", 1000)
        result = self.upload("-m", self.manifest([{"id": A, "file_name": "a.bin", "project_id": "prog-proj"}]),
                             "--path", "sub")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.sent("graphql"), [])
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertIn("Upload finished for file " + A, result.stdout)

    def test_manifest_wins_over_file_ids(self):
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        self.svc.set_submission(B, project_id="PROG-PROJ", file_name="b.bin")
        data = self.local_file("a.bin", 10)
        self.local_file("b.bin", 10)
        manifest = self.manifest([{"id": A, "file_name": "a.bin", "project_id": "PROG-PROJ"}])
        result = self.upload("-m", manifest, B)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual([r["file_id"] for r in self.sent("dry_run")], [A])
        self.assertNotIn(B, result.stdout)

    def test_unable_to_parse_project_id(self):
        self.local_file("a.bin", 10)
        for project_id in ["abc", "-abc", "abc-"]:
            with self.subTest(project_id):
                result = self.upload("--project-id=" + project_id, A)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn("ERROR: Unable to parse project id " + project_id + "\n", result.stdout)
        self.assertEqual(self.sent("dry_run"), [])

    def test_resolution_stops_at_the_failing_entry(self):
        # A resolves, B's project id cannot be looked up, C is never looked at.
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        data = self.local_file("a.bin", 10)
        self.local_file("c.bin", 10)
        manifest = self.manifest([
            {"id": A, "file_name": "a.bin", "project_id": "PROG-PROJ"},
            {"id": B, "file_name": "b.bin", "project_id": "''"},
            {"id": C, "file_name": "c.bin", "project_id": "PROG-PROJ"},
        ])
        result = self.upload("-m", manifest)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: File with id " + B + " not found", result.stdout)
        self.assertLess(result.stdout.index("not found"), result.stdout.index("Attempting to upload"))
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertEqual([r["file_id"] for r in self.sent("dry_run")], [A])

    def test_missing_local_file_and_missing_key(self):
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="nowhere.bin")
        result = self.upload("-m", self.manifest([{"id": A, "local_file_path": "nowhere.bin",
                                                   "project_id": "PROG-PROJ"}]), "--path", "")
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: No such file or directory: 'nowhere.bin'", result.stdout)
        # The service answers a record without the asked-for field.
        self.svc.add_fault("POST", r"/graphql$", nth=2,
                           body={"data": {"submitted_unaligned_reads": [{"project_id": "PROG-PROJ"}]}},
                           status=200)
        result = self.upload("-p", "PROG-PROJ", A)
        self.assertIn("ERROR: Please provide 'file_name' from manifest or as an argument", result.stdout)

    def test_service_names_stay_in_their_folder(self):
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="../token")
        result = self.upload(A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("Refusing the file name ../token", result.stdout)
        self.assertEqual(self.sent("dry_run"), [])


class SimpleUpload(UploadCase):
    def setUp(self):
        super().setUp()
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        self.svc.set_submission(B, project_id="PROG-PROJ", file_name="b.bin")

    def test_refusals_are_failures(self):
        # Every file fails, each after the one before: status 2.
        self.svc.set_submission(C, project_id="PROG-PROJ", file_name="c.bin")
        self.local_file("a.bin", 100)
        self.local_file("b.bin", 100)
        self.local_file("c.bin", 100)
        self.svc.add_fault("PUT", r"/files/%s/_dry_run$" % A, status=403, body="no \x1b[31mway")
        self.svc.add_fault("PUT", r"/files/%s$" % B, status=201, body="created")
        self.svc.add_fault("PUT", r"/files/%s/_dry_run$" % C, status=201, body="dry created")
        with open(os.path.join(self.work, "resume_" + A), "w") as f:
            f.write("files: []\n")
        result = self.upload(A, B, C, answers="n\n")
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: Can't upload: no \\x1b[31mway", result.stdout)
        self.assertIn("ERROR: Upload failed created", result.stdout)
        self.assertIn("ERROR: Can't upload: dry created", result.stdout)
        # The refused dry runs stop A and C before any data; B's 201 is not a success.
        self.assertEqual([r["file_id"] for r in self.sent("dry_run")], [A, B, C])
        self.assertEqual([r["file_id"] for r in self.sent("submission", method="PUT")], [B])
        self.assertIsNone(self.svc.uploaded(A))
        self.assertIsNone(self.svc.uploaded(C))
        self.assertNotIn("Upload finished", result.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.work, "resume_" + A)))

    def test_summary_counts_and_names_the_failures(self):
        self.local_file("a.bin", 3000)
        self.local_file("b.bin", 100)
        self.svc.add_fault("PUT", r"/files/%s/_dry_run$" % B, status=403, body="denied")
        result = self.upload(A, B)
        self.assertEqual(result.returncode, 2, result.stdout)
        lines = result.stdout.splitlines()
        self.assertIn("Successfully uploaded: 1", lines)
        self.assertIn(f"Failed uploads: 1 ({B})", lines)
        self.assertTrue(any(re.fullmatch(r"2\.9 KiB in \d+\.\d s( \(.+/s on average\))?\.", ln)
                            for ln in lines), result.stdout)

    def test_success_removes_the_resume_file(self):
        data = self.local_file("a.bin", 0)
        with open(os.path.join(self.work, "resume_" + A), "w") as f:
            f.write("files: []\n")
        result = self.upload(A, answers="no\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), data)
        self.assertFalse(os.path.exists(os.path.join(self.work, "resume_" + A)))

    def test_resume_answers_from_a_pipe_or_a_file(self):
        # The resume file names B, the command line A: which one goes shows the answer taken.
        # Only "n" and "no", lower-cased and not trimmed, start over.
        data = {A: self.local_file("a.bin", 100, seed=1), B: self.local_file("b.bin", 200, seed=2)}
        resume = os.path.join(self.work, "resume_" + A)
        for answer, sent in (("y\n", B), ("n\n", A), ("No\n", A), (" n\n", B), ("\n", B)):
            for source in ("pipe", "file"):
                with self.subTest(answer=answer, source=source):
                    with open(resume, "w") as f:
                        f.write("files:\n- id: %s\n  project_id: PROG-PROJ\n  file_name: b.bin\n"
                                "  path: .\n" % B)
                    how = answered_by(source, answer, self.tmp)
                    before = len(self.sent("submission", method="PUT"))
                    result = self.upload(A, **how)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("Found a resume_%s. Press Y to resume last upload and n to start "
                                  "a new upload [Y/n]: " % A, result.stdout)
                    puts = self.sent("submission", method="PUT")[before:]
                    self.assertEqual([r["file_id"] for r in puts], [sent])
                    self.assertEqual(self.svc.uploaded(sent), data[sent])
                    self.assertFalse(os.path.exists(resume))

    def test_one_byte_short_of_a_part_goes_in_one_put(self):
        data = self.local_file("a.bin", PART - 1)
        result = self.upload("--upload-part-size", "0", A, "--debug")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("File size smaller than part size %d, do simple upload" % PART, result.stdout)
        self.assertIn("Uploading ./a.bin:", result.stdout)
        puts = self.sent("submission", method="PUT")
        self.assertEqual(len(puts), 1)
        self.assertEqual(puts[0]["body_md5"], md5_hex(data))
        self.assertEqual(self.sent("submission:initiate"), [])

    def test_deprecated_part_size(self):
        self.local_file("a.bin", PART)
        # A non-zero --part-size wins over --upload-part-size, with a warning.
        result = self.upload("-c", "0", "--part-size", str(PART), A)
        self.assertIn("WARNING: [--part-size] is DEPRECATED in favor of [--upload-part-size]", result.stdout)
        self.assertIn("File size smaller than part size %d, do simple upload" % (PART + PAGE), result.stdout)
        # Zero is ignored, silently.
        result = self.upload("-c", "0", "--part-size", "0", A)
        self.assertNotIn("DEPRECATED", result.stdout)
        self.assertIn("Start multipart upload", result.stdout)


class BusyService(UploadCase):
    """A busy answer (429, 502, 503, 504) to a request without a retry loop of its own is
    asked again after the pause its Retry-After names, and the upload goes on."""

    def setUp(self):
        super().setUp()
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")

    def test_busy_answers_are_asked_again(self):
        cases = [
            # (request, method, path, query, status, Retry-After, file size)
            ("dry run", "PUT", r"/files/%s/_dry_run$" % A, None, 429, "2", 100),
            ("simple PUT", "PUT", r"/files/%s$" % A, None, 503, "1", 3000),
            ("multipart start", "POST", r"/files/%s$" % A, r"^uploads$", 502, None, PART + 1),
        ]
        for label, method, path, query, status, pause, size in cases:
            with self.subTest(label):
                self.svc.clear_faults()
                data = self.local_file("a.bin", size, seed=status)
                before = len(self.svc.requests())
                self.svc.add_fault(method, path, query=query, times=1, status=status,
                                   headers={"Retry-After": pause} if pause else {})
                result = self.upload("-c", "0", A, "--debug")
                self.assertEqual(result.returncode, 0, result.stdout)
                asked = [r for r in self.svc.requests()[before:] if r["method"] == method
                         and re.search(path, r["path"]) and re.search(query or "", r["query"])]
                self.assertEqual([r["status"] for r in asked], [status, 200], result.stdout)
                if pause:
                    self.assertRegex(result.stdout, r"\(%d .*\)\. Asking \S+ again in %s\.0+ seconds\." % (status, pause))
                self.assertEqual(self.svc.uploaded(A), data)


class OverTLS(UploadCase):
    def setUp(self):
        super().setUp()
        self.svc.stop()
        self.svc = Service(self.tmp, tls=True, token=TOKEN)
        self.svc.start()
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        self.data = self.local_file("a.bin", 1000)

    def test_certificates_are_verified(self):
        # An address without a scheme means HTTPS.
        address = self.svc.url[len("https://"):]
        result = self.upload("--server", address, A)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(self.svc.uploaded(A), self.data)
        self.assertIn("Attempting to upload to https://", result.stdout)

        untrusted = {"SSL_CERT_FILE": None, "CURL_CA_BUNDLE": None}
        count = len(self.svc.requests())
        result = self.upload("--server", address, "-p", "PROG-PROJ", A, **untrusted)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: ", result.stdout)
        self.assertNotIn("Attempting to upload", result.stdout)
        self.assertEqual(len(self.svc.requests()), count)
        self.assertNotIn("not verified", result.stdout)
        result = self.upload("--server", address, "-k", A, **untrusted)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("Upload finished for file " + A, result.stdout)
        self.assertEqual(result.stdout.count("WARNING: Server certificates are not verified (--insecure); "
                                             "leave it out to have them checked."), 1, result.stdout)

    def test_quiet_success_prints_nothing(self):
        # Over TLS, so that nothing calls for a warning.
        result = self.upload("-q", A)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual((result.stdout, result.stderr), ("", ""))
        self.assertEqual(self.svc.uploaded(A), self.data)
        # A failed one ends with its summary.
        self.svc.add_fault("PUT", r"/files/%s/_dry_run$" % A, status=403, body="denied")
        result = self.upload("-q", A)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        shown = result.stdout.splitlines()
        self.assertEqual(shown[-3:-1], ["Successfully uploaded: 0", f"Failed uploads: 1 ({A})"])
        self.assertTrue(any(ln.startswith("ERROR: ") for ln in shown), result.stdout)


class Shards(UploadCase):
    def test_shards_send_each_file_once(self):
        entries = []
        for n, file_id in enumerate(IDS):
            self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name=f"f{n}.bin")
            self.local_file(f"f{n}.bin", 100 + n, seed=n)
            entries.append({"id": file_id, "file_name": f"f{n}.bin", "project_id": "PROG-PROJ"})
        manifest = self.manifest(entries)
        sent = []
        for k in (1, 2):
            before = len(self.svc.requests())
            result = self.upload("-m", manifest, "--shard", f"{k}/2")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            sent.append({r["file_id"] for r in self.svc.requests()[before:]
                         if r["route"] == "submission" and r["method"] == "PUT"})
        self.assertEqual(len(sent[0]) + len(sent[1]), len(IDS), sent)
        self.assertEqual(sent[0] | sent[1], set(IDS))
        self.assertTrue(all(self.svc.uploaded(i) is not None for i in IDS))


if __name__ == "__main__":
    unittest.main()
