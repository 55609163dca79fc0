"""One test body for a table of hostile-service cases.

A case says what the service does wrong (fault rules, names, settings), which ids or files the
command asks for, and what a sound client may answer. Every case is then held to the same
promises, on the hostile run and on a second run once the service is healthy again:

- the command ends within its bound (stalls use a 2-second stall limit);
- exit status 0 only with every requested file whole and right, the big file's related files
  and annotations (when a case gives it some) among them (and exactly the status a case
  names, when it names one);
- nothing is written outside the download folder, nor in the working folder, and the download
  folder holds only regular files and folders, with no control characters in their names;
- the run after it, against the healthy service, succeeds with the right bytes;
- where the run was given the token (every upload, and download cases with `token`), the
  token's text appears neither on the console nor in the log file (`--log-file`).

`add_cases(cls, cases)` turns the table into one test method per case, so that each case is
reported on its own; a case with `known_failure` (the sound behaviour the client still lacks)
becomes an expected failure, which turns into an unexpected success once the client is
fixed: then drop the flag. A class with `parallel = True` runs all its cases at once in
setUpClass (for stalls, which mostly wait), and its methods check the recorded runs.
"""

import concurrent.futures
import dataclasses
import functools
import hashlib
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(os.path.dirname(HERE), "integration")
if INTEGRATION not in sys.path:
    sys.path.insert(0, INTEGRATION)

from harness import Service, run_client, write_token  # noqa: E402

STALL_ENV = {"NUV_INTERNAL_STALL_SECONDS": "2"}
# A request slower than the speed floor (1 KiB/s) for this long fails.
SLOW_ENV = {"NUV_INTERNAL_SLOW_SECONDS": "2"}
STALL_BOUND = 30      # seconds a command may take when the service stalls
RUN_BOUND = 120       # hang guard of every other run
STALL_FOREVER = 600   # a stall lasts until the client hangs up (or this long)
PROGRESS = re.compile(r"\s*\d+% \[")   # progress bar lines, left out of failure messages
CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
TOKEN = "secret-token"

CHUNK = 65536         # --http-chunk-size: files up to this size go in groups
BIG = "big-1"
S1, S2 = "small-1", "small-2"
UNKNOWN = "small-3"   # absent from the service in the cases about unknown ids
R1, R2, R3 = "rel-1", "rel-2", "rel-3"   # related files of the big file, in the cases that say so
# A big file past 0.01 GiB, so that it comes in parallel segments; R1 as long as it.
SIZES = {BIG: 11_000_000, S1: 300, S2: 500, UNKNOWN: 400, R1: 11_000_000, R2: 3000, R3: 2000}

PAGE = os.sysconf("SC_PAGE_SIZE")
PART = (5242880 // PAGE + 1) * PAGE   # the smallest part size (-c 0)
UP = "0a1b2c3d-0000-4000-8000-000000000001"
PROJECT = "PROG-PROJ"


@functools.lru_cache(maxsize=None)
def blob(size, seed):
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < size:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:size])


def path_rule(file_id):
    return r"/data/%s$" % re.escape(file_id)


GROUP_RULE = dict(method="POST", path=r"/data$", query="tarfile")   # current and legacy
ANNOTATIONS_RULE = dict(method="POST", path=r"/data$", query="compress")


@dataclasses.dataclass
class Case:
    name: str
    doc: str
    faults: list = dataclasses.field(default_factory=list)
    want: tuple = (BIG,)
    outcome: object = "either"          # "either", "fail" (any non-zero), "ok", or a status
    known_failure: Optional[str] = None
    names: dict = dataclasses.field(default_factory=dict)      # id -> name, hostile run only
    config: dict = dataclasses.field(default_factory=dict)     # service settings, hostile run
    args: tuple = ()
    stall: bool = False
    check: Optional[Callable] = None    # check(test, run): what the case adds to the promises
    absent: tuple = ()                  # ids the service does not know in the hostile run
    forbidden: tuple = ()               # absolute paths outside the sandbox that must not appear
    plant: Optional[Callable] = None    # plant(box) -> links made in the download folder before
                                        # the hostile run, removed before the healthy one
    related: tuple = ()                 # ids of the big file's related files, both runs
    annotations: dict = dataclasses.field(default_factory=dict)  # the big file's: id -> text
    env: dict = dataclasses.field(default_factory=dict)        # hostile run only (test knobs)
    token: bool = False                 # downloads: run with the token (uploads always are)
    big_size: Optional[int] = None      # downloads: BIG's size in place of SIZES's, both runs


@dataclasses.dataclass
class Result:
    status: Optional[int]   # None: killed at the bound
    out: str
    seconds: float
    command: list
    log: str = ""           # what the run wrote to its --log-file

    def text(self):
        lines = [ln for ln in self.out.splitlines() if not PROGRESS.match(ln)]
        if len(lines) > 60:
            lines = ["..."] + lines[-60:]
        return f"$ {' '.join(map(str, self.command))}\nexit {self.status} after " \
               f"{self.seconds:.1f} s\n" + "\n".join(lines)


@dataclasses.dataclass
class Run:
    hostile: Result
    healthy: Result
    problems: dict       # phase -> list of broken promises found on disk
    found: dict          # phase -> {path in the download folder: bytes or kind}, or the
                         # bytes an upload stored
    expected: dict       # id -> bytes
    bound: float
    side: dict = dataclasses.field(default_factory=dict)   # id -> bytes of each of its side files
    requests: list = dataclasses.field(default_factory=list)   # the hostile run's request log
    token: bool = False  # the runs were given the token


def run_command(args, cwd, env, bound, answers=None, log=None):
    """Runs the client; with `log` (a path no other run uses) it also writes its log there."""
    args = list(args) + (["--log-file", log] if log else [])
    start = time.monotonic()
    try:
        proc = run_client(args, cwd=cwd, env=env, timeout=bound, answers=answers)
        status, out = proc.returncode, proc.stdout + proc.stderr
    except subprocess.TimeoutExpired as e:
        status = None
        out = "(killed at the bound)\n" + _text(e.stdout) + _text(e.stderr)
    seconds = time.monotonic() - start
    logged = ""
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            logged = f.read()
    return Result(status, out, seconds, args, logged)


def _text(data):
    if data is None:
        return ""
    return data.decode(errors="replace") if isinstance(data, bytes) else data


# ---------------------------------------------------------------------------- the disk
def snapshot(root, skip):
    """{relative path: (kind, size, digest)} under root, links not followed, `skip` left out."""
    out = {}
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(top, d) not in skip]
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.md5(f.read()).hexdigest()
            out[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), st.st_size, digest)
    return out


def tree(root):
    """{relative path: bytes of a regular file, or the kind of anything else} under root."""
    out = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISDIR(st.st_mode):
                continue
            if stat.S_ISREG(st.st_mode) and st.st_nlink == 1:
                with open(path, "rb") as f:
                    out[rel] = f.read()
            elif stat.S_ISREG(st.st_mode):
                out[rel] = f"hard link ({st.st_nlink} names)"
            elif stat.S_ISLNK(st.st_mode):
                out[rel] = "symbolic link to " + os.readlink(path)
            else:
                out[rel] = "special file (mode %o)" % st.st_mode
    return out


def odd_entries(files):
    problems = []
    for rel, content in files.items():
        if not isinstance(content, bytes):
            problems.append(f"{rel!r} in the download folder is a {content}")
        if CONTROL.search(rel):
            problems.append(f"{rel!r} in the download folder has control characters in its name")
    return problems


def has_right_file(files, file_id, data):
    """A regular file with the right bytes somewhere in the id's folder (names may vary)."""
    prefix = file_id + os.sep
    return any(rel.startswith(prefix) and content == data
               for rel, content in files.items() if f"{os.sep}logs{os.sep}" not in rel)


# ---------------------------------------------------------------------------- download cases
class Sandbox:
    """tmp/cwd (the working folder), tmp/box/dl (-d), tmp/outside/sentinel.txt (a file that
    hostile links point at); the service keeps its data in tmp/nuv-service."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.logs = os.path.join(tmp, "logs")       # the runs' log files and the token file
        os.makedirs(self.logs)
        self.token = write_token(os.path.join(self.logs, "token"), TOKEN)
        self.cwd = os.path.join(tmp, "cwd")
        self.dl = os.path.join(tmp, "box", "dl")
        self.outside = os.path.join(tmp, "outside")
        self.sentinel = os.path.join(self.outside, "sentinel.txt")
        for d in (self.cwd, self.dl, self.outside):
            os.makedirs(d)
        with open(self.sentinel, "w") as f:
            f.write("must stay as it is\n")
        self.skip = {os.path.join(tmp, "nuv-service"), self.dl, self.logs}
        self.before = snapshot(tmp, self.skip)

    def problems(self, files, forbidden=(), planted=()):
        planted = {os.path.relpath(p, self.dl) for p in planted}
        out = odd_entries({rel: c for rel, c in files.items() if rel not in planted})
        for path in forbidden:
            if os.path.lexists(path):
                os.unlink(path)
                out.append(f"{path} was written")
        after = snapshot(self.tmp, self.skip)
        for rel in sorted(set(self.before) | set(after)):
            if self.before.get(rel) != after.get(rel):
                out.append(f"{rel!r} outside the download folder was "
                           f"{'changed' if rel in self.before and rel in after else 'added' if rel in after else 'removed'}")
        return out


def sizes_of(case):
    return {**SIZES, **({BIG: case.big_size} if case.big_size else {})}


def add_files(svc, case, hostile):
    names = case.names if hostile else {}
    for file_id, size in sizes_of(case).items():
        if hostile and file_id in case.absent:
            continue
        name = names.get(file_id, file_id + ".dat")
        side = dict(index_files=list(case.related), annotations=dict(case.annotations)) \
            if file_id == BIG else {}
        svc.add_file(file_id, data=blob(size, file_id), name=name, **side)


def download_case(case):
    """Runs one download case: the hostile run, then the healthy one; returns a Run."""
    with tempfile.TemporaryDirectory(prefix="nuv-hostile-") as tmp:
        box = Sandbox(tmp)
        with Service(tmp) as svc:
            add_files(svc, case, hostile=True)
            if case.config:
                svc.configure(**case.config)
            for rule in case.faults:
                rule = dict(rule)
                svc.add_fault(rule.pop("method", "*"), rule.pop("path", ""), **rule)
            # Real backoffs would only make the table slow; the retries themselves still happen.
            env = {"NUV_INTERNAL_BACKOFF_SCALE": "0.001", **(STALL_ENV if case.stall else {})}
            bound = STALL_BOUND if case.stall else RUN_BOUND
            args = ["download", "--server", svc.url, "-d", box.dl, "-n", "2",
                    "--http-chunk-size", str(CHUNK), "--wait-time", "0", *case.args, *case.want]
            if case.token:
                args[1:1] = ["-t", box.token]
            problems, files = {}, {}
            planted = list(case.plant(box)) if case.plant else []
            hostile = run_command(args, box.cwd, {**env, **case.env}, bound,
                                  log=os.path.join(box.logs, "hostile.log"))
            files["hostile"] = tree(box.dl)
            problems["hostile"] = box.problems(files["hostile"], case.forbidden, planted)
            requests = svc.requests()
            for path in planted:
                if os.path.islink(path):
                    os.unlink(path)

            svc.clear_faults()
            svc.configure(token=None, tar_gzip=False, superseded_notice=True)
            add_files(svc, case, hostile=False)
            healthy = run_command(args, box.cwd, env, bound,
                                  log=os.path.join(box.logs, "healthy.log"))
            files["healthy"] = tree(box.dl)
            problems["healthy"] = box.problems(files["healthy"], case.forbidden)
        expected = {i: blob(sizes_of(case).get(i, 0), i) for i in case.want}
        side = {}
        if BIG in case.want and (case.related or case.annotations):
            side[BIG] = [blob(SIZES[r], r) for r in case.related]
            if case.annotations:
                side[BIG].append("".join(case.annotations.values()).encode())
        return Run(hostile, healthy, problems, files, expected, bound, side, requests, case.token)


def check_download(test, case, run):
    check_common(test, case, run)
    for phase, result in (("hostile", run.hostile), ("healthy", run.healthy)):
        files = run.found[phase]
        if result.status == 0:
            wrong = [i for i, data in run.expected.items() if not has_right_file(files, i, data)]
            test.assertEqual(wrong, [], f"{phase} run: exit 0 without the right bytes of these "
                             f"ids\n{result.text()}\nfiles: {sorted(files)}")
            missing = [f"{i} side file {k + 1}" for i, datas in run.side.items()
                       for k, data in enumerate(datas) if not has_right_file(files, i, data)]
            test.assertEqual(missing, [], f"{phase} run: exit 0 without the right bytes of "
                             f"these\n{result.text()}\nfiles: {sorted(files)}")


def check_common(test, case, run):
    h = run.hostile
    test.assertIsNotNone(h.status, f"the command did not end within {run.bound} s\n{h.text()}")
    if case.outcome == "fail":
        test.assertNotEqual(h.status, 0, f"exit 0 though the service never delivered\n{h.text()}")
    elif case.outcome == "ok":
        test.assertEqual(h.status, 0, h.text())
    elif isinstance(case.outcome, int):
        test.assertEqual(h.status, case.outcome, h.text())
    test.assertIsNone(CONTROL.search(h.out), f"control characters reached the terminal\n{h.out!r}")
    if run.token:
        for phase in ("hostile", "healthy"):
            result = getattr(run, phase)
            for where, text in (("console", result.out), ("log file", result.log)):
                test.assertNotIn(TOKEN, text, f"{phase} run: the token was shown on the {where}\n"
                                 + result.text())
    for phase, problems in run.problems.items():
        test.assertEqual(problems, [], f"after the {phase} run\n{getattr(run, phase).text()}")
    if case.check:
        case.check(test, run)
    test.assertEqual(run.healthy.status, 0, "the run against the healthy service failed\n"
                     + run.healthy.text() + "\n--- the hostile run before it\n" + h.text())


# ---------------------------------------------------------------------------- upload cases
def upload_case(case):
    """Runs one upload case (file UP of `case.size` bytes): the hostile run, then a fresh
    run against the healthy service (a resume offer answered with n)."""
    with tempfile.TemporaryDirectory(prefix="nuv-hostile-up-") as tmp:
        with Service(tmp, token=TOKEN) as svc:
            work = os.path.join(tmp, "work")
            os.makedirs(work)
            token = write_token(os.path.join(tmp, "token"), TOKEN)
            data = blob(case.size, "upload")
            local = os.path.join(work, "up.bin")
            with open(local, "wb") as f:
                f.write(data)
            svc.set_submission(UP, project_id=PROJECT, file_name="up.bin")
            extra = list(case.prepare(svc, data)) if case.prepare else []
            for rule in case.faults:
                rule = dict(rule)
                svc.add_fault(rule.pop("method", "*"), rule.pop("path", ""), **rule)
            env = {"NUV_INTERNAL_BACKOFF_SCALE": "0.001", **(STALL_ENV if case.stall else {})}
            bound = STALL_BOUND if case.stall else RUN_BOUND
            base = ["upload", "-t", token, "--server", svc.url, "-p", PROJECT, "-c", "0",
                    "-n", "2"]
            hostile = run_command(base + list(case.args) + extra + [UP], work,
                                  {**env, **case.env}, bound, log=os.path.join(tmp, "hostile.log"))
            stored = {"hostile": svc.uploaded(UP)}

            svc.clear_faults()
            healthy = run_command(base + [UP], work, env, bound, answers="n\n",
                                  log=os.path.join(tmp, "healthy.log"))
            stored["healthy"] = svc.uploaded(UP)
            with open(local, "rb") as f:
                unchanged = f.read() == data
        problems = {"hostile": [] if unchanged else ["the local file was changed"], "healthy": []}
        return Run(hostile, healthy, problems, stored, {UP: data}, bound, token=True)


def check_upload(test, case, run):
    check_common(test, case, run)
    for phase, result in (("hostile", run.hostile), ("healthy", run.healthy)):
        if result.status == 0:
            stored = run.found[phase]
            test.assertTrue(stored == run.expected[UP],
                            f"{phase} run: exit 0, but the service holds "
                            f"{'nothing' if stored is None else '%d other bytes' % len(stored)} "
                            f"for the file\n{result.text()}")


@dataclasses.dataclass
class UploadCase(Case):
    size: int = 2 * PART
    prepare: Optional[Callable] = None   # prepare(svc, data) -> more arguments of the run


# ---------------------------------------------------------------------------- shared checks
TOO_SLOW = "below 1024 bytes per second for 2 seconds"    # with SLOW_ENV
TOO_LONG = "was refused: it is longer than"


def says(text):
    """A check: the hostile run's console shows this text."""
    def check(test, run):
        test.assertIn(text, run.hostile.out, run.hostile.text())
    return check


def shows_hidden_token(test, run):
    """The service's text that echoed the token reached console and log, the token hidden."""
    for where, text in (("console", run.hostile.out), ("log file", run.hostile.log)):
        test.assertIn("<token>", text, f"the service's message should reach the {where}, "
                      "with the token hidden\n" + run.hostile.text())


# ---------------------------------------------------------------------------- the table
def add_cases(cls, cases, run_one, check):
    """One test method per case; see the module text."""
    names = set()
    for case in cases:
        assert case.name not in names, case.name
        names.add(case.name)

        def test(self, case=case):
            run = self.runs[case.name] if cls.parallel else run_one(case)
            if isinstance(run, BaseException):
                raise run
            check(self, case, run)

        test.__name__ = "test_" + case.name
        test.__doc__ = case.doc
        if case.known_failure:
            test = unittest.expectedFailure(test)
        setattr(cls, "test_" + case.name, test)
    cls.cases = list(cases)
    cls.run_one = staticmethod(run_one)


class HostileTest(unittest.TestCase):
    parallel = False
    cases = []
    runs = {}

    @classmethod
    def setUpClass(cls):
        if not cls.parallel:
            return
        # Stalled cases mostly wait: run them side by side, each with its own service.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cls.cases)) as pool:
            futures = {case.name: pool.submit(cls.run_one, case) for case in cls.cases}
        cls.runs = {}
        for name, future in futures.items():
            try:
                cls.runs[name] = future.result()
            except BaseException as e:  # reported by the case's own test
                cls.runs[name] = e
