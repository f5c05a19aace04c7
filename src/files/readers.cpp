#include "files/readers.h"

#include "run/stop.h"

namespace files {

namespace {

constexpr int CR = 13;
constexpr int LF = 10;
constexpr int Blank = 32;

// The two checks every taking operation starts with; true when it may take bytes. PeekByte makes
// them too, but an operation that ends up asking for no byte must still report a stream that is
// not reading.
bool MayTake(files::TextStream& s) {
    if (run::IoStatus() != 0) return false;
    if (s.Mode != files::StreamMode::Reading) {
        run::SetIoStatus(files::NotOpenForReading);
        return false;
    }
    return true;
}

int DigitValue(uint8_t c, int base) {
    int v = 99;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    return v < base ? v : -1;
}

// Digits of `base` from token[i, length), at least one, while the value stays at most `limit`.
// The check per digit keeps any number of leading zeros fine and any other overflow out.
bool ParseDigits(const uint8_t* token, int i, int length, int base, uint64_t limit,
                 uint64_t* value) {
    if (i >= length) return false;
    uint64_t v = 0;
    for (; i < length; ++i) {
        int d = DigitValue(token[i], base);
        if (d < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

}  // namespace

int ReadTextInto(files::TextStream& s, uint8_t* chars, int capacity) {
    if (!MayTake(s)) return 0;
    int n = 0;
    while (n < capacity) {
        int b = files::PeekByte(s);
        if (b < 0 || b == CR || b == files::CtrlZ) break;
        chars[n++] = static_cast<uint8_t>(b);
        files::SkipByte(s);
    }
    return n;
}

int32_t ReadNumber(files::TextStream& s) {
    if (!MayTake(s)) return 0;
    int b = files::PeekByte(s);
    while (b >= 0 && b <= Blank && b != files::CtrlZ) {
        files::SkipByte(s);
        b = files::PeekByte(s);
    }
    // No byte is looked at behind the 32nd, so the rest stays unread without a refill.
    uint8_t token[MaxToken];
    int length = 0;
    while (b > Blank) {
        token[length++] = static_cast<uint8_t>(b);
        files::SkipByte(s);
        if (length == MaxToken) break;
        b = files::PeekByte(s);
    }
    if (length == 0) return 0;  // a Ctrl-Z or the end of input: no number, and no error
    int32_t value = 0;
    if (!ParseNumber(token, length, &value)) run::SetIoStatus(NumberInvalid);
    return value;
}

bool ParseNumber(const uint8_t* token, int length, int32_t* value) {
    *value = 0;
    int i = 0;
    bool negative = false;
    if (i < length && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    uint64_t magnitude = 0;
    if (i < length && token[i] == '$') {
        // 32 bits taken as two's complement; a minus negates them modulo 2^32.
        if (!ParseDigits(token, i + 1, length, 16, 0xFFFFFFFFu, &magnitude)) return false;
        uint32_t bits = static_cast<uint32_t>(magnitude);
        if (negative) bits = 0u - bits;
        *value = static_cast<int32_t>(bits);
        return true;
    }
    uint64_t limit = negative ? 2147483648u : 2147483647u;
    if (!ParseDigits(token, i, length, 10, limit, &magnitude)) return false;
    int64_t signedValue =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    *value = static_cast<int32_t>(signedValue);
    return true;
}

void SkipLine(files::TextStream& s) {
    if (!MayTake(s)) return;
    for (;;) {
        int b = files::PeekByte(s);
        if (b < 0 || b == files::CtrlZ) return;
        files::SkipByte(s);
        if (b == CR) break;
    }
    if (files::PeekByte(s) == LF) files::SkipByte(s);
}

}  // namespace files
