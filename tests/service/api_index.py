"""The metadata index (current and legacy) and the submission GraphQL look-ups."""

import json
import re


def metadata(req, legacy=False):
    store = req.state.store
    query = req.body_json()
    ids = metadata_ids(query)
    if ids is None:
        return req.respond_json(400, {"message": "invalid metadata query"})
    hits = []
    for file_id in ids:
        record = store.file(file_id)
        if record is None or (record["legacy"] and not legacy):
            continue
        hits.append({
            "id": record["id"],
            "file_id": record["id"],
            "file_name": record["name"],
            "access": record["access"],
            "file_size": record["size"],
            "md5sum": record["md5"],
            "annotations": [{"annotation_id": a} for a in record["annotations"]],
            "index_files": [{"file_id": f} for f in record["index_files"]],
            "metadata_files": [{"file_id": f} for f in record["metadata_files"]],
        })
    total = len(hits)
    return req.respond_json(200, {"data": {"hits": hits, "pagination": {
        "count": total, "total": total, "size": query.get("size"), "from": 0,
        "page": 1, "pages": 1}}, "warnings": {}})


def legacy_metadata(req):
    return metadata(req, legacy=True)


def graphql(req):
    store = req.state.store
    body = req.body_json()
    if not req.token_ok():
        return req.respond_json(403, {"message": "token required"})
    query = body.get("query") if isinstance(body, dict) else None
    m = re.fullmatch(r'\s*query\s+\w*\s*\{\s*(\w+)\s*\(\s*id\s*:\s*"([^"]*)"\s*\)\s*\{([^{}]*)\}\s*\}\s*',
                     query or "")
    if not m:
        return req.respond_json(400, {"errors": ["Syntax error in query"]})
    node_type, node_id, fields = m.group(1), m.group(2), m.group(3).split()
    req.rec["graphql"] = {"type": node_type, "id": node_id, "fields": fields}
    record = store.submission(node_id)
    if record is None or node_type not in ("node", record["type"]):
        return req.respond_json(200, {"data": {node_type: []}})
    missing = [f for f in fields if f not in record]
    if missing:
        return req.respond_json(200, {"errors": [
            f'Cannot query field "{f}" on type "{node_type}".' for f in missing]})
    return req.respond_json(200, {"data": {node_type: [{f: record[f] for f in fields}]}})


def metadata_ids(query):
    """The file ids of a metadata search body ("filters" is a JSON document in a text)."""
    if not isinstance(query, dict):
        return None
    filters = query.get("filters")
    try:
        if isinstance(filters, str):
            filters = json.loads(filters)
        ids = []

        def walk(node):
            if isinstance(node, dict):
                content = node.get("content")
                if node.get("op") == "in" and isinstance(content, dict):
                    value = content.get("value")
                    ids.extend(value if isinstance(value, list) else [value])
                else:
                    walk(content)
            elif isinstance(node, list):
                for n in node:
                    walk(n)

        walk(filters)
        return [i for i in ids if isinstance(i, str)]
    except ValueError:
        return None
