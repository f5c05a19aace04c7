#!/usr/bin/env python3
"""Writes hand-made seed inputs for the fuzz targets into DIR/<target>/ (default: a fresh
folder that fuzz/run then merges into fuzz/corpus).

Two targets read their choices from the tail of the input, one byte at a time from the last
byte backwards (a 16-bit choice takes two, high byte first), and their bytes to type or draw
from the head: a seed is head + the choices reversed.
"""
import os
import sys


def tail_input(head, choices):
    return bytes(head) + bytes(reversed(choices))


def keys_seed(typed, ops, flags=0, timeouts=()):
    """ops: list of 'text:N', 'number' or 'skip'; timeouts: byte positions."""
    choices = [flags, len(timeouts)]
    for t in timeouts:
        choices += [t >> 8, t & 0xFF]
    choices.append(len(ops) - 1)
    for op in ops:
        if op.startswith("text:"):
            choices += [0, int(op[5:]) - 1]
        else:
            choices.append({"number": 1, "skip": 2}[op])
    return tail_input(typed, choices)


KEYS = {
    "numbers": keys_seed(b"12 34\r-2147483648\r$ff -$10\r$FFFFFFFF\r", ["number", "skip"]),
    "bad-numbers": keys_seed(b"12abc\r+\r$\r2147483648\r$100000000\r1.5\r", ["number", "skip"]),
    "long-token": keys_seed(b"0" * 32 + b"5\r", ["number", "skip"]),
    "blank-lines": keys_seed(b"\r   \r\t 7\r", ["number"]),
    "text": keys_seed(b"John Q. Sysop, a name longer than thirteen\r", ["text:13", "skip"]),
    "editing": keys_seed(b"abc\x08\x7fd\x1befg\x01h\x13\r", ["text:35", "skip"]),
    "recall": keys_seed(b"first line\rab\x06\r\x04\x04\x04\r", ["text:45", "skip"]),
    "full-line": keys_seed(b"x" * 140 + b"\r", ["text:255", "skip"]),
    "escapes": keys_seed(b"\x1b[A\x1b[1;5C\x1bOP\x1b[[A\x1bx\x1b\x1b[B12\r",
                         ["number", "skip"]),
    "lone-esc": keys_seed(b"typed\x1b\x1b[", ["text:20"], timeouts=[5, 7]),
    "utf8": keys_seed("Zürich ░▒▓ é€\r".encode() + b"\xc3\x28\xe2\x82\r", ["text:35", "skip"]),
    "alt-utf8": keys_seed(b"\x1b\xc3\xa9a\r", ["text:20"]),
    "cp437": keys_seed(b"Z\x81rich \xb0\xb1\xb2\r", ["text:35", "skip"], flags=1),
    "ctrl-z": keys_seed(b"ab\x1a\r12\r", ["text:20", "number", "skip"], flags=2),
    "keep-status": keys_seed(b"abc\r12\r", ["number", "text:20", "skip"], flags=4),
}


STEP = {"draw": 0, "acting": 4, "clear": 5, "colour": 6, "attr": 7, "move": 8,
        "update": 10, "small": 12}


def render_seed(target, steps):
    """steps: (name, args...); draw takes bytes, small a capacity, the rest their bytes."""
    head, choices = b"", [target]
    for name, *args in steps:
        choices.append(STEP[name])
        if name == "draw":
            head += args[0]
            choices.append(len(args[0]) - 1)
        elif name == "small":
            v = args[0] - 256
            choices += [v >> 8, v & 0xFF]
        else:
            choices += list(args)
    return tail_input(head, choices)


SCREEN = [("colour", 14), ("draw", b"QUiVET \x1b[2J\x01\xb0\xdb\r\n"), ("update",),
          ("colour", 132), ("draw", b"blinking"), ("attr", 0x1e), ("draw", b"on blue"),
          ("move", 79, 25), ("draw", b"AB"), ("update",), ("move", 1, 25),
          ("draw", b"\r\n\r\nscrolled\x07"), ("update",), ("move", 0, 5), ("move", 81, 5),
          ("move", 1, 26), ("move", 80, 1), ("update",), ("clear",), ("draw", bytes(range(64))),
          ("small", 300), ("acting", 2), ("acting", 1), ("update",)]

RENDER = {f"screen-{t}": render_seed(t, SCREEN) for t in range(6)}
RENDER["all-bytes"] = render_seed(0, [("draw", bytes(range(i, i + 64))) for i in range(0, 256, 64)]
                                  + [("update",)])
RENDER["cursor-follows"] = render_seed(1, [("move", 1, 1), ("update",), ("move", 5, 25),
                                           ("update",), ("move", 5, 12), ("update",),
                                           ("move", 5, 1), ("update",)])


def advert_seeds(root):
    sample = open(os.path.join(root, "sample", "quivet.add"), "rb").read()
    lines = b"".join(b"line %d\r\n" % i for i in range(40))
    return {
        "sample": sample,
        "empty": b"",
        "ctrl-z-first": b"\x1ahidden",
        "after-ctrl-z": b"shown\r\n\x1anot shown",
        "every-byte": bytes(b for b in range(256) if b != 0x1A) + b"\x1a\x00",
        "line-feeds-only": b"one\ntwo\nthree\n",
        "long-lines": b"x" * 200 + b"\r\n" + b"y" * 80 + b"\r\n",
        "scrolls": lines,
        "block": b"z" * 128,
        "backspace-bell-tab": b"\x08\x08ab\x08\x07\tc\r\x1b[2J",
    }


# The first byte is the block the input is cut in (1: byte by byte); the rest is a caller's bytes.
TELNET = {
    "inetutils": b"\x01\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0"
                 b"\xff\xfa\x18\x00XTERM-256COLOR\xff\xf0abc\r\x00",
    "refusals": b"\x10\xff\xfc\x18\xff\xfc\x1f\xff\xfe\x01\xff\xfe\x03\xff\xfc\x00\xff\xfe\x00x\r\n",
    "escaped": b"\x03a\xff\xffb\xff\xf1c\xff\xf4\xff\xfd\x63\xff\xfb\x27",
    "overlong": b"\x80\xff\xfa\x18\x00" + b"T" * 17000 + b"\xff\xf0ok",
    "endless-sb": b"\x07\xff\xfa\x05" + b"q" * 300,
    "naws-ff": b"\x02\xff\xfb\x1f\xff\xfa\x1f\xff\xff\xff\xff\x00\x00\xff\xf0",
    "truncated": b"\x01\xff\xfa",
}


# A caller's bytes as they come (the scanner and libtelnet take them a byte at a time).
ZIPPED = b"\x78\x9c\xe3\x8d\xca\x2c\x28\x48\x4d\xe1\x05\x00\x0b\x50\x02\x87"
TELNET_SCANNER = {
    "inetutils": TELNET["inetutils"][1:],
    "option-ff": b"\xff\xfb\xff\xff\xfd\xff\xff\xfe\xff\xff\xfc\xff\xff\xfa\x56\xff\xf0" + ZIPPED,
    "compress2": b"a\xff\xfa\x56\xff\xf0" + ZIPPED + b"b",
    "sb-ended-by-command": b"\xff\xfa\x05a\xff\xfb\x1f\xff\xfa\x06b\xff\xf1c\xff\xfa\xffd\xff\xff\xff\xf0e",
    "overlong": b"\xff\xfa\x18" + b"T" * 16384 + b"\xff\xffok\xff\xfa\x56\xff\xf0",
}


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-fuzz", "seeds")
    for target, seeds in (("keys_editor_readers", KEYS), ("renderer_vs_emulator", RENDER),
                          ("advert", advert_seeds(root)), ("telnet", TELNET),
                          ("telnet_scanner", TELNET_SCANNER)):
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
