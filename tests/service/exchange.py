"""The request and answer plumbing every endpoint uses: request bodies in any framing, and
answers with the matched fault knob applied to their status, headers and body."""

import json
import os
import re
import select
import socket
import ssl
import struct
import time

IO_BLOCK = 1 << 20
SMALL_BODY = 1 << 16  # request bodies up to this size are kept for the log (JSON) and parsing


class ClientGone(Exception):
    pass


class Exchange:
    """Mixed into the request handler. Besides the handler's own attributes it expects `state`
    (the ServiceState), `fault` (the rule picked for this request, or None), `rec` (this
    request's log record), `query`, `qs`, `url_path` and the body counters set by dispatch."""

    def token_ok(self):
        return self.state.token_ok(self.headers)

    # ---- request bodies
    def body_length(self):
        length = self.headers.get("Content-Length")
        return int(length) if length is not None and length.strip() != "" else None

    def read_body_blocks(self):
        """Yields the request body (Content-Length, chunked or aws-chunked) in blocks."""
        if self.body_read:
            return
        self.body_read = True
        rfile = self.rfile
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        aws_chunked = "aws-chunked" in (self.headers.get("Content-Encoding") or "").lower()
        if chunked:
            source = self._dechunk(rfile)
        else:
            length = self.body_length() or 0
            source = self._fixed(rfile, length)
        if aws_chunked:
            source = self._dechunk(_BlockReader(source))
        fault = getattr(self, "fault", None)
        hold_after = fault.hold_after if fault is not None else None
        for block in source:
            self.body_len += len(block)
            yield block
            if hold_after is not None and self.body_len >= int(hold_after):
                hold_after = None
                self.rec["held"] = self.body_len
                self.state.hold_body(fault.hold)

    @staticmethod
    def _fixed(rfile, length, what="request body"):
        left = length
        while left > 0:
            block = rfile.read(min(left, IO_BLOCK))
            if not block:
                raise ClientGone(what + " ended early")
            left -= len(block)
            yield block

    @staticmethod
    def _dechunk(reader):
        while True:
            line = reader.readline(1024)
            if not line:
                raise ClientGone("chunked body ended early")
            size = int(line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while True:  # trailers until an empty line
                    line = reader.readline(8192)
                    if line in (b"\r\n", b"\n", b""):
                        return
            yield from Exchange._fixed(reader, size, "chunked body")
            reader.readline(8)

    def read_small_body(self):
        data = b"".join(self.read_body_blocks())
        if len(data) <= SMALL_BODY:
            self.small_body = data
        return data

    def drain_body(self):
        for _ in self.read_body_blocks():
            pass

    def body_json(self):
        data = self.read_small_body()
        try:
            return json.loads(data or b"{}")
        except ValueError:
            return None

    # ---- responses
    def respond(self, status, body=b"", headers=(), file_range=None, content_length=None):
        """Sends one answer with the fault's header and body changes applied.
        `file_range` = (path, offset, count) streams a file slice instead of `body`."""
        self.drain_body()  # keep the connection usable whatever was sent
        fault = self.fault
        if fault is not None and fault.status is not None and not fault.replaces_response:
            status = int(fault.status)
        if fault is not None and fault.close:
            self.close_connection = True
        if fault is not None and (fault.corrupt_at is not None or fault.extra_bytes):
            if file_range:  # small test files: the slice is edited in memory
                path, offset, length = file_range
                with open(path, "rb") as f:
                    f.seek(offset)
                    body = f.read(length)
                file_range = None
            body = bytearray(body)
            if fault.corrupt_at is not None and int(fault.corrupt_at) < len(body):
                body[int(fault.corrupt_at)] ^= 0xFF
            body = bytes(body) + b"Z" * fault.extra_bytes
        count = file_range[2] if file_range else len(body)
        hdrs = [(k, v) for k, v in headers]
        hdrs.append(("Content-Length", str(count if content_length is None else content_length)))
        if fault is not None:
            names = {k.lower() for k in fault.headers}
            hdrs = [(k, v) for k, v in hdrs if k.lower() not in names and k.lower() not in fault.drop_headers]
            hdrs += [(k, str(v)) for k, v in fault.headers.items() if k.lower() not in fault.drop_headers]
        if not any(k.lower() == "content-length" for k, _ in hdrs):
            self.close_connection = True  # the body then ends with the connection
        self.send_response(status)
        for k, v in hdrs:
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.rec["status"] = status
        if self.command == "HEAD" or status in (204, 304) or (100 <= status < 200):
            return
        limit, mode = count, None
        if fault is not None and fault.truncate_after is not None and fault.truncate_after < limit:
            limit, mode = int(fault.truncate_after), "truncate"
        if fault is not None and fault.reset_after is not None and fault.reset_after < limit:
            limit, mode = int(fault.reset_after), "reset"
        if fault is not None and fault.stall is not None and fault.stall_after is not None \
                and int(fault.stall_after) < limit:
            limit, mode = int(fault.stall_after), "stall"
        rate = fault.rate if fault is not None else None
        if file_range:
            path, offset, _ = file_range
            with open(path, "rb") as f:
                self.send_file(f, offset, limit, rate)
        else:
            self.send_bytes(body[:limit], rate)
        if mode == "truncate":
            self.rec["cut"] = "truncate"
            self.close_connection = True
        elif mode == "reset":
            self.rec["cut"] = "reset"
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        elif mode == "stall":
            self.rec["cut"] = "stall"
            self.close_connection = True
            self.hold_silent(fault.stall)

    def hold_silent(self, seconds):
        """Sends nothing more until the client hangs up or `seconds` have passed, so that a
        stalled request ends with its client instead of holding a thread for ever."""
        try:
            self.wfile.flush()
        except OSError:
            return
        end = time.monotonic() + float(seconds)
        # A duplicate of the raw descriptor: what arrives is read and dropped (the connection is
        # closed afterwards anyway), so a TLS close alert cannot hide the end of the stream.
        with socket.socket(fileno=os.dup(self.connection.fileno())) as raw:
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return
                readable, _, _ = select.select([raw], [], [], min(left, 0.25))
                if not readable:
                    continue
                try:
                    if not raw.recv(65536):
                        return  # the client hung up
                except BlockingIOError:
                    continue
                except OSError:
                    return

    def send_bytes(self, data, rate):
        if rate:
            for i in range(0, len(data), max(1, int(rate) // 10)):
                piece = data[i:i + max(1, int(rate) // 10)]
                self.wfile.write(piece)
                self.rec["sent"] += len(piece)
                time.sleep(len(piece) / float(rate))
        else:
            self.wfile.write(data)
            self.rec["sent"] += len(data)

    def send_file(self, f, offset, count, rate):
        if rate:
            step = max(1, int(rate) // 10)
            f.seek(offset)
            left = count
            while left > 0:
                piece = f.read(min(step, left))
                if not piece:
                    break
                self.wfile.write(piece)
                self.rec["sent"] += len(piece)
                left -= len(piece)
                time.sleep(len(piece) / float(rate))
            return
        if count == 0:
            return
        sent = 0
        try:
            if isinstance(self.connection, ssl.SSLSocket):
                # No kernel sendfile through TLS, and the library fallback writes 8 KiB at a time.
                buf = bytearray(IO_BLOCK)
                f.seek(offset)
                while sent < count:
                    n = f.readinto(memoryview(buf)[:min(IO_BLOCK, count - sent)])
                    if not n:
                        break
                    self.connection.sendall(memoryview(buf)[:n])
                    sent += n
            else:
                while sent < count:
                    n = self.connection.sendfile(f, offset + sent, count - sent)
                    if n == 0:
                        break
                    sent += n
        finally:
            self.rec["sent"] += sent

    def respond_json(self, status, value):
        return self.respond(status, json.dumps(value).encode(), [("Content-Type", "application/json")])

    def respond_xml(self, status, body, extra=()):
        return self.respond(status, body, [("Content-Type", "application/xml")] + list(extra))


class _BlockReader:
    """readline/read over an iterator of byte blocks (for aws-chunked inside another framing)."""

    def __init__(self, blocks):
        self.blocks = iter(blocks)
        self.buf = b""

    def _fill(self):
        block = next(self.blocks, b"")
        self.buf += block
        return bool(block)

    def readline(self, limit):
        while b"\n" not in self.buf and len(self.buf) < limit and self._fill():
            pass
        i = self.buf.find(b"\n")
        end = min(limit, len(self.buf) if i < 0 else i + 1)
        out, self.buf = self.buf[:end], self.buf[end:]
        return out

    def read(self, n):
        while len(self.buf) < n and self._fill():
            pass
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def parse_range(value, size):
    """[start, end) of a single "bytes=a-b" / "bytes=a-" / "bytes=-n" range, or None."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0:
            return None
        return max(0, size - n), size
    start = int(m.group(1))
    end = size if m.group(2) == "" else min(size, int(m.group(2)) + 1)
    if start >= size or end <= start:
        return None
    return start, end
