// The last screen held for a board (-H SECONDS) on the pty a board's stdio door gives. The board
// stand-in clears the caller's screen the moment its door ends, as a board drawing its menu does:
// so the caller sees the credits for as long as the form holds them, and without -H not at all.
// Whatever ends the hold (a key, the time, a hang-up, a stop signal) the run stays complete: status
// 0, the file the answers make, the terminal as found; a signal that would end the process ends it
// only after the terminal is given back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pty/harness.h"
#include "support/telnet_caller.h"

namespace {

using pty::Application;
using pty::Exit;
using pty::Options;

// What a board writes when its door has ended, then its clear before its menu.
constexpr std::string_view BoardReturn = "\x1b[25;80H\x1b[r\x1b[25;0H\r\n\r\n\x1b[2J\x1b[H";

// Whether the process holds a signalfd: the form's hold has begun (it watches the signals
// through one only then).
bool Holding(pid_t pid) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[128] = {};
        std::string path = folder + "/" + e->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string_view(target) == "anon_inode:[signalfd]")
            found = true;
    }
    closedir(d);
    return found;
}

bool ScreenEmpty(const pty::Session& s) {
    for (int row = 1; row <= 25; ++row)
        if (s.Row(row).find_first_not_of(' ') != std::string::npos) return false;
    return true;
}

enum class Ends { NoHold, Key, Time, HangUp, Signal };

struct Case {
    const char* Name;
    std::vector<std::string> Args;
    Ends How;
    int Signo = 0;        // Ends::Signal: the one sent
    bool Dies = false;    // it ends the process (once the terminal is given back)
    const char* Key = "";  // Ends::Key: the key pressed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

class Hold : public ::testing::TestWithParam<Case> {};

TEST_P(Hold, KeepsTheLastScreenUntilItsEndAndTheRunComplete) {
    const Case& k = GetParam();
    if (k.Dies) pty::NoCoreFiles();
    Options o;
    o.Args = k.Args;
    if (k.Dies) o.Env.push_back({"ASAN_OPTIONS", pty::CrashSanitizerOptions()});
    auto s = pty::Begin(pty::SmallAdvert, o);
    Application a = pty::SampleApplication();
    ASSERT_TRUE(pty::PassPause(*s));
    ASSERT_TRUE(pty::AnswerQuestions(*s, pty::TypedAnswers(a), 1, pty::QuestionCount));
    if (k.How != Ends::NoHold) {
        // Held: the form is still there, the credits on the caller's screen, the terminal raw
        // for the key.
        ASSERT_TRUE(s->WaitUntil([&] { return Holding(s->Pid()); })) << s->Dump();
        ASSERT_TRUE(s->WaitText(35, 15, "Coded By Wexlar")) << s->Dump();
        EXPECT_TRUE(s->Running());
        pty::ExpectCreditsScreen(*s);
        EXPECT_EQ(s->TermiosNow().c_lflag & (ICANON | ECHO), 0u);
    }
    switch (k.How) {
        case Ends::Key: s->Send(k.Key); break;
        case Ends::HangUp: s->HangUp(); break;
        case Ends::Signal: s->Signal(k.Signo); break;
        default: break;
    }
    // No key in the other cases: the form ends by itself, at once or when the hold's time is up.
    Exit e = s->WaitExit(pty::DefaultWait + pty::Margin);
    ASSERT_FALSE(e.TimedOut) << s->Dump();
    if (k.Dies) {
        EXPECT_FALSE(e.Exited);
        EXPECT_EQ(e.Signal, k.Signo);
        EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
    } else {
        EXPECT_TRUE(pty::EndedComplete(*s, e, a));
    }
    if (k.How != Ends::HangUp) {
        pty::ExpectCreditsScreen(*s);
        pty::ExpectTerminalHandedBack(*s);
    }
    s->Scribble(BoardReturn);
    EXPECT_TRUE(ScreenEmpty(*s)) << s->Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Hold,
    ::testing::Values(Case{"NoHoldEndsAtOnce", {}, Ends::NoHold},
                      Case{"ZeroIsNoHold", {"-H", "0"}, Ends::NoHold},
                      Case{"AKey", {"-H", "30"}, Ends::Key, 0, false, "x"},
                      // An arrow key's three bytes, and "-H30" written as one word.
                      Case{"AnArrowKey", {"-H30"}, Ends::Key, 0, false, "\x1b[A"},
                      Case{"TheTime", {"-H", "1"}, Ends::Time},
                      Case{"AHangUp", {"-H", "30"}, Ends::HangUp},
                      Case{"Sigterm", {"-H", "30"}, Ends::Signal, SIGTERM},
                      Case{"Sighup", {"-H", "30"}, Ends::Signal, SIGHUP},
                      Case{"Sigusr1DiesAfterTheTerminalIsBack",
                           {"-H", "30"},
                           Ends::Signal,
                           SIGUSR1,
                           true}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.Name); });

// A report is a last screen too: held on the caller's screen until the key, the status the
// report's.
TEST(HoldOption, HoldsAReportToo) {
    Options o;
    o.Args = {"-H", "30"};
    auto s = pty::Begin(pty::SmallAdvert, o);
    ASSERT_TRUE(pty::PassPause(*s));
    // A handle that names the advert is refused as the file is made.
    ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, "quivet.add"));
    ASSERT_TRUE(s->WaitUntil([&] { return Holding(s->Pid()); })) << s->Dump();
    // The report went out before the hold began; the terminal may not have read it all yet.
    EXPECT_TRUE(s->WaitUntil([&] { return pty::IsReportRow(s->Row(1), 13); })) << s->Dump();
    s->Send(" ");
    Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited);
    EXPECT_EQ(e.Code, 13);
    EXPECT_TRUE(pty::IsReportRow(s->Row(1), 13)) << s->Dump();
    pty::ExpectTerminalHandedBack(*s);
}

TEST(HoldOption, ABadValueIsRefusedBeforeAnythingIsSent) {
    for (const char* bad : {"-1", "x", "5s", ""}) {
        SCOPED_TRACE(bad);
        Options o;
        o.Args = {"-H", bad};
        o.RedirectStderr = true;
        auto s = pty::Begin(pty::SmallAdvert, o);
        Exit e = s->WaitExit();
        EXPECT_TRUE(e.Exited);
        EXPECT_EQ(e.Code, 1);
        EXPECT_EQ(s->Stderr(), std::string("quivet: -H wants a number of seconds (0 for no hold): \"") +
                                   bad + "\"\n");
        EXPECT_EQ(s->BytesReceived(), 0u) << s->Dump();
    }
}

// A board's socket door with the hold: the board lends its end of the caller's line through
// door32.sys and keeps it. The credits stay on the caller's screen until its key, which the form
// reads: nothing of it is left on the board's socket for its menu. A hang-up ends the hold at once.
TEST(HoldOnALentSocket, KeepsTheCreditsUntilTheCallersKeyAndTakesIt) {
    for (bool hangUp : {false, true}) {
        SCOPED_TRACE(hangUp ? "hang-up" : "key");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        int board = fcntl(pair[1], F_DUPFD, 10);  // inherited: the door's socket
        close(pair[1]);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        support::TelnetCaller caller;
        caller.Adopt(pair[0]);
        Options o;
        o.StdinFd = o.StdoutFd = o.StderrFd = null;
        o.Args = {"-D", "door32.sys", "-H", "30"};
        auto s = pty::WithAdvert(pty::SmallAdvert, o);
        std::string drop;
        for (const std::string& line : std::vector<std::string>{"2", std::to_string(board), "38400", "QUiVET BBS", "12", "Jorg",
                                 "jorg", "20", "42", "1", "3"})
            drop += line + "\r\n";
        s->WriteFile("door32.sys", drop);
        ASSERT_TRUE(s->Start());
        close(null);
        Application a = pty::SampleApplication();
        pty::TypeRun(caller, pty::TypedAnswers(a));
        ASSERT_TRUE(caller.ReadUntil([&] { return caller.HasText(35, 15, "Coded By Wexlar"); }))
            << caller.Dump();
        ASSERT_TRUE(s->WaitUntil([&] { return Holding(s->Pid()); }));
        pty::ExpectCreditsScreen(caller);
        if (hangUp)
            caller.Close();
        else
            caller.Send("\x1b[A");
        Exit e = s->WaitExit();
        EXPECT_TRUE(e.Exited);
        EXPECT_EQ(e.Code, 0);
        EXPECT_EQ(s->ReadFile(a.Handle), pty::ApplicationFile(a));
        // The board's end: no byte of the caller's key waits there.
        fcntl(board, F_SETFL, fcntl(board, F_GETFL) | O_NONBLOCK);
        char b;
        EXPECT_LE(read(board, &b, 1), 0) << "the key was left for the board";
        close(board);
    }
}

}  // namespace
