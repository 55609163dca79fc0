"""Tar archives a hostile service might send instead of a group archive.

    tar_bytes([member(...), ...], gz=False) -> bytes
    member(name, data=b"", kind="file", target=None)
    bomb(name, size) -> a gzip tar whose one member unpacks to `size` zero bytes
    gzip_garbage() -> a gzip header followed by bytes that inflate to nothing sensible

Member kinds are those of tests/service/tar_builder.py, which builds the healthy parts.
"""

import os
import sys
import tarfile
import time
import zlib

SERVICE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "service")
if SERVICE_DIR not in sys.path:
    sys.path.insert(0, SERVICE_DIR)

import tar_builder  # noqa: E402
from tar_builder import END, member_blocks, tar_bytes  # noqa: E402,F401

MTIME = int(time.time())


def member(name, data=b"", kind="file", target=None):
    return tar_builder.member(name, data, kind, target, mtime=MTIME)


def bomb(name, size, extra=()):
    """A gzip tar of a few hundred KiB whose member `name` unpacks to `size` zero bytes,
    after the small members in `extra`; compressed as a stream, never held whole."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)  # gzip framing
    out = [z.compress(member_blocks(extra))]
    info = tar_builder.header(tar_builder.member(name, size=size, mtime=MTIME))
    out.append(z.compress(info.tobuf(format=tarfile.GNU_FORMAT)))
    zeros = bytes(1 << 20)
    left = size
    while left > 0:
        n = min(left, len(zeros))
        out.append(z.compress(zeros[:n]))
        left -= n
    out.append(z.compress(bytes((-size) % tarfile.BLOCKSIZE) + END))
    out.append(z.flush())
    return b"".join(out)


def gzip_garbage():
    # A valid gzip header, then deflate data that is not deflate data.
    return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + bytes(range(7, 250)) * 8


def cut(data, keep):
    """The first `keep` bytes of an archive: a member's bytes end before its announced size."""
    return data[:keep]
