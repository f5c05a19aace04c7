// Terminals that may not erase in the current background (GNU screen by default): read through an
// emulator that erases to its own default colours, every cell of the form's screens shows PC
// black, because blanks are drawn there rather than erased. Where the terminal is known to erase
// in colour, the erases stay.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/csi.h"

namespace {

struct Case {
    const char* Term;
    bool Bce;  // the program may erase: the emulator erases in colour, as that terminal does
    int Rows;
};

const Case Cases[] = {
    {"screen", false, 25},          {"screen", false, 24},
    {"screen-256color", false, 25}, {"screen.xterm-256color", false, 24},
    {"vt100", false, 25},           {"xterm-256color", true, 25},
    {"tmux-256color", true, 24},
};

// The terminal's name and height as a test's name shows them: "screen_xterm_256color_24".
void PrintTo(const Case& c, std::ostream* os) {
    std::string name = c.Term;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    *os << name << "_" << c.Rows;
}

// Cells whose background is not PC black.
int CellsOffBlack(const pty::Session& s) {
    int n = 0;
    for (int r = 1; r <= s.Rows(); ++r)
        for (int c = 1; c <= s.Cols(); ++c) {
            pty::Cell cell = s.At(c, r);
            n += cell.DefaultBg || cell.Bg != 0;
        }
    return n;
}

// Whether bytes hold an erase of part of a line (CSI n X, CSI K).
bool HasLineErase(const std::string& bytes) {
    for (const support::Csi& c : support::CsiSequences(bytes))
        if ((c.Final == 'X' || c.Final == 'K') &&
            c.Parameters.find_first_not_of("0123456789") == std::string::npos)
            return true;
    return false;
}

class Bce : public testing::TestWithParam<Case> {};

TEST_P(Bce, EveryCellShowsThePcBackground) {
    const Case& c = GetParam();
    pty::Options o;
    o.Term = c.Term;
    o.Rows = c.Rows;
    o.EraseToDefault = !c.Bce;
    auto s = pty::Begin(pty::SmallAdvert, o);
    // A screen is drawn row by row, and the terminal may take it in parts: the prompt can stand
    // before the rows below it are painted. So each screen's cells are waited for.
    auto onBlack = [&] { return CellsOffBlack(*s) == 0; };
    ASSERT_TRUE(s->WaitUntil([&] { return s->Find(pty::PausePrompt).first == 1; })) << s->Dump();
    EXPECT_TRUE(s->WaitUntil(onBlack)) << CellsOffBlack(*s) << " cells off black at the advert\n"
                                       << s->Dump();
    s->Send("\r");
    std::vector<std::string> typed = pty::TypedAnswers(pty::SampleApplication());
    ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 1, 2));
    ASSERT_TRUE(pty::WaitQuestion(*s, 3));
    EXPECT_TRUE(s->WaitUntil(onBlack))
        << CellsOffBlack(*s) << " cells off black at question 3, after two answers\n"
        << s->Dump();
    ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 3, pty::QuestionCount));
    pty::Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited && e.Code == 0) << s->Dump();
    EXPECT_EQ(0, CellsOffBlack(*s)) << "the credits\n" << s->Dump();
    EXPECT_EQ(c.Bce, HasLineErase(s->Raw())) << "erases of blanks";
}

INSTANTIATE_TEST_SUITE_P(Terms, Bce, testing::ValuesIn(Cases), testing::PrintToStringParamName());

}  // namespace
