"""Console and log-file output of the logging options, run through the built client."""

import os
import re
import tempfile
import unittest

from harness import Service, run_client, write_token

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
ESC = "\x1b"
COLOURS_ON = {"ANSI_COLORS_DISABLED": None}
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
        for value in ("", "1", None):
            with self.subTest(ANSI_COLORS_DISABLED=value):
                result = self.run_client(NO_SERVER + ["--debug", "-t", token],
                                         env={"ANSI_COLORS_DISABLED": value})
                out = result.stdout
                if value is None:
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


if __name__ == "__main__":
    unittest.main()
