"""Forwarding of the multipart requests to a real S3 engine, signed with AWS Signature V4.

With `--s3-forward CONFIG.json` the service still answers the lookups, the dry run and the fault
knobs itself, but sends initiate, part, list, complete and abort on to the engine and passes the
engine's answer back as it came (status, ETag, body), so the client meets real storage's ways.

    {"endpoint": "http://127.0.0.1:PORT", "bucket": "B", "access_key": "...", "secret_key": "...",
     "region": "us-east-1", "prefix": "run-1"}

The object of key K (`submission/{id}` or `s3/{bucket}/{key}`) is `{prefix}/K` in the bucket.
`S3Engine` is the signed client underneath; tests use it to look at what the engine holds.
"""

import datetime
import hashlib
import hmac
import http.client
import re
import tempfile
import urllib.parse
import xml.etree.ElementTree as ET

UNSIGNED = "UNSIGNED-PAYLOAD"
BLOCK = 1 << 20


def _quote(text, safe="-_.~"):
    return urllib.parse.quote(text, safe=safe)


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def sign(method, host, path, query, headers, payload_hash, access_key, secret_key, region,
         now=None):
    """The headers that sign one request (x-amz-date, x-amz-content-sha256, Authorization).
    `path` is already percent-encoded; `query` is a list of (name, value) pairs, not encoded;
    `headers` are further headers to sign (lower-case names)."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y%m%dT%H%M%SZ")
    day = stamp[:8]
    signed = {"host": host, "x-amz-content-sha256": payload_hash, "x-amz-date": stamp}
    signed.update({k.lower(): str(v).strip() for k, v in headers.items()})
    names = sorted(signed)
    canonical_query = "&".join(f"{_quote(k)}={_quote(v)}" for k, v in sorted(query))
    canonical = "\n".join([method, path, canonical_query,
                           "".join(f"{n}:{signed[n]}\n" for n in names), ";".join(names), payload_hash])
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + secret_key).encode(), day), region), "s3"), "aws4_request")
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    out = {n: signed[n] for n in names if n != "host"}
    out["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={access_key}/{scope}, "
                            f"SignedHeaders={';'.join(names)}, Signature={signature}")
    return out


class S3Engine:
    """A minimal signed S3 client (path style)."""

    def __init__(self, endpoint, bucket, access_key, secret_key, region="us-east-1", prefix=""):
        parts = urllib.parse.urlsplit(endpoint)
        if parts.scheme != "http" or parts.hostname not in ("127.0.0.1", "localhost"):
            raise ValueError(f"the engine must be plain HTTP on this machine, not {endpoint}")
        self.host = parts.netloc
        self.bucket = bucket
        self.access_key = access_key
        self.secret_key = secret_key
        self.region = region
        self.prefix = prefix.strip("/")

    def object_path(self, key):
        name = f"{self.prefix}/{key}" if self.prefix else key
        return "/" + _quote(self.bucket) + "/" + _quote(name, safe="-_.~/")

    def request(self, method, key, query=(), body=b"", length=None, headers=None):
        """Sends one signed request; returns (status, [(header, value)], body bytes).
        `body` is bytes (signed by its SHA-256) or an iterator of blocks of `length` bytes in all
        (sent unsigned, as S3 allows)."""
        extra = dict(headers or {})
        if isinstance(body, (bytes, bytearray)):
            payload_hash, length = hashlib.sha256(body).hexdigest(), len(body)
            blocks = [bytes(body)] if body else []
        else:
            payload_hash, blocks = UNSIGNED, body
        path = self.object_path(key)
        target = path + ("?" + "&".join(f"{_quote(k)}={_quote(v)}" for k, v in query) if query else "")
        signed = sign(method, self.host, path, list(query), {}, payload_hash, self.access_key,
                      self.secret_key, self.region)
        # A connection per request: nothing to go stale between requests, and loopback is cheap.
        conn = http.client.HTTPConnection(self.host, timeout=300)
        try:
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.host)
            for k, v in list(signed.items()) + list(extra.items()):
                conn.putheader(k, v)
            conn.putheader("Content-Length", str(length or 0))
            conn.endheaders()
            for block in blocks:
                conn.send(block)
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        return resp.status, resp.getheaders(), data


class Forwarder:
    """Takes the multipart requests of the service to the engine."""

    # Answer headers passed back to the client; the rest describe the engine's own connection.
    KEPT = ("etag", "content-type", "x-amz-request-id", "retry-after")

    def __init__(self, config):
        self.engine = S3Engine(config["endpoint"], config["bucket"], config["access_key"],
                               config["secret_key"], config.get("region", "us-east-1"),
                               config.get("prefix", ""))

    @staticmethod
    def kind(req):
        """initiate/part/list/complete/abort, or None for a request that is not multipart."""
        qs, method = req.qs, req.command
        if "uploads" in qs and method == "POST":
            return "initiate"
        if "uploadId" not in qs:
            return None
        if method == "PUT" and "partNumber" in qs:
            return "part"
        return {"GET": "list", "POST": "complete", "DELETE": "abort"}.get(method)

    def relay(self, req, key):
        """Answers the request with the engine's answer; False when it is not a multipart one."""
        kind = self.kind(req)
        if kind is None:
            return False
        rec = req.rec
        rec["route"] += ":" + kind
        if "uploadId" in req.qs:
            rec["upload_id"] = req.qs["uploadId"][0]
        query = urllib.parse.parse_qsl(req.query, keep_blank_values=True)
        headers = {}
        if req.headers.get("Content-MD5"):
            headers["Content-MD5"] = req.headers["Content-MD5"]
        try:
            if kind == "part":
                number = req.qs["partNumber"][0]
                rec["part"] = int(number) if re.fullmatch(r"\d+", number) else number
                status, answer_headers, body = self._send_part(req, key, query, headers)
            else:
                data = req.read_small_body()
                if kind == "complete":
                    rec["complete_parts"] = _posted_parts(data)
                status, answer_headers, body = self.engine.request(req.command, key, query, data,
                                                                   headers=headers)
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            rec["error"] = f"engine: {type(e).__name__}: {e}"
            req.respond_json(502, {"message": f"the S3 engine did not answer: {e}"})
            return True
        if kind == "initiate" and status == 200:
            m = re.search(rb"<UploadId>([^<]*)</UploadId>", body)
            rec["upload_id"] = m.group(1).decode() if m else None
        rec["engine_status"] = status
        kept = [(k, v) for k, v in answer_headers if k.lower() in self.KEPT]
        req.respond(status, body, kept)
        return True

    def _send_part(self, req, key, query, headers):
        md5 = hashlib.md5()

        def blocks(source):
            for block in source:
                md5.update(block)
                yield block

        length = req.body_length()
        framed = "chunked" in (req.headers.get("Transfer-Encoding") or "").lower() or \
            "aws-chunked" in (req.headers.get("Content-Encoding") or "").lower()
        if length is not None and not framed:
            answer = self.engine.request("PUT", key, query, blocks(req.read_body_blocks()), length, headers)
        else:  # the length is known only at the end: keep the body aside first
            with tempfile.SpooledTemporaryFile(64 << 20) as spool:
                for block in req.read_body_blocks():
                    spool.write(block)
                length = spool.tell()
                spool.seek(0)
                answer = self.engine.request("PUT", key, query,
                                             blocks(iter(lambda: spool.read(BLOCK), b"")), length, headers)
        req.rec["body_md5"] = md5.hexdigest()
        return answer


def _posted_parts(data):
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return None
    out = []
    for el in root:
        if el.tag.rsplit("}", 1)[-1] != "Part":
            continue
        fields = {c.tag.rsplit("}", 1)[-1]: (c.text or "") for c in el}
        try:
            out.append([int(fields.get("PartNumber", "")), fields.get("ETag", "")])
        except ValueError:
            out.append([fields.get("PartNumber"), fields.get("ETag", "")])
    return out
