#!/usr/bin/env python3
"""Every link between the tree's pages leads to a file that is there, and a link to a heading
(page.md#heading) to a heading the page has, so a section moved or renamed cannot leave a link
behind it.

Usage: links_test.py SOURCE_DIR
The pages are README.md, CONTRIBUTING.md, docs/*.md and bench/README.md. Links to the web are
left alone. A heading's anchor is made as GitHub makes it: lower case, every character but
letters, digits, '-', '_' and blanks dropped, blanks as '-', a repeated one numbered. Exits 1,
naming each link that leads nowhere.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
pages = [root / "README.md", root / "CONTRIBUTING.md", root / "bench" / "README.md"]
pages += sorted((root / "docs").glob("*.md"))

FENCE = re.compile(r"^\s*(```|~~~)")
CODE = re.compile(r"(`+).*?\1")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def prose(path):
    """The page's lines, inline code taken out; a fenced block's lines (and fences) blank."""
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
            yield ""
            continue
        yield "" if fenced else CODE.sub("", line)


def heading_anchors(path):
    """The anchors of the page's headings, their inline code kept as GitHub keeps its text."""
    seen = {}
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        m = None if fenced else re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else f"{slug}-{count}"


faults = []
known = {}
for page in pages:
    if not page.exists():
        faults.append(f"{page.relative_to(root)}: the page is missing")
        continue
    # A link's text may run over a line end: the page is searched whole, fenced blocks blanked.
    text = "\n".join(prose(page))
    for m in LINK.finditer(text):
        target = m.group(1)
        if re.match(r"[a-z][a-z0-9+.-]*:", target):
            continue
        name, _, anchor = target.partition("#")
        dest = (page.parent / name).resolve() if name else page
        where = f"{page.relative_to(root)}:{text.count(chr(10), 0, m.start(1)) + 1}: {target}"
        if not dest.exists():
            faults.append(f"{where}: no such file")
        elif anchor and dest.suffix != ".md":
            faults.append(f"{where}: a heading asked for in a file that is no page")
        elif anchor:
            if dest not in known:
                known[dest] = set(heading_anchors(dest))
            if anchor not in known[dest]:
                faults.append(f"{where}: no such heading")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
