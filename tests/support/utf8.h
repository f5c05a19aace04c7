// UTF-8 as the tests write and read it: a code point to its bytes and back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The UTF-8 bytes of one code point.
std::string Utf8(uint32_t cp);
// The code points of a UTF-8 text. Test texts are valid UTF-8; a stray byte is taken as itself.
std::u32string DecodeUtf8(std::string_view s);

}  // namespace support
