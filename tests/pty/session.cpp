#include "pty/session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "pty/process.h"
#include "support/files.h"

namespace pty {

namespace {

// Programs the tests start through servers (telnetd, sshd, socket activation) inherit this: their
// call log goes to a socket nobody binds, never to the machine's /dev/log.
const bool NoMachineLog = [] {
    std::string path = "/tmp/quivet-tests-no-log-" + std::to_string(getpid());
    return setenv("QUIVET_SYSLOG_SOCKET", path.c_str(), 0) == 0;
}();

}  // namespace


namespace {

using Clock = std::chrono::steady_clock;

// Once a wait has failed, the rest of the test only needs to fail, not to wait again.
constexpr Millis WaitAfterFailure{150};

// The terminal's answers to queries go back to the program, as a real terminal's do.
void AnswerProgram(const char* s, size_t len, void* user) {
    auto* master = static_cast<const int*>(user);
    if (*master < 0) return;
    while (len > 0) {
        ssize_t n = write(*master, s, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string TermiosDiff(const termios& a, const termios& b) {
    std::ostringstream out;
    auto field = [&](const char* name, unsigned long x, unsigned long y) {
        if (x != y) out << name << ": 0x" << std::hex << x << " != 0x" << y << std::dec << "\n";
    };
    field("c_iflag", a.c_iflag, b.c_iflag);
    field("c_oflag", a.c_oflag, b.c_oflag);
    field("c_cflag", a.c_cflag, b.c_cflag);
    field("c_lflag", a.c_lflag, b.c_lflag);
    field("c_line", a.c_line, b.c_line);
    for (int i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i])
            out << "c_cc[" << i << "]: " << int(a.c_cc[i]) << " != " << int(b.c_cc[i]) << "\n";
    }
    field("ispeed", cfgetispeed(&a), cfgetispeed(&b));
    field("ospeed", cfgetospeed(&a), cfgetospeed(&b));
    return out.str();
}

Session::Session(Options options)
    : options_(std::move(options)),
      // A program that switched to the alternate screen loses its last screen at the exit, as
      // on a real terminal.
      screen_(options_.Cols, options_.Rows, options_.Utf8, /*altScreen=*/true) {
    root_ = support::MakeTempFolder("quivet-pty-");
    work_ = options_.WorkDir.empty() ? root_ + "/work" : options_.WorkDir;
    stdoutPath_ = root_ + "/stdout";
    if (options_.WorkDir.empty()) std::filesystem::create_directory(work_);
    screen_.OnOutput(&AnswerProgram, &master_);
    screen_.EraseToDefault(options_.EraseToDefault);
}

Session::~Session() {
    child_.End();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string Session::PathOf(std::string_view name) const { return work_ + "/" + std::string(name); }

void Session::WriteFile(std::string_view name, std::string_view bytes) const {
    support::WriteFile(PathOf(name), bytes);
}

std::string Session::ReadFile(std::string_view name) const {
    return support::ReadFile(PathOf(name));
}

std::unique_ptr<Session> WithAdvert(std::string_view advert, Options options) {
    auto s = std::make_unique<Session>(std::move(options));
    s->WriteFile("quivet.add", advert);
    return s;
}

std::unique_ptr<Session> Begin(std::string_view advert, Options options) {
    auto s = WithAdvert(advert, std::move(options));
    EXPECT_TRUE(s->Start());
    return s;
}

bool Session::FileExists(std::string_view name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(PathOf(name), ec));
}

std::string Session::Stdout() const { return support::ReadFile(stdoutPath_); }

std::string Session::LogPath() const { return work_ + "/../syslog"; }

bool Session::Start(const std::string& binary) {
    support::PtyLaunch launch;
    launch.Env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + work_};
    if (!options_.Term.empty()) launch.Env.push_back("TERM=" + options_.Term);
    if (!options_.ColorTerm.empty()) launch.Env.push_back("COLORTERM=" + options_.ColorTerm);
    if (!options_.LcAll.empty()) launch.Env.push_back("LC_ALL=" + options_.LcAll);
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep)) launch.Env.push_back(std::string(keep) + "=" + v);
    for (auto& [k, v] : options_.Env) launch.Env.push_back(k + "=" + v);
    // The call log goes beside the folder, never to the machine's log: nobody listens there
    // unless a test binds it (LogPath).
    launch.Env.push_back("QUIVET_SYSLOG_SOCKET=" + LogPath());
    launch.Argv = prefix_;
    launch.Argv.push_back(binary);
    launch.Argv.insert(launch.Argv.end(), options_.Args.begin(), options_.Args.end());
    launch.Cwd = work_;
    launch.Cols = screen_.Cols();
    launch.Rows = screen_.Rows();
    launch.Fds[0] = options_.StdinFd;
    launch.Fds[1] = options_.StdoutFd;
    launch.Fds[2] = options_.StderrFd;
    if (options_.RedirectStdout)
        launch.StdoutPath = options_.StdoutPath.empty() ? stdoutPath_ : options_.StdoutPath;
    if (options_.RedirectStderr) launch.StderrPath = root_ + "/stderr";
    // The pty slave is the program's controlling terminal, so /dev/tty is the pty. It waits until
    // the terminal's settings have been read as it will find them.
    launch.HoldUntilGo = true;
    if (!child_.Start(launch)) return false;
    master_ = child_.Master();
    pid_ = child_.Pid();
    tcgetattr(master_, &before_);
    after_ = before_;
    child_.Go();
    return true;
}

bool Session::Send(std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    auto deadline = Clock::now() + DefaultWait;
    while (left > 0 && master_ >= 0) {
        ssize_t n = write(master_, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
            Pump(Millis{5});  // the program may be waiting for its output to be read
            continue;
        }
        return false;
    }
    return left == 0;
}

void Session::Signal(int signo) const { child_.Signal(signo); }

void Session::Resize(int cols, int rows) {
    screen_.Resize(cols, rows);
    child_.Resize(cols, rows);
    Signal(SIGWINCH);
}

void Session::Scribble(std::string_view bytes) { screen_.Feed(bytes); }

void Session::HangUp() {
    child_.CloseMaster();
    master_ = -1;
}

void Session::Feed(const char* bytes, size_t n) {
    received_ += n;
    raw_.append(bytes, n);
    screen_.Feed(bytes, n);
}

void Session::Drain() {
    // Whatever the program wrote before it ended is still on its way through the pty; the
    // master reports EIO once all of it has been read and no slave is left open.
    if (master_ < 0) return;
    auto deadline = Clock::now() + Millis{500};
    char buf[65536];
    while (Clock::now() < deadline) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) return;  // quiet, and someone still holds the slave
            continue;
        }
        return;  // EIO or end of file: all read
    }
}

void Session::Reap(int status) {
    exited_ = true;
    status_ = status;
    Drain();
    if (master_ >= 0) tcgetattr(master_, &after_);
}

void Session::Pump(Millis wait) {
    if (pid_ > 0 && !exited_) {
        int status = 0;
        if (child_.Reap(status, 0)) {
            Reap(status);
            return;
        }
    }
    if (exited_) return;  // nothing more can come
    if (master_ < 0) {
        // No terminal to read: only the program's end can come, which its pidfd tells.
        child_.WaitEnded(static_cast<int>(wait.count()));
        return;
    }
    if (paused_) {
        // The terminal is not read: what the wait looks for is the program's state in /proc,
        // which tells nothing by itself. Its pidfd wakes this at the program's end; else the
        // state is looked at again a millisecond on.
        child_.WaitEnded(static_cast<int>(std::min(wait, Millis{1}).count()));
        return;
    }
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) return;
    if (!(p.revents & POLLIN)) {
        // Hung up with nothing to read: the program is ending; its pidfd says when it has.
        child_.WaitEnded(static_cast<int>(wait.count()));
        return;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            Feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

bool Session::Await(const std::function<bool()>& done, Millis wait) {
    if (failedWait_) wait = std::min(wait, WaitAfterFailure);
    auto deadline = Clock::now() + wait;
    for (;;) {
        if (done()) return true;
        auto now = Clock::now();
        if (now >= deadline) break;
        if (exited_) {
            // Nothing more can arrive.
            break;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - now);
        Pump(std::min(left, Millis{20}) + Millis{1});
    }
    failedWait_ = true;
    return false;
}

bool Session::Settle(Millis wait) {
    return WaitUntil(
        [&] {
            if (ProcessState() != 'S' || PendingOutput() != 0) return false;
            if (PollsWithoutEnd()) return true;
            std::istringstream call(ProcFile(pid_, "syscall"));
            std::string number;
            call >> number;
            return number == std::to_string(SYS_read) || number == std::to_string(SYS_write);
        },
        wait);
}

void Session::Quiet(Millis quiet, Millis wait) {
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline && !exited_) {
        size_t before = received_;
        Pump(quiet);
        if (received_ == before) {
            // poll() waited the whole quiet time without a byte.
            return;
        }
    }
}

Exit Session::WaitExit(Millis wait) {
    if (failedWait_) wait = std::min(wait, WaitAfterFailure);
    auto deadline = Clock::now() + wait;
    while (!exited_ && pid_ > 0 && Clock::now() < deadline) Pump(Millis{10});
    Exit e;
    if (!exited_) {
        e.TimedOut = true;
        failedWait_ = true;
        return e;
    }
    if (WIFEXITED(status_)) {
        e.Exited = true;
        e.Code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
        e.Signal = WTERMSIG(status_);
    }
    return e;
}

termios Session::TermiosNow() const {
    termios t{};
    if (master_ >= 0) tcgetattr(master_, &t);
    return t;
}

bool Session::StartThrough(std::vector<std::string> prefix, const std::string& binary) {
    prefix_ = std::move(prefix);
    return Start(binary);
}

std::string Session::Stderr() const { return support::ReadFile(root_ + "/stderr"); }

void Session::SetTermios(const termios& t) const {
    if (master_ >= 0) tcsetattr(master_, TCSANOW, &t);
}

int Session::PendingOutput() const {
    int n = 0;
    if (master_ < 0 || ioctl(master_, FIONREAD, &n) != 0) return -1;
    return n;
}

namespace {
// Stops or restarts the output of the pty's program side. The master's own flow control would
// hold the keys instead, so this goes through the slave, opened only for the call.
bool SetFlow(int master, int action) {
    char name[64];
    if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return false;
    int fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = tcflow(fd, action) == 0;
    close(fd);
    return done;
}
}  // namespace

bool Session::HoldOutput() const { return SetFlow(master_, TCOOFF); }

bool Session::ReleaseOutput() const { return SetFlow(master_, TCOON); }

char Session::ProcessState() const {
    return pid_ <= 0 || exited_ ? '?' : pty::ProcessState(pid_);
}

bool Session::PollsWithoutEnd() const {
    if (pid_ <= 0 || exited_) return false;
    // "7 0x... 0x3 0xffffffff ...": poll's number, then its arguments, the timeout an int of -1;
    // a process that is running shows "running" instead.
    // A timeout of minutes (the time limits' next event) is as good as none here: no test lasts
    // that long, so the program waits for an event, not spinning.
    std::istringstream call(ProcFile(pid_, "syscall"));
    std::string number, fds, count, timeout;
    call >> number >> fds >> count >> timeout;
    if (number != std::to_string(SYS_poll)) return false;
    if (timeout == "0xffffffff" || timeout == "0xffffffffffffffff") return true;
    unsigned long ms = std::strtoul(timeout.c_str(), nullptr, 16);
    return ms >= 60UL * 1000 && ms <= 0x7fffffffUL;
}

long Session::BytesRead() const {
    if (pid_ <= 0 || exited_) return -1;
    return ProcValue(pid_, "io", "rchar:");
}

long Session::FileOffset(std::string_view name) const {
    return pid_ <= 0 || exited_ ? -1 : pty::FileOffset(pid_, PathOf(name));
}

void AwaitAny(const std::vector<std::unique_ptr<Session>>& sessions, Millis bound) {
    std::vector<pollfd> fds;
    for (const auto& s : sessions)
        if (s->Running() && s->TerminalFd() >= 0) fds.push_back({s->TerminalFd(), POLLIN, 0});
    // A session with no terminal to read ends unseen here: the bound is its step.
    poll(fds.data(), fds.size(), static_cast<int>(bound.count()));
}

}  // namespace pty
