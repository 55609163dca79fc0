"""Console and log-file output of the logging options, run through the built client."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Service, run_client, write_token

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
ESC = "\x1b"
COLOURS_ON = {"ANSI_COLORS_DISABLED": None, "NO_COLOR": None, "TERM": "xterm"}
VERSION = "nuv-client - 2.0.0"
# A download without ids or manifest needs no server: start-up and logging run, then the
# command ends on its own.
NO_SERVER = ["download"]


def lines(text):
    return text.splitlines()


class LoggingOutputTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def run_client(self, args, env=None):
        return run_client(args, cwd=self.tmp, env=env, timeout=60)

    def test_debug_with_log_file(self):
        log = os.path.join(self.tmp, "run.log")
        with open(log, "w") as f:
            f.write("earlier run\n")
        for debug in (["--debug"], ["--debug", "--debug"]):
            with self.subTest(debug=debug):
                result = self.run_client(NO_SERVER + debug + ["--log-file", log], env=COLOURS_ON)
                version = [l for l in lines(result.stdout) if l.endswith(VERSION)]
                self.assertEqual(len(version), 1, result.stdout)
                self.assertRegex(version[0], "^" + re.escape(ESC + "[34m") + STAMP +
                                 r" - DEBUG: [\w-]+: \d+: " + re.escape(ESC + "[0m" + VERSION) +
                                 "$")
        with open(log) as f:
            text = f.read()
        self.assertTrue(text.startswith("earlier run\n"), text)  # appended, never truncated
        self.assertNotIn(ESC, text)
        version = [l for l in lines(text) if l.endswith(VERSION)]
        self.assertEqual(len(version), 2, text)
        for line in version:
            self.assertRegex(line, "^" + STAMP + ": DEBUG: " + re.escape(VERSION) + "$")
        for line in lines(text)[1:]:
            self.assertRegex(line, "^" + STAMP + ": (DEBUG|INFO|WARNING|ERROR|CRITICAL): ")

    def test_without_debug_no_debug_lines(self):
        log = os.path.join(self.tmp, "run.log")
        result = self.run_client(NO_SERVER + ["--log-file", log])
        self.assertNotIn(VERSION, result.stdout)
        with open(log) as f:
            self.assertNotIn("DEBUG", f.read())

    def test_color_off_gives_time_stamped_lines(self):
        result = self.run_client(NO_SERVER + ["--debug", "--color_off"], env=COLOURS_ON)
        self.assertNotIn(ESC, result.stdout)
        self.assertIn(VERSION, result.stdout)
        for line in lines(result.stdout):
            # Every record, DEBUG included, in the construction template: no unit, no line.
            self.assertRegex(line, "^" + STAMP + " - (DEBUG|INFO|WARNING|ERROR|CRITICAL): ")
        self.assertRegex(result.stdout, "(?m)^" + STAMP + " - DEBUG: " + re.escape(VERSION) + "$")

    def test_color_off_turns_info_lines_into_time_stamped_lines(self):
        with Service(self.tmp) as svc:
            svc.add_file("id-1", data=b"hello\n", name="hello.txt")
            out_dir = os.path.join(self.tmp, "out")
            os.mkdir(out_dir)
            for extra, pattern in (([], "^Successfully downloaded: 1$"),
                                   (["--color_off"],
                                    "^" + STAMP + " - INFO: Successfully downloaded: 1$")):
                with self.subTest(extra=extra):
                    result = self.run_client(
                        ["download", "id-1", "-s", svc.url, "-d", out_dir, "--no-annotations",
                         "--no-related-files"] + extra)
                    if "not available in this build" in result.stdout + result.stderr:
                        self.skipTest("the download command is not in this build yet")
                    summary = [l for l in lines(result.stdout) if "Successfully downloaded" in l]
                    self.assertEqual(len(summary), 1, result.stdout + result.stderr)
                    self.assertRegex(summary[0], pattern)

    def test_colour_gate(self):
        token = write_token(os.path.join(self.tmp, "tok"), mode=0o644)
        # The variable set, even to the empty text, removes the codes but keeps the labels.
        # NO_COLOR set and not empty, and TERM=dumb, do the same; an empty NO_COLOR does not.
        cases = [({"ANSI_COLORS_DISABLED": value}, value is None) for value in ("", "1", None)]
        cases += [({"NO_COLOR": "1"}, False), ({"NO_COLOR": ""}, True),
                  ({"TERM": "dumb"}, False), ({"TERM": "xterm-256color"}, True)]
        for env, coloured in cases:
            with self.subTest(**env):
                result = self.run_client(NO_SERVER + ["--debug", "-t", token],
                                         env={**COLOURS_ON, **env})
                out = result.stdout
                if coloured:
                    warning, debug = ESC + "[33mWARNING: " + ESC + "[0m", ESC + "[34m"
                else:
                    self.assertNotIn(ESC, out)
                    warning, debug = "WARNING: ", ""
                self.assertIn("\n" + warning + "Your token file", "\n" + out)
                self.assertRegex(out, "(?m)^" + re.escape(debug) + STAMP + r" - DEBUG: [\w-]+: \d+: ")

    def test_log_file_in_missing_directory_is_an_argument_fault(self):
        path = os.path.join(self.tmp, "missing", "run.log")
        result = self.run_client(NO_SERVER + ["--log-file", path])
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("usage: nuv-client download"), result.stderr)
        self.assertTrue(result.stderr.endswith(
            "\n\nnuv-client error: argument --log-file: can't open '" + path +
            "': No such file or directory\n"), result.stderr)
        self.assertFalse(os.path.exists(os.path.dirname(path)))

    def test_settings_logs_bare_info_lines(self):
        result = self.run_client(["settings", "download"], env=COLOURS_ON)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.strip())
        self.assertNotIn(VERSION, result.stdout)  # INFO level: no DEBUG records
        self.assertNotIn(ESC, result.stdout)
        self.assertNotRegex(result.stdout, STAMP)


    def test_debug_names_the_libraries_in_use(self):
        result = self.run_client(NO_SERVER + ["--debug", "--color_off"])
        found = re.findall(r"(?m)^" + STAMP + r" - DEBUG: Using libcurl (\S+), OpenSSL (\S+) and "
                           r"libarchive (\S+)\.$", result.stdout)
        self.assertEqual(len(found), 1, result.stdout)
        curl, openssl, libarchive = found[0]
        # The same libraries as the system's own packages and curl tool report.
        for package, version in (("libcurl4", curl), ("libssl3", openssl),
                                 ("libarchive13", libarchive)):
            installed = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package],
                                       capture_output=True, text=True)
            if installed.returncode == 0:
                self.assertTrue(re.sub(r"^\d+:", "", installed.stdout).startswith(version),
                                (package, installed.stdout, version))
        if shutil.which("curl"):
            tool = subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout
            self.assertIn("libcurl/" + curl + " OpenSSL/" + openssl, tool)
        # The version line itself is unchanged, and absent without --debug.
        self.assertEqual(self.run_client(["--version"]).stdout, "2.0.0\n")
        self.assertNotIn("libcurl", self.run_client(NO_SERVER).stdout)

    def test_log_file_of_a_run_with_failures_has_no_escape_sequences(self):
        log = os.path.join(self.tmp, "run.log")
        out_dir = os.path.join(self.tmp, "out")
        os.mkdir(out_dir)
        with Service(self.tmp) as svc:
            svc.add_file("refused-1", data=b"secret\n", name="refused.txt")
            svc.add_fault("POST", r"/data$", query="tarfile", status=403)
            result = self.run_client(
                ["download", "refused-1", "-s", svc.url, "-d", out_dir, "--wait-time", "0",
                 "--log-file", log], env=COLOURS_ON)
        # The console keeps its colours, summary labels included.
        self.assertIn(ESC + "[31mFailed downloads" + ESC + "[0m: 1", result.stdout)
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.assertIn(": INFO: Failed downloads: 1\n", text)
        self.assertIn(": ERROR: ", text)
        self.assertNotIn(ESC, text)
        self.assertNotIn("\r", text)


class BarsInAPipeTest(unittest.TestCase):
    """Off a terminal the bars write a few whole lines, each naming what it draws."""

    def test_bars_name_their_files(self):
        with tempfile.TemporaryDirectory() as tmp, Service(tmp) as svc:
            big = os.urandom(3 << 20)
            svc.add_file("big-1", data=big, name="run-1.sample.bam")
            svc.add_file("small-1", data=b"one\n", name="one.txt")
            svc.add_file("small-2", data=b"two\n", name="two.txt")
            out_dir = os.path.join(tmp, "out")
            os.mkdir(out_dir)
            result = run_client(["download", "big-1", "small-1", "small-2", "-s", svc.url, "-d",
                                 out_dir, "-n", "2", "--no-related-files", "--no-annotations"],
                                cwd=tmp, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for stream in (result.stdout, result.stderr):
            self.assertNotIn("\r", stream)
        file_bar = [l for l in lines(result.stdout) if re.search(r"\d+% \[", l)]
        self.assertGreaterEqual(len(file_bar), 2, result.stdout)
        self.assertLessEqual(len(file_bar), 11, result.stdout)
        for line in file_bar:
            self.assertRegex(line, r"^run-1\.sample\.bam +\d+% \[")
        self.assertRegex(file_bar[-1], r"^run-1\.sample\.bam 100% \[#+\]")
        group_bar = [l for l in lines(result.stderr) if re.search(r"\d+% \[", l)]
        self.assertTrue(group_bar, result.stderr)
        for line in group_bar:
            self.assertRegex(line, r"^Group 1/1, 2 files +\d+% \[")
        self.assertRegex(group_bar[-1], r" 100% \[#+\]")

    def test_failed_download_never_shows_a_full_bar(self):
        with tempfile.TemporaryDirectory() as tmp, Service(tmp) as svc:
            svc.add_file("big-1", data=os.urandom(3 << 20), name="cut.bam")
            # Six answers break off after 256 KiB, bringing half the file; then none brings a
            # byte, until the one segment's budget is spent, so it never completes.
            svc.add_fault("GET", r"/data/big-1$", skip=1, times=6, truncate_after=1 << 18)
            svc.add_fault("GET", r"/data/big-1$", skip=7, status=500)
            out_dir = os.path.join(tmp, "out")
            os.mkdir(out_dir)
            result = run_client(["download", "big-1", "-s", svc.url, "-d", out_dir, "-n", "2",
                                 "--no-related-files", "--no-annotations", "--wait-time", "0",
                                 "--retry-amount", "0"], cwd=tmp, timeout=120,
                                env={"NUV_INTERNAL_BACKOFF_SCALE": "0.001"})
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        bars = [l for l in lines(result.stdout) if re.search(r"\d+% \[", l)]
        self.assertTrue(bars, result.stdout)
        for line in bars:
            self.assertRegex(line, r"^cut\.bam ")
            self.assertNotIn("100%", line)


class QuietTest(unittest.TestCase):
    def test_quiet_success_prints_nothing(self):
        with tempfile.TemporaryDirectory() as tmp, Service(tmp) as svc:
            svc.add_file("r-1", data=os.urandom(5000), name="big.bai")
            svc.add_file("big-1", data=os.urandom(3 << 20), name="big.bam", index_files=["r-1"],
                         annotations=["a-1"])
            svc.add_annotation("a-1", "note\n")
            svc.add_file("small-1", data=b"one\n", name="one.txt")
            out_dir = os.path.join(tmp, "out")
            args = ["download", "big-1", "small-1", "-s", svc.url, "-d", out_dir, "-n", "2",
                    "--wait-time", "0", "-q"]
            for run in ("first", "again"):   # the second finds everything in place
                with self.subTest(run):
                    result = run_client(args, cwd=tmp, timeout=120)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertEqual((result.stdout, result.stderr), ("", ""))
            self.assertTrue(os.path.exists(os.path.join(out_dir, "big-1", "annotations.txt")))

    def test_quiet_keeps_warnings_errors_and_the_summary(self):
        with tempfile.TemporaryDirectory() as tmp, Service(tmp) as svc:
            svc.add_file("big-1", data=os.urandom(3 << 20), name="big.bam")
            svc.add_file("big-2", data=os.urandom(2 << 20), name="gone.bam")
            svc.add_file("small-1", data=b"one\n", name="one.txt")
            svc.add_fault("GET", r"/data/big-2$", status=500)
            out_dir = os.path.join(tmp, "out")
            os.mkdir(out_dir)
            args = ["download", "big-1", "big-2", "small-1", "-s", svc.url, "-d", out_dir,
                    "-n", "2", "--wait-time", "0", "--no-verify"]
            loud = run_client(args, cwd=tmp, timeout=120)
            # A folder of its own: files already present would move no bytes.
            quiet_dir = os.path.join(tmp, "quiet")
            os.mkdir(quiet_dir)
            quiet = run_client(args[:7] + [quiet_dir] + args[8:] + ["-q"], cwd=tmp, timeout=120)
        self.assertEqual((loud.returncode, quiet.returncode), (2, 2), quiet.stdout + quiet.stderr)
        # The loud run shows what the quiet one leaves out.
        self.assertRegex(loud.stdout + loud.stderr, r"\d+% \[")
        self.assertEqual(quiet.stderr, "")
        shown = lines(quiet.stdout)
        self.assertNotRegex(quiet.stdout, r"\d+% \[")
        self.assertIn("Successfully downloaded: 2", shown)
        self.assertIn("Failed downloads: 1", shown)
        self.assertTrue(any(ln.startswith("WARNING: Certificates are not verified") for ln in shown))
        self.assertTrue(any(ln.startswith("ERROR: big-2: ") for ln in shown), quiet.stdout)
        bare = [ln for ln in shown if not ln.startswith(("WARNING: ", "ERROR: "))]
        self.assertEqual(len(bare), 3, bare)
        self.assertEqual(bare[:2], ["Successfully downloaded: 2", "Failed downloads: 1"])
        self.assertRegex(bare[2], r"^3\.0 MiB in ")   # the transfer line


if __name__ == "__main__":
    unittest.main()
