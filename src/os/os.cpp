#include "os/os.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "os/os_test_helper.h"

namespace os {

namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int RealOpenBeneath(const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}
int RealOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    return openat(dirFd, name, flags, mode);
}
ssize_t RealRead(int fd, void* buf, size_t count) { return read(fd, buf, count); }
ssize_t RealWrite(int fd, const void* buf, size_t count) { return write(fd, buf, count); }
int RealClose(int fd) { return close(fd); }
int RealFstat(int fd, struct stat* st) { return fstat(fd, st); }
int RealGetFdFlags(int fd) { return fcntl(fd, F_GETFD); }
int RealGetFlags(int fd) { return fcntl(fd, F_GETFL); }
int RealSetFlags(int fd, int flags) { return fcntl(fd, F_SETFL, flags); }
int RealDuplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
int RealDuplicateTo(int fd, int to) { return dup2(fd, to); }
int RealTruncate(int fd, off_t length) { return ftruncate(fd, length); }
int RealLock(int fd, int operation) { return flock(fd, operation); }
int RealPipe(int fds[2], int flags) { return pipe2(fds, flags); }
int RealPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return poll(fds, count, timeoutMs);
}
int RealGetAttributes(int fd, termios* t) { return tcgetattr(fd, t); }
int RealSetAttributes(int fd, int when, const termios* t) { return tcsetattr(fd, when, t); }
int RealFlushQueue(int fd, int queue) { return tcflush(fd, queue); }
int RealWindowSize(int fd, winsize* ws) { return ioctl(fd, TIOCGWINSZ, ws); }
int RealIsTerminal(int fd) { return isatty(fd); }
pid_t RealSessionOf(int fd) { return tcgetsid(fd); }
int RealSocketType(int fd, int* type) {
    socklen_t length = sizeof *type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, type, &length);
}
int RealPeerAddress(int fd, sockaddr_storage* address, socklen_t* length) {
    return getpeername(fd, reinterpret_cast<sockaddr*>(address), length);
}
int RealShutdown(int fd, int how) { return shutdown(fd, how); }
int RealSocket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int RealConnect(int fd, const sockaddr* address, socklen_t length) {
    return connect(fd, address, length);
}
ssize_t RealSend(int fd, const void* buf, size_t count, int flags) {
    return send(fd, buf, count, flags);
}
pid_t RealProcessId() { return getpid(); }
uid_t RealUserId() { return geteuid(); }
int64_t RealNowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
int RealSetTick(long firstUs, long everyUs) {
    itimerval it{};
    it.it_value.tv_usec = firstUs;
    it.it_interval.tv_usec = everyUs;
    return setitimer(ITIMER_REAL, &it, nullptr);
}

// Named entry by entry: two entries of one type cannot change places unseen.
constexpr Calls Real{
    .Open = RealOpen,
    .OpenBeneath = RealOpenBeneath,
    .OpenAt = RealOpenAt,
    .Read = RealRead,
    .Write = RealWrite,
    .Close = RealClose,
    .Fstat = RealFstat,
    .GetFdFlags = RealGetFdFlags,
    .GetFlags = RealGetFlags,
    .SetFlags = RealSetFlags,
    .Duplicate = RealDuplicate,
    .DuplicateTo = RealDuplicateTo,
    .Truncate = RealTruncate,
    .Lock = RealLock,
    .Pipe = RealPipe,
    .Poll = RealPoll,
    .GetAttributes = RealGetAttributes,
    .SetAttributes = RealSetAttributes,
    .FlushQueue = RealFlushQueue,
    .WindowSize = RealWindowSize,
    .IsTerminal = RealIsTerminal,
    .SessionOf = RealSessionOf,
    .SocketType = RealSocketType,
    .PeerAddress = RealPeerAddress,
    .Shutdown = RealShutdown,
    .Socket = RealSocket,
    .Connect = RealConnect,
    .Send = RealSend,
    .ProcessId = RealProcessId,
    .UserId = RealUserId,
    .NowNs = RealNowNs,
    .SetTick = RealSetTick,
};

}  // namespace

constinit Calls detail::InForce = Real;

Calls& CallsForTests() { return detail::InForce; }

const Calls& RealCalls() { return Real; }

void ResetCalls() { detail::InForce = Real; }

}  // namespace os
