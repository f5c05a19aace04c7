// The operating system as the program sees it: every call it makes to the system, and the
// monotonic clock, pass through one table here, so that tests can stand in for any of them (a
// terminal that takes nothing, a clock that only moves when told, a call that fails with any
// errno): os_test_helper.h. Each call behaves exactly as the system call it stands for (the same
// arguments, results and errno); the real ones are in place unless a test replaced them.
//
// Left out, as process-wide set-up that never waits: sigaction, sigprocmask, sigaltstack, raise,
// getenv and the exit itself.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>

namespace os {

struct Calls {
    // Files and descriptors.
    int (*Open)(const char* path, int flags, mode_t mode);
    // openat2 from the current folder with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; ENOSYS or
    // EPERM where a kernel or a sandbox has none.
    int (*OpenBeneath)(const char* path, int flags, mode_t mode);
    int (*OpenAt)(int dirFd, const char* name, int flags, mode_t mode);
    ssize_t (*Read)(int fd, void* buf, size_t count);
    ssize_t (*Write)(int fd, const void* buf, size_t count);
    int (*Close)(int fd);
    int (*Fstat)(int fd, struct stat* st);
    int (*GetFdFlags)(int fd);           // fcntl F_GETFD
    int (*GetFlags)(int fd);             // fcntl F_GETFL
    int (*SetFlags)(int fd, int flags);  // fcntl F_SETFL
    int (*Duplicate)(int fd);            // fcntl F_DUPFD_CLOEXEC, above the standard descriptors
    int (*DuplicateTo)(int fd, int to);  // dup2
    int (*Truncate)(int fd, off_t length);
    int (*Lock)(int fd, int operation);  // flock
    int (*Pipe)(int fds[2], int flags);  // pipe2
    int (*Poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    // Terminals.
    int (*GetAttributes)(int fd, termios* t);                  // tcgetattr
    int (*SetAttributes)(int fd, int when, const termios* t);  // tcsetattr
    int (*FlushQueue)(int fd, int queue);                      // tcflush
    int (*WindowSize)(int fd, winsize* ws);                    // ioctl TIOCGWINSZ
    int (*IsTerminal)(int fd);                                 // isatty
    pid_t (*SessionOf)(int fd);                                // tcgetsid
    // Sockets.
    int (*SocketType)(int fd, int* type);  // getsockopt SOL_SOCKET SO_TYPE
    int (*PeerAddress)(int fd, sockaddr_storage* address, socklen_t* length);  // getpeername
    int (*Shutdown)(int fd, int how);
    int (*Socket)(int domain, int type, int protocol);
    int (*Connect)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*Send)(int fd, const void* buf, size_t count, int flags);
    // The process.
    pid_t (*ProcessId)();  // getpid
    uid_t (*UserId)();     // geteuid
    // Time.
    int64_t (*NowNs)();  // CLOCK_MONOTONIC, in nanoseconds
    // SIGALRM firstUs from now, then every everyUs (0: once); both below 1 s. firstUs 0 stops it.
    int (*SetTick)(long firstUs, long everyUs);
};

namespace detail {
extern Calls InForce;  // os.cpp; only os_test_helper.h changes it
}
// The table in force: each call below is one indirect call through it.
inline const Calls& System() { return detail::InForce; }

inline int Open(const char* path, int flags, mode_t mode = 0) {
    return System().Open(path, flags, mode);
}
inline int OpenBeneath(const char* path, int flags, mode_t mode) {
    return System().OpenBeneath(path, flags, mode);
}
inline int OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    return System().OpenAt(dirFd, name, flags, mode);
}
inline ssize_t Read(int fd, void* buf, size_t count) { return System().Read(fd, buf, count); }
inline ssize_t Write(int fd, const void* buf, size_t count) {
    return System().Write(fd, buf, count);
}
inline int Close(int fd) { return System().Close(fd); }
inline int Fstat(int fd, struct stat* st) { return System().Fstat(fd, st); }
inline int GetFdFlags(int fd) { return System().GetFdFlags(fd); }
inline int GetFlags(int fd) { return System().GetFlags(fd); }
inline int SetFlags(int fd, int flags) { return System().SetFlags(fd, flags); }
inline int Duplicate(int fd) { return System().Duplicate(fd); }
inline int DuplicateTo(int fd, int to) { return System().DuplicateTo(fd, to); }
inline int Truncate(int fd, off_t length) { return System().Truncate(fd, length); }
inline int Lock(int fd, int operation) { return System().Lock(fd, operation); }
inline int Pipe(int fds[2], int flags) { return System().Pipe(fds, flags); }
inline int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    return System().Poll(fds, count, timeoutMs);
}
inline int GetAttributes(int fd, termios* t) { return System().GetAttributes(fd, t); }
inline int SetAttributes(int fd, int when, const termios* t) {
    return System().SetAttributes(fd, when, t);
}
inline int FlushQueue(int fd, int queue) { return System().FlushQueue(fd, queue); }
inline int WindowSize(int fd, winsize* ws) { return System().WindowSize(fd, ws); }
inline bool IsTerminal(int fd) { return System().IsTerminal(fd) == 1; }
inline pid_t SessionOf(int fd) { return System().SessionOf(fd); }
inline int SocketType(int fd, int* type) { return System().SocketType(fd, type); }
inline int PeerAddress(int fd, sockaddr_storage* address, socklen_t* length) {
    return System().PeerAddress(fd, address, length);
}
inline int Shutdown(int fd, int how) { return System().Shutdown(fd, how); }
inline int Socket(int domain, int type, int protocol) {
    return System().Socket(domain, type, protocol);
}
inline int Connect(int fd, const sockaddr* address, socklen_t length) {
    return System().Connect(fd, address, length);
}
inline ssize_t Send(int fd, const void* buf, size_t count, int flags) {
    return System().Send(fd, buf, count, flags);
}
inline pid_t ProcessId() { return System().ProcessId(); }
inline uid_t UserId() { return System().UserId(); }
inline int64_t NowNs() { return System().NowNs(); }
inline int64_t NowMs() { return NowNs() / 1000000; }
inline int SetTick(long firstUs, long everyUs) { return System().SetTick(firstUs, everyUs); }

}  // namespace os
