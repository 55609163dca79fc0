"""Kill-and-resume soak of one throttled big download with four workers.

The download is stopped again and again at random moments: SIGKILL to the whole process group
and to the coordinator alone, in turn, then Ctrl-C and SIGTERM; then it is run to its end.
Throughout, the final name holds nothing but the right bytes, no worker outlives its run, and
the bytes the state keeps never shrink. At the end the file is right, and what the service sent
stays within the work of the file plus, for each stop, the last seconds before it and the
chunks in flight.
"""

import hashlib
import os
import random
import signal
import sys
import tempfile
import time
import unittest

from harness import Service, start_client
from test_engine import read_saved, wait_until

MiB = 1024 * 1024
SIZE = 200 * MiB + 12345
RATE = 2 * MiB            # bytes per second and connection
WORKERS = 4
CHUNK = MiB               # the client's default chunk size
SAVE_SECONDS = 2.0        # how far the saved state may lag behind what was written
SEED = 20240611
KILLS = 12


def md5_of(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


class ResumeSoak(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.svc = Service(self.tmp)
        self.svc.start()
        self.addCleanup(self._tmp.cleanup)
        self.addCleanup(self.svc.stop)
        record = self.svc.add_file("soak", generate=SIZE, seed=SEED, name="soak.bin")
        self.md5 = record["md5"]
        self.svc.add_fault("GET", r"/data/soak$", rate=RATE)
        self.dl = os.path.join(self.tmp, "dl")
        self.final = os.path.join(self.dl, "soak", "soak.bin")
        self.state = os.path.join(self.dl, "soak", "logs", "soak.bin.florn")

    def start(self):
        return start_client(["download", "--server", self.svc.url, "-d", self.dl, "-n", str(WORKERS),
                             "--retry-amount", "0", "soak"], cwd=self.tmp)

    def kept(self):
        return sum(e - b for b, e, _ in read_saved(self.state))

    def data_requests(self):
        return len(self.svc.requests(route="data", file_id="soak"))

    def check_final_name(self):
        if os.path.exists(self.final):
            self.assertEqual(md5_of(self.final), self.md5, "the final name holds wrong bytes")

    def end_run(self, proc, how):
        """Stops the run as `how` says once it is fetching, after a random moment; returns the
        exit status and output once the run and all its workers are gone."""
        requests_before = self.data_requests()
        # Sync point: this run's information request and its first range request have arrived.
        if not self.svc.wait_for_request("GET", r"/data/soak$", count=requests_before + 2, timeout=60):
            proc.kill_group()
            self.fail("the run never asked for a range")
        time.sleep(self.rng.uniform(0.2, 2.5))  # the random moment of the stop, not a sync
        if how == "group":
            os.killpg(proc.pid, signal.SIGKILL)
        elif how == "coordinator":
            os.kill(proc.pid, signal.SIGKILL)
        else:
            os.killpg(proc.pid, how) if how == signal.SIGINT else os.kill(proc.pid, how)
        result = proc.finish(timeout=120)
        # Workers of a killed coordinator go with it.
        wait_until(lambda: not group_alive(proc.pid), timeout=30, what="the run's workers to end")
        return result

    def test_kills_at_random_moments_lose_only_the_last_seconds(self):
        self.rng = random.Random(SEED)
        stops = [("group" if i % 2 == 0 else "coordinator") for i in range(KILLS)]
        stops += [signal.SIGINT, signal.SIGTERM]
        kept = 0
        runs = 0
        for how in stops:
            if os.path.exists(self.final):
                break  # a stop came too late to catch the download
            proc = self.start()
            result = self.end_run(proc, how)
            runs += 1
            out = result.stdout + result.stderr
            self.check_final_name()
            if result.returncode == 0:
                self.assertEqual(md5_of(self.final), self.md5, out)
            elif how == signal.SIGINT:
                self.assertEqual(result.returncode, 130, out)
            elif how == signal.SIGTERM:
                self.assertEqual(result.returncode, 143, out)
            else:
                self.assertEqual(result.returncode, -signal.SIGKILL, out)
            if how in (signal.SIGINT, signal.SIGTERM) and result.returncode != 0:
                self.assertIn("Run the same command again to resume: ", out)
                self.assertNotIn("100% [", result.stdout)
            now_kept = self.kept()
            self.assertGreaterEqual(now_kept, kept, f"kept bytes shrank after stop {runs} ({how})")
            kept = now_kept
        self.assertGreaterEqual(runs, KILLS + 2, "the download ended before every stop was made")

        result = self.start().finish(timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(md5_of(self.final), self.md5)

        sent = sum(r["sent"] for r in self.svc.requests(route="data", file_id="soak", status=206))
        # Each stop may cost what arrived since the last save, the chunk each worker was in the
        # middle of, and a little that sat in socket buffers.
        per_stop = SAVE_SECONDS * RATE * WORKERS * 1.25 + WORKERS * CHUNK + 2 * MiB
        self.assertLessEqual(sent, SIZE + runs * per_stop,
                             f"{sent - SIZE} bytes fetched again over {runs} stops")
        print(f"{runs} stops; {sent - SIZE} bytes fetched again ({(sent - SIZE) / runs / MiB:.1f} MiB a stop, "
              f"bound {per_stop / MiB:.1f} MiB)", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
