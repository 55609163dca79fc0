"""POST data?tarfile (group archives of small files) and data?compress (annotations), on the
current and the legacy API."""

import io
import os
import tarfile
import time

from tar_builder import add_member, member

EXTRA_KINDS = ("file", "dir", "symlink", "hardlink")

def data_post(req, legacy=False):
    if "tarfile" in req.qs:
        return group_archive(req, legacy)
    if "compress" in req.qs:
        return annotations_archive(req, legacy)
    return req.respond_json(400, {"message": "expected ?tarfile or ?compress"})


def legacy_data_post(req):
    return data_post(req, legacy=True)


def requested_ids(req):
    body = req.body_json()
    ids = body.get("ids") if isinstance(body, dict) else None
    if not isinstance(ids, list) or not ids or not all(isinstance(i, str) for i in ids):
        return None
    return ids


def group_archive(req, legacy):
    store = req.state.store
    ids = requested_ids(req)
    if ids is None:
        return req.respond_json(400, {"message": "expected {\"ids\": [...]}"})
    records = []
    for file_id in ids:
        record = store.file(file_id)
        if record is None or (record["legacy"] and not legacy):
            return req.respond_json(404, {"message": f"File {file_id} not found"})
        records.append(record)
    if any(r["access"] == "controlled" for r in records) and not req.token_ok():
        return req.respond_json(403, {"message": "You do not have access to the requested files"})
    gz = bool(req.state.config.get("tar_gzip"))
    f, tmp = store.tmp_file()
    try:
        with f:
            with tarfile.open(fileobj=f, mode="w:gz" if gz else "w", format=tarfile.GNU_FORMAT) as tar:
                write_group(tar, store, records, req.state.config, req.fault)
        name = time.strftime("nuv_download_%Y%m%d_%H%M%S.tar") + (".gz" if gz else "")
        headers = [("Content-Type", "application/x-tar"),
                   ("Content-Disposition", f"attachment; filename={name}")]
        return req.respond(200, headers=headers, file_range=(tmp, 0, os.path.getsize(tmp)))
    finally:
        os.unlink(tmp)


def write_group(tar, store, records, config, fault):
    """The files as {id}/{name}, then MANIFEST.txt, the notice of superseded files and what the
    fault adds."""
    manifest = ["id\tfilename\tmd5\tsize\tstate"]
    superseded = []
    for r in records:
        with open(store.file_data_path(r), "rb") as src:
            add_member(tar, member(f'{r["id"]}/{r["name"]}', size=r["true_size"], mtime=r["mtime"]), src)
        manifest.append(f'{r["id"]}\t{r["name"]}\t{r["md5"]}\t{r["true_size"]}\tsubmitted')
        if r["latest_id"] and r["latest_id"] != r["id"]:
            superseded.append(f'{r["id"]}\t{r["latest_id"]}')
    add_member(tar, member("MANIFEST.txt", "\n".join(manifest) + "\n"))
    if superseded and config.get("superseded_notice"):
        stamp = time.strftime("%Y%m%d_%H%M%S")
        add_member(tar, member(f"superseded_files_{stamp}.txt",
                               "file_id\tlatest_id\n" + "\n".join(superseded) + "\n"))
    add_extra_members(tar, fault)


def add_extra_members(tar, fault):
    """Members a fault adds to an archive: {"name", "type": file|dir|symlink|hardlink,
    "data", "target"}."""
    if fault is None:
        return
    for m in fault.tar_extra:
        kind = m.get("type", "file")
        if kind not in EXTRA_KINDS:
            raise ValueError(f"unknown member type {kind}")
        target = m["target"] if kind in ("symlink", "hardlink") else None
        add_member(tar, member(m["name"], m.get("data", "") if kind == "file" else b"", kind, target))


def annotations_archive(req, legacy):
    store = req.state.store
    ids = requested_ids(req)
    if ids is None:
        return req.respond_json(400, {"message": "expected {\"ids\": [...]}"})
    texts = []
    for ann_id in ids:
        text = store.annotation(ann_id)
        if text is None:
            return req.respond_json(404, {"message": f"Annotation {ann_id} not found"})
        texts.append(text)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        add_member(tar, member("annotations.txt", b"".join(texts)))
        add_extra_members(tar, req.fault)
    name = time.strftime("annotations_%Y%m%d_%H%M%S.tar.gz")
    return req.respond(200, buf.getvalue(), [("Content-Type", "application/gzip"),
                                              ("Content-Disposition", f"attachment; filename={name}")])
