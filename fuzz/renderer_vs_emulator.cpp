// The renderer against a real terminal emulator (libvterm): random drawing, clearing, colour
// changes and cursor moves on the screen model, with terminal updates in between, their bytes fed
// to the emulator. After every update each terminal cell shows its model cell (the glyph of the
// byte, the foreground, background and blink of the attribute, nothing else), the cells outside
// the model stay blank, the cursor stands at the model's, and an update with nothing changed sends
// nothing.
//
// A terminal shorter than the model shows the rows around the cursor, the cursor's row in view.
//
// Input: the tail picks the terminal (80x25, 80x24, 120x40; 16 colours or 24-bit; one that shows
// no blink) and then each step; the head holds the bytes drawn.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>

#include "check.h"
#include "console/screen.h"
#include "console/renderer.h"
#include "support/cp437.h"
#include "support/vterm_screen.h"

namespace {

using console::Dialect;
using console::Palette;
using console::RenderTarget;

// Without bce the emulator erases to its default colours, as GNU screen does.
constexpr Palette Ansi16 = Palette::Ansi16, Rgb = Palette::Rgb;
constexpr RenderTarget Targets[] = {
    {80, 25, Dialect::Utf8, Ansi16, true, true},
    {80, 24, Dialect::Utf8, Ansi16, true, true},
    {120, 40, Dialect::Utf8, Ansi16, true, true},
    {80, 25, Dialect::Utf8, Rgb, true, true},
    {80, 24, Dialect::Utf8, Rgb, true, true},
    {120, 40, Dialect::Utf8, Rgb, true, true},
    {80, 25, Dialect::Utf8, Ansi16, false, true},
    {80, 24, Dialect::Utf8, Ansi16, false, true},
    {120, 40, Dialect::Utf8, Ansi16, false, true},
    {80, 25, Dialect::Utf8, Rgb, false, true},
    {80, 24, Dialect::Utf8, Rgb, false, true},
    {120, 40, Dialect::Utf8, Rgb, false, true},
    {80, 25, Dialect::Utf8, Palette::Xterm256, true, true},
    {80, 24, Dialect::Utf8, Palette::Ansi8, true, true},
    {80, 25, Dialect::Utf8, Ansi16, true, false},  // a terminal that shows no blink (rxvt)
};

constexpr int FullCapacity = 1 << 18;
constexpr int MaxRun = 64;  // bytes drawn by one step
constexpr int MaxSmallUpdates = 20000;
constexpr int SmallUpdatesPerInput = 4;

using support::Emulator;

char Out[FullCapacity];

struct Run {
    RenderTarget Target;
    int Bells;      // bells drawn since the last update
    bool Changed;   // the model may differ from what the last update showed
    int SmallLeft;  // updates in a small buffer still allowed: each may take many rounds
    char* Bytes;
};

int ShownRows(const Run& r) {
    return std::min(r.Target.Rows, console::Height);
}
int ShownCols(const Run& r) {
    return std::min(r.Target.Cols, console::Width);
}

// A terminal that shows every model row shows them from the top. A shorter one shows the rows that
// keep the cursor in view; which of those windows is left to the renderer, so it is learnt from
// where the emulator's cursor stands, and every cell is then checked against that window.
int ShownTop(const Emulator& e, const Run& r) {
    int rows = ShownRows(r);
    if (rows == console::Height) return 0;
    int cursor = console::CursorRow() - 1;
    int top = cursor - (e.Cursor().second - 1);
    FUZZ_CHECK(top >= 0 && top <= console::Height - rows && cursor < top + rows,
               "model row %d shown on terminal row %d: cursor not in view", cursor + 1,
               e.Cursor().second);
    return top;
}

// How the colours of a target come, as the emulator tells them.
support::Came CameOf(Palette p) {
    if (p == Palette::Rgb) return support::Came::Rgb;
    return p == Palette::Xterm256 ? support::Came::Xterm256 : support::Came::Sixteen;
}

void CheckCell(const support::Cell& v, console::Cell m, int col, int row, RenderTarget target) {
    const Palette colours = target.Colours;
    // An erased cell holds no character: it shows a blank.
    FUZZ_CHECK(v.CodePoint == support::Cp437(m.Char) && !v.Combined,
               "cell %d,%d shows U+%04X for byte %d", col, row, v.CodePoint, m.Char);
    FUZZ_CHECK(v.Width == 1, "cell %d,%d is %d wide", col, row, v.Width);
    FUZZ_CHECK(v.Bg == ((m.Attr >> 4) & 7), "cell %d,%d on %d for attribute 0x%02X", col, row,
               v.Bg, m.Attr);
    FUZZ_CHECK(v.BgCame == CameOf(colours), "cell %d,%d background sent otherwise", col, row);
    FUZZ_CHECK(!v.OtherAttrs, "cell %d,%d has a stray attribute", col, row);
    // A blank shows its background alone.
    if (m.Char == ' ') return;
    FUZZ_CHECK(v.Fg == (m.Attr & 15), "cell %d,%d in colour %d for attribute 0x%02X", col, row,
               v.Fg, m.Attr);
    FUZZ_CHECK(v.FgCame == CameOf(colours), "cell %d,%d foreground sent otherwise", col, row);
    FUZZ_CHECK(v.Blink == (target.Blinks && (m.Attr & 0x80) != 0), "cell %d,%d blink %d for 0x%02X",
               col, row, v.Blink, m.Attr);
    // Bold only for the bright half of eight colours.
    FUZZ_CHECK(v.Bold == (colours == Palette::Ansi8 && (m.Attr & 0x08)), "cell %d,%d bold %d", col,
               row, v.Bold);
}

void CheckMirrors(const Emulator& e, const Run& r) {
    int rows = ShownRows(r), cols = ShownCols(r), top = ShownTop(e, r);
    for (int row = 1; row <= r.Target.Rows; ++row)
        for (int col = 1; col <= r.Target.Cols; ++col) {
            support::Cell v = e.At(col, row);
            if (row <= rows && col <= cols) {
                CheckCell(v, console::CellAt(col, top + row), col, row, r.Target);
            } else {
                FUZZ_CHECK(v.Empty && v.DefaultBg, "cell %d,%d outside the model is not blank",
                           col, row);
            }
        }
    auto [col, row] = e.Cursor();
    int wantCol = std::min(console::CursorColumn(), cols);
    int wantRow = console::CursorRow() - top;
    FUZZ_CHECK(col == wantCol && row == wantRow, "cursor at %d,%d, expected %d,%d", col, row,
               wantCol, wantRow);
    FUZZ_CHECK(e.CursorVisible(), "cursor hidden after an update");
}

// Updates until the terminal is up to date (an update that does not fit leaves the rest for the
// next), then checks it.
void Update(Emulator& e, Run& r, int capacity) {
    if (!r.Changed) {
        int n = console::RenderUpdate(r.Bytes, FullCapacity);
        FUZZ_CHECK(n == 0, "%d bytes sent with nothing changed", n);
        return;
    }
    r.Changed = false;
    int bellsBefore = e.Bells();
    int updates = 0;
    for (;;) {
        int n = console::RenderUpdate(r.Bytes, capacity);
        FUZZ_CHECK(n >= 0 && n <= capacity, "update of %d bytes in %d", n, capacity);
        if (n == 0) break;
        e.Feed(r.Bytes, static_cast<size_t>(n));
        if (capacity == FullCapacity) {
            int again = console::RenderUpdate(r.Bytes, capacity);
            FUZZ_CHECK(again == 0, "%d bytes sent again with nothing changed", again);
            break;
        }
        FUZZ_CHECK(++updates < MaxSmallUpdates, "updates of %d bytes never finish", capacity);
    }
    int bells = e.Bells() - bellsBefore;
    FUZZ_CHECK(r.Bells > 0 ? bells >= 1 && bells <= r.Bells : bells == 0, "%d bells for %d", bells,
               r.Bells);
    r.Bells = 0;
    CheckMirrors(e, r);
}

enum Step : uint8_t {
    DrawRun,
    DrawRun2,
    DrawRun3,
    DrawRun4,
    DrawActing,  // a byte that moves the cursor or sounds the bell
    Clear,
    Colour,
    Attribute,
    Move,
    Move2,
    UpdateFull,
    UpdateFull2,
    UpdateSmall,
    StepCount
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run r{Targets[in.ConsumeIntegralInRange<size_t>(0, std::size(Targets) - 1)], 0, true,
          SmallUpdatesPerInput, Out};
    console::ResetScreen();
    console::ResetRenderer(r.Target);
    Emulator e(r.Target.Cols, r.Target.Rows);
    e.EraseToDefault(!r.Target.Bce);
    e.BoldIsBright(r.Target.Colours == Palette::Ansi8);
    Update(e, r, FullCapacity);

    while (in.remaining_bytes() > 0) {
        uint8_t step = in.ConsumeIntegral<uint8_t>() % StepCount;
        r.Changed |= step < UpdateFull;
        switch (step) {
            case DrawRun:
            case DrawRun2:
            case DrawRun3:
            case DrawRun4:
                for (uint8_t b : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, MaxRun))) {
                    r.Bells += b == 7;
                    console::DrawChar(b);
                }
                break;
            case DrawActing: {
                constexpr uint8_t acting[] = {7, 8, 10, 13};
                uint8_t b = acting[in.ConsumeIntegral<uint8_t>() % 4];
                r.Bells += b == 7;
                console::DrawChar(b);
                break;
            }
            case Clear:
                console::ClearScreen();
                break;
            case Colour:
                console::SetTextColor(in.ConsumeIntegral<uint8_t>());
                break;
            case Attribute:
                console::SetTextAttribute(in.ConsumeIntegral<uint8_t>());
                break;
            case Move:
            case Move2: {
                // Off the screen at times: such a move must change nothing.
                uint8_t col = in.ConsumeIntegral<uint8_t>() % (console::Width + 4);
                uint8_t row = in.ConsumeIntegral<uint8_t>() % (console::Height + 3);
                console::MoveCursor(col, row);
                break;
            }
            case UpdateFull:
            case UpdateFull2:
                Update(e, r, FullCapacity);
                break;
            case UpdateSmall: {
                int capacity = in.ConsumeIntegralInRange(256, 4096);
                Update(e, r, r.SmallLeft-- > 0 ? capacity : FullCapacity);
                break;
            }
        }
    }
    Update(e, r, FullCapacity);
    return 0;
}
