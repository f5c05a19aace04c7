// What TERM, COLORTERM and STY choose: no 24-bit colour inside GNU screen, and no run at all on a
// terminal that cannot place its cursor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/csi.h"
#include "support/files.h"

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
// TERM or by STY: the colours its TERM names go out, never a 24-bit one.
TEST(Dialect, ScreenGetsNoTrueColourWhateverColorterm) {
    struct Case {
        const char* Term;
        const char* Sty;  // nullptr: not set
        support::Came Came;
    } cases[] = {
        {"screen", nullptr, support::Came::Sixteen},
        {"screen-256color", nullptr, support::Came::Xterm256},
        {"screen.xterm-256color", nullptr, support::Came::Xterm256},
        {"xterm-256color", "4242.pts-3.board", support::Came::Xterm256},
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
        EXPECT_EQ(prompt.FgCame, c.Came);
        EXPECT_EQ(prompt.BgCame, c.Came);
        EXPECT_EQ(prompt.Fg, 15);
        EXPECT_EQ(prompt.Bg, 0);
        EXPECT_EQ(s->Raw().find("38;2;"), std::string::npos);
        EXPECT_EQ(s->Raw().find("48;2;"), std::string::npos);
    }
}

// The parameters of every SGR in bytes, in order.
std::vector<int> SgrParameters(const std::string& bytes) {
    std::vector<int> all;
    for (const support::Csi& c : support::CsiSequences(bytes)) {
        if (c.Final != 'm' || c.Parameters.find_first_not_of("0123456789;") != std::string::npos)
            continue;
        for (size_t from = 0;;) {
            size_t semi = c.Parameters.find(';', from);
            all.push_back(std::atoi(c.Parameters.substr(from, semi - from).c_str()));
            if (semi == std::string::npos) break;
            from = semi + 1;
        }
    }
    return all;
}

// A terminal whose TERM names a VT terminal, of eight colours, may show nothing for 90-97: the
// bright foregrounds come as bold with 30-37, which such terminals brighten, and no other colour
// is named. Through a whole run every glyph then shows on a background of another colour.
TEST(Dialect, EightColourTerminalGetsBrightAsBold) {
    Options o;
    o.Term = "vt220";
    auto s = pty::Begin(support::ReadFile(QUIVET_SAMPLE_ADVERT), o);
    s->BoldIsBright(true);
    auto expectVisible = [&](const char* screen) {
        int glyphs = 0;
        for (int r = 1; r <= 25; ++r)
            for (int c = 1; c <= 80; ++c) {
                Cell cell = s->At(c, r);
                if (cell.CodePoint == ' ') continue;
                ++glyphs;
                EXPECT_TRUE(cell.Fg >= 0 && cell.Bg >= 0 && cell.Fg != cell.Bg)
                    << screen << ": cell " << c << "," << r << " fg " << cell.Fg << " bg "
                    << cell.Bg;
            }
        EXPECT_GT(glyphs, 0) << screen;
    };
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    expectVisible("advert");
    EXPECT_TRUE(s->At(1, 24).Bold);
    pty::ExpectColour(*s, 1, 24, 24, 15, false);
    pty::Exit e = pty::CompleteRun(*s, pty::TypedAnswers(pty::SampleApplication()));
    EXPECT_TRUE(e.Exited && e.Code == 0);
    expectVisible("credits");
    pty::ExpectCreditsScreen(*s);
    for (int p : SgrParameters(s->Raw()))
        EXPECT_TRUE(p == 0 || p == 1 || p == 5 || p == 22 || p == 25 || (p >= 30 && p <= 37) ||
                    (p >= 40 && p <= 47))
            << "SGR parameter " << p;
}

// xterm draws bold in a bold font, which changes the shades and the double lines: there the
// bright foregrounds come as 90-97 and nothing is bold.
TEST(Dialect, XtermGetsBrightWithoutBold) {
    Options o;
    o.Term = "xterm";
    auto s = pty::Begin(support::ReadFile(QUIVET_SAMPLE_ADVERT), o);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    EXPECT_FALSE(s->At(1, 24).Bold);
    pty::ExpectColour(*s, 1, 24, 24, 15, false);
    int bright = 0;
    for (int p : SgrParameters(s->Raw())) {
        EXPECT_NE(1, p) << "bold";
        bright += p >= 90 && p <= 97;
    }
    EXPECT_GT(bright, 0);
}

}  // namespace
