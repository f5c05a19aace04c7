// Code page 437 as a PC text screen shows it: the glyph of every byte. The tests' own table,
// written out here as data, so that what a test expects never comes from the code it checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The glyph a PC text screen shows for a byte, as a code point.
uint32_t Cp437(unsigned char byte);
// A text of code page 437 bytes in UTF-8, as a file name takes it and as a UTF-8 terminal types
// it: bytes below 127 stay as they are, the others become their glyphs. 127 is the house ⌂ (as a
// byte it is the DEL key, and a name never holds it).
std::string Cp437ToUtf8(std::string_view bytes);

}  // namespace support
