/*
 * Checks a buffer against the form's layout in one forward pass, and turns an accepted buffer into
 * UTF-8 text, with both functions working only in memory the caller provides.
 */
#include "collect/collect.h"

#include <cstring>

#include "cp437/glyphs.h"
#include "form/fields.h"

namespace collect {

namespace {

constexpr uint8_t Cr = '\r';
constexpr uint8_t Lf = '\n';

// Whether the handle's last name, in the file system's form, is `name`.
bool HandleNames(const uint8_t* handle, int length, const char* name) {
    int start = length;
    while (start > 0 && handle[start - 1] != '/') --start;
    size_t at = 0;
    size_t size = strlen(name);
    for (int i = start; i < length; ++i) {
        char glyph[3];
        int n = cp437::NameUtf8(handle[i], glyph);
        // The size test comes first so that memcmp never reads past the end of name.
        if (at + static_cast<size_t>(n) > size ||
            memcmp(name + at, glyph, static_cast<size_t>(n)) != 0)
            return false;
        at += static_cast<size_t>(n);
    }
    // A handle such as "a/" has nothing after its slash, so at stays 0 and even an empty name is
    // refused.
    return at == size && at > 0;
}

}  // namespace

bool IsCompleteApplication(const uint8_t* bytes, int length, const char* name) {
    const int handleLine = form::FieldOfRow(1).Line;
    int at = 0;
    for (int line = 1; line <= form::QuestionCount; ++line) {
        const char* label = form::FieldOfLine(line).Label;
        int labelLength = static_cast<int>(strlen(label));
        if (length - at < labelLength ||
            memcmp(bytes + at, label, static_cast<size_t>(labelLength)) != 0)
            return false;
        int value = at + labelLength;
        int end = value;
        while (end < length && bytes[end] != Cr && bytes[end] != Lf) ++end;
        // The scan stops at the first CR or LF, so a lone one inside an answer fails here; passing
        // also keeps at within length for the next line.
        if (length - end < 2 || bytes[end] != Cr || bytes[end + 1] != Lf) return false;
        if (line == handleLine && !HandleNames(bytes + value, end - value, name)) return false;
        at = end + 2;
    }
    return at == length;
}

int ToReadable(const uint8_t* bytes, int length, char* out) {
    int n = 0;
    // Room for a three-byte glyph is checked before each write: 4096 such bytes fill exactly
    // 12288.
    for (int i = 0; i < length && n + 3 <= ReadableCapacity; ++i) {
        if (bytes[i] == Cr && i + 1 < length && bytes[i + 1] == Lf) {
            out[n++] = '\n';
            ++i;
        } else {
            n += cp437::GlyphUtf8(bytes[i], out + n);
        }
    }
    return n;
}

}  // namespace collect
