// The 80x25 screen model: DrawChar's table, scrolling, ClearScreen, SetTextColor, MoveCursor.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using console::CellAt;
using console::CursorColumn;
using console::CursorRow;

struct CellCheck {
    int Col, Row;
    uint8_t Char;
    int Attr;  // -1: not checked
};

constexpr uint8_t Marker = 0x07;   // attribute of the two marker texts
constexpr uint8_t Drawing = 0x1E;  // attribute in force while a case draws

// Each case starts on a fresh screen with "first" at 1,1 and "last" at 1,25 (in Marker), the
// cursor at Col,Row and TextAttribute Drawing, then draws Bytes.
struct DrawCase {
    const char* Name;
    int Col, Row;
    std::string Bytes;
    int EndCol, EndRow;
    int Bells;
    uint32_t Scrolls;
    std::vector<CellCheck> Cells;
};

TEST(Screen, DrawCharActsAsTheTableSays) {
    const DrawCase cases[] = {
        {"bell sounds, draws nothing", 5, 5, "\a", 5, 5, 1, 0, {{5, 5, ' ', Marker}}},
        {"backspace at column 1 stays", 1, 5, "\b", 1, 5, 0, 0, {}},
        {"backspace erases nothing", 5, 5, "A\b", 5, 5, 0, 0, {{5, 5, 'A', Drawing}}},
        {"carriage return", 40, 5, "\r", 1, 5, 0, 0, {}},
        {"line feed keeps the column", 7, 10, "\n", 7, 11, 0, 0, {{1, 25, 'l', Marker}}},
        {"line feed on row 25 scrolls",
         7,
         25,
         "\n",
         7,
         25,
         0,
         1,
         {{1, 24, 'l', Marker},
          {1, 25, ' ', Drawing},
          {80, 25, ' ', Drawing},
          {1, 1, ' ', Marker}}},
        {"glyph in column 80 wraps at once", 80, 5, "Z", 1, 6, 0, 0, {{80, 5, 'Z', Drawing}}},
        {"bottom-right cell scrolls",
         80,
         25,
         "Z",
         1,
         25,
         0,
         1,
         {{80, 24, 'Z', Drawing}, {1, 24, 'l', Marker}, {80, 25, ' ', Drawing}}},
        {"other controls are glyphs",
         1,
         5,
         std::string("\x1b\t\f\x1a\x00\xff", 6),
         7,
         5,
         0,
         0,
         {{1, 5, 0x1B, Drawing},
          {2, 5, 9, -1},
          {3, 5, 12, -1},
          {4, 5, 26, -1},
          {5, 5, 0, -1},
          {6, 5, 0xFF, -1}}},
        {"80 glyphs and a line end leave an empty row",
         1,
         5,
         std::string(80, 'x') + "\r\n",
         1,
         7,
         0,
         0,
         {{80, 5, 'x', Drawing}, {1, 6, ' ', Marker}}},
        {"a wrap onto row 25, then a line end scrolls once",
         80,
         24,
         "Y\r\n",
         1,
         25,
         0,
         1,
         {{80, 23, 'Y', Drawing}, {1, 24, 'l', Marker}}},
    };
    for (const DrawCase& c : cases) {
        SCOPED_TRACE(c.Name);
        console::ResetScreen();
        for (const char* p = "first"; *p; ++p) console::DrawChar(static_cast<uint8_t>(*p));
        console::MoveCursor(1, 25);
        for (const char* p = "last"; *p; ++p) console::DrawChar(static_cast<uint8_t>(*p));
        console::TakeBells();
        console::MoveCursor(static_cast<uint8_t>(c.Col), static_cast<uint8_t>(c.Row));
        console::SetTextAttribute(Drawing);
        uint32_t scrolls = console::ScrollCount();
        for (char b : c.Bytes) console::DrawChar(static_cast<uint8_t>(b));
        EXPECT_EQ(c.EndCol, CursorColumn());
        EXPECT_EQ(c.EndRow, CursorRow());
        EXPECT_EQ(c.Bells, console::TakeBells());
        EXPECT_EQ(c.Scrolls, console::ScrollCount() - scrolls);
        for (const CellCheck& check : c.Cells) {
            console::Cell cell = CellAt(check.Col, check.Row);
            EXPECT_EQ(check.Char, cell.Char) << "at " << check.Col << "," << check.Row;
            if (check.Attr >= 0) {
                EXPECT_EQ(check.Attr, cell.Attr) << "at " << check.Col << "," << check.Row;
            }
        }
    }
}

// What the screen holds: every cell in row order, then the cursor, the bells and the scrolls.
std::vector<int> ScreenState() {
    std::vector<int> state;
    for (int row = 1; row <= console::Height; ++row)
        for (int col = 1; col <= console::Width; ++col) {
            console::Cell c = CellAt(col, row);
            state.push_back(c.Char | c.Attr << 8);
        }
    state.push_back(CursorColumn());
    state.push_back(CursorRow());
    state.push_back(console::TakeBells());
    state.push_back(static_cast<int>(console::ScrollCount()));
    return state;
}

// DrawChars takes runs of glyphs a block at a time: it must leave exactly what DrawChar leaves
// byte by byte. The screen starts full of other glyphs, so a cell written past a control, or one
// left unwritten, shows; the texts mix runs of every length (across blocks, to column 80 and
// past it) with every control, and go in pieces of every size, as the screen stream hands them.
TEST(Screen, DrawCharsLeavesWhatDrawCharLeaves) {
    std::mt19937 rng(437);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::string text;
        while (text.size() < 600) {
            int run = static_cast<int>(rng() % 100);
            for (int k = 0; k < run; ++k) text += static_cast<char>(14 + rng() % 242);
            text += static_cast<char>(rng() % 14);  // 0 to 13: controls and low glyphs
        }
        int col = 1 + static_cast<int>(rng() % 80), row = 1 + static_cast<int>(rng() % 25);
        uint8_t attr = static_cast<uint8_t>(rng());
        auto start = [&] {
            console::ResetScreen();
            for (int i = 0; i < console::Width * console::Height - 1; ++i)
                console::DrawChar(static_cast<uint8_t>('!' + i % 90));
            console::MoveCursor(static_cast<uint8_t>(col), static_cast<uint8_t>(row));
            console::SetTextAttribute(attr);
            console::TakeBells();
        };
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());

        start();
        for (uint8_t b : text) console::DrawChar(b);
        std::vector<int> want = ScreenState();

        start();
        for (size_t at = 0; at < text.size();) {
            int piece = std::min(static_cast<int>(text.size() - at), 1 + static_cast<int>(rng() % 128));
            console::DrawChars(bytes + at, piece);
            at += static_cast<size_t>(piece);
        }
        ASSERT_EQ(want, ScreenState());
    }
}

TEST(Screen, ClearScreenBlanksInTextAttributeAndHomesTheCursor) {
    console::ResetScreen();
    for (int i = 0; i < 30 * 80 + 17; ++i) console::DrawChar(static_cast<uint8_t>('a' + i % 26));
    console::SetTextAttribute(0x4E);
    console::ClearScreen();
    EXPECT_EQ(1, CursorColumn());
    EXPECT_EQ(1, CursorRow());
    int wrong = 0;
    for (int row = 1; row <= console::Height; ++row)
        for (int col = 1; col <= console::Width; ++col)
            if (!(CellAt(col, row) == console::Cell{' ', 0x4E})) ++wrong;
    EXPECT_EQ(0, wrong);
    console::DrawChar('Q');  // row 1 is the top row again after the scrolls
    EXPECT_EQ('Q', CellAt(1, 1).Char);
}

TEST(Screen, SetTextColorKeepsTheBackground) {
    struct Step {
        uint8_t Colour;
        uint8_t Attr;
    } steps[] = {
        {132, 0x94},  // blinking red
        {16, 0x90},   // blinking black
        {15, 0x1F},   // white, blink off again
        {8, 0x18},    // dark grey without blink
        {255, 0x9F},  // any of bits 4-7: the low four bits and blink
        {0, 0x10},
    };
    console::ResetScreen();
    console::SetTextAttribute(0x17);
    for (const Step& s : steps) {
        console::SetTextColor(s.Colour);
        EXPECT_EQ(s.Attr, console::TextAttribute()) << "SetTextColor(" << int(s.Colour) << ")";
    }
}

TEST(Screen, MoveCursorOffTheScreenChangesNothing) {
    struct Case {
        uint8_t Col, Row;
        int EndCol, EndRow;
    } cases[] = {
        {0, 5, 10, 12},     {81, 5, 10, 12},  {1, 26, 10, 12}, {1, 0, 10, 12},
        {255, 255, 10, 12}, {80, 25, 80, 25}, {1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        console::ResetScreen();
        console::MoveCursor(10, 12);
        console::MoveCursor(c.Col, c.Row);
        EXPECT_EQ(c.EndCol, CursorColumn()) << int(c.Col) << "," << int(c.Row);
        EXPECT_EQ(c.EndRow, CursorRow()) << int(c.Col) << "," << int(c.Row);
    }
}

}  // namespace
