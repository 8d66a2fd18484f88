#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Makes clips of a store older: sets the capture time of each clip ID in
# the store's index to AGE seconds before now, writing the index anew and
# renaming it into place as the library writes it, so that a process with
# the store loaded sees a whole index, and a changed one.
# Usage: age_clips.py STORE_DIR ID=AGE...
import json
import os
import sys
import time

store = sys.argv[1]
ages = {int(k): int(v) for k, v in (a.split("=") for a in sys.argv[2:])}
index = os.path.join(store, "clips.json")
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
temporary = index + ".aged"
with open(temporary, "w", encoding="utf-8") as f:
    json.dump(doc, f)
os.rename(temporary, index)
