#!/usr/bin/env python3
"""Sample data for the demo: python3 demo_data.py DIR [--big-size BYTES] [--json]

Writes DIR/data (the service's data folder) and DIR/upload (files to upload and their manifest):
  - three small open files (fetched together as one group archive),
  - one big file (48 MiB of pseudo-random bytes by default) with an index file, a metadata file
    and two annotations,
  - two upload submissions: a small file (one PUT) and a 12 MiB file (multipart with 5 MiB parts),
    listed in DIR/upload/manifest.yml.
Prints the ids to download, one per line; with --json prints instead
  {"download": [ids], "upload_ids": [ids], "upload_dir": DIR/upload,
   "upload_manifest": DIR/upload/manifest.yml, "data": DIR/data}
Ids are fixed UUIDs, so running it again gives the same data.
"""

import argparse
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nuvstore import Store, pseudo_random_file  # noqa: E402

NAMESPACE = uuid.UUID("6f1c3a52-9d8e-4b1a-a0c4-2f7d5e9b8c31")
PROJECT = "DEMO-PROJECT"


def demo_id(name):
    return str(uuid.uuid5(NAMESPACE, name))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("--big-size", type=int, default=48 << 20)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.dir)
    store = Store(os.path.join(root, "data"))
    small = []
    for i, text in enumerate(["alpha\n" * 200, "beta\n" * 900, "gamma\n" * 50]):
        file_id = demo_id(f"small-{i}")
        store.add_file(file_id, data=text.encode(), name=f"sample-{i}.txt")
        small.append(file_id)
    index_id, meta_id = demo_id("big-index"), demo_id("big-metadata")
    store.add_file(index_id, data=b"index of the big file\n" * 64, name="big.bin.idx")
    store.add_file(meta_id, data=b'{"sample": "big", "reads": 123456}\n', name="big.metadata.json")
    big = demo_id("big")
    store.add_file(big, generate=args.big_size, seed=42, name="big.bin",
                   index_files=[index_id], metadata_files=[meta_id],
                   annotations={demo_id("annotation-0"): "id\tcategory\tnote\n"
                                                         f"{demo_id('annotation-0')}\tGeneral\tSample annotation\n",
                                demo_id("annotation-1"): f"{demo_id('annotation-1')}\tNotice\tSecond annotation\n"})

    upload_dir = os.path.join(root, "upload")
    os.makedirs(upload_dir, exist_ok=True)
    uploads = [("upload-small", "notes.txt", None), ("upload-big", "reads.bin", 12 << 20)]
    entries = []
    for name, file_name, size in uploads:
        file_id = demo_id(name)
        path = os.path.join(upload_dir, file_name)
        if size is None:
            with open(path, "w") as f:
                f.write("a small file sent in one request\n" * 100)
        else:
            pseudo_random_file(path, size, seed=7)
        store.set_submission(file_id, project_id=PROJECT, file_name=file_name)
        entries.append((file_id, file_name))
    manifest = os.path.join(upload_dir, "manifest.yml")
    with open(manifest, "w") as f:
        f.write("files:\n")
        for file_id, file_name in entries:
            f.write(f"  - id: {file_id}\n    file_name: {file_name}\n    project_id: {PROJECT}\n")

    download = small + [big]
    if args.json:
        print(json.dumps({"download": download, "upload_ids": [e[0] for e in entries],
                          "upload_dir": upload_dir, "upload_manifest": manifest,
                          "data": store.root}, indent=1))
    else:
        print("\n".join(download))
    return 0


if __name__ == "__main__":
    sys.exit(main())
