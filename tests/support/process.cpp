/*
 * Starts a program in a child with chosen descriptors, watches it and reaps it. Start builds the
 * argument vectors, forks, lets Become set up the child and exec, and hands the pid to Adopt.
 * After that pid_ and reaped_ steer the rest: signals and waits go to a pid that is set and not
 * yet reaped, because the kernel may give a reaped pid to another process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// Where the child parks the descriptors it is handed before it puts them in place, so that none
// is overwritten by another's new number.
constexpr int Parking = 512;

// In the child, before the exec: only async-signal-safe calls.
[[noreturn]] void Become(const Launch& l, char* const* argv, char* const* envp,
                         const std::vector<int>& wanted) {
    setsid();
    std::vector<int> parked(l.Fds.size(), -1);
    // F_DUPFD_CLOEXEC takes the lowest free number from Parking up. With Fds {3, 4} and {4, 3}, a
    // direct dup2 onto 3 would destroy the source meant for 4; the parked copies keep both.
    for (size_t i = 0; i < l.Fds.size(); ++i)
        if ((parked[i] = fcntl(l.Fds[i].second, F_DUPFD_CLOEXEC, Parking)) < 0) _exit(126);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) _exit(126);
    for (int fd = 0; fd < 3; ++fd)
        if (dup2(null, fd) < 0) _exit(126);
    for (size_t i = 0; i < l.Fds.size(); ++i)
        if (dup2(parked[i], l.Fds[i].first) < 0) _exit(126);
    // Done after Fds are placed, so the file wins over a descriptor named for 2.
    if (!l.StderrPath.empty()) {
        int err = open(l.StderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0 || dup2(err, 2) < 0) _exit(126);
    }
    // Everything else goes, the parked copies too.
    int from = 3;
    // wanted is sorted, so one pass finds the gaps: with 0, 1 and 5 it closes 3 to 4 here, and 6
    // upwards after the loop.
    for (int fd : wanted) {
        if (fd >= from) {
            if (fd > from) syscall(SYS_close_range, from, fd - 1, 0);
            from = fd + 1;
        }
    }
    syscall(SYS_close_range, from, ~0U, 0);
    // Comes after StderrPath is opened, so a relative path there counts from the test's folder.
    if (!l.Cwd.empty() && chdir(l.Cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp);
    _exit(127);
}

int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ExecStrings::ExecStrings(std::vector<std::string> argv, std::vector<std::string> env)
    : args_(std::move(argv)), env_(std::move(env)) {
    // The pointers aim into the member strings, which must not change or move afterwards.
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

bool Process::Start(const Launch& l) {
    End();
    if (l.Argv.empty()) return false;
    // Everything the child needs is built before the fork.
    ExecStrings exec(l.Argv, l.Env);
    std::vector<int> wanted;
    for (auto [fd, from] : l.Fds) wanted.push_back(fd);
    std::sort(wanted.begin(), wanted.end());
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) Become(l, exec.Argv(), exec.Envp(), wanted);
    Adopt(pid);
    return true;
}

void Process::Adopt(pid_t pid) {
    End();
    pid_ = pid;
    reaped_ = false;
}

void Process::End() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    reaped_ = false;
}

bool Process::WaitEnded(int waitMs) const {
    if (pid_ <= 0 || reaped_) return reaped_;
    return support::WaitEnded(pid_, waitMs);
}

bool WaitEnded(pid_t pid, int waitMs) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return errno == ESRCH;
    pollfd p{pidfd, POLLIN, 0};
    // Fixed once, so an interrupted poll goes on with the time left, not with a full waitMs.
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    int r;
    while ((r = poll(&p, 1, MillisLeft(deadline))) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return r > 0;
}

bool Process::Reap(int& status, int waitMs) {
    // A program reaped earlier gives true again, but status is left untouched.
    if (pid_ <= 0 || reaped_) return reaped_;
    if (waitMs > 0) WaitEnded(waitMs);
    for (;;) {
        // A negative waitMs blocks here; otherwise WNOHANG gives 0 for a program still running,
        // and a later call can reap it.
        pid_t r = waitpid(pid_, &status, waitMs < 0 ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

void Process::Signal(int signo) const {
    if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

}  // namespace support
