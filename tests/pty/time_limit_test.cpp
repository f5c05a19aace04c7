// The limits on real lines. The idle limit on a terminal, at its shortest (-i 1): the notice at
// once (the call's end is a minute away), the end a minute on with why on the bottom row, the
// terminal given back, status 255. Both notices due at once on a board's socket: the form waits
// for what is still to come and uses next to no CPU meanwhile. The rest of the limits' timings are
// on the stepped clock (unit/timing_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "pty/door.h"
#include "pty/harness.h"
#include "support/files.h"
#include "support/telnet_caller.h"

namespace {

TEST(IdleLimit, AMinuteWithoutAKeyEndsTheCall) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    ASSERT_TRUE(s->StartThrough({"/bin/sh", "-c", "exec \"$0\" -i 1"}));
    ASSERT_TRUE(s->WaitText(1, 24, pty::PausePrompt)) << s->Dump();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->WaitText(2, 25, "No key for a while: the call ends in one minute."))
        << s->Dump();
    pty::Exit e = s->WaitExit(pty::Millis{90000});
    auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_GE(took.count(), 59);
    EXPECT_TRUE(s->HasText(2, 25, "No key for too long: the call has ended.")) << s->Dump();
    pty::ExpectTerminalHandedBack(*s);
}

// The CPU time a process has used (user and system), in clock ticks; -1 when it cannot be read.
long CpuTicks(pid_t pid) {
    std::string stat = support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t name = stat.rfind(')');
    if (name == std::string::npos) return -1;
    // After the name: the state, then ten fields, then utime and stime.
    std::istringstream fields(stat.substr(name + 1));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long user = -1, system = -1;
    fields >> user >> system;
    return fields ? user + system : -1;
}

class LimitsOnASocket : public door::DoorTest {};

// A board's last minute (line 9 of its drop file) with the shortest idle limit: both notices are
// due from the start, the board's on the bottom row. A caller who then does nothing costs the
// form almost no CPU: a spinning wait would use all of the wall time.
TEST_F(LimitsOnASocket, BothNoticesDueTheFormWaitsWithoutSpinning) {
    const std::string drop = Dir + "/door32.sys";
    support::WriteFile(
        drop, "2\r\n3\r\n38400\r\nQUiVET BBS\r\n12\r\nJorg Mann\r\njorg\r\n20\r\n1\r\n1\r\n3\r\n");
    Folder(std::string(pty::SmallAdvert));
    door::InetdCall call;
    support::TelnetCaller caller;
    ASSERT_TRUE(caller.Connect(call.Port()));
    ASSERT_TRUE(call.Answer(Work, {"-i", "1", "-D", drop}, 3));
    ASSERT_TRUE(caller.WaitText(2, 25, "Your time on the board is nearly up")) << caller.Dump();
    pid_t pid = call.Program().Pid();
    const long before = CpuTicks(pid);
    auto start = std::chrono::steady_clock::now();
    caller.ReadUntil([] { return false; }, pty::Millis{2000});  // idle, the form's bytes taken
    const long after = CpuTicks(pid);
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(caller.Ended()) << "the call ended early\n" << caller.Dump();
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    const long cpuMs = (after - before) * 1000 / sysconf(_SC_CLK_TCK);
    EXPECT_LT(cpuMs * 10, wall.count()) << cpuMs << " ms of CPU in " << wall.count() << " ms";
    EXPECT_TRUE(caller.HasText(2, 25, "Your time on the board is nearly up")) << caller.Dump();
    caller.Close();
    pty::Exit e = call.WaitExit(pty::DefaultWait);
    EXPECT_TRUE(e.Exited);
    EXPECT_EQ(e.Code, 255);
}

}  // namespace
