#include "cp437/glyphs.h"

namespace cp437 {

namespace {

#include "cp437/cp437_table.inc"

// Stand-ins for the bytes that a code page 437 terminal (or the board in front of it) would act
// on rather than show: the nearest harmless glyph.
struct SafeGlyph {
    uint8_t Byte;
    uint8_t StandIn;
};
constexpr SafeGlyph Cp437StandIns[] = {
    {0x00, ' '},   // NUL
    {0x05, '*'},   // ENQ: would ask for an answerback
    {0x07, 0xF9},  // BEL: bullet
    {0x08, 0xDB},  // BS: inverse bullet
    {0x09, 'o'},   // TAB: circle
    {0x0A, 0xDB},  // LF: inverse circle
    {0x0B, 'o'},   // VT
    {0x0C, '+'},   // FF: would clear the screen
    {0x0D, '*'},   // CR
    {0x0E, '*'},   // SO: would switch character sets
    {0x0F, '*'},   // SI
    {0x11, '<'},   // XON
    {0x13, '!'},   // XOFF
    {0x18, '^'},   // CAN: would cancel a sequence
    {0x1A, '>'},   // SUB
    {0x1B, '<'},   // ESC
    {0x7F, '^'},   // DEL
};

constexpr auto MakeSafeTable() {
    struct Table {
        uint8_t Byte[256];
    } t{};
    for (int b = 0; b < 256; ++b) t.Byte[b] = static_cast<uint8_t>(b);
    for (const SafeGlyph& g : Cp437StandIns) t.Byte[g.Byte] = g.StandIn;
    return t;
}
constexpr auto SafeTable = MakeSafeTable();

// Code points of bytes 127-255 with their bytes, sorted by code point, for the way back. Bytes
// below 127 are never found this way: a typed code point below 128 is the key itself, and a typed
// smiley must not turn into Ctrl-A.
struct Reverse {
    uint16_t CodePoint;
    uint8_t Byte;
};
constexpr auto MakeReverse() {
    struct Table {
        Reverse Entry[129];
    } t{};
    for (int b = 127; b < 256; ++b)
        t.Entry[b - 127] = Reverse{GlyphCodePoint[b], static_cast<uint8_t>(b)};
    for (int i = 1; i < 129; ++i)  // insertion sort, at compile time
        for (int j = i; j > 0 && t.Entry[j - 1].CodePoint > t.Entry[j].CodePoint; --j) {
            Reverse tmp = t.Entry[j];
            t.Entry[j] = t.Entry[j - 1];
            t.Entry[j - 1] = tmp;
        }
    return t;
}
constexpr auto ReverseTable = MakeReverse();

}  // namespace

uint32_t GlyphOf(uint8_t b) { return GlyphCodePoint[b]; }

int GlyphUtf8(uint8_t b, char* out) {
    uint32_t cp = GlyphCodePoint[b];
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

int NameUtf8(uint8_t b, char* out) {
    if (b >= 0x7F) return GlyphUtf8(b, out);
    out[0] = static_cast<char>(b);
    return 1;
}

uint8_t Cp437Safe(uint8_t b) { return SafeTable.Byte[b]; }

int Cp437FromCodePoint(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    int lo = 0, hi = 128;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uint32_t m = ReverseTable.Entry[mid].CodePoint;
        if (m == cp) return ReverseTable.Entry[mid].Byte;
        if (m < cp)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

}  // namespace cp437
