"""Start-up, command-line parsing and exit statuses of the built client.

Every run gets an empty HOME so no per-user configuration leaks in.
"""

import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import unittest

CLIENT = os.environ.get("NUV_CLIENT", "")
TOOLS = os.environ.get("NUV_TOOLS_DIR", "")
DRIVER = os.path.join(TOOLS, "dispatch_driver")
TIMEOUT = 60
ANSI = re.compile(r"\x1b\[[0-9;]*m")

COMMAND_REQUIRED = "nuv-client error: the following arguments are required: command\n"
PRE_PARSER_FAULT = ("usage: nuv-client [--config CONFIG]\n"
                    "nuv-client: error: argument --config: expected one argument\n")


def plain(text):
    return ANSI.sub("", text)


@unittest.skipUnless(os.path.isfile(CLIENT), "NUV_CLIENT is not set to the built client")
class ClientTestCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.env = dict(os.environ, HOME=self.dir)
        for name in ("ANSI_COLORS_DISABLED", "NO_COLOR", "TERM"):
            self.env.pop(name, None)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def client(self, *args):
        return subprocess.run([CLIENT, *args], capture_output=True, text=True, env=self.env,
                              cwd=self.dir, stdin=subprocess.DEVNULL, timeout=TIMEOUT)

    def help_of(self, *command):
        result = self.client(*command, "-h")
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


class HelpAndVersion(ClientTestCase):
    def test_version(self):
        result = self.client("--version")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "2.0.0\n", ""))

    def test_help_of_every_parser(self):
        cases = [
            ((), "for more information, specify -h after a command"),
            (("download",), "NUV download manifest file"),
            (("upload",), "Manifest which describes files to be uploaded"),
            (("settings",), "Settings to display"),
            (("settings", "download"), "Path to INI-type config file"),
            (("settings", "upload"), "Path to INI-type config file"),
        ]
        for command, text in cases:
            with self.subTest(command=command):
                result = self.client(*command, "-h")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")
                self.assertTrue(result.stdout.startswith(
                    " ".join(("usage: nuv-client",) + command) + " [-h]"), result.stdout)
                self.assertIn(text, result.stdout)

    def test_common_options_belong_to_download_and_upload_only(self):
        for command in ("download", "upload"):
            text = self.help_of(command)
            for option in ("--debug", "--log-file", "--color_off", "-t TOKEN_FILE, --token-file"):
                self.assertIn(option, text)
        self.assertNotIn("--debug", self.help_of("settings"))


class ParserFaults(ClientTestCase):
    def test_faults_show_the_help_of_the_parser_that_found_them(self):
        main_help = self.help_of()
        download_help = self.help_of("download")
        settings_help = self.help_of("settings")
        cases = [
            ((), main_help, "the following arguments are required: command"),
            (("download", "--version"), main_help, "unrecognized arguments: --version"),
            (("download", "--bogus"), main_help, "unrecognized arguments: --bogus"),
            (("nope",), main_help,
             "argument command: invalid choice: 'nope' (choose from 'download', 'upload', "
             "'settings')"),
            (("settings",), settings_help, "the following arguments are required: section"),
            (("download", "-n", "x"), download_help,
             "argument -n/--n-processes: must be a whole number of 1 or more, not 'x'"),
            # Values that parse but make no sense are refused where they are given.
            (("download", "-n", "0"), download_help,
             "argument -n/--n-processes: must be a whole number of 1 or more, not '0'"),
            (("upload", "-n", "-1"), self.help_of("upload"),
             "argument -n/--n-processes: must be a whole number of 1 or more, not '-1'"),
            (("download", "--retry-amount", "-1"), download_help,
             "argument --retry-amount: must be a whole number of 0 or more, not '-1' (0: no retry)"),
            (("download", "--shard", "0/4"), download_help,
             "argument --shard: '0/4' is not a shard: give K/N with whole numbers, K counting "
             "from 1 to N (1/4, 2/4, 3/4, 4/4)"),
            (("download", "-c", "0"), download_help,
             "argument --http-chunk-size/-c: must be a number of bytes, 1 or more, optionally "
             "with a suffix K, M or G (powers of 1024), not '0'"),
            (("upload", "--upload-part-size", "32X"), self.help_of("upload"),
             "argument --upload-part-size/-c: must be a number of bytes, 0 or more, optionally "
             "with a suffix K, M or G (powers of 1024), not '32X'"),
            (("download", "--wait", "soon"), download_help,
             "argument --wait-time: invalid float value: 'soon'"),
            (("download", "--no", "x"), download_help,
             "ambiguous option: --no could match --no-segment-md5sums, --no-file-md5sum, "
             "--no-verify, --no-related-files, --no-annotations, --no-auto-retry"),
            (("download", "-m", "missing.tsv"), download_help,
             "argument -m/--manifest: can't open 'missing.tsv': No such file or directory"),
            # Handlers report their own argument faults through their parser.
            (("download",), download_help, "must specify either --manifest or file_id"),
            (("upload", "U1"), self.help_of("upload"), "A token is required in order to upload."),
        ]
        for args, expected_help, message in cases:
            with self.subTest(args=args):
                result = self.client(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, expected_help + "\nnuv-client error: " + message + "\n")


class ConfigOption(ClientTestCase):
    def retry_amount(self, *args):
        result = self.client(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return re.search(r"^retry_amount = (.*)$", result.stdout, re.M).group(1)

    def test_config_is_taken_wherever_it_stands(self):
        seven = self.write("seven.ini", "[download]\nretry_amount = 7\n")
        nine = self.write("nine.ini", "[download]\nretry_amount = 9\n")
        cases = [
            (("--config", seven, "settings", "download"), "7"),
            (("settings", "--config", seven, "download"), "7"),
            (("settings", "download", "--config", seven), "7"),
            (("settings", "download", "--conf", seven), "7"),
            (("settings", "download", "--config=" + seven), "7"),
            (("--config", seven, "settings", "download", "--config", nine), "9"),
            (("settings", "download", "--config", os.path.join(self.dir, "absent.ini")), "1"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.retry_amount(*args), expected)

    def test_config_among_file_ids_reaches_the_loader(self):
        # A bad value stops start-up, which shows the file was read from between the ids.
        bad = self.write("bad.ini", "[download]\nlatest = maybe\n")
        for args in (("download", "id1", "--config", bad, "id2"),
                     ("download", "id1", "--con=" + bad, "id2")):
            with self.subTest(args=args):
                result = self.client(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn("maybe", result.stderr)

    def test_config_without_value_is_the_pre_parsers_fault(self):
        for args in (("download", "x", "--config"), ("download", "--config", "--debug")):
            with self.subTest(args=args):
                result = self.client(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, "", PRE_PARSER_FAULT))

    def test_bad_configuration_stops_everything_before_parsing(self):
        for name, text in (("value.ini", "[download]\nlatest = maybe\n"),
                           ("form.ini", "retry_amount = 3\n[download]\n")):
            path = self.write(name, text)
            for args in (("-h",), ("--version",), ("upload", "-h"), ("settings", "upload")):
                with self.subTest(file=name, args=args):
                    result = self.client("--config", path, *args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, "")
                    self.assertNotEqual(result.stderr.strip(), "")
                    self.assertNotIn("usage:", result.stderr)

    def test_user_file_in_home_is_read(self):
        self.write(".config.kzm", "[download]\nretry_amount = 4\n")
        self.assertEqual(self.retry_amount("settings", "download"), "4")


class Outcomes(ClientTestCase):
    def test_client_error_is_one_error_line(self):
        token = self.write("token", "s3cr3t-value\n")
        manifest = self.write("manifest.yml", "files:\n  - id: not-a-uuid\n    project_id: P-1\n"
                                              "    file_name: a.txt\n")
        for debug in ((), ("--debug",)):
            with self.subTest(debug=debug):
                result = self.client("upload", *debug, "-t", token, "-m", manifest)
                self.assertEqual(result.returncode, 1, result.stderr)
                out = plain(result.stdout)
                errors = [line for line in out.splitlines() if line.startswith("ERROR: ")]
                self.assertEqual(len(errors), 1, out)
                self.assertNotIn("ERROR:", out.replace(errors[0], ""))
                self.assertNotIn("Exiting", out)
                self.assertNotIn("@", out)
                self.assertNotIn("s3cr3t-value", out + result.stderr)
                self.assertIn("\x1b[31mERROR: \x1b[0m", result.stdout)
                self.assertEqual("nuv-client - 2.0.0" in out, bool(debug))


    def test_ctrl_c_during_a_request(self):
        # A server that accepts the connection and never answers keeps the command waiting.
        with socket.create_server(("127.0.0.1", 0)) as server:
            server.settimeout(TIMEOUT)
            port = server.getsockname()[1]
            proc = subprocess.Popen(
                [CLIENT, "download", "-s", "http://127.0.0.1:%d" % port,
                 "11111111-2222-3333-4444-555555555555"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                cwd=self.dir, stdin=subprocess.DEVNULL)
            try:
                conn, _ = server.accept()
                with conn:
                    conn.settimeout(TIMEOUT)
                    self.assertTrue(conn.recv(4096))
                    proc.send_signal(signal.SIGINT)
                    out, err = proc.communicate(timeout=TIMEOUT)
            finally:
                proc.kill()
                proc.wait(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(plain(out), "WARNING: Process cancelled by user.\n")


@unittest.skipUnless(os.path.isfile(DRIVER), "the dispatch driver is not built")
class DispatchOutcomes(ClientTestCase):
    def driver(self, *args):
        return subprocess.run([DRIVER, *args], capture_output=True, text=True, env=self.env,
                              cwd=self.dir, stdin=subprocess.DEVNULL, timeout=TIMEOUT)

    def test_statuses(self):
        cases = [
            ("ok", 0, True),
            ("failed", 2, False),
            ("client", 1, False),
        ]
        for mode, status, normal_exit in cases:
            with self.subTest(mode=mode):
                result = self.driver("--debug", mode)
                self.assertEqual(result.returncode, status)
                self.assertEqual("nuv-client exited normally" in result.stdout, normal_exit)

    def test_unexpected_error_report(self):
        log_file = os.path.join(self.dir, "run.log")
        result = self.driver("--log-file", log_file, "unexpected")
        self.assertEqual(result.returncode, 1)
        lines = plain(result.stdout).splitlines()
        self.assertEqual(lines[0], "ERROR: An unexpected error has occurred during normal "
                                   "operation of the client. Please report the following "
                                   "exception to NUV support <support@nuv.example.org>.")
        self.assertTrue(lines[1].startswith("ERROR: vector::_M_range_check"), lines)
        self.assertEqual(lines[-1], "ERROR: Exiting")
        trace = "\n".join(lines[2:-1])
        self.assertIn("std::out_of_range", trace)
        self.assertIn("look_up_missing_entry", trace)
        self.assertFalse(any(line.startswith("ERROR:") for line in lines[2:-1]), lines)
        with open(log_file) as f:
            logged = f.read()
        self.assertIn("look_up_missing_entry", logged)
        self.assertEqual(logged.count(": ERROR: "), 3, logged)

    def test_error_without_message(self):
        result = self.driver("empty")
        self.assertEqual(result.returncode, 1)
        lines = plain(result.stdout).splitlines()
        self.assertEqual(lines[1], "ERROR: ")
        self.assertIn("std::runtime_error", lines[2])

    def test_token_never_shown(self):
        token = self.write("token", "s3cr3t-value\n")
        result = self.driver("-t", token, "token")
        self.assertEqual(result.returncode, 1)
        self.assertIn("refused header X-Auth-Token", result.stdout)
        self.assertNotIn("s3cr3t-value", result.stdout + result.stderr)

    def test_ctrl_c_while_the_handler_runs(self):
        for mode in ("interrupt", "swallowed-interrupt"):
            with self.subTest(mode=mode):
                proc = subprocess.Popen([DRIVER, mode], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=self.env,
                                        stdin=subprocess.DEVNULL)
                try:
                    ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
                    self.assertTrue(ready, "the driver never started waiting")
                    self.assertEqual(proc.stdout.readline(), "waiting\n")
                    proc.send_signal(signal.SIGINT)
                    out, err = proc.communicate(timeout=TIMEOUT)
                finally:
                    proc.kill()
                    proc.wait(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, 130, err)
                self.assertIn("WARNING: Process cancelled by user.", plain(out))


if __name__ == "__main__":
    unittest.main()
