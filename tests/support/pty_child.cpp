/*
 * Runs a program in a new pseudo-terminal and carries bytes to and from it through the master.
 * Start forks it with forkpty, hands the pid to process_ and makes the master non-blocking; Read
 * and Send then try first and poll when the pty has nothing to give or no room. With HoldUntilGo
 * the child waits on a pipe whose write end is go_, until Go writes to it or End closes it.
 */
#include "support/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative time as no limit; less than a millisecond left
// counts as 0.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// In the child, before the exec: only async-signal-safe calls.
[[noreturn]] void Become(const PtyLaunch& l, char* const* argv, char* const* envp, int hold) {
    if (hold >= 0) {
        char go;
        // Returns on the byte from Go, or with 0 at the pipe's end; either way the child goes on.
        while (read(hold, &go, 1) < 0 && errno == EINTR) {
        }
        close(hold);
    }
    // The folder changes first, so relative StdoutPath and StderrPath count from Cwd.
    if (!l.Cwd.empty() && chdir(l.Cwd.c_str()) != 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd)
        if (l.Fds[fd] >= 0 && dup2(l.Fds[fd], fd) < 0) _exit(126);
    const std::string* paths[3] = {nullptr, &l.StdoutPath, &l.StderrPath};
    // A path wins over the descriptor given for the same stream, as it is put in place later.
    for (int fd = 1; fd < 3; ++fd) {
        if (paths[fd]->empty()) continue;
        int out = open(paths[fd]->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, fd) < 0) _exit(126);
        close(out);
    }
    if (l.Argv[0].find('/') == std::string::npos)
        execvpe(argv[0], argv, envp);
    else
        execve(argv[0], argv, envp);
    static const char msg[] = "pty child: cannot run the program\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(127);
}

}  // namespace

void PtyChild::End() {
    if (go_ >= 0) close(go_);
    go_ = -1;
    // A running program is killed and reaped before the master closes, so SIGKILL ends it and not
    // the hang-up.
    process_.End();
    if (master_ >= 0) close(master_);
    master_ = -1;
}

bool PtyChild::Start(const PtyLaunch& l) {
    End();
    if (l.Argv.empty()) return false;
    // Everything the child needs is built before the fork.
    ExecStrings exec(l.Argv, l.Env);
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, B38400);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(l.Cols);
    ws.ws_row = static_cast<unsigned short>(l.Rows);
    int hold[2] = {-1, -1};
    if (l.HoldUntilGo && pipe2(hold, O_CLOEXEC) != 0) return false;
    pid_t pid = forkpty(&master_, nullptr, l.Raw ? &raw : nullptr, &ws);
    if (pid < 0) {
        for (int fd : hold)
            if (fd >= 0) close(fd);
        return false;
    }
    if (pid == 0) {
        // The child's own copy of the write end must go, or its read in Become would not see the
        // pipe's end when the test closes go_.
        if (hold[1] >= 0) close(hold[1]);
        Become(l, exec.Argv(), exec.Envp(), hold[0]);
    }
    process_.Adopt(pid);
    if (hold[0] >= 0) close(hold[0]);
    go_ = hold[1];
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

void PtyChild::Go() {
    if (go_ < 0) return;
    while (write(go_, "g", 1) < 0 && errno == EINTR) {
    }
    close(go_);
    go_ = -1;
}

ssize_t PtyChild::Read(std::string& out, int waitMs) {
    char buf[1 << 16];
    ssize_t n = Read(buf, sizeof buf, waitMs);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    return n;
}

ssize_t PtyChild::Read(char* buf, size_t capacity, int waitMs) {
    if (master_ < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
    for (;;) {
        ssize_t n = read(master_, buf, capacity);
        if (n > 0) return n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            int left = waitMs < 0 ? -1 : MillisLeft(deadline);
            // Checked after a read, so waitMs 0 still returns what is already there.
            if (left == 0) return 0;
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, left);
            continue;
        }
        return -1;  // EIO: the program's side is closed and everything it sent is read
    }
}

bool PtyChild::Send(std::string_view bytes, int waitMs) {
    // One limit for the whole text: a partial write shortens bytes but does not renew the time.
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (!bytes.empty() && master_ >= 0) {
        ssize_t n = write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        int left = MillisLeft(deadline);
        if (left == 0) return false;
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, left);
    }
    return bytes.empty();
}

void PtyChild::Resize(int cols, int rows) const {
    if (master_ < 0) return;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // The kernel tells the terminal's foreground processes of a changed size with SIGWINCH.
    ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyChild::CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

}  // namespace support
