"""Shared set-up of the upload tests: a service that checks the token, a token file, and
helpers to write manifests and local files and to run `nuv-client upload`."""

import os
import tempfile
import unittest

from harness import Service, run_client, start_client, write_token

TOKEN = "secret-token"
# The smallest part size: 5 MiB rounded up past the next page boundary.
PAGE = os.sysconf("SC_PAGE_SIZE")
PART = (5242880 // PAGE + 1) * PAGE

IDS = ["0a1b2c3d-0000-4000-8000-%012d" % n for n in range(1, 10)]


def data_of(size, seed=0):
    block = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(65536))
    return (block * (size // len(block) + 1))[:size]


class UploadCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="nuv-upload-")
        self.tmp = self._tmp.name
        self.svc = Service(self.tmp, token=TOKEN)
        self.svc.start()
        self.token_file = write_token(os.path.join(self.tmp, "token"), TOKEN)
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def tearDown(self):
        self.svc.stop()
        self._tmp.cleanup()

    # ---- fixtures
    def local_file(self, name, size, seed=0):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = data_of(size, seed)
        with open(path, "wb") as f:
            f.write(data)
        return data

    def manifest(self, entries, name="m.yml"):
        """Writes a manifest from a list of dicts; values are written as YAML flow scalars."""
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lines = ["files:"]
        for entry in entries:
            first = True
            for key, value in entry.items():
                lines.append(("- " if first else "  ") + f"{key}: {value}")
                first = False
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return name

    # ---- running
    def env(self, **extra):
        env = {"NUV_INTERNAL_BACKOFF_SCALE": "0.001"}
        env.update(self.svc.env())
        env.update(extra)
        return env

    def args(self, *args):
        return ["upload", "-t", self.token_file, "--server", self.svc.url, *args]

    def upload(self, *args, answers=None, timeout=120, input=None, stdin_path=None,
               stdin_closed=False, **env):
        result = run_client(self.args(*args), cwd=self.work, env=self.env(**env), answers=answers,
                            timeout=timeout, input=input, stdin_path=stdin_path,
                            stdin_closed=stdin_closed)
        self.assert_no_token(result.stdout + result.stderr)
        return result

    def start(self, *args, **env):
        return start_client(self.args(*args), cwd=self.work, env=self.env(**env))

    def assert_no_token(self, text):
        self.assertNotIn(TOKEN, text)

    def resume_text(self, name="resume_m.yml"):
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            text = f.read()
        self.assert_no_token(text)
        return text

    def sent(self, route, **fields):
        return self.svc.requests(route=route, **fields)
