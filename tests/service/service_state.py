"""What every endpoint shares: the data folder, the settings changed at run time, the fault
knobs, the request log, and the count of requests in flight that tests wait on."""

import json
import threading

from faults import Fault, Faults


class ServiceState:
    def __init__(self, store):
        self.store = store
        self.faults = Faults()
        self.config = {"token": None, "tar_gzip": False, "superseded_notice": True}
        self.log_lock = threading.Lock()
        self.busy = threading.Condition()
        self.in_flight = 0
        self.seq = 0
        self.connections = 0
        self.arrivals = []  # (method, path, query) of every request so far, for wait_arrival
        self.s3_forward = None  # a Forwarder when multipart requests go on to an S3 engine
        self.held = 0  # request bodies held so far (fault key hold_after)
        self.releases = 0  # each release lets the bodies held before it go on

    def token_ok(self, headers):
        expected = self.config.get("token")
        return expected is None or headers.get("X-Auth-Token") == expected

    def log_request_record(self, record):
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.log_lock:
            with open(self.store.log_path, "a", encoding="utf-8") as f:
                f.write(line)

    def next_connection(self):
        with self.busy:
            self.connections += 1
            return self.connections

    def next_seq(self):
        with self.busy:
            self.seq += 1
            return self.seq

    def enter(self, method, path, query):
        with self.busy:
            self.in_flight += 1
            self.arrivals.append((method, path, query))
            self.busy.notify_all()

    def leave(self):
        with self.busy:
            self.in_flight -= 1
            self.busy.notify_all()

    def wait_arrival(self, method, path, query, count, timeout):
        """True once `count` requests matching the regexes have arrived (answered or not)."""
        probe = Fault({"method": method, "path": path, "query": query}, 0)

        def enough():
            return sum(1 for a in self.arrivals if probe.matches(*a)) >= count

        with self.busy:
            return self.busy.wait_for(enough, timeout)

    def hold_body(self, timeout):
        """Stops reading a request body until release() or `timeout` seconds."""
        with self.busy:
            self.held += 1
            seen = self.releases
            self.busy.notify_all()
            self.busy.wait_for(lambda: self.releases > seen, timeout)

    def wait_held(self, count, timeout):
        with self.busy:
            return self.busy.wait_for(lambda: self.held >= count, timeout)

    def release(self):
        with self.busy:
            self.releases += 1
            self.busy.notify_all()

    def wait_idle(self, timeout):
        with self.busy:
            return self.busy.wait_for(lambda: self.in_flight == 0, timeout)
