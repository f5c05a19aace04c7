#!/usr/bin/env python3
"""Writes the sample advert sample/quivet.add in code page 437 bytes.

Usage: python3 tools/make_sample_advert.py [TABLE.tsv] > sample/quivet.add
TABLE.tsv has one byte a line: byte TAB U+XXXX TAB glyph (the code page 437 glyph table); it
defaults to src/cp437/cp437.tsv, the committed input. tools/regenerate runs this.

The art below is Unicode text. Every character is turned into its code page 437 byte; a character
with no such byte, a byte below 0x20 or 0x7F (the screen would act on it instead of showing it),
a line over 80 characters or more than 23 lines stop the script with an error. Each line ends with
CR LF and the file ends with one Ctrl-Z.
"""
import os
import sys

DEFAULT_TABLE = os.path.join(os.path.dirname(__file__), "..", "src", "cp437", "cp437.tsv")

MAX_WIDTH = 80
MAX_LINES = 23  # row 24 holds the "press Enter" line

WIDTH = 78  # the frame: columns 1 to 78, so no line reaches column 80

# Block letters, five rows each. A drop shadow of light shade is added below and to the right.
LETTERS = {
    "Q": [
        "▄███████▄",
        "███   ███",
        "███   ███",
        "███ ▀▄███",
        "▀█████▀██▄",
    ],
    "U": [
        "███   ███",
        "███   ███",
        "███   ███",
        "███   ███",
        "▀███████▀",
    ],
    "i": [
        "▀▀▀",
        "▄▄▄",
        "███",
        "███",
        "███",
    ],
    "V": [
        "███   ███",
        "███   ███",
        "▀██▄ ▄██▀",
        " ▀██▄██▀",
        "   ▀█▀",
    ],
    "E": [
        "█████████",
        "███",
        "███████",
        "███",
        "█████████",
    ],
    "T": [
        "█████████",
        "   ███",
        "   ███",
        "   ███",
        "   ███",
    ],
}


def logo(word, gap=2):
    """The word in block letters, with its drop shadow: six rows of equal length."""
    widths = {ch: max(len(r) for r in rows) for ch, rows in LETTERS.items()}
    rows = []
    for r in range(5):
        parts = [LETTERS[ch][r].ljust(widths[ch]) for ch in word]
        rows.append((" " * gap).join(parts))
    width = max(len(r) for r in rows) + 1
    grid = [list(r.ljust(width)) for r in rows] + [list(" " * width)]
    for r in range(4, -1, -1):
        for c in range(width - 1, -1, -1):
            if grid[r][c] in "█▀▄" and grid[r + 1][c + 1] == " ":
                grid[r + 1][c + 1] = "░"
    return ["".join(g).rstrip() for g in grid]


def framed(text="", align="left", indent=3):
    """One line inside the double frame."""
    inner = WIDTH - 2
    if align == "center":
        body = text.center(inner)
    else:
        body = (" " * indent + text).ljust(inner)
    if len(body) > inner:
        sys.exit("make_sample_advert: text too wide for the frame: %r" % text)
    return "║" + body + "║"


def rule(left, fill, right):
    return left + fill * (WIDTH - 2) + right


def boxed(title, items, margin=3):
    """A single-line box with a title on its top edge, filling the frame less a margin each side."""
    width = WIDTH - 2 - 2 * margin
    top = "┌─── " + title + " "
    out = [framed(top + "─" * (width - len(top) - 1) + "┐", indent=margin)]
    for item in items:
        out.append(framed("│  " + item.ljust(width - 4) + "│", indent=margin))
    out.append(framed("└" + "─" * (width - 2) + "┘", indent=margin))
    return out


def advert():
    inner = WIDTH - 2
    lines = [rule("╔", "═", "╗"), framed()]
    art = logo("QUiVET")
    art_width = max(len(r) for r in art)
    pad = (inner - art_width) // 2
    for row in art:
        lines.append("║" + (" " * pad + row).ljust(inner) + "║")
    lines += [
        framed("·∙■  Q U i V E T   C O U R i E R S  ■∙·", "center"),
        rule("╠", "═", "╣"),
        framed(),
        framed("QUiVET COURiERS moves fresh releases between boards: fast, reliable and"),
        framed("on time, night after night, from the first call to the last byte."),
        framed(),
    ] + boxed("WANTED", [
        "■  Couriers with fast modems:  14.4k  ∙  28.8k  ∙  33.6k",
        "■  Multiple lines, so more than one board gets it at once",
        "■  Big storage, and the will to keep it moving",
    ]) + [
        framed(),
        framed("Want in?  Apply by answering the questions that follow.", "center"),
        framed(),
        rule("╚", "═", "╝"),
    ]
    return lines


def load_table(path):
    """Unicode character -> code page 437 byte. A glyph shown by more than one byte (the blank)
    takes the printable byte."""
    table = {}
    for line in open(path, encoding="utf-8"):
        if line.startswith("#") or not line.strip():
            continue
        byte, point = line.rstrip("\n").split("\t")[:2]
        b = int(byte, 16)
        ch = chr(int(point[2:], 16))
        printable = 0x20 <= b < 0x7F or b >= 0x80
        if ch not in table or (printable and not table[ch][1]):
            table[ch] = (b, printable)
    if len(table) < 200:
        sys.exit("make_sample_advert: %s does not look like the code page 437 table" % path)
    return table


def encode(lines, table):
    if len(lines) > MAX_LINES:
        sys.exit("make_sample_advert: %d lines, at most %d fit" % (len(lines), MAX_LINES))
    out = bytearray()
    for n, line in enumerate(lines, 1):
        if len(line) > MAX_WIDTH:
            sys.exit("make_sample_advert: line %d has %d characters, at most %d fit"
                     % (n, len(line), MAX_WIDTH))
        for col, ch in enumerate(line, 1):
            if ch not in table:
                sys.exit("make_sample_advert: line %d column %d: %r (U+%04X) has no code page 437 byte"
                         % (n, col, ch, ord(ch)))
            b, printable = table[ch]
            if not printable or b == 0xFF:
                sys.exit("make_sample_advert: line %d column %d: %r would be byte 0x%02X, which the "
                         "screen acts on or shows blank" % (n, col, ch, b))
            out.append(b)
        out += b"\r\n"
    out.append(0x1A)
    return bytes(out)


def main():
    if len(sys.argv) > 2:
        sys.exit("usage: make_sample_advert.py [TABLE.tsv] > sample/quivet.add")
    data = encode(advert(), load_table(sys.argv[1] if len(sys.argv) == 2 else DEFAULT_TABLE))
    sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main()
