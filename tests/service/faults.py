"""Fault knobs: rules that pick requests (method, path, query, Range, which attempts) and say
what to do to their answers. README.md lists every knob."""

import base64
import json
import re
import threading


class Fault:
    """One rule: which requests it matches, and what it does to them."""

    KEYS = {"method", "path", "query", "times", "skip", "nth", "status", "body", "body_base64",
            "headers", "drop_headers", "truncate_after", "reset_after", "rate", "ignore_range",
            "tar_extra", "delay", "stall", "stall_after", "close", "shift_range", "extra_bytes",
            "corrupt_at", "range", "cap_range", "reused", "hold_after", "hold"}

    def __init__(self, rule, rule_id):
        unknown = set(rule) - self.KEYS
        if unknown:
            raise ValueError(f"unknown fault keys: {sorted(unknown)}")
        self.id = rule_id
        self.rule = rule
        self.method = (rule.get("method") or "*").upper()
        self.path = re.compile(rule.get("path") or "")
        self.query = re.compile(rule["query"]) if rule.get("query") is not None else None
        # A regex on the Range header ("" matches requests without one), e.g. "^bytes=0-" for
        # the requests that start at the first byte.
        self.range = re.compile(rule["range"]) if rule.get("range") is not None else None
        # true: only requests that came on a connection that had served one before; false:
        # only the first request of each connection.
        self.reused = rule.get("reused")
        skip = rule.get("skip", 0)
        times = rule.get("times")
        if rule.get("nth") is not None:
            skip, times = int(rule["nth"]) - 1, 1
        self.skip = int(skip)
        self.times = None if times is None else int(times)
        self.seen = 0
        self.status = rule.get("status")
        if rule.get("body_base64") is not None:
            self.body = base64.b64decode(rule["body_base64"])
        elif rule.get("body") is not None:
            body = rule["body"]
            self.body = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        else:
            self.body = None
        self.headers = rule.get("headers") or {}
        self.drop_headers = {h.lower() for h in rule.get("drop_headers") or ()}
        self.truncate_after = rule.get("truncate_after")
        self.reset_after = rule.get("reset_after")
        self.rate = rule.get("rate")
        self.ignore_range = bool(rule.get("ignore_range"))
        self.tar_extra = rule.get("tar_extra") or []
        self.delay = rule.get("delay")
        # Hostile answers: silence until the client hangs up (before the status line, or after
        # `stall_after` body bytes), a closed connection after a lying Content-Length, another
        # range than the one asked, bytes past the announced range, one byte flipped.
        self.stall = rule.get("stall")
        self.stall_after = rule.get("stall_after")
        self.close = bool(rule.get("close"))
        self.shift_range = int(rule.get("shift_range") or 0)
        self.extra_bytes = int(rule.get("extra_bytes") or 0)
        self.corrupt_at = rule.get("corrupt_at")
        # A server that caps the size of its answers: at most this many bytes of a range, from
        # its first one, honestly labelled.
        self.cap_range = int(rule.get("cap_range") or 0)
        # A request body read no further after `hold_after` bytes until the test releases it
        # (POST /__control/release), or `hold` seconds (default 30) have passed.
        self.hold_after = rule.get("hold_after")
        self.hold = float(rule.get("hold") or 30)

    def matches(self, method, path, query, range_header=None, reused=None):
        if self.method not in ("*", method):
            return False
        if self.reused is not None and reused is not None and bool(self.reused) != reused:
            return False
        if not self.path.search(path):
            return False
        if self.query is not None and not self.query.search(query):
            return False
        if self.range is not None and not self.range.search(range_header or ""):
            return False
        return True

    @property
    def replaces_response(self):
        return self.status is not None and (self.body is not None or int(self.status) >= 400)


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1

    def add(self, rule):
        with self.lock:
            fault = Fault(rule, self.next_id)
            self.next_id += 1
            self.rules.append(fault)
            return fault.id

    def clear(self):
        with self.lock:
            self.rules = []

    def pick(self, method, path, query, range_header=None, reused=None):
        """The first rule that matches and is within its attempt window (counts every match)."""
        chosen = None
        with self.lock:
            for fault in self.rules:
                if not fault.matches(method, path, query, range_header, reused):
                    continue
                n = fault.seen
                fault.seen += 1
                if chosen is None and n >= fault.skip and (fault.times is None or n < fault.skip + fault.times):
                    chosen = fault
        return chosen
