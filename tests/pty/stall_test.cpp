// A stop while the terminal reads nothing: the program waits for it a bounded time in all (2 s),
// then drops what the terminal has not taken and still sends the restore, so that the last bytes
// the terminal reads give it back whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Margin;
using pty::Millis;
using pty::Session;
using pty::StopBound;
using Clock = std::chrono::steady_clock;

// Colours reset, autowrap on, cursor shown.
constexpr std::string_view RestoreBytes = "\x1b[0m\x1b[?7h\x1b[?25h";

bool WriteAdvert(const Session& s) {
    return pty::WriteStallAdvert(s.PathOf("quivet.add"));
}

bool EndsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Starts the program on the long advert with nothing reading the terminal, and waits until it is
// blocked writing in the middle of the advert, the terminal's queue full and the terminal raw.
// A program that is to die of a crash signal starts with the sanitizers told to leave it alone.
testing::AssertionResult BlockedOnAnUnreadTerminal(Session& s, bool crash = false) {
    if (!WriteAdvert(s)) return testing::AssertionFailure() << "advert not written";
    s.PauseReading();
    if (!(crash ? s.StartThrough({"env", pty::CrashSanitizerOptions()}) : s.Start()))
        return testing::AssertionFailure() << "not started";
    if (!s.WaitUntil([&] {
            long at = s.FileOffset("quivet.add");
            return at >= 0 && s.ProcessState() == 'S' && s.PendingOutput() > 0;
        }))
        return testing::AssertionFailure()
               << "state " << s.ProcessState() << ", advert at " << s.FileOffset("quivet.add");
    long at = s.FileOffset("quivet.add");
    if (static_cast<size_t>(at) >= pty::StallAdvertHead)
        return testing::AssertionFailure() << "the writes did not block in the glyphs";
    printf("[ figures  ] blocked with the advert at %ld, %d bytes in the terminal's queue\n", at,
           s.PendingOutput());
    // A key needs raw mode, or the terminal's own line discipline takes it.
    if ((s.TermiosNow().c_lflag & (ICANON | ISIG)) != 0)
        return testing::AssertionFailure() << "the terminal is not raw";
    return testing::AssertionSuccess();
}

// Once reading resumes, the last bytes the terminal reads leave it whole: settings exact, the
// stream ending with the restore, cursor shown, default pen, autowrap on.
void ExpectGivenBackWhole(Session& s) {
    EXPECT_EQ(pty::TermiosDiff(s.TermiosBefore(), s.TermiosAfter()), "");
    EXPECT_TRUE(EndsWith(s.Raw(), RestoreBytes)) << "the stream does not end with the restore";
    EXPECT_TRUE(s.CursorVisible());
    EXPECT_TRUE(s.PenIsDefault());
    // Autowrap is on: a line longer than the terminal goes on on the next row.
    s.Scribble("\x1b[1;1H" + std::string(85, 'w'));
    EXPECT_EQ(s.Text(1, 2, 5), "wwwww") << s.Dump();
}

// The Ctrl-C key, seen only through the real tick that cuts the blocked write short, on a real
// terminal: the bound holds for real. Every stop request, the exact bound and the bytes of the
// give-back are checked on the fake terminal and clock (tests/unit/timing_test.cpp).
TEST(UnreadTerminal, CtrlCKeyStopEndsInItsBoundAndGivesTheTerminalBackWhole) {
    Session s;
    ASSERT_TRUE(BlockedOnAnUnreadTerminal(s));

    auto start = Clock::now();
    s.Send("\x03");
    // The terminal still reads nothing: the program must end on its own.
    s.WaitEnded(StopBound * 5);
    auto took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    printf("[ figures  ] stop with an unread terminal ended after %lld ms\n",
           static_cast<long long>(took.count()));
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, StopBound + Margin);

    s.ResumeReading();
    Exit e = s.WaitExit();
    ASSERT_TRUE(e.Exited) << (e.TimedOut ? "timed out" : "signal ") << e.Signal;
    EXPECT_EQ(e.Code, 255);
    // The model's last screen is painted again: the key is echoed.
    EXPECT_NE(s.Find("^C").second, 0) << s.Dump();
    // The last bytes read leave the terminal whole, whatever part of a frame came before them.
    ExpectGivenBackWhole(s);
}

// A crash, or a signal that ends the process, while the terminal reads nothing: the handler cannot
// wait, so it drops what the terminal has not taken and the restore is still the last it reads.
class UnreadTerminalDeath : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        pty::NoCoreFiles();
    }
};

TEST_P(UnreadTerminalDeath, GivesTheTerminalBackWholeAndDiesOfTheSignal) {
    const int signo = GetParam();
    Session s;
    ASSERT_TRUE(BlockedOnAnUnreadTerminal(s, true));
    s.Signal(signo);
    s.WaitEnded(StopBound * 5);
    s.ResumeReading();
    Exit e = s.WaitExit();
    ASSERT_FALSE(e.Exited || e.TimedOut) << "status " << e.Code;
    EXPECT_EQ(e.Signal, signo);
    ExpectGivenBackWhole(s);
}

INSTANTIATE_TEST_SUITE_P(Signals, UnreadTerminalDeath, testing::Values(SIGSEGV, SIGABRT, SIGUSR1),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(sigabbrev_np(p.param));
                         });

}  // namespace
