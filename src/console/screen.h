// The 80x25 screen model: cells, cursor and TextAttribute. The model is the truth; the terminal
// is brought up to date from it by the renderer (renderer.h).
#pragma once

#include <cstdint>

namespace console {

constexpr int Width = 80;
constexpr int Height = 25;
constexpr uint8_t StartAttribute = 0x07;  // light grey on black

struct Cell {
    uint8_t Char;
    uint8_t Attr;  // bits 0-3 foreground, 4-6 background, 7 blink
};
inline bool operator==(Cell a, Cell b) { return a.Char == b.Char && a.Attr == b.Attr; }

// Blank screen in StartAttribute, cursor at 1,1, no bells, scroll count 0.
void ResetScreen();

void ClearScreen();
void SetTextColor(uint8_t colour);
void MoveCursor(uint8_t column, uint8_t row);  // 1-based; ignored when off the screen
void DrawChar(uint8_t b);
// The same as DrawChar on each byte in turn.
void DrawChars(const uint8_t* chars, int count);

uint8_t TextAttribute();
void SetTextAttribute(uint8_t attr);

int CursorColumn();  // 1..Width
int CursorRow();     // 1..Height

// The cells of row `row` (1-based), Width of them. Rows are kept in a ring, so a scroll moves
// no cells: the pointer stays valid only until the next scroll or clear.
const Cell* RowCells(int row);
inline Cell CellAt(int column, int row) { return RowCells(row)[column - 1]; }

// Bells drawn since the last call; the renderer sounds them.
int TakeBells();
// Total scrolls since ResetScreen (lets the renderer use the terminal's own scrolling).
uint32_t ScrollCount();

}  // namespace console
