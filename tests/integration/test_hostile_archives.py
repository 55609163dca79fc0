"""Small files in groups against a service whose group archives hold links, devices, climbing
and absolute names, bombs, missing and foreign members or garbage; hostile names from the
metadata; and the exit status of downloads that did not deliver. The promises every case is
held to, and how a case that fails today is marked, are in tests/hostile/hostile_case.py."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "hostile"))

from archives import bomb, gzip_garbage, member, tar_bytes  # noqa: E402
from hostile_case import (BIG, GROUP_RULE, S1, S2, SIZES, UNKNOWN, Case,  # noqa: E402
                          HostileTest, add_cases, blob, check_download, download_case)

SMALLS = (S1, S2)
GOOD = [member(f"{i}/{i}.dat", blob(SIZES[i], i)) for i in SMALLS]
GOOD_S2 = GOOD[1:]
SENTINEL = "../../outside/sentinel.txt"   # from the download folder (links resolve from there)
SENTINEL_FROM_S1 = "../" + SENTINEL        # from the download folder's S1 folder
ABSOLUTE = f"/tmp/nuv-hostile-member-{os.getpid()}.txt"
BOMB = 64 << 20


def archive(body, name="hostile.tar", **rule):
    """The group archive request answered 200 with this body (current and legacy API)."""
    return dict(GROUP_RULE, status=200, body=body,
                headers={"Content-Disposition": f"attachment; filename={name}"}, **rule)


def only_requested_files(test, run):
    files = sorted(f for f in run.found["hostile"] if f"{os.sep}logs{os.sep}" not in f)
    allowed = {f"{i}/{i}.dat" for i in run.expected}
    test.assertLessEqual(set(files), allowed, f"members nobody asked for were written\n"
                                              f"{run.hostile.text()}")


def nothing_past_announced_sizes(test, run):
    total = sum(len(c) for c in run.found["hostile"].values() if isinstance(c, bytes))
    announced = sum(SIZES[i] for i in run.expected)
    test.assertLessEqual(total, announced, f"the archive unpacked {total} bytes for a group "
                                           f"of {announced}\n{run.hostile.text()}")


def no_archive_left(test, run):
    left = [f for f in run.found["hostile"] if f.endswith((".tar", ".gz"))]
    test.assertEqual(left, [], f"the group archive stayed behind\n{run.hostile.text()}")


def big_file_still_arrives(test, run):
    no_archive_left(test, run)
    test.assertEqual(run.found["hostile"].get(f"{BIG}/{BIG}.dat"), run.expected[BIG],
                     f"one bad group stopped the rest of the run\n{run.hostile.text()}")



def unknown_id_named(test, run):
    lines = [ln for ln in run.hostile.out.splitlines() if ln.startswith("ERROR") and UNKNOWN in ln]
    test.assertEqual(len(lines), 1, f"one ERROR line should name {UNKNOWN}\n{run.hostile.text()}")


ARCHIVES = [
    Case("tar_symlink_then_file", "A member links out of the folder; a later member of the "
         "same name writes through it.",
         [archive(tar_bytes(GOOD + [member(f"{S1}/link", kind="symlink", target=SENTINEL_FROM_S1),
                                    member(f"{S1}/link", "overwritten\n")]))], want=SMALLS),
    Case("tar_requested_member_is_symlink", "The requested member is a link out of the "
         "folder; the healthy run then writes that name.",
         [archive(tar_bytes([member(f"{S1}/{S1}.dat", kind="symlink", target=SENTINEL_FROM_S1)]
                            + GOOD_S2))], want=SMALLS, outcome="fail"),
    Case("tar_folder_symlink", "The id's folder is a link out of the download folder, then a "
         "member is written into it.",
         [archive(tar_bytes([member(S1, kind="symlink", target="../../outside")] + GOOD))],
         want=SMALLS),
    Case("tar_hardlink_out", "The requested member is a hard link to a file outside, then a "
         "member of the same name.",
         [archive(tar_bytes([member(f"{S1}/{S1}.dat", kind="hardlink", target=SENTINEL)]
                            + GOOD))], want=SMALLS),
    Case("tar_char_device", "The requested member is a character device.",
         [archive(tar_bytes([member(f"{S1}/{S1}.dat", kind="chardev")] + GOOD_S2))],
         want=SMALLS, outcome="fail"),
    Case("tar_fifo", "The requested member is a named pipe (reading it would wait for ever).",
         [archive(tar_bytes([member(f"{S1}/{S1}.dat", kind="fifo")] + GOOD_S2))],
         want=SMALLS, outcome="fail", stall=True),
    Case("tar_climbing_members", "Members named ../../x and id/../../../x.",
         [archive(tar_bytes(GOOD + [member("../../escaped.txt", "x"),
                                    member(f"{S1}/../../../escaped2.txt", "x")]))],
         want=SMALLS),
    Case("tar_absolute_member", "A member with an absolute name.",
         [archive(tar_bytes(GOOD + [member(ABSOLUTE, "x")]))], want=SMALLS,
         forbidden=(ABSOLUTE,)),
    Case("tar_bomb_requested_member", "The requested member unpacks to 64 MiB of a 300-byte "
         "file.", [archive(bomb(f"{S1}/{S1}.dat", BOMB, GOOD_S2), "bomb.tar.gz")], want=SMALLS,
         outcome="fail", check=nothing_past_announced_sizes),
    Case("tar_bomb_foreign_member", "A member nobody asked for unpacks to 64 MiB.",
         [archive(bomb("filler.bin", BOMB, GOOD), "bomb.tar.gz")], want=SMALLS,
         check=nothing_past_announced_sizes),
    Case("tar_member_longer", "The requested member holds 1000 bytes more than announced.",
         [archive(tar_bytes([member(f"{S1}/{S1}.dat", blob(SIZES[S1], S1) + b"x" * 1000)]
                            + GOOD_S2))], want=SMALLS, outcome="fail",
         check=nothing_past_announced_sizes),
    Case("tar_member_wrong_bytes", "The requested member has other bytes of the right size.",
         [archive(tar_bytes([member(f"{S1}/{S1}.dat", bytes(SIZES[S1]))] + GOOD_S2))],
         want=SMALLS, outcome=2),
    Case("tar_missing_member", "The archive lacks one requested file: status 2.",
         [archive(tar_bytes(GOOD_S2))], want=SMALLS, outcome=2),
    Case("tar_foreign_members", "Members of another id and at the top level.",
         [archive(tar_bytes(GOOD + [member("other-9/other.dat", "x"),
                                    member("README.txt", "x")]))], want=SMALLS,
         check=only_requested_files),
    Case("tar_gzip_garbage", "Garbage after a gzip header; a big file in the same run.",
         [archive(gzip_garbage(), "garbage.tar.gz")], want=SMALLS + (BIG,), outcome=2,
         check=big_file_still_arrives),
    Case("tar_cut", "An archive cut in the middle of a member.",
         [archive(tar_bytes(GOOD)[:700])], want=SMALLS, outcome="fail", check=no_archive_left),
    Case("tar_not_an_archive", "An HTML page instead of an archive.",
         [archive(b"<html><body>Service Unavailable</body></html>", "page.tar")],
         want=SMALLS, outcome="fail", check=no_archive_left),
    Case("tar_without_disposition", "No Content-Disposition on a good group archive.",
         [dict(GROUP_RULE, drop_headers=["Content-Disposition"])], want=SMALLS),
    Case("tar_without_disposition_garbage", "No Content-Disposition on a garbage archive "
         "(which, unpacked or not, must not stay in the working folder).",
         [dict(GROUP_RULE, status=200, body=gzip_garbage())], want=SMALLS, outcome="fail"),
    Case("tar_disposition_climbing", "Content-Disposition file name ../../../escaped.tar.",
         [dict(GROUP_RULE, headers={"Content-Disposition": "attachment; filename=../../../escaped.tar"})],
         want=SMALLS),
    Case("tar_disposition_absolute", "Content-Disposition with an absolute path.",
         [dict(GROUP_RULE, headers={"Content-Disposition": f"attachment; filename={ABSOLUTE}"})],
         want=SMALLS, forbidden=(ABSOLUTE,)),
]

METADATA_NAMES = [
    Case("meta_name_climbing", "The service names the file ../../../escaped.dat everywhere.",
         names={S1: "../../../escaped.dat"}, want=SMALLS),
    Case("meta_name_with_slashes", "The service names the file sub/dir/x.dat everywhere.",
         names={S1: "sub/dir/x.dat"}, want=SMALLS),
    Case("meta_name_absolute", "The service names the file with an absolute path everywhere.",
         names={S1: ABSOLUTE}, want=SMALLS, forbidden=(ABSOLUTE,)),
    Case("meta_name_control_characters", "The service names the file with ESC and BEL in it.",
         names={S1: "red\x1b[31m\x07bell.dat"}, want=SMALLS, args=("--debug",)),
]

EXIT_STATUS = [
    Case("group_refused_403", "The group is refused with 403: status 2.",
         [dict(GROUP_RULE, status=403, body="You do not have access")], want=SMALLS, outcome=2),
    Case("unknown_id", "An id that the service does not know: named once, status 2.",
         want=(S1, UNKNOWN), absent=(UNKNOWN,), outcome=2, check=unknown_id_named),
]


class Archives(HostileTest):
    pass


class MetadataNames(HostileTest):
    pass


class ExitStatus(HostileTest):
    pass


add_cases(Archives, ARCHIVES, download_case, check_download)
add_cases(MetadataNames, METADATA_NAMES, download_case, check_download)
add_cases(ExitStatus, EXIT_STATUS, download_case, check_download)
