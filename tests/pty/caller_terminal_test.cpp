// The form runs on its caller's terminal. When none of standard input, output and error is a
// terminal (a service started on /dev/null), the controlling terminal the process still has
// belongs to someone else: the form leaves it untouched, not one byte sent and not one setting
// changed, and ends at once with status 1 and its line on standard error (a standard error that
// takes nothing cannot keep it: the stop's bound holds, tests/unit/timing_test.cpp). A board's socket door
// (standard handles on the caller's socket) is the caller's line: the form speaks telnet there,
// and still leaves the terminal alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "pty/harness.h"

namespace {

using pty::Exit;
using pty::Options;
using pty::Session;

constexpr std::string_view NoTerminalLine = "quivet: needs a terminal to run in";

// Everything the other end holds now, without waiting.
std::string ReadWaiting(int fd) {
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return bytes;
        }
    }
}

// The program's three standard handles, and the end its standard error's line is read from. The
// test owns every descriptor.
struct Handles {
    int In = -1, Out = -1, Err = -1;
    int ErrReader = -1;
    std::vector<int> Owned;
    ~Handles() {
        for (int fd : Owned) close(fd);
    }
};

enum class Kind { SocketDoor, DevNull };

// A socket door: all three are one end of a socket pair. Or /dev/null for input and output, and
// a pipe for standard error.
bool Make(Kind kind, Handles& h) {
    if (kind == Kind::SocketDoor) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        h.Owned = {sv[0], sv[1]};
        h.In = h.Out = h.Err = sv[1];
        h.ErrReader = sv[0];
    } else {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        int p[2];
        if (null < 0 || pipe2(p, O_CLOEXEC) != 0) return false;
        h.Owned = {null, p[0], p[1]};
        h.In = h.Out = null;
        h.Err = p[1];
        h.ErrReader = p[0];
    }
    return fcntl(h.ErrReader, F_SETFL, O_NONBLOCK) == 0;
}

void PrintTo(Kind kind, std::ostream* os) {
    *os << (kind == Kind::SocketDoor ? "socket door" : "/dev/null");
}

class NotTheCallersTerminal : public testing::TestWithParam<Kind> {};

TEST_P(NotTheCallersTerminal, IsLeftUntouchedAndTheRunEndsWith1) {
    Handles h;
    ASSERT_TRUE(Make(GetParam(), h));
    Options o;
    o.StdinFd = h.In;
    o.StdoutFd = h.Out;
    o.StderrFd = h.Err;
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    ASSERT_TRUE(s->Start());
    Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited) << "signal " << e.Signal << (e.TimedOut ? ", still running" : "") << "\n"
                          << s->Dump();
    EXPECT_EQ(e.Code, 1);
    EXPECT_EQ(s->BytesReceived(), 0u) << s->Dump();
    // Still running, it shows what it has changed so far.
    const termios now = s->Running() ? s->TermiosNow() : s->TermiosAfter();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), now), "");
    const std::string err = ReadWaiting(h.ErrReader);
    EXPECT_EQ(err.compare(0, NoTerminalLine.size(), NoTerminalLine), 0) << "stderr: " << err;
    EXPECT_TRUE(!err.empty() && err.find('\n') == err.size() - 1) << "not one line: " << err;
}

// The caller on a socket: the form asks for its options there, and a hang-up ends the run with
// 255, all without a byte or a setting on the terminal it has.
TEST(SocketDoor, RunsOnTheSocketAndLeavesTheTerminalAlone) {
    Handles h;
    ASSERT_TRUE(Make(Kind::SocketDoor, h));
    Options o;
    o.StdinFd = o.StdoutFd = o.StderrFd = h.In;
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    ASSERT_TRUE(s->Start());
    // IAC WILL ECHO, the first of its requests.
    const std::string willEcho = "\xff\xfb\x01";
    std::string got;
    pollfd in{h.ErrReader, POLLIN, 0};
    while (got.find(willEcho) == std::string::npos && poll(&in, 1, 3000) > 0) {
        std::string more = ReadWaiting(h.ErrReader);
        if (more.empty()) break;
        got += more;
    }
    EXPECT_NE(got.find(willEcho), std::string::npos) << "from the socket: " << got.size() << " bytes";
    close(h.ErrReader);
    h.Owned.erase(h.Owned.begin());
    Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_EQ(s->BytesReceived(), 0u) << s->Dump();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
}

INSTANTIATE_TEST_SUITE_P(Handles, NotTheCallersTerminal,
                         testing::Values(Kind::DevNull),
                         [](const testing::TestParamInfo<Kind>& p) {
                             return std::string(p.param == Kind::SocketDoor ? "SocketDoor"
                                                                               : "DevNull");
                         });

}  // namespace
