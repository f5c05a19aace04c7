// The mirror of the screen model on the terminal: a front buffer of what each terminal cell shows,
// compared with the model at every update, so that only what differs is sent, in the colours and
// glyphs of the terminal's dialect. It only builds bytes; the terminal (terminal.h) sends them.
#pragma once

#include "console/dialect.h"
#include "console/screen.h"

namespace console {

// The terminal drawn on: its size in cells, its dialect, how it erases and whether it blinks.
struct RenderTarget {
    int Cols;
    int Rows;
    Dialect Speaks;
    Palette Colours;  // always Ansi8 with Dialect::Cp437
    bool Bce;         // erased cells take the current background; else blanks are sent as glyphs
    bool Blinks;      // blink goes as blink; else blinking cells are sent steady, and a cell that
                      // differs from the shown one in blink alone looks the same
};

// Room for any one update: a start of 64 bytes (the hidden cursor with a clear or a scroll),
// 64 for each cell at its dearest (a cursor move, a 24-bit colour change and a glyph) and an end
// of 48 (the bells, the cursor move and the shown cursor). In less, what does not fit is left
// for the next update.
constexpr int MaxUpdateBytes = 64 + Width * Height * 64 + 48;

// The terminal's content is unknown (just taken, resized, a write lost): the next update clears
// it and paints every cell. A size below 1 counts as Width x Height.
void ResetRenderer(RenderTarget target);
// Builds into out (at most capacity) the bytes that reset the colours, clear the terminal and
// turn autowrap off, and returns their length; the next update then paints every cell without
// clearing again.
int RenderClear(char* out, int capacity);
// A line of text over the terminal's last row, in the colours of attr, padded with blanks to the
// row's end; the screen model keeps its own row, shown again once the notice is cleared. Shown
// from the next update on.
void SetNotice(const char* text, uint8_t attr);
void ClearNotice();

// Builds into out (at most capacity) the bytes of one update: the cells that differ from what the
// terminal shows, the bells drawn since the last update, and the cursor. Returns their length, 0
// when the terminal is up to date or capacity is too small to start.
int RenderUpdate(char* out, int capacity);

}  // namespace console
