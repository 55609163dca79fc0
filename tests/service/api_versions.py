"""Latest versions of files: POST files/versions."""


def versions(req):
    store = req.state.store
    body = req.body_json()
    ids = body.get("ids") if isinstance(body, dict) else None
    if not isinstance(ids, list):
        return req.respond_json(400, {"message": "expected {\"ids\": [...]}"})
    out = []
    for file_id in ids:
        record = store.file(file_id) if isinstance(file_id, str) else None
        if record is None:
            continue
        out.append({"id": file_id, "latest_id": record["latest_id"] or file_id,
                    "version": "1"})
    return req.respond_json(200, out)
