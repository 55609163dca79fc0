"""/__control/: fault knobs, run-time settings, and waiting for requests to arrive or end."""

import re


def control(req):
    state = req.state
    req.fault = None
    req.rec = {"sent": 0}
    action = req.url_path.split("/__control/", 1)[1].strip("/")
    try:
        if action == "ping":
            return req.respond_json(200, {"ok": True})
        if action == "faults" and req.command == "POST":
            return req.respond_json(200, {"id": state.faults.add(req.body_json())})
        if action == "faults" and req.command == "DELETE":
            state.faults.clear()
            return req.respond_json(200, {"ok": True})
        if action == "config" and req.command == "POST":
            state.config.update(req.body_json())
            return req.respond_json(200, state.config)
        if action == "wait":
            q = {k: v[0] for k, v in req.qs.items()}
            ok = state.wait_arrival((q.get("method") or "*").upper(), q.get("path", ""), q.get("query"),
                                    int(q.get("count", "1")), float(q.get("timeout", "30")))
            return req.respond_json(200 if ok else 504, {"arrived": ok})
        if action == "held":
            ok = state.wait_held(int(req.qs.get("count", ["1"])[0]), float(req.qs.get("timeout", ["30"])[0]))
            return req.respond_json(200 if ok else 504, {"held": ok})
        if action == "release" and req.command == "POST":
            state.release()
            return req.respond_json(200, {"ok": True})
        if action == "sync":
            ok = state.wait_idle(float(req.qs.get("timeout", ["30"])[0]))
            return req.respond_json(200 if ok else 503, {"idle": ok})
    except (ValueError, re.error, TypeError, AttributeError) as e:
        return req.respond_json(400, {"message": str(e)})
    return req.respond_json(404, {"message": f"unknown control action {action}"})
