#include "console/screen.h"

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

constinit ScreenState S{};

Cell* RowAt(int y) {
    int i = S.Top + y;  // both below Height: no division on the per-character path
    return S.Rows[i < Height ? i : i - Height];
}

void BlankRow(Cell* row) {
    for (int x = 0; x < Width; ++x) row[x] = Cell{' ', S.Attribute};
}

void Scroll() {
    S.Top = (S.Top + 1) % Height;
    BlankRow(RowAt(Height - 1));
    ++S.Scrolls;
}

void LineFeed() {
    if (S.Y == Height - 1)
        Scroll();
    else
        ++S.Y;
}

}  // namespace

void ResetScreen() {
    S = ScreenState{};
    S.Attribute = StartAttribute;
    for (auto& row : S.Rows) BlankRow(row);
}

void ClearScreen() {
    for (auto& row : S.Rows) BlankRow(row);
    S.Top = 0;
    S.X = 0;
    S.Y = 0;
}

void SetTextColor(uint8_t colour) {
    if (colour & 0xF0) colour = static_cast<uint8_t>((colour & 0x0F) | 0x80);
    S.Attribute = static_cast<uint8_t>((S.Attribute & 0x70) | colour);
}

void MoveCursor(uint8_t column, uint8_t row) {
    if (column < 1 || column > Width || row < 1 || row > Height) return;
    S.X = column - 1;
    S.Y = row - 1;
}

void DrawChar(uint8_t b) {
    if (b > 13) {  // the common case: a glyph
        RowAt(S.Y)[S.X] = Cell{b, S.Attribute};
        if (++S.X == Width) {
            S.X = 0;
            LineFeed();
        }
        return;
    }
    switch (b) {
        case 7:
            ++S.Bells;
            return;
        case 8:
            if (S.X > 0) --S.X;
            return;
        case 13:
            S.X = 0;
            return;
        case 10:
            LineFeed();
            return;
        default:
            RowAt(S.Y)[S.X] = Cell{b, S.Attribute};
            if (++S.X == Width) {
                S.X = 0;
                LineFeed();
            }
    }
}

uint8_t TextAttribute() { return S.Attribute; }
void SetTextAttribute(uint8_t attr) { S.Attribute = attr; }

int CursorColumn() { return S.X + 1; }
int CursorRow() { return S.Y + 1; }

const Cell* RowCells(int row) { return RowAt(row - 1); }

int TakeBells() {
    int n = S.Bells;
    S.Bells = 0;
    return n;
}

uint32_t ScrollCount() { return S.Scrolls; }

}  // namespace console
