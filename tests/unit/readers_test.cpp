// ReadText, ReadNumber and SkipLine on a reading stream whose device serves scripted lines, one
// per refill, as the keyboard does.
#include "files/readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console/editor.h"
#include "console/screen.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"

namespace {

std::vector<std::string> Lines;
size_t NextLine;
int Refills;

// Serves the next scripted line; with none left it brings nothing (the end of input).
uint16_t ServeLine(files::TextStream& s) {
    ++Refills;
    if (NextLine >= Lines.size()) return 0;
    const std::string& line = Lines[NextLine++];
    line.copy(reinterpret_cast<char*>(s.Buffer), files::BufferSize);
    s.Position = 0;
    s.End =
        static_cast<uint16_t>(line.size() < files::BufferSize ? line.size() : files::BufferSize);
    return 0;
}

class Readers : public ::testing::Test {
  protected:
    void SetUp() override { Start({}); }

    void Start(std::vector<std::string> lines) {
        run::ResetForTests();
        Lines = std::move(lines);
        NextLine = 0;
        Refills = 0;
        s = files::TextStream{};
        s.Mode = files::StreamMode::Reading;
        s.BufferRoutine = ServeLine;
    }

    // What is left unread in the buffer.
    std::string Rest() const {
        return std::string(reinterpret_cast<const char*>(s.Buffer) + s.Position,
                           s.End - s.Position);
    }

    std::string Text(int capacity) {
        files::ShortString<255> text{};
        files::ReadText(s, text, capacity);
        return std::string(reinterpret_cast<const char*>(text.Chars), text.Length);
    }

    files::TextStream s;
};

TEST_F(Readers, ReadNumberCases) {
    const std::string zeros32(32, '0');
    // clang-format off
    struct Case {
        std::string Line;
        int32_t Value;
        uint16_t Status;
        std::string Rest;  // left unread behind the token
    } cases[] = {
        {"12 34\r\n", 12, 0, " 34\r\n"},
        {"12abc\r\n", 0, 106, "\r\n"},
        {"abc\r\n", 0, 106, "\r\n"},
        {"+\r\n", 0, 106, "\r\n"},
        {"-\r\n", 0, 106, "\r\n"},
        {"$\r\n", 0, 106, "\r\n"},
        {"+$\r\n", 0, 106, "\r\n"},
        {"1.5\r\n", 0, 106, "\r\n"},
        {"1,000\r\n", 0, 106, "\r\n"},
        {"--5\r\n", 0, 106, "\r\n"},
        {"$-5\r\n", 0, 106, "\r\n"},
        {"5-\r\n", 0, 106, "\r\n"},
        {"$fg\r\n", 0, 106, "\r\n"},
        {"2147483647\r\n", 2147483647, 0, "\r\n"},
        {"-2147483648\r\n", INT32_MIN, 0, "\r\n"},
        {"2147483648\r\n", 0, 106, "\r\n"},
        {"-2147483649\r\n", 0, 106, "\r\n"},
        {"99999999999999999999\r\n", 0, 106, "\r\n"},
        {"$ff\r\n", 255, 0, "\r\n"},
        {"$fFfF\r\n", 65535, 0, "\r\n"},
        {"+$ff\r\n", 255, 0, "\r\n"},
        {"-$10\r\n", -16, 0, "\r\n"},
        {"$FFFFFFFF\r\n", -1, 0, "\r\n"},
        {"-$FFFFFFFF\r\n", 1, 0, "\r\n"},
        {"$80000000\r\n", INT32_MIN, 0, "\r\n"},
        {"-$80000000\r\n", INT32_MIN, 0, "\r\n"},
        {"$7FFFFFFF\r\n", INT32_MAX, 0, "\r\n"},
        {"$100000000\r\n", 0, 106, "\r\n"},
        {"$000000001\r\n", 1, 0, "\r\n"},
        {"-0\r\n", 0, 0, "\r\n"},
        {zeros32 + "5\r\n", 0, 0, "5\r\n"},            // only 32 bytes are read
        {"$" + std::string(31, '0') + "1\r\n", 0, 0, "1\r\n"},
        {"-" + zeros32 + "\r\n", 0, 0, "0\r\n"},
        {"+7\r\n", 7, 0, "\r\n"},
        {"02134\r\n", 2134, 0, "\r\n"},
        {" \t  42  \r\n", 42, 0, "  \r\n"},           // blanks and tabs before are passed over
        {"\x01\x1F" "9\r\n", 9, 0, "\r\n"},            // so is every byte below 33
        {"7\x1A\r\n", 7, 0, "\x1A\r\n"},               // a 26 ends the token
        {"  \x1A" "5\r\n", 0, 0, "\x1A" "5\r\n"},      // and the skipping, and stays
        {"\xFF\r\n", 0, 106, "\r\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Start({c.Line});
        EXPECT_EQ(c.Value, files::ReadNumber(s)) << c.Line;
        EXPECT_EQ(c.Status, run::IoStatus()) << c.Line;
        EXPECT_EQ(c.Rest, Rest()) << c.Line;
    }
}

TEST_F(Readers, ParseNumberRefusesAnEmptyToken) {
    int32_t value = 5;
    EXPECT_FALSE(files::ParseNumber(reinterpret_cast<const uint8_t*>(""), 0, &value));
    EXPECT_EQ(0, value);
    EXPECT_TRUE(files::ParseNumber(reinterpret_cast<const uint8_t*>("-12"), 3, &value));
    EXPECT_EQ(-12, value);
}

TEST_F(Readers, ReadNumberWaitsPastEmptyLines) {
    Start({"\r\n", "   \r\n", "\r\n", "  -42 7\r\n"});
    EXPECT_EQ(-42, files::ReadNumber(s));
    EXPECT_EQ(0, run::IoStatus());
    EXPECT_EQ(4, Refills);  // the first refill is for the empty buffer it started with
    EXPECT_EQ(" 7\r\n", Rest());
    files::SkipLine(s);
    EXPECT_EQ("", Rest());
    EXPECT_EQ(4, Refills);
}

TEST_F(Readers, ATokenCutByARefillGoesOn) {
    Start({"  12", "34 \r\n"});  // a disk file read in blocks
    EXPECT_EQ(1234, files::ReadNumber(s));
    EXPECT_EQ(" \r\n", Rest());
}

TEST_F(Readers, EndOfInputGivesNothingAndNoError) {
    EXPECT_EQ(0, files::ReadNumber(s));
    EXPECT_EQ("", Text(20));
    files::SkipLine(s);
    EXPECT_EQ(0, run::IoStatus());

    Start({"  \r\n"});
    EXPECT_EQ(0, files::ReadNumber(s));
    EXPECT_EQ(0, run::IoStatus());
}

TEST_F(Readers, ReadTextAndSkipLineCases) {
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
    // clang-format off
    struct Case {
        std::vector<std::string> Lines;
        int Capacity;
        std::string Text;
        std::string RestAfterText;
        std::string RestAfterSkip;
    } cases[] = {
        {{twenty + "\r\nnext"}, 13, "ABCDEFGHIJKLM", "NOPQRST\r\nnext", "next"},
        {{"  a b  \r\n"}, 20, "  a b  ", "\r\n", ""},       // blanks before and after stay
        {{"\r\n"}, 20, "", "\r\n", ""},                     // Enter alone
        {{"ab\rcd\r\n"}, 20, "ab", "\rcd\r\n", "cd\r\n"},   // 13 without 10 behind it
        {{"ab\x1A" "cd\r\n"}, 20, "ab", "\x1A" "cd\r\n", "\x1A" "cd\r\n"},  // 26 stays unread
        {{"abc\r\n"}, 3, "abc", "\r\n", ""},
        {{"ab\n\tcd\r\n"}, 20, "ab\n\tcd", "\r\n", ""},     // other controls are text
        {{"ab", "cd\r\n"}, 20, "abcd", "\r\n", ""},         // carried on across a refill
        {{"ab\r", "\nxy"}, 20, "ab", "\r", "xy"},           // the 10 behind the 13 after a refill
        {{"ab\r", "xy"}, 20, "ab", "\r", "xy"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Start(c.Lines);
        EXPECT_EQ(c.Text, Text(c.Capacity)) << c.Lines[0];
        EXPECT_EQ(c.RestAfterText, Rest()) << c.Lines[0];
        files::SkipLine(s);
        EXPECT_EQ(c.RestAfterSkip, Rest()) << c.Lines[0];
        EXPECT_EQ(0, run::IoStatus());
    }
}

TEST_F(Readers, SkipLineWithNothingPendingDiscardsAWholeLine) {
    Start({"first line\r\n", "second\r\n"});
    files::SkipLine(s);
    EXPECT_EQ(1, Refills);
    EXPECT_EQ("", Rest());
    EXPECT_EQ("second", Text(20));
}

TEST_F(Readers, NothingHappensWhileIoStatusIsSet) {
    Start({"12\r\n"});
    run::SetIoStatus(106);
    EXPECT_EQ(0, files::ReadNumber(s));
    EXPECT_EQ("", Text(20));
    files::SkipLine(s);
    EXPECT_EQ(106, run::IoStatus());
    EXPECT_EQ(0, Refills);  // and no line was asked for

    Start({"xy\r\n"});
    files::ReadChar(s);  // the line is in the buffer now
    run::SetIoStatus(2);
    EXPECT_EQ(0, files::ReadNumber(s));
    files::SkipLine(s);
    EXPECT_EQ("y\r\n", Rest());
    EXPECT_EQ(2, run::IoStatus());
}

TEST_F(Readers, AStreamNotReadingSets104) {
    for (files::StreamMode mode :
         {files::StreamMode::Unbound, files::StreamMode::Closed, files::StreamMode::Writing}) {
        Start({"12\r\n"});
        s.Mode = mode;
        EXPECT_EQ(0, files::ReadNumber(s));
        EXPECT_EQ(files::NotOpenForReading, run::IoStatus());

        Start({"12\r\n"});
        s.Mode = mode;
        EXPECT_EQ("", Text(20));
        EXPECT_EQ(files::NotOpenForReading, run::IoStatus());

        Start({"12\r\n"});
        s.Mode = mode;
        EXPECT_EQ("", Text(0));  // also when it would take no byte
        EXPECT_EQ(files::NotOpenForReading, run::IoStatus());

        Start({"12\r\n"});
        s.Mode = mode;
        files::SkipLine(s);
        EXPECT_EQ(files::NotOpenForReading, run::IoStatus());
        EXPECT_EQ(0, Refills);
    }
}

// The keyboard's own path: the refill is the line editor, reading scripted keys.
std::vector<uint8_t> Keys;
size_t NextKey;

uint8_t ScriptedKey() {
    if (NextKey >= Keys.size()) {
        ADD_FAILURE() << "more keys wanted than scripted";
        return 13;
    }
    return Keys[NextKey++];
}

uint16_t EditLine(files::TextStream& s) {
    console::ReadLineEditor(s, ScriptedKey, false);
    return 0;
}

TEST_F(Readers, EnterOnEmptyLinesAtANumberQuestion) {
    console::ResetScreen();
    s.BufferRoutine = EditLine;
    Keys = {13, ' ', ' ', 13, 13, '3', '3', '6', '0', '0', 13, 'x', 13};
    NextKey = 0;
    console::MoveCursor(30, 23);
    EXPECT_EQ(33600, files::ReadNumber(s));
    files::SkipLine(s);
    EXPECT_EQ(0, run::IoStatus());
    // each Enter went to column 1 of the next row, scrolling on the bottom one
    EXPECT_EQ(25, console::CursorRow());
    EXPECT_EQ(1, console::CursorColumn());
    EXPECT_EQ(2u, console::ScrollCount());
    EXPECT_EQ('3', console::CellAt(1, 24).Char);
    EXPECT_EQ(11u, NextKey);

    EXPECT_EQ("x", Text(20));  // the next line
    EXPECT_EQ(13u, NextKey);
}

}  // namespace
