// What TERM, COLORTERM and STY choose: no 24-bit colour inside GNU screen, and no run at all on a
// terminal that cannot place its cursor.
#include <gtest/gtest.h>

#include <string>

#include "pty/harness.h"

namespace {

using pty::Cell;
using pty::Exit;
using pty::Options;
using pty::Session;

// TERM=dumb: one line on standard error, status 1, not one byte to the terminal, its settings as
// found, no file made.
TEST(Dialect, DumbTerminalIsRefusedWithOneLine) {
    Options o;
    o.Term = "dumb";
    o.RedirectStderr = true;
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    ASSERT_TRUE(s->Start());
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "");
    EXPECT_EQ(e.Code, 1);
    EXPECT_EQ(s->Stderr(),
              "quivet: needs a terminal to run in: TERM=dumb cannot place the cursor\n");
    EXPECT_EQ(s->BytesReceived(), 0u) << s->Raw();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
    EXPECT_FALSE(s->FileExists("quivet.app"));
}

// An unset TERM is not refused: it gets the ANSI stream, as an xterm does.
TEST(Dialect, UnsetTermStillRuns) {
    Options o;
    o.Term = "";
    auto s = pty::Begin(pty::SmallAdvert, o);
    EXPECT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
}

// COLORTERM=truecolor inherited from the outer terminal is ignored under GNU screen, known by its
// TERM or by STY: the sixteen colours go out, never a 24-bit one.
TEST(Dialect, ScreenGetsSixteenColoursWhateverColorterm) {
    struct Case {
        const char* Term;
        const char* Sty;  // nullptr: not set
    } cases[] = {
        {"screen", nullptr},
        {"screen-256color", nullptr},
        {"screen.xterm-256color", nullptr},
        {"xterm-256color", "4242.pts-3.board"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Term) + (c.Sty ? " with STY" : ""));
        Options o;
        o.Term = c.Term;
        o.ColorTerm = "truecolor";
        if (c.Sty) o.Env.push_back({"STY", c.Sty});
        auto s = pty::Begin(pty::SmallAdvert, o);
        ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
        Cell prompt = s->At(1, 24);
        EXPECT_FALSE(prompt.Rgb);
        EXPECT_FALSE(prompt.BgRgb);
        EXPECT_EQ(prompt.Fg, 15);
        EXPECT_EQ(prompt.Bg, 0);
        EXPECT_EQ(s->Raw().find("38;2;"), std::string::npos);
        EXPECT_EQ(s->Raw().find("48;2;"), std::string::npos);
    }
}

}  // namespace
