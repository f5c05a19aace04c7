// Taking values out of a reading TextStream: ReadText, ReadNumber, SkipLine. A read that needs a
// byte past the buffer's end has the stream's device refill it (the keyboard reads a new line).
// May not return: a refill may end the run (Ctrl-Break, the line gone; run/stop.h).
#pragma once

#include <cstdint>

#include "files/short_string.h"
#include "files/text_stream.h"

namespace files {

constexpr uint16_t NumberInvalid = 106;  // a token that is not a whole number
constexpr int MaxToken = 32;

// Copies bytes up to a 13 or 26 (left unread), at most capacity of them. Returns the count.
int ReadTextInto(files::TextStream& s, uint8_t* chars, int capacity);
template <int N>
void ReadText(files::TextStream& s, files::ShortString<N>& text, int capacity = N) {
    text.Length = static_cast<uint8_t>(ReadTextInto(s, text.Chars, capacity < N ? capacity : N));
}

// One whole number: decimal, or $ and hexadecimal, with an optional sign. 106 and 0 when the
// token does not read.
int32_t ReadNumber(files::TextStream& s);

// Parses a token of 1 to 32 bytes. Returns false when it does not read as a whole number.
bool ParseNumber(const uint8_t* token, int length, int32_t* value);

// Discards the rest of the line and its line end; stops before a 26.
void SkipLine(files::TextStream& s);

}  // namespace files
