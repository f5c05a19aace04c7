/*
 * Runs many forms at once behind systemd-socket-activate and gathers figures about them.
 * CallAtOnce connects the callers over loopback, reads until each connected one has been shown the
 * pause prompt, measures the activator's children while they wait there, and then sends each
 * caller's answers in one write. It reads on until the connections close or time runs out, and
 * last compares the files in the shared folder with what was sent. One thread serves all the
 * sockets with poll.
 */
#include "pty/many_callers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "pty/form_script.h"
#include "pty/process.h"
#include "support/files.h"
#include "support/pty_child.h"

namespace pty {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fd stays -1 for a caller who never got through. Ended means the other side closed or an error
// came: the socket is no longer polled but stays open until the tally.
struct Caller {
    int Fd = -1;
    std::string Got;
    bool Ended = false;
    Application Answers;
};

// The pids of the forms the activator started: its children.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        // Processes have all-digit names in /proc, and only such names are fit for stoi.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (ProcValue(pid, "status", "PPid:") == parent) kids.push_back(pid);
    }
    return kids;
}

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    // Port 0 lets the kernel choose; getsockname then reads the choice, and closing frees the port
    // for the activator to listen on.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

int ConnectTo(int port) {
    sockaddr_in a = Loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// IAC WILL NAWS, its 80x25, IAC WILL TTYPE and its name, before the form asks.
const std::string Hello = std::string("\xff\xfb\x1f\xff\xfa\x1f\x00\x50\x00\x19\xff\xf0", 12) +
                          std::string("\xff\xfb\x18\xff\xfa\x18\x00", 7) + "xterm-256color\xff\xf0";

}  // namespace

ManyCallers CallAtOnce(int count, const std::string& advert) {
    ManyCallers r;
    const std::string activator = "/usr/bin/systemd-socket-activate";
    if (access(activator.c_str(), X_OK) != 0) {
        r.Why = activator + " is missing (Debian package systemd)";
        return r;
    }
    std::string dir = support::MakeTempFolder("quivet-callers-");
    support::WriteFile(dir + "/quivet.add", advert);
    int port = FreePort();
    support::PtyLaunch launch;
    launch.Argv = {activator, "-l", "127.0.0.1:" + std::to_string(port), "-a", "--inetd",
                   QUIVET_BINARY};
    launch.Env = {"PATH=/usr/bin:/bin", "QUIVET_SYSLOG_SOCKET=" + dir + "/no-log"};
    launch.Cwd = dir;
    // The activator writes a few lines for every call: into a file, which never fills as an
    // unread pty would, and which says when it listens.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    launch.Fds[0] = launch.Fds[1] = null;
    const std::string log = dir + "/activator.log";
    launch.StderrPath = log;
    support::PtyChild server;
    if (!server.Start(launch)) {
        r.Why = "the activator did not start";
        close(null);
        return r;
    }
    r.Ran = true;
    std::vector<Caller> callers(static_cast<size_t>(count));
    // Connecting before the activator listens would be refused. If ten seconds pass without that
    // line in the log, nobody connects, and the loop below ends at once with Connected at 0.
    bool listening = support::AwaitChangeIn(
        dir, [&] { return support::ReadFile(log).find("Listening on") != std::string::npos; },
        std::chrono::seconds(10));
    for (size_t i = 0; i < callers.size(); ++i) {
        Caller& c = callers[i];
        if (listening) c.Fd = ConnectTo(port);
        if (c.Fd < 0) continue;
        ++r.Connected;
        c.Answers = SampleApplication();
        c.Answers.Handle = "Caller" + std::to_string(i);
        if (write(c.Fd, Hello.data(), Hello.size()) < 0) c.Ended = true;
    }
    bool answered = false;
    auto deadline = Clock::now() + std::chrono::seconds(120);
    for (;;) {
        std::vector<pollfd> fds;
        for (const Caller& c : callers)
            if (c.Fd >= 0 && !c.Ended) fds.push_back({c.Fd, POLLIN, 0});
        if (fds.empty() || Clock::now() > deadline) break;
        // Waits at most a second, so the deadline is looked at even when no caller gets output.
        poll(fds.data(), fds.size(), 1000);
        size_t atPrompt = 0;
        for (Caller& c : callers) {
            if (c.Fd >= 0 && !c.Ended) {
                char buf[65536];
                // Tried on every open caller, not only those poll reported, so it must not block;
                // EAGAIN just means nothing has come yet.
                ssize_t n = recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) c.Ended = true;
                if (n > 0) c.Got.append(buf, static_cast<size_t>(n));
            }
            // A caller without a connection counts as ready, or the others would wait for it. Got
            // keeps everything, so a prompt once seen goes on counting.
            if (c.Fd < 0 || c.Got.find("PLEASE PRESS ENTER") != std::string::npos) ++atPrompt;
        }
        if (answered || atPrompt < callers.size()) continue;
        // Every form waits at its prompt: each one's memory now, then every caller answers.
        for (pid_t pid : ChildrenOf(server.Pid())) {
            // Rss counts a shared page in full for each process, Pss only its share: 4 kB used by
            // four forms is 4 in each Rss and 1 in each Pss.
            r.Rss.push_back(ProcValue(pid, "smaps_rollup", "Rss:"));
            r.Pss.push_back(ProcValue(pid, "smaps_rollup", "Pss:"));
        }
        answered = true;
        for (Caller& c : callers) {
            if (c.Fd < 0) continue;
            // The first Enter leaves the pause; the answers follow in the same write, without
            // waiting for the questions to appear.
            std::string keys = "\r";
            for (const std::string& a : TypedAnswers(c.Answers)) keys += a + "\r";
            if (write(c.Fd, keys.data(), keys.size()) < 0) c.Ended = true;
        }
    }
    for (const Caller& c : callers) {
        if (c.Fd < 0) continue;
        close(c.Fd);
        if (support::ReadFile(dir + "/" + c.Answers.Handle) == ApplicationFile(c.Answers)) ++r.Exact;
        if (c.Got.find("Coded By Wexlar") != std::string::npos) ++r.Credits;
        r.Bytes += c.Got.size();
    }
    // The activator is ended before the folder it runs in and logs to is removed.
    server.End();
    close(null);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return r;
}

}  // namespace pty
