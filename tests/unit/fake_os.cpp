#include "unit/fake_os.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os_test_helper.h"

namespace fake {

namespace {

constexpr int64_t Never = INT64_MAX;
constexpr int StandardOutput = 1;
constexpr int StandardError = 2;
constexpr pid_t TerminalSession = 0x7ffffff0;  // above any process id Linux hands out
// /dev/tty is a node of its own: its device number is not the terminal's it leads to.
const dev_t DevTty = makedev(5, 0);
const dev_t PtyDevice = makedev(136, 90);
// No test runs this long: a program still waiting by then, cut short tick after tick, waits
// without end.
constexpr int64_t Horizon = 3600 * int64_t{1000000000};
// Calls while no time passes: a program making this many is spinning, not waiting.
constexpr int SpinLimit = 1000000;

enum class Output { Real, Stuck, Terminal };

struct Typed {
    int64_t AtNs;
    std::string Bytes;
};

struct Raised {
    int64_t AtNs;
    int Signo;
};

struct State {
    int64_t NowNs;
    int Calls;           // since the clock last moved
    int64_t TickEveryNs;  // 0: the tick fires once
    int64_t NextTickNs = Never;  // above NowNs while a tick runs; Never when none does
    int64_t ReleaseNs;   // when a held terminal reads again
    Terminal Tty;
    std::vector<Typed> Input;     // by time; the front's bytes go first
    std::vector<Raised> Signals;  // by time
    std::vector<int64_t> Polls;   // when each poll was made
    Output Stdout;
    int StdoutFlags;  // standard output's own descriptor, when it is the terminal
    bool StderrStuck;
};

State S;

const os::Calls& Real() {
    return os::RealCalls();
}

termios Cooked() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 034;
    t.c_cc[VERASE] = 0177;
    t.c_cc[VKILL] = 025;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSTART] = 021;
    t.c_cc[VSTOP] = 023;
    t.c_cc[VSUSP] = 032;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

// A real terminal would hang here. The real calls go back first, so the program's crash
// handling (which gives the terminal back) cannot come into the fake again.
[[noreturn]] void Hang(const char* what) {
    fprintf(stderr, "fake os: %s, %lld ns after the start: on a real terminal it hangs\n", what,
            static_cast<long long>(S.NowNs - StartNs));
    os::ResetCalls();
    signal(SIGABRT, SIG_DFL);
    abort();
}

void Release() {
    Terminal& t = S.Tty;
    t.Held = false;
    t.Shown += t.Queue;
    t.Queue.clear();
    S.ReleaseNs = Never;
}

// To fake time t: on the way, the signals whose time comes are raised and a held terminal reads
// again at its time; the ticks passed go by.
void MoveTo(int64_t t) {
    for (;;) {
        int64_t signal = S.Signals.empty() ? Never : S.Signals.front().AtNs;
        int64_t next = std::min(signal, S.ReleaseNs);
        if (next > t) break;
        if (next > S.NowNs) {
            S.NowNs = next;
            S.Calls = 0;
        }
        if (S.ReleaseNs == next) {
            Release();
        } else {
            int signo = S.Signals.front().Signo;
            S.Signals.erase(S.Signals.begin());
            raise(signo);
        }
    }
    if (t > S.NowNs) {
        S.NowNs = t;
        S.Calls = 0;
    }
    if (S.NowNs - StartNs > Horizon)
        Hang("the run still waits an hour on, cut short tick after tick");
    while (S.NextTickNs <= S.NowNs)
        S.NextTickNs = S.TickEveryNs > 0 ? S.NextTickNs + S.TickEveryNs : Never;
}

void Call() {
    if (++S.Calls > SpinLimit) Hang("the program spins: a million calls while no time passed");
}

// When the next signal or tick cuts a waiting call short.
int64_t NextInterrupt() {
    int64_t t = S.Signals.empty() ? Never : S.Signals.front().AtNs;
    t = std::min(t, S.NextTickNs);
    return t;
}

// A call that blocks until `ready` (Never: nothing it waits for can come), unless a signal or the
// tick cuts it short first. True when it may go on; false with EINTR when cut short.
bool WaitUntil(int64_t ready, const char* what) {
    int64_t interrupt = NextInterrupt();
    if (ready == Never && interrupt == Never) Hang(what);
    if (interrupt <= ready) {
        MoveTo(interrupt);
        errno = EINTR;
        return false;
    }
    MoveTo(ready);
    return true;
}

bool InputArrived() {
    return !S.Input.empty() && S.Input.front().AtNs <= S.NowNs;
}

int64_t NextInput() {
    return S.Input.empty() ? Never : S.Input.front().AtNs;
}

void DropArrivedInput() {
    while (InputArrived()) S.Input.erase(S.Input.begin());
}

// The status flags of a descriptor of the fake terminal, or null for any other descriptor.
int* TerminalFlags(int fd) {
    if (fd == TerminalFd) return &S.Tty.Flags;
    if (fd == StandardOutput && S.Stdout == Output::Terminal) return &S.StdoutFlags;
    return nullptr;
}

// A standard handle made a pipe nobody reads.
bool StuckPipe(int fd) {
    return (fd == StandardOutput && S.Stdout == Output::Stuck) ||
           (fd == StandardError && S.StderrStuck);
}

bool TerminalTakes() {
    return !S.Tty.Held || S.Tty.Queue.size() < S.Tty.Capacity;
}

ssize_t FakeRead(int fd, void* buf, size_t count) {
    int* flags = TerminalFlags(fd);
    if (!flags) return Real().Read(fd, buf, count);
    Call();
    while (!InputArrived()) {
        if (*flags & O_NONBLOCK) {
            errno = EAGAIN;
            return -1;
        }
        if (!WaitUntil(NextInput(), "a read of the terminal waits with nothing to come")) return -1;
    }
    size_t n = 0;
    char* out = static_cast<char*>(buf);
    while (n < count && InputArrived()) {
        std::string& bytes = S.Input.front().Bytes;
        size_t take = std::min(count - n, bytes.size());
        memcpy(out + n, bytes.data(), take);
        n += take;
        bytes.erase(0, take);
        if (bytes.empty()) S.Input.erase(S.Input.begin());
    }
    return static_cast<ssize_t>(n);
}

ssize_t FakeWrite(int fd, const void* buf, size_t count) {
    if (StuckPipe(fd)) {
        Call();
        if (count > 0) WaitUntil(Never, "a write to a stuck standard handle waits with no tick");
        return count > 0 ? -1 : 0;
    }
    int* flags = TerminalFlags(fd);
    if (!flags) return Real().Write(fd, buf, count);
    Call();
    if (count == 0) return 0;
    const char* bytes = static_cast<const char*>(buf);
    Terminal& t = S.Tty;
    while (!TerminalTakes()) {
        if (*flags & O_NONBLOCK) {
            errno = EAGAIN;
            return -1;
        }
        if (!WaitUntil(S.ReleaseNs, "a write to the held terminal waits with no tick")) return -1;
    }
    if (!t.Held) {
        t.Shown.append(bytes, count);
        t.Writes.push_back({S.NowNs, std::string(bytes, count)});
        return static_cast<ssize_t>(count);
    }
    size_t n = std::min(count, t.Capacity - t.Queue.size());
    t.Queue.append(bytes, n);
    return static_cast<ssize_t>(n);
}

int FakeClose(int fd) {
    return TerminalFlags(fd) ? 0 : Real().Close(fd);
}

int FakeFstat(int fd, struct stat* st) {
    if (TerminalFlags(fd)) {
        *st = {};
        st->st_mode = S_IFCHR | 0620;
        st->st_rdev = fd == TerminalFd ? DevTty : PtyDevice;
        return 0;
    }
    if (StuckPipe(fd)) {
        *st = {};
        st->st_mode = S_IFIFO | 0600;
        return 0;
    }
    return Real().Fstat(fd, st);
}

int FakeGetFdFlags(int fd) {
    return TerminalFlags(fd) ? 0 : Real().GetFdFlags(fd);
}

int FakeGetFlags(int fd) {
    int* flags = TerminalFlags(fd);
    return flags ? *flags : Real().GetFlags(fd);
}

int FakeSetFlags(int fd, int flags) {
    int* now = TerminalFlags(fd);
    if (!now) return Real().SetFlags(fd, flags);
    *now = (*now & O_ACCMODE) | (flags & ~O_ACCMODE);
    return 0;
}

// revents of each entry: the fake's own descriptors answered here, the others by a poll of the
// system that does not wait. Returns how many are ready, or -1.
int Ready(pollfd* fds, nfds_t count) {
    std::vector<pollfd> real;
    std::vector<nfds_t> at;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        pollfd& p = fds[i];
        p.revents = 0;
        if (p.fd < 0) continue;
        if (TerminalFlags(p.fd)) {
            if ((p.events & POLLIN) && InputArrived()) p.revents |= POLLIN;
            if ((p.events & POLLOUT) && TerminalTakes()) p.revents |= POLLOUT;
        } else if (!StuckPipe(p.fd)) {  // a stuck one takes nothing, ever
            real.push_back(p);
            at.push_back(i);
            continue;
        }
        if (p.revents) ++ready;
    }
    if (real.empty()) return ready;
    if (Real().Poll(real.data(), real.size(), 0) < 0) return -1;
    for (size_t j = 0; j < real.size(); ++j) {
        fds[at[j]].revents = real[j].revents;
        if (real[j].revents) ++ready;
    }
    return ready;
}

// Whether the poll waits for `event` on the fake terminal.
bool Watches(const pollfd* fds, nfds_t count, short event) {
    for (nfds_t i = 0; i < count; ++i)
        if (TerminalFlags(fds[i].fd) && (fds[i].events & event)) return true;
    return false;
}

int FakePoll(pollfd* fds, nfds_t count, int timeoutMs) {
    Call();
    S.Polls.push_back(S.NowNs);
    for (;;) {
        int ready = Ready(fds, count);
        if (ready != 0 || timeoutMs == 0) return ready;
        int64_t deadline = timeoutMs > 0 ? S.NowNs + timeoutMs * Ms : Never;
        int64_t input = Watches(fds, count, POLLIN) ? NextInput() : Never;
        int64_t room = Watches(fds, count, POLLOUT) ? S.ReleaseNs : Never;
        if (!WaitUntil(std::min({deadline, input, room}), "a poll waits with nothing to come"))
            return -1;
        timeoutMs = 0;  // the time is up, or something is ready
    }
}

int FakeGetAttributes(int fd, termios* t) {
    if (!TerminalFlags(fd)) return Real().GetAttributes(fd, t);
    *t = S.Tty.Now;
    return 0;
}

int FakeSetAttributes(int fd, int when, const termios* t) {
    if (!TerminalFlags(fd)) return Real().SetAttributes(fd, when, t);
    Call();
    if (when != TCSANOW && when != TCSADRAIN && when != TCSAFLUSH) {
        errno = EINVAL;
        return -1;
    }
    // A drain waits until the terminal has read all it was sent.
    while (when != TCSANOW && S.Tty.Held && !S.Tty.Queue.empty())
        if (!WaitUntil(S.ReleaseNs, "a drain of the held terminal waits with no tick")) return -1;
    if (when == TCSAFLUSH) DropArrivedInput();
    S.Tty.Now = *t;
    S.Tty.Settings.push_back({S.NowNs, when, *t});
    return 0;
}

int FakeFlushQueue(int fd, int queue) {
    if (!TerminalFlags(fd)) return Real().FlushQueue(fd, queue);
    if (queue != TCIFLUSH && queue != TCOFLUSH && queue != TCIOFLUSH) {
        errno = EINVAL;
        return -1;
    }
    if (queue != TCOFLUSH) DropArrivedInput();
    if (queue != TCIFLUSH) S.Tty.Queue.clear();
    return 0;
}

int FakeWindowSize(int fd, winsize* ws) {
    if (!TerminalFlags(fd)) return Real().WindowSize(fd, ws);
    *ws = winsize{S.Tty.Rows, S.Tty.Cols, 0, 0};
    return 0;
}

int FakeIsTerminal(int fd) {
    if (TerminalFlags(fd)) return 1;
    if (StuckPipe(fd)) {
        errno = ENOTTY;
        return 0;
    }
    return Real().IsTerminal(fd);
}

pid_t FakeSessionOf(int fd) {
    if (TerminalFlags(fd)) return TerminalSession;
    if (StuckPipe(fd)) {
        errno = ENOTTY;
        return -1;
    }
    return Real().SessionOf(fd);
}

int64_t FakeNowNs() {
    return S.NowNs;
}

// The interval timer: SIGALRM firstUs from now, then every everyUs (0: once); firstUs 0 stops it.
int FakeSetTick(long firstUs, long everyUs) {
    if (firstUs < 0 || firstUs >= 1000000 || everyUs < 0 || everyUs >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    S.TickEveryNs = everyUs * 1000;
    S.NextTickNs = firstUs > 0 ? S.NowNs + firstUs * 1000 : Never;
    return 0;
}

}  // namespace

void Install() {
    S = State{};
    S.NowNs = StartNs;
    S.ReleaseNs = Never;
    Terminal& t = S.Tty;
    t.Found = t.Now = Cooked();
    t.Flags = O_RDWR;
    t.Cols = 80;
    t.Rows = 25;
    t.Capacity = 4096;
    os::Calls& calls = os::CallsForTests();
    calls = Real();
    calls.Read = FakeRead;
    calls.Write = FakeWrite;
    calls.Close = FakeClose;
    calls.Fstat = FakeFstat;
    calls.GetFdFlags = FakeGetFdFlags;
    calls.GetFlags = FakeGetFlags;
    calls.SetFlags = FakeSetFlags;
    calls.Poll = FakePoll;
    calls.GetAttributes = FakeGetAttributes;
    calls.SetAttributes = FakeSetAttributes;
    calls.FlushQueue = FakeFlushQueue;
    calls.WindowSize = FakeWindowSize;
    calls.IsTerminal = FakeIsTerminal;
    calls.SessionOf = FakeSessionOf;
    calls.NowNs = FakeNowNs;
    calls.SetTick = FakeSetTick;
}

void Remove() {
    os::ResetCalls();
}

Terminal& Tty() {
    return S.Tty;
}

int64_t Now() {
    return S.NowNs;
}

const std::vector<int64_t>& Polls() {
    return S.Polls;
}

void Advance(int64_t ns) {
    MoveTo(S.NowNs + ns);
}

void Type(std::string_view bytes, int64_t atNs) {
    auto later = [](int64_t t, const Typed& x) { return t < x.AtNs; };
    S.Input.insert(std::upper_bound(S.Input.begin(), S.Input.end(), atNs, later),
                   Typed{atNs, std::string(bytes)});
}

void SignalAt(int signo, int64_t atNs) {
    auto later = [](int64_t t, const Raised& x) { return t < x.AtNs; };
    S.Signals.insert(std::upper_bound(S.Signals.begin(), S.Signals.end(), atNs, later),
                     Raised{atNs, signo});
    MoveTo(S.NowNs);  // one whose time has come goes at once
}

void Hold(size_t capacity, size_t queued) {
    Terminal& t = S.Tty;
    t.Held = true;
    t.Capacity = capacity;
    t.Queue.assign(std::min(queued, capacity), '.');
}

void ReleaseAt(int64_t atNs) {
    S.ReleaseNs = atNs;
    MoveTo(S.NowNs);
}

void StickStandardOutput() {
    S.Stdout = Output::Stuck;
}

void StickStandardError() {
    S.StderrStuck = true;
}

void StandardOutputOnTheTerminal() {
    S.Stdout = Output::Terminal;
    S.StdoutFlags = O_WRONLY;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace fake
