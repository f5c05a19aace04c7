#include "pty/form_script.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <utility>

namespace pty {

const char* const Prompts[QuestionCount] = {
    "Please Enter Your Handle",
    "Please Enter Your Full Name",
    "Please Enter Your City: ",
    "Please Enter Your State: ",
    "Please Enter Your Country: ",
    "Please Enter Your ZipCode: ",
    "If We Need Call You, Whats Your #: ",
    "Please Enter SysOp Reference #1: ",
    "Please Enter SysOp Reference #2: ",
    "Please Enter SysOp Reference #3: ",
    "Please Enter The First *GooD* Board Your On: ",
    "Please Enter The Second *GooD* Board Your On: ",
    "Please Enter The Third *GooD* Board Your On: ",
    "How Many Megs Does Your System Support: ",
    "How Many Lines Do You Have: ",
    "How Fast Are Your Modems: ",
    "How Many Megs Can You Move Weekly: ",
    "How Many Hours / Day Would You Spend Couriering: ",
};

void ExpectColour(const Terminal& s, int col, int row, int length, int fg, bool blink) {
    for (int c = col; c < col + length; ++c) {
        Cell cell = s.At(c, row);
        EXPECT_EQ(cell.Fg, fg) << "col " << c << " row " << row;
        EXPECT_EQ(cell.Bg, 0) << "col " << c << " row " << row;
        EXPECT_EQ(cell.Blink, blink) << "col " << c << " row " << row;
    }
}

std::vector<ScreenText> CreditLines() {
    return {{35, 15, "Coded By Wexlar", 4, true}, {30, 16, "For QUiVET COURiERS 1995", 8, false}};
}

void ExpectCreditsScreen(const Terminal& s) {
    std::vector<ScreenText> lines = CreditLines();
    for (int r = 1; r <= 25; ++r) {
        // Built in place: gcc 12 takes a short string's concatenation here for an overflow.
        std::string want;
        for (const ScreenText& line : lines)
            if (line.Row == r) {
                want.assign(static_cast<size_t>(line.Col - 1), ' ');
                want += line.Text;
            }
        EXPECT_EQ(s.Row(r), want) << "row " << r << "\n" << s.Dump();
    }
    for (const ScreenText& line : lines)
        ExpectColour(s, line.Col, line.Row, static_cast<int>(DecodeUtf8(line.Text).size()), line.Fg,
                     line.Blink);
    EXPECT_EQ(s.Cursor(), CreditsCursor) << s.Dump();
}

// The pause prompt on row 24 and the cursor on row 25, or on the last two rows of a smaller
// terminal.
static bool PauseShown(Terminal& s, Millis wait) {
    int hidden = std::max(0, 25 - s.Rows());  // the rows above the view
    return s.WaitText(1, 24 - hidden, PausePrompt, wait) && s.WaitCursor(1, 25 - hidden, wait);
}

::testing::AssertionResult PassPause(Terminal& s) {
    if (!PauseShown(s, DefaultWait))
        return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
    s.Send("\r");
    return WaitQuestion(s, 1);
}

::testing::AssertionResult WaitQuestion(Terminal& s, int number) {
    const char* prompt = Prompts[number - 1];
    std::string trimmed = prompt;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    bool shown = s.WaitUntil([&] {
        if (s.Row(1) != trimmed || s.Cursor() != std::make_pair(1, 2)) return false;
        for (int r = 2; r <= s.Rows(); ++r)
            if (!s.Row(r).empty()) return false;
        return true;
    });
    if (!shown)
        return ::testing::AssertionFailure()
               << "question " << number << " (\"" << prompt << "\") not alone on a cleared screen\n"
               << s.Dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AskedAndAnswered(Terminal& s, int number, std::string_view typed,
                                            bool enter) {
    if (auto shown = WaitQuestion(s, number); !shown) return shown;
    const char* prompt = Prompts[number - 1];
    std::u32string promptCps = DecodeUtf8(prompt);
    for (size_t i = 0; i < promptCps.size(); ++i) {
        Cell c = s.At(static_cast<int>(i) + 1, 1);
        // A blank shows its background alone.
        if (c.Bg != 0 || (promptCps[i] != U' ' && (c.Fg != PromptColour || c.Blink)))
            return ::testing::AssertionFailure()
                   << "question " << number << ": prompt cell " << i + 1 << " has colour " << c.Fg
                   << " on " << c.Bg << (c.Blink ? " blinking" : "") << ", not cyan (3) on black";
    }
    s.Send(typed);
    int length = static_cast<int>(DecodeUtf8(typed).size());
    if (!s.WaitText(1, 2, typed) || !s.WaitCursor(1 + length, 2))
        return ::testing::AssertionFailure()
               << "question " << number << ": \"" << typed << "\" not echoed on row 2\n"
               << s.Dump();
    for (int i = 1; i <= length; ++i) {
        Cell c = s.At(i, 2);
        if (c.Bg != 0 || (c.CodePoint != U' ' && (c.Fg != EchoColour || c.Blink)))
            return ::testing::AssertionFailure()
                   << "question " << number << ": echo cell " << i << " has colour " << c.Fg
                   << " on " << c.Bg << ", not green (2) on black";
    }
    if (enter) s.Send("\r");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AnswerQuestions(Terminal& s, const std::vector<std::string>& typed,
                                           int first, int last) {
    for (int q = first; q <= last; ++q)
        if (auto r = AskedAndAnswered(s, q, typed[static_cast<size_t>(q - 1)]); !r) return r;
    return ::testing::AssertionSuccess();
}

Exit CompleteRun(Session& s, const std::vector<std::string>& typed, Keys keys, Millis wait,
                 int* sent) {
    TypeRun(s, typed, keys, wait, sent);
    return s.WaitExit(wait);
}

void TypeRun(Terminal& s, const std::vector<std::string>& typed, Keys keys, Millis wait,
             int* sent) {
    int count = 0;
    EXPECT_TRUE(PauseShown(s, wait))
        << "no pause prompt\n"
        << s.Dump();
    s.Send("\r");
    ++count;
    for (int q = 1; q <= QuestionCount; ++q) {
        const std::string& answer = typed[static_cast<size_t>(q - 1)];
        if (keys == Keys::Checked) {
            EXPECT_TRUE(AskedAndAnswered(s, q, answer));
        } else {
            EXPECT_TRUE(WaitQuestion(s, q));
            if (keys == Keys::Pasted) {
                s.Send(answer + "\r");
            } else {
                for (size_t i = 0; i < answer.size(); ++i) {
                    s.Send(answer.substr(i, 1));
                    EXPECT_TRUE(s.WaitCursor(static_cast<int>(i) + 2, 2, wait))
                        << "question " << q << "\n"
                        << s.Dump();
                }
                s.Send("\r");
            }
        }
        count += static_cast<int>(answer.size()) + 1;
    }
    if (sent) *sent = count;
}

::testing::AssertionResult EndedComplete(const Session& s, const Exit& e, const Application& a) {
    if (!e.Exited || e.Code != 0)
        return ::testing::AssertionFailure()
               << (e.TimedOut ? "still running" : e.Exited ? "status " : "signal ")
               << (e.Exited ? e.Code : e.Signal) << "\n"
               << s.Dump();
    if (s.ReadFile(a.Handle) != ApplicationFile(a))
        return ::testing::AssertionFailure() << "the application file is not the answers':\n"
                                             << s.ReadFile(a.Handle);
    if (!s.HasText(35, 15, "Coded By Wexlar") || !s.HasText(30, 16, "For QUiVET COURiERS 1995"))
        return ::testing::AssertionFailure() << "no credits\n" << s.Dump();
    return ::testing::AssertionSuccess();
}

static std::string ReportPattern(int code) {
    char digits[8];
    snprintf(digits, sizeof digits, "%03d", code);
    return std::string("Runtime error ") + digits + " at 0000:[0-9A-F]{4}\\.";
}

bool IsReportRow(std::string_view row, int code) {
    return std::regex_match(std::string(row), std::regex(ReportPattern(code)));
}

bool IsReportBytes(std::string_view bytes, int code) {
    return std::regex_match(std::string(bytes), std::regex(ReportPattern(code) + "\r\n"));
}

}  // namespace pty
