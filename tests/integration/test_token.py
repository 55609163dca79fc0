"""The token file option: permission warning, refusals, and the token kept out of all output."""

import hashlib
import os
import subprocess
import tempfile
import unittest

from harness import Service, client_path, run_client, write_token

SECRET = "tok-5ecret-Value-93b1"
NO_SERVER = ["download"]


def permissions_warning(path):
    return ("WARNING: Your token file '{0}' is not properly secured. Please secure your token "
            "file by ensuring that it is not readable or writeable by anyone other than the owner "
            "of the file. On Linux: chmod 600 {0}".format(path))


class TokenFileTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = os.path.realpath(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def run_client(self, args, env=None):
        return run_client(args, cwd=self.tmp, env=env, timeout=60)

    def test_warning_only_for_files_open_to_group_or_others(self):
        log = os.path.join(self.tmp, "run.log")
        for mode, warns in ((0o600, False), (0o400, False), (0o640, True), (0o644, True),
                            (0o604, True)):
            with self.subTest(mode=oct(mode)):
                path = os.path.join(self.tmp, "tok")
                if os.path.exists(path):
                    os.chmod(path, 0o600)
                write_token(path, SECRET + "\n", mode)
                # Given relative, with "." and ".." parts: the warning names the absolute path.
                result = self.run_client(NO_SERVER + ["-t", "./sub/../tok", "--log-file", log])
                out = result.stdout.splitlines()
                warning = [l for l in out if "is not properly secured" in l]
                if warns:
                    self.assertEqual(warning, [permissions_warning(path)], result.stdout)
                    self.assertEqual(out[0], warning[0])  # written while parsing, first
                else:
                    self.assertEqual(warning, [], result.stdout)
                with open(log) as f:
                    self.assertNotIn("not properly secured", f.read())

    def assert_refused(self, result, reason):
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertTrue(result.stderr.startswith("usage: nuv-client download"), result.stderr)
        self.assertTrue(result.stderr.endswith(
            "\n\nnuv-client error: argument -t/--token-file: " + reason + "\n"), result.stderr)

    def test_unreadable_token_files_are_argument_faults(self):
        missing = os.path.join(self.tmp, "missing")
        self.assert_refused(self.run_client(NO_SERVER + ["-t", "missing"]),
                            "No such file or directory: '" + missing + "'")
        folder = os.path.join(self.tmp, "folder")
        os.mkdir(folder, 0o700)
        result = self.run_client(NO_SERVER + ["-t", folder])
        self.assert_refused(result, "Is a directory: '" + folder + "'")
        self.assertEqual(result.stdout, "")  # mode 700: no warning

    def test_a_device_a_silent_pipe_and_a_large_file_are_refused(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo, 0o600)   # nobody ever writes to it
        big = write_token(os.path.join(self.tmp, "big"), "t" * (64 * 1024 + 1))
        env = dict(os.environ, NUV_INTERNAL_TOKEN_WAIT_SECONDS="0.5")
        for path, why in ((fifo, "no token arrived through '{}' within 0.500 seconds; make sure "
                                 "the command that writes it ends"),
                          ("/dev/zero", "'{}' is neither a regular file nor a pipe; name the file "
                                        "that holds the token"),
                          (big, "'{}' is larger than 65536 bytes, too large for a token file; "
                                "name the file that holds the token")):
            with self.subTest(path=path):
                result = self.run_client(NO_SERVER + ["-t", path], env=env)
                self.assert_refused(result, why.format(path))

    def test_token_from_a_pipe_is_sent_and_a_multi_line_one_never(self):
        out_dir = os.path.join(self.tmp, "out")
        os.mkdir(out_dir)
        with Service(self.tmp, token=SECRET) as svc:
            svc.add_file("id-1", data=b"controlled data\n", name="c.txt", access="controlled")
            for text, status in ((SECRET + "\n", 0), (SECRET + "\nX-Injected: yes\n", 2)):
                with self.subTest(text=text):
                    # As process substitution hands it over: a pipe named by /dev/fd/N.
                    read_end, write_end = os.pipe()
                    os.write(write_end, text.encode())
                    os.close(write_end)
                    try:
                        result = subprocess.run(
                            [client_path(), "download", "id-1", "-s", svc.url, "-d", out_dir,
                             "-t", "/dev/fd/%d" % read_end],
                            cwd=self.tmp, env=dict(os.environ, ANSI_COLORS_DISABLED="1"),
                            text=True, capture_output=True, timeout=60, pass_fds=(read_end,))
                    finally:
                        os.close(read_end)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    self.assertNotIn(SECRET, result.stdout + result.stderr)
            requests = svc.requests()
        self.assert_refused(result, "the token in '/dev/fd/%d' holds a line break or another "
                                    "control character; a token file holds one token on one line"
                            % read_end)
        self.assertTrue(requests, "the piped token was not used")
        sent = {r["token_sha256"] for r in requests if r.get("token")}
        self.assertEqual(sent, {hashlib.sha256(SECRET.encode()).hexdigest()}, requests)
        self.assertFalse([r for r in requests if "X-Injected" in str(r)], requests)
        with open(os.path.join(out_dir, "id-1", "c.txt"), "rb") as f:
            self.assertEqual(f.read(), b"controlled data\n")

    def test_mode_000_refused_without_warning(self):
        path = write_token(os.path.join(self.tmp, "tok"), SECRET, 0o000)
        env = dict(os.environ, HOME=self.tmp, ANSI_COLORS_DISABLED="1")
        extra = {}
        if os.geteuid() == 0:
            # Root reads any file; try as an ordinary user.
            os.chmod(self.tmp, 0o711)
            extra = {"user": 65534, "group": 65534, "extra_groups": []}
        result = subprocess.run([client_path(), *NO_SERVER, "-t", path], cwd=self.tmp, env=env,
                                text=True, capture_output=True, timeout=60, **extra)
        self.assert_refused(result, "Permission denied: '" + path + "'")
        self.assertEqual(result.stdout, "")

    def test_token_never_shown_and_sent_stripped(self):
        token = write_token(os.path.join(self.tmp, "tok"), "\n  " + SECRET + " \n", 0o644)
        wrong = write_token(os.path.join(self.tmp, "wrong"), "not-the-token", 0o600)
        log = os.path.join(self.tmp, "run.log")
        out_dir = os.path.join(self.tmp, "out")
        os.mkdir(out_dir)
        with Service(self.tmp, token=SECRET) as svc:
            svc.add_file("id-1", data=b"controlled data\n", name="c.txt", access="controlled")
            # -t twice: both read, the last one wins.
            result = self.run_client(["download", "id-1", "-s", svc.url, "-d", out_dir,
                                      "--debug", "--log-file", log, "-t", wrong, "-t", token])
            requests = svc.requests()
        with open(log) as f:
            log_text = f.read()
        for name, text in (("stdout", result.stdout), ("stderr", result.stderr),
                           ("log file", log_text)):
            self.assertNotIn(SECRET, text, name)
        if "not available in this build" in result.stdout + result.stderr:
            self.skipTest("the download command is not in this build yet")
        sent = {r["token_sha256"] for r in requests if r.get("token")}
        self.assertEqual(sent, {hashlib.sha256(SECRET.encode()).hexdigest()}, requests)
        for root, _, files in os.walk(out_dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(SECRET.encode(), f.read(), name)


def unencrypted_warning(server):
    return ("WARNING: The token will be sent unencrypted, since the server address " + server +
            " starts with http://; anyone on the way can read it. Use an https:// address to "
            "keep it secret.")


class UnencryptedToken(unittest.TestCase):
    """A token bound for a plain http:// address is warned about once, before any request."""

    UPLOAD_ID = "0a1b2c3d-0000-4000-8000-000000000001"

    def test_one_warning_before_any_request(self):
        cases = [  # command, TLS, token given, warned
            ("download", False, True, True),
            ("download", False, False, False),
            ("download", True, True, False),
            ("upload", False, True, True),
            ("upload", True, True, False),
        ]
        for command, tls, with_token, warned in cases:
            with self.subTest(command=command, tls=tls, token=with_token), \
                    tempfile.TemporaryDirectory() as tmp, \
                    Service(tmp, tls=tls, token=SECRET if command == "upload" else None) as svc:
                token = write_token(os.path.join(tmp, "tok"), SECRET)
                args = [command, "--server", svc.url] + (["-t", token] if with_token else [])
                if command == "download":
                    svc.add_file("f1", data=b"open data\n", name="f1.txt")
                    args += ["-d", os.path.join(tmp, "dl"), "f1"]
                else:
                    svc.set_submission(self.UPLOAD_ID, project_id="PROG-PROJ", file_name="up.bin")
                    with open(os.path.join(tmp, "up.bin"), "wb") as f:
                        f.write(b"upload data\n")
                    args += [self.UPLOAD_ID]
                result = run_client(args, cwd=tmp, env=svc.env(), timeout=60)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                lines = result.stdout.splitlines()
                warnings = [l for l in lines if "unencrypted" in l]
                if warned:
                    self.assertEqual(warnings, [unencrypted_warning(svc.url)], result.stdout)
                    self.assertEqual(lines[0], warnings[0], "not first: a request may have gone")
                else:
                    self.assertEqual(warnings, [], result.stdout)
                self.assertNotIn(SECRET, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
