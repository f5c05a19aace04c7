// The terminal's dialect: which bytes carry glyphs out and keys in.
#pragma once

#include <cstdint>

namespace console {

enum class Dialect : uint8_t {
    Utf8,   // glyphs and keys in UTF-8
    Cp437,  // a PC or bulletin-board terminal: code page 437 bytes both ways
};

// How the PC's sixteen colours are sent.
enum class Palette : uint8_t {
    Ansi16,    // SGR 30-37 and 90-97 on 40-47: the terminal's own sixteen, as its theme has them;
               // xterm's, whose bold is a bold font that would change the glyphs
    Ansi8,     // 30-37 on 40-47, the bright foregrounds as bold: a PC's terminal, which brightens
               // with bold, or a VT terminal of 8 colours, which may not know 90-97
    Xterm256,  // the nearest of xterm's 256 colours to each (38;5 and 48;5), none of its first 16
    Rgb,       // the PC's own colours in 24 bits (38;2 and 48;2)
};

}  // namespace console
