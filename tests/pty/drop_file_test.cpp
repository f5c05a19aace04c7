// A board's socket door: the board accepts the caller on loopback, writes door32.sys naming the
// socket's descriptor, and starts `quivet -D door32.sys` with its standard handles on /dev/null
// and the socket inherited, from a board that itself runs on a terminal, or as a service with
// none. The form speaks telnet on that socket, at whatever number it has, and leaves the terminal
// alone; a local call (comm type 0) runs on the terminal; every drop file it must refuse ends the
// run with status 1, its line on standard error, and not a byte on the socket or the terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pty/door.h"
#include "pty/harness.h"
#include "pty/log_reader.h"
#include "support/files.h"
#include "support/telnet_caller.h"

namespace {

using pty::Exit;
using pty::Options;

// A caller connected to the board: Caller is the caller's end, Door the board's (inheritable,
// so the door gets it at the same number).
struct Call {
    int Caller = -1;
    int Door = -1;
    int Null = -1;
    int ErrRead = -1;
    int ErrWrite = -1;
    ~Call() {
        for (int fd : {Caller, Door, Null, ErrRead, ErrWrite})
            if (fd >= 0) close(fd);
    }
};

bool Connect(Call& c) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    if (ok) c.Caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && c.Caller >= 0 && connect(c.Caller, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) c.Door = accept(listener, nullptr, nullptr);  // not close-on-exec: the door's
    if (listener >= 0) close(listener);
    int err[2];
    c.Null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    c.ErrRead = err[0];
    c.ErrWrite = err[1];
    return ok && c.Door >= 0 && c.Null >= 0;
}

std::string Door32(int commType, const std::string& socket, int emulation) {
    std::string lines[] = {std::to_string(commType),
                           socket,
                           "38400",
                           "QUiVET BBS",
                           "12",
                           "Jorg Mann",
                           "jorg",
                           "20",
                           "42",
                           std::to_string(emulation),
                           "3"};
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// The door started as a board starts it, on the pty a board's own console would be; without a
// drop file when there is none.
std::unique_ptr<pty::Session> StartDoor(Call& c, const std::optional<std::string>& dropFile) {
    Options o;
    o.StdinFd = o.StdoutFd = c.Null;
    o.StderrFd = c.ErrWrite;
    o.Args = {"-D", "door32.sys"};
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    if (dropFile) s->WriteFile("door32.sys", *dropFile);
    bool started = s->Start();
    EXPECT_TRUE(started);
    close(c.ErrWrite);
    c.ErrWrite = -1;
    return s;
}

// Everything that arrives on fd until it closes or `wait` passes.
std::string ReadUntilClosed(int fd, int waitMs, const std::string& enough = "") {
    std::string got;
    pollfd in{fd, POLLIN, 0};
    while (poll(&in, 1, waitMs) > 0) {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (!enough.empty() && got.find(enough) != std::string::npos) break;
    }
    return got;
}

TEST(DropFileDoor, RunsOnTheSocketItNamesAndLeavesTheTerminalAlone) {
    Call c;
    ASSERT_TRUE(Connect(c));
    Options o;
    o.StdinFd = o.StdoutFd = c.Null;
    o.StderrFd = c.ErrWrite;
    o.Args = {"-D", "door32.sys"};
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    pty::LogReader log(s->LogPath());
    ASSERT_GE(log.Fd, 0);
    s->WriteFile("door32.sys", Door32(2, std::to_string(c.Door), 1));
    ASSERT_TRUE(s->Start());
    close(c.ErrWrite);
    c.ErrWrite = -1;
    // IAC DO TTYPE is the last of its requests.
    std::string got = ReadUntilClosed(c.Caller, 3000, "\xff\xfd\x18");
    EXPECT_NE(got.find("\xff\xfb\x01"), std::string::npos) << "no IAC WILL ECHO";
    EXPECT_NE(got.find("\xff\xfd\x18"), std::string::npos) << "no IAC DO TTYPE";
    sockaddr_in own{};
    socklen_t ownLength = sizeof own;
    ASSERT_EQ(getsockname(c.Caller, reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
    const int callerPort = ntohs(own.sin_port);
    // It refuses the size and the type, sees the advert, and hangs up: 255, and the board's
    // terminal never saw a byte.
    const std::string refusals = "\xff\xfc\x1f\xff\xfc\x18";
    ASSERT_EQ(write(c.Caller, refusals.data(), refusals.size()), 6);
    got = ReadUntilClosed(c.Caller, 3000, "QUiVET COURiERS");
    EXPECT_NE(got.find("QUiVET COURiERS"), std::string::npos) << "no advert";
    close(c.Caller);
    c.Caller = -1;
    Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited) << s->Dump();
    EXPECT_EQ(e.Code, 255);
    EXPECT_EQ(s->BytesReceived(), 0u) << s->Dump();
    EXPECT_EQ(pty::TermiosDiff(s->TermiosBefore(), s->TermiosAfter()), "");
    // The log names the caller's address and the board's node; the caller named no terminal.
    std::string lines = ReadUntilClosed(log.Fd, 1000, "end: ");
    EXPECT_NE(lines.find("start: from 127.0.0.1 port " + std::to_string(callerPort) +
                         ", node 3, terminal unnamed 80x25"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("end: status 255, hang-up"), std::string::npos) << lines;
}

TEST(DropFileDoor, RefusesWhatItCannotServeWithOneLineAndNothingSent) {
    struct Case {
        const char* Name;
        std::optional<std::string> File;  // none: there is no such file. SOCKET and LISTENER
                                          // become the door's socket and a listener's numbers
        const char* Why;
    };
    const std::vector<Case> cases = {
        {"serial", Door32(1, "SOCKET", 1), "comm type 1"},
        {"ascii", Door32(2, "SOCKET", 0), "emulation 0"},
        {"not a socket", Door32(2, "0", 1), "names no connected stream socket"},
        {"closed descriptor", Door32(2, "987", 1), "names no connected stream socket"},
        {"a listener, no call", Door32(2, "LISTENER", 1), "names no connected stream socket"},
        {"malformed", "2\r\nSOCKET\r\n", "fewer than 11 lines"},
        {"missing", std::nullopt, "cannot be read: No such file or directory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Call c;
        ASSERT_TRUE(Connect(c));
        // Inherited as the door's socket is, listening on a loopback port of its own.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::optional<std::string> file = k.File;
        for (auto [name, fd] : {std::pair{"SOCKET", c.Door}, {"LISTENER", listener}})
            if (size_t at = file ? file->find(name) : std::string::npos; at != std::string::npos)
                file->replace(at, strlen(name), std::to_string(fd));
        auto s = StartDoor(c, file);
        close(listener);
        Exit e = s->WaitExit();
        EXPECT_TRUE(e.Exited) << s->Dump();
        EXPECT_EQ(e.Code, 1);
        std::string err = ReadUntilClosed(c.ErrRead, 1000);
        EXPECT_EQ(err.rfind("quivet: drop file door32.sys: ", 0), 0u) << err;
        EXPECT_NE(err.find(k.Why), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
        EXPECT_EQ(s->BytesReceived(), 0u) << s->Dump();
        // Nothing on the caller's socket: the door has gone, and the board still holds its end.
        int flags = fcntl(c.Caller, F_GETFL);
        fcntl(c.Caller, F_SETFL, flags | O_NONBLOCK);
        char b;
        EXPECT_EQ(read(c.Caller, &b, 1), -1) << "the caller got a byte";
    }
}

// The call's socket at several numbers, as boards hand it over, the door a service's child with
// no terminal at all: a whole run, the credits, and nothing on standard error.
class DropFileSocket : public door::DoorTest, public ::testing::WithParamInterface<int> {};

TEST_P(DropFileSocket, CompletesARunOnTheInheritedDescriptor) {
    const int fd = GetParam();
    const std::string drop = Dir + "/door32.sys", err = Dir + "/stderr";
    support::WriteFile(drop, Door32(2, std::to_string(fd), 1));
    Folder(support::ReadFile(QUIVET_SAMPLE_ADVERT));
    door::InetdCall call;
    support::TelnetCaller caller;
    ASSERT_TRUE(caller.Connect(call.Port()));
    ASSERT_TRUE(call.Answer(Work, {"-D", drop}, fd, err));
    ASSERT_TRUE(door::CompletesARun(caller, Work, [&] {
        caller.ReadToEnd(std::chrono::seconds(10));
        caller.Close();
        Exit e = call.WaitExit(pty::DefaultWait);
        if (e.TimedOut) return std::string("still running\n");
        return (e.Exited ? "exit " : "signal ") + std::to_string(e.Exited ? e.Code : e.Signal) +
               "\n";
    }));
    pty::ExpectCreditsScreen(caller);
    EXPECT_EQ(support::ReadFile(err), "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DropFileSocket, ::testing::Values(3, 7, 100),
                         [](const auto& p) { return "Fd" + std::to_string(p.param); });

// A local call (comm type 0) runs on the door's terminal, as without a drop file.
TEST(DropFileDoor, ALocalCallRunsOnTheTerminal) {
    Options o;
    o.Args = {"-D", "door32.sys"};
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    s->WriteFile("door32.sys", Door32(0, "0", 1));
    ASSERT_TRUE(s->Start());
    pty::Application a = pty::SampleApplication();
    Exit e = pty::CompleteRun(*s, pty::TypedAnswers(a));
    EXPECT_TRUE(pty::EndedComplete(*s, e, a));
}

}  // namespace
