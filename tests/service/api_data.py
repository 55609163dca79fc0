"""GET and HEAD of data/{id}: a catalogued file, whole or one byte range."""

import os

from exchange import parse_range


def data(req):
    store = req.state.store
    file_id = req.match.group("id")
    record = store.file(file_id)
    if record is None:
        return req.respond_json(404, {"message": f"File {file_id} not found"})
    if record["access"] == "controlled" and not req.token_ok():
        return req.respond_json(403, {"message": f"You do not have access to {file_id}"})
    path = store.file_data_path(record)
    size = os.path.getsize(path)
    headers = [("Content-Type", "application/octet-stream"),
               ("Content-Disposition", f'attachment; filename="{record["name"]}"'),
               ("Content-MD5", record["md5"]),
               ("Accept-Ranges", "bytes"),
               ("Last-Modified", req.date_time_string(record["mtime"]))]
    rng = req.headers.get("Range")
    if rng and not (req.fault and req.fault.ignore_range):
        span = parse_range(rng, size)
        if span is None:
            return req.respond(416, b"", [("Content-Range", f"bytes */{size}")])
        start, end = span
        if req.fault and req.fault.shift_range:
            # another range than the one asked, with a Content-Range that says which
            start = min(max(0, start + req.fault.shift_range), size - 1)
            end = min(size, max(start + 1, end + req.fault.shift_range))
        if req.fault and req.fault.cap_range:
            end = min(end, start + req.fault.cap_range)
        headers.append(("Content-Range", f"bytes {start}-{end - 1}/{size}"))
        return req.respond(206, headers=headers, file_range=(path, start, end - start))
    return req.respond(200, headers=headers, file_range=(path, 0, size))
