// Signals at every phase of a run: stop requests, crashes, suspend and resume, a burst of resizes,
// and a terminal that stops reading. Whatever comes, the terminal is handed back as it was found.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Millis;
using pty::Options;
using pty::Session;

// A long advert: with sanitizers the program draws it several times slower.
constexpr Millis LongWait{30000};

// Numbered lines, each one different, so the last screenful tells how far the advert got.
constexpr int AdvertLines = 750000;  // 24 MB: drawing it takes 0.15 s or more
std::string AdvertLine(int i) {
    char line[40];
    snprintf(line, sizeof line, "%07d QUiVET COURiERS want you", i);
    return line;
}
const std::string& LongAdvert() {
    static const std::string advert = [] {
        std::string a;
        a.reserve(static_cast<size_t>(AdvertLines) * 34);
        for (int i = 1; i <= AdvertLines; ++i) a += AdvertLine(i) + "\r\n";
        return a;
    }();
    return advert;
}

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

void ExpectTerminalHandedBack(const Session& s) {
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
    EXPECT_TRUE(s.CursorVisible());
    EXPECT_TRUE(s.PenIsDefault());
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
// or question 2 with "Ada" typed after the handle Ace.
::testing::AssertionResult Reach(Session& s, Phase phase) {
    switch (phase) {
    case Phase::Advert:
        if (!s.WaitUntil([&] { return s.BytesReceived() > 0; }))
            return ::testing::AssertionFailure() << "nothing drawn";
        if (s.Find(pty::PausePrompt).second != 0)
            return ::testing::AssertionFailure() << "the advert was already drawn\n" << s.Dump();
        return ::testing::AssertionSuccess();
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

std::string CaseName(const testing::TestParamInfo<PhaseSignal>& info) {
    return std::string(PhaseName(info.param.When)) + SignalName(info.param.Signal);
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
    s->Signal(c.Signal);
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
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);  // no core files from the deaths on purpose
    }
};

TEST_P(Crash, HandsTheTerminalBackAndDiesOfTheSignal) {
    const PhaseSignal& c = GetParam();
    auto s = Begin(c.When);
    const char* given = getenv("ASAN_OPTIONS");
    std::string asan = std::string("ASAN_OPTIONS=") + (given && *given ? std::string(given) + ":" : "") +
                       "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0";
    ASSERT_TRUE(s->StartThrough({"env", asan}));
    ASSERT_TRUE(Reach(*s, c.When));
    s->Signal(c.Signal);
    Exit e = s->WaitExit();
    ASSERT_FALSE(e.TimedOut) << s->Dump();
    EXPECT_FALSE(e.Exited) << "exited with " << e.Code;
    EXPECT_EQ(e.Signal, c.Signal);
    ExpectPhaseScreen(*s, c.When);
    ExpectTerminalHandedBack(*s);
}

INSTANTIATE_TEST_SUITE_P(Phases, Crash,
                         testing::ValuesIn(Cases({SIGSEGV, SIGABRT, SIGBUS, SIGFPE})), CaseName);

char ProcessState(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// Processor time the process has used, user and system, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stol(field);
        if (n == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Bytes the process has read so far, from files and the terminal alike.
long BytesRead(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("rchar:", 0) == 0) return std::stol(line.substr(6));
    return -1;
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
    s->Signal(c.Signal);
    // SIGTSTP stops the program only when a job-control shell waits on it; in this session it has
    // none (an orphaned process group), so it may run on after handing the terminal back.
    bool stopped = false;
    for (int i = 0; i < 100 && !stopped; ++i) {
        stopped = ProcessState(s->Pid()) == 'T';
        if (!stopped) std::this_thread::sleep_for(Millis{c.Signal == SIGSTOP ? 20 : 3});
    }
    if (c.Signal == SIGSTOP) {
        ASSERT_TRUE(stopped) << "state " << ProcessState(s->Pid());
    }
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
        ASSERT_TRUE(s->WaitUntil([&] {
            return s->Row(24) == pty::PausePrompt && s->Row(25) == "ab" &&
                   s->Cursor() == std::make_pair(3, 25) && s->Row(1) == "QUiVET COURiERS";
        })) << s->Dump();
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
    // Up to four whole rounds, each ending at 100x30, as many as the advert's drawing leaves
    // time for: the first always comes while the advert is drawn.
    int sent = 0;
    for (int round = 0; round < 4 && s->Find(pty::PausePrompt).second == 0; ++round) {
        for (auto [cols, rows] : sizes) {
            s->Scribble("\x1b[2J\x1b[H");
            s->Resize(cols, rows);
            ++sent;
            s->Pump(Millis{0});
        }
    }
    ASSERT_TRUE(AtPauseAfterLongAdvert(*s));
    for (int r = 1; r <= 30; ++r) EXPECT_EQ(s->Text(81, r, 20), std::string(20, ' ')) << s->Dump();
    s->Send("\r");
    EXPECT_TRUE(pty::WaitQuestion(*s, 1));
    RecordProperty("resizes", sent);
}

// Random glyphs that all change from one update to the next, so that the updates are large and
// the terminal's buffer fills within a few of them, long before the 24 MB are drawn.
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
// the terminal reads again.
enum class WhileBlocked { Nothing, CtrlBreak, StopRequest };

class StalledTerminal : public testing::TestWithParam<WhileBlocked> {};

TEST_P(StalledTerminal, NoSpinNothingLost) {
    const WhileBlocked what = GetParam();
    Session s;
    s.WriteFile("quivet.add", GlyphAdvert());
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(s.WaitUntil([&] { return s.BytesReceived() > 0; }));
    // From here on nothing is read: the terminal's buffer fills and the program's writes block.
    std::this_thread::sleep_for(Millis{700});
    long before = CpuTicks(s.Pid());
    long readBefore = BytesRead(s.Pid());
    std::this_thread::sleep_for(Millis{1000});
    long after = CpuTicks(s.Pid());
    // The wait above must have caught the program in the middle of the advert.
    ASSERT_GE(readBefore, 0);
    ASSERT_LT(static_cast<size_t>(readBefore), GlyphAdvert().size())
        << "the advert was read to its end before the writes blocked: make it longer";
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    ASSERT_GE(before, 0);
    // A program that polled in a loop would use most of the second.
    RecordProperty("ticks_while_blocked", static_cast<int>(after - before));
    EXPECT_LT(after - before, ticksPerSecond / 5)
        << "the program used " << after - before << " of " << ticksPerSecond
        << " ticks while its terminal did not read";
    EXPECT_GT(s.PendingOutput(), 0) << "the terminal had nothing waiting: the writes never blocked";
    EXPECT_EQ(ProcessState(s.Pid()), 'S');

    if (what == WhileBlocked::CtrlBreak) {
        // The terminal's input still flows; its output stays unread a while longer.
        s.Send("\x03");
    } else if (what == WhileBlocked::StopRequest) {
        s.Signal(SIGTERM);
    }
    std::this_thread::sleep_for(Millis{300});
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
                         [](const auto& info) {
                             switch (info.param) {
                             case WhileBlocked::Nothing: return std::string("ScreenRightAfterwards");
                             case WhileBlocked::CtrlBreak: return std::string("CtrlBreakNotLost");
                             default: return std::string("StopRequestNotLost");
                             }
                         });

}  // namespace
