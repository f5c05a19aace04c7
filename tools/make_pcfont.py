#!/usr/bin/env python3
"""Writes a TrueType font whose glyphs are an 8x16 PSF console font's pixels, as squares.

Usage: python3 tools/make_pcfont.py FONT.psf[.gz] OUT.ttf

The web page draws the form's screen with it. Each bitmap pixel becomes a square of 64 units in
an em of 1024, the em being the cell's height, so at a size of 16 device pixels each square
covers one device pixel exactly, at 32 four, and so on: the glyphs are the bitmap, with no grey
edges. The em is all ascent (the baseline is the cell's bottom): browsers round a font's ascent
and descent to whole CSS pixels, and with no descent only the cell's height is rounded, never
where the glyph sits in it. The advance is a hair over half the em, so that the width a browser
measures (in steps of a fraction of a pixel, rounded down) times the device pixel ratio still
reaches the cell's 8 pixels at fractional sizes. Each glyph answers for every code point the
PSF's own Unicode table gives it (PSF1 or PSF2; sequences are left out); a font without that
table is refused, since its glyphs would have no code points.

The output depends only on the input (no dates in it), so a build makes the same bytes each time.
Only the standard library: the build runs this where no font tools are installed.
"""
import gzip
import struct
import sys

PIXEL = 64          # font units per bitmap pixel
WIDTH, HEIGHT = 8, 16
EM = HEIGHT * PIXEL
ADVANCE = WIDTH * PIXEL + 1
BASELINE = HEIGHT   # bitmap rows above the baseline
ASCENT = BASELINE * PIXEL
DESCENT = (HEIGHT - BASELINE) * PIXEL
FAMILY = "QuivetPC"


def fail(why):
    sys.exit("make_pcfont.py: " + why)


def read_psf(path):
    """The glyph bitmaps (HEIGHT bytes each, top row first) and {code point: glyph index}."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] == b"\x36\x04":
        mode, size = data[2], data[3]
        count = 512 if mode & 1 else 256
        if not mode & 6:
            fail(path + " has no Unicode table")
        width, height, start = 8, size, 4
        table = data[start + count * size:]
        entries = split_psf1_table(table, count)
    elif data[:4] == b"\x72\xb5\x4a\x86":
        _, start, flags, count, size, height, width = struct.unpack("<7I", data[4:32])
        if not flags & 1:
            fail(path + " has no Unicode table")
        entries = split_psf2_table(data[start + count * size:], count)
    else:
        fail(path + " is not a PSF font")
    if (width, height) != (WIDTH, HEIGHT) or size != HEIGHT:
        fail("%s is %dx%d, not %dx%d" % (path, width, height, WIDTH, HEIGHT))
    glyphs = [data[start + i * size:start + (i + 1) * size] for i in range(count)]
    if len(glyphs[-1]) != size:
        fail(path + " is cut short")
    cmap = {}
    for index, points in enumerate(entries):
        for cp in points:
            cmap.setdefault(cp, index)  # a code point given twice keeps its first glyph
    return glyphs, cmap


def split_psf1_table(table, count):
    words = struct.unpack("<%dH" % (len(table) // 2), table[:len(table) // 2 * 2])
    return split(words, count, 0xFFFE, 0xFFFF)


def split_psf2_table(table, count):
    entries, pos = [], 0
    for _ in range(count):
        end = table.index(b"\xff", pos)
        singles = table[pos:end].split(b"\xfe")[0]  # what follows 0xFE are sequences
        entries.append([ord(c) for c in singles.decode("utf-8")])
        pos = end + 1
    return entries


def split(words, count, sequence, stop):
    entries, current, in_sequence = [], [], False
    for w in words:
        if w == stop:
            entries.append(current)
            current, in_sequence = [], False
        elif w == sequence:
            in_sequence = True
        elif not in_sequence:
            current.append(w)
        if len(entries) == count:
            break
    if len(entries) != count:
        fail("the Unicode table is cut short")
    return entries


def rectangles(bitmap):
    """The glyph's ink as rectangles (column, row, width, height): each row's runs, with the same
    run in the rows below joined on."""
    open_runs, done = {}, []
    for row in range(HEIGHT + 1):
        bits = bitmap[row] if row < HEIGHT else 0
        runs, col = set(), 0
        while col < WIDTH:
            if bits & (0x80 >> col):
                end = col
                while end < WIDTH and bits & (0x80 >> end):
                    end += 1
                runs.add((col, end - col))
                col = end
            else:
                col += 1
        for run in list(open_runs):
            if run not in runs:
                top = open_runs.pop(run)
                done.append((run[0], top, run[1], row - top))
        for run in runs:
            open_runs.setdefault(run, row)
    return sorted(done, key=lambda r: (r[1], r[0]))


def glyph_data(bitmap):
    """A simple glyf entry (b"" for a blank glyph) and its bounds."""
    rects = rectangles(bitmap)
    if not rects:
        return b"", (0, 0, 0, 0), 0
    points, ends = [], []
    for col, row, w, h in rects:
        x0, x1 = col * PIXEL, (col + w) * PIXEL
        y1 = ASCENT - row * PIXEL
        y0 = y1 - h * PIXEL
        # Clockwise, as TrueType fills its outer contours.
        points += [(x0, y0), (x0, y1), (x1, y1), (x1, y0)]
        ends.append(len(points) - 1)
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    bounds = (min(xs), min(ys), max(xs), max(ys))
    flags, xbytes, ybytes = bytearray(), bytearray(), bytearray()
    px = py = 0
    for x, y in points:
        flag = 0x01  # on the curve
        flag |= delta(x - px, 0x02, 0x10, xbytes)
        flag |= delta(y - py, 0x04, 0x20, ybytes)
        flags.append(flag)
        px, py = x, y
    out = struct.pack(">h4h", len(rects), *bounds)
    out += struct.pack(">%dH" % len(ends), *ends) + struct.pack(">H", 0)
    out += bytes(flags) + bytes(xbytes) + bytes(ybytes)
    return out, bounds, len(points)


def delta(d, short, same, out):
    if d == 0:
        return same
    if -255 <= d <= 255:
        out.append(abs(d))
        return short | (same if d > 0 else 0)
    out += struct.pack(">h", d)
    return 0


def cmap_table(cmap):
    """Format 4 (the whole Basic Multilingual Plane the PSF table can name), one segment per run of
    consecutive code points, each through the glyph index array."""
    cps = sorted(cp for cp in cmap if cp < 0xFFFF)
    segments = []
    for cp in cps:
        if segments and segments[-1][1] == cp - 1:
            segments[-1][1] = cp
        else:
            segments.append([cp, cp])
    segments.append([0xFFFF, 0xFFFF])
    n = len(segments)
    ends = [s[1] for s in segments]
    starts = [s[0] for s in segments]
    deltas = [0] * (n - 1) + [1]
    offsets, array = [], []
    for i, (start, end) in enumerate(segments[:-1]):
        # From this segment's own offset word to its first entry in the glyph index array.
        offsets.append((n - i + len(array)) * 2)
        array += [cmap[cp] + 1 for cp in range(start, end + 1)]  # glyph 0 is .notdef
    offsets.append(0)
    power = 1
    while power * 2 <= n:
        power *= 2
    body = struct.pack(">HHHH", n * 2, power * 2, power.bit_length() - 1, n * 2 - power * 2)
    body += struct.pack(">%dH" % n, *ends) + b"\0\0" + struct.pack(">%dH" % n, *starts)
    body += struct.pack(">%dh" % n, *deltas) + struct.pack(">%dH" % n, *offsets)
    body += struct.pack(">%dH" % len(array), *array)
    sub = struct.pack(">HHH", 4, 6 + len(body), 0) + body
    return struct.pack(">HHHHI", 0, 1, 3, 1, 12) + sub


def name_table():
    names = {
        0: "Glyphs from Debian's console-data default8x16; GPL-2.0",
        1: FAMILY,
        2: "Regular",
        3: FAMILY + " Regular",
        4: FAMILY,
        5: "Version 1.0",
        6: FAMILY,
        13: "GNU General Public License, version 2 (see /usr/share/common-licenses/GPL-2)",
    }
    records, strings = b"", b""
    for nid, text in names.items():
        raw = text.encode("utf-16-be")
        records += struct.pack(">6H", 3, 1, 0x409, nid, len(raw), len(strings))
        strings += raw
    return struct.pack(">HHH", 0, len(names), 6 + 12 * len(names)) + records + strings


def os2_table(first, last):
    return struct.pack(
        ">HhHHH11h10B4I4sHHHhhhHHIIhhHHH",
        4, ADVANCE, 400, 5, 0,                       # version, avg width, weight, width, fsType
        ADVANCE, EM // 2, 0, 0,                      # subscript size and offset
        ADVANCE, EM // 2, 0, EM // 2,                # superscript
        PIXEL, EM // 4, 0,                           # strikeout size, position; family class
        2, 0, 5, 9, 0, 0, 0, 0, 0, 0,                # panose: text, monospaced
        1, 0, 0, 0, b"QVET",                         # unicode ranges, vendor
        0x40 | 0x80, first, last,                    # REGULAR | USE_TYPO_METRICS
        ASCENT, -DESCENT, 0, ASCENT, DESCENT,        # typo and win metrics: the cell, no gap
        1, 0,                                        # code page 1252 (Latin 1)
        8 * PIXEL, 10 * PIXEL, 0, 0x20, 1)           # x-height, cap height, default, break


def checksum(data):
    data += b"\0" * (-len(data) % 4)
    return sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF


def font(glyphs, cmap):
    entries = [glyph_data(bytes(HEIGHT))] + [glyph_data(g) for g in glyphs]  # .notdef blank
    glyf, loca = b"", [0]
    for data, _, _ in entries:
        glyf += data + b"\0" * (-len(data) % 4)
        loca.append(len(glyf))
    inked = [e[1] for e in entries if e[0]]
    xmin = min(b[0] for b in inked)
    ymin = min(b[1] for b in inked)
    xmax = max(b[2] for b in inked)
    ymax = max(b[3] for b in inked)
    count = len(entries)
    hmtx = b"".join(struct.pack(">Hh", ADVANCE, e[1][0]) for e in entries)
    tables = {
        b"OS/2": os2_table(min(cmap), min(max(cmap), 0xFFFF)),
        b"cmap": cmap_table(cmap),
        b"glyf": glyf,
        b"head": struct.pack(">IIIIHHQQhhhhHHhhh", 0x10000, 0x10000, 0, 0x5F0F3CF5, 0x000B, EM,
                             0, 0, xmin, ymin, xmax, ymax, 0, HEIGHT, 2, 1, 0),
        b"hhea": struct.pack(">Ihhh Hhhh hhh 4h hH".replace(" ", ""), 0x10000, ASCENT, -DESCENT, 0,
                             ADVANCE, xmin, ADVANCE - xmax, xmax, 1, 0, 0, 0, 0, 0, 0, 0, count),
        b"hmtx": hmtx,
        b"loca": struct.pack(">%dI" % len(loca), *loca),
        b"maxp": struct.pack(">IHHHHHHHHHHHHHH", 0x10000, count,
                             max(e[2] for e in entries), max(len(rectangles(g)) for g in glyphs),
                             0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0),
        b"name": name_table(),
        b"post": struct.pack(">IIhhIIIII", 0x30000, 0, -2 * PIXEL, PIXEL, 1, 0, 0, 0, 0),
    }
    tags = sorted(tables)
    power = 1
    while power * 2 <= len(tags):
        power *= 2
    header = struct.pack(">IHHHH", 0x10000, len(tags), power * 16, power.bit_length() - 1,
                         len(tags) * 16 - power * 16)
    offset = len(header) + 16 * len(tags)
    directory, body = b"", b""
    for tag in tags:
        data = tables[tag]
        directory += struct.pack(">4sIII", tag, checksum(data), offset + len(body), len(data))
        body += data + b"\0" * (-len(data) % 4)
    whole = header + directory + body
    # head's checkSumAdjustment makes the whole file's checksum the magic 0xB1B0AFBA.
    head_at = offset + sum(len(tables[t]) + (-len(tables[t]) % 4) for t in tags[:tags.index(b"head")])
    adjust = (0xB1B0AFBA - checksum(whole)) & 0xFFFFFFFF
    return whole[:head_at + 8] + struct.pack(">I", adjust) + whole[head_at + 12:]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_pcfont.py FONT.psf[.gz] OUT.ttf")
    glyphs, cmap = read_psf(sys.argv[1])
    data = font(glyphs, cmap)
    with open(sys.argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
