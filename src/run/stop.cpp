#include "run/stop.h"
#include "os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "run/stop_test_helper.h"

namespace run {

namespace {

constexpr int SignalLimit = 65;
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int CrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Signals whose default handling ends the process, core dump or not, besides the stop requests,
// the crashes and SIGPIPE. Each would leave the terminal raw: each is handled as a crash. The
// real-time signals join them at start. SIGALRM is the wait's tick: one from outside is handled as
// a crash only where the process found its default handling.
constexpr int DeadlySignals[] = {
    SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS, SIGTRAP, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int StandardFds = 3;
constexpr size_t CrashStackSize =
    64 * 1024;  // the handler's own stack: a stack overflow is a crash too
// WriteOutFiles, CloseConsole, RestoreLine and RecordCall.
constexpr int StopSteps = 4;

struct StopState {
    uint16_t Code;
    Place Where;
    uint16_t IoStatus;
    bool Stopping;
    int64_t DeadlineMs;  // the stop's, on the monotonic clock
    const char* Notice;  // StopWithNotice's line for standard error
    int NoticeLength;
    uint16_t CauseCode;  // the stop NoteCause's text stands for
    const char* Cause;
    Actions Act;
    bool StepStarted[StopSteps];
    bool Held;
    bool LineEnded;
    int ReportFd;                // -1: standard output, where it was given
    bool FdClosed[StandardFds];  // found closed at start, held by /dev/null since
};

// What the signal handlers touch, apart from the main flow's state.
struct SignalState {
    int PipeRead;
    int PipeWrite;
    volatile sig_atomic_t Flag[SignalLimit];
    volatile sig_atomic_t StopRequested;
    bool Caught[SignalLimit];             // we replaced the handling of this signal
    struct sigaction Saved[SignalLimit];  // and this is what it was
    bool AlarmIsDeadly;                   // SIGALRM from outside ends the process
    int HoldFd;                           // the held signals, readable once one is pending
    alignas(16) char CrashStack[CrashStackSize];
};

constinit StopState Stop{};
constinit SignalState Signals{-1, -1, {}, 0, {}, {}, false, -1, {}};

bool IsStopSignal(int signo) {
    for (int s : StopSignals)
        if (s == signo) return true;
    return false;
}

// Async-signal-safe: a flag and one byte into the pipe, errno kept.
void OnSignal(int signo) {
    int saved = errno;
    if (signo > 0 && signo < SignalLimit) Signals.Flag[signo] = 1;
    if (IsStopSignal(signo)) Signals.StopRequested = 1;
    if (Signals.PipeWrite >= 0) {
        char b = 1;
        ssize_t ignored = os::Write(Signals.PipeWrite, &b, 1);
        (void)ignored;
    }
    errno = saved;
}

// A crash gives the terminal back before the process dies of the same signal: the handling is
// put back as it was and the signal raised again (a fault re-raises itself on return).
void OnCrash(int signo) {
    if (Stop.Act.Crash) Stop.Act.Crash();
    if (signo > 0 && signo < SignalLimit && Signals.Caught[signo])
        sigaction(signo, &Signals.Saved[signo], nullptr);
    raise(signo);
}

// The wait's tick only cuts the waiting call short. The kernel sends the interval timer's SIGALRM
// as SI_KERNEL; one sent by a process meets the handling the process was started with.
void OnAlarm(int signo, siginfo_t* info, void*) {
    if (info && info->si_code == SI_KERNEL) return;
    if (Signals.AlarmIsDeadly) OnCrash(signo);
}

void Install(int signo, const struct sigaction& sa) {
    struct sigaction old {};
    if (sigaction(signo, &sa, &old) != 0) return;
    if (!Signals.Caught[signo]) {
        Signals.Saved[signo] = old;
        Signals.Caught[signo] = true;
    }
}

void Catch(int signo, void (*handler)(int), int flags = 0) {
    if (signo <= 0 || signo >= SignalLimit) return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;  // no SA_RESTART: a blocked wait wakes with EINTR and looks at the flags
    Install(signo, sa);
}

// The tick's handler is always ours, also where the process was started with SIGALRM ignored: an
// ignored signal would cut no call short.
void CatchAlarm() {
    struct sigaction now {};
    if (sigaction(SIGALRM, nullptr, &now) != 0) return;
    Signals.AlarmIsDeadly = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
    struct sigaction sa {};
    sa.sa_sigaction = OnAlarm;
    sigemptyset(&sa.sa_mask);
    // No SA_NODEFER: a tick that comes while the last is handled waits, so ticks never nest.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    Install(SIGALRM, sa);
}

// A signal the process was started with ignored (or handled) is left as it is: only a default
// handling is taken over.
void CatchIfDefault(int signo, void (*handler)(int), int flags = 0) {
    struct sigaction now {};
    if (sigaction(signo, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) return;
    Catch(signo, handler, flags);
}

// A closed standard descriptor would go to the next descriptor opened (the signal pipe, the
// terminal) and the empty name's standard output would then write into it. /dev/null holds the
// place; the descriptor is marked as not given.
void HoldStandardHandles() {
    for (int fd = 0; fd < StandardFds; ++fd) {
        if (os::GetFdFlags(fd) != -1 || errno != EBADF) continue;
        Stop.FdClosed[fd] = true;
        int held = os::Open("/dev/null", O_RDWR | O_NOCTTY);
        if (held >= 0 && held != fd) {
            os::DuplicateTo(held, fd);
            os::Close(held);
        }
    }
}

void HoldStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : StopSignals) sigaddset(&set, signo);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// SIGALRM stays ours to the exit: the report's write still waits with the tick.
void PutBackSignals() {
    for (int signo = 1; signo < SignalLimit; ++signo) {
        if (!Signals.Caught[signo] || signo == SIGALRM) continue;
        sigaction(signo, &Signals.Saved[signo], nullptr);
        Signals.Caught[signo] = false;
    }
}

// Within the stop's deadline: a standard output that takes nothing loses the report.
void WriteAll(int fd, const char* p, int n) {
    BeginWait();
    while (n > 0) {
        ssize_t w = os::Write(fd, p, static_cast<size_t>(n));
        if (w < 0 && errno == EINTR && KeepWaiting()) continue;
        if (w <= 0) break;  // the report's failures are ignored
        p += w;
        n -= static_cast<int>(w);
    }
    EndWait();
}

// The signals the hold holds back: the stop signals and the others that would end the process,
// where their handling (put back by now) is the default. One that the process found ignored stays
// ignored and does not end the hold.
void HeldInHold(sigset_t* set) {
    sigemptyset(set);
    auto hold = [set](int signo) {
        struct sigaction now {};
        if (sigaction(signo, nullptr, &now) != 0) return;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) sigaddset(set, signo);
    };
    for (int signo : StopSignals) hold(signo);
    for (int signo : DeadlySignals) hold(signo);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) hold(signo);
}

// The last screen held (the Hold action), with those signals blocked and watched through a
// signalfd: one that comes ends the wait, and, blocked, cannot end the process while the line is
// taken for the hold; afterwards the mask is put back, and a signal that would end the process
// does so then. The stop signals stay blocked to the exit.
void Hold() {
    sigset_t held;
    sigset_t before;
    HeldInHold(&held);
    if (sigprocmask(SIG_BLOCK, &held, &before) != 0) return;
    int64_t began = os::NowMs();
    Signals.HoldFd = signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the signalfd the hold could not see a signal: no hold.
    if (Signals.HoldFd >= 0) {
        Stop.Act.Hold();
        os::Close(Signals.HoldFd);
        Signals.HoldFd = -1;
    }
    Stop.DeadlineMs += os::NowMs() - began;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

[[noreturn]] void End(uint16_t code, Place place) {
    Stop.Code = code;
    Stop.Where = place;
    // A stop that takes over from another keeps its deadline.
    if (!Stop.Stopping) Stop.DeadlineMs = os::NowMs() + StopWaitMs;
    Stop.Stopping = true;
    // A wait cut short by this stop left its tick running.
    EndWait();
    // A step may itself end in a nested stop (Ctrl-Break found while the screen stream is
    // drawn); that stop skips the steps already started and finishes the sequence.
    const StopAction steps[StopSteps] = {Stop.Act.WriteOutFiles, Stop.Act.CloseConsole,
                                         Stop.Act.RestoreLine, Stop.Act.RecordCall};
    for (int i = 0; i < StopSteps; ++i) {
        if (Stop.StepStarted[i] || !steps[i]) continue;
        Stop.StepStarted[i] = true;
        steps[i]();
    }
    // The run is over, and a stop signal from now on must not turn the exit into a death by it: a
    // caller's hang-up sends SIGHUP again when the session's leader goes, a board follows it with
    // SIGTERM. Held back, such a signal goes with the process.
    HoldStopSignals();
    PutBackSignals();
    // Standard output closed at start: the report has nowhere to go; nor a notice without
    // standard error.
    int reportFd = Stop.ReportFd;
    if (reportFd < 0 && StandardFdGiven(STDOUT_FILENO)) reportFd = STDOUT_FILENO;
    if ((Stop.Where.First != 0 || Stop.Where.Second != 0) && reportFd >= 0) {
        char line[40];
        WriteAll(reportFd, line, FormatReport(Stop.Code, Stop.Where, line));
    }
    if (Stop.NoticeLength > 0 && StandardFdGiven(STDERR_FILENO))
        WriteAll(STDERR_FILENO, Stop.Notice, Stop.NoticeLength);
    // A stop request means the caller is gone or being taken away: nobody to hold the screen for.
    if (Stop.Act.Hold && !Stop.Held && !Signals.StopRequested) {
        Stop.Held = true;
        Hold();
    }
    if (Stop.Act.EndLine && !Stop.LineEnded) {
        Stop.LineEnded = true;
        Stop.Act.EndLine();
    }
    std::exit(Stop.Code & 0xFF);
}

}  // namespace

uint16_t IoStatus() { return Stop.IoStatus; }

void SetIoStatus(uint16_t code) {
    if (code != 0) Stop.IoStatus = code;
}

void StartRun() {
    Stop = StopState{};
    Stop.ReportFd = -1;
    HoldStandardHandles();
    int fds[2];
    if (Signals.PipeRead < 0 && os::Pipe(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        Signals.PipeRead = fds[0];
        Signals.PipeWrite = fds[1];
    }
    for (int signo : StopSignals) Catch(signo, OnSignal);
    Catch(SIGPIPE, SIG_IGN);  // a closed pipe on standard output is an I/O error, not a death
    CatchIfDefault(SIGXFSZ, SIG_IGN);  // past the file size limit a write fails with EFBIG
    CatchAlarm();
    stack_t ss{};
    ss.ss_sp = Signals.CrashStack;
    ss.ss_size = sizeof Signals.CrashStack;
    if (sigaltstack(&ss, nullptr) == 0)
        for (int signo : CrashSignals) Catch(signo, OnCrash, SA_ONSTACK | SA_NODEFER);
    for (int signo : DeadlySignals) CatchIfDefault(signo, OnCrash, SA_ONSTACK | SA_NODEFER);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
        CatchIfDefault(signo, OnCrash, SA_ONSTACK | SA_NODEFER);
}

bool StandardFdGiven(int fd) { return fd < 0 || fd >= StandardFds || !Stop.FdClosed[fd]; }

void SetActions(const Actions& actions) { Stop.Act = actions; }

void DeviceWritten(int fd) {
    if (Stop.Act.DeviceWrite) Stop.Act.DeviceWrite(fd);
}

uint16_t StopCode() { return Stop.Stopping ? Stop.Code : 0; }
Place StopPlace() { return Stop.Stopping ? Stop.Where : Place{0, 0}; }

void NoteCause(uint16_t code, const char* text) {
    Stop.CauseCode = code;
    Stop.Cause = text;
}

const char* StopCause() {
    return Stop.Stopping && Stop.CauseCode == Stop.Code ? Stop.Cause : nullptr;
}

void SetReportFd(int fd) { Stop.ReportFd = fd; }

void CheckIo(Place place) {
    // Every check is a safe point for a stop request that came while nothing waited: a signal
    // during the writing of the application file must not be lost to the normal end.
    ActOnStopRequest();
    if (Stop.IoStatus == 0) return;
    StopWithError(Stop.IoStatus, place);
}

void StopRun(uint16_t code) { End(code, Place{0, 0}); }

void StopWithNotice(uint16_t code, const char* line, int length) {
    Stop.Notice = line;
    Stop.NoticeLength = length;
    End(code, Place{0, 0});
}

void StopWithError(uint16_t code, Place place) { End(code, place); }

int FormatReport(uint16_t code, Place place, char* out) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    static constexpr char Head[] = "Runtime error ";
    int n = 0;
    for (const char* p = Head; *p; ++p) out[n++] = *p;
    unsigned c = code & 0xFF;
    out[n++] = static_cast<char>('0' + c / 100);
    out[n++] = static_cast<char>('0' + c / 10 % 10);
    out[n++] = static_cast<char>('0' + c % 10);
    for (const char* p = " at "; *p; ++p) out[n++] = *p;
    for (int shift = 12; shift >= 0; shift -= 4) out[n++] = Hex[(place.First >> shift) & 15];
    out[n++] = ':';
    for (int shift = 12; shift >= 0; shift -= 4) out[n++] = Hex[(place.Second >> shift) & 15];
    out[n++] = '.';
    out[n++] = '\r';
    out[n++] = '\n';
    return n;
}

int HoldWait(int fd, int timeoutMs) {
    if (Signals.HoldFd < 0) return -1;
    int64_t until = os::NowMs() + timeoutMs;
    for (;;) {
        int64_t left = until - os::NowMs();
        pollfd fds[2] = {{fd, POLLIN, 0}, {Signals.HoldFd, POLLIN, 0}};
        int r = os::Poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[1].revents) return -1;
        if (r == 0) return 0;
        return 1;
    }
}

int SignalFd() { return Signals.PipeRead; }

void WatchSignal(int signo) { Catch(signo, OnSignal); }

bool TakeSignal(int signo) {
    if (signo <= 0 || signo >= SignalLimit || !Signals.Flag[signo]) return false;
    Signals.Flag[signo] = 0;
    return true;
}

void DrainSignalFd() {
    if (Signals.PipeRead < 0) return;
    char buf[64];
    while (os::Read(Signals.PipeRead, buf, sizeof buf) > 0) {
    }
}

void SuspendRun() {
    struct sigaction dfl {
    }, ours{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGTSTP, &dfl, &ours) != 0) return;
    raise(SIGTSTP);  // stops here until SIGCONT
    sigaction(SIGTSTP, &ours, nullptr);
}

void ActOnStopRequest() {
    if (Signals.StopRequested && !Stop.Stopping) StopRun(255);
}

bool Stopping() { return Stop.Stopping; }

namespace {

// Microseconds left before the stop's deadline (negative once past).
int64_t StopLeftUs() { return Stop.DeadlineMs * 1000 - os::NowNs() / 1000; }

// How long the next tick of a wait may be: in a stop the last one falls on the deadline, and a
// call made past it gets the shortest tick, so it goes at once if it can and is given up if not.
int64_t NextTickUs() {
    if (!Stop.Stopping) return TickUs;
    int64_t left = StopLeftUs();
    return left < 1 ? 1 : left < TickUs ? left : TickUs;
}

}  // namespace

// While the run goes on the tick repeats; in a stop each one is set anew (KeepWaiting), so that a
// short last one never repeats into a storm.
void BeginWait() {
    long first = static_cast<long>(NextTickUs());
    os::SetTick(first, Stop.Stopping ? 0 : first);
}

void EndWait() { os::SetTick(0, 0); }

bool KeepWaiting() {
    if (Stop.Stopping) {
        if (StopLeftUs() <= 0) return false;
        os::SetTick(static_cast<long>(NextTickUs()), 0);
        return true;
    }
    ActOnStopRequest();
    if (Stop.Act.Wait) Stop.Act.Wait();
    return true;
}

int StopTimeLeftMs() {
    if (!Stop.Stopping) return StopWaitMs;
    int64_t left = StopLeftUs() / 1000;  // whole milliseconds, so a wait of them never overruns
    return left > 0 ? static_cast<int>(left) : 0;
}

const char* NotedCause(uint16_t* code) {
    *code = Stop.Cause ? Stop.CauseCode : 0;
    return Stop.Cause;
}

void ResetForTests() {
    Stop = StopState{};
    Signals.StopRequested = 0;
    for (auto& f : Signals.Flag) f = 0;
}

}  // namespace run
