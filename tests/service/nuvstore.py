"""The local service's data folder: catalogue of files, annotations, submissions, stored objects.

Layout (everything below DATA):
  files/{id}.json         metadata record of one downloadable file
  files/{id}.data         its bytes (unless the record names a "source" path elsewhere)
  annotations/{id}.txt    text of one annotation
  submissions/{id}.json   what the GraphQL look-ups answer for one file id
  objects/o_{key}         uploaded objects ("submission/{id}" or "s3/{bucket}/{key}")
  uploads/{upload id}/    unfinished multipart uploads: meta.json and part-{n} (+ part-{n}.etag)
  requests.jsonl          the request log, one JSON object per line

The server reads the folder on every request, so a test may add files while it runs.
"""

import hashlib
import json
import os
import random
import re
import tempfile
import time
import urllib.parse

ID_RE = re.compile(r"^[A-Za-z0-9._-]+$")
DEFAULT_NODE_TYPE = "submitted_unaligned_reads"


def valid_id(text):
    return bool(text) and bool(ID_RE.match(text)) and text not in (".", "..")


def _check_id(text):
    if not valid_id(text):
        raise ValueError(f"not a usable id: {text!r}")


def write_atomic(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=os.path.dirname(path))
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_json(path, value):
    write_atomic(path, json.dumps(value, indent=1).encode())


def read_json(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read())
    except FileNotFoundError:
        return None


def pseudo_random_file(path, size, seed=0):
    """Writes `size` deterministic pseudo-random bytes; returns their MD5 (hex)."""
    rng = random.Random(seed)
    md5 = hashlib.md5()
    left = size
    with open(path, "wb") as f:
        while left > 0:
            block = rng.randbytes(min(left, 1 << 20))
            md5.update(block)
            f.write(block)
            left -= len(block)
    return md5.hexdigest()


def md5_of_file(path):
    md5 = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            md5.update(block)
    return md5.hexdigest()


class Store:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        for sub in ("files", "annotations", "submissions", "objects", "uploads", "tmp"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)

    # ---- paths
    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def log_path(self):
        return self.path("requests.jsonl")

    def tmp_file(self):
        """An open temporary file beside the stored objects (renamed or removed by the caller)."""
        fd, name = tempfile.mkstemp(prefix="in-", dir=self.path("tmp"))
        return os.fdopen(fd, "w+b"), name

    # ---- downloadable files
    def add_file(self, file_id, data=None, name=None, access="open", md5=None, size=None,
                 source=None, generate=None, seed=0, index_files=(), metadata_files=(),
                 related_files=(), annotations=(), latest_id=None, legacy=False, mtime=None):
        """Adds a file. Content: `data` (bytes), `source` (path of an existing file, not
        copied) or `generate` (that many pseudo-random bytes from `seed`). `md5` and `size`
        are what the service reports (metadata search, Content-MD5); default: the true ones.
        `annotations` is a list of annotation ids or a dict id -> text (texts are stored).
        `related_files` is a synonym for `index_files`. `legacy`: only the legacy API knows
        the file. Returns the record."""
        _check_id(file_id)
        data_path = self.path("files", file_id + ".data")
        if source is not None:
            source = os.path.abspath(source)
            true_size = os.path.getsize(source)
            true_md5 = md5_of_file(source)
        elif generate is not None:
            true_md5 = pseudo_random_file(data_path, int(generate), seed)
            true_size = int(generate)
        else:
            data = b"" if data is None else (data.encode() if isinstance(data, str) else data)
            write_atomic(data_path, data)
            true_md5 = hashlib.md5(data).hexdigest()
            true_size = len(data)
        if isinstance(annotations, dict):
            for ann_id, text in annotations.items():
                self.add_annotation(ann_id, text)
            annotations = list(annotations)
        record = {
            "id": file_id,
            "name": name if name is not None else file_id + ".dat",
            "access": access,
            "md5": true_md5 if md5 is None else md5,
            "true_md5": true_md5,
            "size": true_size if size is None else size,
            "true_size": true_size,
            "source": source,
            "index_files": list(index_files) + list(related_files),
            "metadata_files": list(metadata_files),
            "annotations": list(annotations),
            "latest_id": latest_id,
            "legacy": bool(legacy),
            "mtime": int(time.time()) if mtime is None else int(mtime),
        }
        write_json(self.path("files", file_id + ".json"), record)
        return record

    def file(self, file_id):
        if not valid_id(file_id):
            return None
        return read_json(self.path("files", file_id + ".json"))

    def file_data_path(self, record):
        return record["source"] or self.path("files", record["id"] + ".data")

    def add_annotation(self, ann_id, text):
        _check_id(ann_id)
        write_atomic(self.path("annotations", ann_id + ".txt"),
                     text.encode() if isinstance(text, str) else text)

    def annotation(self, ann_id):
        if not valid_id(ann_id):
            return None
        try:
            with open(self.path("annotations", ann_id + ".txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    # ---- submissions (upload side)
    def set_submission(self, file_id, project_id="PROG-PROJ", file_name=None,
                       node_type=DEFAULT_NODE_TYPE, state="registered", **fields):
        """What the GraphQL look-ups answer for `file_id`. Extra fields are answerable too."""
        _check_id(file_id)
        record = {"id": file_id, "type": node_type, "project_id": project_id,
                  "file_name": file_name if file_name is not None else file_id + ".dat",
                  "state": state}
        record.update(fields)
        write_json(self.path("submissions", file_id + ".json"), record)
        return record

    def submission(self, file_id):
        if not valid_id(file_id):
            return None
        return read_json(self.path("submissions", file_id + ".json"))

    # ---- stored objects
    def object_path(self, key):
        name = urllib.parse.quote(key, safe="")
        if len(name) > 200:
            name = hashlib.sha256(key.encode()).hexdigest()
        return self.path("objects", "o_" + name)

    def object(self, key):
        try:
            with open(self.object_path(key), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def object_keys(self):
        out = []
        for name in sorted(os.listdir(self.path("objects"))):
            if name.startswith("o_"):
                out.append(urllib.parse.unquote(name[2:]))
        return out

    # ---- multipart uploads
    def upload_dir(self, upload_id):
        if not valid_id(upload_id):
            return None
        d = self.path("uploads", upload_id)
        return d if os.path.isfile(os.path.join(d, "meta.json")) else None

    def create_upload(self, key, parts=None, upload_id=None):
        """Starts a multipart upload for object `key`; `parts` maps part number -> bytes.
        Returns the upload id."""
        upload_id = upload_id or "up-" + os.urandom(12).hex()
        _check_id(upload_id)
        d = self.path("uploads", upload_id)
        os.makedirs(d, exist_ok=True)
        write_json(os.path.join(d, "meta.json"), {"key": key, "initiated": time.time()})
        for number, data in (parts or {}).items():
            self.put_part_bytes(upload_id, int(number), data)
        return upload_id

    def upload_meta(self, upload_id):
        d = self.upload_dir(upload_id)
        return read_json(os.path.join(d, "meta.json")) if d else None

    def put_part_bytes(self, upload_id, number, data):
        d = self.path("uploads", upload_id)
        write_atomic(os.path.join(d, f"part-{number}"), data)
        etag = hashlib.md5(data).hexdigest()
        write_atomic(os.path.join(d, f"part-{number}.etag"), etag.encode())
        return etag

    def parts(self, upload_id):
        """{part number: {"etag": hex, "size": n, "mtime": t}} of an upload, or None."""
        d = self.upload_dir(upload_id)
        if d is None:
            return None
        out = {}
        for name in os.listdir(d):
            m = re.fullmatch(r"part-(\d+)", name)
            if not m:
                continue
            p = os.path.join(d, name)
            try:
                with open(p + ".etag", "rb") as f:
                    etag = f.read().decode()
                st = os.stat(p)
            except FileNotFoundError:
                continue
            out[int(m.group(1))] = {"etag": etag, "size": st.st_size, "mtime": st.st_mtime}
        return dict(sorted(out.items()))

    def uploads(self):
        """{upload id: {"key": key, "parts": {n: size}}} of every unfinished upload."""
        out = {}
        for upload_id in sorted(os.listdir(self.path("uploads"))):
            meta = self.upload_meta(upload_id)
            if meta is None:
                continue
            parts = self.parts(upload_id) or {}
            out[upload_id] = {"key": meta["key"],
                              "parts": {n: p["size"] for n, p in parts.items()}}
        return out

    # ---- request log
    def read_log(self):
        out = []
        try:
            with open(self.log_path, "r", encoding="utf-8") as f:
                for line in f:
                    if line.strip():
                        out.append(json.loads(line))
        except FileNotFoundError:
            pass
        # Lines are written as answers finish; arrival order is what tests reason about.
        return sorted(out, key=lambda rec: rec.get("seq", 0))
