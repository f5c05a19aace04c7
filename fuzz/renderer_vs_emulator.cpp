// The renderer against a real terminal emulator (libvterm): random drawing, clearing, colour
// changes and cursor moves on the screen model, with terminal updates in between, their bytes fed
// to the emulator. After every update each terminal cell shows its model cell (the glyph of the
// byte, the foreground, background and blink of the attribute, nothing else), the cells outside
// the model stay blank, the cursor stands at the model's, and an update with nothing changed sends
// nothing.
//
// A terminal shorter than the model shows the rows around the cursor, the cursor's row in view.
//
// Input: the tail picks the terminal (80x25, 80x24, 120x40; 16 colours or 24-bit) and then each
// step; the head holds the bytes drawn.
#include <fuzzer/FuzzedDataProvider.h>
#include <vterm.h>

#include <algorithm>
#include <cstdint>

#include "check.h"
#include "console/glyphs.h"
#include "console/screen.h"
#include "console/renderer.h"

namespace {

using console::Dialect;
using console::RenderTarget;

constexpr RenderTarget Targets[] = {
    {80, 25, Dialect::Utf8, false}, {80, 24, Dialect::Utf8, false}, {120, 40, Dialect::Utf8, false},
    {80, 25, Dialect::Utf8, true},  {80, 24, Dialect::Utf8, true},  {120, 40, Dialect::Utf8, true},
};

// ANSI colour number to PC colour number: red and blue swap, so the map is its own inverse.
constexpr int PcOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr uint32_t Palette[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                  0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                  0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

constexpr int FullCapacity = 1 << 18;
constexpr int MaxRun = 64;  // bytes drawn by one step
constexpr int MaxSmallUpdates = 20000;
constexpr int SmallUpdatesPerInput = 4;

struct Emulator {
    VTerm* Vt;
    VTermScreen* Screen;
    bool CursorVisible = true;
    int Bells = 0;

    Emulator(int cols, int rows) : Vt(vterm_new(rows, cols)) {
        vterm_set_utf8(Vt, 1);
        Screen = vterm_obtain_screen(Vt);
        static const VTermScreenCallbacks callbacks = {
            .settermprop =
                [](VTermProp prop, VTermValue* val, void* user) {
                    if (prop == VTERM_PROP_CURSORVISIBLE)
                        static_cast<Emulator*>(user)->CursorVisible = val->boolean;
                    return 1;
                },
            .bell =
                [](void* user) {
                    ++static_cast<Emulator*>(user)->Bells;
                    return 1;
                },
        };
        vterm_screen_set_callbacks(Screen, &callbacks, this);
        vterm_screen_reset(Screen, 1);
    }
    ~Emulator() { vterm_free(Vt); }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    void Feed(const char* bytes, int n) { vterm_input_write(Vt, bytes, static_cast<size_t>(n)); }
    VTermScreenCell Cell(int col, int row) const {
        VTermScreenCell cell;
        vterm_screen_get_cell(Screen, VTermPos{row, col}, &cell);
        return cell;
    }
    VTermPos Cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(Vt), &pos);
        return pos;
    }
};

// The PC colour an emulator colour stands for, or -1.
int PcColour(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        int i = c.indexed.idx;
        if (i < 8) return PcOfAnsi[i];
        if (i < 16) return 8 + PcOfAnsi[i - 8];
        return -1;
    }
    uint32_t rgb = uint32_t(c.rgb.red) << 16 | uint32_t(c.rgb.green) << 8 | c.rgb.blue;
    for (int pc = 0; pc < 16; ++pc)
        if (Palette[pc] == rgb) return pc;
    return -1;
}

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
    int top = cursor - e.Cursor().row;
    FUZZ_CHECK(top >= 0 && top <= console::Height - rows && cursor < top + rows,
               "model row %d shown on terminal row %d: cursor not in view", cursor + 1,
               e.Cursor().row + 1);
    return top;
}

void CheckCell(const VTermScreenCell& v, console::Cell m, int col, int row, bool trueColor) {
    // An erased cell holds no character: it shows a blank.
    FUZZ_CHECK(v.chars[0] ? v.chars[0] == console::GlyphOf(m.Char) && v.chars[1] == 0
                          : console::GlyphOf(m.Char) == ' ',
               "cell %d,%d shows U+%04X for byte %d", col + 1, row + 1, v.chars[0], m.Char);
    FUZZ_CHECK(v.width == 1, "cell %d,%d is %d wide", col + 1, row + 1, v.width);
    int fg = PcColour(v.fg, true), bg = PcColour(v.bg, false);
    FUZZ_CHECK(fg == (m.Attr & 15) && bg == ((m.Attr >> 4) & 7),
               "cell %d,%d in colours %d on %d for attribute 0x%02X", col + 1, row + 1, fg, bg,
               m.Attr);
    if (trueColor)
        FUZZ_CHECK(VTERM_COLOR_IS_RGB(&v.fg) && VTERM_COLOR_IS_RGB(&v.bg),
                   "cell %d,%d not in 24-bit colour", col + 1, row + 1);
    FUZZ_CHECK(v.attrs.blink == ((m.Attr & 0x80) != 0), "cell %d,%d blink %d for 0x%02X", col + 1,
               row + 1, v.attrs.blink, m.Attr);
    FUZZ_CHECK(!v.attrs.bold && !v.attrs.underline && !v.attrs.italic && !v.attrs.reverse &&
                   !v.attrs.strike && !v.attrs.font,
               "cell %d,%d has a stray attribute", col + 1, row + 1);
}

void CheckMirrors(const Emulator& e, const Run& r) {
    int rows = ShownRows(r), cols = ShownCols(r), top = ShownTop(e, r);
    for (int row = 0; row < r.Target.Rows; ++row)
        for (int col = 0; col < r.Target.Cols; ++col) {
            VTermScreenCell v = e.Cell(col, row);
            if (row < rows && col < cols) {
                CheckCell(v, console::CellAt(col + 1, top + row + 1), col, row, r.Target.TrueColor);
            } else {
                FUZZ_CHECK(v.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&v.bg),
                           "cell %d,%d outside the model is not blank", col + 1, row + 1);
            }
        }
    VTermPos cursor = e.Cursor();
    int col = std::min(console::CursorColumn(), cols) - 1;
    int row = console::CursorRow() - 1 - top;
    FUZZ_CHECK(cursor.col == col && cursor.row == row, "cursor at %d,%d, expected %d,%d",
               cursor.col + 1, cursor.row + 1, col + 1, row + 1);
    FUZZ_CHECK(e.CursorVisible, "cursor hidden after an update");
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
    int bellsBefore = e.Bells;
    int updates = 0;
    for (;;) {
        int n = console::RenderUpdate(r.Bytes, capacity);
        FUZZ_CHECK(n >= 0 && n <= capacity, "update of %d bytes in %d", n, capacity);
        if (n == 0) break;
        e.Feed(r.Bytes, n);
        if (capacity == FullCapacity) {
            int again = console::RenderUpdate(r.Bytes, capacity);
            FUZZ_CHECK(again == 0, "%d bytes sent again with nothing changed", again);
            break;
        }
        FUZZ_CHECK(++updates < MaxSmallUpdates, "updates of %d bytes never finish", capacity);
    }
    int bells = e.Bells - bellsBefore;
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
