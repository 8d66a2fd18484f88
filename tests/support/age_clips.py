#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Makes clips of a store older: sets the capture time of each clip ID in
# the store's index to AGE seconds before now. The index is written anew
# and renamed into place, as the library writes it, so that a process with
# the store loaded sees a whole index, and a changed one; with --in-place
# it is rewritten where it is instead, under the store's lock (flock on the
# directory, as every process using the store takes it), so that nothing
# is renamed into the directory and only a process that loads the store
# again sees the change.
# Usage: age_clips.py STORE_DIR [--in-place] ID=AGE...
import fcntl
import json
import os
import sys
import time

args = [a for a in sys.argv[1:] if a != "--in-place"]
in_place = len(args) < len(sys.argv) - 1
store = args[0]
ages = {int(k): int(v) for k, v in (a.split("=") for a in args[1:])}
index = os.path.join(store, "clips.json")

lock = os.open(store, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(lock, fcntl.LOCK_EX)
with open(index, encoding="utf-8") as f:
    doc = json.load(f)
now = int(time.time())
seen = set()
for clip in doc["clips"]:
    if clip["id"] in ages:
        clip["ts"] = now - ages[clip["id"]]
        seen.add(clip["id"])
missing = set(ages) - seen
if missing:
    sys.exit(f"age_clips.py: no clip {sorted(missing)} in {index}")
if in_place:
    with open(index, "r+", encoding="utf-8") as f:
        json.dump(doc, f)
        f.truncate()
else:
    temporary = index + ".aged"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.rename(temporary, index)
os.close(lock)
