"""Submission endpoints: the dry run, and PUT, DELETE or multipart on a submission URL."""

import hashlib
import os

from api_multipart import multipart


def submission_check(req):
    """None when the submission URL is acceptable, else the answer already sent."""
    store = req.state.store
    if not req.token_ok():
        req.respond_json(403, {"message": "token required"})
        return True
    file_id = req.match.group("id")
    record = store.submission(file_id)
    project = f'{req.match.group("program")}-{req.match.group("project")}'
    if record is not None and record["project_id"].upper() != project:
        req.respond_json(404, {"message": f"File {file_id} not found in project {project}"})
        return True
    return None


def dry_run(req):
    if submission_check(req):
        return
    record = req.state.store.submission(req.match.group("id"))
    state = record["state"] if record else "registered"
    if state not in ("registered", "uploading", "uploaded"):
        return req.respond_json(400, {"message": f"File in state {state} cannot be uploaded"})
    return req.respond_json(200, {"message": "dry run: upload would be accepted"})


def submission(req):
    if submission_check(req):
        return
    key = "submission/" + req.match.group("id")
    if multipart(req, key):
        return
    if req.command == "PUT":
        store_object(req, key)
        return req.respond_json(200, {"message": "uploaded", "id": req.match.group("id")})
    if req.command == "DELETE":
        try:
            os.unlink(req.state.store.object_path(key))
        except FileNotFoundError:
            pass
        return req.respond(204)
    return req.respond_json(405, {"message": f"{req.command} is not allowed here"})


def store_object(req, key):
    store = req.state.store
    f, tmp = store.tmp_file()
    md5 = hashlib.md5()
    try:
        with f:
            for block in req.read_body_blocks():
                md5.update(block)
                f.write(block)
        os.replace(tmp, store.object_path(key))
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    req.rec["body_md5"] = md5.hexdigest()
    return md5.hexdigest()
