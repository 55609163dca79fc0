"""Uploads against a service whose multipart answers lie (initiation, part lists, completion),
that refuses, stalls or trickles, echoes the token or answers at endless length, and the exit
status of uploads that did not store the file. The
promises every case is held to, and how a case that fails today is marked, are in
tests/hostile/hostile_case.py."""

import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "hostile"))

from hostile_case import (PART, SLOW_ENV, STALL_FOREVER, TOKEN, TOO_LONG, TOO_SLOW,  # noqa: E402
                          UP, HostileTest, UploadCase, add_cases, check_upload, says,
                          shows_hidden_token, upload_case)

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
SUB = r"/files/%s$" % UP
DRY_RUN = dict(method="PUT", path=r"/files/%s/_dry_run$" % UP)
PUT = dict(method="PUT", path=SUB)
INITIATE = dict(method="POST", path=SUB, query=r"^uploads")
PART_1 = dict(method="PUT", path=SUB, query=r"partNumber=1\b")
PART_2 = dict(method="PUT", path=SUB, query=r"partNumber=2\b")
LIST = dict(method="GET", path=SUB, query=r"uploadId=")
COMPLETE = dict(method="POST", path=SUB, query=r"uploadId=")
ERROR_DOC = (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code>'
             b"<Message>We encountered an internal error. Please try again.</Message></Error>")
SMALL = 1000


def started_with(parts):
    """An unfinished upload holding these parts ({number: bytes, or a function of the local
    data}); the run resumes it with --upload-id."""
    def prepare(svc, data):
        held = {n: p(data) if callable(p) else p for n, p in parts.items()}
        return ["--upload-id", svc.create_upload(UP, parts=held)]
    return prepare


def part(n):
    return lambda data: data[(n - 1) * PART:n * PART]


def md5(data):
    return hashlib.md5(data).hexdigest()


def list_claiming_every_part():
    """A fault whose list answer claims both parts, with their true sizes and ETags, while
    the service holds none of them."""
    def body(data):
        parts = "".join(f"<Part><PartNumber>{n}</PartNumber><ETag>\"{md5(part(n)(data))}\"</ETag>"
                        f"<Size>{PART}</Size></Part>" for n in (1, 2))
        return (f'<?xml version="1.0" encoding="UTF-8"?>\n<ListPartsResult xmlns="{S3_NS}">'
                f"{parts}</ListPartsResult>")

    def prepare(svc, data):
        svc.add_fault(LIST["method"], LIST["path"], query=LIST["query"], status=200,
                      body=body(data))
        return []
    return prepare


EXIT_STATUS = [
    UploadCase("dry_run_refused", "The dry run is refused: status 2.",
               [dict(DRY_RUN, status=400, body="File in state submitted cannot be uploaded")],
               size=SMALL, outcome=2),
    UploadCase("simple_upload_fails", "The one PUT fails every time: status 2.",
               [dict(PUT, status=500, body="broken")], size=SMALL, outcome=2),
    UploadCase("part_fails", "Part 2 fails every time: status 2.",
               [dict(PART_2, status=500, body="broken")], outcome=2),
    UploadCase("initiate_refused", "The initiation is refused: status 2.",
               [dict(INITIATE, status=500, body="broken")], outcome=2),
]

LYING_ANSWERS = [
    UploadCase("initiate_error_document", "The initiation answers 200 with an <Error> document.",
               [dict(INITIATE, status=200, body=ERROR_DOC)], outcome="fail"),
    UploadCase("initiate_without_upload_id", "The initiation answers 200 without UploadId.",
               [dict(INITIATE, status=200, body=f'<InitiateMultipartUploadResult xmlns="{S3_NS}">'
                                                f"<Bucket>b</Bucket></InitiateMultipartUploadResult>")],
               outcome="fail"),
    UploadCase("listed_part_wrong_size", "Resuming, the service holds a short part 2.",
               prepare=started_with({1: part(1), 2: lambda data: part(2)(data)[:1000]})),
    UploadCase("listed_part_wrong_etag", "Resuming, the service holds other bytes as part 2.",
               prepare=started_with({1: part(1), 2: bytes(PART)})),
    UploadCase("listed_part_beyond_file", "Resuming, the service holds a part 3 of a two-part "
               "file.", prepare=started_with({1: part(1), 2: part(2), 3: b"extra bytes"})),
    UploadCase("list_claims_parts_not_held", "The list claims both parts (true sizes and "
               "ETags) while the service holds none.", prepare=list_claiming_every_part()),
    UploadCase("complete_error_document", "The completion answers 200 with an <Error> document.",
               [dict(COMPLETE, status=200, body=ERROR_DOC)], outcome="fail"),
    UploadCase("complete_without_result", "The completion answers 200 with an empty document.",
               [dict(COMPLETE, status=200, body=f'<Other xmlns="{S3_NS}"/>')], outcome="fail"),
]

TOKEN_ECHOED = [
    UploadCase("token_echoed_by_dry_run", "The dry run is refused with a body that echoes the "
               "token: shown with the token hidden.",
               [dict(DRY_RUN, status=403, body=f"the token {TOKEN} may not upload here")],
               size=SMALL, outcome=2, check=shows_hidden_token),
    UploadCase("token_echoed_by_initiate", "The initiation is refused with a body that echoes "
               "the token: shown with the token hidden.",
               [dict(INITIATE, status=500, body=f"<Error>bad token {TOKEN}</Error>")],
               outcome=2, check=shows_hidden_token),
]

BOUNDS = [
    UploadCase("graphql_answer_endless", "The look-up's answer goes on for 5 MiB past its end.",
               [dict(method="POST", path=r"/graphql$", extra_bytes=5 << 20)], size=SMALL,
               outcome="fail", check=says(TOO_LONG)),
    UploadCase("initiate_answer_endless", "The initiation's answer goes on for 5 MiB past its "
               "end.", [dict(INITIATE, extra_bytes=5 << 20)], outcome="fail",
               check=says(TOO_LONG)),
    UploadCase("list_answer_endless", "The part list goes on for 5 MiB past its end.",
               [dict(LIST, extra_bytes=5 << 20)], outcome="fail", check=says(TOO_LONG)),
]

SLOW = [
    UploadCase("slow_graphql", "The look-up's answer trickles at a byte a second.",
               [dict(method="POST", path=r"/graphql$", rate=1)], size=SMALL, outcome="fail",
               stall=True, env=SLOW_ENV, check=says(TOO_SLOW)),
    UploadCase("slow_initiate", "The initiation's answer trickles at a byte a second.",
               [dict(INITIATE, rate=1)], outcome="fail", stall=True, env=SLOW_ENV,
               check=says(TOO_SLOW)),
]

STALLS = [
    UploadCase("stall_graphql", "The look-up of the file name gets no answer.",
               [dict(method="POST", path=r"/graphql$", stall=STALL_FOREVER)], size=SMALL,
               outcome="fail", stall=True),
    UploadCase("stall_dry_run", "The dry run gets no answer.",
               [dict(DRY_RUN, stall=STALL_FOREVER)], size=SMALL, outcome="fail", stall=True),
    UploadCase("stall_simple_upload", "The one PUT gets no answer.",
               [dict(PUT, stall=STALL_FOREVER)], size=SMALL, outcome="fail", stall=True),
    UploadCase("stall_initiate", "The initiation gets no answer.",
               [dict(INITIATE, stall=STALL_FOREVER)], outcome="fail", stall=True),
    UploadCase("stall_part_once", "Part 1 gets no answer once; its retry is stored.",
               [dict(PART_1, nth=1, stall=STALL_FOREVER)], stall=True),
    UploadCase("stall_complete_once", "The completion gets no answer once; its retry works.",
               [dict(COMPLETE, nth=1, stall=STALL_FOREVER)], stall=True),
]


class ExitStatus(HostileTest):
    pass


class LyingAnswers(HostileTest):
    pass


class Stalls(HostileTest):
    parallel = True


class TokenEchoed(HostileTest):
    pass


class Bounds(HostileTest):
    pass


class Slow(HostileTest):
    parallel = True


add_cases(ExitStatus, EXIT_STATUS, upload_case, check_upload)
add_cases(LyingAnswers, LYING_ANSWERS, upload_case, check_upload)
add_cases(Stalls, STALLS, upload_case, check_upload)
add_cases(TokenEchoed, TOKEN_ECHOED, upload_case, check_upload)
add_cases(Bounds, BOUNDS, upload_case, check_upload)
add_cases(Slow, SLOW, upload_case, check_upload)
