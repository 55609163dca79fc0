"""Tar archives a hostile service might send instead of a group archive.

    tar_bytes([member(...), ...], gz=False) -> bytes
    member(name, data=b"", kind="file", target=None)
    bomb(name, size) -> a gzip tar whose one member unpacks to `size` zero bytes
    gzip_garbage() -> a gzip header followed by bytes that inflate to nothing sensible

Member kinds: "file", "dir", "symlink", "hardlink" (target = linked path), "chardev" (always
1,3: the null device, so that a client that writes through it harms nothing), "fifo".
"""

import gzip
import tarfile
import time
import zlib

MTIME = int(time.time())


def member(name, data=b"", kind="file", target=None):
    return {"name": name, "data": data.encode() if isinstance(data, str) else data,
            "kind": kind, "target": target}


def _info(m):
    info = tarfile.TarInfo(m["name"])
    info.mtime = MTIME
    info.mode = 0o644
    kind = m["kind"]
    if kind == "file":
        info.size = len(m["data"])
    elif kind == "dir":
        info.type, info.mode = tarfile.DIRTYPE, 0o755
    elif kind == "symlink":
        info.type, info.linkname = tarfile.SYMTYPE, m["target"]
    elif kind == "hardlink":
        info.type, info.linkname = tarfile.LNKTYPE, m["target"]
    elif kind == "chardev":
        info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
    elif kind == "fifo":
        info.type = tarfile.FIFOTYPE
    else:
        raise ValueError(f"unknown member kind {kind}")
    return info


def _raw(members):
    """Headers and padded data of the members, without the end-of-archive blocks."""
    out = []
    for m in members:
        out.append(_info(m).tobuf(format=tarfile.GNU_FORMAT))
        if m["kind"] == "file":
            out.append(m["data"] + bytes((-len(m["data"])) % tarfile.BLOCKSIZE))
    return b"".join(out)


END = bytes(2 * tarfile.BLOCKSIZE)


def tar_bytes(members, gz=False):
    data = _raw(members) + END
    return gzip.compress(data, mtime=0) if gz else data


def bomb(name, size, extra=()):
    """A gzip tar of a few hundred KiB whose member `name` unpacks to `size` zero bytes,
    after the small members in `extra`; compressed as a stream, never held whole."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)  # gzip framing
    out = [z.compress(_raw(extra))]
    info = tarfile.TarInfo(name)
    info.size, info.mtime, info.mode = size, MTIME, 0o644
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
