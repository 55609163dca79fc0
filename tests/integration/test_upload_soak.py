"""Kill-and-resume soak of a multipart upload: a throttled upload killed with SIGKILL at
random moments, again and again, then stopped with Ctrl-C, then let run to its end. Every
kill must leave a resume file that the next run continues; no run may report success with a
wrong object; at the end the object is right and no unfinished upload is left behind."""

import random
import re
import signal
import time
import unittest

from upload_case import IDS, PART, UploadCase

A = IDS[0]
PARTS = 12
KILLS = 10
PART_DELAY = 1.0      # seconds the service waits before taking each part
RESUME = "resume_" + A


def catches_sigint(pid):
    """Whether the process has a handler for SIGINT (Linux: the SigCgt mask of /proc)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)))
    except FileNotFoundError:
        pass
    return False


class UploadSoak(UploadCase):
    def setUp(self):
        super().setUp()
        self.svc.set_submission(A, project_id="PROG-PROJ", file_name="a.bin")
        self.data = self.local_file("a.bin", PARTS * PART - 12345)
        self.svc.add_fault("PUT", r"/files/%s$" % A, query=r"partNumber=", delay=PART_DELAY)
        seed = random.randrange(1 << 30)
        self.rng = random.Random(seed)
        self.seed_note = f"(random seed {seed})"

    def started_run(self):
        """A run that continues the recorded upload without asking, once it has recorded it."""
        proc = self.start("-c", "0", "-n", "1", "--resume", A)
        deadline = time.monotonic() + 30
        while self.resume_text(RESUME) is None and proc.poll() is None:
            self.assertLess(time.monotonic(), deadline, "no resume file within 30 s " + self.seed_note)
            time.sleep(0.02)
        return proc

    def check_ended_run(self, result):
        # A run that ends on its own before the signal must have stored the right object.
        if result.returncode == 0:
            self.assertEqual(self.svc.uploaded(A), self.data, "exit 0 with a wrong object " + self.seed_note)

    def recorded(self):
        """(upload id, stored part numbers) of the resume file."""
        text = self.resume_text(RESUME)
        upload_id = re.search(r'upload_id: "([^"]+)"', text).group(1)
        parts = re.search(r"completed_parts:((?:\n  - \d+)*)", text).group(1)
        return upload_id, {int(n) for n in re.findall(r"\d+", parts)}

    def test_kills_then_ctrl_c_then_the_end(self):
        kills = 0
        kept = (None, set())
        while kills < KILLS:
            proc = self.started_run()
            time.sleep(self.rng.uniform(0.05, 1.2))
            ended = proc.poll() is not None
            if not ended:
                proc.kill_group()
            result = proc.finish(timeout=30)
            if ended:
                self.check_ended_run(result)
                break
            kills += 1
            self.assertIsNotNone(self.resume_text(RESUME), f"no resume file after kill {kills} {self.seed_note}")
            now = self.recorded()
            if now[0] == kept[0]:
                self.assertLessEqual(kept[1], now[1], f"stored parts were lost at kill {kills} {self.seed_note}")
            kept = now
        self.assertEqual(kills, KILLS, "the upload ended before every kill " + self.seed_note)

        proc = self.started_run()
        # The resume file may be the last run's: wait until this one catches Ctrl-C, as a run
        # does from its first step, so the signal does not land in its start-up.
        deadline = time.monotonic() + 30
        while not catches_sigint(proc.pid) and proc.poll() is None:
            self.assertLess(time.monotonic(), deadline, "no Ctrl-C handler within 30 s")
            time.sleep(0.01)
        time.sleep(self.rng.uniform(0.05, 1.2))
        proc.send_signal(signal.SIGINT)
        result = proc.finish(timeout=30)
        if result.returncode != 0:
            self.assertEqual(result.returncode, 130, result.stdout + result.stderr)
            self.assertIsNotNone(self.resume_text(RESUME), "no resume file after Ctrl-C " + self.seed_note)
            self.assertIn("To resume from " + RESUME, result.stdout)

        self.svc.clear_faults()
        result = self.upload("-c", "0", "-n", "2", A, answers="y\n")   # asked at a terminal
        self.assertEqual(result.returncode, 0, result.stdout + self.seed_note)
        self.assertEqual(self.svc.uploaded(A), self.data, self.seed_note)
        self.assertIsNone(self.resume_text(RESUME))
        self.assertLessEqual(len(self.svc.uploads()), 1, self.seed_note)
        # Each run continued the one upload; a second one is started only when the service no
        # longer knew it (a kill between its completion and the removal of the resume file).
        self.assertLessEqual(len(self.sent("submission:initiate")), 2, self.seed_note)


if __name__ == "__main__":
    unittest.main()
