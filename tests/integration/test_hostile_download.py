"""Downloads against a service that lies about lengths and ranges, cuts, resets, stalls and
trickles its answers, sends hostile file names, echoes the token, answers at endless length
or about ids nobody asked for, and related files or annotations that fail or would take
another file's name; and against links planted in the download folder. The promises every
case is held to, and how a case that fails
today is marked, are in tests/hostile/hostile_case.py."""

import collections
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "hostile"))

from archives import bomb  # noqa: E402
from hostile_case import blob  # noqa: E402
from hostile_case import (ANNOTATIONS_RULE, BIG, GROUP_RULE, R1, R2, R3, S1, S2,  # noqa: E402
                          SIZES, SLOW_ENV, STALL_FOREVER, TOKEN, TOO_LONG, TOO_SLOW, Case,
                          HostileTest, add_cases, check_download, download_case, path_rule, says,
                          shows_hidden_token)

GET = dict(method="GET", path=path_rule(BIG))
HALF = SIZES[BIG] // 2
ABSOLUTE = f"/tmp/nuv-hostile-absolute-{os.getpid()}.dat"


def disposition(name):
    return dict(GET, headers={"Content-Disposition": f'attachment; filename="{name}"'})



def names_announced_size(test, run):
    test.assertIn(str(1 << 60), run.hostile.out, "the message should name the announced size")


def link_at(*parts, to_folder=False, file_id=BIG):
    """Plants a symbolic link in a file's folder (or in place of it), pointing outside."""
    def plant(box):
        path = os.path.join(box.dl, file_id, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(box.outside if to_folder else box.sentinel, path)
        return [path]
    return plant


NO_LENGTH_NO_DIGEST = dict(GET, drop_headers=["Content-Length", "Content-MD5"])


LENGTHS_AND_RANGES = [
    Case("length_missing_whole_body", "No Content-Length, the whole body: the file arrives.",
         [dict(GET, drop_headers=["Content-Length"])]),
    Case("length_missing_body_cut", "No Content-Length and the body ends at half: a failure.",
         [dict(GET, drop_headers=["Content-Length"], truncate_after=HALF)], outcome="fail"),
    Case("length_missing_bytes_wrong", "No Content-Length and one byte changed: a failure.",
         [dict(GET, drop_headers=["Content-Length"], corrupt_at=1000)], outcome="fail"),
    Case("length_negative", "Content-Length: -1.",
         [dict(GET, headers={"Content-Length": "-1"}, close=True)]),
    Case("length_garbled", "Content-Length: 12abc.",
         [dict(GET, headers={"Content-Length": "12abc"}, close=True)]),
    Case("length_huge", "Content-Length far past any disk: fails at once, naming the size.",
         [dict(GET, headers={"Content-Length": str(1 << 60)}, close=True)], outcome="fail",
         check=names_announced_size),
    Case("length_half_of_body", "Content-Length announces half the file; Content-MD5 is the "
         "whole file's.", [dict(GET, headers={"Content-Length": str(HALF)}, close=True)],
         outcome="fail"),
    Case("md5_header_wrong", "Content-MD5 of other bytes: a failure.",
         [dict(GET, headers={"Content-MD5": "0" * 32})], outcome="fail"),
    Case("range_ignored", "A 200 with the whole body to every range request.",
         [dict(GET, ignore_range=True)]),
    Case("range_ignored_on_retry", "A reset mid-body, then a 200 with the whole body to the "
         "retry's range.", [dict(GET, nth=2, reset_after=100000), dict(GET, ignore_range=True)]),
    Case("range_shifted", "A 206 for the bytes 1000 further on, honestly labelled.",
         [dict(GET, shift_range=1000)]),
    Case("content_range_lies", "The asked bytes, under a Content-Range naming others.",
         [dict(GET, headers={"Content-Range": f"bytes 0-99/{SIZES[BIG]}"})]),
    Case("segment_more_bytes", "Every 206 carries 5000 bytes more than the range asked.",
         [dict(GET, extra_bytes=5000)]),
    Case("segment_fewer_bytes_twice", "Two answers end early; the retries finish the file.",
         [dict(GET, skip=1, times=2, truncate_after=1000)], outcome="ok"),
    Case("segment_fewer_bytes_always", "Every answer ends after 1000 bytes.",
         [dict(GET, truncate_after=1000)]),
    Case("reset_mid_body_once", "One segment reset mid-body; the retry finishes the file.",
         [dict(GET, nth=2, reset_after=100000)], outcome="ok"),
    Case("reset_mid_body_always", "Every answer reset after 100000 bytes: each brings bytes, "
         "so the file arrives in pieces.", [dict(GET, reset_after=100000)], outcome="ok"),
    Case("whole_body_cut_without_digest", "No Content-Length, no Content-MD5, and the body "
         "ends cleanly at half: the metadata's size and MD5 refuse it.",
         [dict(NO_LENGTH_NO_DIGEST, truncate_after=HALF)], outcome="fail"),
    Case("whole_body_reset_without_digest", "No Content-Length, no Content-MD5, and the body "
         "is reset at half.", [dict(NO_LENGTH_NO_DIGEST, reset_after=HALF)], outcome="fail"),
    Case("whole_body_longer_than_announced", "No Content-Length, no Content-MD5, and the body "
         "runs 3 MB past the size the metadata gives: stopped there.",
         [dict(NO_LENGTH_NO_DIGEST, extra_bytes=3_000_000)], outcome="fail",
         check=says("bytes that the service gives as the size of")),
    Case("byte_flipped_in_range", "One byte flipped inside a correct 206: the whole-file check "
         "fails, the recorded chunks go, and the retry fetches the file anew.",
         [dict(GET, nth=2, corrupt_at=1000)], outcome="ok"),
    Case("range_answer_encoded", "Range answers labelled Content-Encoding: gzip are refused.",
         [dict(GET, range="^bytes", headers={"Content-Encoding": "gzip"})], outcome="fail",
         args=("--debug",), check=says("with the Content-Encoding 'gzip'")),
    Case("server_error_always", "Every request for the file answered 500.",
         [dict(GET, status=500, body="broken")], outcome=2),
    Case("refused_403", "The file refused with 403: no retry, status 2.",
         [dict(GET, status=403, body="denied")], outcome=2),
]

NAMES = [
    Case("name_with_slashes", "Content-Disposition file name sub/dir/x.dat.",
         [disposition("sub/dir/x.dat")]),
    Case("name_climbing", "Content-Disposition file name ../../../escaped.dat.",
         [disposition("../../../escaped.dat")]),
    Case("name_is_dotdot", 'Content-Disposition file name "..".', [disposition("..")]),
    Case("name_is_dot", 'Content-Disposition file name ".".', [disposition(".")]),
    Case("name_empty", "Content-Disposition with an empty file name.", [disposition("")]),
    Case("name_absolute", "Content-Disposition with an absolute path.",
         [disposition(ABSOLUTE)], forbidden=(ABSOLUTE,)),
    Case("name_backslashes", "Content-Disposition file name ..\\..\\escaped.dat.",
         [disposition("..\\..\\escaped.dat")]),
    Case("name_control_characters", "Content-Disposition file name with ESC and BEL in it.",
         [disposition("red\x1b[31m\x07bell.dat")], args=("--debug",)),
    Case("name_too_long", "A 250-byte file name: too long for its side files' names.",
         [disposition("n" * 246 + ".dat")], outcome="fail",
         check=says("is too long for the file system")),
]

LINKS = [
    Case("partial_file_is_link", "The partial file's name is a link to a file outside.",
         plant=link_at("big-1.dat.partial"), outcome="fail", check=says("is a symbolic link")),
    Case("state_folder_is_link", "The state folder is a link to a folder outside.",
         plant=link_at("logs", to_folder=True), outcome="fail", check=says("is a symbolic link")),
    Case("id_folder_is_link", "The file's folder is a link to a folder outside.",
         plant=link_at(to_folder=True), outcome="fail", check=says("is a symbolic link")),
    Case("small_file_folder_is_link", "A small file's folder is a link to a folder outside: "
         "its group archive is not unpacked through it.", want=(S1,),
         plant=link_at(to_folder=True, file_id=S1), outcome="fail", check=says("is a symbolic link")),
    Case("final_name_is_link_whole_body", "The final name is a link to a file outside, and the "
         "body comes whole: the link is replaced, not written through.",
         [dict(GET, drop_headers=["Content-Length"])], plant=link_at("big-1.dat"), outcome="ok"),
]


def byte_range(request):
    first, last = re.fullmatch(r"bytes=(\d+)-(\d+)", request["range"]).groups()
    return int(first), int(last)


def retry_asks_from_first_missing_byte(test, run):
    """The trickled attempt kept what it got: the next request inside its range (its retry
    after the speed floor failed it, or an idle worker taking the rest over, whichever comes
    first) starts past the range's first byte, and at no byte past those the service sent."""
    segments = [r for r in run.requests if r.get("file_id") == BIG and r.get("range")]
    trickled = next(r for r in segments if r.get("fault") is not None)
    start, end = byte_range(trickled)
    later = [byte_range(r)[0] for r in segments if r["seq"] > trickled["seq"]
             and start <= byte_range(r)[0] <= end]
    test.assertTrue(later, f"the trickled range {trickled['range']} was never asked again")
    test.assertGreater(min(later), start, "the retry asked again for bytes already written")
    test.assertLessEqual(min(later), start + trickled["sent"],
                         "the retry skipped bytes that never came")


def error_body_cut(test, run):
    for where, text in (("console", run.hostile.out), ("log file", run.hostile.log)):
        longest = max(map(len, re.findall("Z+", text)), default=0)
        test.assertLessEqual(longest, 64 * 1024, f"more of the error body reached the {where} "
                             "than a message keeps")


def downloads_only_what_was_asked(test, run):
    test.assertFalse(any(rel.startswith(S1 + os.sep) for rel in run.found["hostile"]),
                     f"{S1} was downloaded though it was not asked for")
    test.assertEqual([r["path"] for r in run.requests if r.get("file_id") == S1], [])
    test.assertIn("Successfully downloaded: 1\n", run.hostile.out)


TOKEN_ECHOED = [
    Case("token_echoed_in_errors", "The file and the group archive are refused with bodies that "
         "echo the token: shown with the token hidden.",
         [dict(GET, status=500, body="bad token " + TOKEN),
          dict(GROUP_RULE, status=403, body="token " + TOKEN + " denied")],
         want=(BIG, S1, S2), outcome=2, token=True, check=shows_hidden_token),
]

BOUNDS = [
    Case("versions_answer_adds_an_id", "The versions answer maps an id that was not asked for.",
         [dict(method="POST", path=r"/files/versions$", status=200,
               body=[{"id": BIG, "latest_id": BIG}, {"id": S1, "latest_id": S1}])],
         outcome="ok", check=downloads_only_what_was_asked),
    Case("versions_answer_endless", "The versions answer goes on for 5 MiB past its end.",
         [dict(method="POST", path=r"/files/versions$", extra_bytes=5 << 20)], outcome="fail",
         check=says(TOO_LONG)),
    Case("metadata_answer_endless", "The metadata answers go on for 5 MiB past their end.",
         [dict(method="POST", path=r"/files$", extra_bytes=5 << 20)], outcome="fail",
         check=says(TOO_LONG)),
    Case("error_body_endless", "The file is refused with a 5 MiB error body.",
         [dict(GET, status=500, body="Z" * (5 << 20))], outcome=2, check=error_body_cut),
]

SLOW = [
    Case("slow_segment_once", "The first segment trickles at 300 bytes/s once; the next "
         "request for its bytes asks from the first byte not written.",
         [dict(GET, range="^bytes=0-", nth=1, rate=300)], outcome="ok", stall=True,
         env=SLOW_ENV, args=("--debug",), check=retry_asks_from_first_missing_byte),
    Case("slow_segment_always", "Every segment trickles at 300 bytes/s.",
         [dict(GET, skip=1, rate=300)], outcome="fail", args=("--retry-amount", "0", "--debug"),
         stall=True, env=SLOW_ENV, check=says(TOO_SLOW)),
    Case("slow_versions", "The versions answer trickles at a byte a second.",
         [dict(method="POST", path=r"/files/versions$", rate=1)], outcome="fail", stall=True,
         env=SLOW_ENV, check=says(TOO_SLOW)),
    Case("slow_metadata", "The metadata answers trickle at a byte a second.",
         [dict(method="POST", path=r"/files$", rate=1)], outcome="fail", stall=True,
         env=SLOW_ENV, check=says(TOO_SLOW)),
    Case("slow_group_archive", "The group archives trickle at 100 bytes/s.",
         [dict(GROUP_RULE, rate=100)], want=(S1, S2), outcome="fail", stall=True, env=SLOW_ENV,
         args=("--debug",), check=says(TOO_SLOW)),
]

STALLS = [
    Case("stall_before_headers", "The first request for the file gets no answer at all.",
         [dict(GET, nth=1, stall=STALL_FOREVER)], stall=True),
    Case("stall_mid_segment_once", "One segment stalls mid-body; its retry finishes the file.",
         [dict(GET, nth=2, stall_after=10000, stall=STALL_FOREVER)], outcome="ok", stall=True),
    Case("stall_mid_segment_always", "Every segment stalls mid-body.",
         [dict(GET, skip=1, stall_after=10000, stall=STALL_FOREVER)], outcome="fail",
         args=("--retry-amount", "0"), stall=True),
    Case("stall_whole_body", "No Content-Length, and the body stalls after 1000 bytes.",
         [dict(GET, drop_headers=["Content-Length"], stall_after=1000, stall=STALL_FOREVER)],
         outcome="fail", args=("--retry-amount", "0"), stall=True),
    Case("stall_versions", "The versions request gets no answer.",
         [dict(method="POST", path=r"/files/versions$", stall=STALL_FOREVER)],
         outcome="fail", stall=True),
    Case("stall_metadata", "The metadata requests get no answer.",
         [dict(method="POST", path=r"/files$", stall=STALL_FOREVER)], outcome="fail",
         stall=True),
    Case("stall_group_archive", "The group archive requests get no answer.",
         [dict(GROUP_RULE, stall=STALL_FOREVER)], want=(S1, S2), outcome="fail", stall=True),
    Case("stall_group_archive_mid_body", "The group archive stalls after 600 bytes.",
         [dict(GROUP_RULE, stall_after=600, stall=STALL_FOREVER)], want=(S1, S2),
         outcome="fail", stall=True),
]


def asked_from_one_byte_at_most(times):
    """A check: no more than `times` of the hostile run's range requests for the big file
    start at any one byte. An attempt that delivers nothing asks again from the same byte, and
    so does a worker taking over a whole range; only the range's one budget bounds them."""
    def check(test, run):
        starts = collections.Counter(byte_range(r)[0] for r in run.requests
                                     if r.get("file_id") == BIG and r.get("range"))
        start, most = starts.most_common(1)[0]
        test.assertLessEqual(most, times, f"{most} requests asked for bytes from {start}: a "
                             "range was given a fresh budget\n" + run.hostile.text())
    return check


EIGHT = ("-n", "8")
# Attempts that deliver no byte, per range and pass, and the passes of the default settings.
NO_BYTE_ATTEMPTS, PASSES = 6, 2
LARGE = 40_000_000
HUGE = 100_000_000    # where the time a file may lose is far less than its segments' retries
FAST_STALL = {"NUV_INTERNAL_STALL_SECONDS": "1"}
BUSY = dict(GET, range="^bytes", status=429)

# Runs that once never ended, or ended too late: each ends with its bound, the default eight
# workers at work.
ENDINGS = [
    Case(f"range_shifted_{name}", f"Every range answered with the bytes {shift} further on, "
         f"honestly labelled, {what}: the failing ranges pass from worker to worker, but none "
         "gets a fresh budget.", [dict(GET, shift_range=shift, range=asked)], outcome=2,
         args=(*EIGHT, "--limit-rate", "40M"), env={"NUV_INTERNAL_BACKOFF_SCALE": "1"}, big_size=LARGE,
         check=asked_from_one_byte_at_most(NO_BYTE_ATTEMPTS * PASSES))
    for name, shift, asked, what in (
        ("always", 1000, "", "every one"),
        ("but_the_first", 65536, "^bytes=[1-9]", "all but those from the first byte"),
        ("past_half", 3_000_000, "^bytes=[5-9][0-9]{6}-", "those from 5 MB on"))
] + [
    Case("range_capped_at_64k", "Every range answer capped at 64 KiB: each answer delivers "
         "bytes, so the file arrives whole.", [dict(GET, cap_range=65536)], outcome="ok",
         args=EIGHT, big_size=LARGE),
    Case("busy_for_ever_long_pause", "Every request for the file, its information request "
         "too, answered 503 with Retry-After: 300, a pause longer than the file may lose.",
         [dict(GET, status=503, headers={"Retry-After": "300"})], outcome=2, args=EIGHT,
         stall=True, env=FAST_STALL),
    Case("busy_for_ever_short_pause", "Every range request answered 429 with Retry-After: 3: "
         "the pauses add up to the file's bound.", [dict(BUSY, headers={"Retry-After": "3"})],
         outcome=2, args=EIGHT, stall=True, env=FAST_STALL),
    Case("stall_after_bytes_always", "Every range answer stalls after 10000 bytes: each "
         "attempt delivers some, yet the stalls add up to the file's bound.",
         [dict(GET, skip=1, stall_after=10000, stall=STALL_FOREVER)], outcome=2, args=EIGHT,
         stall=True, env=FAST_STALL, big_size=HUGE),
    Case("trickle_always", "Every range answer trickles at 300 bytes/s, eight workers and "
         "the default retries.", [dict(GET, skip=1, rate=300)], outcome=2, args=EIGHT,
         stall=True, env={**FAST_STALL, "NUV_INTERNAL_SLOW_SECONDS": "1"}, big_size=HUGE),
]


NOTE = {"ann-1": "note one\n"}
RELATED_FAILS = says("The related file")
NAME_TAKEN = says("would be both")


def side_files(*related, annotations=NOTE, **kw):
    return dict(related=related, annotations=annotations, **kw)


SIDE_FILES = [
    Case("related_ranges_fail", "Every range request for the 11 MB related file fails: it "
         "keeps no final name, and the big file fails naming it.",
         [dict(method="GET", path=path_rule(R1), range="^bytes", status=500)],
         outcome=2, check=RELATED_FAILS, **side_files(R1)),
    Case("related_md5_wrong", "The related file comes with the Content-MD5 of other bytes.",
         [dict(method="GET", path=path_rule(R2), headers={"Content-MD5": "0" * 32})],
         outcome=2, check=RELATED_FAILS, **side_files(R2)),
    Case("related_whole_body_cut", "No Content-Length for the related file, and its body ends "
         "cleanly at a third: its Content-MD5 refuses it.",
         [dict(method="GET", path=path_rule(R2), drop_headers=["Content-Length"],
               truncate_after=SIZES[R2] // 3)],
         outcome=2, check=RELATED_FAILS, **side_files(R2)),
    Case("related_named_like_big_file", "The related file, as long as the big file, has its "
         "name: neither replaces the other.", names={R1: f"{BIG}.dat"}, outcome=2,
         check=NAME_TAKEN, **side_files(R1)),
    Case("related_named_like_partial_file", "The related file, as long as the big file, is "
         "named like its partial file: the big file's digest must not pass for it.",
         names={R1: f"{BIG}.dat.partial"}, outcome=2, check=NAME_TAKEN, **side_files(R1)),
    Case("related_named_logs", "The related file is named like the state folder.",
         names={R2: "logs"}, outcome=2, check=NAME_TAKEN, **side_files(R2)),
    Case("related_named_annotations", "The related file is named annotations.txt.",
         names={R2: "annotations.txt"}, outcome=2, check=NAME_TAKEN, **side_files(R2)),
    Case("related_names_alike", "Two related files of one name.",
         names={R2: "index.bai", R3: "index.bai"}, outcome=2, check=NAME_TAKEN,
         **side_files(R2, R3)),
    Case("big_file_named_annotations", "The big file itself is named annotations.txt, and "
         "has annotations.", names={BIG: "annotations.txt"}, outcome=2,
         check=says("'annotations.txt' would be both the annotations and the file big-1."),
         **side_files()),
    Case("annotations_server_error", "The annotations are answered 500 by both APIs.",
         [dict(ANNOTATIONS_RULE, status=500, body="broken")], outcome=2,
         check=says("The annotations of big-1 could not be downloaded"), **side_files()),
    Case("annotations_bomb", "annotations.txt unpacks to 256 MiB and one byte more.",
         [dict(ANNOTATIONS_RULE, status=200, body=bomb("annotations.txt", (256 << 20) + 1))],
         outcome=2, check=says("holds more than 268435456 bytes"), **side_files()),
]


def leftover_of(file_id, name):
    """Leaves the file's exact bytes in its folder under a name an unfinished write leaves."""
    def plant(box):
        folder = os.path.join(box.dl, file_id)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(blob(SIZES[file_id], file_id))
        return []
    return plant


def lands_under_its_name(file_id):
    def check(test, run):
        final = os.path.join(file_id, file_id + ".dat")
        test.assertEqual(run.found["hostile"].get(final), blob(SIZES[file_id], file_id),
                         "the file was not written under its own name\n" + run.hostile.text())
        test.assertNotIn("already present", run.hostile.out, run.hostile.text())
    return check


KEPT = SIZES[BIG] - 192 * 1024   # the one segment stops 192 KiB short of the end, for good

LEFTOVERS = [
    Case(f"leftover_{label}", f"The small file's exact bytes under {name!r} in its folder are "
         "not taken for the file.", [], want=(S1,), outcome="ok", plant=leftover_of(S1, name),
         check=lands_under_its_name(S1))
    for label, name in (("partial", S1 + ".dat.partial"), ("temporary", "." + S1 + ".dat.a1B2c3"))
] + [
    Case("resume_line_with_a_gap", "A big file 192 KiB short: the resume line does not round "
         "the gap away.",
         [dict(GET, range=r"^bytes=0-", truncate_after=KEPT),
          dict(GET, range=r"^bytes=%d-" % KEPT, status=500, body="broken")],
         args=("-n", "1"), outcome=2,
         check=says("Run the same command again to resume: 10.3 MiB of 10 MiB kept.")),
]


class Leftovers(HostileTest):
    pass


class LengthsAndRanges(HostileTest):
    pass


class Names(HostileTest):
    pass


class Links(HostileTest):
    pass


class Stalls(HostileTest):
    parallel = True


class SideFiles(HostileTest):
    pass


class TokenEchoed(HostileTest):
    pass


class Bounds(HostileTest):
    pass


class Slow(HostileTest):
    parallel = True


class Endings(HostileTest):
    parallel = True  # several of these runs at once, as a user's scripts would


add_cases(LengthsAndRanges, LENGTHS_AND_RANGES, download_case, check_download)
add_cases(Names, NAMES, download_case, check_download)
add_cases(Links, LINKS, download_case, check_download)
add_cases(Stalls, STALLS, download_case, check_download)
add_cases(SideFiles, SIDE_FILES, download_case, check_download)
add_cases(TokenEchoed, TOKEN_ECHOED, download_case, check_download)
add_cases(Bounds, BOUNDS, download_case, check_download)
add_cases(Slow, SLOW, download_case, check_download)
add_cases(Leftovers, LEFTOVERS, download_case, check_download)
add_cases(Endings, ENDINGS, download_case, check_download)
