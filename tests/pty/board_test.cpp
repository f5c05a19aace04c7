// A board's socket door seen from the board: the board accepts the caller, keeps the call's
// socket, lends it at descriptor 5 through door32.sys and starts `quivet -D` with its standard
// handles on /dev/null. However the form ends (a whole run, a report, Ctrl-C, a stop signal, a
// deadly one, a crash), the call is the board's again at once: the form gone well inside its
// stop's bound, the socket's status flags as lent, the board's menu reaching the caller and the
// caller's next key reaching the board. (The board's time limit ends the form through the same
// stop; its minute is waited out on the stepped clock, unit/timing_test.cpp.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pty/door.h"
#include "pty/harness.h"
#include "support/files.h"
#include "support/process.h"
#include "support/telnet_caller.h"

namespace {

using pty::Millis;
using pty::StopBound;

constexpr int LentFd = 5;  // where the board's socket sits in the door, as boards commonly have it

// How the form is brought to its end: the caller at question 1, or on through the form as the case
// says; a signal may also come while the form still asks the caller about its terminal, before the
// first screen (a caller who answers nothing keeps it asking).
enum class Ending { CompleteRun, Report, CtrlC, Signal, SignalWhileAsking };

struct EndCase {
    const char* Name;
    Ending How;
    int Signo;   // for Ending::Signal
    int Status;  // the exit status, or -1: dies of Signo
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.Name; }

// The board's side of the call: a listener on loopback, the call it accepted (close-on-exec: the
// door gets its own copy at LentFd), and the flags the socket had when lent.
class LentSocket : public door::DoorTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    ~LentSocket() override {
        if (board_ >= 0) close(board_);
    }

    // The caller connects; the board takes the call and lends it through door32.sys.
    ::testing::AssertionResult Lend(support::TelnetCaller& caller) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            if (listener >= 0) close(listener);
            return ::testing::AssertionFailure() << "no listener";
        }
        bool connected = caller.Connect(ntohs(a.sin_port));
        if (connected) board_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        if (board_ < 0) return ::testing::AssertionFailure() << "the call was not taken";
        lentFlags_ = fcntl(board_, F_GETFL);
        const std::string drop = Dir + "/door32.sys";
        support::WriteFile(drop, "2\r\n" + std::to_string(LentFd) +
                                     "\r\n38400\r\nQUiVET BBS\r\n12\r\nJorg Mann\r\njorg\r\n20\r\n"
                                     "42\r\n1\r\n3\r\n");
        support::Launch l = door::ProgramLaunch(Work, {"-D", drop});
        // A crash must reach the form's own handler, not a sanitizer's.
        std::erase_if(l.Env, [](const std::string& e) { return e.rfind("ASAN_OPTIONS=", 0) == 0; });
        l.Env.push_back(pty::CrashSanitizerOptions());
        l.Fds = {{LentFd, board_}};
        l.StderrPath = Dir + "/stderr";
        if (!program_.Start(l)) return ::testing::AssertionFailure() << "fork failed";
        return ::testing::AssertionSuccess();
    }

    // The form's end, within the stop's bound from now: how it ended, as "exit N" or "signal N".
    std::string EndedAtOnce() {
        int status = 0;
        if (!program_.Reap(status, static_cast<int>(StopBound.count())))
            return "still running at the stop's bound";
        if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
        return "signal " + std::to_string(WTERMSIG(status));
    }

    // After the form: the socket is the board's as lent, it writes its menu and reads a key.
    void ExpectTheBoardGoesOn(support::TelnetCaller& caller) {
        EXPECT_EQ(fcntl(board_, F_GETFL), lentFlags_) << "the socket's flags are not as lent";
        const std::string menu = "\r\nBOARD MENU: ";
        EXPECT_EQ(send(board_, menu.data(), menu.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(menu.size()))
            << "the board's write failed: " << strerror(errno);
        EXPECT_TRUE(caller.ReadUntil([&] {
            return caller.Data().find("BOARD MENU: ") != std::string::npos;
        })) << "the board's menu never reached the caller";
        EXPECT_FALSE(caller.Ended()) << "the caller's line was ended";
        ASSERT_TRUE(caller.Send("m"));
        std::string got;
        pollfd in{board_, POLLIN, 0};
        while (got.find('m') == std::string::npos &&
               poll(&in, 1, static_cast<int>(pty::DefaultWait.count())) > 0) {
            char bytes[256];
            ssize_t n = read(board_, bytes, sizeof bytes);
            if (n <= 0) break;
            got.append(bytes, static_cast<size_t>(n));
        }
        EXPECT_NE(got.find('m'), std::string::npos) << "the caller's key never reached the board";
    }

    support::Process program_;
    int board_ = -1;
    int lentFlags_ = -1;
};

TEST_P(LentSocket, IsHandedBackAsLentTheMomentTheFormEnds) {
    const EndCase& c = GetParam();
    pty::NoCoreFiles();
    Folder(support::ReadFile(QUIVET_SAMPLE_ADVERT));
    support::TelnetOptions options;
    options.Silent = c.How == Ending::SignalWhileAsking;
    support::TelnetCaller caller(options);
    ASSERT_TRUE(Lend(caller));
    const std::string want =
        c.Status >= 0 ? "exit " + std::to_string(c.Status) : "signal " + std::to_string(c.Signo);
    std::string ended;
    if (c.How == Ending::CompleteRun) {
        // The credits are the form's last bytes: its stop has begun once they show.
        ASSERT_TRUE(door::CompletesARun(caller, Work, [&] {
            return ended = EndedAtOnce(), ended + "\n";
        })) << caller.Dump();
    } else if (c.How == Ending::SignalWhileAsking) {
        // DO TTYPE is the last of the form's requests.
        ASSERT_TRUE(caller.ReadUntil(
            [&] { return caller.Count(support::telnet::Do, support::telnet::Ttype) > 0; }));
        program_.Signal(c.Signo);
        ended = EndedAtOnce();
    } else {
        ASSERT_TRUE(pty::PassPause(caller)) << caller.Dump();
        if (c.How == Ending::Report) {
            pty::Application a = pty::SampleApplication();
            ASSERT_TRUE(pty::AnswerQuestions(caller, pty::TypedAnswers(a), 1, 5));
            // A zip code that is no number.
            ASSERT_TRUE(pty::AskedAndAnswered(caller, 6, "ZIP"));
            ASSERT_TRUE(caller.WaitUntil([&] {
                for (int row = 1; row <= caller.Rows(); ++row)
                    if (pty::IsReportRow(caller.Row(row), 106)) return true;
                return false;
            })) << caller.Dump();
        } else if (c.How == Ending::CtrlC) {
            ASSERT_TRUE(caller.Send("\x03"));
        } else {
            program_.Signal(c.Signo);
        }
        ended = EndedAtOnce();
    }
    EXPECT_EQ(ended, want);
    ExpectTheBoardGoesOn(caller);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LentSocket,
    ::testing::Values(EndCase{"CompleteRun", Ending::CompleteRun, 0, 0},
                      EndCase{"Report", Ending::Report, 0, 106},
                      EndCase{"CtrlC", Ending::CtrlC, 0, 255},
                      EndCase{"Sigterm", Ending::Signal, SIGTERM, 255},
                      EndCase{"Sighup", Ending::Signal, SIGHUP, 255},
                      EndCase{"Sigusr1", Ending::Signal, SIGUSR1, -1},
                      EndCase{"Sigsegv", Ending::Signal, SIGSEGV, -1},
                      EndCase{"SigtermWhileAsking", Ending::SignalWhileAsking, SIGTERM, 255},
                      EndCase{"Sigusr1WhileAsking", Ending::SignalWhileAsking, SIGUSR1, -1}),
    [](const auto& p) { return std::string(p.param.Name); });

}  // namespace
