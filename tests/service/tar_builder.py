"""Tar archives for the test tree: the local service's group and annotation archives, the
archives tests hand to a fault knob, and the healthy parts of the hostile archives.

    member(name, data=b"", kind="file", target=None, size=None, mtime=None) -> a member
    tar_bytes([member(...), ...], gz=False) -> bytes, exactly the members and the end blocks
    member_blocks(members) -> headers and padded data without the end blocks (to go on with)
    header(member) -> the member's tarfile.TarInfo
    add_member(tar, member, source=None): into an open tarfile.TarFile; `source` streams a file's
        data (then `size` says how much)

Member kinds: "file", "dir", "symlink", "hardlink" (target = linked path), "chardev" (always
1,3: the null device, so that a client that writes through it harms nothing), "fifo".
A member without an mtime is stamped when its header is made.
"""

import gzip
import io
import tarfile
import time

KINDS = ("file", "dir", "symlink", "hardlink", "chardev", "fifo")
END = bytes(2 * tarfile.BLOCKSIZE)


def member(name, data=b"", kind="file", target=None, size=None, mtime=None):
    data = data.encode() if isinstance(data, str) else data
    return {"name": name, "data": data, "kind": kind, "target": target,
            "size": len(data) if size is None else size, "mtime": mtime}


def header(m):
    info = tarfile.TarInfo(m["name"])
    info.mtime = int(time.time()) if m.get("mtime") is None else m["mtime"]
    info.mode = 0o644
    kind = m["kind"]
    if kind == "file":
        info.size = m["size"]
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


def add_member(tar, m, source=None):
    info = header(m)
    if m["kind"] != "file":
        tar.addfile(info)
    else:
        tar.addfile(info, source if source is not None else io.BytesIO(m["data"]))


def member_blocks(members):
    """Headers and padded data of the members, without the end-of-archive blocks."""
    out = []
    for m in members:
        out.append(header(m).tobuf(format=tarfile.GNU_FORMAT))
        if m["kind"] == "file":
            out.append(m["data"] + bytes((-len(m["data"])) % tarfile.BLOCKSIZE))
    return b"".join(out)


def tar_bytes(members, gz=False):
    data = member_blocks(members) + END
    return gzip.compress(data, mtime=0) if gz else data
