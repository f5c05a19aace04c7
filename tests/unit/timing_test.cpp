// The program's timings on a fake terminal and a stepped clock (unit/fake_os.h): the stop's one
// bound, shared by all of its writes (a refusal's line on a standard error that takes nothing, and
// the wait for a socket's caller to hang up, included); the tick that cuts a waiting write short;
// the long-output tick; a terminal that stops reading and reads again; the wait of a lone ESC; a
// board's lent socket handed back at once when the board's minutes end the form. Each is checked
// to the nanosecond of fake time and to the byte. The terminal tests see each bound hold for real
// once per kind of line.
// Each case runs in a child process: a stop ends it, and the console's state is the process's.
#include "run/timing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "console/keys.h"
#include "console/screen.h"
#include "console/terminal.h"
#include "door/call.h"
#include "door/limits.h"
#include "files/text_stream.h"
#include "form/application.h"
#include "form/form.h"
#include "form/form_test_helper.h"
#include "form/places.h"
#include "line/line.h"
#include "run/stop.h"
#include "run/stop_test_helper.h"
#include "support/child.h"
#include "support/files.h"
#include "support/vterm_screen.h"
#include "unit/fake_os.h"

namespace {

using fake::Ms;

constexpr int64_t Us = 1000;
constexpr int64_t StopWaitNs = run::StopWaitMs * Ms;
// Colours reset, autowrap on, cursor shown.
constexpr std::string_view RestoreBytes = "\x1b[0m\x1b[?7h\x1b[?25h";

bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Fake time at the stop's start: its first step stamps it, then writes out the form's file as
// the program's own first step does.
int64_t StopBegan = -1;
void StampThenWriteOut() {
    StopBegan = fake::Now();
    form::WriteOutApplication();
}

// The program's own actions, but for the call's record: the stop stamped as it begins.
constexpr run::Actions Actions{
    .WriteOutFiles = StampThenWriteOut,
    .CloseConsole = console::CloseConsole,
    .RestoreLine = console::RestoreTerminal,
    .EndLine = line::EndCall,
    .Crash = console::EmergencyRestore,
    .Wait = console::WhileFileWaits,
    .DeviceWrite = console::NoteDeviceWrite,
};

// Runs body in a child: a fresh run, the fake in the seam (set up further by `before`), and the
// console opened on the fake terminal as an xterm in UTF-8. The child's checks print their
// failures on its standard output, which must stay empty; it ends with its stop's status, or 0
// when body returns.
void OnFakeTerminal(int status, const std::function<void()>& body,
                    const std::function<void()>& before = {}) {
    fflush(stdout);
    support::ChildResult r = support::RunInChild([&] {
        run::ResetForTests();
        run::StartRun();
        fake::Install();
        setenv("TERM", "xterm", 1);
        for (const char* name : {"COLORTERM", "STY", "LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
        form::ResetForm();
        if (before) before();
        run::SetActions(Actions);
        if (int err = console::OpenConsole(fake::TerminalFd, fake::TerminalFd); err != 0) {
            ADD_FAILURE() << "OpenConsole: " << err;
        } else {
            body();
        }
        fflush(stdout);
        _exit(0);
    });
    EXPECT_TRUE(r.Exited) << "ended by a signal\n" << r.Out;
    EXPECT_EQ(status, r.Status);
    EXPECT_TRUE(r.Out.empty()) << r.Out;
}

// A parameterised case's name in the test's name.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
    return param.param.Name;
}

// What stops the run: a stop request (the Ctrl-C key or a stop signal), or an error.
enum class Request { CtrlC, Term, Int, Hup, Error };

void AskAt(Request r, int64_t at) {
    switch (r) {
        case Request::CtrlC:
            fake::Type("\x03", at);
            break;
        case Request::Term:
            fake::SignalAt(SIGTERM, at);
            break;
        case Request::Int:
            fake::SignalAt(SIGINT, at);
            break;
        case Request::Hup:
            fake::SignalAt(SIGHUP, at);
            break;
        case Request::Error:
            break;  // the test stops the run itself
    }
}

// Cells where the emulator fed the terminal's bytes shows another glyph than the model holds.
// The tests draw ASCII alone.
int CellsDiffering(const support::Emulator& screen) {
    int wrong = 0;
    for (int row = 1; row <= console::Height; ++row)
        for (int col = 1; col <= console::Width; ++col) {
            uint8_t c = console::CellAt(col, row).Char;
            if (screen.CodePointAt(col, row) != static_cast<uint32_t>(c == 0 ? ' ' : c)) ++wrong;
        }
    return wrong;
}

// Long output as the advert's copy draws it: runs of 128 glyphs, each one drawing. Each run
// begins with its number, so that no two screens are alike and every update has cells to send.
void DrawRuns(int count) {
    static unsigned drawn;
    for (int i = 0; i < count; ++i, ++drawn) {
        char glyphs[files::BufferSize + 1];
        snprintf(glyphs, sizeof glyphs, "%-128u", drawn);
        files::WriteText(console::ScreenStream, glyphs);
        files::EndReadWrite(console::ScreenStream);
    }
}

// The case at hand, for the checks atexit calls without arguments.
struct Scenario {
    Request Ask;
    bool Held;  // the terminal reads nothing, its queue full
    int64_t AskedAt;
};
Scenario Current;

// The terminal after the stop: once it reads again, the last bytes it reads give it back whole
// (the model's screen, cursor shown at the model's cursor, default pen, autowrap on), and every
// setting is as it was found.
void ExpectTerminalGivenBack() {
    const fake::Terminal& t = fake::Tty();
    std::string last = t.Shown + t.Queue;
    EXPECT_TRUE(EndsWith(last, RestoreBytes)) << "the last bytes are not the restore";
    support::Emulator screen(console::Width, console::Height);
    screen.Feed(last);
    EXPECT_EQ(0, CellsDiffering(screen)) << "the screen is not the model's";
    EXPECT_EQ(std::make_pair(console::CursorColumn(), console::CursorRow()), screen.Cursor());
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_TRUE(screen.PenIsDefault());
    if (Current.Ask == Request::CtrlC) {
        EXPECT_NE(0, screen.Find("^C").first) << "no ^C shown";
    }
    if (t.Settings.empty()) {
        ADD_FAILURE() << "no setting was made";
        return;
    }
    EXPECT_TRUE(fake::SameSettings(t.Found, t.Settings.back().Value));
    // A drain would wait for ever on a terminal that reads nothing.
    EXPECT_EQ(Current.Held ? TCSANOW : TCSADRAIN, t.Settings.back().When);
    EXPECT_EQ(O_RDWR, t.Flags) << "writes still non-blocking";
}

struct StopCase {
    const char* Name;
    Request Ask;
    bool Held;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.Name;
}

// A stop during long output. On a terminal that reads nothing, with its queue full, the program
// is blocked writing when the request comes: it acts on it at once, waits for the terminal exactly
// the stop's bound, then drops what the terminal has not taken, so that a repaint and the restore
// are what it reads when it reads again. A terminal that reads is not waited for at all.
class StopDuringOutput : public testing::TestWithParam<StopCase> {};

TEST_P(StopDuringOutput, WaitsItsBoundThenGivesTheTerminalBackWhole) {
    const StopCase c = GetParam();
    OnFakeTerminal(255, [&] {
        if (c.Held) fake::Hold(4096, 4096);
        Current = {c.Ask, c.Held, fake::Now() + 500 * Ms};
        AskAt(c.Ask, Current.AskedAt);
        atexit([] {
            if (Current.Held) {
                EXPECT_EQ(Current.AskedAt, StopBegan) << "not acted on while blocked";
                EXPECT_EQ(StopBegan + StopWaitNs, fake::Now());
            } else {
                EXPECT_GE(StopBegan, Current.AskedAt);
                EXPECT_EQ(StopBegan, fake::Now()) << "a terminal that reads was waited for";
            }
            ExpectTerminalGivenBack();
        });
        // A run each 10 us until the stop ends the process.
        while (fake::Now() < Current.AskedAt + 2 * StopWaitNs) {
            fake::Advance(10 * Us);
            DrawRuns(1);
        }
        ADD_FAILURE() << "no stop";
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, StopDuringOutput,
                         testing::Values(StopCase{"CtrlCKey", Request::CtrlC, true},
                                         StopCase{"Term", Request::Term, true},
                                         StopCase{"Int", Request::Int, true},
                                         StopCase{"Hup", Request::Hup, true},
                                         StopCase{"CtrlCKeyTerminalReads", Request::CtrlC, false},
                                         StopCase{"TermTerminalReads", Request::Term, false}),
                         CaseName<StopCase>);

struct SharedCase {
    const char* Name;
    Request Ask;
    bool Held;        // the terminal reads nothing either, its queue full
    bool OnTerminal;  // standard output is that terminal, not a pipe
};

void PrintTo(const SharedCase& c, std::ostream* os) {
    *os << c.Name;
}

// An empty handle with standard output a pipe nobody reads, the terminal reading or not, or
// standard output the terminal itself, which reads nothing: the application's write waits, cut
// short each tick, and a stop request acts within a tick.
// The stop's own write-out of the application (or its report), and the terminal's restore then
// share the one deadline: the first to wait waits for nearly all of it, and the rest gets no bound
// of its own. Each case ends by boundNs after the stop's start.
int64_t BoundNs;

void StopWithStuckOutput(const SharedCase& c, int64_t boundNs) {
    const int status = c.Ask == Request::Error ? 106 : 255;
    auto output = [&] {
        if (c.OnTerminal) {
            fake::StandardOutputOnTheTerminal();
        } else {
            fake::StickStandardOutput();
        }
    };
    OnFakeTerminal(
        status,
        [&] {
            if (c.Held) fake::Hold(4096, 4096);
            form::OpenApplicationFile({});
            Current = {c.Ask, c.Held, fake::Now() + 100 * Ms};
            BoundNs = boundNs;
            atexit([] {
                EXPECT_GE(StopBegan, Current.AskedAt);
                EXPECT_LE(StopBegan, Current.AskedAt + run::TickNs) << "not acted on within a tick";
                EXPECT_GE(fake::Now(), StopBegan + StopWaitNs - run::TickNs)
                    << "the write-out gave up early";
                EXPECT_LE(fake::Now(), StopBegan + BoundNs)
                    << "ended " << fake::Now() - StopBegan - StopWaitNs
                    << " ns past the stop's bound";
                ExpectTerminalGivenBack();
            });
            if (c.Ask == Request::Error) {
                // A zip code that is no number, the application open with nothing in it yet:
                // the report is the write that waits.
                fake::Advance(100 * Ms);
                run::StopWithError(106, form::PlaceQuestionAnswer(6));
            }
            AskAt(c.Ask, Current.AskedAt);
            form::WriteApplication(form::Applicant);
            ADD_FAILURE() << "no stop";
        },
        output);
}

class StuckStandardOutput : public testing::TestWithParam<SharedCase> {};

TEST_P(StuckStandardOutput, StopsWritesGetNoBoundEach) {
    StopWithStuckOutput(GetParam(), 2 * StopWaitNs - 1);
}

// The last tick of a stop falls on its deadline; a write begun after it gets the shortest tick
// (a microsecond), so it goes if it can at once and is given up if not.
TEST_P(StuckStandardOutput, StopsWritesEndWithinTheBound) {
    StopWithStuckOutput(GetParam(), StopWaitNs + 10 * Us);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StuckStandardOutput,
    testing::Values(SharedCase{"CtrlCKey", Request::CtrlC, false, false},
                    SharedCase{"Term", Request::Term, false, false},
                    SharedCase{"CtrlCKeyTerminalHeld", Request::CtrlC, true, false},
                    SharedCase{"HupTerminalHeld", Request::Hup, true, false},
                    SharedCase{"ErrorReport", Request::Error, false, false},
                    SharedCase{"ErrorReportTerminalHeld", Request::Error, true, false},
                    SharedCase{"TermOutputOnTheHeldTerminal", Request::Term, true, true}),
    CaseName<SharedCase>);

// Runs body in a child with a fresh run and the fake in the seam, no console opened; its checks
// print their failures on its standard output, which must stay empty. It must end in a stop with
// `status`, stamped as the stop's first step.
void InAStop(int status, const std::function<void()>& body) {
    fflush(stdout);
    support::ChildResult r = support::RunInChild([&] {
        run::ResetForTests();
        run::StartRun();
        fake::Install();
        form::ResetForm();
        run::SetActions(Actions);
        body();
        ADD_FAILURE() << "no stop";
        fflush(stdout);
        _exit(0);
    });
    EXPECT_TRUE(r.Exited) << "ended by a signal\n" << r.Out;
    EXPECT_EQ(status, r.Status);
    EXPECT_TRUE(r.Out.empty()) << r.Out;
}

// A refusal before any terminal is claimed (none of the standard handles is the caller's), its
// one line for a standard error that takes nothing: the line's write waits, cut short each tick,
// and the run ends at the stop's bound with the refusal's status, the line lost.
TEST(StuckStandardError, TheRefusalsLineIsLostAtTheStopsBound) {
    InAStop(1, [] {
        fake::StickStandardError();
        atexit([] {
            EXPECT_GE(fake::Now(), StopBegan + StopWaitNs - run::TickNs) << "the line gave up early";
            EXPECT_LE(fake::Now(), StopBegan + StopWaitNs + 10 * Us)
                << "ended " << fake::Now() - StopBegan - StopWaitNs << " ns past the stop's bound";
            fflush(stdout);
        });
        static const char line[] = "quivet: needs a terminal to run in: standard input, output "
                                   "and error are not its terminal\n";
        run::StopWithNotice(1, line, sizeof line - 1);
    });
}

// The end of a call on a caller's socket: the form ends its side of the line, then reads what the
// caller still sends (keys typed after the end), so that nothing is left unread when the socket
// closes, until the caller hangs up, but never past the stop's bound.
struct CallEndCase {
    const char* Name;
    bool HangsUp;  // the caller's side is closed by the end; else it stays and says nothing
};

void PrintTo(const CallEndCase& c, std::ostream* os) {
    *os << c.Name;
}

CallEndCase CurrentEnd;
int CallerEnd = -1;

class CallEnd : public testing::TestWithParam<CallEndCase> {};

TEST_P(CallEnd, WaitsForTheHangUpAtMostTheStopsBound) {
    CurrentEnd = GetParam();
    InAStop(0, [] {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        CallerEnd = sv[0];
        // The caller answers no request: the negotiation's wait runs out on the fake clock.
        ASSERT_EQ(0, console::OpenConsoleOnSocket(sv[1]));
        constexpr std::string_view typed = "still typing\r";
        ASSERT_EQ(static_cast<ssize_t>(typed.size()), write(CallerEnd, typed.data(), typed.size()));
        if (CurrentEnd.HangsUp) shutdown(CallerEnd, SHUT_WR);
        atexit([] {
            EXPECT_EQ(StopBegan + (CurrentEnd.HangsUp ? 0 : StopWaitNs), fake::Now())
                << (CurrentEnd.HangsUp ? "a caller who hung up was waited for"
                                       : "not waited for until the stop's bound");
            // The caller reads to the form's end of the line. A socket closed with bytes unread
            // would reset the line instead (ECONNRESET), costing the caller what it had not read.
            char bytes[4096];
            ssize_t n;
            while ((n = read(CallerEnd, bytes, sizeof bytes)) > 0) {
            }
            EXPECT_EQ(0, n) << "the line was reset: the caller's keys were left unread";
            fflush(stdout);
        });
        run::StopRun(0);
    });
}

INSTANTIATE_TEST_SUITE_P(Calls, CallEnd,
                         testing::Values(CallEndCase{"CallerHangsUp", true},
                                         CallEndCase{"CallerStays", false}),
                         CaseName<CallEndCase>);

// Long output reaches the terminal once a tick has passed since the last update, never before,
// and soon after. A wait for a key counts as no drawing: the screen goes out before the wait, and
// drawing right after the key sends nothing until a tick of drawing has passed.
TEST(LongOutput, ReachesTheTerminalEachTickNotBefore) {
    OnFakeTerminal(0, [] {
        const fake::Terminal& t = fake::Tty();
        ASSERT_EQ(1u, t.Writes.size()) << "the clear";

        // To the nanosecond, the clock standing while it draws.
        fake::Advance(run::TickNs - 1);
        DrawRuns(5000);
        EXPECT_EQ(1u, t.Writes.size()) << "an update before its tick";
        fake::Advance(1);
        DrawRuns(5000);
        EXPECT_EQ(2u, t.Writes.size()) << "no update once its tick passed";

        // A run each 10 us for a second.
        for (int i = 0; i < 100000; ++i) {
            fake::Advance(10 * Us);
            DrawRuns(1);
        }
        for (size_t i = 1; i < t.Writes.size(); ++i) {
            int64_t gap = t.Writes[i].AtNs - t.Writes[i - 1].AtNs;
            EXPECT_GE(gap, run::TickNs) << "update " << i;
            EXPECT_LT(gap, run::TickNs + 1 * Ms) << "update " << i;
        }
        EXPECT_LT(fake::Now() - t.Writes.back().AtNs, run::TickNs + 1 * Ms) << "no update lately";

        const int64_t asked = fake::Now();
        DrawRuns(10);
        fake::Type("k", asked + 1000 * Ms);
        EXPECT_EQ('k', console::TakeKey());
        EXPECT_EQ(asked + 1000 * Ms, fake::Now());
        EXPECT_EQ(asked, t.Writes.back().AtNs) << "not brought up to date before the wait";
        const size_t updates = t.Writes.size();
        DrawRuns(5000);
        EXPECT_EQ(updates, t.Writes.size()) << "the wait for the key counted as drawing";
    });
}

// The terminal stops reading during long output and reads again half a second on: the program
// waits meanwhile (without spinning: the fake would stop it), sends the rest of its update the
// moment the terminal reads, and goes on; the screen ends up the model's.
TEST(StalledOutput, GoesOnTheMomentTheTerminalReadsAgain) {
    OnFakeTerminal(0, [] {
        const fake::Terminal& t = fake::Tty();
        fake::Hold(64, 0);  // room for less than an update
        const int64_t reads = fake::Now() + 500 * Ms;
        fake::ReleaseAt(reads);
        while (fake::Now() < reads + 100 * Ms) {
            fake::Advance(10 * Us);
            DrawRuns(1);
        }
        ASSERT_GE(t.Writes.size(), 2u);
        EXPECT_EQ(reads, t.Writes[1].AtNs) << "the first write once it reads";
        fake::Type("k", fake::Now());
        EXPECT_EQ('k', console::TakeKey());
        support::Emulator screen(console::Width, console::Height);
        screen.Feed(t.Shown);
        EXPECT_EQ(0, CellsDiffering(screen)) << "the screen is not the model's";
    });
}

struct Typed {
    int AtMs;
    const char* Bytes;
};
struct Taken {
    int Key;
    int AtMs;
};
struct EscCase {
    const char* Name;
    std::vector<Typed> Input;
    std::vector<Taken> Keys;
};

void PrintTo(const EscCase& c, std::ostream* os) {
    *os << c.Name;
}

// A lone ESC waits exactly EscapeWaitMs for the rest of a sequence before it is the Esc key; a
// sequence whose rest comes within the wait is one extended key, with no Esc.
class EscapeWait : public testing::TestWithParam<EscCase> {};

TEST_P(EscapeWait, LoneEscWaitsItsTimeThenIsTheEscKey) {
    const EscCase c = GetParam();
    OnFakeTerminal(0, [&] {
        const int64_t start = fake::Now();
        for (const Typed& typed : c.Input) fake::Type(typed.Bytes, start + typed.AtMs * Ms);
        for (const Taken& want : c.Keys) {
            EXPECT_EQ(want.Key, console::TakeKey());
            EXPECT_EQ(start + want.AtMs * Ms, fake::Now()) << "key " << want.Key;
        }
    });
}

constexpr int Wait = run::EscapeWaitMs;
constexpr int Extended = console::ExtendedKey;

INSTANTIATE_TEST_SUITE_P(Keys, EscapeWait,
                         testing::Values(EscCase{"LoneEsc", {{0, "\x1b"}}, {{27, Wait}}},
                                         EscCase{"ArrowWithinTheWait",
                                                 {{0, "\x1b"}, {Wait - 1, "[A"}},
                                                 {{Extended, Wait - 1}}},
                                         EscCase{"RestAfterTheWait",
                                                 {{0, "\x1b"}, {Wait + 1, "[A"}},
                                                 {{27, Wait}, {'[', Wait + 1}, {'A', Wait + 1}}},
                                         EscCase{"KeyAfterTheEscWaits",
                                                 {{0, "x\x1b"}, {3 * Wait, "y"}},
                                                 {{'x', 0}, {27, Wait}, {'y', 3 * Wait}}}),
                         CaseName<EscCase>);

}  // namespace

// The call's time limits on the stepped clock: the notice a minute ahead, a key taking the idle
// one away, the end with 255, its notice left on the screen and its cause for the call's record;
// NUL bytes are no keys; a board's minutes end the call however busy the caller is.
struct LimitCase {
    const char* Name;
    int IdleMinutes;
    int CallMinutes;
    std::string Typed;   // sent every KeyEveryNs from the start
    int64_t KeyEveryNs;  // 0: one key only, at 9.5 minutes
    int64_t EndNs;       // from the start
    const char* Warning;
    const char* End;
    const char* Cause;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.Name;
}

constexpr int64_t Minute = 60 * 1000 * Ms;
LimitCase CurrentLimit;
int64_t LimitsFrom;

// The fake time of the last write that holds text, -1 when none does.
int64_t LastWriteWith(const std::string& text) {
    int64_t at = -1;
    for (const fake::Write& w : fake::Tty().Writes)
        if (w.Bytes.find(text) != std::string::npos) at = w.AtNs;
    return at;
}

// The terminal as it was at fake time atNs.
bool ShownAt(int64_t atNs, const std::string& text) {
    support::Emulator screen(console::Width, console::Height);
    for (const fake::Write& w : fake::Tty().Writes)
        if (w.AtNs <= atNs) screen.Feed(w.Bytes);
    return screen.Find(text).first != 0;
}

class TimeLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(TimeLimits, NoticeAMinuteAheadThenTheEndWith255) {
    CurrentLimit = GetParam();
    OnFakeTerminal(255, [] {
        LimitsFrom = fake::Now();
        door::StartLimits(CurrentLimit.IdleMinutes, CurrentLimit.CallMinutes);
        if (CurrentLimit.KeyEveryNs == 0)
            fake::Type(CurrentLimit.Typed, LimitsFrom + 9 * Minute + 30 * 1000 * Ms);
        else
            for (int64_t at = CurrentLimit.KeyEveryNs; at < 30 * Minute;
                 at += CurrentLimit.KeyEveryNs)
                fake::Type(CurrentLimit.Typed, LimitsFrom + at);
        atexit([] {
            EXPECT_EQ(LimitsFrom + CurrentLimit.EndNs, StopBegan) << "the end not on time";
            EXPECT_EQ(LimitsFrom + CurrentLimit.EndNs - Minute, LastWriteWith(CurrentLimit.Warning))
                << "the notice not a minute ahead";
            if (CurrentLimit.KeyEveryNs == 0) {
                EXPECT_TRUE(ShownAt(LimitsFrom + 9 * Minute, CurrentLimit.Warning))
                    << "no first notice";
                EXPECT_FALSE(ShownAt(LimitsFrom + 10 * Minute, CurrentLimit.Warning))
                    << "the key left the notice";
            }
            support::Emulator screen(console::Width, console::Height);
            screen.Feed(fake::Tty().Shown);
            EXPECT_TRUE(screen.HasText(2, console::Height, CurrentLimit.End)) << "why, at the end";
            EXPECT_TRUE(EndsWith(fake::Tty().Shown, RestoreBytes));
            EXPECT_STREQ(CurrentLimit.Cause, run::StopCause());
        });
        for (;;) console::TakeKey();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TimeLimits,
    testing::Values(
        // A key at 9.5 minutes takes the first notice away and starts the ten minutes again.
        LimitCase{"IdleAfterOneKey", 10, 0, "a", 0, 19 * Minute + 30 * 1000 * Ms,
                  "the call ends in one minute. Press", "No key for too long",
                  "ended by the idle limit"},
        LimitCase{"NulBytesAreNoKeys", 10, 0, std::string(1, '\0'), 1000 * Ms, 10 * Minute,
                  "the call ends in one minute. Press", "No key for too long",
                  "ended by the idle limit"},
        LimitCase{"TheBoardsMinutes", 10, 3, "b", 10 * 1000 * Ms, 3 * Minute,
                  "Your time on the board is nearly up", "Your time on the board is up",
                  "ended by the board's time limit"}),
    CaseName<LimitCase>);

// A lent socket's call is the board's: the board's minutes end the form, and its end hands the
// socket back at once: no wait for the caller, the socket's flags as lent, the caller's line not
// ended, the caller's next key left for the board and the board's writes going through.
int LentEnd = -1;
int LentFlags = -1;

TEST(LentSocket, TheBoardsMinutesEndTheFormNotTheCall) {
    InAStop(255, [] {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        CallerEnd = sv[0];
        LentEnd = sv[1];
        LentFlags = fcntl(LentEnd, F_GETFL);
        ASSERT_EQ(0, console::OpenConsoleOnLentSocket(LentEnd));
        LimitsFrom = fake::Now();
        door::StartLimits(0, 1);
        atexit([] {
            EXPECT_EQ(LimitsFrom + Minute, StopBegan) << "the end not on time";
            EXPECT_EQ(StopBegan, fake::Now()) << "the end waited";
            EXPECT_EQ(LentFlags, fcntl(LentEnd, F_GETFL)) << "the flags are not as lent";
            // The caller has all the form sent, and its line is still there.
            fcntl(CallerEnd, F_SETFL, O_NONBLOCK);
            char bytes[4096];
            ssize_t n;
            while ((n = read(CallerEnd, bytes, sizeof bytes)) > 0) {
            }
            EXPECT_EQ(-1, n) << "the caller's line was ended";
            EXPECT_EQ(1, send(CallerEnd, "m", 1, MSG_NOSIGNAL));
            EXPECT_EQ(1, recv(LentEnd, bytes, 1, MSG_DONTWAIT))
                << "the caller's key did not reach the board";
            EXPECT_EQ('m', bytes[0]);
            EXPECT_EQ(4, send(LentEnd, "menu", 4, MSG_NOSIGNAL)) << "the board's write failed";
            fflush(stdout);
        });
        for (;;) console::TakeKey();
    });
}

// Both notices due together: the board's shows (it hides the idle one), and a notice shown or
// hidden is no deadline of its own. The form waits for what is still to come, a few polls for
// each event and none in between (a wait of 0 ms would spin until the end), while each notice and
// each end still comes on time.
enum class Notice { None, Idle, Time, Both };

struct NoticesCase {
    const char* Name;
    int IdleMinutes;
    int CallMinutes;
    std::vector<int64_t> KeysAt;                    // from the start
    std::vector<std::pair<int64_t, Notice>> Shows;  // what the bottom row shows from when on
    int64_t EndNs;                                  // from the start
    const char* Cause;
};

void PrintTo(const NoticesCase& c, std::ostream* os) {
    *os << c.Name;
}

NoticesCase CurrentNotices;

// At most this many polls in any one minute of fake time: each event (a key, a notice) takes a
// few, and a spin makes them without bound.
constexpr size_t PollsPerMinute = 8;

Notice NoticeShownAt(int64_t atNs) {
    bool idle = ShownAt(atNs, "No key for a while: the call ends in one minute.");
    bool time = ShownAt(atNs, "Your time on the board is nearly up: the call ends in one minute.");
    if (idle && time) return Notice::Both;
    if (idle || time) return idle ? Notice::Idle : Notice::Time;
    return Notice::None;
}

class TwoNotices : public testing::TestWithParam<NoticesCase> {};

TEST_P(TwoNotices, WaitForWhatIsStillToComeAndComeOnTime) {
    CurrentNotices = GetParam();
    OnFakeTerminal(255, [] {
        LimitsFrom = fake::Now();
        door::StartLimits(CurrentNotices.IdleMinutes, CurrentNotices.CallMinutes);
        for (int64_t at : CurrentNotices.KeysAt) fake::Type("a", LimitsFrom + at);
        atexit([] {
            const NoticesCase& c = CurrentNotices;
            EXPECT_EQ(LimitsFrom + c.EndNs, StopBegan) << "the end not on time";
            EXPECT_STREQ(c.Cause, run::StopCause());
            Notice before = Notice::None;
            for (auto [at, shown] : c.Shows) {
                EXPECT_EQ(before, NoticeShownAt(LimitsFrom + at - 1)) << "just before " << at;
                EXPECT_EQ(shown, NoticeShownAt(LimitsFrom + at)) << "from " << at;
                before = shown;
            }
            EXPECT_EQ(before, NoticeShownAt(LimitsFrom + c.EndNs - 1)) << "just before the end";
            const std::vector<int64_t>& polls = fake::Polls();
            size_t most = 0;
            for (size_t i = 0, j = 0; i < polls.size(); ++i) {
                while (j < polls.size() && polls[j] < polls[i] + Minute) ++j;
                if (polls[i] >= LimitsFrom && j - i > most) most = j - i;
            }
            EXPECT_LE(most, PollsPerMinute) << "polls in one minute of fake time";
        });
        for (;;) console::TakeKey();
    });
}

constexpr int64_t HalfMinute = Minute / 2;
constexpr const char* ByIdle = "ended by the idle limit";
constexpr const char* ByBoard = "ended by the board's time limit";

INSTANTIATE_TEST_SUITE_P(
    Limits, TwoNotices,
    testing::Values(
        NoticesCase{"IdleShownThenTimeDue", 10, 11, {HalfMinute},
                    {{19 * HalfMinute, Notice::Idle}, {10 * Minute, Notice::Time}},
                    21 * HalfMinute, ByIdle},
        NoticesCase{"TimeShownThenIdleDue", 10, 10, {HalfMinute}, {{9 * Minute, Notice::Time}},
                    10 * Minute, ByBoard},
        NoticesCase{"BothDueAtOnce", 10, 10, {}, {{9 * Minute, Notice::Time}}, 10 * Minute,
                    ByBoard},
        NoticesCase{"AKeyBetweenTheIdleNotices", 2, 4, {3 * HalfMinute},
                    {{Minute, Notice::Idle},
                     {3 * HalfMinute, Notice::None},
                     {5 * HalfMinute, Notice::Idle},
                     {3 * Minute, Notice::Time}},
                    7 * HalfMinute, ByIdle},
        NoticesCase{"AKeyWhileBothAreDue", 10, 11, {HalfMinute, 41 * Minute / 4},
                    {{19 * HalfMinute, Notice::Idle}, {10 * Minute, Notice::Time}}, 11 * Minute,
                    ByBoard}),
    CaseName<NoticesCase>);

namespace {

// The last screen's hold on the stepped clock: after the report and the notice it ends on the
// first key (a NUL byte is none), at its time, or at once on a stop signal, with the terminal raw
// for it alone; the status stays the stop's; the stop's deadline does not count the hold, so what
// follows it (the line's end) has what was left before it.
struct HoldCase {
    const char* Name;
    int HoldMs;
    std::string Typed;  // at 1.5 s into the hold; empty: nothing
    int Signo;          // sent at 2 s into the hold; 0: none
    int64_t EndsAfterNs;
};

void PrintTo(const HoldCase& c, std::ostream* os) {
    *os << c.Name;
}

HoldCase CurrentHold;
int64_t HoldBegan = -1;
int HoldLeftMs = -1;  // the stop's time left as the hold began

void StampThenHold() {
    HoldBegan = fake::Now();
    HoldLeftMs = run::StopTimeLeftMs();
    if (!CurrentHold.Typed.empty()) fake::Type(CurrentHold.Typed, HoldBegan + 1500 * Ms);
    if (CurrentHold.Signo) fake::SignalAt(CurrentHold.Signo, HoldBegan + 2000 * Ms);
    console::HoldScreen(CurrentHold.HoldMs);
}

void StampTheEnd() {
    EXPECT_EQ(HoldBegan + CurrentHold.EndsAfterNs, fake::Now()) << "the hold not ended on time";
    EXPECT_EQ(HoldLeftMs, run::StopTimeLeftMs()) << "the hold counted in the stop's deadline";
    const fake::Terminal& t = fake::Tty();
    ASSERT_GE(t.Settings.size(), 2u);
    const fake::Setting& raw = t.Settings[t.Settings.size() - 2];
    EXPECT_EQ(HoldBegan, raw.AtNs);
    EXPECT_EQ(0u, raw.Value.c_lflag & (ICANON | ECHO)) << "not raw for the hold";
    EXPECT_TRUE(fake::SameSettings(t.Found, t.Settings.back().Value)) << "not given back after";
}

class HoldOnTheClock : public testing::TestWithParam<HoldCase> {};

TEST_P(HoldOnTheClock, EndsOnAKeyTheTimeOrASignalAndKeepsTheStatus) {
    CurrentHold = GetParam();
    OnFakeTerminal(0, [] {
        run::Actions actions = Actions;
        actions.Hold = StampThenHold;
        actions.EndLine = StampTheEnd;
        run::SetActions(actions);
        files::WriteText(console::ScreenStream, "Coded By Wexlar");
        run::StopRun(0);
    });
}

// The board's minutes end the hold when they fall inside it: -H 30 with half a second left.
TEST(HoldOnTheClock, TheBoardsMinutesEndIt) {
    std::string folder = support::MakeTempFolder("quivet-hold");
    std::string drop = folder + "/door32.sys";
    support::WriteFile(drop, "0\r\n0\r\n38400\r\nBBS\r\n1\r\nA\r\nA\r\n20\r\n1\r\n1\r\n1\r\n");
    CurrentHold = {"TheBoardsMinutes", 0, "", 0, 500 * Ms};
    OnFakeTerminal(0, [&] {
        char name[] = "quivet", h[] = "-H", seconds[] = "30";
        char* argv[] = {name, h, seconds, nullptr};
        door::ReadOptions(3, argv);
        door::TakeDropFile(drop.c_str());
        door::StartCall(0);
        fake::Advance(60 * 1000 * Ms - 500 * Ms);
        run::Actions actions = Actions;
        actions.Hold = [] {
            HoldBegan = fake::Now();
            HoldLeftMs = run::StopTimeLeftMs();
            door::HoldLastScreen();
        };
        actions.EndLine = StampTheEnd;
        run::SetActions(actions);
        run::StopRun(0);
    });
    unlink(drop.c_str());
    rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HoldOnTheClock,
    testing::Values(HoldCase{"TheTime", 5000, "", 0, 5000 * Ms},
                    HoldCase{"AKey", 5000, "x", 0, 1500 * Ms},
                    HoldCase{"NulBytesAreNoKey", 5000, std::string(3, '\0'), 0, 5000 * Ms},
                    HoldCase{"Sigterm", 5000, "", SIGTERM, 2000 * Ms},
                    HoldCase{"Sighup", 5000, "", SIGHUP, 2000 * Ms},
                    HoldCase{"AKeyAfterTheTimeIsNone", 1000, "x", 0, 1000 * Ms}),
    CaseName<HoldCase>);

}  // namespace
