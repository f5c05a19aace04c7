// Signals at every phase of a run: stop requests, crashes, suspend and resume, a burst of resizes,
// and a terminal that stops reading. Whatever comes, the terminal is handed back as it was found.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "pty/door.h"
#include "pty/harness.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using pty::Exit;
using pty::Millis;
using pty::Options;
using pty::Session;

// A long advert: with sanitizers the program draws it several times slower.
constexpr Millis LongWait{30000};

// Numbered lines, each one different, so the last screenful tells how far the advert got. The
// cases that need the program in the middle of it hold its output there (Reach): all the advert
// must do is outlast the program's first update to the terminal (1/30 s) by a little.
using pty::AdvertLine;
using pty::BlockedInAdvert;
using pty::ExpectTerminalHandedBack;
using pty::LongAdvert;
using pty::SignalPending;
constexpr int AdvertLines = pty::LongAdvertLines;
constexpr std::string_view AdvertText = pty::LongAdvertText;

// The pause screen after the long advert: its last 23 lines above the prompt, which stands over
// the start of the very last line, and the cursor below; nothing to the right or below.
::testing::AssertionResult AtPauseAfterLongAdvert(Session& s) {
    if (!s.WaitText(1, 24, pty::PausePrompt, LongWait) || !s.WaitCursor(1, 25))
        return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
    s.Settle();
    for (int r = 1; r <= s.Rows(); ++r) {
        std::string want;
        if (r <= 23) want = AdvertLine(AdvertLines - 24 + r);
        if (r == 24) want = std::string(pty::PausePrompt) + AdvertLine(AdvertLines).substr(24);
        if (s.Row(r) != want)
            return ::testing::AssertionFailure() << "row " << r << " is not \"" << want << "\"\n"
                                                 << s.Dump();
    }
    if (s.Cursor() != std::make_pair(1, 25))
        return ::testing::AssertionFailure() << "cursor not at 1,25\n" << s.Dump();
    return ::testing::AssertionSuccess();
}

bool Raw(const termios& t) { return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0; }

enum class Phase { Advert, Pause, Question };

const char* PhaseName(Phase p) {
    switch (p) {
    case Phase::Advert: return "Advert";
    case Phase::Pause: return "Pause";
    default: return "Question";
    }
}

std::string SignalName(int signo) {
    switch (signo) {
    case SIGINT: return "Int";
    case SIGTERM: return "Term";
    case SIGHUP: return "Hup";
    case SIGQUIT: return "Quit";
    case SIGSEGV: return "Segv";
    case SIGABRT: return "Abrt";
    case SIGBUS: return "Bus";
    case SIGFPE: return "Fpe";
    case SIGILL: return "Ill";
    case SIGSTOP: return "Stop";
    case SIGTSTP: return "Tstp";
    default: return std::to_string(signo);
    }
}

std::unique_ptr<Session> Begin(Phase phase, Options o = {}) {
    auto s = std::make_unique<Session>(std::move(o));
    s->WriteFile("quivet.add", phase == Phase::Advert ? std::string_view(LongAdvert())
                                                      : pty::SmallAdvert);
    return s;
}

// Brings the run to the phase: the advert on its way to the screen, the pause with "ab" typed,
// or question 2 with "Ada" typed after the handle Ace. In the advert the program's output is left
// held: it stays in the middle of the advert, however fast it draws, until ReleaseOutput.
::testing::AssertionResult Reach(Session& s, Phase phase) {
    switch (phase) {
    case Phase::Advert:
        return pty::HoldInLongAdvert(s);
    case Phase::Pause:
        if (!s.WaitText(1, 24, pty::PausePrompt) || !s.WaitCursor(1, 25))
            return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
        s.Send("ab");
        if (!s.WaitText(1, 25, "ab")) return ::testing::AssertionFailure() << s.Dump();
        return ::testing::AssertionSuccess();
    default:
        if (auto r = pty::PassPause(s); !r) return r;
        if (auto r = pty::AskedAndAnswered(s, 1, "Ace"); !r) return r;
        return pty::AskedAndAnswered(s, 2, "Ada", false);
    }
}

// The screen of the phase after a stop: what was typed is still there, nothing else came.
void ExpectPhaseScreen(const Session& s, Phase phase) {
    switch (phase) {
    case Phase::Advert:
        EXPECT_NE(s.Find(AdvertText).second, 0) << s.Dump();
        EXPECT_EQ(s.Find(pty::PausePrompt).second, 0) << s.Dump();
        break;
    case Phase::Pause:
        EXPECT_TRUE(s.HasText(1, 25, "ab") || s.HasText(1, 24, "ab")) << s.Dump();
        break;
    case Phase::Question:
        EXPECT_EQ(s.Row(1), "Please Enter Your Full Name") << s.Dump();
        EXPECT_EQ(s.Row(2), "Ada") << s.Dump();
        // Created after the handle, empty until the last answer.
        EXPECT_TRUE(s.FileExists("Ace"));
        EXPECT_EQ(s.ReadFile("Ace"), "");
        break;
    }
}

struct PhaseSignal {
    Phase When;
    int Signal;
};

void PrintTo(const PhaseSignal& c, std::ostream* os) {
    *os << PhaseName(c.When) << SignalName(c.Signal);
}

std::string CaseName(const testing::TestParamInfo<PhaseSignal>& p) {
    return std::string(PhaseName(p.param.When)) + SignalName(p.param.Signal);
}

// Sends the signal. In the advert, where Reach holds the output, the output is let go once the
// program has taken the signal: it comes in the middle of the advert, and whatever the program
// then does with its terminal (a stop's last frame, a hand-back) gets through.
::testing::AssertionResult SignalInPhase(Session& s, Phase phase, int signo) {
    s.Signal(signo);
    if (phase != Phase::Advert) return ::testing::AssertionSuccess();
    bool taken = s.WaitUntil([&] { return !SignalPending(s, signo); });
    s.ReleaseOutput();
    if (!taken) return ::testing::AssertionFailure() << "signal " << signo << " never taken";
    return ::testing::AssertionSuccess();
}

std::vector<PhaseSignal> Cases(std::initializer_list<int> signals) {
    std::vector<PhaseSignal> v;
    for (Phase p : {Phase::Advert, Phase::Pause, Phase::Question})
        for (int signo : signals) v.push_back({p, signo});
    return v;
}

class StopSignal : public testing::TestWithParam<PhaseSignal> {};

TEST_P(StopSignal, EndsWith255AndHandsTheTerminalBack) {
    const PhaseSignal& c = GetParam();
    Options o;
    o.RedirectStdout = true;
    auto s = Begin(c.When, o);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(Reach(*s, c.When));
    ASSERT_TRUE(SignalInPhase(*s, c.When, c.Signal));
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", timed out" : "") << "\n"
                          << s->Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_EQ(s->Stdout(), "") << "no report after a stop request";
    EXPECT_EQ(s->Find("Runtime error").second, 0) << s->Dump();
    ExpectPhaseScreen(*s, c.When);
    ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(Phases, StopSignal,
                         testing::ValuesIn(Cases({SIGINT, SIGTERM, SIGHUP, SIGQUIT})), CaseName);

// A crash gives the terminal back, then the process dies of the very signal. The sanitizers'
// own handlers of these signals are turned off, so the program's handling is what is seen.
class Crash : public testing::TestWithParam<PhaseSignal> {
protected:
    void SetUp() override {
        pty::NoCoreFiles();
    }
};

TEST_P(Crash, HandsTheTerminalBackAndDiesOfTheSignal) {
    const PhaseSignal& c = GetParam();
    auto s = Begin(c.When);
    ASSERT_TRUE(s->StartThrough({"env", pty::CrashSanitizerOptions()}));
    ASSERT_TRUE(Reach(*s, c.When));
    if (c.When == Phase::Advert) {
        ASSERT_TRUE(pty::SignalAsOutputIsLetGo(*s, c.Signal));
    } else {
        s->Signal(c.Signal);
    }
    Exit e = s->WaitExit();
    ASSERT_FALSE(e.TimedOut) << s->Dump();
    EXPECT_FALSE(e.Exited) << "exited with " << e.Code;
    EXPECT_EQ(e.Signal, c.Signal);
    ExpectPhaseScreen(*s, c.When);
    ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(Phases, Crash,
                         testing::ValuesIn(Cases({SIGSEGV, SIGABRT, SIGBUS, SIGFPE})), CaseName);

// After `from` in what the terminal got: the program handed the terminal back (autowrap on
// again, as it was found) and has drawn since, so it has taken the terminal again.
bool HandedBackAndTakenAgain(const std::string& raw, size_t from) {
    constexpr std::string_view handBack = "\x1b[?7h\x1b[?25h";
    size_t at = raw.find(handBack, from);
    return at != std::string::npos && raw.size() > at + handBack.size();
}

// The pause screen after the small advert with `typed` after the prompt: the advert's two lines,
// every row from there to the prompt empty, the cursor after what was typed.
bool AtSmallAdvertPause(const Session& s, const std::string& typed) {
    for (int r = 1; r <= s.Rows(); ++r) {
        std::string want;
        if (r == 1) want = "QUiVET COURiERS";
        if (r == 2) want = "Membership form";
        if (r == 24) want = pty::PausePrompt;
        if (r == 25) want = typed;
        if (s.Row(r) != want) return false;
    }
    return s.Cursor() == std::make_pair(1 + static_cast<int>(typed.size()), 25);
}

// Suspended (SIGTSTP, or SIGSTOP that cannot be caught), while a shell takes the terminal back
// to cooked mode and writes on it, then continued: the program takes raw mode again and repaints,
// and the run goes on to a complete application.
class Suspend : public testing::TestWithParam<PhaseSignal> {};

TEST_P(Suspend, TakesTheTerminalBackAndRepaints) {
    const PhaseSignal& c = GetParam();
    auto s = Begin(c.When);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(Reach(*s, c.When));
    size_t from = s->Raw().size();
    ASSERT_TRUE(SignalInPhase(*s, c.When, c.Signal));
    // SIGTSTP stops the program only when a job-control shell waits on it; in this session it has
    // none (an orphaned process group), so it may run on after handing the terminal back: then it
    // takes the terminal again and draws.
    bool stopped = false;
    bool settled = s->WaitUntil([&] {
        stopped = s->ProcessState() == 'T';
        return stopped || (c.Signal == SIGTSTP && HandedBackAndTakenAgain(s->Raw(), from));
    });
    if (c.Signal == SIGSTOP) {
        ASSERT_TRUE(stopped) << "state " << s->ProcessState();
    }
    ASSERT_TRUE(settled) << "neither stopped nor handed the terminal back\n" << s->Dump();
    if (stopped && c.Signal == SIGTSTP) {
        // It gave the terminal back before it stopped.
        EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosNow()), "");
    }
    // The shell: cooked mode, a prompt and a cleared screen.
    s->SetTermios(s->TermiosBefore());
    s->Scribble("\x1b[0m\x1b[2J\x1b[H$ jobs\r\n[1]+  Stopped  quivet\r\n$ fg\r\n");
    s->Signal(SIGCONT);
    ASSERT_TRUE(s->WaitUntil([&] { return Raw(s->TermiosNow()); })) << "still in cooked mode";

    switch (c.When) {
    case Phase::Advert:
        ASSERT_TRUE(AtPauseAfterLongAdvert(*s));
        s->Send("\r");
        ASSERT_TRUE(pty::WaitQuestion(*s, 1));
        break;
    case Phase::Pause:
        ASSERT_TRUE(s->WaitUntil([&] { return AtSmallAdvertPause(*s, "ab"); })) << s->Dump();
        s->Send("\r");
        ASSERT_TRUE(pty::WaitQuestion(*s, 1));
        break;
    case Phase::Question:
        ASSERT_TRUE(s->WaitUntil([&] {
            return s->Row(1) == "Please Enter Your Full Name" && s->Row(2) == "Ada" &&
                   s->Cursor() == std::make_pair(4, 2) && s->Row(3) == "" && s->Row(5) == "";
        })) << s->Dump();
        break;
    }
    // Typing still works: the rest of the run.
    pty::Application a = pty::SampleApplication();
    a.FullName = "Ada Byron";
    std::vector<std::string> typed = pty::TypedAnswers(a);
    if (c.When == Phase::Question) {
        s->Send(" Byron\r");
        ASSERT_TRUE(pty::AnswerQuestions(*s, typed, 3, 18));
    } else {
        ASSERT_TRUE(pty::AnswerQuestions(*s, typed));
    }
    Exit e = s->WaitExit();
    ASSERT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(s->ReadFile("Ace"), pty::ApplicationFile(a));
    ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(Phases, Suspend, testing::ValuesIn(Cases({SIGTSTP, SIGSTOP})), CaseName);

// Resizes in a burst while the advert is drawn, each losing what the terminal showed: the pause
// screen is right at the last size.
TEST(Resize, BurstDuringTheAdvertLeavesTheRightPauseScreen) {
    auto s = Begin(Phase::Advert);
    ASSERT_TRUE(s->Start());
    ASSERT_TRUE(Reach(*s, Phase::Advert));
    const std::pair<int, int> sizes[] = {{100, 30}, {80, 24}, {132, 43}, {60, 20},
                                         {80, 25},  {90, 26}, {40, 10},  {100, 30}};
    // Four whole rounds, each ending at 100x30, all while the program is held in the middle of
    // the advert. Each resize is taken (the program asleep again, no SIGWINCH waiting) before the
    // next comes.
    int sent = 0;
    for (int round = 0; round < 4; ++round) {
        for (auto [cols, rows] : sizes) {
            s->Scribble("\x1b[2J\x1b[H");
            s->Resize(cols, rows);
            ++sent;
            ASSERT_TRUE(s->WaitUntil([&] {
                return !SignalPending(*s, SIGWINCH) && s->ProcessState() == 'S';
            })) << "resize " << sent << " not taken";
        }
    }
    EXPECT_TRUE(BlockedInAdvert(*s, LongAdvert().size())) << "the burst did not come in the advert";
    ASSERT_TRUE(s->ReleaseOutput());
    ASSERT_TRUE(AtPauseAfterLongAdvert(*s));
    for (int r = 1; r <= 30; ++r) EXPECT_EQ(s->Text(81, r, 20), std::string(20, ' ')) << s->Dump();
    s->Send("\r");
    EXPECT_TRUE(pty::WaitQuestion(*s, 1));
    RecordProperty("resizes", sent);
}

// Random glyphs that all change from one update to the next, so that every update is a whole
// screen.
const std::string& GlyphAdvert() {
    static const std::string advert = [] {
        std::string a(80 * 300000, ' ');  // 24 MB, whole rows
        std::mt19937 rng(1995);
        for (char& c : a) c = static_cast<char>(0xB0 + rng() % 0x30);  // line and block glyphs
        return a;
    }();
    return advert;
}

// The last screen of the glyph advert at the pause.
::testing::AssertionResult AtPauseAfterGlyphAdvert(Session& s) {
    if (!s.WaitText(1, 24, pty::PausePrompt, LongWait) || !s.WaitCursor(1, 25))
        return ::testing::AssertionFailure() << "no pause prompt\n" << s.Dump();
    s.Settle();
    const std::string& a = GlyphAdvert();
    size_t rows = a.size() / 80;
    // The whole rows end with the cursor on a new, empty bottom row.
    for (int r = 1; r <= 24; ++r) {
        size_t from = (rows - 25 + static_cast<size_t>(r)) * 80;
        for (int col = 1; col <= 80; ++col) {
            uint32_t want = pty::Cp437(static_cast<unsigned char>(a[from + static_cast<size_t>(col) - 1]));
            if (r == 24 && col <= 24) want = static_cast<unsigned char>(pty::PausePrompt[col - 1]);
            if (s.At(col, r).CodePoint != want)
                return ::testing::AssertionFailure() << "col " << col << " row " << r << "\n"
                                                     << s.Dump();
        }
    }
    if (s.Row(25) != "") return ::testing::AssertionFailure() << "row 25\n" << s.Dump();
    return ::testing::AssertionSuccess();
}

// The terminal stops reading (a stalled line, flow control): the program's writes block. It must
// wait without spinning, still see a Ctrl-Break or a stop request, and put the screen right once
// the terminal reads again. Nothing is read from the start and the output is held once the advert
// is open, so the writes block in the middle of the advert however fast the program draws.
enum class WhileBlocked { Nothing, CtrlBreak, StopRequest };

void PrintTo(WhileBlocked what, std::ostream* os) {
    *os << (what == WhileBlocked::Nothing     ? "ScreenRightAfterwards"
            : what == WhileBlocked::CtrlBreak ? "CtrlBreakNotLost"
                                              : "StopRequestNotLost");
}

class StalledTerminal : public testing::TestWithParam<WhileBlocked> {};

TEST_P(StalledTerminal, NoSpinNothingLost) {
    const WhileBlocked what = GetParam();
    Session s;
    s.WriteFile("quivet.add", GlyphAdvert());
    s.PauseReading();
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.WaitUntil([&] { return s.FileOffset("quivet.add") >= 0; })) << "no advert opened";
    ASSERT_TRUE(s.HoldOutput());
    // A bound for a loaded machine, where filling the held terminal can take its time.
    ASSERT_TRUE(s.WaitUntil([&] { return BlockedInAdvert(s, GlyphAdvert().size()); },
                            pty::Millis{10000}))
        << "state " << s.ProcessState() << ", advert at " << s.FileOffset("quivet.add");
    // It waits for the terminal, or a key or a signal, with no time limit: it cannot be spinning.
    ASSERT_TRUE(s.WaitUntil([&] { return s.PollsWithoutEnd(); }))
        << "not waiting in a poll without end: " << pty::ProcFile(s.Pid(), "syscall");
    // The program must have been caught in the middle of the advert.
    long readBefore = s.BytesRead();
    ASSERT_GE(readBefore, 0);
    ASSERT_LT(static_cast<size_t>(readBefore), GlyphAdvert().size())
        << "the advert was read to its end before the writes blocked: make it longer";
    EXPECT_GT(s.PendingOutput(), 0) << "the terminal had nothing waiting: the writes never blocked";
    EXPECT_EQ(s.ProcessState(), 'S');

    // The terminal's input still flows; its output stays blocked until the program has taken the
    // key or the signal.
    if (what == WhileBlocked::CtrlBreak) {
        long read = s.BytesRead();
        s.Send("\x03");
        ASSERT_TRUE(s.WaitUntil([&] { return s.BytesRead() > read; }))
            << "the Ctrl-Break was not read while the output was blocked";
    } else if (what == WhileBlocked::StopRequest) {
        s.Signal(SIGTERM);
        ASSERT_TRUE(s.WaitUntil([&] { return !SignalPending(s, SIGTERM); }))
            << "the stop request was not taken while the output was blocked";
    }
    // The terminal reads again. A stop waits for that a bounded time (2 s), far more than this
    // takes.
    s.ResumeReading();
    ASSERT_TRUE(s.ReleaseOutput());
    if (what == WhileBlocked::Nothing) {
        ASSERT_TRUE(AtPauseAfterGlyphAdvert(s));
        s.Send("\r");
        EXPECT_TRUE(pty::WaitQuestion(s, 1));
        return;
    }
    Exit e = s.WaitExit(LongWait);
    ASSERT_TRUE(e.Exited) << (e.TimedOut ? "timed out" : "signal ") << e.Signal << "\n" << s.Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_EQ(s.Find(pty::PausePrompt).second, 0) << s.Dump();
    if (what == WhileBlocked::CtrlBreak) {
        EXPECT_NE(s.Find("^C").second, 0) << s.Dump();
    }
    ExpectTerminalHandedBack(s);
}

INSTANTIATE_TEST_SUITE_P(Output, StalledTerminal,
                         testing::Values(WhileBlocked::Nothing, WhileBlocked::CtrlBreak,
                                         WhileBlocked::StopRequest),
                         testing::PrintToStringParamName());

// Under a job-control shell SIGTSTP really stops the program: the shell above its process group
// in the same session keeps the group from being orphaned. The terminal is handed back before the
// stop, in the settings it was found in and with the default pen and the cursor shown; the
// shell's fg continues it, and it takes the terminal again, repaints and runs to the end. dash
// leaves the terminal's settings as a stopped job left them, so what is seen is the program's.
TEST(SuspendUnderAShell, HandsTheTerminalBackBeforeItStopsAndRepaintsAfterFg) {
    const std::string dash = support::FindTool("dash");
    if (dash.empty()) GTEST_SKIP() << "dash is missing: install the Debian package dash";
    Options o;
    o.Args = {"-i"};
    o.Env = {{"PS1", "$ "}};
    auto s = std::make_unique<Session>(o);
    s->WriteFile("quivet.add", pty::SmallAdvert);
    ASSERT_TRUE(s->Start(dash));
    ASSERT_TRUE(s->WaitText(1, 1, "$")) << s->Dump();
    s->Send(std::string(QUIVET_BINARY) + "\r");
    ASSERT_TRUE(Reach(*s, Phase::Pause));
    std::vector<pid_t> jobs = door::ChildrenOf(s->Pid());
    ASSERT_EQ(jobs.size(), 1u) << "the shell runs one job, the form";
    const pid_t form = jobs[0];

    const size_t from = s->Raw().size();
    ASSERT_EQ(kill(form, SIGTSTP), 0);
    ASSERT_TRUE(s->WaitUntil([&] { return pty::ProcessState(form) == 'T'; }))
        << "not stopped: state " << pty::ProcessState(form);
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosNow()), "")
        << "stopped with the terminal not as it was found";
    constexpr std::string_view handBack = "\x1b[0m\x1b[?7h\x1b[?25h";
    EXPECT_TRUE(s->WaitUntil([&] { return s->Raw().find(handBack, from) != std::string::npos; }))
        << "no hand-back before the stop";
    EXPECT_TRUE(s->CursorVisible());
    EXPECT_TRUE(s->PenIsDefault());

    // The shell has said so (over the form's screen, which the repaint must then mend).
    ASSERT_TRUE(s->WaitUntil([&] { return s->Find("Stopped").second != 0; })) << s->Dump();
    s->Send("fg\r");
    ASSERT_TRUE(s->WaitUntil(
        [&] { return AtSmallAdvertPause(*s, "ab") && Raw(s->TermiosNow()); }))
        << s->Dump();
    const pty::Application a = pty::SampleApplication();
    s->Send("\r");
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a)));
    ASSERT_TRUE(support::WaitEnded(form, static_cast<int>(pty::DefaultWait.count())));
    EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
    s->Send("exit\r");
    Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
}

}  // namespace
