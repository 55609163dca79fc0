"""--limit-rate caps a whole run, all connections together, on download and upload.

The achieved rate is the file's bytes over the run's elapsed time: it may not pass the cap by
more than 10%, and must not be absurdly below it (half the cap), on a loaded machine too.
"""

import os
import shutil
import time
import unittest

from harness import md5_hex
from test_download import DownloadCase, blob
from upload_case import IDS, PART, UploadCase

CAP = 4 * 1024 * 1024


class RateCheck:
    def assertRateHeld(self, size, seconds, result):
        rate = size / seconds
        detail = f"{rate / 1048576:.2f} MiB/s in {seconds:.2f} s\n{result.stdout}{result.stderr}"
        self.assertLessEqual(rate, CAP * 1.10, detail)
        self.assertGreaterEqual(rate, CAP * 0.50, detail)


class CappedDownload(RateCheck, DownloadCase):
    def test_segment_workers_together_stay_under_the_cap(self):
        data = blob(12 * 1024 * 1024, "big")
        self.svc.add_file("big", data=data, name="big.dat")
        start = time.monotonic()
        result = self.download("-n", "4", "--limit-rate", "4M", "big")
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.dl, "big", "big.dat"), "rb") as f:
            self.assertEqual(md5_hex(f.read()), md5_hex(data))
        self.assertRateHeld(len(data), elapsed, result)

    def test_bad_rates_are_usage_errors_naming_the_option(self):
        for bad in ("1x", "-1", ""):
            with self.subTest(rate=bad):
                result = self.download("--limit-rate", bad, "big")
                self.assertEqual(result.returncode, 2)
                self.assertIn("--limit-rate", result.stderr)
        self.assertEqual(self.svc.requests(), [])

    def test_a_bad_rate_in_the_configuration_file_is_refused_too(self):
        config = os.path.join(self.tmp, "nuv.ini")
        with open(config, "w") as f:
            f.write("[download]\nlimit_rate = fast\n")
        result = self.download("--config", config, "big")
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("--limit-rate", result.stderr)
        self.assertIn("'fast'", result.stderr)


def cap_lines(result):
    return [ln for ln in result.stdout.splitlines() if "Rate cap: " in ln]


class CapSharedByTheConnectionsOpen(DownloadCase):
    """Each connection's cap, as the debug line tells it: the whole cap for a connection alone,
    a share for each of several open at once."""

    def test_download(self):
        self.svc.add_file("small", data=blob(200000, "small"), name="small.dat")
        self.svc.add_file("big", data=blob(11 * 1024 * 1024, "big"), name="big.dat")
        # A high cap where the files are big, so that the test stays quick.
        cases = [("below the one-connection size", "2M", ["small"],
                  "2097152 bytes per second for the one connection"),
                 ("four workers", "64M", ["big"], "16777216 bytes per second for each of 4 connections"),
                 ("two files side by side", "2M", ["small", "small2"],
                  "1048576 bytes per second for each of 2 connections")]
        self.svc.add_file("small2", data=blob(300000, "small2"), name="small2.dat")
        for name, cap, ids, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.dl)
                result = self.download("--debug", "-n", "4", "--limit-rate", cap,
                                       "--no-related-files", "--no-annotations",
                                       "--http-chunk-size", "1000", *ids)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(sorted(set(ln.split("Rate cap: ", 1)[1] for ln in cap_lines(result))),
                                 [want], result.stdout)


class CappedUpload(RateCheck, UploadCase):
    def test_simple_upload_has_the_whole_cap_and_parts_share_it(self):
        file_id = IDS[2]
        self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name="c.bin")
        for size, cap, want in ((1000, "2M", "2097152 bytes per second for the one connection"),
                                (2 * PART, "64M", "33554432 bytes per second for each of 2 connections")):
            with self.subTest(size=size):
                self.local_file("c.bin", size)
                result = self.upload("--debug", "-c", "0", "-n", "4", "--limit-rate", cap, file_id)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual([ln.split("Rate cap: ", 1)[1] for ln in cap_lines(result)], [want],
                                 result.stdout)

    def test_part_threads_together_stay_under_the_cap(self):
        file_id = IDS[0]
        self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name="a.bin")
        data = self.local_file("a.bin", 2 * PART)
        start = time.monotonic()
        result = self.upload("-c", "0", "-n", "2", "--limit-rate", "4M", file_id)
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(md5_hex(self.svc.uploaded(file_id)), md5_hex(data))
        self.assertRateHeld(len(data), elapsed, result)

    def test_configured_cap_applies(self):
        file_id = IDS[1]
        self.svc.set_submission(file_id, project_id="PROG-PROJ", file_name="b.bin")
        data = self.local_file("b.bin", 2 * PART)
        config = os.path.join(self.tmp, "nuv.ini")
        with open(config, "w") as f:
            f.write("[upload]\nlimit_rate = 4m\n")
        start = time.monotonic()
        result = self.upload("--config", config, "-c", "0", "-n", "2", file_id)
        elapsed = time.monotonic() - start
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRateHeld(len(data), elapsed, result)


if __name__ == "__main__":
    unittest.main()
