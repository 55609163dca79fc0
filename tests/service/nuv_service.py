#!/usr/bin/env python3
"""A local stand-in for the NUV data service, for tests, the demo and benchmarks.

  python3 nuv_service.py --data DIR [--port 0] [--port-file F] [--cert C --key K]
                         [--scenario S.json]

Listens on 127.0.0.1 only; prints "listening on URL" on standard output once it accepts
connections; ends cleanly on SIGTERM or SIGINT. Routes are found by the end of the path, so
the service answers under any path prefix (/api/data/X works as well as /data/X). See
README.md in this folder for every route, knob and the request log.
"""

import argparse
import base64
import gzip
import hashlib
import io
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import sys
import tarfile
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nuvstore import Store  # noqa: E402

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
IO_BLOCK = 1 << 20
SMALL_BODY = 1 << 16  # request bodies up to this size are kept for the log (JSON) and parsing

# Routes, tried in order on the path (any prefix allowed before them).
ROUTES = [
    ("GET", re.compile(r"/data/(?P<id>[^/]+)$"), "data"),
    ("HEAD", re.compile(r"/data/(?P<id>[^/]+)$"), "data"),
    ("POST", re.compile(r"/v0/legacy/files$"), "legacy_metadata"),
    ("POST", re.compile(r"/v0/files$"), "metadata"),
    ("POST", re.compile(r"/files/versions$"), "versions"),
    ("POST", re.compile(r"/v0/submission/graphql$"), "graphql"),
    ("PUT", re.compile(r"/v0/submission/(?P<program>[^/]+)/(?P<project>[^/]+)/files/(?P<id>[^/]+)/_dry_run$"), "dry_run"),
    ("*", re.compile(r"/v0/submission/(?P<program>[^/]+)/(?P<project>[^/]+)/files/(?P<id>[^/]+)$"), "submission"),
    ("POST", re.compile(r"/legacy/data$"), "legacy_data_post"),
    ("POST", re.compile(r"/data$"), "data_post"),
]


class Fault:
    """One rule: which requests it matches, and what it does to them."""

    KEYS = {"method", "path", "query", "times", "skip", "nth", "status", "body", "body_base64",
            "headers", "drop_headers", "truncate_after", "reset_after", "rate", "ignore_range",
            "tar_extra", "delay", "stall", "stall_after", "close", "shift_range", "extra_bytes",
            "corrupt_at", "range", "cap_range"}

    def __init__(self, rule, rule_id):
        unknown = set(rule) - self.KEYS
        if unknown:
            raise ValueError(f"unknown fault keys: {sorted(unknown)}")
        self.id = rule_id
        self.rule = rule
        self.method = (rule.get("method") or "*").upper()
        self.path = re.compile(rule.get("path") or "")
        self.query = re.compile(rule["query"]) if rule.get("query") is not None else None
        # A regex on the Range header ("" matches requests without one), e.g. "^bytes=0-" for
        # the requests that start at the first byte.
        self.range = re.compile(rule["range"]) if rule.get("range") is not None else None
        skip = rule.get("skip", 0)
        times = rule.get("times")
        if rule.get("nth") is not None:
            skip, times = int(rule["nth"]) - 1, 1
        self.skip = int(skip)
        self.times = None if times is None else int(times)
        self.seen = 0
        self.status = rule.get("status")
        if rule.get("body_base64") is not None:
            self.body = base64.b64decode(rule["body_base64"])
        elif rule.get("body") is not None:
            body = rule["body"]
            self.body = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        else:
            self.body = None
        self.headers = rule.get("headers") or {}
        self.drop_headers = {h.lower() for h in rule.get("drop_headers") or ()}
        self.truncate_after = rule.get("truncate_after")
        self.reset_after = rule.get("reset_after")
        self.rate = rule.get("rate")
        self.ignore_range = bool(rule.get("ignore_range"))
        self.tar_extra = rule.get("tar_extra") or []
        self.delay = rule.get("delay")
        # Hostile answers: silence until the client hangs up (before the status line, or after
        # `stall_after` body bytes), a closed connection after a lying Content-Length, another
        # range than the one asked, bytes past the announced range, one byte flipped.
        self.stall = rule.get("stall")
        self.stall_after = rule.get("stall_after")
        self.close = bool(rule.get("close"))
        self.shift_range = int(rule.get("shift_range") or 0)
        self.extra_bytes = int(rule.get("extra_bytes") or 0)
        self.corrupt_at = rule.get("corrupt_at")
        # A server that caps the size of its answers: at most this many bytes of a range, from
        # its first one, honestly labelled.
        self.cap_range = int(rule.get("cap_range") or 0)

    def matches(self, method, path, query, range_header=None):
        if self.method not in ("*", method):
            return False
        if not self.path.search(path):
            return False
        if self.query is not None and not self.query.search(query):
            return False
        if self.range is not None and not self.range.search(range_header or ""):
            return False
        return True

    @property
    def replaces_response(self):
        return self.status is not None and (self.body is not None or int(self.status) >= 400)


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1

    def add(self, rule):
        with self.lock:
            fault = Fault(rule, self.next_id)
            self.next_id += 1
            self.rules.append(fault)
            return fault.id

    def clear(self):
        with self.lock:
            self.rules = []

    def pick(self, method, path, query, range_header=None):
        """The first rule that matches and is within its attempt window (counts every match)."""
        chosen = None
        with self.lock:
            for fault in self.rules:
                if not fault.matches(method, path, query, range_header):
                    continue
                n = fault.seen
                fault.seen += 1
                if chosen is None and n >= fault.skip and (fault.times is None or n < fault.skip + fault.times):
                    chosen = fault
        return chosen


class NUVServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, store, tls_context=None):
        super().__init__(address, Handler)
        self.store = store
        self.tls_context = tls_context
        self.faults = Faults()
        self.config = {"token": None, "tar_gzip": False, "superseded_notice": True}
        self.log_lock = threading.Lock()
        self.busy = threading.Condition()
        self.in_flight = 0
        self.seq = 0
        self.arrivals = []  # (method, path, query) of every request so far, for wait_arrival

    def handle_error(self, request, client_address):
        # A client that hangs up or refuses our certificate is routine in tests: one line.
        err = sys.exc_info()[1]
        if isinstance(err, (ConnectionError, ssl.SSLError, TimeoutError)):
            print(f"connection from {client_address[0]}:{client_address[1]}: {err}", file=sys.stderr)
        else:
            super().handle_error(request, client_address)

    def get_request(self):
        sock, addr = super().get_request()
        # Headers and body go out in separate writes; do not let Nagle hold the body back.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is not None:
            # The handshake runs on first read, in the handler's thread.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def log_request_record(self, record):
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.log_lock:
            with open(self.store.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def next_seq(self):
        with self.busy:
            self.seq += 1
            return self.seq

    def enter(self, method, path, query):
        with self.busy:
            self.in_flight += 1
            self.arrivals.append((method, path, query))
            self.busy.notify_all()

    def leave(self):
        with self.busy:
            self.in_flight -= 1
            self.busy.notify_all()

    def wait_arrival(self, method, path, query, count, timeout):
        """True once `count` requests matching the regexes have arrived (answered or not)."""
        probe = Fault({"method": method, "path": path, "query": query}, 0)

        def enough():
            return sum(1 for a in self.arrivals if probe.matches(*a)) >= count

        with self.busy:
            return self.busy.wait_for(enough, timeout)

    def wait_idle(self, timeout):
        with self.busy:
            return self.busy.wait_for(lambda: self.in_flight == 0, timeout)


class ClientGone(Exception):
    pass


def xml_doc(root_name, children, namespace=S3_NS):
    root = ET.Element(root_name, {"xmlns": namespace} if namespace else {})

    def add(parent, items):
        for name, value in items:
            el = ET.SubElement(parent, name)
            if isinstance(value, list):
                add(el, value)
            else:
                el.text = str(value)

    add(root, children)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)


def s3_error(code, message):
    return xml_doc("Error", [("Code", code), ("Message", message)], namespace=None)


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nuv-local/1"
    timeout = 120  # a silent client does not hold a thread for ever

    def log_message(self, fmt, *args):  # the request log replaces the default access log
        pass

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

    # ------------------------------------------------------------------ framework
    def dispatch(self):
        # The raw request target: the standard handler folds a leading "//" into "/", and
        # tests need to see exactly where the client's URL joins landed.
        words = self.requestline.split()
        target = words[1] if len(words) >= 2 else self.path
        path, _, self.query = target.partition("?")
        self.url_path = urllib.parse.unquote(path)
        self.qs = urllib.parse.parse_qs(self.query, keep_blank_values=True)
        self.body_read = False
        self.body_len = 0
        self.small_body = None
        if "/__control/" in self.url_path:
            return self.control()
        token = self.headers.get("X-Auth-Token")
        self.rec = {
            "seq": self.server.next_seq(),
            "time": time.time(),
            "method": self.command,
            "path": self.url_path,
            "query": self.query,
            "headers": sorted({k.lower() for k in self.headers.keys()}),
            # Values of every header but the secrets; the token only as a digest above.
            "header_values": {k.lower(): v for k, v in self.headers.items()
                              if k.lower() not in ("x-auth-token", "authorization")},
            "token": token is not None,
            "token_sha256": hashlib.sha256(token.encode()).hexdigest() if token is not None else None,
            "range": self.headers.get("Range"),
            "route": None,
            "status": None,
            "sent": 0,
        }
        server = self.server
        server.enter(self.command, self.url_path, self.query)
        try:
            self.fault = server.faults.pick(self.command, self.url_path, self.query,
                                            self.headers.get("Range"))
            self.rec["fault"] = self.fault.id if self.fault else None
            try:
                self.route()
            except ClientGone as e:
                self.rec["error"] = str(e)
                self.close_connection = True
            except (ConnectionError, ssl.SSLError, TimeoutError) as e:
                self.rec["error"] = f"{type(e).__name__}: {e}"
                self.close_connection = True
            except Exception as e:  # a fault of the service itself: say so loudly
                traceback.print_exc()
                self.rec["error"] = f"service error: {type(e).__name__}: {e}"
                self.close_connection = True
                if self.rec["status"] is None:
                    try:
                        self.respond_json(500, {"message": f"service error: {e}"})
                    except (OSError, ssl.SSLError):
                        pass
            self.rec["body_bytes"] = self.body_len
            if self.small_body is not None:
                try:
                    self.rec["json"] = json.loads(self.small_body)
                except ValueError:
                    pass
            server.log_request_record(self.rec)
        finally:
            server.leave()

    def route(self):
        fault = self.fault
        if fault is not None and fault.delay:
            time.sleep(float(fault.delay))
        for method, pattern, name in ROUTES:
            if method not in ("*", self.command):
                continue
            m = pattern.search(self.url_path)
            if m:
                self.rec["route"] = name
                self.match = m
                if "id" in m.groupdict():
                    self.rec["file_id"] = m.group("id")
                break
        else:
            self.rec["route"] = "s3"
            self.match = None
        if fault is not None and fault.stall is not None and fault.stall_after is None:
            self.drain_body()
            self.rec["cut"] = "stall"
            self.hold_silent(fault.stall)
            self.close_connection = True
            return
        if fault is not None and fault.replaces_response:
            body = fault.body if fault.body is not None else b'{"message": "injected failure"}'
            kind = "application/json" if body[:1] in (b"{", b"[") else "text/plain"
            return self.respond(int(fault.status), body, [("Content-Type", kind)])
        getattr(self, "route_" + self.rec["route"])()

    # ---- request bodies
    def body_length(self):
        length = self.headers.get("Content-Length")
        return int(length) if length is not None and length.strip() != "" else None

    def read_body_blocks(self):
        """Yields the request body (Content-Length, chunked or aws-chunked) in blocks."""
        if self.body_read:
            return
        self.body_read = True
        rfile = self.rfile
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        aws_chunked = "aws-chunked" in (self.headers.get("Content-Encoding") or "").lower()
        if chunked:
            source = self._dechunk(rfile)
        else:
            length = self.body_length() or 0
            source = self._fixed(rfile, length)
        if aws_chunked:
            source = self._dechunk(_BlockReader(source))
        for block in source:
            self.body_len += len(block)
            yield block

    @staticmethod
    def _fixed(rfile, length):
        left = length
        while left > 0:
            block = rfile.read(min(left, IO_BLOCK))
            if not block:
                raise ClientGone("request body ended early")
            left -= len(block)
            yield block

    @staticmethod
    def _dechunk(reader):
        while True:
            line = reader.readline(1024)
            if not line:
                raise ClientGone("chunked body ended early")
            size = int(line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while True:  # trailers until an empty line
                    line = reader.readline(8192)
                    if line in (b"\r\n", b"\n", b""):
                        return
            left = size
            while left > 0:
                block = reader.read(min(left, IO_BLOCK))
                if not block:
                    raise ClientGone("chunked body ended early")
                left -= len(block)
                yield block
            reader.readline(8)

    def read_small_body(self):
        data = b"".join(self.read_body_blocks())
        if len(data) <= SMALL_BODY:
            self.small_body = data
        return data

    def drain_body(self):
        for _ in self.read_body_blocks():
            pass

    def body_json(self):
        data = self.read_small_body()
        try:
            return json.loads(data or b"{}")
        except ValueError:
            return None

    # ---- responses
    def respond(self, status, body=b"", headers=(), file_range=None, content_length=None):
        """Sends one answer with the fault's header and body changes applied.
        `file_range` = (path, offset, count) streams a file slice instead of `body`."""
        self.drain_body()  # keep the connection usable whatever was sent
        fault = self.fault
        if fault is not None and fault.status is not None and not fault.replaces_response:
            status = int(fault.status)
        if fault is not None and fault.close:
            self.close_connection = True
        if fault is not None and (fault.corrupt_at is not None or fault.extra_bytes):
            if file_range:  # small test files: the slice is edited in memory
                path, offset, length = file_range
                with open(path, "rb") as f:
                    f.seek(offset)
                    body = f.read(length)
                file_range = None
            body = bytearray(body)
            if fault.corrupt_at is not None and int(fault.corrupt_at) < len(body):
                body[int(fault.corrupt_at)] ^= 0xFF
            body = bytes(body) + b"Z" * fault.extra_bytes
        count = file_range[2] if file_range else len(body)
        hdrs = [(k, v) for k, v in headers]
        hdrs.append(("Content-Length", str(count if content_length is None else content_length)))
        if fault is not None:
            names = {k.lower() for k in fault.headers}
            hdrs = [(k, v) for k, v in hdrs if k.lower() not in names and k.lower() not in fault.drop_headers]
            hdrs += [(k, str(v)) for k, v in fault.headers.items() if k.lower() not in fault.drop_headers]
        if not any(k.lower() == "content-length" for k, _ in hdrs):
            self.close_connection = True  # the body then ends with the connection
        self.send_response(status)
        for k, v in hdrs:
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.rec["status"] = status
        if self.command == "HEAD" or status in (204, 304) or (100 <= status < 200):
            return
        limit, mode = count, None
        if fault is not None and fault.truncate_after is not None and fault.truncate_after < limit:
            limit, mode = int(fault.truncate_after), "truncate"
        if fault is not None and fault.reset_after is not None and fault.reset_after < limit:
            limit, mode = int(fault.reset_after), "reset"
        if fault is not None and fault.stall is not None and fault.stall_after is not None \
                and int(fault.stall_after) < limit:
            limit, mode = int(fault.stall_after), "stall"
        rate = fault.rate if fault is not None else None
        if file_range:
            path, offset, _ = file_range
            with open(path, "rb") as f:
                self.send_file(f, offset, limit, rate)
        else:
            self.send_bytes(body[:limit], rate)
        if mode == "truncate":
            self.rec["cut"] = "truncate"
            self.close_connection = True
        elif mode == "reset":
            self.rec["cut"] = "reset"
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        elif mode == "stall":
            self.rec["cut"] = "stall"
            self.close_connection = True
            self.hold_silent(fault.stall)

    def hold_silent(self, seconds):
        """Sends nothing more until the client hangs up or `seconds` have passed, so that a
        stalled request ends with its client instead of holding a thread for ever."""
        try:
            self.wfile.flush()
        except OSError:
            return
        end = time.monotonic() + float(seconds)
        # A duplicate of the raw descriptor: what arrives is read and dropped (the connection is
        # closed afterwards anyway), so a TLS close alert cannot hide the end of the stream.
        with socket.socket(fileno=os.dup(self.connection.fileno())) as raw:
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return
                readable, _, _ = select.select([raw], [], [], min(left, 0.25))
                if not readable:
                    continue
                try:
                    if not raw.recv(65536):
                        return  # the client hung up
                except BlockingIOError:
                    continue
                except OSError:
                    return

    def send_bytes(self, data, rate):
        if rate:
            for i in range(0, len(data), max(1, int(rate) // 10)):
                piece = data[i:i + max(1, int(rate) // 10)]
                self.wfile.write(piece)
                self.rec["sent"] += len(piece)
                time.sleep(len(piece) / float(rate))
        else:
            self.wfile.write(data)
            self.rec["sent"] += len(data)

    def send_file(self, f, offset, count, rate):
        if rate:
            step = max(1, int(rate) // 10)
            f.seek(offset)
            left = count
            while left > 0:
                piece = f.read(min(step, left))
                if not piece:
                    break
                self.wfile.write(piece)
                self.rec["sent"] += len(piece)
                left -= len(piece)
                time.sleep(len(piece) / float(rate))
            return
        if count == 0:
            return
        sent = 0
        try:
            if isinstance(self.connection, ssl.SSLSocket):
                # No kernel sendfile through TLS, and the library fallback writes 8 KiB at a time.
                buf = bytearray(IO_BLOCK)
                f.seek(offset)
                while sent < count:
                    n = f.readinto(memoryview(buf)[:min(IO_BLOCK, count - sent)])
                    if not n:
                        break
                    self.connection.sendall(memoryview(buf)[:n])
                    sent += n
            else:
                while sent < count:
                    n = self.connection.sendfile(f, offset + sent, count - sent)
                    if n == 0:
                        break
                    sent += n
        finally:
            self.rec["sent"] += sent

    def respond_json(self, status, value):
        return self.respond(status, json.dumps(value).encode(), [("Content-Type", "application/json")])

    def respond_xml(self, status, body, extra=()):
        return self.respond(status, body, [("Content-Type", "application/xml")] + list(extra))

    # ---- access
    def token_ok(self):
        expected = self.server.config.get("token")
        return expected is None or self.headers.get("X-Auth-Token") == expected

    # ------------------------------------------------------------------ download side
    def route_data(self):
        store = self.server.store
        file_id = self.match.group("id")
        record = store.file(file_id)
        if record is None:
            return self.respond_json(404, {"message": f"File {file_id} not found"})
        if record["access"] == "controlled" and not self.token_ok():
            return self.respond_json(403, {"message": f"You do not have access to {file_id}"})
        path = store.file_data_path(record)
        size = os.path.getsize(path)
        headers = [("Content-Type", "application/octet-stream"),
                   ("Content-Disposition", f'attachment; filename="{record["name"]}"'),
                   ("Content-MD5", record["md5"]),
                   ("Accept-Ranges", "bytes"),
                   ("Last-Modified", self.date_time_string(record["mtime"]))]
        rng = self.headers.get("Range")
        if rng and not (self.fault and self.fault.ignore_range):
            span = parse_range(rng, size)
            if span is None:
                return self.respond(416, b"", [("Content-Range", f"bytes */{size}")])
            start, end = span
            if self.fault and self.fault.shift_range:
                # another range than the one asked, with a Content-Range that says which
                start = min(max(0, start + self.fault.shift_range), size - 1)
                end = min(size, max(start + 1, end + self.fault.shift_range))
            if self.fault and self.fault.cap_range:
                end = min(end, start + self.fault.cap_range)
            headers.append(("Content-Range", f"bytes {start}-{end - 1}/{size}"))
            return self.respond(206, headers=headers, file_range=(path, start, end - start))
        return self.respond(200, headers=headers, file_range=(path, 0, size))

    def route_metadata(self, legacy=False):
        store = self.server.store
        query = self.body_json()
        ids = metadata_ids(query)
        if ids is None:
            return self.respond_json(400, {"message": "invalid metadata query"})
        hits = []
        for file_id in ids:
            record = store.file(file_id)
            if record is None or (record["legacy"] and not legacy):
                continue
            hits.append({
                "id": record["id"],
                "file_id": record["id"],
                "file_name": record["name"],
                "access": record["access"],
                "file_size": record["size"],
                "md5sum": record["md5"],
                "annotations": [{"annotation_id": a} for a in record["annotations"]],
                "index_files": [{"file_id": f} for f in record["index_files"]],
                "metadata_files": [{"file_id": f} for f in record["metadata_files"]],
            })
        total = len(hits)
        return self.respond_json(200, {"data": {"hits": hits, "pagination": {
            "count": total, "total": total, "size": query.get("size"), "from": 0,
            "page": 1, "pages": 1}}, "warnings": {}})

    def route_legacy_metadata(self):
        return self.route_metadata(legacy=True)

    def route_versions(self):
        store = self.server.store
        body = self.body_json()
        ids = body.get("ids") if isinstance(body, dict) else None
        if not isinstance(ids, list):
            return self.respond_json(400, {"message": "expected {\"ids\": [...]}"})
        out = []
        for file_id in ids:
            record = store.file(file_id) if isinstance(file_id, str) else None
            if record is None:
                continue
            out.append({"id": file_id, "latest_id": record["latest_id"] or file_id,
                        "version": "1"})
        return self.respond_json(200, out)

    def route_data_post(self, legacy=False):
        if "tarfile" in self.qs:
            return self.group_archive(legacy)
        if "compress" in self.qs:
            return self.annotations_archive(legacy)
        return self.respond_json(400, {"message": "expected ?tarfile or ?compress"})

    def route_legacy_data_post(self):
        return self.route_data_post(legacy=True)

    def requested_ids(self):
        body = self.body_json()
        ids = body.get("ids") if isinstance(body, dict) else None
        if not isinstance(ids, list) or not ids or not all(isinstance(i, str) for i in ids):
            return None
        return ids

    def group_archive(self, legacy):
        store = self.server.store
        ids = self.requested_ids()
        if ids is None:
            return self.respond_json(400, {"message": "expected {\"ids\": [...]}"})
        records = []
        for file_id in ids:
            record = store.file(file_id)
            if record is None or (record["legacy"] and not legacy):
                return self.respond_json(404, {"message": f"File {file_id} not found"})
            records.append(record)
        if any(r["access"] == "controlled" for r in records) and not self.token_ok():
            return self.respond_json(403, {"message": "You do not have access to the requested files"})
        gz = bool(self.server.config.get("tar_gzip"))
        f, tmp = store.tmp_file()
        try:
            with f:
                with tarfile.open(fileobj=f, mode="w:gz" if gz else "w", format=tarfile.GNU_FORMAT) as tar:
                    manifest = ["id\tfilename\tmd5\tsize\tstate"]
                    superseded = []
                    for r in records:
                        info = tarfile.TarInfo(f'{r["id"]}/{r["name"]}')
                        info.size = r["true_size"]
                        info.mtime = r["mtime"]
                        info.mode = 0o644
                        with open(store.file_data_path(r), "rb") as src:
                            tar.addfile(info, src)
                        manifest.append(f'{r["id"]}\t{r["name"]}\t{r["md5"]}\t{r["true_size"]}\tsubmitted')
                        if r["latest_id"] and r["latest_id"] != r["id"]:
                            superseded.append(f'{r["id"]}\t{r["latest_id"]}')
                    add_text_member(tar, "MANIFEST.txt", "\n".join(manifest) + "\n")
                    if superseded and self.server.config.get("superseded_notice"):
                        stamp = time.strftime("%Y%m%d_%H%M%S")
                        add_text_member(tar, f"superseded_files_{stamp}.txt",
                                        "file_id\tlatest_id\n" + "\n".join(superseded) + "\n")
                    add_extra_members(tar, self.fault)
            name = time.strftime("nuv_download_%Y%m%d_%H%M%S.tar") + (".gz" if gz else "")
            headers = [("Content-Type", "application/x-tar"),
                       ("Content-Disposition", f"attachment; filename={name}")]
            return self.respond(200, headers=headers, file_range=(tmp, 0, os.path.getsize(tmp)))
        finally:
            os.unlink(tmp)

    def annotations_archive(self, legacy):
        store = self.server.store
        ids = self.requested_ids()
        if ids is None:
            return self.respond_json(400, {"message": "expected {\"ids\": [...]}"})
        texts = []
        for ann_id in ids:
            text = store.annotation(ann_id)
            if text is None:
                return self.respond_json(404, {"message": f"Annotation {ann_id} not found"})
            texts.append(text)
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            add_text_member(tar, "annotations.txt", b"".join(texts))
            add_extra_members(tar, self.fault)
        name = time.strftime("annotations_%Y%m%d_%H%M%S.tar.gz")
        return self.respond(200, buf.getvalue(), [("Content-Type", "application/gzip"),
                                                  ("Content-Disposition", f"attachment; filename={name}")])

    # ------------------------------------------------------------------ upload side
    def route_graphql(self):
        store = self.server.store
        body = self.body_json()
        if not self.token_ok():
            return self.respond_json(403, {"message": "token required"})
        query = body.get("query") if isinstance(body, dict) else None
        m = re.fullmatch(r'\s*query\s+\w*\s*\{\s*(\w+)\s*\(\s*id\s*:\s*"([^"]*)"\s*\)\s*\{([^{}]*)\}\s*\}\s*',
                         query or "")
        if not m:
            return self.respond_json(400, {"errors": ["Syntax error in query"]})
        node_type, node_id, fields = m.group(1), m.group(2), m.group(3).split()
        self.rec["graphql"] = {"type": node_type, "id": node_id, "fields": fields}
        record = store.submission(node_id)
        if record is None or node_type not in ("node", record["type"]):
            return self.respond_json(200, {"data": {node_type: []}})
        missing = [f for f in fields if f not in record]
        if missing:
            return self.respond_json(200, {"errors": [
                f'Cannot query field "{f}" on type "{node_type}".' for f in missing]})
        return self.respond_json(200, {"data": {node_type: [{f: record[f] for f in fields}]}})

    def submission_check(self):
        """None when the submission URL is acceptable, else the answer already sent."""
        store = self.server.store
        if not self.token_ok():
            self.respond_json(403, {"message": "token required"})
            return True
        file_id = self.match.group("id")
        record = store.submission(file_id)
        project = f'{self.match.group("program")}-{self.match.group("project")}'
        if record is not None and record["project_id"].upper() != project:
            self.respond_json(404, {"message": f"File {file_id} not found in project {project}"})
            return True
        return None

    def route_dry_run(self):
        if self.submission_check():
            return
        record = self.server.store.submission(self.match.group("id"))
        state = record["state"] if record else "registered"
        if state not in ("registered", "uploading", "uploaded"):
            return self.respond_json(400, {"message": f"File in state {state} cannot be uploaded"})
        return self.respond_json(200, {"message": "dry run: upload would be accepted"})

    def route_submission(self):
        if self.submission_check():
            return
        key = "submission/" + self.match.group("id")
        if self.multipart(key):
            return
        if self.command == "PUT":
            self.store_object(key)
            return self.respond_json(200, {"message": "uploaded", "id": self.match.group("id")})
        if self.command == "DELETE":
            try:
                os.unlink(self.server.store.object_path(key))
            except FileNotFoundError:
                pass
            return self.respond(204)
        return self.respond_json(405, {"message": f"{self.command} is not allowed here"})

    def store_object(self, key):
        store = self.server.store
        f, tmp = store.tmp_file()
        md5 = hashlib.md5()
        try:
            with f:
                for block in self.read_body_blocks():
                    md5.update(block)
                    f.write(block)
            os.replace(tmp, store.object_path(key))
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        self.rec["body_md5"] = md5.hexdigest()
        return md5.hexdigest()

    # ---- S3 multipart, on a submission URL or an S3 path-style key
    def multipart(self, key):
        """Answers a multipart request; False when the request is not one."""
        qs = self.qs
        method = self.command
        if "uploads" in qs and method == "POST":
            return self.mp_initiate(key)
        if "uploadId" not in qs:
            return False
        upload_id = qs["uploadId"][0]
        self.rec["upload_id"] = upload_id
        if method == "PUT" and "partNumber" in qs:
            return self.mp_part(upload_id, qs["partNumber"][0])
        if method == "GET":
            return self.mp_list(key, upload_id)
        if method == "POST":
            return self.mp_complete(key, upload_id)
        if method == "DELETE":
            return self.mp_abort(upload_id)
        return False

    def no_such_upload(self, upload_id):
        self.respond_xml(404, s3_error("NoSuchUpload", f"The specified upload does not exist: {upload_id}"))
        return True

    def mp_initiate(self, key):
        self.rec["route"] += ":initiate"
        self.drain_body()
        upload_id = self.server.store.create_upload(key)
        self.rec["upload_id"] = upload_id
        bucket, _, obj = key.partition("/")
        self.respond_xml(200, xml_doc("InitiateMultipartUploadResult",
                                      [("Bucket", bucket), ("Key", obj), ("UploadId", upload_id)]))
        return True

    def mp_part(self, upload_id, number_text):
        self.rec["route"] += ":part"
        store = self.server.store
        try:
            number = int(number_text)
        except ValueError:
            number = 0
        self.rec["part"] = number if number else number_text
        d = store.upload_dir(upload_id)
        if d is None:
            return self.no_such_upload(upload_id)
        if not 1 <= number <= 10000:
            self.respond_xml(400, s3_error("InvalidArgument", "Part number must be between 1 and 10000"))
            return True
        fd_tmp = os.path.join(d, f".part-{number}-{threading.get_ident()}")
        md5 = hashlib.md5()
        try:
            with open(fd_tmp, "wb") as f:
                for block in self.read_body_blocks():
                    md5.update(block)
                    f.write(block)
            etag = md5.hexdigest()
            os.replace(fd_tmp, os.path.join(d, f"part-{number}"))
            with open(os.path.join(d, f"part-{number}.etag"), "w") as f:
                f.write(etag)
        except BaseException:
            if os.path.exists(fd_tmp):
                os.unlink(fd_tmp)
            raise
        self.rec["body_md5"] = etag
        self.respond(200, b"", [("ETag", f'"{etag}"')])
        return True

    def mp_list(self, key, upload_id):
        self.rec["route"] += ":list"
        parts = self.server.store.parts(upload_id)
        if parts is None:
            return self.no_such_upload(upload_id)
        bucket, _, obj = key.partition("/")
        children = [("Bucket", bucket), ("Key", obj), ("UploadId", upload_id),
                    ("PartNumberMarker", 0),
                    ("NextPartNumberMarker", max(parts) if parts else 0),
                    ("MaxParts", 10000), ("IsTruncated", "false")]
        for n, p in parts.items():
            children.append(("Part", [("PartNumber", n),
                                      ("LastModified", time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(p["mtime"]))),
                                      ("ETag", f'"{p["etag"]}"'),
                                      ("Size", p["size"])]))
        self.respond_xml(200, xml_doc("ListPartsResult", children))
        return True

    def mp_complete(self, key, upload_id):
        self.rec["route"] += ":complete"
        store = self.server.store
        body = self.read_small_body()
        parts = store.parts(upload_id)
        if parts is None:
            return self.no_such_upload(upload_id)
        try:
            root = ET.fromstring(body)
            posted = []
            for el in root:
                if local_name(el.tag) != "Part":
                    continue
                fields = {local_name(c.tag): (c.text or "") for c in el}
                posted.append((int(fields["PartNumber"]), fields.get("ETag", "")))
        except (ET.ParseError, KeyError, ValueError):
            self.respond_xml(400, s3_error("MalformedXML", "The XML you provided was not well-formed"))
            return True
        self.rec["complete_parts"] = posted
        if local_name(root.tag) != "CompleteMultipartUpload" or not posted:
            self.respond_xml(400, s3_error("MalformedXML", "Expected CompleteMultipartUpload with parts"))
            return True
        numbers = [n for n, _ in posted]
        if numbers != sorted(set(numbers)):
            self.respond_xml(400, s3_error("InvalidPartOrder", "Parts must be in ascending order"))
            return True
        for n, etag in posted:
            if n not in parts or etag.strip('"') != parts[n]["etag"]:
                self.respond_xml(400, s3_error("InvalidPart", f"Part {n} was not found or its ETag does not match"))
                return True
        d = store.upload_dir(upload_id)
        f, tmp = store.tmp_file()
        md5s = b""
        try:
            with f:
                for n, _ in posted:
                    with open(os.path.join(d, f"part-{n}"), "rb") as src:
                        while True:
                            block = src.read(IO_BLOCK)
                            if not block:
                                break
                            f.write(block)
                    md5s += bytes.fromhex(parts[n]["etag"])
            os.replace(tmp, store.object_path(key))
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        remove_tree(d)
        etag = f'"{hashlib.md5(md5s).hexdigest()}-{len(posted)}"'
        bucket, _, obj = key.partition("/")
        self.respond_xml(200, xml_doc("CompleteMultipartUploadResult",
                                      [("Location", self.url_path), ("Bucket", bucket), ("Key", obj), ("ETag", etag)]))
        return True

    def mp_abort(self, upload_id):
        self.rec["route"] += ":abort"
        d = self.server.store.upload_dir(upload_id)
        if d is None:
            return self.no_such_upload(upload_id)
        remove_tree(d)
        self.respond(204)
        return True

    # ---- plain S3 path-style objects
    def route_s3(self):
        path = self.url_path.lstrip("/")
        bucket, _, obj = path.partition("/")
        if not bucket:
            return self.respond_xml(200, xml_doc("ListAllMyBucketsResult", [("Buckets", [])]))
        key = "s3/" + path
        if obj and self.multipart(key):
            return
        store = self.server.store
        if not obj:  # bucket-level calls: create, head, list (empty)
            if self.command in ("PUT", "HEAD"):
                return self.respond(200)
            if self.command == "GET":
                return self.respond_xml(200, xml_doc("ListBucketResult", [("Name", bucket), ("KeyCount", 0),
                                                                          ("IsTruncated", "false")]))
            return self.respond(204)
        if self.command == "PUT":
            etag = self.store_object(key)
            return self.respond(200, b"", [("ETag", f'"{etag}"')])
        if self.command == "DELETE":
            try:
                os.unlink(store.object_path(key))
            except FileNotFoundError:
                pass
            return self.respond(204)
        if self.command in ("GET", "HEAD"):
            path = store.object_path(key)
            if not os.path.isfile(path):
                return self.respond_xml(404, s3_error("NoSuchKey", "The specified key does not exist."))
            st = os.stat(path)
            headers = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes"),
                       ("ETag", f'"{st.st_size:x}-{int(st.st_mtime)}"'),
                       ("Last-Modified", self.date_time_string(st.st_mtime))]
            rng = self.headers.get("Range")
            if rng and not (self.fault and self.fault.ignore_range):
                span = parse_range(rng, st.st_size)
                if span is None:
                    return self.respond(416, b"", [("Content-Range", f"bytes */{st.st_size}")])
                start, end = span
                headers.append(("Content-Range", f"bytes {start}-{end - 1}/{st.st_size}"))
                return self.respond(206, headers=headers, file_range=(path, start, end - start))
            return self.respond(200, headers=headers, file_range=(path, 0, st.st_size))
        self.drain_body()
        return self.respond_xml(405, s3_error("MethodNotAllowed", "Method not allowed"))

    # ------------------------------------------------------------------ control
    def control(self):
        server = self.server
        self.fault = None
        self.rec = {"sent": 0}
        action = self.url_path.split("/__control/", 1)[1].strip("/")
        try:
            if action == "ping":
                return self.respond_json(200, {"ok": True})
            if action == "faults" and self.command == "POST":
                return self.respond_json(200, {"id": server.faults.add(self.body_json())})
            if action == "faults" and self.command == "DELETE":
                server.faults.clear()
                return self.respond_json(200, {"ok": True})
            if action == "config" and self.command == "POST":
                server.config.update(self.body_json())
                return self.respond_json(200, server.config)
            if action == "wait":
                q = {k: v[0] for k, v in self.qs.items()}
                ok = server.wait_arrival((q.get("method") or "*").upper(), q.get("path", ""), q.get("query"),
                                         int(q.get("count", "1")), float(q.get("timeout", "30")))
                return self.respond_json(200 if ok else 504, {"arrived": ok})
            if action == "sync":
                ok = server.wait_idle(float(self.qs.get("timeout", ["30"])[0]))
                return self.respond_json(200 if ok else 503, {"idle": ok})
        except (ValueError, re.error, TypeError, AttributeError) as e:
            return self.respond_json(400, {"message": str(e)})
        return self.respond_json(404, {"message": f"unknown control action {action}"})


class _BlockReader:
    """readline/read over an iterator of byte blocks (for aws-chunked inside another framing)."""

    def __init__(self, blocks):
        self.blocks = iter(blocks)
        self.buf = b""

    def _fill(self):
        block = next(self.blocks, b"")
        self.buf += block
        return bool(block)

    def readline(self, limit):
        while b"\n" not in self.buf and len(self.buf) < limit and self._fill():
            pass
        i = self.buf.find(b"\n")
        end = min(limit, len(self.buf) if i < 0 else i + 1)
        out, self.buf = self.buf[:end], self.buf[end:]
        return out

    def read(self, n):
        while len(self.buf) < n and self._fill():
            pass
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def parse_range(value, size):
    """[start, end) of a single "bytes=a-b" / "bytes=a-" / "bytes=-n" range, or None."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0:
            return None
        return max(0, size - n), size
    start = int(m.group(1))
    end = size if m.group(2) == "" else min(size, int(m.group(2)) + 1)
    if start >= size or end <= start:
        return None
    return start, end


def metadata_ids(query):
    """The file ids of a metadata search body ("filters" is a JSON document in a text)."""
    if not isinstance(query, dict):
        return None
    filters = query.get("filters")
    try:
        if isinstance(filters, str):
            filters = json.loads(filters)
        ids = []

        def walk(node):
            if isinstance(node, dict):
                content = node.get("content")
                if node.get("op") == "in" and isinstance(content, dict):
                    value = content.get("value")
                    ids.extend(value if isinstance(value, list) else [value])
                else:
                    walk(content)
            elif isinstance(node, list):
                for n in node:
                    walk(n)

        walk(filters)
        return [i for i in ids if isinstance(i, str)]
    except ValueError:
        return None


def add_text_member(tar, name, text):
    data = text.encode() if isinstance(text, str) else text
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = int(time.time())
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def add_extra_members(tar, fault):
    """Members a fault adds to an archive: {"name", "type": file|dir|symlink|hardlink,
    "data", "target"}."""
    if fault is None:
        return
    for m in fault.tar_extra:
        kind = m.get("type", "file")
        info = tarfile.TarInfo(m["name"])
        info.mtime = int(time.time())
        info.mode = 0o644
        if kind == "file":
            data = m.get("data", "").encode()
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
            continue
        if kind == "dir":
            info.type, info.mode = tarfile.DIRTYPE, 0o755
        elif kind == "symlink":
            info.type, info.linkname = tarfile.SYMTYPE, m["target"]
        elif kind == "hardlink":
            info.type, info.linkname = tarfile.LNKTYPE, m["target"]
        else:
            raise ValueError(f"unknown member type {kind}")
        tar.addfile(info)


def remove_tree(d):
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))
    os.rmdir(d)


def load_scenario(path, server):
    """JSON: {"config": {...}, "faults": [rule...], "files": [add_file kwargs...],
    "annotations": {id: text}, "submissions": [set_submission kwargs...]}.
    A file's content may be given as "data" (text), "data_base64" or "generate" (a size)."""
    with open(path, "rb") as f:
        scenario = json.loads(f.read())
    server.config.update(scenario.get("config") or {})
    for rule in scenario.get("faults") or []:
        server.faults.add(rule)
    store = server.store
    for ann_id, text in (scenario.get("annotations") or {}).items():
        store.add_annotation(ann_id, text)
    for entry in scenario.get("files") or []:
        entry = dict(entry)
        if "data_base64" in entry:
            entry["data"] = base64.b64decode(entry.pop("data_base64"))
        store.add_file(entry.pop("id"), **entry)
    for entry in scenario.get("submissions") or []:
        entry = dict(entry)
        store.set_submission(entry.pop("id"), **entry)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local NUV service (127.0.0.1 only)")
    parser.add_argument("--data", required=True, help="data folder (created when missing)")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", help="write the chosen port here once listening")
    parser.add_argument("--cert", help="server certificate (PEM): serve HTTPS")
    parser.add_argument("--key", help="private key of --cert")
    parser.add_argument("--scenario", help="JSON scenario: config, faults, files, submissions")
    parser.add_argument("--token", help="require this X-Auth-Token for controlled files and uploads")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the starting process ended)")
    args = parser.parse_args(argv)

    store = Store(args.data)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = NUVServer(("127.0.0.1", args.port), store, context)
    if args.token is not None:
        server.config["token"] = args.token
    if args.scenario:
        load_scenario(args.scenario, server)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.exit_on_stdin_eof:
        def watch_parent():
            # The starter holds the other end of our standard input; when it dies, we stop too.
            # Raw reads: a daemon thread parked in a buffered reader aborts the interpreter's exit.
            while os.read(0, 4096):
                pass
            server.shutdown()

        threading.Thread(target=watch_parent, daemon=True).start()
    port = server.server_address[1]
    url = f"{'https' if context else 'http'}://127.0.0.1:{port}"
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"listening on {url}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
