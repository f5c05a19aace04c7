#!/usr/bin/env python3
"""Each room of src/ includes only the rooms below it, as the README's Layout section shows.

Usage: rooms_test.py SRC_DIR README
The allowed uses are read from the README's Layout table (the "may use" column), so the table and
the code cannot drift apart. Exits 1, naming each include that breaks the order.
"""
import os
import re
import sys

src, readme = sys.argv[1], sys.argv[2]

allowed = {}
in_layout = False
for line in open(readme, encoding="utf-8"):
    if line.startswith("## "):
        in_layout = line.strip() == "## Layout"
        continue
    m = re.match(r"\| `src/([a-z0-9_.]+?)/?` \| (.*?) \| (.*?) \|$", line.strip()) if in_layout else None
    if m:
        room = m.group(1).removesuffix(".cpp")
        uses = re.findall(r"`([a-z0-9]+)`", m.group(3))
        allowed[room] = set(uses)

if not allowed:
    sys.exit("rooms_test: no Layout table found in " + readme)

faults = []
for root, _, files in os.walk(src):
    for name in sorted(files):
        if not name.endswith((".h", ".cpp", ".inc")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, src)
        room = rel.split(os.sep)[0] if os.sep in rel else rel.removesuffix(".cpp")
        if room not in allowed:
            faults.append(f"{rel}: room '{room}' is not in the README's Layout table")
            continue
        for n, text in enumerate(open(path, encoding="utf-8"), 1):
            m = re.match(r'#include "([a-z0-9]+)/', text)
            if m and m.group(1) != room and m.group(1) not in allowed[room]:
                faults.append(f"{rel}:{n}: '{room}' may not use '{m.group(1)}'")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
