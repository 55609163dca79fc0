"""Drives every route of the local service once, and each fault knob, with the standard library."""

import gzip
import http.client
import io
import json
import os
import re
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
import harness  # noqa: E402
from harness import Service, md5_hex, run_client, sha256_hex  # noqa: E402

TIMEOUT = 30


def metadata_body(ids):
    filters = {"op": "and", "content": [{"op": "in", "content": {"field": "files.file_id", "value": ids}}]}
    return {"fields": "file_id,file_size,md5sum,annotations.annotation_id,metadata_files.file_id,"
                      "index_files.file_id,access",
            "filters": json.dumps(filters, separators=(", ", ": ")), "from": "0", "size": str(len(ids))}


class Client:
    """One new connection per request, as the program does."""

    def __init__(self, svc):
        parts = urllib.parse.urlsplit(svc.url)
        self.host, self.port, self.tls = parts.hostname, parts.port, parts.scheme == "https"
        self.context = ssl.create_default_context(cafile=svc.ca_file) if self.tls else None

    def conn(self):
        if self.tls:
            return http.client.HTTPSConnection(self.host, self.port, timeout=TIMEOUT, context=self.context)
        return http.client.HTTPConnection(self.host, self.port, timeout=TIMEOUT)

    def request(self, method, path, body=None, headers=None, read=True):
        """(status, headers as a lower-case dict, body); body is the open response if not `read`."""
        conn = self.conn()
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        hdrs = {k.lower(): v for k, v in resp.getheaders()}
        if not read:
            resp.conn = conn  # closed by the caller
            return resp.status, hdrs, resp
        data = resp.read()
        conn.close()
        return resp.status, hdrs, data


def tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: (tar.extractfile(m).read() if m.isfile() else m) for m in tar.getmembers()}


class ServiceTest(unittest.TestCase):
    tls = False
    token = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.svc = Service(self.tmp.name, tls=self.tls, token=self.token)
        self.svc.start()
        self.http = Client(self.svc)

    def tearDown(self):
        self.svc.stop()
        errors = self.svc.stderr()
        self.tmp.cleanup()
        self.assertNotIn("Traceback", errors)  # no fault of the service hid behind an answer


class DownloadSide(ServiceTest):
    def setUp(self):
        super().setUp()
        self.data = bytes(range(256)) * 40
        self.svc.add_file("f1", data=self.data, name="x.dat", annotations={"a1": "first\n", "a2": "second\n"},
                          index_files=["f2"], metadata_files=["f3"])
        self.svc.add_file("f2", data=b"index", name="x.dat.bai")
        self.svc.add_file("old", data=b"old", latest_id="new")
        self.svc.add_file("leg", data=b"legacy bytes", legacy=True)

    def test_file_information_and_ranges(self):
        size = len(self.data)
        status, hdrs, body = self.http.request("GET", "/data/f1", headers={"X-Auth-Token": "tok"})
        self.assertEqual((status, body), (200, self.data))
        self.assertEqual(hdrs["content-length"], str(size))
        self.assertEqual(hdrs["content-md5"], md5_hex(self.data))
        self.assertEqual(hdrs["content-disposition"], 'attachment; filename="x.dat"')
        status, hdrs, body = self.http.request("HEAD", "/api/data/f1")
        self.assertEqual((status, hdrs["content-length"], body), (200, str(size), b""))
        cases = [("bytes=0-9", 206, self.data[:10]), ("bytes=100-", 206, self.data[100:]),
                 ("bytes=-5", 206, self.data[-5:]), (f"bytes={size - 1}-{size + 50}", 206, self.data[-1:]),
                 (f"bytes={size}-", 416, b"")]
        for rng, want_status, want_body in cases:
            with self.subTest(rng=rng):
                status, hdrs, body = self.http.request("GET", "/data/f1", headers={"Range": rng})
                self.assertEqual((status, body), (want_status, want_body))
        self.assertEqual(self.http.request("GET", "/data/nope")[0], 404)
        log = self.svc.requests(route="data")
        self.assertEqual(log[0]["token_sha256"], sha256_hex("tok"))
        self.assertTrue(log[0]["token"])
        self.assertFalse(log[1]["token"])
        self.assertEqual(log[1]["path"], "/api/data/f1")
        self.assertEqual([r["range"] for r in log[2:7]], [c[0] for c in cases])
        self.assertEqual([r["sent"] for r in log[2:7]], [len(c[2]) for c in cases])
        self.assertEqual(self.svc.ranges("f1"), [(0, 10), (100, size), (size - 1, size)])  # "-5" names no start

    def test_metadata_and_versions(self):
        for path, want in (("/v0/files", ["f1", "f2"]), ("/v0/legacy/files", ["f1", "f2", "leg"])):
            with self.subTest(path=path):
                status, _, body = self.http.request("POST", path, metadata_body(["f1", "f2", "leg", "unknown"]))
                hits = json.loads(body)["data"]["hits"]
                self.assertEqual([h["id"] for h in hits], want)
        f1 = json.loads(self.http.request("POST", "/v0/files", metadata_body(["f1"]))[2])["data"]["hits"][0]
        self.assertEqual((f1["file_size"], f1["md5sum"], f1["access"]), (len(self.data), md5_hex(self.data), "open"))
        self.assertEqual(f1["annotations"], [{"annotation_id": "a1"}, {"annotation_id": "a2"}])
        self.assertEqual((f1["index_files"], f1["metadata_files"]), ([{"file_id": "f2"}], [{"file_id": "f3"}]))
        status, _, body = self.http.request("POST", "//files/versions", {"ids": ["f1", "old", "unknown"]})
        self.assertEqual(status, 200)
        self.assertEqual([(v["id"], v["latest_id"]) for v in json.loads(body)], [("f1", "f1"), ("old", "new")])
        self.assertEqual(self.svc.requests(route="versions")[0]["path"], "//files/versions")
        log = self.svc.requests(route="metadata")
        self.assertEqual(json.loads(log[0]["json"]["filters"])["content"][0]["content"]["value"],
                         ["f1", "f2", "leg", "unknown"])

    def test_group_archive(self):
        for gz in (False, True):
            with self.subTest(gzip=gz):
                self.svc.configure(tar_gzip=gz)
                status, hdrs, body = self.http.request("POST", "/data?tarfile", {"ids": ["f2", "old"]})
                self.assertEqual(status, 200)
                self.assertEqual(body[:2] == b"\x1f\x8b", gz)
                self.assertRegex(hdrs["content-disposition"], r"^attachment; filename=nuv_download_\S+\.tar")
                members = tar_members(body)
                self.assertEqual(members["f2/x.dat.bai"], b"index")
                self.assertEqual(members["old/old.dat"], b"old")
                self.assertIn("MANIFEST.txt", members)
                notice = [n for n in members if re.search(r"superseded_files[\d._]+.txt", n)]
                self.assertEqual(len(notice), 1)
        # legacy-only file: unknown to the current API, served by the legacy one
        self.assertEqual(self.http.request("POST", "/data?tarfile", {"ids": ["leg"]})[0], 404)
        status, _, body = self.http.request("POST", "/api/legacy/data?tarfile", {"ids": ["leg"]})
        self.assertEqual((status, tar_members(body)["leg/leg.dat"]), (200, b"legacy bytes"))

    def test_annotations_archive(self):
        for path in ("/data?compress", "/legacy/data?compress"):
            with self.subTest(path=path):
                status, _, body = self.http.request("POST", path, {"ids": ["a1", "a2"]})
                self.assertEqual(status, 200)
                self.assertEqual(tar_members(gzip.decompress(body))["annotations.txt"], b"first\nsecond\n")
        self.assertEqual(self.http.request("POST", "/data?compress", {"ids": ["zz"]})[0], 404)


class TokenChecks(ServiceTest):
    token = "right-token"

    def test_controlled_files_need_the_token(self):
        self.svc.add_file("c1", data=b"secret", access="controlled")
        self.svc.add_file("o1", data=b"open")
        self.svc.set_submission("u1")
        cases = [("GET", "/data/c1", None, None, 403), ("GET", "/data/c1", None, "wrong", 403),
                 ("GET", "/data/c1", None, "right-token", 200), ("GET", "/data/o1", None, None, 200),
                 ("POST", "/data?tarfile", {"ids": ["o1", "c1"]}, None, 403),
                 ("POST", "/data?tarfile", {"ids": ["o1", "c1"]}, "right-token", 200),
                 ("POST", "/v0/files", metadata_body(["c1"]), None, 200),
                 ("PUT", "/v0/submission/PROG/PROJ/files/u1/_dry_run", b"", None, 403),
                 ("PUT", "/v0/submission/PROG/PROJ/files/u1/_dry_run", b"", "right-token", 200)]
        for method, path, body, token, want in cases:
            with self.subTest(path=path, token=token):
                headers = {"X-Auth-Token": token} if token else {}
                self.assertEqual(self.http.request(method, path, body, headers)[0], want)


class UploadSide(ServiceTest):
    def setUp(self):
        super().setUp()
        self.svc.set_submission("u1", project_id="abc-def", file_name="up.bin")
        self.sub = "/v0/submission/ABC/DEF/files/u1"

    def graphql(self, query):
        status, _, body = self.http.request("POST", "/v0/submission/graphql", {"query": query},
                                            {"X-Auth-Token": "t"})
        return status, json.loads(body)

    def test_graphql_lookups(self):
        cases = [('query Files { node (id: "u1") { type } }', {"data": {"node": [{"type": "submitted_unaligned_reads"}]}}),
                 ('query Files { submitted_unaligned_reads (id: "u1") { project_id file_name } }',
                  {"data": {"submitted_unaligned_reads": [{"project_id": "abc-def", "file_name": "up.bin"}]}}),
                 ('query Files { node (id: "nope") { type } }', {"data": {"node": []}})]
        for query, want in cases:
            with self.subTest(query=query):
                self.assertEqual(self.graphql(query), (200, want))
        status, answer = self.graphql('query Files { node (id: "u1") { colour } }')
        self.assertEqual((status, list(answer)), (200, ["errors"]))
        self.assertEqual(self.svc.requests(route="graphql")[1]["graphql"],
                         {"type": "submitted_unaligned_reads", "id": "u1", "fields": ["project_id", "file_name"]})

    def test_simple_upload_and_delete(self):
        self.assertEqual(self.http.request("PUT", self.sub + "/_dry_run", b"")[0], 200)
        self.assertEqual(self.http.request("PUT", self.sub, b"hello upload")[0], 200)
        self.assertEqual(self.svc.uploaded("u1"), b"hello upload")
        # a chunked body (length not announced) is stored as well
        conn = self.http.conn()
        conn.request("PUT", self.sub, body=iter([b"abc", b"", b"defg"]), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.assertEqual(self.svc.uploaded("u1"), b"abcdefg")
        self.assertEqual(self.http.request("PUT", "/v0/submission/OTHER/PROJ/files/u1", b"x")[0], 404)
        self.assertEqual(self.http.request("DELETE", self.sub)[0], 204)
        self.assertIsNone(self.svc.uploaded("u1"))
        self.svc.set_submission("u2", state="submitted")
        self.assertEqual(self.http.request("PUT", "/v0/submission/PROG/PROJ/files/u2/_dry_run", b"")[0], 400)

    def initiate(self, base):
        status, _, body = self.http.request("POST", base + "?uploads", b"")
        self.assertEqual(status, 200)
        root = ET.fromstring(body)
        self.assertTrue(root.tag.startswith("{http://s3.amazonaws.com/doc/2006-03-01/}"))
        return root.find("{*}UploadId").text

    def list_parts(self, base, upload_id):
        status, _, body = self.http.request("GET", f"{base}?uploadId={upload_id}")
        self.assertEqual(status, 200)
        return [(int(p.find("{*}PartNumber").text), p.find("{*}ETag").text, int(p.find("{*}Size").text))
                for p in ET.fromstring(body).findall("{*}Part")]

    def complete(self, base, upload_id, parts):
        doc = "<CompleteMultipartUpload>" + "".join(
            f"<Part><PartNumber>{n}</PartNumber><ETag>{e}</ETag></Part>" for n, e in parts) + "</CompleteMultipartUpload>"
        return self.http.request("POST", f"{base}?uploadId={upload_id}", doc.encode())[0]

    def test_multipart_upload_and_abort(self):
        for base, stored in ((self.sub, lambda: self.svc.uploaded("u1")),
                             ("/bucket/dir/key.bin", lambda: self.svc.object("bucket/dir/key.bin"))):
            with self.subTest(base=base):
                upload_id = self.initiate(base)
                pieces = {3: b"C" * 10, 1: b"A" * 100, 2: b"B" * 50}
                for n, data in pieces.items():
                    status, hdrs, _ = self.http.request("PUT", f"{base}?uploadId={upload_id}&partNumber={n}", data)
                    self.assertEqual((status, hdrs["etag"]), (200, f'"{md5_hex(data)}"'))
                listed = self.list_parts(base, upload_id)
                self.assertEqual(listed, [(n, f'"{md5_hex(pieces[n])}"', len(pieces[n])) for n in (1, 2, 3)])
                bad = [(1, listed[0][1]), (2, '"0000"'), (3, listed[2][1])]
                self.assertEqual(self.complete(base, upload_id, bad), 400)
                self.assertEqual(self.complete(base, upload_id, [(2, listed[1][1]), (1, listed[0][1])]), 400)
                self.assertEqual(self.complete(base, upload_id, [(n, e) for n, e, _ in listed]), 200)
                self.assertEqual(stored(), b"A" * 100 + b"B" * 50 + b"C" * 10)
                self.assertEqual(self.http.request("GET", f"{base}?uploadId={upload_id}")[0], 404)
        upload_id = self.initiate(self.sub)
        self.http.request("PUT", f"{self.sub}?uploadId={upload_id}&partNumber=1", b"x")
        self.assertEqual(self.svc.uploads()[upload_id]["parts"], {1: 1})
        self.assertEqual(self.http.request("DELETE", f"{self.sub}?uploadId={upload_id}")[0], 204)
        self.assertEqual(self.http.request("DELETE", f"{self.sub}?uploadId={upload_id}")[0], 404)
        self.assertEqual(self.svc.uploads(), {})
        parts = [(r["part"], r["body_bytes"]) for r in self.svc.requests(route="submission:part")]
        self.assertEqual(parts, [(3, 10), (1, 100), (2, 50), (1, 1)])

    def test_prepared_upload_lists_its_parts(self):
        upload_id = self.svc.create_upload("u1", parts={1: b"one", 3: b"three"})
        self.assertEqual([(n, size) for n, _, size in self.list_parts(self.sub, upload_id)], [(1, 3), (3, 5)])

    def test_s3_objects(self):
        data = os.urandom(5000)
        self.assertEqual(self.http.request("PUT", "/bench")[0], 200)
        self.assertEqual(self.http.request("PUT", "/bench/obj", data)[0], 200)
        status, hdrs, body = self.http.request("GET", "/bench/obj", headers={"Range": "bytes=10-19"})
        self.assertEqual((status, body, hdrs["content-range"]), (206, data[10:20], "bytes 10-19/5000"))
        self.assertEqual(self.http.request("HEAD", "/bench/obj")[1]["content-length"], "5000")
        # awscli's aws-chunked framing inside a plain body
        framed = b"5;chunk-signature=ab\r\nhello\r\n0;chunk-signature=cd\r\nx-amz-checksum-crc32:AAAA\r\n\r\n"
        self.http.request("PUT", "/bench/framed", framed, {"Content-Encoding": "aws-chunked"})
        self.assertEqual(self.svc.object("bench/framed"), b"hello")
        self.assertEqual(self.http.request("GET", "/bench/none")[0], 404)


class AwsCli(ServiceTest):
    """The benchmarks point awscli at the service: its multipart upload and ranged download."""

    def test_copy_up_and_down(self):
        tmp = self.tmp.name
        config = os.path.join(tmp, "aws-config")
        with open(config, "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n  multipart_threshold = 5MB\n"
                    "  multipart_chunksize = 5MB\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "AWS_CONFIG_FILE": config,
               "AWS_SHARED_CREDENTIALS_FILE": os.path.join(tmp, "none"),
               "AWS_ACCESS_KEY_ID": "local", "AWS_SECRET_ACCESS_KEY": "local"}
        data = os.urandom(6 << 20)
        src, back = os.path.join(tmp, "src.bin"), os.path.join(tmp, "back.bin")
        with open(src, "wb") as f:
            f.write(data)
        for args in (["s3", "mb", "s3://bench"], ["s3", "cp", "--quiet", src, "s3://bench/dir/src.bin"],
                     ["s3", "cp", "--quiet", "s3://bench/dir/src.bin", back]):
            result = subprocess.run(["aws", "--endpoint-url", self.svc.url, *args], env=env,
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.svc.object("bench/dir/src.bin"), data)
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(sorted(r["part"] for r in self.svc.requests(route="s3:part")), [1, 2])


class FaultKnobs(ServiceTest):
    def setUp(self):
        super().setUp()
        self.data = os.urandom(200000)
        self.svc.add_file("f1", data=self.data, name="x.dat")
        self.svc.add_file("g1", data=b"small", name="s.txt")

    def test_status_windows(self):
        cases = [({"times": 2}, [503, 503, 200, 200]), ({"skip": 1, "times": 2}, [200, 503, 503, 200]),
                 ({"nth": 3}, [200, 200, 503, 200]), ({}, [503, 503, 503, 503])]
        for window, want in cases:
            with self.subTest(window=window):
                self.svc.clear_faults()
                rule = self.svc.add_fault("GET", r"/data/f1$", status=503, body="busy", **window)
                got = [self.http.request("GET", "/data/f1")[0] for _ in want]
                self.assertEqual(got, want)
                faulted = [r["fault"] for r in self.svc.requests(route="data")[-4:]]
                self.assertEqual(faulted, [rule if s == 503 else None for s in want])

    def test_query_match_and_status_override(self):
        self.svc.add_fault("POST", r"/data$", query="tarfile", status=203)
        status, _, body = self.http.request("POST", "/data?tarfile", {"ids": ["g1"]})
        self.assertEqual((status, tar_members(body)["g1/s.txt"]), (203, b"small"))
        self.svc.add_fault("POST", r"/data$", query="compress", status=400, body={"message": "no"})
        self.svc.add_annotation("a1", "t")
        self.assertEqual(self.http.request("POST", "/data?compress", {"ids": ["a1"]})[:3:2], (400, b'{"message": "no"}'))
        self.svc.clear_faults()
        self.svc.legacy_only()
        self.assertEqual(self.http.request("POST", "/v0/files", metadata_body(["g1"]))[0], 404)
        self.assertEqual(self.http.request("POST", "/v0/legacy/files", metadata_body(["g1"]))[0], 200)
        self.assertEqual(self.http.request("POST", "/legacy/data?tarfile", {"ids": ["g1"]})[0], 200)

    def test_header_changes(self):
        cases = [({"drop_headers": ["Content-MD5", "Content-Disposition"]}, {"content-md5": None, "content-disposition": None}),
                 ({"headers": {"Content-MD5": "0" * 32, "Content-Disposition": "attachment; filename=dir/sub/y.dat"}},
                  {"content-md5": "0" * 32, "content-disposition": "attachment; filename=dir/sub/y.dat"}),
                 ({"drop_headers": ["Content-Length"]}, {"content-length": None})]
        for knobs, want in cases:
            with self.subTest(knobs=knobs):
                self.svc.clear_faults()
                self.svc.add_fault("GET", r"/data/f1$", **knobs)
                status, hdrs, body = self.http.request("GET", "/data/f1")
                self.assertEqual((status, body), (200, self.data))  # body still whole
                for name, value in want.items():
                    self.assertEqual(hdrs.get(name), value)

    def test_broken_bodies(self):
        self.svc.add_fault("GET", r"/data/f1$", nth=1, truncate_after=1000)
        self.svc.add_fault("GET", r"/data/f1$", nth=2, reset_after=70000)
        status, hdrs, resp = self.http.request("GET", "/data/f1", read=False)
        with self.assertRaises(http.client.IncompleteRead) as cm:
            resp.read()
        resp.conn.close()
        self.assertEqual(cm.exception.partial, self.data[:1000])
        self.assertEqual(hdrs["content-length"], str(len(self.data)))
        status, hdrs, resp = self.http.request("GET", "/data/f1", read=False)
        got = b""
        with self.assertRaises((ConnectionResetError, http.client.IncompleteRead)):
            while True:
                block = resp.read1(65536)
                got += block
                if not block:
                    raise http.client.IncompleteRead(got)
        resp.conn.close()
        self.assertLessEqual(len(got), 70000)
        self.assertEqual(got, self.data[:len(got)])
        log = self.svc.requests(route="data")
        self.assertEqual([(r["cut"], r["sent"]) for r in log], [("truncate", 1000), ("reset", 70000)])

    def test_ignore_range_and_rate(self):
        self.svc.add_fault("GET", r"/data/f1$", nth=1, ignore_range=True)
        self.svc.add_fault("GET", r"/data/f1$", nth=2, rate=1000000)
        status, _, body = self.http.request("GET", "/data/f1", headers={"Range": "bytes=0-9"})
        self.assertEqual((status, body), (200, self.data))
        status, _, body = self.http.request("GET", "/data/f1", headers={"Range": "bytes=0-99999"})
        self.assertEqual((status, body), (206, self.data[:100000]))

    def test_unsafe_tar_members(self):
        extra = [{"name": "../escape.txt", "data": "out"}, {"name": "/abs.txt", "data": "abs"},
                 {"name": "g1/link", "type": "symlink", "target": "/etc/passwd"},
                 {"name": "g1/hard", "type": "hardlink", "target": "/etc/passwd"}]
        self.svc.add_fault("POST", r"/data$", tar_extra=extra)
        _, _, body = self.http.request("POST", "/data?tarfile", {"ids": ["g1"]})
        members = tar_members(body)
        self.assertEqual(members["../escape.txt"], b"out")
        self.assertEqual(members["/abs.txt"], b"abs")
        self.assertTrue(members["g1/link"].issym())
        self.assertTrue(members["g1/hard"].islnk())

    def test_bad_rule_is_refused(self):
        with self.assertRaises(RuntimeError):
            self.svc.add_fault("GET", r"/data", colour="red")


class Tls(ServiceTest):
    tls = True

    def test_verified_against_the_throw_away_ca(self):
        self.svc.add_file("f1", data=b"over tls")
        self.assertEqual(self.http.request("GET", "/data/f1")[::2], (200, b"over tls"))
        untrusting = http.client.HTTPSConnection("127.0.0.1", self.svc.port, timeout=TIMEOUT,
                                                 context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLCertVerificationError):
            untrusting.request("GET", "/data/f1")
        untrusting.close()
        result = subprocess.run(["curl", "-sS", "--cacert", self.svc.ca_file, f"{self.svc.url}/data/f1"],
                                capture_output=True, timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stdout), (0, b"over tls"))


ORPHANING_TEST = """
import os, sys, tempfile
sys.path.insert(0, sys.argv[1])
from harness import Service
svc = Service(tempfile.mkdtemp(dir=sys.argv[2]))
svc.start()
print(svc.proc.pid, flush=True)
os._exit(0)  # dies without stopping the service
"""


class Lifecycle(unittest.TestCase):
    def test_service_outlives_no_crashed_test(self):
        with tempfile.TemporaryDirectory() as tmp:
            here = os.path.dirname(os.path.abspath(__file__))
            out = subprocess.run([sys.executable, "-c", ORPHANING_TEST, os.path.join(here, "..", "integration"), tmp],
                                 capture_output=True, text=True, timeout=60, check=True).stdout
            pid = out.strip()
            self.assertTrue(pid.isdigit())
            subprocess.run(["tail", f"--pid={pid}", "-f", "/dev/null"], timeout=30, check=True)
            self.assertIn(process_state(pid), (None, "Z"))

    def test_demo_data_is_served(self):
        with tempfile.TemporaryDirectory() as tmp:
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_data.py")
            out = subprocess.run([sys.executable, script, tmp, "--big-size", "3000000", "--json"],
                                 capture_output=True, text=True, timeout=120, check=True).stdout
            demo = json.loads(out)
            with Service(tmp, data=demo["data"]) as svc:
                http_ = Client(svc)
                hits = json.loads(http_.request("POST", "/v0/files", metadata_body(demo["download"]))[2])["data"]["hits"]
                self.assertEqual({h["id"] for h in hits}, set(demo["download"]))
                big = [h for h in hits if h["index_files"] and h["metadata_files"] and h["annotations"]]
                self.assertEqual([h["file_size"] for h in big], [3000000])
                status, _, body = http_.request("POST", "/data?tarfile", {"ids": demo["download"][:-1]})
                self.assertEqual(status, 200)
                self.assertEqual(len(tar_members(body)), len(demo["download"]))  # with MANIFEST.txt
                for upload_id in demo["upload_ids"]:
                    self.assertEqual(http_.request("POST", "/v0/submission/graphql",
                                                   {"query": f'query Files {{ node (id: "{upload_id}") {{ type }} }}'})[0], 200)
            self.assertTrue(os.path.isfile(demo["upload_manifest"]))

    def test_scenario_file_and_clean_stop(self):
        with tempfile.TemporaryDirectory() as tmp:
            scenario = os.path.join(tmp, "scenario.json")
            with open(scenario, "w") as f:
                json.dump({"config": {"tar_gzip": True},
                           "faults": [{"method": "GET", "path": "/data/s1$", "times": 1, "status": 500}],
                           "files": [{"id": "s1", "data": "from scenario", "name": "s.txt"},
                                     {"id": "s2", "generate": 3000, "seed": 7}],
                           "annotations": {"a1": "note\n"},
                           "submissions": [{"id": "u1", "project_id": "P-Q"}]}, f)
            svc = Service(tmp, scenario=scenario)
            svc.start()
            try:
                http_ = Client(svc)
                self.assertEqual([http_.request("GET", "/data/s1")[0] for _ in range(2)], [500, 200])
                self.assertEqual(len(http_.request("GET", "/data/s2")[2]), 3000)
                self.assertEqual(http_.request("PUT", "/v0/submission/P/Q/files/u1/_dry_run", b"")[0], 200)
                _, _, body = http_.request("POST", "/data?tarfile", {"ids": ["s1"]})
                self.assertEqual(body[:2], b"\x1f\x8b")
                proc = svc.proc
            finally:
                svc.stop()
            self.assertEqual(proc.returncode, 0)


FAKE_CLIENT = """#!/usr/bin/env python3
import json, os, sys, time
if sys.argv[1:] == ["hang"]:
    pid = os.fork()
    if pid == 0:
        time.sleep(600)  # a worker that would outlive a careless kill
    print(pid, flush=True)
    time.sleep(600)
if sys.argv[1:] == ["wait-for-ctrl-c"]:
    try:
        print("ready", flush=True)
        time.sleep(600)
    except KeyboardInterrupt:
        print("interrupted")
        sys.exit(130)
print(json.dumps({"args": sys.argv[1:], "home": os.environ.get("HOME"), "stdin": sys.stdin.read(),
                  "env": {k: os.environ.get(k) for k in ("ANSI_COLORS_DISABLED", "SSL_CERT_FILE", "EXTRA")}}))
"""


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


class Harness(ServiceTest):
    def test_run_client_environment_and_time_out(self):
        fake = os.path.join(self.tmp.name, "fake-client")
        with open(fake, "w") as f:
            f.write(FAKE_CLIENT)
        os.chmod(fake, 0o755)
        saved = dict(os.environ)
        os.environ.update({"NUV_CLIENT": fake, "SSL_CERT_FILE": "/inherited.pem", "EXTRA": "inherited"})
        try:
            seen = json.loads(run_client(["download", 3], input="y\n", env={"EXTRA": None}).stdout)
            self.assertEqual(seen["args"], ["download", "3"])
            self.assertEqual(seen["stdin"], "y\n")
            self.assertEqual(seen["env"], {"ANSI_COLORS_DISABLED": "1", "SSL_CERT_FILE": None, "EXTRA": None})
            self.assertNotEqual(seen["home"], os.environ.get("HOME"))
            self.assertFalse(os.path.exists(seen["home"]))  # the throw-away home is removed
            proc = harness.start_client(["hang"])
            worker = proc.stdout.readline().strip()
            self.assertTrue(worker.isdigit())
            with self.assertRaises(subprocess.TimeoutExpired):
                proc.finish(timeout=1)
            self.assertIn(process_state(worker), (None, "Z"))  # the forked worker died with it
            proc = harness.start_client(["wait-for-ctrl-c"])
            self.assertEqual(proc.stdout.readline(), "ready\n")
            proc.interrupt()
            result = proc.finish(timeout=30)
            self.assertEqual((result.returncode, result.stdout), (130, "interrupted\n"))
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def test_wait_for_a_request_in_progress(self):
        self.svc.add_file("f1", data=os.urandom(30000))
        self.svc.add_fault("GET", r"/data/f1$", rate=20000)
        self.svc.add_fault("GET", r"/never$")
        got = []
        reader = threading.Thread(target=lambda: got.append(self.http.request("GET", "/data/f1", headers={"X-Auth-Token": "t"})))
        reader.start()
        self.assertTrue(self.svc.wait_for_request("GET", r"/data/f1$"))
        self.assertFalse(self.svc.wait_for_request("GET", r"/never$", timeout=0.2))
        reader.join(TIMEOUT)
        self.assertEqual(got[0][0], 200)
        (rec,) = self.svc.requests(route="data")
        self.assertNotIn("x-auth-token", rec["header_values"])
        self.assertEqual(rec["header_values"]["host"], f"127.0.0.1:{self.svc.port}")


if __name__ == "__main__":
    unittest.main()
