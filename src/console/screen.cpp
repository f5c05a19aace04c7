#include "console/screen.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace console {

namespace {

// Rows live in a ring: model row r (0-based) is Rows[(Top + r) % Height]. A scroll advances Top
// and blanks one row, so no cell moves.
struct ScreenState {
    Cell Rows[Height][Width];
    int Top;
    int X;  // 0-based cursor column
    int Y;  // 0-based cursor row
    uint8_t Attribute;
    int Bells;
    uint32_t Scrolls;
};

constinit ScreenState Screen{};

Cell* RowAt(int y) {
    int i = Screen.Top + y;  // both below Height: no division on the per-character path
    return Screen.Rows[i < Height ? i : i - Height];
}

// Runs of glyphs and blank rows go into the cells sixteen bytes (eight cells) at a time, with the
// compiler's vector types. The lane arithmetic assumes a little-endian machine; any other takes
// the cells one by one.
constexpr bool VectorRuns = std::endian::native == std::endian::little;
using Bytes16 = uint8_t __attribute__((vector_size(16)));
static_assert(sizeof(Cell) == 2 && offsetof(Cell, Char) == 0 && offsetof(Cell, Attr) == 1);

void BlankRow(Cell* row) {
    const uint8_t attr = Screen.Attribute;  // read once: a cell store may alias any byte
    if constexpr (VectorRuns) {
        static_assert(Width % 8 == 0);
        constexpr Bytes16 AttrLanes = {0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF,
                                       0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
        const Bytes16 blanks = ((Bytes16{} + ' ') & ~AttrLanes) | ((Bytes16{} + attr) & AttrLanes);
        for (int x = 0; x < Width; x += 8) memcpy(row + x, &blanks, sizeof blanks);
    } else {
        for (int x = 0; x < Width; ++x) row[x] = Cell{' ', attr};
    }
}

void Scroll() {
    Screen.Top = Screen.Top + 1 < Height ? Screen.Top + 1 : 0;
    BlankRow(RowAt(Height - 1));
    ++Screen.Scrolls;
}

void LineFeed() {
    if (Screen.Y == Height - 1)
        Scroll();
    else
        ++Screen.Y;
}

// Puts the glyphs at chars into cells until a control (a byte below 14, which DrawChar may act
// on), the end of the `count` bytes, or the end of the `room` cells; returns how many.
int PutGlyphs(Cell* cells, int room, const uint8_t* chars, int count, uint8_t attr) {
    const int limit = count < room ? count : room;
    int n = 0;
    if constexpr (VectorRuns) {
        const Bytes16 attrs = Bytes16{} + attr;
        // The cell each byte of a pair of 16-byte cell blocks belongs to.
        constexpr Bytes16 LowCells = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
        constexpr Bytes16 HighCells = LowCells + 8;
        while (limit - n >= 16) {
            Bytes16 v;
            memcpy(&v, chars + n, sizeof v);
            Bytes16 low = __builtin_shufflevector(v, attrs, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5,
                                                  21, 6, 22, 7, 23);
            Bytes16 high = __builtin_shufflevector(v, attrs, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28,
                                                   13, 29, 14, 30, 15, 31);
            Bytes16 controls = reinterpret_cast<Bytes16>(v < 14);  // 0xFF where below 14
            uint64_t halves[2];
            memcpy(halves, &controls, sizeof halves);
            if ((halves[0] | halves[1]) != 0) {
                // The lowest-addressed control is the lowest set bit. The cells before it take
                // their glyphs; the rest keep what they hold.
                int glyphs =
                    halves[0] ? __builtin_ctzll(halves[0]) / 8 : 8 + __builtin_ctzll(halves[1]) / 8;
                Bytes16 oldLow, oldHigh;
                memcpy(&oldLow, cells + n, sizeof oldLow);
                memcpy(&oldHigh, cells + n + 8, sizeof oldHigh);
                const Bytes16 taken = Bytes16{} + static_cast<uint8_t>(glyphs);
                Bytes16 takeLow = reinterpret_cast<Bytes16>(LowCells < taken);
                Bytes16 takeHigh = reinterpret_cast<Bytes16>(HighCells < taken);
                low = (low & takeLow) | (oldLow & ~takeLow);
                high = (high & takeHigh) | (oldHigh & ~takeHigh);
                memcpy(cells + n, &low, sizeof low);
                memcpy(cells + n + 8, &high, sizeof high);
                return n + glyphs;
            }
            memcpy(cells + n, &low, sizeof low);
            memcpy(cells + n + 8, &high, sizeof high);
            n += 16;
        }
    }
    for (; n < limit && chars[n] > 13; ++n) cells[n] = Cell{chars[n], attr};
    return n;
}

}  // namespace

void ResetScreen() {
    Screen = ScreenState{};
    Screen.Attribute = StartAttribute;
    for (auto& row : Screen.Rows) BlankRow(row);
}

void ClearScreen() {
    for (auto& row : Screen.Rows) BlankRow(row);
    Screen.Top = 0;
    Screen.X = 0;
    Screen.Y = 0;
}

void SetTextColor(uint8_t colour) {
    if (colour & 0xF0) colour = static_cast<uint8_t>((colour & 0x0F) | 0x80);
    Screen.Attribute = static_cast<uint8_t>((Screen.Attribute & 0x70) | colour);
}

void MoveCursor(uint8_t column, uint8_t row) {
    if (column < 1 || column > Width || row < 1 || row > Height) return;
    Screen.X = column - 1;
    Screen.Y = row - 1;
}

void DrawChar(uint8_t b) {
    if (b > 13) {  // the common case: a glyph
        RowAt(Screen.Y)[Screen.X] = Cell{b, Screen.Attribute};
        if (++Screen.X == Width) {
            Screen.X = 0;
            LineFeed();
        }
        return;
    }
    switch (b) {
        case 7:
            ++Screen.Bells;
            return;
        case 8:
            if (Screen.X > 0) --Screen.X;
            return;
        case 13:
            Screen.X = 0;
            return;
        case 10:
            LineFeed();
            return;
        default:
            RowAt(Screen.Y)[Screen.X] = Cell{b, Screen.Attribute};
            if (++Screen.X == Width) {
                Screen.X = 0;
                LineFeed();
            }
    }
}

void DrawChars(const uint8_t* chars, int count) {
    int i = 0;
    while (i < count) {
        uint8_t b = chars[i];
        if (b <= 13) {  // CR and LF here, any other byte below 14 as DrawChar draws it
            ++i;
            if (b == 13)
                Screen.X = 0;
            else if (b == 10)
                LineFeed();
            else
                DrawChar(b);
            continue;
        }
        // The stretch of glyphs that fits on the cursor's row goes straight into it.
        int x = Screen.X;
        int n = PutGlyphs(RowAt(Screen.Y) + x, Width - x, chars + i, count - i, Screen.Attribute);
        i += n;
        if (x + n == Width) {
            Screen.X = 0;
            LineFeed();
        } else {
            Screen.X = x + n;
        }
    }
}

uint8_t TextAttribute() { return Screen.Attribute; }
void SetTextAttribute(uint8_t attr) { Screen.Attribute = attr; }

int CursorColumn() { return Screen.X + 1; }
int CursorRow() { return Screen.Y + 1; }

const Cell* RowCells(int row) { return RowAt(row - 1); }

int TakeBells() {
    int n = Screen.Bells;
    Screen.Bells = 0;
    return n;
}

uint32_t ScrollCount() { return Screen.Scrolls; }

}  // namespace console
