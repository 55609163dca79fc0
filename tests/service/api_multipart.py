"""S3-style multipart uploads, on a submission URL or a path-style key: initiate, part, list,
complete, abort."""

import hashlib
import os
import threading
import time
import xml.etree.ElementTree as ET

from exchange import IO_BLOCK

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"


def xml_doc(root_name, children, namespace=S3_NS):
    root = ET.Element(root_name, {"xmlns": namespace} if namespace else {})

    def add(parent, items):
        for name, value in items:
            el = ET.SubElement(parent, name)
            if isinstance(value, list):
                add(el, value)
            else:
                el.text = str(value)

    add(root, children)
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root)


def s3_error(code, message):
    return xml_doc("Error", [("Code", code), ("Message", message)], namespace=None)


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def remove_tree(d):
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))
    os.rmdir(d)


def multipart(req, key):
    """Answers a multipart request; False when the request is not one."""
    if req.state.s3_forward is not None:
        return req.state.s3_forward.relay(req, key)
    qs = req.qs
    method = req.command
    if "uploads" in qs and method == "POST":
        return mp_initiate(req, key)
    if "uploadId" not in qs:
        return False
    upload_id = qs["uploadId"][0]
    req.rec["upload_id"] = upload_id
    if method == "PUT" and "partNumber" in qs:
        return mp_part(req, upload_id, qs["partNumber"][0])
    if method == "GET":
        return mp_list(req, key, upload_id)
    if method == "POST":
        return mp_complete(req, key, upload_id)
    if method == "DELETE":
        return mp_abort(req, upload_id)
    return False


def no_such_upload(req, upload_id):
    req.respond_xml(404, s3_error("NoSuchUpload", f"The specified upload does not exist: {upload_id}"))
    return True


def mp_initiate(req, key):
    req.rec["route"] += ":initiate"
    req.drain_body()
    upload_id = req.state.store.create_upload(key)
    req.rec["upload_id"] = upload_id
    bucket, _, obj = key.partition("/")
    req.respond_xml(200, xml_doc("InitiateMultipartUploadResult",
                                  [("Bucket", bucket), ("Key", obj), ("UploadId", upload_id)]))
    return True


def mp_part(req, upload_id, number_text):
    req.rec["route"] += ":part"
    store = req.state.store
    try:
        number = int(number_text)
    except ValueError:
        number = 0
    req.rec["part"] = number if number else number_text
    d = store.upload_dir(upload_id)
    if d is None:
        return no_such_upload(req, upload_id)
    if not 1 <= number <= 10000:
        req.respond_xml(400, s3_error("InvalidArgument", "Part number must be between 1 and 10000"))
        return True
    fd_tmp = os.path.join(d, f".part-{number}-{threading.get_ident()}")
    md5 = hashlib.md5()
    try:
        with open(fd_tmp, "wb") as f:
            for block in req.read_body_blocks():
                md5.update(block)
                f.write(block)
        etag = md5.hexdigest()
        os.replace(fd_tmp, os.path.join(d, f"part-{number}"))
        with open(os.path.join(d, f"part-{number}.etag"), "w") as f:
            f.write(etag)
    except BaseException:
        if os.path.exists(fd_tmp):
            os.unlink(fd_tmp)
        raise
    req.rec["body_md5"] = etag
    req.respond(200, b"", [("ETag", f'"{etag}"')])
    return True


def mp_list(req, key, upload_id):
    """One page of the part list, as S3 gives it: at most `max-parts` (and the service's
    `parts_page`, 1000 by default) parts numbered above `part-number-marker`."""
    req.rec["route"] += ":list"
    parts = req.state.store.parts(upload_id)
    if parts is None:
        return no_such_upload(req, upload_id)
    try:
        marker = int(req.qs.get("part-number-marker", ["0"])[0])
        asked = int(req.qs.get("max-parts", ["1000"])[0])
    except ValueError:
        req.respond_xml(400, s3_error("InvalidArgument", "part-number-marker and max-parts are integers"))
        return True
    page_size = max(1, min(asked, int(req.state.config.get("parts_page") or 1000)))
    after = [n for n in sorted(parts) if n > marker]
    page = after[:page_size]
    truncated = len(after) > len(page)
    bucket, _, obj = key.partition("/")
    children = [("Bucket", bucket), ("Key", obj), ("UploadId", upload_id),
                ("PartNumberMarker", marker),
                ("NextPartNumberMarker", page[-1] if page else marker),
                ("MaxParts", page_size), ("IsTruncated", "true" if truncated else "false")]
    for n in page:
        p = parts[n]
        children.append(("Part", [("PartNumber", n),
                                  ("LastModified", time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(p["mtime"]))),
                                  ("ETag", f'"{p["etag"]}"'),
                                  ("Size", p["size"])]))
    req.rec["list_marker"] = marker
    req.respond_xml(200, xml_doc("ListPartsResult", children))
    return True


def mp_complete(req, key, upload_id):
    req.rec["route"] += ":complete"
    store = req.state.store
    body = req.read_small_body()
    parts = store.parts(upload_id)
    if parts is None:
        return no_such_upload(req, upload_id)
    try:
        root = ET.fromstring(body)
        posted = []
        for el in root:
            if local_name(el.tag) != "Part":
                continue
            fields = {local_name(c.tag): (c.text or "") for c in el}
            posted.append((int(fields["PartNumber"]), fields.get("ETag", "")))
    except (ET.ParseError, KeyError, ValueError):
        req.respond_xml(400, s3_error("MalformedXML", "The XML you provided was not well-formed"))
        return True
    req.rec["complete_parts"] = posted
    if local_name(root.tag) != "CompleteMultipartUpload" or not posted:
        req.respond_xml(400, s3_error("MalformedXML", "Expected CompleteMultipartUpload with parts"))
        return True
    numbers = [n for n, _ in posted]
    if numbers != sorted(set(numbers)):
        req.respond_xml(400, s3_error("InvalidPartOrder", "Parts must be in ascending order"))
        return True
    for n, etag in posted:
        if n not in parts or etag.strip('"') != parts[n]["etag"]:
            req.respond_xml(400, s3_error("InvalidPart", f"Part {n} was not found or its ETag does not match"))
            return True
    d = store.upload_dir(upload_id)
    f, tmp = store.tmp_file()
    md5s = b""
    try:
        with f:
            for n, _ in posted:
                with open(os.path.join(d, f"part-{n}"), "rb") as src:
                    while True:
                        block = src.read(IO_BLOCK)
                        if not block:
                            break
                        f.write(block)
                md5s += bytes.fromhex(parts[n]["etag"])
        os.replace(tmp, store.object_path(key))
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    remove_tree(d)
    etag = f'"{hashlib.md5(md5s).hexdigest()}-{len(posted)}"'
    bucket, _, obj = key.partition("/")
    req.respond_xml(200, xml_doc("CompleteMultipartUploadResult",
                                  [("Location", req.url_path), ("Bucket", bucket), ("Key", obj), ("ETag", etag)]))
    return True


def mp_abort(req, upload_id):
    req.rec["route"] += ":abort"
    d = req.state.store.upload_dir(upload_id)
    if d is None:
        return no_such_upload(req, upload_id)
    remove_tree(d)
    req.respond(204)
    return True
