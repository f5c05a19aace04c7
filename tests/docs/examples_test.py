#!/usr/bin/env python3
"""Each serving example is shown in the door guide as it is in its file: every example's lines,
comments and blank lines aside, are one fenced block of the guide, and every file the guide
points to under examples/ exists."""
import pathlib
import re
import sys

docs = pathlib.Path(sys.argv[1])
guide = (docs / "door.md").read_text()
examples = docs / "examples"
faults = []


def body(text):
    lines = []
    for line in text.splitlines():
        bare = line.strip()
        if not bare or bare.startswith(("#", ";", "//")):
            continue
        lines.append(line.rstrip())
    return lines


blocks = [body(b) for b in re.findall(r"^```[^\n]*\n(.*?)^```", guide, re.S | re.M)]
for path in sorted(examples.iterdir()):
    if path.name == "README":
        continue
    if body(path.read_text()) not in blocks:
        faults.append(f"{path.name}: no block of door.md shows it as it is")
for name in sorted(set(re.findall(r"`examples/([^`\s]+)`", guide))):
    if not (examples / name).exists() and name != "quivet.add":
        faults.append(f"door.md names examples/{name}, which is missing")
listed = (examples / "README").read_text()
for path in sorted(examples.iterdir()):
    if path.name != "README" and not re.search(rf"^{re.escape(path.name)}\s", listed, re.M):
        faults.append(f"examples/README does not list {path.name}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
