// The renderer: its bytes, fed to a real terminal emulator (libvterm), must show every cell of
// the model (glyph, colours, blink) and its cursor; and the terminal's raw mode and restore on a
// pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cp437/glyphs.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "line/line.h"
#include "support/cp437.h"
#include "support/csi.h"
#include "support/palette.h"
#include "support/vterm_screen.h"

namespace {

using console::Dialect;
using console::Palette;
using console::RenderTarget;

using support::PcOfAnsi;
using support::Emulator;

std::string Render(int capacity = 1 << 18) {
    std::string out(static_cast<size_t>(capacity), '\0');
    out.resize(static_cast<size_t>(console::RenderUpdate(out.data(), capacity)));
    return out;
}

void Draw(const std::string& bytes) {
    for (char b : bytes) console::DrawChar(static_cast<uint8_t>(b));
}

int Count(const std::string& s, const std::string& part) {
    int n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
    return n;
}

struct Lcg {
    uint32_t State;
    uint32_t Next() {
        State = State * 1664525u + 1013904223u;
        return State >> 8;
    }
};

// Draws, recolours and moves at random, off the screen at times, bells and scrolls included.
void RandomScreen(uint32_t seed, int steps) {
    Lcg r{seed};
    for (int i = 0; i < steps; ++i) {
        uint32_t k = r.Next() % 100;
        if (k < 3)
            console::SetTextColor(static_cast<uint8_t>(r.Next()));
        else if (k < 5)
            console::SetTextAttribute(static_cast<uint8_t>(r.Next()));
        else if (k < 7)
            console::MoveCursor(static_cast<uint8_t>(r.Next() % 84),
                                static_cast<uint8_t>(r.Next() % 28));
        else
            console::DrawChar(static_cast<uint8_t>(r.Next()));
    }
}

// How the colours of a target come, as the emulator tells them.
support::Came CameOf(Palette p) {
    if (p == Palette::Rgb) return support::Came::Rgb;
    return p == Palette::Xterm256 ? support::Came::Xterm256 : support::Came::Sixteen;
}

// What is wrong with an emulator cell that should show model cell m; empty when nothing. The
// colours must come in the target's kind: 24-bit values of the PC palette, entries of xterm's
// 16-255, or 16-colour indexes (in eight colours the bright half as bold). A terminal that does
// not blink is sent every cell steady.
std::string CellFault(console::Cell m, const support::Cell& v, Palette colours, bool blinks) {
    std::string why;
    // An erased cell holds no character: it shows a blank.
    if (v.CodePoint != support::Cp437(m.Char))
        why += " glyph U+" + std::to_string(v.CodePoint) + " for byte " + std::to_string(m.Char);
    int fg = m.Attr & 15, bg = (m.Attr >> 4) & 7;
    support::Came came = CameOf(colours);
    if (v.Bg != bg || v.BgCame != came) why += " background for " + std::to_string(bg);
    // A blank shows its background alone.
    if (m.Char == ' ') return why;
    if (v.Fg != fg || v.FgCame != came) why += " foreground for " + std::to_string(fg);
    if (v.Blink != (blinks && (m.Attr & 0x80) != 0)) why += " blink";
    if (v.Bold != (colours == Palette::Ansi8 && fg >= 8)) why += " bold";
    return why;
}

// The emulator shows the model with model row top + 1 on its first row, the cursor at the
// model's (clamped to the columns shown), and nothing outside the model's area.
void ExpectMirrors(const Emulator& e, const RenderTarget& t, int top) {
    int rows = std::min(t.Rows, console::Height), cols = std::min(t.Cols, console::Width);
    int faults = 0;
    for (int r = 1; r <= t.Rows; ++r)
        for (int c = 1; c <= t.Cols; ++c) {
            support::Cell v = e.At(c, r);
            std::string why;
            if (r <= rows && c <= cols)
                why = CellFault(console::CellAt(c, top + r), v, t.Colours, t.Blinks);
            else if (!v.Empty || !v.DefaultBg)
                why = " outside the model, not blank";
            if (!why.empty() && ++faults <= 5)
                ADD_FAILURE() << "terminal cell " << c << "," << r << ":" << why;
        }
    EXPECT_EQ(0, faults) << "cells wrong";
    auto [col, row] = e.Cursor();
    EXPECT_EQ(std::min(console::CursorColumn(), cols), col);
    EXPECT_EQ(console::CursorRow() - top, row);
    EXPECT_TRUE(e.CursorVisible());
}

// Without bce the emulator erases to its default colours, as GNU screen does.
constexpr RenderTarget Targets[] = {
    {80, 25, Dialect::Utf8, Palette::Ansi16, true, true},
    {80, 24, Dialect::Utf8, Palette::Ansi16, true, true},
    {120, 40, Dialect::Utf8, Palette::Ansi16, true, true},
    {80, 25, Dialect::Utf8, Palette::Rgb, true, true},
    {80, 24, Dialect::Utf8, Palette::Rgb, true, true},
    {120, 40, Dialect::Utf8, Palette::Rgb, true, true},
    {80, 25, Dialect::Utf8, Palette::Ansi16, false, true},
    {80, 24, Dialect::Utf8, Palette::Ansi16, false, true},
    {120, 40, Dialect::Utf8, Palette::Rgb, false, true},
    {80, 25, Dialect::Utf8, Palette::Xterm256, true, true},
    {80, 24, Dialect::Utf8, Palette::Xterm256, false, true},
    {80, 25, Dialect::Utf8, Palette::Ansi8, true, true},
    {80, 24, Dialect::Utf8, Palette::Ansi8, false, true},
    {80, 25, Dialect::Utf8, Palette::Xterm256, true, false},
    {80, 24, Dialect::Utf8, Palette::Ansi16, false, false},
};

// Each step changes the model and leaves the cursor where the view is known: TopOn24 is the
// first model row (0-based) an 80x24 terminal shows; taller ones show from row 0.
struct Step {
    const char* Name;
    std::function<void()> Change;
    int TopOn24;
    int MaxBytes;  // 0: no bound
};

const Step Steps[] = {
    {"random screen",
     [] {
         RandomScreen(12345, 4000);
         console::MoveCursor(40, 25);
     },
     1, 0},
    {"a few random changes",
     [] {
         RandomScreen(999, 60);
         console::MoveCursor(80, 25);
     },
     1, 0},
    {"scrolling by line ends on row 25",
     [] {
         console::MoveCursor(1, 25);
         console::SetTextColor(14);
         Draw("scrolled in\r\n");
         console::SetTextColor(132);
         Draw("blinking red\r\n\r\nand on");
     },
     1, 1200},
    {"scrolling by the bottom-right cell",
     [] {
         console::MoveCursor(79, 25);
         Draw("AB");
     },
     1, 600},
    {"clear and colours",
     [] {
         console::SetTextAttribute(0x17);
         console::ClearScreen();
         const uint8_t colours[] = {132, 16, 15, 8, 9, 10, 11, 12, 13, 14, 0x8F, 1, 3, 4, 6};
         for (uint8_t colour : colours) {
             console::SetTextColor(colour);
             Draw("colour " + std::to_string(colour) + "\r\n");
         }
         console::SetTextAttribute(0x6E);
         Draw("yellow on brown");
     },
     0, 0},  // the cursor is on row 16: the top rows again
    {"cursor to row 1", [] { console::MoveCursor(80, 1); }, 0, 0},
    {"cursor to row 25", [] { console::MoveCursor(3, 25); }, 1, 600},  // 24 rows: one row in
};

TEST(Renderer, TerminalShowsTheModel) {
    for (const RenderTarget& t : Targets) {
        constexpr const char* Names[] = {" 16 colours", " 8 colours", " 256 colours", " truecolor"};
        SCOPED_TRACE(std::to_string(t.Cols) + "x" + std::to_string(t.Rows) +
                     Names[static_cast<int>(t.Colours)] + (t.Bce ? "" : " no bce") +
                     (t.Blinks ? "" : " steady"));
        console::ResetScreen();
        console::ResetRenderer(t);
        Emulator e(t.Cols, t.Rows);
        e.EraseToDefault(!t.Bce);
        e.BoldIsBright(t.Colours == Palette::Ansi8);
        for (const Step& step : Steps) {
            SCOPED_TRACE(step.Name);
            step.Change();
            std::string bytes = Render();
            e.Feed(bytes);
            ExpectMirrors(e, t, t.Rows < console::Height ? step.TopOn24 : 0);
            if (step.MaxBytes) {
                EXPECT_LE(bytes.size(), size_t(step.MaxBytes));
            }
            EXPECT_EQ("", Render()) << "a second update with nothing changed";
        }
        // No scroll region is left behind: a line feed on the bottom row scrolls everything.
        e.Feed("\x1b[1;1HZ\x1b[" + std::to_string(t.Rows) + ";1H\n");
        EXPECT_NE(uint32_t('Z'), e.At(1, 1).CodePoint);
    }
}

TEST(Renderer, SendsOnlyWhatChanged) {
    console::ResetScreen();
    console::ResetRenderer({80, 25, Dialect::Utf8, Palette::Ansi16, true, true});
    std::string first = Render();
    EXPECT_EQ("\x1b[0;37;40m\x1b[2J\x1b[?7l\x1b[H", first)
        << "a blank screen of one colour is one clear in that colour";
    EXPECT_EQ(1, Count(first, "\x1b[0;")) << "one colour for a screen of one colour";

    struct Case {
        const char* Name;
        std::function<void()> Change;
        std::string Bytes;
    } cases[] = {
        {"nothing", [] {}, ""},
        {"one cell",
         [] {
             console::MoveCursor(10, 5);
             console::DrawChar('X');
         },
         "\x1b[5;10HX"},
        {"the cursor alone", [] { console::MoveCursor(1, 1); }, "\x1b[H"},
        {"a bell", [] { console::DrawChar(7); }, "\a"},
        // An echo lands where the cursor stands: no need to hide it.
        {"a cell in a new colour at the cursor",
         [] {
             console::SetTextColor(12);
             console::DrawChar('R');
         },
         "\x1b[91mR"},
        {"the same cell drawn again",
         [] {
             console::MoveCursor(1, 1);
             console::DrawChar('R');
         },
         ""},
        // Blanks in the colours already set are cheaper than a move.
        {"a cell a little further along the row",
         [] {
             console::MoveCursor(4, 1);
             console::DrawChar('G');
         },
         "  G"},
        // What the line editor costs a slow line: a typed character one byte, an erase three.
        {"a typed character", [] { console::DrawChar('H'); }, "H"},
        {"the character erased",
         [] {
             console::MoveCursor(5, 1);
             console::DrawChar(' ');
             console::MoveCursor(5, 1);
         },
         "\b \b"},
        {"the cursor a few back along the row", [] { console::MoveCursor(2, 1); }, "\b\b\b"},
        {"the cursor to the start of its row", [] { console::MoveCursor(1, 1); }, "\r"},
        {"a cell in the last column",
         [] {
             console::MoveCursor(80, 3);
             console::DrawChar('E');
         },
         "\x1b[3;80HE\x1b[4H"},
    };
    for (const Case& c : cases) {
        c.Change();
        EXPECT_EQ(c.Bytes, Render()) << c.Name;
    }
}

TEST(Renderer, ColoursGoOutAsOneSgrPerChange) {
    struct Case {
        Dialect Mode;
        Palette Colours;
        uint8_t Attr;
        const char* Sgr;
    } cases[] = {
        {Dialect::Utf8, Palette::Ansi16, 0x07, "\x1b[0;37;40m"},
        {Dialect::Utf8, Palette::Ansi16, 0x0E, "\x1b[0;93;40m"},
        {Dialect::Utf8, Palette::Ansi16, 0x1B, "\x1b[0;96;44m"},
        {Dialect::Utf8, Palette::Ansi16, 0x84, "\x1b[0;31;40;5m"},
        {Dialect::Utf8, Palette::Ansi16, 0x61, "\x1b[0;34;43m"},
        {Dialect::Utf8, Palette::Ansi16, 0xF8, "\x1b[0;90;47;5m"},
        {Dialect::Cp437, Palette::Ansi8, 0x0E, "\x1b[0;1;33;40m"},
        {Dialect::Cp437, Palette::Ansi8, 0x1B, "\x1b[0;1;36;44m"},
        {Dialect::Cp437, Palette::Rgb, 0x84, "\x1b[0;31;40;5m"},  // no 24-bit colour there
        {Dialect::Cp437, Palette::Ansi16, 0x0E, "\x1b[0;1;33;40m"},  // nor 90-97
        {Dialect::Utf8, Palette::Ansi8, 0x0E, "\x1b[0;1;33;40m"},
        {Dialect::Utf8, Palette::Ansi8, 0xF8, "\x1b[0;1;30;47;5m"},
        {Dialect::Utf8, Palette::Ansi8, 0x84, "\x1b[0;31;40;5m"},
        {Dialect::Utf8, Palette::Xterm256, 0x84, "\x1b[0;38;5;124;48;5;16;5m"},
        {Dialect::Utf8, Palette::Xterm256, 0x6E, "\x1b[0;38;5;227;48;5;130m"},
        {Dialect::Utf8, Palette::Xterm256, 0x79, "\x1b[0;38;5;63;48;5;248m"},
        {Dialect::Utf8, Palette::Rgb, 0x84, "\x1b[0;38;2;170;0;0;48;2;0;0;0;5m"},
        {Dialect::Utf8, Palette::Rgb, 0x6E, "\x1b[0;38;2;255;255;85;48;2;170;85;0m"},
        {Dialect::Utf8, Palette::Rgb, 0x79, "\x1b[0;38;2;85;85;255;48;2;170;170;170m"},
    };
    for (const Case& c : cases) {
        console::ResetScreen();
        console::SetTextAttribute(c.Attr);
        console::ClearScreen();
        // Without bce every blank is drawn, in the model's own colours.
        console::ResetRenderer({80, 25, c.Mode, c.Colours, false, true});
        std::string bytes = Render();
        EXPECT_NE(std::string::npos, bytes.find(c.Sgr)) << "attribute " << int(c.Attr);
        EXPECT_EQ(1, Count(bytes, "\x1b[0;")) << "attribute " << int(c.Attr);
    }
}

// Whether an SGR of bytes names blink or its end.
bool NamesBlink(const std::string& bytes) {
    for (const support::Csi& csi : support::CsiSequences(bytes)) {
        if (csi.Final != 'm') continue;
        std::string_view p = csi.Parameters;
        for (size_t at = 0; at <= p.size();) {
            size_t end = p.find(';', at);
            if (end == std::string_view::npos) end = p.size();
            std::string_view part = p.substr(at, end - at);
            // 38;5;n and 48;5;n name a colour, not blink
            bool colour = at >= 3 && (p.substr(at - 3, 3) == "38;" || p.substr(at - 3, 3) == "48;");
            if ((part == "5" && !colour) || part == "25") return true;
            at = end + 1;
        }
    }
    return false;
}

// A terminal that does not blink gets blinking cells steady, in their own colours, and a cell
// that changes in blink alone is not sent again; one that blinks gets blink on and off.
TEST(Renderer, ASteadyTerminalIsSentNoBlink) {
    for (bool blinks : {false, true}) {
        for (Palette colours : {Palette::Ansi16, Palette::Xterm256, Palette::Rgb}) {
            SCOPED_TRACE(std::string(blinks ? "blinks" : "steady") + " palette " +
                         std::to_string(static_cast<int>(colours)));
            console::ResetScreen();
            console::ResetRenderer({80, 25, Dialect::Utf8, colours, true, blinks});
            Render();
            console::MoveCursor(1, 3);
            console::SetTextAttribute(0x9E);  // blinking yellow on blue
            Draw("credit");
            console::SetTextAttribute(0x1E);
            Draw(" and on");
            std::string on = Render();
            EXPECT_EQ(blinks, NamesBlink(on)) << on;
            Emulator e(80, 25);
            e.Feed(on);
            EXPECT_EQ(blinks, e.At(1, 3).Blink);
            EXPECT_EQ(uint32_t('c'), e.At(1, 3).CodePoint);
            console::MoveCursor(1, 3);
            console::SetTextAttribute(0x1E);
            Draw("credit");
            std::string off = Render();
            EXPECT_EQ(blinks, off.find("credit") != std::string::npos) << off;
        }
    }
}

// In 256 colours each PC colour is its nearest entry of the cube or the grey ramp, as foreground
// and as background, so no theme repaints it.
TEST(Renderer, TwoHundredFiftySixColoursAreTheNearestFixedEntries) {
    for (int fg = 0; fg < 16; ++fg) {
        for (int bg = 0; bg < 8; ++bg) {
            console::ResetScreen();
            console::SetTextAttribute(static_cast<uint8_t>(bg << 4 | fg));
            console::ClearScreen();
            console::ResetRenderer({80, 25, Dialect::Utf8, Palette::Xterm256, false, true});
            std::string sgr = "\x1b[0;38;5;" + std::to_string(support::XtermOfPc[fg]) + ";48;5;" +
                              std::to_string(support::XtermOfPc[bg]) + "m";
            EXPECT_NE(std::string::npos, Render().find(sgr)) << "fg " << fg << " bg " << bg;
        }
    }
}

// The final bytes of the CSI sequences in bytes, in order.
std::string CsiFinals(const std::string& bytes) {
    std::string finals;
    for (const support::Csi& c : support::CsiSequences(bytes)) finals += c.Final;
    return finals;
}

// The screens of a session, on a terminal that erases to its own default colours (GNU screen):
// with bce off every cell shows the model's background, PC black, as blanks drawn in the pen;
// with bce on (wrongly, for such a terminal) erased cells show the terminal's default.
TEST(Renderer, WithoutBceBlanksAreDrawnNotErased) {
    const std::function<void()> screens[] = {
        [] {
            console::SetTextColor(15);
            Draw("QUiVET COURiERS\r\nMembership form\r\n");
            console::MoveCursor(1, 24);
            Draw("<> PLEASE PRESS ENTER <>\r\n");
        },
        [] {
            console::SetTextColor(3);
            console::ClearScreen();
            Draw("If We Need Call You, Whats Your #: \r\n");
            console::SetTextColor(2);
            Draw("555-0199");
        },
        [] {
            console::SetTextColor(10);
            console::ClearScreen();
            console::MoveCursor(30, 16);
            Draw("For QUiVET COURiERS 1995");
            console::MoveCursor(1, 17);
        },
    };
    for (int rows : {25, 24}) {
        for (bool bce : {false, true}) {
            SCOPED_TRACE(std::to_string(rows) + (bce ? " rows, bce" : " rows, no bce"));
            RenderTarget t{80, rows, Dialect::Utf8, Palette::Ansi16, bce, true};
            console::ResetScreen();
            console::ResetRenderer(t);
            Emulator e(80, rows);
            e.EraseToDefault(true);
            int defaultCells = 0;
            for (size_t i = 0; i < std::size(screens); ++i) {
                screens[i]();
                std::string bytes = Render();
                e.Feed(bytes);
                std::string finals = CsiFinals(bytes);
                for (int r = 1; r <= rows; ++r)
                    for (int c = 1; c <= 80; ++c) defaultCells += e.At(c, r).DefaultBg;
                if (bce) continue;
                SCOPED_TRACE("screen " + std::to_string(i + 1));
                ExpectMirrors(e, t, console::CursorRow() > rows ? 1 : 0);
                EXPECT_EQ(std::string::npos, finals.find_first_of("XK")) << "an erase";
                EXPECT_EQ(i == 0 ? 1 : 0, std::count(finals.begin(), finals.end(), 'J'))
                    << "a clear other than the first, before every cell is painted";
            }
            EXPECT_EQ(bce, defaultCells > 0) << "cells in the terminal's default background";
        }
    }
}

TEST(Renderer, EscapeInTheModelIsAnArrow) {
    console::ResetScreen();
    console::ResetRenderer({80, 25, Dialect::Utf8, Palette::Ansi16, true, true});
    Draw("\x1b[2J\x1b");
    Emulator e(80, 25);
    e.Feed(Render());
    const uint32_t shown[] = {0x2190, '[', '2', 'J', 0x2190};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(shown[c], e.At(c + 1, 1).CodePoint) << "column " << c + 1;
    EXPECT_EQ(6, e.Cursor().first);
}

TEST(Renderer, SmallTerminalShowsTheRowsAroundTheCursor) {
    struct Case {
        int Cols, Rows;
        std::vector<std::pair<uint8_t, uint8_t>> Cursor;  // column, row at each update
        int FirstRow;  // model row on the terminal's first row after the last
        int ShownCol;  // terminal column of the cursor
    } cases[] = {
        {80, 24, {{5, 25}}, 2, 5},          {80, 24, {{5, 24}}, 1, 5},   {80, 20, {{9, 25}}, 6, 9},
        {80, 20, {{9, 22}}, 3, 9},           // the rows that end at the cursor's
        {80, 20, {{9, 25}, {9, 22}}, 3, 9},  // up again with the cursor
        {80, 20, {{9, 25}, {9, 10}}, 1, 9},  // the top rows once the cursor is in them
        {80, 24, {{1, 25}, {1, 2}}, 1, 1},   // a cleared screen's prompt on row 1 shows
        {60, 25, {{75, 10}}, 1, 60},        {60, 24, {{30, 25}}, 2, 30}, {1, 1, {{80, 25}}, 25, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Cols) + "x" + std::to_string(c.Rows) + " to row " +
                     std::to_string(c.Cursor.back().second));
        console::ResetScreen();
        for (int row = 1; row <= console::Height; ++row) {
            console::MoveCursor(1, static_cast<uint8_t>(row));
            console::DrawChar(static_cast<uint8_t>('A' + row - 1));
        }
        RenderTarget t{c.Cols, c.Rows, Dialect::Utf8, Palette::Ansi16, true, true};
        console::ResetRenderer(t);
        Emulator e(c.Cols, c.Rows);
        for (auto [col, row] : c.Cursor) {
            console::MoveCursor(col, row);
            e.Feed(Render());
        }
        EXPECT_EQ(uint32_t('A' + c.FirstRow - 1), e.At(1, 1).CodePoint);
        EXPECT_EQ(c.ShownCol, e.Cursor().first);
        ExpectMirrors(e, t, c.FirstRow - 1);
    }
}

TEST(Renderer, AShortBufferFinishesOverSeveralUpdates) {
    RenderTarget t{80, 24, Dialect::Utf8, Palette::Rgb, true, true};
    console::ResetScreen();
    console::ResetRenderer(t);
    RandomScreen(4242, 3000);
    console::MoveCursor(7, 25);
    Emulator e(t.Cols, t.Rows);
    int updates = 0;
    for (std::string bytes = Render(700); !bytes.empty() && updates < 1000; bytes = Render(700)) {
        EXPECT_LE(bytes.size(), 700u);
        e.Feed(bytes);
        ++updates;
    }
    EXPECT_GT(updates, 5);
    ExpectMirrors(e, t, 1);
}

// Bytes a PC or bulletin-board terminal acts on rather than shows (the other bytes below 32
// are glyphs there: 1 is a smiley).
bool ActsOn(uint8_t b) {
    static constexpr uint8_t acting[] = {0,  5,  7,  8,  9,  10, 11, 12, 13,
                                         14, 15, 17, 19, 24, 26, 27, 127};
    return std::find(std::begin(acting), std::end(acting), b) != std::end(acting);
}

// A terminal for the code page 437 dialect, which libvterm is not: cells of bytes, CSI
// sequences for the cursor, colours and clearing, BEL, and a line feed that scrolls on the
// bottom row. Any other byte that such a terminal acts on is a fault.
struct BytesTerminal {
    static constexpr int Cols = 80;
    explicit BytesTerminal(int rows) : Rows(rows), Char(size_t(rows)), Attr(size_t(rows)) {}
    int Rows;
    std::vector<std::array<uint8_t, Cols>> Char;
    std::vector<std::array<int, Cols>> Attr;
    int Row = 0, Col = 0, Pen = -1, Bells = 0;
    std::vector<std::string> Faults;

    void Feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(bytes[i]);
            if (b == 0x1B) {
                size_t end = i + 2;
                while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
                if (i + 1 >= bytes.size() || bytes[i + 1] != '[' || end >= bytes.size()) {
                    Faults.push_back("ESC not starting a CSI sequence");
                    return;
                }
                Csi(bytes.substr(i + 2, end - i - 2), bytes[end]);
                i = end;
            } else if (b == 7) {
                ++Bells;
            } else if (b == '\r') {
                Col = 0;
            } else if (b == '\n') {
                if (Row == Rows - 1) {
                    for (int r = 0; r + 1 < Rows; ++r)
                        for (int c = 0; c < Cols; ++c) {
                            Char[r][c] = Char[r + 1][c];
                            Attr[r][c] = Attr[r + 1][c];
                        }
                    for (int c = 0; c < Cols; ++c) Char[Rows - 1][c] = 0, Attr[Rows - 1][c] = -1;
                } else {
                    ++Row;
                }
            } else if (ActsOn(b)) {
                Faults.push_back("raw control byte " + std::to_string(b));
            } else {
                Char[Row][Col] = b;
                Attr[Row][Col] = Pen;
                if (Col < Cols - 1) ++Col;
            }
        }
    }
    void Csi(const std::string& params, char final) {
        std::vector<int> n;
        for (size_t at = 0; at <= params.size();) {
            size_t semi = std::min(params.find(';', at), params.size());
            n.push_back(atoi(params.c_str() + at + (params[at] == '?' ? 1 : 0)));
            at = semi + 1;
        }
        if (final == 'H') {  // a parameter left out or 0 is 1
            Row = std::max(n[0], 1) - 1;
            Col = n.size() > 1 ? std::max(n[1], 1) - 1 : 0;
        } else if (final == 'm') {
            // From the pen as it is: an SGR names what changes, 0 starts again.
            int fg = Pen < 0 ? 7 : Pen & 7, bg = Pen < 0 ? 0 : (Pen >> 4) & 7;
            int bold = Pen < 0 ? 0 : Pen & 8, blink = Pen < 0 ? 0 : Pen & 0x80;
            for (int v : n) {
                if (v == 0)
                    fg = 7, bg = 0, bold = 0, blink = 0;
                else if (v == 1)
                    bold = 8;
                else if (v == 5)
                    blink = 0x80;
                else if (v >= 30 && v <= 37)
                    fg = PcOfAnsi[v - 30];
                else if (v >= 40 && v <= 47)
                    bg = PcOfAnsi[v - 40];
                else if (v != 0)
                    Faults.push_back("SGR " + std::to_string(v));
            }
            Pen = blink | bg << 4 | (fg | bold);
        } else if (final == 'J') {  // in the pen, as a PC terminal erases
            for (auto& row : Char) row.fill(' ');
            for (auto& row : Attr) row.fill(Pen);
        } else if (final != 'l' && final != 'h') {
            Faults.push_back(std::string("CSI ") + final);
        }
    }
};

TEST(Renderer, Cp437DialectSendsSafeBytes) {
    for (int rows : {25, 30}) {  // taller: no scroll region, which such a terminal may not know
        SCOPED_TRACE(rows);
        console::ResetScreen();
        console::ResetRenderer({80, rows, Dialect::Cp437, Palette::Ansi8, true, true});
        for (int b = 0; b < 256; ++b) {
            if (b == 7 || b == 8 || b == 10 || b == 13) continue;  // act, never stand in a cell
            console::SetTextAttribute(static_cast<uint8_t>(b));
            console::DrawChar(static_cast<uint8_t>(b));
        }
        console::DrawChar(7);
        console::DrawChar(7);
        BytesTerminal term(rows);
        auto expectShows = [&] {
            ASSERT_TRUE(term.Faults.empty()) << term.Faults[0];
            int wrong = 0;
            for (int r = 0; r < 25; ++r)
                for (int c = 0; c < 80; ++c) {
                    console::Cell m = console::CellAt(c + 1, r + 1);
                    // A blank shows its background alone.
                    int mask = m.Char == ' ' ? 0x70 : 0xFF;
                    if (term.Char[r][c] != cp437::Cp437Safe(m.Char) || term.Attr[r][c] < 0 ||
                        (term.Attr[r][c] & mask) != (m.Attr & mask))
                        ++wrong;
                }
            EXPECT_EQ(0, wrong);
            EXPECT_EQ(console::CursorRow() - 1, term.Row);
            EXPECT_EQ(console::CursorColumn() - 1, term.Col);
        };
        term.Feed(Render());
        expectShows();
        EXPECT_EQ(2, term.Bells);
        EXPECT_EQ('<', term.Char[0][27 - 4]) << "ESC stands in as <";  // 4 acting bytes before it

        console::MoveCursor(1, 25);
        Draw("\r\n\r\nscrolled");
        term.Feed(Render());
        expectShows();
    }
}

// The terminal itself, on a pseudo-terminal. A thread drains the master side, so a large
// update never blocks the write.
class Pty {
  public:
    Pty(int cols, int rows) {
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return;
        Slave = open(ptsname(Master), O_RDWR | O_NOCTTY);
        Resize(cols, rows);
        reader_ = std::thread([this] {
            char buf[4096];
            pollfd p{Master, POLLIN, 0};
            while (!stop_)
                if (poll(&p, 1, 10) > 0) {
                    ssize_t n = read(Master, buf, sizeof buf);
                    if (n <= 0) break;
                    std::lock_guard<std::mutex> lock(mutex_);
                    got_.append(buf, static_cast<size_t>(n));
                    came_.notify_all();
                }
        });
    }
    ~Pty() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (Slave >= 0) close(Slave);
        if (Master >= 0) close(Master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void Resize(int cols, int rows) const {
        winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
        ioctl(Master, TIOCSWINSZ, &ws);
    }
    // What the program wrote so far. A mark written after it (an APC string, which the program
    // never sends and no setting of the terminal changes) comes out behind all of it.
    std::string Take() {
        static constexpr std::string_view Mark = "\x1b_quivet-take\x1b\\";
        for (size_t at = 0; at < Mark.size();) {
            ssize_t n = write(Slave, Mark.data() + at, Mark.size() - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{Slave, POLLOUT, 0};
                poll(&p, 1, -1);
            } else if (!(n < 0 && errno == EINTR)) {
                ADD_FAILURE() << "the mark was not written";
                return {};
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        size_t end = std::string::npos;
        bool came = came_.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return (end = got_.find(Mark)) != std::string::npos; });
        if (!came) {
            ADD_FAILURE() << "the mark did not come back";
            return {};
        }
        std::string taken = got_.substr(0, end);
        got_.erase(0, end + Mark.size());
        return taken;
    }

    int Master = -1, Slave = -1;

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable came_;
    std::string got_;
    std::thread reader_;
};

bool SameTermios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(Terminal, RawModeUpdatesResizeAndAnExactRestore) {
    Pty pty(100, 30);
    ASSERT_GE(pty.Slave, 0);
    termios before;
    ASSERT_EQ(0, tcgetattr(pty.Slave, &before));

    console::RestoreTerminal();  // not open yet: nothing
    console::ResetScreen();
    ASSERT_EQ(0, console::OpenTerminal(pty.Slave, pty.Slave, Dialect::Utf8, Palette::Ansi16, true, true));
    EXPECT_EQ(pty.Slave, line::TerminalInFd());
    EXPECT_EQ("\x1b[0m\x1b[2J\x1b[?7l", pty.Take());
    termios raw;
    ASSERT_EQ(0, tcgetattr(pty.Slave, &raw));
    EXPECT_EQ(0u, raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_EQ(0u, raw.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP));
    EXPECT_EQ(0u, raw.c_oflag & OPOST);
    EXPECT_EQ(unsigned(CS8), raw.c_cflag & CSIZE);
    EXPECT_EQ(1, raw.c_cc[VMIN]);
    EXPECT_EQ(0, raw.c_cc[VTIME]);

    // The size comes from the terminal.
    console::SetTextColor(14);
    Draw("Hello\r\n\a");
    console::UpdateTerminal();
    Emulator big(100, 30);
    big.Feed(pty.Take());
    ExpectMirrors(big, {100, 30, Dialect::Utf8, Palette::Ansi16, true, true}, 0);
    EXPECT_EQ(1, big.Bells());
    console::UpdateTerminal();
    EXPECT_EQ("", pty.Take());

    // A resize: the next update clears and repaints at the new size.
    pty.Resize(80, 24);
    console::MoveCursor(4, 25);
    console::InvalidateTerminal();
    console::UpdateTerminal();
    std::string repaint = pty.Take();
    EXPECT_EQ(0, repaint.find("\x1b[0;37;40m\x1b[2J"));
    Emulator small(80, 24);
    small.Feed(repaint);
    ExpectMirrors(small, {80, 24, Dialect::Utf8, Palette::Ansi16, true, true}, 1);

    // The final frame goes with the restore; nothing is cleared.
    console::MoveCursor(1, 1);
    Draw("Bye");
    console::RestoreTerminal();
    std::string last = pty.Take();
    EXPECT_EQ(std::string::npos, last.find("\x1b[2J"));
    ASSERT_GE(last.size(), 15u);
    EXPECT_EQ("\x1b[0m\x1b[?7h\x1b[?25h", last.substr(last.size() - 15));
    small.Feed(last);
    EXPECT_EQ(uint32_t('B'), small.At(1, 1).CodePoint);
    EXPECT_EQ(std::make_pair(4, 1), small.Cursor());
    termios after;
    ASSERT_EQ(0, tcgetattr(pty.Slave, &after));
    EXPECT_TRUE(SameTermios(before, after));

    console::RestoreTerminal();  // again: nothing
    console::UpdateTerminal();   // handed back: nothing
    EXPECT_EQ("", pty.Take());
}

TEST(Terminal, AFailedWriteRepaintsEverythingNextTime) {
    Pty pty(80, 25);
    ASSERT_GE(pty.Slave, 0);
    termios before;
    ASSERT_EQ(0, tcgetattr(pty.Slave, &before));
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);

    console::ResetScreen();
    ASSERT_EQ(0, console::OpenTerminal(pty.Slave, pipeFds[1], Dialect::Utf8, Palette::Ansi16, true, true));
    console::UpdateTerminal();
    close(pipeFds[0]);  // the line is gone: every write fails
    Draw("lost");
    console::UpdateTerminal();
    std::string next = Render();
    EXPECT_EQ(0, next.find("\x1b[0;37;40m\x1b[2J")) << "the terminal's content is unknown";
    console::RestoreTerminal();
    termios after;
    ASSERT_EQ(0, tcgetattr(pty.Slave, &after));
    EXPECT_TRUE(SameTermios(before, after));

    close(pipeFds[1]);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Terminal, ChoosesTheDialect) {
    struct Case {
        const char* Term;
        const char* Codeset;
        Dialect Mode;
    } cases[] = {
        {"xterm-256color", "UTF-8", Dialect::Utf8},
        {nullptr, nullptr, Dialect::Utf8},
        {"", "", Dialect::Utf8},
        {"ansi", "UTF-8", Dialect::Cp437},
        {"ansi-bbs", nullptr, Dialect::Cp437},
        {"ansi-m", nullptr, Dialect::Cp437},
        {"pc3", nullptr, Dialect::Cp437},
        {"pcansi", nullptr, Dialect::Cp437},
        {"pcansi-25", nullptr, Dialect::Cp437},
        {"cons25", nullptr, Dialect::Cp437},
        {"cons25-koi8-r", nullptr, Dialect::Utf8},  // another character set
        {"scoansi", nullptr, Dialect::Cp437},
        {"syncterm", nullptr, Dialect::Cp437},
        {"ansi-", nullptr, Dialect::Utf8},
        {"ansiterm", nullptr, Dialect::Utf8},
        {"ANSI", nullptr, Dialect::Utf8},
        {"xterm", "CP437", Dialect::Cp437},
        {"xterm", "ibm437", Dialect::Cp437},
        {"xterm", "cp4370", Dialect::Utf8},
        {nullptr, "IBM437", Dialect::Cp437},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Mode, console::ChooseDialect(c.Term, c.Codeset))
            << (c.Term ? c.Term : "(none)") << " / " << (c.Codeset ? c.Codeset : "(none)");

    // Only "dumb" is refused: an unset or empty TERM gets the ANSI stream as xterm does.
    EXPECT_FALSE(console::CanPlaceCursor("dumb"));
    for (const char* term : {static_cast<const char*>(nullptr), "", "xterm", "dumber", "DUMB"})
        EXPECT_TRUE(console::CanPlaceCursor(term)) << (term ? term : "(none)");
}

// 24-bit colour where COLORTERM offers it, but not under GNU screen, which passes the outer
// terminal's COLORTERM on and shows none (known by its TERM or by STY, set even when TERM was
// changed inside); else 256 colours by TERM's name; else bright as bold where TERM names a VT
// terminal, of eight colours; else the sixteen, xterm's plain names too (its bold is a bold font,
// which would change the glyphs). A code page 437 terminal always takes bold.
TEST(Terminal, ColoursByWhatTheTerminalOffers) {
    struct Case {
        const char* ColorTerm;
        const char* Term;
        const char* Sty;
        Dialect Mode;
        Palette Colours;
    };
    constexpr Palette Rgb = Palette::Rgb, X256 = Palette::Xterm256, A16 = Palette::Ansi16,
                      A8 = Palette::Ansi8;
    const Case cases[] = {
        {"truecolor", "xterm-256color", nullptr, Dialect::Utf8, Rgb},
        {"24bit", "xterm-256color", nullptr, Dialect::Utf8, Rgb},
        {"truecolor", nullptr, nullptr, Dialect::Utf8, Rgb},
        {"truecolor", "tmux-256color", nullptr, Dialect::Utf8, Rgb},
        {"truecolor", "screenplay", nullptr, Dialect::Utf8, Rgb},  // not screen's name
        {"truecolor", "xscreen", nullptr, Dialect::Utf8, Rgb},
        {"truecolor", "xterm", nullptr, Dialect::Utf8, Rgb},
        {"truecolor", "xterm-256color", nullptr, Dialect::Cp437, A8},
        {"256color", "xterm-256color", nullptr, Dialect::Utf8, X256},
        {"TrueColor", "xterm-256color", nullptr, Dialect::Utf8, X256},
        {nullptr, "xterm-256color", nullptr, Dialect::Utf8, X256},
        {nullptr, "tmux-256color", nullptr, Dialect::Utf8, X256},
        {nullptr, "rxvt-unicode-256color", nullptr, Dialect::Utf8, X256},
        {"truecolor", "screen", nullptr, Dialect::Utf8, A16},
        {"truecolor", "screen-256color", nullptr, Dialect::Utf8, X256},
        {"24bit", "screen.xterm-256color", nullptr, Dialect::Utf8, X256},
        {"truecolor", "xterm-256color", "1234.pts-0.host", Dialect::Utf8, X256},
        {"truecolor", "tmux-256color", "1234.pts-0.host", Dialect::Utf8, X256},
        {"truecolor", nullptr, "", Dialect::Utf8, A16},
        {nullptr, "256color", nullptr, Dialect::Utf8, X256},
        {nullptr, "xterm-256colour", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm-88color", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm-color", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm-basic", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm", nullptr, Dialect::Cp437, A8},
        {nullptr, "rxvt", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm-16color", nullptr, Dialect::Utf8, A16},
        {nullptr, "xterm-kitty", nullptr, Dialect::Utf8, A16},
        {nullptr, "vt100", nullptr, Dialect::Utf8, A8},
        {nullptr, "vt220", nullptr, Dialect::Utf8, A8},
        {nullptr, "vt100-am", nullptr, Dialect::Utf8, A8},
        {nullptr, "vt1000", nullptr, Dialect::Utf8, A16},
        {nullptr, "vt102", "1234.pts-0.host", Dialect::Utf8, A8},
        {nullptr, "linux", nullptr, Dialect::Utf8, A16},
        {nullptr, "screen", nullptr, Dialect::Utf8, A16},
        {nullptr, "tmux", nullptr, Dialect::Utf8, A16},
        {nullptr, nullptr, nullptr, Dialect::Utf8, A16},
        {nullptr, "", nullptr, Dialect::Utf8, A16},
        {nullptr, "ansi", nullptr, Dialect::Cp437, A8},
        {nullptr, "syncterm", nullptr, Dialect::Cp437, A8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Colours, console::ChoosePalette(c.ColorTerm, c.Term, c.Sty, c.Mode))
            << (c.ColorTerm ? c.ColorTerm : "(none)") << " / " << (c.Term ? c.Term : "(none)")
            << " / " << (c.Sty ? c.Sty : "(none)");
}

// Inside GNU screen (STY set) erase takes screen's own default colours whatever TERM it was told.
TEST(Terminal, ErasesInColourOnlyWhereTheTerminalIsKnownTo) {
    constexpr const char* Sty = "1234.pts-0.host";
    struct Case {
        const char* Term;
        const char* Sty;
        bool Bce;
    } cases[] = {
        {"xterm", nullptr, true},
        {"xterm-256color", nullptr, true},
        {"xterm-kitty", nullptr, true},
        {"tmux", nullptr, true},
        {"tmux-256color", nullptr, true},
        {"linux", nullptr, true},
        {"rxvt-unicode-256color", nullptr, true},
        {"vte-256color", nullptr, true},
        {"alacritty", nullptr, true},
        {"ansi", nullptr, true},
        {"ansi-bbs", nullptr, true},
        {"pcansi-25", nullptr, true},
        {"syncterm", nullptr, true},
        {"cons25", nullptr, true},
        {"screen", nullptr, false},
        {"screen-256color", nullptr, false},
        {"screen.xterm-256color", nullptr, false},
        {"screen.linux", nullptr, false},
        {"vt100", nullptr, false},
        {"dumb", nullptr, false},
        {"xterm-", nullptr, false},
        {"xtermjunk", nullptr, false},
        {"XTERM", nullptr, false},
        {"", nullptr, false},
        {nullptr, nullptr, false},
        {"xterm-256color", Sty, false},
        {"xterm", Sty, false},
        {"tmux-256color", Sty, false},
        {"ansi", Sty, false},
        {"xterm-256color", "", false},
        {nullptr, Sty, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Bce, console::ChooseBce(c.Term, c.Sty))
            << (c.Term ? c.Term : "(none)") << " / " << (c.Sty ? c.Sty : "(none)");
}

// rxvt and its variants show blink on a colour background as a bright steady background.
TEST(Terminal, BlinksWhereBlinkIsShownAsBlink) {
    struct Case {
        const char* Term;
        bool Blinks;
    } cases[] = {
        {"rxvt", false},
        {"rxvt-unicode", false},
        {"rxvt-unicode-256color", false},
        {"rxvt-256color", false},
        {"rxvt-", true},
        {"rxvtjunk", true},
        {"xterm", true},
        {"xterm-256color", true},
        {"linux", true},
        {"ansi", true},
        {"", true},
        {nullptr, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Blinks, console::ChooseBlink(c.Term)) << (c.Term ? c.Term : "(none)");
}

// An absolute cursor move leaves out a parameter that is 1, as terminals read a missing one,
// except the row before a column in the code page 437 dialect: a PC terminal needs it there.
TEST(Renderer, AnAbsoluteMoveGivesThePcTerminalItsRow) {
    struct Case {
        Dialect Speaks;
        Palette Colours;
        int Col, Row;
        const char* Parameters;  // of the one ESC [ ... H the move is sent as
    };
    const Case cases[] = {
        {Dialect::Cp437, Palette::Ansi8, 5, 1, "1;5"}, {Dialect::Utf8, Palette::Ansi16, 5, 1, ";5"},
        {Dialect::Cp437, Palette::Ansi8, 5, 7, "7;5"}, {Dialect::Utf8, Palette::Ansi16, 5, 7, "7;5"},
        {Dialect::Cp437, Palette::Ansi8, 1, 7, "7"},   {Dialect::Utf8, Palette::Ansi16, 1, 7, "7"},
        {Dialect::Cp437, Palette::Ansi8, 1, 1, ""},    {Dialect::Utf8, Palette::Ansi16, 1, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Speaks == Dialect::Cp437 ? "cp437" : "utf-8") + " to " +
                     std::to_string(c.Col) + "," + std::to_string(c.Row));
        console::ResetScreen();
        console::ResetRenderer({80, 25, c.Speaks, c.Colours, true, true});
        Render();
        // From far away on another row: neither a carriage return nor a line feed gets there.
        console::MoveCursor(40, 12);
        Render();
        console::MoveCursor(static_cast<uint8_t>(c.Col), static_cast<uint8_t>(c.Row));
        std::vector<std::string> moves;
        for (const support::Csi& s : support::CsiSequences(Render()))
            if (s.Final == 'H') moves.push_back(s.Parameters);
        EXPECT_EQ(moves, std::vector<std::string>{c.Parameters});
    }
}

}  // namespace
