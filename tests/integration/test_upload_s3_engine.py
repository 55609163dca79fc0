"""The upload command against a real S3 engine: the local service answers the lookups and the dry
run, and sends the multipart requests on to a one-node radosgw (tests/service/s3_engine.sh)
started for this file and removed at its end. The engine's answers differ from the stand-in's:
an empty ETag in the completion answer, 404 NoSuchKey to the part list of an upload that is gone,
its own error documents."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from harness import SERVICE_DIR, Service
from s3_forward import S3Engine
from upload_case import IDS, PART, TOKEN, UploadCase

A = IDS[0]
ENGINE_SCRIPT = os.path.join(SERVICE_DIR, "s3_engine.sh")
ENGINE_TOOLS = ("ceph", "ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph-authtool", "curl")


def multipart_etag(data, part):
    digests = b"".join(hashlib.md5(data[i:i + part]).digest() for i in range(0, len(data), part))
    return '"%s-%d"' % (hashlib.md5(digests).hexdigest(), (len(data) + part - 1) // part)


def error_code(body):
    m = re.search(rb"<Code>([^<]*)</Code>", body)
    return m.group(1).decode() if m else None


class RealEngine(UploadCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ENGINE_TOOLS if shutil.which(t) is None]
        if missing:
            message = "the S3 engine needs %s (scripts/install-deps.sh installs them)" % ", ".join(missing)
            if os.environ.get("CI"):
                raise RuntimeError(message)
            raise unittest.SkipTest(message)
        cls.engine_dir = tempfile.mkdtemp(prefix="nuv-s3-engine-")
        # The guard removes the engine when its standard input closes: at the end of this class,
        # or when this process dies whatever way.
        cls.guard = subprocess.Popen([ENGINE_SCRIPT, "guard", cls.engine_dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        cls.addClassCleanup(cls.remove_engine)
        started = subprocess.run([ENGINE_SCRIPT, "start", cls.engine_dir], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=240)
        if started.returncode != 0:
            raise RuntimeError("the S3 engine did not start:\n" + started.stderr[-4000:])
        found = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
        cls.engine_config = {"endpoint": found["S3_ENGINE_ENDPOINT"], "bucket": found["S3_ENGINE_BUCKET"],
                             "access_key": found["S3_ENGINE_ACCESS_KEY"],
                             "secret_key": found["S3_ENGINE_SECRET_KEY"]}

    @classmethod
    def remove_engine(cls):
        cls.guard.stdin.close()
        cls.guard.wait(timeout=120)

    def setUp(self):
        super().setUp()
        self.svc.stop()   # the same data folder again, now with the multipart requests forwarded
        self.config = dict(self.engine_config, prefix=self.id().rsplit(".", 1)[-1])
        self.svc = Service(self.tmp, token=TOKEN, s3_forward=self.config)
        self.svc.start()
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        self.engine = S3Engine(**self.config)

    def stored(self):
        """(status, ETag, body) of the object the engine holds for A."""
        status, headers, body = self.engine.request("GET", "submission/" + A)
        return status, dict((k.lower(), v) for k, v in headers).get("etag"), body

    def listed(self, upload_id):
        """(status, part numbers or the error code) of the engine's part list."""
        status, _, body = self.engine.request("GET", "submission/" + A, [("uploadId", upload_id)])
        if status != 200:
            return status, error_code(body)
        root = ET.fromstring(body)
        return status, [int(el.text) for el in root.iter() if el.tag.endswith("}PartNumber")]

    def fail_part_2(self, size):
        data = self.local_file("a.bin", size)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=2\b", status=500, body="busy")
        result = self.upload("-c", "0", "-n", "1", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.svc.clear_faults()
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        return data, upload_id

    def test_parts_become_the_object(self):
        data = self.local_file("a.bin", 3 * PART + 1)
        result = self.upload("-c", "0", "-n", "3", A)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Multipart upload finished for file " + A, result.stdout)
        self.assertEqual(sorted(r["part"] for r in self.sent("submission:part")), [1, 2, 3, 4])
        self.assertEqual([r["engine_status"] for r in self.sent("submission:complete")], [200])
        status, etag, body = self.stored()
        self.assertEqual(status, 200)
        self.assertEqual(etag, multipart_etag(data, PART))
        self.assertEqual(hashlib.md5(body).hexdigest(), hashlib.md5(data).hexdigest())
        upload_id = self.sent("submission:initiate")[0]["upload_id"]
        self.assertEqual(self.listed(upload_id), (404, "NoSuchKey"))   # the upload is closed
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_resume_sends_only_the_parts_the_engine_lacks(self):
        data, upload_id = self.fail_part_2(3 * PART)
        self.assertEqual(self.listed(upload_id), (200, [1, 3]))
        self.assertIn('upload_id: "%s"' % upload_id, self.resume_text("resume_" + A))
        before = len(self.svc.requests())
        result = self.upload("-c", "0", A, answers="y\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        later = self.svc.requests()[before:]
        self.assertEqual([r["part"] for r in later if r["route"] == "submission:part"], [2])
        self.assertFalse([r for r in later if r["route"] == "submission:initiate"])
        status, etag, body = self.stored()
        self.assertEqual((status, etag), (200, multipart_etag(data, PART)))
        self.assertEqual(body, data)
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_abort_then_resume_starts_anew(self):
        data, upload_id = self.fail_part_2(2 * PART)
        result = self.upload("--abort", "-u", upload_id, A)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([r["engine_status"] for r in self.sent("submission:abort")], [204])
        self.assertEqual(self.listed(upload_id), (404, "NoSuchKey"))
        result = self.upload("-c", "0", "--resume", A, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        initiated = [r["upload_id"] for r in self.sent("submission:initiate")]
        self.assertEqual(len(initiated), 2)
        self.assertNotEqual(initiated[1], upload_id)
        self.assertEqual(self.stored()[2], data)
        self.assertIsNone(self.resume_text("resume_" + A))

    def test_an_upload_id_the_engine_does_not_know(self):
        # The engine answers the part list 404 NoSuchKey (not NoSuchUpload): a new upload is made.
        data = self.local_file("a.bin", PART)
        result = self.upload("-c", "0", "-u", "2~noSuchUploadHere", A, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lists = self.sent("submission:list")
        self.assertEqual(lists[0]["upload_id"], "2~noSuchUploadHere")
        self.assertEqual(lists[0]["engine_status"], 404)
        warnings = [ln for ln in result.stdout.splitlines() if ln.startswith("WARNING: ") and "2~noSuchUploadHere" in ln]
        self.assertEqual(len(warnings), 1, result.stdout)
        self.assertEqual(len(self.sent("submission:initiate")), 1)
        self.assertEqual(self.stored()[2], data)

    def test_an_upload_aborted_while_its_parts_go(self):
        # Someone else aborts the upload while part 1 is held back on its way: the engine answers
        # its parts 404 NoSuchUpload. Nothing may be reported stored; the next run starts anew.
        data = self.local_file("a.bin", 2 * PART)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=1\b", nth=1, delay=3)
        proc = self.start("-c", "0", "-n", "1", A)
        self.assertTrue(self.svc.wait_for_request("PUT", r"/files/%s$" % A, query=r"partNumber=1\b"))
        upload_id = re.search(r'upload_id: "([^"]+)"', self.resume_text("resume_" + A) or "").group(1)
        status, _, _ = self.engine.request("DELETE", "submission/" + A, [("uploadId", upload_id)])
        self.assertEqual(status, 204)
        result = proc.finish(timeout=60)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertTrue([ln for ln in result.stdout.splitlines() if ln.startswith("ERROR: ") and upload_id in ln],
                        result.stdout)
        self.assertNotIn("Multipart upload finished", result.stdout)
        answers = {(r["part"], r["engine_status"]) for r in self.sent("submission:part")}
        self.assertIn((1, 404), answers)
        self.assertEqual(self.stored()[0], 404)
        result = self.upload("-c", "0", "--resume", A, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.stored()[2], data)

    def test_the_engines_refusals(self):
        self.local_file("a.bin", PART)
        # Keys the engine does not accept: it answers the initiation 403 SignatureDoesNotMatch.
        self.svc.stop()
        self.svc = Service(self.tmp, token=TOKEN, s3_forward=dict(self.config, secret_key="not-the-key"))
        self.svc.start()
        result = self.upload("-c", "0", A)
        self.assertEqual(result.returncode, 2, result.stdout)
        self.assertIn("ERROR: Fail to initiate multipart upload: ", result.stdout)
        self.assertIn("SignatureDoesNotMatch", result.stdout)
        self.assertEqual([r["engine_status"] for r in self.sent("submission:initiate")], [403])
        self.assertEqual(self.sent("submission:part"), [])
        self.assertEqual(self.stored()[0], 404)
        self.assertIsNone(self.resume_text("resume_" + A))


if __name__ == "__main__":
    unittest.main()
