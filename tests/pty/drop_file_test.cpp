// A board's socket door: the board accepts the caller on loopback, writes door32.sys naming the
// socket's descriptor, and starts `quivet -D door32.sys` with its standard handles on /dev/null
// and the socket inherited, from a board that itself runs on a terminal. The form speaks telnet on
// that socket and leaves the terminal alone; every drop file it must refuse ends the run with
// status 1, its line on standard error, and not a byte on the socket or the terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pty/harness.h"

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

// The door started as a board starts it, on the pty a board's own console would be.
std::unique_ptr<pty::Session> StartDoor(Call& c, const std::string& dropFile) {
    Options o;
    o.StdinFd = o.StdoutFd = c.Null;
    o.StderrFd = c.ErrWrite;
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    s->WriteFile("door32.sys", dropFile);
    bool started = s->StartThrough({"/bin/sh", "-c", "exec \"$0\" -D door32.sys"});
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

// The sysop's log, where the session's program sends it.
int BindLog(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

TEST(DropFileDoor, RunsOnTheSocketItNamesAndLeavesTheTerminalAlone) {
    Call c;
    ASSERT_TRUE(Connect(c));
    Options o;
    o.StdinFd = o.StdoutFd = c.Null;
    o.StderrFd = c.ErrWrite;
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    int log = BindLog(s->LogPath());
    ASSERT_GE(log, 0);
    s->WriteFile("door32.sys", Door32(2, std::to_string(c.Door), 1));
    ASSERT_TRUE(s->StartThrough({"/bin/sh", "-c", "exec \"$0\" -D door32.sys"}));
    close(c.ErrWrite);
    c.ErrWrite = -1;
    // IAC DO TTYPE is the last of its requests.
    std::string got = ReadUntilClosed(c.Caller, 3000, "\xff\xfd\x18");
    EXPECT_NE(got.find("\xff\xfb\x01"), std::string::npos) << "no IAC WILL ECHO";
    EXPECT_NE(got.find("\xff\xfd\x18"), std::string::npos) << "no IAC DO TTYPE";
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
    std::string lines = ReadUntilClosed(log, 1000, "end: ");
    close(log);
    EXPECT_NE(lines.find("start: from 127.0.0.1 port "), std::string::npos) << lines;
    EXPECT_NE(lines.find(", node 3, terminal unnamed 80x25"), std::string::npos) << lines;
    EXPECT_NE(lines.find("end: status 255, hang-up"), std::string::npos) << lines;
}

TEST(DropFileDoor, RefusesWhatItCannotServeWithOneLineAndNothingSent) {
    struct Case {
        const char* Name;
        std::string File;  // "" with Socket: the door's socket number is put in
        const char* Why;
    };
    const std::vector<Case> cases = {
        {"serial", Door32(1, "SOCKET", 1), "comm type 1"},
        {"ascii", Door32(2, "SOCKET", 0), "emulation 0"},
        {"not a socket", Door32(2, "0", 1), "names no connected stream socket"},
        {"closed descriptor", Door32(2, "987", 1), "names no connected stream socket"},
        {"malformed", "2\r\nSOCKET\r\n", "fewer than 11 lines"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Call c;
        ASSERT_TRUE(Connect(c));
        std::string file = k.File;
        if (size_t at = file.find("SOCKET"); at != std::string::npos)
            file.replace(at, 6, std::to_string(c.Door));
        auto s = StartDoor(c, file);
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

}  // namespace
