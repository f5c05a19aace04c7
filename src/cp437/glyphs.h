// The code page 437 glyph of every byte, and the way back from a typed character.
#pragma once

#include <cstdint>

namespace cp437 {

// Unicode code point of the glyph of byte b.
uint32_t GlyphOf(uint8_t b);
// UTF-8 form of the glyph of b: writes 1 to 3 bytes to out, returns their count.
int GlyphUtf8(uint8_t b, char* out);
// The form byte b of a file name takes in the file system, written to out (1 to 3 bytes, their
// count returned): bytes from 0x7F on as their glyphs in UTF-8 (0x7F is the house, U+2302, not
// DEL), the bytes below as they are. The form names its application files so, and the collector
// knows them by it.
int NameUtf8(uint8_t b, char* out);
// The byte a code page 437 terminal is sent for b: b itself, or a safe stand-in for the bytes
// such a terminal would act on (BEL, BS, TAB, LF, CR, ESC, ...).
uint8_t Cp437Safe(uint8_t b);
// The code page 437 byte for a typed code point, or -1 when code page 437 has no such
// character. Code points below 128 are themselves (control keys included).
int Cp437FromCodePoint(uint32_t cp);

}  // namespace cp437
