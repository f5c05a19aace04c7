// The terminal's dialect: which bytes carry glyphs out and keys in.
#pragma once

#include <cstdint>

namespace console {

enum class Dialect : uint8_t {
    Utf8,   // glyphs and keys in UTF-8
    Cp437,  // a PC or bulletin-board terminal: code page 437 bytes both ways
};

}  // namespace console
