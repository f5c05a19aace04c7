// The line editor with scripted keys, on a keyboard stream record set up as the console has it,
// echoing into the screen model.
#include "console/editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/screen.h"

namespace {

using console::CellAt;
using console::CursorColumn;
using console::CursorRow;
using Keys = std::vector<uint8_t>;

constexpr uint8_t Enter = 13, Bs = 8, CtrlS = 19, Esc = 27, CtrlA = 1, CtrlD = 4, CtrlF = 6,
                  CtrlZ = 26, Ext = 0;

Keys Script;
size_t NextKey;

uint8_t ScriptedKey() {
    if (NextKey >= Script.size()) {
        ADD_FAILURE() << "the editor wanted more keys than the script has";
        return Enter;
    }
    return Script[NextKey++];
}

Keys K(const std::string& text, const Keys& more = {}) {
    Keys keys(text.begin(), text.end());
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

class Editor : public ::testing::Test {
  protected:
    void SetUp() override {
        console::ResetScreen();
        s = files::TextStream{};
        s.Mode = files::StreamMode::Reading;
    }

    // The stream as the console leaves it once a line has been read: all of it taken.
    void PreviousLine(const std::string& text) {
        std::string line = text + "\r\n";
        line.copy(reinterpret_cast<char*>(s.Buffer), line.size());
        s.Position = s.End = static_cast<uint16_t>(line.size());
    }

    // Runs the editor over the keys, which must all be used. Returns the line it stored.
    std::string Type(const Keys& keys, bool ctrlZMarksEnd = false) {
        Script = keys;
        NextKey = 0;
        console::ReadLineEditor(s, ScriptedKey, ctrlZMarksEnd);
        EXPECT_EQ(Script.size(), NextKey) << "keys left after the line ended";
        EXPECT_EQ(0, s.Position);
        return std::string(reinterpret_cast<const char*>(s.Buffer), s.End);
    }

    static std::string Glyphs(int row, int from, int count) {
        std::string glyphs;
        for (int x = from; x < from + count; ++x) glyphs += static_cast<char>(CellAt(x, row).Char);
        return glyphs;
    }

    files::TextStream s;
};

TEST_F(Editor, EnterStoresTheLineEndAndEchoesIt) {
    console::SetTextColor(2);
    EXPECT_EQ("ab\r\n", Type(K("ab", {Enter})));
    EXPECT_EQ("ab ", Glyphs(1, 1, 3));
    EXPECT_EQ(2, CellAt(1, 1).Attr);  // the echo is in the TextAttribute in force
    EXPECT_EQ(1, CursorColumn());
    EXPECT_EQ(2, CursorRow());

    EXPECT_EQ("\r\n", Type({Enter}));  // Enter alone
    EXPECT_EQ(1, CursorColumn());
    EXPECT_EQ(3, CursorRow());
}

TEST_F(Editor, EraseKeys) {
    struct Case {
        Keys Typed;
        const char* Line;
    } cases[] = {
        {K("abc", {Bs, 'd', Enter}), "abd\r\n"},
        {K("abc", {CtrlS, CtrlS, Enter}), "a\r\n"},
        {K("abc", {Esc, 'x', 'y', Enter}), "xy\r\n"},
        {K("abc", {CtrlA, Enter}), "\r\n"},
        {K("a", {Bs, Bs, Esc, CtrlA, 'b', Enter}), "b\r\n"},  // at the start: nothing happens
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(c.Line, Type(c.Typed));
    }

    // Each erase draws 8, 32, 8: the glyph goes, the cursor stands where it was.
    SetUp();
    console::MoveCursor(10, 4);
    EXPECT_EQ("az\r\n", Type(K("abc", {Bs, Bs, 'z', Enter})));
    EXPECT_EQ("az  ", Glyphs(4, 10, 4));
    console::MoveCursor(10, 4);
    EXPECT_EQ("\r\n", Type({Bs, Esc, Enter}));  // at the start of a line nothing is drawn
    EXPECT_EQ("az  ", Glyphs(4, 10, 4));
}

TEST_F(Editor, ErasingBackOverARowBreakLeavesTheEarlierRow) {
    console::MoveCursor(79, 5);
    EXPECT_EQ("\r\n", Type(K("abcd", {Bs, Bs, Bs, Bs, Enter})));
    EXPECT_EQ("ab", Glyphs(5, 79, 2));  // gone from the line, not from the screen
    EXPECT_EQ("   ", Glyphs(6, 1, 3));
    EXPECT_EQ(1, CursorColumn());
    EXPECT_EQ(7, CursorRow());
}

TEST_F(Editor, ControlKeysAreIgnoredAndNotDrawn) {
    console::MoveCursor(5, 3);
    Keys typed = K("a", {9, 10, 3, Ext, 2, 5, 7, 12, 17, 25, 31, CtrlZ, 'b', Enter});
    EXPECT_EQ("ab\r\n", Type(typed));
    EXPECT_EQ("ab ", Glyphs(3, 5, 3));
    EXPECT_EQ(0, console::TakeBells());
    EXPECT_EQ(4, CursorRow());
}

TEST_F(Editor, CtrlZEndsTheInputOnlyWhileItMarksTheEnd) {
    console::MoveCursor(5, 3);
    EXPECT_EQ("ab\x1A", Type(K("ab", {CtrlZ}), true));
    EXPECT_EQ(3, s.End);
    EXPECT_EQ(7, CursorColumn());  // nothing drawn for it
    EXPECT_EQ(3, CursorRow());
    EXPECT_EQ("\x1A", Type({CtrlZ}, true));
}

TEST_F(Editor, AtMostMaxTypedBytes) {
    Keys typed(130, 'x');
    typed.push_back(Enter);
    std::string line = Type(typed);
    EXPECT_EQ(std::string(126, 'x') + "\r\n", line);
    EXPECT_EQ(128, s.End);
    // 126 glyphs from column 1: the cursor stood at column 47 of row 2 until Enter
    EXPECT_EQ('x', CellAt(46, 2).Char);
    EXPECT_EQ(' ', CellAt(47, 2).Char);
    EXPECT_EQ(3, CursorRow());

    // bytes above 126 count too; the bytes of the line may be any from 32 to 255
    SetUp();
    EXPECT_EQ("\x7F\x80\xFF \r\n", Type(K("", {0x7F, 0x80, 0xFF, ' ', Enter})));
    EXPECT_EQ(0xFF, CellAt(3, 1).Char);
}

TEST_F(Editor, RecallNeverReachesPositions126And127) {
    PreviousLine(std::string(126, 'p'));
    // Ctrl-F retypes all 126 and stops at the line end; more Ctrl-D and typing do nothing
    EXPECT_EQ(std::string(126, 'p') + "\r\n", Type({CtrlF, CtrlD, 'q', CtrlF, Enter}));

    // even with bytes above 31 there (the editor itself never leaves them), and a limit past them
    s.Buffer[126] = 'y';
    s.Buffer[127] = 'z';
    s.Position = 128;
    EXPECT_EQ(std::string(126, 'p') + "\r\n", Type({CtrlF, CtrlD, Enter}));
    EXPECT_EQ(128, s.End);
}

TEST_F(Editor, RecallOfThePreviousLine) {
    struct Case {
        const char* Previous;
        Keys Typed;
        const char* Line;
    } cases[] = {
        // at the start of a new line Ctrl-F retypes the previous line
        {"hello world", {CtrlF, Enter}, "hello world\r\n"},
        // Ctrl-D one byte at a time
        {"hello world", {CtrlD, CtrlD, CtrlD, Enter}, "hel\r\n"},
        {"hello", {CtrlD, CtrlD, CtrlD, CtrlD, CtrlD, CtrlD, CtrlD, Enter}, "hello\r\n"},
        // Esc after typing a line, then Ctrl-F: that line, then the rest of the longer previous one
        {"hello world", K("abc", {Esc, CtrlF, Enter}), "abclo world\r\n"},
        // typed over, then recalled on top of what was typed
        {"hello world", K("HE", {CtrlF, Enter}), "HEllo world\r\n"},
        // erased bytes come back although the line typed was longer than the previous one
        {"ab", K("abcdef", {Esc, CtrlF, Enter}), "abcdef\r\n"},
        {"ab", K("abcdef", {Bs, Bs, Bs, CtrlD, CtrlF, Enter}), "abcdef\r\n"},
        // the limit is where the previous line was taken up to, its line end included
        {"", {CtrlF, CtrlD, Enter}, "\r\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        PreviousLine(c.Previous);
        EXPECT_EQ(c.Line, Type(c.Typed)) << c.Previous;
    }

    // the echo of a recall is the recalled bytes
    SetUp();
    PreviousLine("hello");
    console::MoveCursor(3, 2);
    Type({CtrlF, Enter});
    EXPECT_EQ("hello ", Glyphs(2, 3, 6));
}

TEST_F(Editor, RecallStopsAtTheLimitAndBelowBlank) {
    // the first line: the limit is 0 and the buffer all zeros
    EXPECT_EQ("\r\n", Type({CtrlF, CtrlD, Enter}));

    // the limit is the stream's position at the call, not its end
    SetUp();
    PreviousLine("hello world");
    s.Position = 5;
    EXPECT_EQ("hello\r\n", Type({CtrlF, Enter}));

    // a byte below 32 under the limit stops the recall
    SetUp();
    PreviousLine("ab\tcd");
    EXPECT_EQ("ab\r\n", Type({CtrlF, CtrlD, Enter}));
}

}  // namespace
