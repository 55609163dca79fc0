"""The settings command and how configuration files reach every command."""

import os
import tempfile
import unittest

from harness import run_client

# The build's default service address (CMake cache variable NUV_DEFAULT_SERVER).
DEFAULT_SERVER = "https://api.nuv.example.org"
N_PROCESSES = min(os.cpu_count(), 8)


def download_display(server, n_processes=N_PROCESSES):
    return (
        "[download]\n"
        "dir = .\n"
        "save_interval = 1073741824\n"
        "http_chunk_size = 1048576\n"
        "no_segment_md5sums = False\n"
        "no_file_md5sum = False\n"
        "no_verify = False\n"
        "no_related_files = False\n"
        "no_annotations = False\n"
        "no_auto_retry = False\n"
        "retry_amount = 1\n"
        "wait_time = 5.0\n"
        "latest = False\n"
        f"server = {server}\n"
        f"n_processes = {n_processes}\n"
        "\n"
    )


def upload_display(server, n_processes=N_PROCESSES):
    return (
        "[upload]\n"
        "path = .\n"
        "upload_part_size = 1073741824\n"
        "insecure = False\n"
        "disable_multipart = False\n"
        f"server = {server}\n"
        f"n_processes = {n_processes}\n"
        "\n"
    )


class SettingsTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="nuv-settings-")
        self.addCleanup(tmp.cleanup)
        self.home = tmp.name

    def write(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_ok(self, *args):
        result = run_client(list(args), home=self.home, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return result.stdout

    def test_displays_are_exact(self):
        self.assertEqual(self.run_ok("settings", "download"), download_display(DEFAULT_SERVER))
        self.assertEqual(self.run_ok("settings", "upload"), upload_display(DEFAULT_SERVER))

        # The same through a configuration file, so the comparison does not hang on the
        # address the binary was built with.
        given = self.write("given.ini", "[download]\nserver = https://a.test\n"
                                        "[upload]\nserver = https://b.test/api\n")
        self.assertEqual(self.run_ok("settings", "download", "--config", given),
                         download_display("https://a.test"))
        self.assertEqual(self.run_ok("--config", given, "settings", "upload"),
                         upload_display("https://b.test/api"))

    def test_given_file_wins_over_user_file(self):
        self.write(".config.kzm", "[download]\nn_processes = 3\ndir = /user\n"
                                  "[upload]\nn_processes = 3\n")
        given = self.write("given.ini", "# per run\n[download]\nN_Processes = 5\n")
        shown = self.run_ok("settings", "download", "--config", given)
        self.assertIn("\ndir = /user\n", shown)
        self.assertTrue(shown.endswith("\nn_processes = 5\n\n"), shown)
        self.assertTrue(self.run_ok("--config", given, "settings", "upload")
                        .endswith("\nn_processes = 3\n\n"))
        # A given path that cannot be opened is skipped, and said to be.
        for path, why in ((os.path.join(self.home, "missing.ini"), "No such file or directory"),
                          (self.home, "Is a directory")):
            shown = self.run_ok("settings", "download", "--config", path)
            self.assertTrue(shown.endswith("\nn_processes = 3\n\n"), shown)
            self.assertTrue(shown.startswith(
                "WARNING: The configuration file '%s' given with --config cannot be read (%s): "
                "none of its settings apply. Check the path.\n[download]\n" % (path, why)), shown)

    def test_unknown_keys_and_sections_are_named_once_and_the_rest_applies(self):
        given = self.write("given.ini", "[download]\nservr = https://x\nretry_amount = 4\n"
                                        "[Download]\ndir = /d\n")
        result = run_client(["--config", given, "download", "-s", "http://127.0.0.1:9",
                             "--retry-amount", "0", "--debug", "00000000-0000-0000-0000-000000000000"],
                            home=self.home, timeout=60,
                            env=dict(os.environ, ANSI_COLORS_DISABLED="1"))
        warnings = [l for l in result.stdout.splitlines() if "configuration file" in l]
        self.assertEqual(warnings, [
            "WARNING: The configuration file '%s' has a section [Download] that is not read "
            "(only [download], [upload] and [DEFAULT] are): its entries are ignored. Did you "
            "mean [download]?" % given,
            "WARNING: The configuration file '%s' has a key \"servr\" in section [download] that "
            "no setting knows: it is ignored. Did you mean \"server\"?" % given], result.stdout)
        shown = self.run_ok("settings", "download", "--config", given)
        self.assertIn("\nretry_amount = 4\n", shown)
        self.assertEqual(shown.count("WARNING"), 2, shown)

    def test_bad_configuration_stops_every_command(self):
        cases = [
            ("[download]\nlatest = maybe\n", ['"maybe"', "latest"]),
            ("[upload]\ninsecure = no\n[download]\nwait_time = soon\n", ['"soon"']),
            ("[download]\ndir = 50%\n", ['"%"']),
            ("[download]\ndir = a\nDIR = b\n", [".config.kzm", "line 3"]),
        ]
        commands = [
            ["-h"],
            ["--version"],
            ["settings", "download"],
            ["settings", "upload"],
            ["upload", "-h"],
            ["download", "-n", "2", "some-id"],
        ]
        for text, fragments in cases:
            self.write(".config.kzm", text)
            for args in commands:
                with self.subTest(config=text, args=args):
                    result = run_client(args, home=self.home, timeout=60)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertEqual(result.stdout, "")
                    for fragment in fragments:
                        self.assertIn(fragment, result.stderr)


if __name__ == "__main__":
    unittest.main()
