#!/usr/bin/env python3
"""Each room of src/ includes only the rooms below it, as the design page's rooms table shows.

Usage: rooms_test.py SRC_DIR DESIGN_PAGE
The allowed uses are read from the table under "## The rooms" of the design page (docs/design.md,
its "may use" column), so the table and the code cannot drift apart. Exits 1, naming each include
that breaks the order.
"""
import os
import re
import sys

src, design = sys.argv[1], sys.argv[2]

allowed = {}
in_rooms = False
for line in open(design, encoding="utf-8"):
    if line.startswith("## "):
        in_rooms = line.strip() == "## The rooms"
        continue
    m = re.match(r"\| `src/([a-z0-9_.]+?)/?` \| (.*?) \| (.*?) \|$", line.strip()) if in_rooms else None
    if m:
        room = m.group(1).removesuffix(".cpp")
        uses = re.findall(r"`([a-z0-9]+)`", m.group(3))
        allowed[room] = set(uses)

if not allowed:
    sys.exit("rooms_test: no rooms table under \"## The rooms\" in " + design)

faults = []
for root, _, files in os.walk(src):
    for name in sorted(files):
        if not name.endswith((".h", ".cpp", ".inc")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, src)
        room = rel.split(os.sep)[0] if os.sep in rel else rel.removesuffix(".cpp")
        if room not in allowed:
            faults.append(f"{rel}: room '{room}' is not in the design page's rooms table")
            continue
        for n, text in enumerate(open(path, encoding="utf-8"), 1):
            m = re.match(r'#include "([a-z0-9]+)/', text)
            if m and m.group(1) != room and m.group(1) not in allowed[room]:
                faults.append(f"{rel}:{n}: '{room}' may not use '{m.group(1)}'")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
