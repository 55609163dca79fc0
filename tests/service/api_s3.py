"""Plain S3 path-style buckets and objects (what an S3 client sends besides multipart)."""

import os

from api_multipart import multipart, s3_error, xml_doc
from api_upload import store_object
from exchange import parse_range


def s3(req):
    path = req.url_path.lstrip("/")
    bucket, _, obj = path.partition("/")
    if not bucket:
        return req.respond_xml(200, xml_doc("ListAllMyBucketsResult", [("Buckets", [])]))
    key = "s3/" + path
    if obj and multipart(req, key):
        return
    store = req.state.store
    if not obj:  # bucket-level calls: create, head, list (empty)
        if req.command in ("PUT", "HEAD"):
            return req.respond(200)
        if req.command == "GET":
            return req.respond_xml(200, xml_doc("ListBucketResult", [("Name", bucket), ("KeyCount", 0),
                                                                     ("IsTruncated", "false")]))
        return req.respond(204)
    if req.command == "PUT":
        etag = store_object(req, key)
        return req.respond(200, b"", [("ETag", f'"{etag}"')])
    if req.command == "DELETE":
        try:
            os.unlink(store.object_path(key))
        except FileNotFoundError:
            pass
        return req.respond(204)
    if req.command in ("GET", "HEAD"):
        path = store.object_path(key)
        if not os.path.isfile(path):
            return req.respond_xml(404, s3_error("NoSuchKey", "The specified key does not exist."))
        st = os.stat(path)
        headers = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes"),
                   ("ETag", f'"{st.st_size:x}-{int(st.st_mtime)}"'),
                   ("Last-Modified", req.date_time_string(st.st_mtime))]
        rng = req.headers.get("Range")
        if rng and not (req.fault and req.fault.ignore_range):
            span = parse_range(rng, st.st_size)
            if span is None:
                return req.respond(416, b"", [("Content-Range", f"bytes */{st.st_size}")])
            start, end = span
            headers.append(("Content-Range", f"bytes {start}-{end - 1}/{st.st_size}"))
            return req.respond(206, headers=headers, file_range=(path, start, end - start))
        return req.respond(200, headers=headers, file_range=(path, 0, st.st_size))
    req.drain_body()
    return req.respond_xml(405, s3_error("MethodNotAllowed", "Method not allowed"))
