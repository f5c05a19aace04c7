// The sysop's log: a line when the form starts and one when it ends, read from the datagram socket
// the test binds where the program's log goes (never the machine's /dev/log). The end names the
// status, the report, the cause of a refusal in words and the application file; nothing the caller
// typed but the handle goes in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pty/door.h"
#include "pty/harness.h"
#include "pty/log_reader.h"
#include "support/files.h"
#include "support/process.h"
#include "support/telnet_caller.h"

namespace {

using pty::Exit;
using pty::LogReader;

// "<14>quivet[PID]: " at the head of a line, facility user: 14 info, 13 notice, 12 warning.
::testing::AssertionResult Sent(const std::string& line, int priority, const std::string& text) {
    std::string head = "<" + std::to_string(priority) + ">quivet[";
    if (line.rfind(head, 0) != 0) return ::testing::AssertionFailure() << "head: " << line;
    size_t colon = line.find("]: ");
    if (colon == std::string::npos || line.compare(colon + 3, text.size(), text) != 0)
        return ::testing::AssertionFailure() << "expected \"" << text << "\" in: " << line;
    return ::testing::AssertionSuccess();
}

TEST(CallLog, ACompleteRunIsTwoLinesAndNoAnswerButTheHandle) {
    auto s = pty::WithAdvert(pty::SmallAdvert);
    LogReader log(s->LogPath());
    ASSERT_GE(log.Fd, 0);
    ASSERT_TRUE(s->Start());
    pty::Application a = pty::SampleApplication();
    Exit e = pty::CompleteRun(*s, pty::TypedAnswers(a));
    ASSERT_TRUE(pty::EndedComplete(*s, e, a));
    std::vector<std::string> lines = log.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Sent(lines[0], 14, "start: terminal \"xterm-256color\" 80x25")) << lines[0];
    std::string size = std::to_string(pty::ApplicationFile(a).size());
    EXPECT_TRUE(Sent(lines[1], 14,
                     "end: status 0, application \"" + a.Handle + "\" (" + size + " bytes), "))
        << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 2), " s");
    for (const std::string& typed : pty::TypedAnswers(a)) {
        if (typed == a.Handle || typed.size() < 4) continue;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find(typed), std::string::npos) << "an answer in the log: " << line;
    }
}

TEST(CallLog, AHangUpAndEachRefusalNamesItsCause) {
    struct Case {
        const char* Name;
        std::string Handle;  // empty: hang up at the handle's question
        int Priority;
        std::string End;
    };
    const std::vector<Case> cases = {
        {"hang-up", "", 13,
         "end: status 255, hang-up, Ctrl-C or a stop signal, no application file"},
        {"advert", "quivet.add", 12,
         "end: status 13, Runtime error 013 at 0000:0040, handle names the advert, "
         "application \"quivet.add\" not made, "},
        {"outside", "../x", 12,
         "end: status 18, Runtime error 018 at 0000:0040, handle leads out of the folder, "
         "application \"../x\" not made, "},
        {"held", "Held", 12,
         "end: status 11, Runtime error 011 at 0000:0040, another call is writing this handle, "
         "application \"Held\" not made, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto s = pty::WithAdvert(pty::SmallAdvert);
        LogReader log(s->LogPath());
        ASSERT_GE(log.Fd, 0);
        // Another call holds this handle's file.
        s->WriteFile("Held", "");
        int held = open(s->PathOf("Held").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        ASSERT_TRUE(s->Start());
        ASSERT_TRUE(pty::PassPause(*s));
        if (c.Handle.empty())
            s->HangUp();
        else
            ASSERT_TRUE(pty::AskedAndAnswered(*s, 1, c.Handle));
        Exit e = s->WaitExit();
        close(held);
        EXPECT_TRUE(e.Exited) << s->Dump();
        std::vector<std::string> lines = log.Lines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(Sent(lines[1], c.Priority, c.End)) << lines[1];
    }
}

// A run that cannot start logs why, in the words of its line on standard error.
TEST(CallLog, ARunThatCannotStartSaysWhy) {
    pty::Options o;
    o.Term = "dumb";
    auto s = pty::WithAdvert(pty::SmallAdvert, o);
    LogReader log(s->LogPath());
    ASSERT_GE(log.Fd, 0);
    ASSERT_TRUE(s->Start());
    Exit e = s->WaitExit();
    EXPECT_TRUE(e.Exited && e.Code == 1) << s->Dump();
    std::vector<std::string> lines = log.Lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Sent(lines[0], 12,
                     "end: status 1, needs a terminal to run in: TERM=dumb cannot place the "
                     "cursor, no application file, "))
        << lines[0];
}

// Nobody listening where the log goes: the run is the same.
// A caller who hangs up while the form still waits for the terminal type has not met the form,
// but the sysop is still told who called: the start line comes before the end line.
TEST(CallLog, ACallerGoneBeforeTheFirstScreenIsStillNamed) {
    ASSERT_TRUE(door::ProgramSpeaksTelnet());
    const char* path = getenv("QUIVET_SYSLOG_SOCKET");  // where servers send the program's log
    ASSERT_NE(path, nullptr);
    LogReader log(path);
    ASSERT_GE(log.Fd, 0);
    std::string work = support::MakeTempFolder("quivet-gone-");
    support::WriteFile(work + "/quivet.add", std::string(pty::SmallAdvert));
    door::InetdCall inetd;
    support::TelnetOptions o;
    o.Silent = true;  // asked, it never answers
    support::TelnetCaller caller(o);
    ASSERT_TRUE(caller.Connect(inetd.Port()));
    ASSERT_TRUE(inetd.Answer(work));
    ASSERT_TRUE(caller.ReadUntil(
        [&] { return caller.Count(support::telnet::Do, support::telnet::Ttype) > 0; }));
    caller.Close();
    Exit e = inetd.WaitExit(pty::Millis{5000});
    EXPECT_TRUE(e.Exited && e.Code == 255);
    std::vector<std::string> lines = log.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Sent(lines[0], 14, "start: from 127.0.0.1 port ")) << lines[0];
    EXPECT_NE(lines[0].find(", terminal unnamed 80x25"), std::string::npos) << lines[0];
    EXPECT_TRUE(Sent(lines[1], 13, "end: status 255, hang-up, Ctrl-C or a stop signal"))
        << lines[1];
    std::filesystem::remove_all(work);
}

TEST(CallLog, NoLogDaemonChangesNothing) {
    auto s = pty::Begin(pty::SmallAdvert);
    pty::Application a = pty::SampleApplication();
    Exit e = pty::CompleteRun(*s, pty::TypedAnswers(a));
    EXPECT_TRUE(pty::EndedComplete(*s, e, a));
}

// The handle goes into the log quoted: a quote or a backslash in it is escaped, so that what the
// caller typed can never close the quote and pass for fields of the program's own.
TEST(CallLog, AHandleCannotForgeFields) {
    struct Case {
        std::string Handle;
        std::string Quoted;
    };
    const Case cases[] = {
        {R"(x" not made, "y)", R"("x\" not made, \"y")"},
        {R"(x\)", R"("x\\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Handle);
        auto s = pty::WithAdvert(pty::SmallAdvert);
        LogReader log(s->LogPath());
        ASSERT_GE(log.Fd, 0);
        ASSERT_TRUE(s->Start());
        pty::Application a = pty::SampleApplication();
        a.Handle = c.Handle;
        Exit e = pty::CompleteRun(*s, pty::TypedAnswers(a));
        ASSERT_TRUE(pty::EndedComplete(*s, e, a));
        std::vector<std::string> lines = log.Lines(2);
        ASSERT_EQ(lines.size(), 2u);
        std::string size = std::to_string(pty::ApplicationFile(a).size());
        EXPECT_TRUE(Sent(lines[1], 14,
                         "end: status 0, application " + c.Quoted + " (" + size + " bytes), "))
            << lines[1];
    }
}

// The loopback address of `family` (AF_INET or AF_INET6) at `port`; its length.
socklen_t Loopback(int family, int port, sockaddr_storage& a) {
    a = {};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&a);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *in;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *in6;
}

// The port a socket is bound to, as a number; -1 when it cannot be told.
int PortOf(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return -1;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Whether the kernel has IPv6 switched off on the loopback (net.ipv6.conf.lo.disable_ipv6), which
// takes ::1 away.
bool LoopbackIpv6Off() {
    return support::ReadFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6").rfind('1', 0) == 0;
}

// The start line names the caller by the address and the port of the caller's own socket, over
// IPv4 and IPv6: the program on the accepted call as inetd runs it, the caller hanging up once
// it is asked for its terminal type.
TEST(CallLog, TheStartNamesTheCallersOwnPort) {
    ASSERT_TRUE(door::ProgramSpeaksTelnet());
    const char* path = getenv("QUIVET_SYSLOG_SOCKET");  // where servers send the program's log
    ASSERT_NE(path, nullptr);
    const std::string work = support::MakeTempFolder("quivet-port-");
    support::WriteFile(work + "/quivet.add", std::string(pty::SmallAdvert));
    struct Case {
        int Family;
        const char* Address;
    };
    for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
        SCOPED_TRACE(c.Address);
        LogReader log(path);
        ASSERT_GE(log.Fd, 0);
        sockaddr_storage a{};
        socklen_t length = Loopback(c.Family, 0, a);
        int listener = socket(c.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 && c.Family == AF_INET6 && errno == EAFNOSUPPORT)
            GTEST_SKIP() << "needs the kernel feature IPv6, which this kernel is without "
                            "(built without it, or booted with ipv6.disable=1)";
        ASSERT_GE(listener, 0) << strerror(errno);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), length) != 0) {
            int err = errno;
            close(listener);
            // ::1 is missing only where IPv6 is switched off on the loopback; anywhere else
            // the refusal is a fault.
            if (c.Family == AF_INET6 && err == EADDRNOTAVAIL && LoopbackIpv6Off())
                GTEST_SKIP() << "needs IPv6 on the loopback, which this kernel has switched off "
                                "(net.ipv6.conf.lo.disable_ipv6 = 1)";
            FAIL() << "no listener: " << strerror(err);
        }
        ASSERT_EQ(listen(listener, 1), 0) << strerror(errno);
        length = Loopback(c.Family, PortOf(listener), a);
        int line = socket(c.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(line, reinterpret_cast<sockaddr*>(&a), length), 0) << strerror(errno);
        const int port = PortOf(line);
        support::TelnetOptions o;
        o.Silent = true;  // asked, it never answers
        support::TelnetCaller caller(o);
        caller.Adopt(line);
        int call = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        ASSERT_GE(call, 0) << strerror(errno);
        support::Launch launch = door::ProgramLaunch(work, {});
        launch.Fds = {{0, call}, {1, call}, {2, call}};
        support::Process program;
        bool started = program.Start(launch);
        close(call);
        ASSERT_TRUE(started);
        ASSERT_TRUE(caller.ReadUntil(
            [&] { return caller.Count(support::telnet::Do, support::telnet::Ttype) > 0; }));
        caller.Close();
        int status = 0;
        EXPECT_TRUE(program.Reap(status, 5000));
        std::vector<std::string> lines = log.Lines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(Sent(lines[0], 14,
                         std::string("start: from ") + c.Address + " port " +
                             std::to_string(port) + ", terminal unnamed 80x25"))
            << lines[0];
    }
    std::filesystem::remove_all(work);
}


// Who called, for each way in with its real server: the start line names 127.0.0.1 and the
// caller's port where the way gives one (telnetd's -h passes a host name alone, as its resolver
// has it), whether the caller waits for the form's start or hangs up the moment it is through.
constexpr const char* SocketActivate = "/usr/bin/systemd-socket-activate";
constexpr const char* Socat = "/usr/bin/socat";
constexpr const char* Telnetd = "/usr/sbin/telnetd";

struct Way {
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Needs;  // program, its Debian package
    // The server's command line on `port`; `log` where the program's log goes, `dir` the
    // server's own folder.
    std::function<std::vector<std::string>(int port, const std::string& log,
                                           const std::string& dir)>
        Argv;
    bool GivesPort;
    bool HangsUpAtOnce;  // else once the start is logged (a pty's program may be gone unstarted)
};

std::string SocatListen(int port) {
    return "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
}

const Way Ways[] = {
    {"SocketActivate",
     {{SocketActivate, "systemd"}},
     [](int port, const std::string& log, const std::string&) {
         return std::vector<std::string>{SocketActivate, "-l", "127.0.0.1:" + std::to_string(port),
                                         "-a", "--inetd", "-E", "QUIVET_SYSLOG_SOCKET=" + log,
                                         QUIVET_BINARY};
     },
     true, true},
    // socat's EXEC without a pty: a socket pair, whose peer names nobody; socat's variables do.
    {"SocatSocketPair",
     {{Socat, "socat"}},
     [](int port, const std::string&, const std::string&) {
         return std::vector<std::string>{Socat, SocatListen(port), "EXEC:" QUIVET_BINARY};
     },
     true, true},
    {"SocatPty",
     {{Socat, "socat"}},
     [](int port, const std::string&, const std::string&) {
         return std::vector<std::string>{Socat, SocatListen(port),
                                         "EXEC:" QUIVET_BINARY ",pty,setsid,ctty,rawer"};
     },
     true, false},
    // telnetd gives its program an empty environment, so the log's socket is named through env;
    // a script of the server's holds its command line (socat's SYSTEM would take the quotes).
    {"TelnetdHost",
     {{Telnetd, "inetutils-telnetd"}, {Socat, "socat"}},
     [](int port, const std::string& log, const std::string& dir) {
         std::string script = dir + "/telnetd.sh";
         support::WriteFile(script, std::string("#!/bin/sh\nexec ") + Telnetd +
                                        " -h -E '/usr/bin/env QUIVET_SYSLOG_SOCKET=" + log +
                                        " " QUIVET_BINARY " -h %h'\n");
         chmod(script.c_str(), 0755);
         return std::vector<std::string>{Socat, SocatListen(port), "EXEC:" + script + ",nofork"};
     },
     false, false},
};

// The name telnetd's resolver gives 127.0.0.1, as a login program gets it.
std::string LoopbackHostName() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, 0))
        return "127.0.0.1";
    return host;
}

void PrintTo(const Way& way, std::ostream* os) { *os << way.Name; }

class CallerNamed : public door::DoorTest, public ::testing::WithParamInterface<Way> {};

TEST_P(CallerNamed, OnEveryWayIn) {
    const Way& way = GetParam();
    for (auto [path, package] : way.Needs)
        if (std::string why = door::Missing(path, package); !why.empty()) GTEST_SKIP() << why;
    const char* path = getenv("QUIVET_SYSLOG_SOCKET");
    ASSERT_NE(path, nullptr);
    LogReader log(path);
    ASSERT_GE(log.Fd, 0);
    Folder(std::string(pty::SmallAdvert));
    ASSERT_TRUE(Serve([&](int port) { return way.Argv(port, path, Dir); }, Work,
                      door::ServerEnvironment(Work)));
    support::TelnetCaller caller;
    ASSERT_TRUE(caller.Connect(Port));
    const int port = PortOf(caller.Fd());
    std::vector<std::string> lines;
    if (way.HangsUpAtOnce) {
        caller.Close();
        lines = log.Lines(1, 10000);
    } else {
        // The caller answers the server while it waits: telnetd starts its program only then.
        caller.ReadUntil([&] {
            lines = log.Lines(1, 0);
            return !lines.empty();
        });
    }
    ASSERT_EQ(lines.size(), 1u) << support::ReadFile(Dir + "/server.log");
    caller.Close();
    std::vector<std::string> end = log.Lines(1, 10000);
    ASSERT_EQ(end.size(), 1u);
    std::string from = way.GivesPort ? "127.0.0.1 port " + std::to_string(port) : LoopbackHostName();
    EXPECT_TRUE(Sent(lines[0], 14, "start: from " + from + ", terminal ")) << lines[0];
    EXPECT_TRUE(Sent(end[0], 13, "end: status 255, hang-up")) << end[0];
}

INSTANTIATE_TEST_SUITE_P(Ways, CallerNamed, ::testing::ValuesIn(Ways),
                         [](const auto& p) { return std::string(p.param.Name); });

}  // namespace
