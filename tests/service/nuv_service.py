#!/usr/bin/env python3
"""A local stand-in for the NUV data service, for tests, the demo and benchmarks.

  python3 nuv_service.py --data DIR [--port 0] [--port-file F] [--cert C --key K]
                         [--scenario S.json]

Listens on 127.0.0.1 only; prints "listening on URL" on standard output once it accepts
connections; ends cleanly on SIGTERM or SIGINT. Routes are found by the end of the path, so
the service answers under any path prefix (/api/data/X works as well as /data/X). See
README.md in this folder for every route, knob and the request log.

This file starts the server and routes each request; the endpoints live in the api_*.py modules
beside it, sharing one ServiceState (data folder, settings, fault knobs, request log).
"""

import argparse
import base64
import hashlib
import json
import os
import re
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_archives  # noqa: E402
import api_control  # noqa: E402
import api_data  # noqa: E402
import api_index  # noqa: E402
import api_s3  # noqa: E402
import api_upload  # noqa: E402
import api_versions  # noqa: E402
import s3_forward  # noqa: E402
from exchange import ClientGone, Exchange  # noqa: E402
from nuvstore import Store  # noqa: E402
from service_state import ServiceState  # noqa: E402

# Routes, tried in order on the path (any prefix allowed before them); what no route takes is
# answered as a path-style S3 request.
ROUTES = [
    ("GET", re.compile(r"/data/(?P<id>[^/]+)$"), "data", api_data.data),
    ("HEAD", re.compile(r"/data/(?P<id>[^/]+)$"), "data", api_data.data),
    ("POST", re.compile(r"/v0/legacy/files$"), "legacy_metadata", api_index.legacy_metadata),
    ("POST", re.compile(r"/v0/files$"), "metadata", api_index.metadata),
    ("POST", re.compile(r"/files/versions$"), "versions", api_versions.versions),
    ("POST", re.compile(r"/v0/submission/graphql$"), "graphql", api_index.graphql),
    ("PUT", re.compile(r"/v0/submission/(?P<program>[^/]+)/(?P<project>[^/]+)/files/(?P<id>[^/]+)/_dry_run$"),
     "dry_run", api_upload.dry_run),
    ("*", re.compile(r"/v0/submission/(?P<program>[^/]+)/(?P<project>[^/]+)/files/(?P<id>[^/]+)$"),
     "submission", api_upload.submission),
    ("POST", re.compile(r"/legacy/data$"), "legacy_data_post", api_archives.legacy_data_post),
    ("POST", re.compile(r"/data$"), "data_post", api_archives.data_post),
]


class NUVServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, store, tls_context=None):
        super().__init__(address, Handler)
        self.state = ServiceState(store)
        self.tls_context = tls_context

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


class Handler(Exchange, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nuv-local/1"
    timeout = 120  # a silent client does not hold a thread for ever

    def log_message(self, fmt, *args):  # the request log replaces the default access log
        pass

    def setup(self):
        super().setup()
        # Numbered in the order they were accepted, so the log shows which requests shared one.
        self.connection_no = self.server.state.next_connection()
        self.served = 0  # requests answered on this connection so far

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

    @property
    def state(self):
        return self.server.state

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
            return api_control.control(self)
        self.rec = self.new_record()
        state = self.state
        state.enter(self.command, self.url_path, self.query)
        try:
            self.fault = state.faults.pick(self.command, self.url_path, self.query,
                                           self.headers.get("Range"), reused=self.served > 0)
            self.served += 1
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
            state.log_request_record(self.rec)
        finally:
            state.leave()

    def new_record(self):
        """This request's entry in the request log, completed as it is answered."""
        token = self.headers.get("X-Auth-Token")
        return {
            "seq": self.state.next_seq(),
            "connection": self.connection_no,
            # Over TLS: whether the handshake resumed an earlier session (None over plain HTTP).
            "tls_resumed": self.connection.session_reused if isinstance(self.connection, ssl.SSLSocket) else None,
            "time": time.time(),
            "method": self.command,
            "path": self.url_path,
            "query": self.query,
            "headers": sorted({k.lower() for k in self.headers.keys()}),
            # Values of every header but the secrets; the token only as its digest.
            "header_values": {k.lower(): v for k, v in self.headers.items()
                              if k.lower() not in ("x-auth-token", "authorization")},
            "token": token is not None,
            "token_sha256": hashlib.sha256(token.encode()).hexdigest() if token is not None else None,
            "range": self.headers.get("Range"),
            "route": None,
            "status": None,
            "sent": 0,
        }

    def route(self):
        fault = self.fault
        if fault is not None and fault.delay:
            time.sleep(float(fault.delay))
        endpoint = api_s3.s3
        for method, pattern, name, answer in ROUTES:
            if method not in ("*", self.command):
                continue
            m = pattern.search(self.url_path)
            if m:
                self.rec["route"] = name
                self.match = m
                endpoint = answer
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
        endpoint(self)


def load_scenario(path, state):
    """JSON: {"config": {...}, "faults": [rule...], "files": [add_file kwargs...],
    "annotations": {id: text}, "submissions": [set_submission kwargs...]}.
    A file's content may be given as "data" (text), "data_base64" or "generate" (a size)."""
    with open(path, "rb") as f:
        scenario = json.loads(f.read())
    state.config.update(scenario.get("config") or {})
    for rule in scenario.get("faults") or []:
        state.faults.add(rule)
    store = state.store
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
    parser.add_argument("--s3-forward", metavar="CONFIG.json",
                        help="send the multipart requests on to this S3 engine (see s3_forward.py)")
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
        server.state.config["token"] = args.token
    if args.scenario:
        load_scenario(args.scenario, server.state)
    if args.s3_forward:
        with open(args.s3_forward, "rb") as f:
            server.state.s3_forward = s3_forward.Forwarder(json.loads(f.read()))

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
