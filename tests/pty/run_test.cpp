// The application run on a terminal: every screen, the endings, the terminal handed back.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "pty/harness.h"
#include "support/files.h"

namespace {

using pty::Application;
using pty::Begin;
using pty::Cell;
using pty::Exit;
using pty::Options;
using pty::Session;

using pty::ExpectColour;

// Sends the keys and waits until the program has read them all and sleeps again: whatever they
// made it draw is on its way to the terminal.
::testing::AssertionResult SendAndWaitTaken(Session& s, std::string_view keys) {
    long before = s.BytesRead();
    s.Send(keys);
    auto want = before + static_cast<long>(keys.size());
    if (before < 0 ||
        !s.WaitUntil([&] { return s.BytesRead() >= want && s.ProcessState() == 'S'; }))
        return ::testing::AssertionFailure() << keys.size() << " keys not taken\n" << s.Dump();
    return ::testing::AssertionSuccess();
}

using pty::ExpectTerminalHandedBack;

bool NoReportOnScreen(const Session& s) { return s.Find("Runtime error").second == 0; }

TEST(Run, CompleteRunShowsEveryScreenAndEndsWithZero) {
    Options o;
    o.RedirectStdout = true;
    auto s = Begin(pty::SmallAdvert, o);
    Application a = pty::SampleApplication();

    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    ASSERT_TRUE(s->WaitCursor(1, 25)) << s->Dump();
    EXPECT_EQ(s->Row(24), pty::PausePrompt);
    ExpectColour(*s, 1, 24, 24, 15, false);
    // Named by their nearest entries of the 256, never by the theme's sixteen.
    EXPECT_EQ(s->At(1, 24).FgCame, support::Came::Xterm256);

    // The keyboard is raw while the form owns it: no echo, no line editing, no CR/NL
    // translation, no XON/XOFF.
    termios now = s->TermiosNow();
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(now.c_iflag & (ICRNL | IXON), 0u);

    // Whatever is typed at the pause is echoed in white and thrown away.
    s->Send("go on");
    ASSERT_TRUE(s->WaitText(1, 25, "go on")) << s->Dump();
    ExpectColour(*s, 1, 25, 5, 15, false);
    s->Send("\r");

    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a)));

    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    pty::ExpectCreditsScreen(*s);
    EXPECT_EQ(s->Stdout(), "");
    ExpectTerminalHandedBack(*s);
}

TEST(Run, AnswersKeepTheirWholeValueAndCapacity) {
    auto s = Begin();
    Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);
    typed[3] = "North Rhine-Westphalia Land";  // 27 bytes, 20 kept
    a.State = "North Rhine-Westphal";
    typed[6] = "555-0199-0000-1234";  // 18 bytes, 13 kept
    a.Phone = "555-0199-0000";
    a.ZipCode = 2134;       // typed "02134 rest", after an empty line and a blank one
    typed[13] = "40000";    // beyond 16 bits: kept whole
    a.SystemMegs = 40000;
    typed[14] = "70000";
    a.PhoneLines = 70000;
    typed[15] = "33600 bps";
    a.ModemSpeeds = 33600;
    typed[16] = "-32769";
    a.MbWeek = -32769;
    typed[17] = "$10";
    a.HrsDay = 16;

    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 1, 5));

    // Empty and blank lines do not end a number question: each moves the cursor one row down and
    // the prompt is not shown again.
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 6, "", false));
    s->Send("\r");
    ASSERT_TRUE(s->WaitCursor(1, 3)) << s->Dump();
    s->Send("   \r");
    ASSERT_TRUE(s->WaitCursor(1, 4)) << s->Dump();
    s->Send("02134 rest");
    ASSERT_TRUE(s->WaitText(1, 4, "02134 rest")) << s->Dump();
    EXPECT_EQ(s->Row(1), "Please Enter Your ZipCode:");
    EXPECT_EQ(s->Row(2), "");
    EXPECT_EQ(s->Row(3), "");
    s->Send("\r");

    ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 7, 18));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    // The numbers are only visible in the application file.
    EXPECT_EQ(s->ReadFile("Ace"), pty::ApplicationFile(a));
}

// Ctrl-Break (the terminal's Ctrl-C) while the editor waits, at the pause and at a question.
struct BreakCase {
    const char* Name;
    int Question;  // 0: the pause
    const char* Typed;
    int EchoRow;   // where "typed^C" stands afterwards
    int CursorRow;
    int Colour;
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.Name; }

class CtrlBreak : public testing::TestWithParam<BreakCase> {};

TEST_P(CtrlBreak, EchoesCaretCAndStopsWith255) {
    const BreakCase& c = GetParam();
    Options o;
    o.RedirectStdout = true;
    auto s = Begin(pty::SmallAdvert, o);
    Application a = pty::SampleApplication();
    if (c.Question == 0) {
        ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
        ASSERT_TRUE(s->WaitCursor(1, 25)) << s->Dump();
        s->Send(c.Typed);
        ASSERT_TRUE(s->WaitText(1, 25, c.Typed)) << s->Dump();
    } else {
        ASSERT_TRUE(pty::PassPause(*s));
        ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a), 1, c.Question - 1));
        ASSERT_TRUE(pty::AskedAndAnswered(*s, c.Question, c.Typed, false));
    }
    // Keys typed after the break are thrown away, never echoed.
    s->Send("\x03more\r");

    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 255);
    std::string typed = c.Typed;
    EXPECT_EQ(s->Row(c.EchoRow), typed + "^C") << s->Dump();
    ExpectColour(*s, static_cast<int>(typed.size()) + 1, c.EchoRow, 2, c.Colour, false);
    EXPECT_EQ(s->Cursor(), std::make_pair(1, c.CursorRow)) << s->Dump();
    EXPECT_EQ(s->Find("more").second, 0) << s->Dump();
    EXPECT_TRUE(NoReportOnScreen(*s)) << s->Dump();
    EXPECT_EQ(s->Stdout(), "");
    if (c.Question == 0) {
        // The line end after ^C on the bottom row scrolled the screen.
        EXPECT_EQ(s->Row(23), pty::PausePrompt) << s->Dump();
    }
    ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(
    Editor, CtrlBreak,
    testing::Values(BreakCase{"AtThePause", 0, "ab", 24, 25, 15},
                    BreakCase{"AtTheCity", 3, "Lon", 2, 3, 2}),
    [](const auto& p) { return std::string(p.param.Name); });

// Stop requests from outside end the run like Ctrl-Break: 255, no report, terminal restored.
class StopRequest : public testing::TestWithParam<int> {};

TEST_P(StopRequest, EndsWith255AndRestoresTheTerminal) {
    Options o;
    o.RedirectStdout = true;
    auto s = Begin(pty::SmallAdvert, o);
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "Ace"));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 2, "Ada", false));
    s->Signal(GetParam());

    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << "\n" << s->Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_EQ(s->Row(2), "Ada") << s->Dump();
    EXPECT_TRUE(NoReportOnScreen(*s)) << s->Dump();
    EXPECT_EQ(s->Stdout(), "");
    ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopRequest, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const auto& p) {
                             switch (p.param) {
                             case SIGTERM: return std::string("Term");
                             case SIGINT: return std::string("Int");
                             case SIGHUP: return std::string("Hup");
                             default: return std::string("Quit");
                             }
                         });

TEST(Run, LineHungUpEndsTheRun) {
    auto s = Begin();
    ASSERT_TRUE(pty::PassPause(*s));
    s->HangUp();
    Exit e = s->WaitExit();
    ASSERT_FALSE(e.TimedOut) << "still running after the hang-up";
    EXPECT_TRUE(e.Exited) << "signal " << e.Signal;
    EXPECT_EQ(e.Code, 255);
}

// Keys as a terminal sends them, through the decoder into the editor.
TEST(Run, EditorTakesTheTerminalsKeys) {
    auto s = Begin();
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "abcd", false));
    auto expectLine = [&](const char* text, int cursorCol) {
        EXPECT_TRUE(s->WaitUntil([&] {
            return s->Row(2) == text && s->Cursor() == std::make_pair(cursorCol, 2);
        })) << "want \"" << text << "\"\n"
            << s->Dump();
    };
    s->Send("\x13");  // Ctrl-S erases, and does not stop the output
    expectLine("abc", 4);
    s->Send("\x7f");  // DEL
    expectLine("ab", 3);
    s->Send("\x08");  // BS
    expectLine("a", 2);
    // Arrows, function keys, Home, Alt+x, tab and Ctrl-Q do nothing.
    ASSERT_TRUE(SendAndWaitTaken(*s, "\x1b[A\x1bOP\x1b[15~\x1b[1~\x1bx\t\x11"));
    s->Settle();
    expectLine("a", 2);
    // A UTF-8 character split across two reads is still one key: the second byte comes once the
    // first has been read.
    ASSERT_TRUE(SendAndWaitTaken(*s, "\xc3"));
    s->Send("\xb6");
    expectLine("a\xc3\xb6", 3);
    // A lone ESC erases the line; Ctrl-F brings back what the buffer still holds.
    s->Send("\x1b");
    expectLine("", 1);
    s->Send("\x06");
    expectLine("a\xc3\xb6" "cd", 5);
    s->Send("\r");
    EXPECT_TRUE(pty::WaitQuestion(*s, 2));
}

TEST(Terminal, SmallerTerminalFollowsTheCursor) {
    Options o;
    o.Rows = 24;
    auto s = Begin(pty::SmallAdvert, o);
    // The model's rows 2 to 25 are shown: the prompt on the terminal's row 23.
    ASSERT_TRUE(s->WaitText(1, 23, pty::PausePrompt)) << s->Dump();
    ASSERT_TRUE(s->WaitCursor(1, 24)) << s->Dump();
    s->Send("\r");

    std::vector<std::string> typed = pty::TypedAnswers(pty::SampleApplication());
    std::string hidden;
    for (int q = 1; q <= pty::QuestionCount; ++q) {
        std::string prompt = pty::Prompts[q - 1];
        while (prompt.back() == ' ') prompt.pop_back();
        const std::string& answer = typed[static_cast<size_t>(q - 1)];
        // The cursor is in view on a cleared screen, one row below the prompt's row.
        ASSERT_TRUE(s->WaitUntil([&] {
            auto [col, row] = s->Cursor();
            if (col != 1 || s->Row(row) != "") return false;
            for (int r = 1; r <= s->Rows(); ++r)
                if (r != row - 1 && s->Row(r) != "") return false;
            return row == 1 || s->Row(row - 1) == prompt;
        })) << "question " << q << "\n" << s->Dump();
        if (s->Find(prompt).first != 1) hidden += " " + std::to_string(q);
        s->Send(answer);
        // The line being typed is in view with the cursor right behind it.
        ASSERT_TRUE(s->WaitUntil([&] {
            auto [col, row] = s->Cursor();
            return col == static_cast<int>(answer.size()) + 1 && s->HasText(1, row, answer);
        })) << "question " << q << "\n" << s->Dump();
        s->Send("\r");
    }
    // An applicant who cannot read a question cannot answer it.
    EXPECT_EQ(hidden, "") << "the prompts of these questions were out of view";
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    auto [col, row] = s->Find("Coded By Wexlar");
    EXPECT_EQ(col, 35) << s->Dump();
    EXPECT_TRUE(s->HasText(30, row + 1, "For QUiVET COURiERS 1995")) << s->Dump();
    EXPECT_EQ(s->Cursor(), std::make_pair(1, row + 2)) << s->Dump();
    ExpectTerminalHandedBack(*s);
}

TEST(Terminal, LargerTerminalShowsTheScreenAtTheTopLeft) {
    Options o;
    o.Cols = 120;
    o.Rows = 40;
    auto s = Begin(pty::SmallAdvert, o);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    ASSERT_TRUE(s->WaitCursor(1, 25)) << s->Dump();
    for (int r = 1; r <= 40; ++r) EXPECT_EQ(s->Text(81, r, 40), std::string(40, ' ')) << s->Dump();
    for (int r = 26; r <= 40; ++r) EXPECT_EQ(s->Row(r), "") << s->Dump();
    s->Send("\r");
    ASSERT_TRUE(pty::WaitQuestion(*s, 1));
    // 80 columns wide: the 81st glyph goes to the next row.
    s->Send(std::string(85, 'w'));
    ASSERT_TRUE(s->WaitCursor(6, 3)) << s->Dump();
    EXPECT_EQ(s->Row(2), std::string(80, 'w')) << s->Dump();
    EXPECT_EQ(s->Row(3), std::string(5, 'w')) << s->Dump();
}

TEST(Terminal, ResizeRepaintsEverything) {
    auto s = Begin();
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "Ace", false));
    // A terminal may lose or reflow its content on a resize: the program must not count on it.
    s->Scribble("\x1b[2J\x1b[H");
    s->Resize(80, 24);
    ASSERT_TRUE(s->WaitUntil([&] {
        auto [col, row] = s->Cursor();
        return col == 4 && s->HasText(1, row, "Ace") && s->Find("Please Enter Your Handle").first == 1;
    })) << s->Dump();
    s->Scribble("\x1b[2J\x1b[H");
    s->Resize(100, 30);
    ASSERT_TRUE(s->WaitUntil([&] {
        return s->Row(1) == "Please Enter Your Handle" && s->Row(2) == "Ace" &&
               s->Cursor() == std::make_pair(4, 2);
    })) << s->Dump();
    for (int r = 3; r <= 30; ++r) EXPECT_EQ(s->Row(r), "") << s->Dump();
    ExpectColour(*s, 1, 1, 24, 3, false);
    ExpectColour(*s, 1, 2, 3, 2, false);
    s->Send("\r");
    EXPECT_TRUE(pty::WaitQuestion(*s, 2));
}

TEST(Terminal, TrueColourTerminalGetsThePcPalette) {
    Options o;
    o.ColorTerm = "truecolor";
    auto s = Begin(pty::SmallAdvert, o);
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    Cell c = s->At(1, 24);
    EXPECT_EQ(c.FgCame, support::Came::Rgb);
    EXPECT_EQ(c.Fg, 15);
    EXPECT_EQ(c.Bg, 0);
    s->Send("\r");
    // AskedAndAnswered checks cyan prompts and green echo in the exact palette.
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "Ace", false));
    EXPECT_EQ(s->At(1, 1).FgCame, support::Came::Rgb);
    EXPECT_EQ(s->At(1, 2).FgCame, support::Came::Rgb);
}

// Without a controlling terminal the program says so in one line on standard error and ends
// with a non-zero status before it opens any file (no advert is read, no file is made).
TEST(Terminal, NoTerminalIsOneLineAndANonZeroStatus) {
    const std::string dir = support::MakeTempFolder("quivet-notty-");
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a new session has no controlling terminal
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        close(err[0]);
        if (chdir(dir.c_str()) != 0) _exit(99);
        execl(QUIVET_BINARY, QUIVET_BINARY, static_cast<char*>(nullptr));
        _exit(98);
    }
    close(err[1]);
    std::string text = support::ReadAll(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("terminal"), std::string::npos) << text;
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "the program left something in its folder";
}

// Behind a bulletin board (a door) the board expects the PC's own bytes: glyphs go out as code
// page 437 bytes, bright colours as bold, and keys come in as code page 437 bytes. The screen is
// not read here (the emulator would take bytes 0x80-0x9F as controls); the bytes and the file are.
TEST(Terminal, BoardDoorSpeaksCodePage437BothWays) {
    Options o;
    o.Term = "ansi-bbs";
    o.Utf8 = false;
    auto s = std::make_unique<Session>(o);
    s->WriteFile("quivet.add", "\xC9\xCD\xBB caf\x82\r\n\x1a");
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(s->WaitCursor(1, 25)) << "no pause\n" << s->Dump();
    ASSERT_TRUE(SendAndWaitTaken(*s, "\r"));
    pty::Application a = pty::SampleApplication();
    std::vector<std::string> typed = pty::TypedAnswers(a);
    typed[0] = "J\x94rg";      // Jörg, as a PC terminal sends it
    typed[2] = "M\x81nchen";   // München
    for (size_t q = 0; q < typed.size(); ++q) {
        // The echo goes out before the Enter clears the screen.
        ASSERT_TRUE(SendAndWaitTaken(*s, typed[q]));
        if (q + 1 < typed.size()) {
            ASSERT_TRUE(SendAndWaitTaken(*s, "\r"));
        } else {
            s->Send("\r");
        }
    }
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited);
    EXPECT_EQ(e.Code, 0);
    const std::string& raw = s->Raw();
    EXPECT_NE(raw.find("\xC9\xCD\xBB caf\x82"), std::string::npos) << "the advert's own bytes";
    EXPECT_NE(raw.find("J\x94rg"), std::string::npos) << "the echo in code page 437";
    EXPECT_EQ(raw.find('\xE2'), std::string::npos) << "no UTF-8 reached a PC terminal";
    EXPECT_NE(raw.find("\x1b[0;1;30;40m"), std::string::npos) << "dark grey as bold black";
    std::string file = s->ReadFile("J\xC3\xB6rg");  // the file system takes the name in UTF-8
    EXPECT_NE(file.find("Handle: J\x94rg\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("City: M\x81nchen\r\n"), std::string::npos) << file;
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
}

}  // namespace
