// The place in the error report names the check that stopped the run: each question's answer check
// has its own, so a report tells which question stopped it. The report follows standard output;
// the screen keeps the question.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Options;

// A number question answered with something that is not a whole number.
struct LetterCase {
    int Row;
    const char* Typed;
    const char* Prompt;  // as the screen row shows it, trailing blank gone
    const char* Report;  // the report line, no line end
    bool Redirected;     // standard output to a file: the report goes there, not to the screen
};

void PrintTo(const LetterCase& c, std::ostream* os) {
    *os << "row " << c.Row;
}

class LetterAtNumberRow : public testing::TestWithParam<LetterCase> {};

TEST_P(LetterAtNumberRow, StopsWith106AtThatRowsAnswerPlace) {
    const LetterCase& c = GetParam();
    Options o;
    o.RedirectStdout = c.Redirected;
    auto s = pty::Begin(pty::SmallAdvert, o);
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(
        pty::AnswerQuestions(*s, pty::TypedAnswers(pty::SampleApplication()), 1, c.Row - 1));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, c.Row, c.Typed));

    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 106);
    EXPECT_EQ(s->Row(1), c.Prompt) << s->Dump();
    EXPECT_EQ(s->Row(2), c.Typed) << s->Dump();
    if (c.Redirected) {
        EXPECT_EQ(s->Stdout(), std::string(c.Report) + "\r\n");
    } else {
        // Enter took the cursor to row 3, where the stop leaves it and the report goes.
        EXPECT_EQ(s->Row(3), c.Report) << s->Dump();
        EXPECT_EQ(s->Cursor(), std::make_pair(1, 4)) << s->Dump();
    }
    // The screen keeps the question; nothing else is on it.
    for (int r = c.Redirected ? 3 : 4; r <= 25; ++r) EXPECT_EQ(s->Row(r), "") << s->Dump();
    pty::ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LetterAtNumberRow,
    testing::Values(
        LetterCase{6, "12a4", "Please Enter Your ZipCode:", "Runtime error 106 at 0000:0206.",
                   false},
        LetterCase{14, "forty", "How Many Megs Does Your System Support:",
                   "Runtime error 106 at 0000:0214.", false},
        LetterCase{15, "x", "How Many Lines Do You Have:", "Runtime error 106 at 0000:0215.",
                   false},
        LetterCase{16, "28k8", "How Fast Are Your Modems:", "Runtime error 106 at 0000:0216.",
                   false},
        LetterCase{17, "lots",
                   "How Many Megs Can You Move Weekly:", "Runtime error 106 at 0000:0217.", false},
        LetterCase{18, "24h", "How Many Hours / Day Would You Spend Couriering:",
                   "Runtime error 106 at 0000:0218.", true}),
    [](const auto& p) { return "Row" + std::to_string(p.param.Row); });

}  // namespace
