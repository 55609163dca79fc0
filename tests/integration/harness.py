"""Test harness: the local NUV service per test, and running the built client.

    from harness import Service, run_client, start_client, write_token, md5_hex, sha256_hex

    with tempfile.TemporaryDirectory() as tmp, Service(tmp) as svc:
        # Service(tmpdir, tls=False, token=None, scenario=None, data=None): tls serves HTTPS with a
        # throw-away CA; token makes controlled files and uploads need it; scenario is a JSON file
        # (README); data is an existing data folder (default: a fresh one under tmpdir);
        # s3_forward sends the multipart requests on to an S3 engine (tests/service/s3_forward.py)
        svc.url                        # "http://127.0.0.1:PORT" ("https://..." with tls=True)
        svc.ca_file                    # CA certificate of the TLS service (None without TLS)
        svc.env()                      # {"SSL_CERT_FILE": ..., "CURL_CA_BUNDLE": ...} with TLS
        svc.add_file("id-1", data=b"...", name="x.dat", access="open" | "controlled",
                     md5=None, size=None,            # what the service reports; None: the truth
                     generate=None, seed=0,          # or that many pseudo-random bytes
                     source=None,                    # or an existing file (not copied)
                     index_files=[...], metadata_files=[...],   # related files (ids)
                     annotations={"ann-1": "text\n"} or ["ann-1"],
                     latest_id=None, legacy=False)   # legacy: only the legacy API knows it
        svc.add_annotation("ann-1", "text\n")
        svc.add_fault(method="GET", path=r"/data/id-1$", query=None,   # regexes, re.search
                      range=None,                    # regex on the Range header ("" without)
                      times=K | skip=N | nth=N,      # which matching requests (default all)
                      status=500, body="...",        # replaces the answer (status >= 400 or body
                                                     # given); a status < 400 alone only changes
                                                     # the normal answer's status (e.g. 203)
                      headers={"Content-MD5": "0"*32}, drop_headers=["Content-Length"],
                      truncate_after=N, reset_after=N, rate=BYTES_PER_S, ignore_range=True,
                      tar_extra=[{"name": "../x", "type": "file"|"symlink"|"hardlink"|"dir",
                                  "data": "...", "target": "..."}],
                      delay=SECONDS) -> rule id
        svc.clear_faults()
        svc.legacy_only(status=404)    # current API answers metadata/tar/compress with status
        svc.configure(token="secret-token", tar_gzip=True, superseded_notice=True)
        svc.requests(route=None, **equal_fields)   # request log (waits until the service is idle)
        svc.set_submission("id-1", project_id="PROG-PROJ", file_name="x.dat",
                           node_type="submitted_unaligned_reads", state="registered")
        svc.submission_url("id-1")     # full URL of the file's submission endpoint
        svc.uploaded("id-1")           # bytes stored by a simple or multipart upload, or None
        svc.object("bucket/key")       # bytes of an object stored through the S3 path style
        svc.create_upload("id-1", parts={1: b"...", 3: b"..."}) -> upload id (for resume tests)
        svc.uploads()                  # {upload id: {"key": ..., "parts": {n: size}}} unfinished

        svc.ranges("f1")               # [(start, end)] of bytes sent by 206 answers, arrival order
        svc.wait_for_request("GET", r"/data/f1$", query=None, count=1, timeout=30) -> bool
                                       # blocks until such a request has arrived (answered or not)
        svc.stderr()                   # the service's own error output (its tracebacks, if any)

    run_client(args, cwd=None, env=None, input=None, timeout=120, home=None)
        -> subprocess.CompletedProcess (text=True, stdout and stderr captured)
        Runs $NUV_CLIENT with HOME pointed at `home` (default: a fresh empty folder), colours off
        (ANSI_COLORS_DISABLED=1) and no inherited proxy/CA variables; `env` entries are added on
        top, and an entry whose value is None removes that variable. On time-out the client and
        its workers (its own process group) are killed and subprocess.TimeoutExpired is raised.
    start_client(args, cwd=None, env=None, home=None) -> ClientProcess (a Popen, text pipes)
        proc.interrupt()               # SIGINT to the client's whole process group, as Ctrl-C does
        proc.finish(input=None, timeout=120) -> CompletedProcess
    write_token(path, text="secret-token", mode=0o600) -> path

Request log entries (dicts): method, path (full, with any prefix), query (raw), headers (lower-case
names present), token (bool), token_sha256 (of the X-Auth-Token value, never the value), range,
route (data, metadata, legacy_metadata, versions, data_post, legacy_data_post, graphql, dry_run,
submission, submission:initiate|part|list|complete|abort, s3, s3:...), file_id, json (parsed
request body when small JSON), body_bytes, body_md5 (uploads), part, upload_id, complete_parts,
graphql ({type, id, fields}), header_values (every header but X-Auth-Token and Authorization),
status, sent (response body bytes sent), fault (rule id or None), cut ("truncate" | "reset"),
error, time, seq (arrival order; requests() sorts by it).
"""

import hashlib
import json
import os
import pty
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.join(os.path.dirname(HERE), "service")
if SERVICE_DIR not in sys.path:
    sys.path.insert(0, SERVICE_DIR)

from certs import make_certs  # noqa: E402
from nuvstore import Store  # noqa: E402

SERVICE_SCRIPT = os.path.join(SERVICE_DIR, "nuv_service.py")
START_TIMEOUT = 20


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def sha256_hex(text):
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


class Service:
    def __init__(self, tmpdir, tls=False, token=None, scenario=None, data=None, s3_forward=None):
        self.tmpdir = os.path.abspath(tmpdir)
        self.tls = tls
        self.token = token
        self.scenario = scenario
        self.s3_forward = s3_forward
        self.base = os.path.join(self.tmpdir, "nuv-service")
        self.store = Store(data or os.path.join(self.base, "data"))
        self.proc = None
        self.url = None
        self.port = None
        self.ca_file = None
        self._ssl_context = None

    # ---- life cycle
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        cmd = [sys.executable, SERVICE_SCRIPT, "--data", self.store.root, "--port", "0",
               "--exit-on-stdin-eof"]
        if self.tls:
            certs = make_certs(os.path.join(self.base, "certs"))
            self.ca_file = certs["ca"]
            cmd += ["--cert", certs["cert"], "--key", certs["key"]]
        if self.token is not None:
            cmd += ["--token", self.token]
        if self.scenario is not None:
            cmd += ["--scenario", self.scenario]
        os.makedirs(self.base, exist_ok=True)
        if self.s3_forward is not None:
            forward_file = os.path.join(self.base, "s3-forward.json")
            with open(forward_file, "w") as f:
                json.dump(self.s3_forward, f)
            cmd += ["--s3-forward", forward_file]
        self.stderr_path = os.path.join(self.base, "service.stderr")
        with open(self.stderr_path, "wb") as err:
            # The service stops by itself if this process dies and its stdin pipe closes.
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err,
                                         stdin=subprocess.PIPE)
        line = self._read_line(START_TIMEOUT)
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"service did not start: {line!r}; see {self.stderr_path}")
        self.url = line.split(" ", 2)[2].strip()
        self.port = int(self.url.rsplit(":", 1)[1])
        if self.tls:
            import ssl
            self._ssl_context = ssl.create_default_context(cafile=self.ca_file)
        self._control("GET", "ping")

    def _read_line(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        data = b""
        try:
            while not data.endswith(b"\n"):
                if not sel.select(timeout):
                    return data.decode(errors="replace")
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                data += chunk
        finally:
            sel.close()
        return data.decode(errors="replace")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.returncode = self.proc.returncode
        self.proc.stdout.close()
        self.proc.stdin.close()
        self.proc = None

    def stderr(self):
        """What the service wrote to its standard error (tracebacks of its own faults, notes
        on clients that hung up): handy in a failing test's message."""
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except (AttributeError, FileNotFoundError):
            return ""

    def env(self):
        """Environment entries that make the client trust this service."""
        if not self.ca_file:
            return {}
        return {"SSL_CERT_FILE": self.ca_file, "CURL_CA_BUNDLE": self.ca_file}

    # ---- control endpoint
    def _control(self, method, action, payload=None, timeout=30):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(f"{self.url}/__control/{action}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self._ssl_context) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"service control {action}: {e.code} {e.read()!r}") from None

    def add_fault(self, method="*", path="", **rule):
        """Adds a fault rule (see the module text); returns its id. Rules are tried in the
        order added; the first one whose window covers the request applies."""
        rule["method"] = method
        rule["path"] = path
        body = rule.get("body")
        if isinstance(body, (bytes, bytearray)):
            import base64
            rule["body_base64"] = base64.b64encode(bytes(body)).decode()
            del rule["body"]
        return self._control("POST", "faults", rule)["id"]

    def clear_faults(self):
        self._control("DELETE", "faults")

    def legacy_only(self, status=404):
        """The current (non-legacy) metadata, group and annotations endpoints answer `status`;
        the legacy ones keep working."""
        self.add_fault("POST", r"(?<!/legacy)/data$", status=status)
        self.add_fault("POST", r"/v0/files$", status=status)

    def configure(self, **settings):
        """Service settings: token (required X-Auth-Token for controlled files and uploads, None
        for no check), tar_gzip (gzip the group archives), superseded_notice."""
        return self._control("POST", "config", settings)

    # ---- data
    def add_file(self, file_id, data=None, **kwargs):
        return self.store.add_file(file_id, data=data, **kwargs)

    def add_annotation(self, ann_id, text):
        self.store.add_annotation(ann_id, text)

    def set_submission(self, file_id, **kwargs):
        return self.store.set_submission(file_id, **kwargs)

    def submission_url(self, file_id, project_id=None):
        if project_id is None:
            record = self.store.submission(file_id)
            project_id = record["project_id"] if record else "PROG-PROJ"
        program, project = project_id.upper().split("-", 1)
        return f"{self.url}/v0/submission/{program}/{project}/files/{file_id}"

    def uploaded(self, file_id):
        return self.store.object("submission/" + file_id)

    def object(self, key):
        return self.store.object("s3/" + key.lstrip("/"))

    def create_upload(self, file_id, parts=None, upload_id=None):
        return self.store.create_upload("submission/" + file_id, parts, upload_id)

    def uploads(self):
        return self.store.uploads()

    def ranges(self, file_id):
        """[start, end) of the bytes actually sent for each range request of data/{file_id}
        answered with 206, in arrival order (end = start + bytes sent, so a cut body shows)."""
        out = []
        for rec in self.requests(route="data", file_id=file_id, status=206):
            m = re.match(r"bytes=(\d+)-", rec["range"] or "")
            if m:
                out.append((int(m.group(1)), int(m.group(1)) + rec["sent"]))
        return out

    def wait_held(self, count=1, timeout=30):
        """Blocks until `count` request bodies are held by `hold_after` faults; False on time-out."""
        try:
            self._control("GET", f"held?count={count}&timeout={timeout}", timeout=timeout + 10)
            return True
        except RuntimeError:
            return False

    def release(self):
        """Lets every held request body (and every later one) be read on."""
        self._control("POST", "release", {})

    def wait_for_request(self, method="*", path="", query=None, count=1, timeout=30):
        """Blocks until `count` requests matching method and the path/query regexes have
        arrived (whether answered or not); False on time-out. A sync point for tests that
        interrupt the client mid-transfer (pair it with a slow `rate` fault)."""
        params = {"method": method, "path": path, "count": count, "timeout": timeout}
        if query is not None:
            params["query"] = query
        try:
            self._control("GET", "wait?" + urllib.parse.urlencode(params), timeout=timeout + 10)
            return True
        except RuntimeError:
            return False

    # ---- request log
    def requests(self, route=None, **fields):
        """The request log in arrival order, once every request in progress has been logged.
        `route` and the other keyword arguments keep only entries with those values."""
        try:
            self._control("POST", "sync?timeout=20", timeout=30)
        except RuntimeError:
            pass  # a request still in progress (say, a throttled body) is simply not listed
        out = []
        for rec in self.store.read_log():
            if route is not None and rec.get("route") != route:
                continue
            if any(rec.get(k) != v for k, v in fields.items()):
                continue
            out.append(rec)
        return out


# The caller's colour wishes (NO_COLOR, TERM=dumb) stay out too: a test that looks at colours
# says which it wants.
_STRIPPED_ENV = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "http_proxy", "https_proxy",
                 "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                 "NO_COLOR", "TERM")


def client_path():
    path = os.environ.get("NUV_CLIENT")
    if not path:
        raise RuntimeError("NUV_CLIENT is not set: run the tests through ctest, or export "
                           "NUV_CLIENT=/path/to/build/nuv-client")
    return path


def _client_env(env, home):
    full_env = {k: v for k, v in os.environ.items() if k not in _STRIPPED_ENV}
    full_env["ANSI_COLORS_DISABLED"] = "1"
    made_home = None
    if home is None and not (env and "HOME" in env):
        made_home = tempfile.mkdtemp(prefix="nuv-home-")
        home = made_home
    if home is not None:
        full_env["HOME"] = home
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    return full_env, made_home


class ClientProcess(subprocess.Popen):
    """The client started by start_client, in a process group of its own."""

    def finish(self, input=None, timeout=120):
        """Waits for the end and returns a CompletedProcess. On time-out the whole process
        group (workers included) is killed and subprocess.TimeoutExpired is raised."""
        try:
            out, err = self.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill_group()
            self.communicate(timeout=30)
            raise
        finally:
            if self._made_home:
                shutil.rmtree(self._made_home, ignore_errors=True)
                self._made_home = None
        return subprocess.CompletedProcess(self.args, self.returncode, out, err)

    def interrupt(self):
        """Ctrl-C: SIGINT to every process of the client's group (workers included)."""
        try:
            os.killpg(self.pid, signal.SIGINT)
        except ProcessLookupError:
            pass

    def kill_group(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start_client(args, cwd=None, env=None, home=None, stdin=subprocess.PIPE, stdin_closed=False):
    """Starts the client (same environment rules as run_client); returns a ClientProcess
    (a Popen: .send_signal(signal.SIGINT), .finish(input, timeout) -> CompletedProcess).
    With `stdin_closed` the client starts without any standard input (`<&-`)."""
    full_env, made_home = _client_env(env, home)
    proc = ClientProcess([client_path(), *[str(a) for a in args]], cwd=cwd, env=full_env, text=True,
                         stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True,
                         preexec_fn=(lambda: os.close(0)) if stdin_closed else None)
    proc._made_home = made_home
    return proc


def answered_by(source, answer, folder):
    """The run_client arguments that give `answer` to standard input through a pipe ("pipe") or
    from a file redirected to it ("file", written in `folder`)."""
    if source == "pipe":
        return {"input": answer}
    path = os.path.join(folder, "answers.txt")
    with open(path, "w") as f:
        f.write(answer)
    return {"stdin_path": path}


def run_client(args, cwd=None, env=None, input=None, timeout=120, home=None, answers=None,
               stdin_path=None, stdin_closed=False):
    """Runs the client; returns the CompletedProcess (text, stdout and stderr captured).
    `input` goes to standard input through a pipe (a manifest read from "-"); `answers` are
    typed at a terminal (a pseudo-terminal is standard input), as a person answers questions;
    `stdin_path` is a file redirected to standard input (`< FILE`); `stdin_closed` starts it
    without standard input (`<&-`).
    A client still running after `timeout` seconds is killed with its workers, and
    subprocess.TimeoutExpired is raised."""
    if stdin_closed:
        return start_client(args, cwd=cwd, env=env, home=home, stdin=subprocess.DEVNULL,
                            stdin_closed=True).finish(timeout=timeout)
    if stdin_path is not None:
        with open(stdin_path, "rb") as f:
            return start_client(args, cwd=cwd, env=env, home=home, stdin=f).finish(timeout=timeout)
    if answers is not None:
        master, slave = pty.openpty()
        try:
            proc = start_client(args, cwd=cwd, env=env, home=home, stdin=slave)
        finally:
            os.close(slave)
        try:
            os.write(master, answers.encode())
            return proc.finish(timeout=timeout)
        finally:
            os.close(master)
    proc = start_client(args, cwd=cwd, env=env, home=home,
                        stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL)
    return proc.finish(input=input, timeout=timeout)


def write_token(path, text="secret-token", mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path
