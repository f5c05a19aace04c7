// Enter as terminals and clients send it: CR, LF (a client such as nc, or keys typed ahead that
// the terminal's cooked mode turned into LF), CR LF and telnet's CR NUL are each one Enter, also
// when a line end is cut between two reads.
#include <gtest/gtest.h>
#include <termios.h>

#include <ostream>
#include <string>
#include <vector>

#include "pty/harness.h"

namespace {

using pty::Application;
using pty::Exit;
using pty::Session;

// The keys of a whole run: Enter for the pause, then each answer, every line ended by `end`.
std::string WholeRun(const std::vector<std::string>& typed, const std::string& end) {
    std::string keys = end;
    for (const std::string& answer : typed) keys += answer + end;
    return keys;
}

// The run ended well and left exactly the application file the answers make.
void ExpectCompleteRun(Session& s, const Application& a) {
    EXPECT_TRUE(pty::EndedComplete(s, s.WaitExit(), a));
}

bool Raw(const Session& s) {
    return (s.TermiosNow().c_lflag & (ICANON | ECHO)) == 0;
}

struct LineEnd {
    const char* Name;
    std::string Bytes;
};
void PrintTo(const LineEnd& end, std::ostream* os) {
    *os << end.Name;
}

class WholeRunInOneWrite : public ::testing::TestWithParam<LineEnd> {};

// A client that sends the whole run at once, every line ended the same way.
TEST_P(WholeRunInOneWrite, GivesTheCompleteFile) {
    auto s = pty::Begin();
    ASSERT_TRUE(s->WaitUntil([&] { return Raw(*s); }));
    Application a = pty::SampleApplication();
    s->Send(WholeRun(pty::TypedAnswers(a), GetParam().Bytes));
    ExpectCompleteRun(*s, a);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, WholeRunInOneWrite,
                         ::testing::Values(LineEnd{"Lf", "\n"}, LineEnd{"CrLf", "\r\n"},
                                           LineEnd{"CrNul", std::string("\r\0", 2)},
                                           LineEnd{"Cr", "\r"}),
                         [](const auto& p) { return std::string(p.param.Name); });

// The second byte of each CR LF or CR NUL comes in the next read, once the program has gone on to
// the next screen: it belongs to the Enter before it and is no empty answer.
TEST(EnterSplitAcrossReads, TheByteAfterTheCrStillBelongsToIt) {
    for (const std::string& second : {std::string("\n"), std::string(1, '\0')}) {
        auto s = pty::Begin();
        ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
        s->Send("\r");
        Application a = pty::SampleApplication();
        std::vector<std::string> typed = pty::TypedAnswers(a);
        for (int n = 1; n <= pty::QuestionCount; ++n) {
            ASSERT_TRUE(pty::WaitQuestion(*s, n));
            s->Send(second + typed[n - 1] + "\r");
        }
        ExpectCompleteRun(*s, a);
    }
}

// Keys typed while the shell still holds the terminal meet its cooked mode, which turns each CR
// into LF. Here the shell reads its own line, then the program starts with the whole run waiting.
TEST(TypedAhead, BeforeTheProgramTakesTheTerminal) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({"/bin/sh", "-c", "read -r line; exec \"$0\""}));
    const termios& cooked = s->TermiosBefore();
    ASSERT_TRUE((cooked.c_lflag & ICANON) && (cooked.c_iflag & ICRNL));
    Application a = pty::SampleApplication();
    s->Send("quivet\r" + WholeRun(pty::TypedAnswers(a), "\r"));
    ExpectCompleteRun(*s, a);
}

}  // namespace
